/*
 * Makes an Ed25519 key pair with libsodium and signs with it. Keys and signatures leave as Base64
 * text, and an envelope pairs the encoded payload with its signature.
 */
#include "support/signing_key.h"

#include <sodium.h>

#include <stdexcept>

#include "crypto/base64.h"
#include "envelope/envelope.h"

namespace parlivo::test {

SigningKey::SigningKey() {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  crypto_sign_ed25519_keypair(public_bytes.data(), secret_bytes.data());
}

std::string SigningKey::public_key() const { return crypto::base64_encode(public_bytes); }

std::string SigningKey::sign(std::string_view message) const {
  std::array<uint8_t, 64> sig;
  crypto_sign_ed25519_detached(sig.data(), nullptr,
                               reinterpret_cast<const unsigned char *>(message.data()),
                               message.size(), secret_bytes.data());
  return crypto::base64_encode(sig);
}

std::string SigningKey::envelope(std::string_view payload) const {
  // The signature covers the payload's raw bytes, not their Base64 form.
  return envelope_to_json(Envelope{crypto::base64_encode(payload), sign(payload)});
}

}  // namespace parlivo::test
