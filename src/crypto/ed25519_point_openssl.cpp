/*
 * Tests whether 32 bytes name a curve point by working through decompression as far as x squared
 * and asking whether that value is a square; x itself is never computed. The arithmetic runs on
 * OpenSSL big numbers in owning pointers, so each early return frees them. A failed library call
 * throws std::bad_alloc, which leaves a false result to mean only that the encoding is bad.
 */
#include "crypto/ed25519.h"

#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

namespace parlivo::crypto {

namespace {

struct BnFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  BIGNUM *b = BN_new();
  if (b == nullptr) throw std::bad_alloc();
  return Bn(b);
}

void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

}  // namespace

bool is_point_encoding(std::span<const uint8_t, 32> encoding) {
  std::array<uint8_t, 32> le;
  std::copy(encoding.begin(), encoding.end(), le.begin());
  const bool x_odd = (le[31] & 0x80) != 0;
  // Bit 255 carries the parity of x, not part of y. Left set, it would push y past p and the range
  // test below would refuse the encoding.
  le[31] &= 0x7F;

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), w = bn(), e = bn(),
     one = bn(), t = bn();
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  check(BN_set_word(p.get(), 1));
  check(BN_lshift(p.get(), p.get(), 255));
  check(BN_sub_word(p.get(), 19));
  check(BN_set_word(t.get(), 121666));
  if (BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) == nullptr) throw std::bad_alloc();
  check(BN_mul_word(d.get(), 121665));
  // BN_mul_word does not reduce, so d is usually far above p here and the difference negative;
  // BN_nnmod brings it into 0 to p - 1.
  check(BN_sub(d.get(), p.get(), d.get()));
  check(BN_nnmod(d.get(), d.get(), p.get(), ctx.get()));

  if (BN_lebin2bn(le.data(), 32, y.get()) == nullptr) throw std::bad_alloc();
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // x^2 = (y^2 - 1) / (d y^2 + 1); v is never 0 because d is not a square.
  check(BN_one(one.get()));
  check(BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()));
  check(BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()));
  check(BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()));
  check(BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()));
  if (BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) == nullptr) throw std::bad_alloc();
  check(BN_mod_mul(w.get(), u.get(), t.get(), p.get(), ctx.get()));
  if (BN_is_zero(w.get())) return !x_odd;  // x = 0 has no negative
  // Euler's criterion: w is a square exactly when w^((p-1)/2) = 1.
  check(BN_sub(e.get(), p.get(), one.get()));
  check(BN_rshift1(e.get(), e.get()));
  check(BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get()));
  // The sign bit needs no test here: the roots x and p - x differ in parity because p is odd, so
  // one of them fits.
  return BN_is_one(t.get());
}

}  // namespace parlivo::crypto
