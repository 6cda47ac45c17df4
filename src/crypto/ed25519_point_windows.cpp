// The point check in arithmetic of its own over GF(2^255 - 19): five 51-bit limbs,
// products in 128 bits. Nothing here is secret (a public key or a signature's R), so
// the code need not run in constant time.
#include <algorithm>
#include <array>
#include <cstdint>

#include "crypto/ed25519.h"

namespace parlivo::crypto {

namespace {

using u128 = unsigned __int128;
using Fe = std::array<uint64_t, 5>;
constexpr uint64_t kMask = (uint64_t{1} << 51) - 1;

Fe carry(std::array<u128, 5> t) {
  Fe r;
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    r[i] = static_cast<uint64_t>(t[i]) & kMask;
  }
  r[4] = static_cast<uint64_t>(t[4]) & kMask;
  const u128 low = r[0] + (t[4] >> 51) * 19;  // 2^255 = 19
  r[0] = static_cast<uint64_t>(low) & kMask;
  r[1] += static_cast<uint64_t>(low >> 51);
  return r;
}

Fe mul(const Fe &a, const Fe &b) {
  std::array<u128, 5> t{};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      u128 p = static_cast<u128>(a[i]) * b[j];
      if (i + j < 5) {
        t[i + j] += p;
      } else {
        t[i + j - 5] += p * 19;  // 2^255 = 19
      }
    }
  }
  return carry(t);
}

Fe add(const Fe &a, const Fe &b) {
  std::array<u128, 5> t;
  for (int i = 0; i < 5; ++i) t[i] = static_cast<u128>(a[i]) + b[i];
  return carry(t);
}

// a - b, with 4p added so that no limb goes below zero.
Fe sub(const Fe &a, const Fe &b) {
  constexpr uint64_t kFourP0 = 4 * (kMask - 18), kFourP = 4 * kMask;
  std::array<u128, 5> t;
  for (int i = 0; i < 5; ++i) t[i] = static_cast<u128>(a[i]) + (i == 0 ? kFourP0 : kFourP) - b[i];
  return carry(t);
}

Fe small(uint64_t v) { return Fe{v, 0, 0, 0, 0}; }

// a^e, e as 32 little-endian bytes.
Fe power(const Fe &a, const std::array<uint8_t, 32> &e) {
  Fe r = small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = mul(r, r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = mul(r, a);
  }
  return r;
}

// The exponent p - k for a small k (p = 2^255 - 19), then halved `shift` times.
std::array<uint8_t, 32> p_minus(unsigned k, int shift) {
  std::array<uint8_t, 32> e;
  e.fill(0xFF);
  e[31] = 0x7F;
  e[0] = static_cast<uint8_t>(0xED - k);  // 0xED is p's lowest byte
  for (int s = 0; s < shift; ++s) {
    for (int i = 0; i < 32; ++i) {
      e[i] = static_cast<uint8_t>((e[i] >> 1) | (i < 31 ? (e[i + 1] & 1) << 7 : 0));
    }
  }
  return e;
}

Fe inverse(const Fe &a) { return power(a, p_minus(2, 0)); }

// The value's one representative below p.
Fe canonical(Fe a) {
  a = carry({a[0], a[1], a[2], a[3], a[4]});
  // a < 2p now; subtract p once when a >= p (a + 19 reaches 2^255).
  uint64_t q = (a[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a[i] + q) >> 51;
  a[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a[i + 1] += a[i] >> 51;
    a[i] &= kMask;
  }
  a[4] &= kMask;
  return a;
}

bool is_value(const Fe &a, uint64_t v) { return canonical(a) == small(v); }

}  // namespace

bool is_point_encoding(std::span<const uint8_t, 32> encoding) {
  std::array<uint8_t, 32> le;
  std::copy(encoding.begin(), encoding.end(), le.begin());
  const bool x_odd = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  // y >= p exactly when y is one of 2^255 - 19 ... 2^255 - 1.
  bool all_ones = le[31] == 0x7F;
  for (int i = 1; i < 31 && all_ones; ++i) all_ones = le[i] == 0xFF;
  if (all_ones && le[0] >= 0xED) return false;

  Fe y{};
  for (int bit = 0; bit < 255; ++bit) {
    if ((le[bit / 8] >> (bit % 8)) & 1) y[bit / 51] |= uint64_t{1} << (bit % 51);
  }
  // d = -121665 / 121666.
  const Fe d = sub(small(0), mul(small(121665), inverse(small(121666))));
  // x^2 = (y^2 - 1) / (d y^2 + 1); v is never 0 because d is not a square.
  const Fe y2 = mul(y, y);
  const Fe u = sub(y2, small(1));
  const Fe v = add(mul(d, y2), small(1));
  const Fe w = mul(u, inverse(v));
  if (is_value(w, 0)) return !x_odd;  // x = 0 has no negative
  // Euler's criterion: w is a square exactly when w^((p-1)/2) = 1.
  return is_value(power(w, p_minus(1, 1)), 1);
}

}  // namespace parlivo::crypto
