/*
 * Runs Sha256 on one OpenSSL digest context, which State owns and which is initialised on
 * construction and again after each finish, so it is always ready for update.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace parlivo::crypto {

// OpenSSL picks the processor's SHA instructions when it has them.
struct Sha256::State {
  EVP_MD_CTX *ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
  void reset() {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // A throw here or in reset still destroys state_, which frees the context.
  if (state_->ctx == nullptr) throw std::bad_alloc();
  state_->reset();
}

// Defaulted here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  state_->reset();
  return out;
}

}  // namespace parlivo::crypto
