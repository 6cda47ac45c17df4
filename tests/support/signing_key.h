// An Ed25519 key pair made for one test, and the signed envelopes it makes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace parlivo::test {

class SigningKey {
 public:
  SigningKey();  // a fresh key pair
  // The public key as 44 Base64 characters, as the program takes it.
  std::string public_key() const;
  // The 64-byte signature of `message`, as Base64.
  std::string sign(std::string_view message) const;
  // The compact JSON envelope of `payload`, signed with this key.
  std::string envelope(std::string_view payload) const;

  std::array<uint8_t, 32> public_bytes;
  std::array<uint8_t, 64> secret_bytes;
};

}  // namespace parlivo::test
