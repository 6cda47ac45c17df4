/*
 * Runs Sha256 on a libsodium hash state stored by value in State, so nothing needs freeing beyond
 * State itself; construction and finish both leave it ready for new input.
 */
#include <sodium.h>

#include <mutex>
#include <new>

#include "crypto/sha256.h"

namespace parlivo::crypto {

// libsodium's SHA-256 (the Windows build has no OpenSSL).
struct Sha256::State {
  crypto_hash_sha256_state st;
  void reset() {
    static std::once_flag once;
    // If the initialisation throws, the flag stays unset and the next reset tries again.
    std::call_once(once, [] {
      if (sodium_init() < 0) throw std::bad_alloc();
    });
    crypto_hash_sha256_init(&st);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->reset(); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) crypto_hash_sha256_update(&state_->st, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_->st, out.data());
  state_->reset();
  return out;
}

}  // namespace parlivo::crypto
