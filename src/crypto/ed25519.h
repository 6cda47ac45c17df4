// Ed25519 signature verification (RFC 8032, plain Ed25519) in its strict form.
#pragma once

#include <cstdint>
#include <span>

namespace parlivo::crypto {

// True when 32 bytes decode to a point of the curve (RFC 8032 section 5.1.3):
// y below the field prime and a square root for x that fits the sign bit.
bool is_point_encoding(std::span<const uint8_t, 32> encoding);

// True when `signature` (R then S) is a valid signature of `message` under
// `public_key`, by the cofactorless equation [S]B = R + [k]A with these rejections:
// S not below the group order, R or A not a point, R or A of small order.
bool ed25519_verify_strict(std::span<const uint8_t, 32> public_key,
                           std::span<const uint8_t, 64> signature,
                           std::span<const uint8_t> message);

}  // namespace parlivo::crypto
