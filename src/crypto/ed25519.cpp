#include "crypto/ed25519.h"

#include <sodium.h>

#include <mutex>
#include <new>

namespace parlivo::crypto {

bool ed25519_verify_strict(std::span<const uint8_t, 32> public_key,
                           std::span<const uint8_t, 64> signature,
                           std::span<const uint8_t> message) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::bad_alloc();
  });
  // libsodium refuses a non-canonical S, small-order R and small-order or
  // non-canonical keys before it checks the equation.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

}  // namespace parlivo::crypto
