// What the hash offers on every system, over each system's own SHA-256
// (sha256_openssl.cpp, sha256_windows.cpp).
#include "crypto/sha256.h"

namespace parlivo::crypto {

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
}

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace parlivo::crypto
