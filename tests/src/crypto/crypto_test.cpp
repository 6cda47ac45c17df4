/*
 * Checks hashing, hex, Base64 and Ed25519 verification against known values and against inputs a
 * strict implementation must refuse. For the signature tests libsodium acts as the other side: it
 * makes keys and signatures and does the curve arithmetic for forged ones. Those forgeries satisfy
 * the plain verification equation, so a refusal shows that the extra checks on S, R and the public
 * key are at work.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"

namespace parlivo::crypto {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Uses EXPECT because the ASSERT macros return void and cannot stand in a function with a result.
// On bad input the failure is recorded and the array stays zero, so the size is tested again
// before copying.
template <size_t N>
std::array<uint8_t, N> hex_array(std::string_view hex) {
  auto v = from_hex(hex);
  EXPECT_TRUE(v && v->size() == N) << hex;
  std::array<uint8_t, N> out{};
  if (v && v->size() == N) std::memcpy(out.data(), v->data(), N);
  return out;
}

TEST(Sha256, KnownDigestsAndChunkedInput) {
  EXPECT_EQ(digest_to_hex(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes, one padding byte and the 8-byte length come to 65, one more than a block of
  // 64, so the padding spills into a second block.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(digest_to_hex(sha256(two_blocks)),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Sha256 h;
  // 56 updates of one byte each must give the same digest as a single call.
  for (char c : two_blocks) h.update(std::string_view(&c, 1));
  EXPECT_EQ(h.finish(), sha256(two_blocks));
  // finish starts over.
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

TEST(Hex, EncodeCheckAndDecode) {
  const std::vector<uint8_t> b = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "007fabff");
  // Decoding takes both letter cases, while encoding writes lower case only. An odd number of
  // digits is refused, as is any other character.
  EXPECT_EQ(from_hex("007FabFF"), b);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_TRUE(is_hex(std::string(64, 'A'), 64));
  EXPECT_TRUE(is_hex("09afAF", 6));
  EXPECT_FALSE(is_hex(std::string(63, 'a'), 64));
  // The length of 64 is right here, so only the final g can cause the refusal.
  EXPECT_FALSE(is_hex(std::string(63, 'a') + "g", 64));
}

TEST(Base64, EncodesAndDecodesEveryTailLength) {
  const struct {
    const char *plain;
    const char *encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto &c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.encoded);
    auto d = base64_decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded << ": " << d.error().to_string();
    EXPECT_EQ(*d, bytes(c.plain));
  }
  // Covers every byte value, including zero and those from 80 hex up. 256 is 85 groups of three
  // plus one byte, so this text ends in padding too.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  auto round = base64_decode(base64_encode(all));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, all);
}

TEST(Base64, StrictDecodingRefusals) {
  // Offsets count from zero. One symbol left over carries 6 bits, less than a byte, so Z is a
  // length error and not a padding error. In Zh== the two symbols hold 12 bits for one byte, and
  // the last four must be zero: g is 32 and passes, h is 33 and does not. In Zm9= two bits are
  // spare, and 9, which is 61, sets one. Without this rule several texts would decode to the same
  // bytes.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"Zg", "Invalid padding"},            // padding left out
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},           // too little padding
      {"Zm8==", "Invalid padding"},         // too much
      {"Zm9v====", "Invalid padding"},
      {"Zg==Zg==", "Invalid padding"},      // padding inside the text
      {"Z", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"Zm9vYg==\n", "Invalid symbol 0x0A, offset 8."},
      {"Zm9v\nYg==", "Invalid symbol 0x0A, offset 4."},
      {"Zm9v Yg==", "Invalid symbol 0x20, offset 4."},
      {"Zm9v-_==", "Invalid symbol '-', offset 4."},  // URL-safe alphabet
      {"Zh==", "Invalid last symbol 'h', offset 1."},  // unused bits set
      {"Zm9=", "Invalid last symbol '9', offset 2."},
  };
  for (const auto &c : cases) {
    auto d = base64_decode(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().to_string(), c.message) << c.text;
  }
}

// The group order of Ed25519, little-endian.
constexpr std::string_view kOrderHex =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// The neutral element (0, 1), a point of order 1.
constexpr std::string_view kIdentityHex =
    "0100000000000000000000000000000000000000000000000000000000000000";

// A new random key for each instance, so the tests that use it do not depend on one fixed key.
struct KeyPair {
  std::array<uint8_t, 32> pk;
  std::array<uint8_t, 64> sk;
  KeyPair() {
    // sodium_init returns 1 when the library is already initialised, and only a negative value
    // means failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_ed25519_keypair(pk.data(), sk.data());
  }
  std::array<uint8_t, 64> sign(std::span<const uint8_t> m) const {
    std::array<uint8_t, 64> sig;
    crypto_sign_ed25519_detached(sig.data(), nullptr, m.data(), m.size(), sk.data());
    return sig;
  }
};

// k = SHA-512(R || A || M) mod the group order.
std::array<uint8_t, 32> challenge(std::span<const uint8_t> r, std::span<const uint8_t> a,
                                  std::span<const uint8_t> m) {
  std::array<uint8_t, 64> h;
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  // Exactly 32 bytes are read from r and from a, whatever the length of the spans, so callers must
  // pass at least that many.
  crypto_hash_sha512_update(&st, r.data(), 32);
  crypto_hash_sha512_update(&st, a.data(), 32);
  crypto_hash_sha512_update(&st, m.data(), m.size());
  crypto_hash_sha512_final(&st, h.data());
  std::array<uint8_t, 32> k;
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  return k;
}

TEST(Ed25519, VerifiesTheRfc8032VectorAndRejectsChanges) {
  auto pk = hex_array<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = hex_array<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
      "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  std::vector<uint8_t> empty;
  EXPECT_TRUE(ed25519_verify_strict(pk, sig, empty));
  EXPECT_FALSE(ed25519_verify_strict(pk, sig, bytes("x")));
  // Byte 10 lies in R, the first half of the signature; S is left as it was.
  sig[10] ^= 1;
  EXPECT_FALSE(ed25519_verify_strict(pk, sig, empty));
}

TEST(Ed25519, RefusesNonCanonicalS) {
  KeyPair kp;
  auto m = bytes("{\"version\":\"0.2.0\"}");
  auto sig = kp.sign(m);
  // The signature is valid before the change, so the refusal at the end can only come from the
  // altered S.
  ASSERT_TRUE(ed25519_verify_strict(kp.pk, sig, m));
  // S + order: the same scalar modulo the order, so the lenient equation holds.
  auto order = hex_array<32>(kOrderHex);
  // Adds two little-endian numbers byte by byte. A step is at most 255 + 255 + 1 = 511, so the
  // carry is 0 or 1.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned s = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(s);
    carry = s >> 8;
  }
  // S is below the order, which is a little over 2^252, so the sum stays under 2^254 and fits in
  // 32 bytes.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify_strict(kp.pk, sig, m));
}

TEST(Ed25519, RefusesSmallOrderR) {
  KeyPair kp;
  auto m = bytes("payload");
  // R = the neutral element and S = k a, so that [S]B = [k]A = R + [k]A.
  auto r = hex_array<32>(kIdentityHex);
  // The challenge hashes R, so R must be fixed before k can be computed, and S after that.
  auto k = challenge(r, kp.pk, m);
  std::array<uint8_t, 32> a;
  crypto_sign_ed25519_sk_to_curve25519(a.data(), kp.sk.data());  // the clamped scalar
  // The reduction reads 64 bytes, so the 32-byte scalar is extended with zeros at its high end.
  std::array<uint8_t, 64> a_wide{};
  std::memcpy(a_wide.data(), a.data(), 32);
  crypto_core_ed25519_scalar_reduce(a.data(), a_wide.data());
  std::array<uint8_t, 64> sig;
  std::memcpy(sig.data(), r.data(), 32);
  crypto_core_ed25519_scalar_mul(sig.data() + 32, k.data(), a.data());
  // The cofactorless equation holds...
  std::array<uint8_t, 32> sb, ka;
  // The variants without clamping are needed because clamping would change the bits of S and k and
  // break the equation.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), sig.data() + 32), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), kp.pk.data()), 0);
  ASSERT_EQ(sb, ka);
  // ...but R has order 1.
  EXPECT_FALSE(ed25519_verify_strict(kp.pk, sig, m));
}

TEST(Ed25519, RefusesSmallOrderPublicKey) {
  // A = the neutral element: [S]B = R holds for S = r, R = [r]B, whatever the message.
  auto a = hex_array<32>(kIdentityHex);
  std::array<uint8_t, 32> r;
  crypto_core_ed25519_scalar_random(r.data());
  std::array<uint8_t, 64> sig;
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()), 0);
  std::memcpy(sig.data() + 32, r.data(), 32);
  // The encoding itself is valid, so the refusal below comes from the order of the point and not
  // from a failed decoding.
  EXPECT_TRUE(is_point_encoding(a));
  EXPECT_FALSE(ed25519_verify_strict(a, sig, bytes("anything")));
}

// Encodings hold y in little-endian order, with the sign of x in the top bit of the last byte.
// Only decodability is asked here, so points of small order count as valid.
TEST(Ed25519, PointEncodings) {
  EXPECT_TRUE(is_point_encoding(hex_array<32>(kIdentityHex)));
  // x = 0 with the sign bit set.
  EXPECT_FALSE(is_point_encoding(
      hex_array<32>("0100000000000000000000000000000000000000000000000000000000000080")));
  // y = p, not below the field prime.
  EXPECT_FALSE(is_point_encoding(
      hex_array<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  // y = p - 1 is the point (0, -1) of order 2.
  EXPECT_TRUE(is_point_encoding(
      hex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  // Points of the prime-order group and their sums with the point of order 2.
  auto order2 = hex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  for (int i = 0; i < 20; ++i) {
    std::array<uint8_t, 32> p, mixed;
    crypto_core_ed25519_random(p.data());
    EXPECT_TRUE(is_point_encoding(p)) << to_hex(p);
    p[31] ^= 0x80;  // the negated point
    EXPECT_TRUE(is_point_encoding(p)) << to_hex(p);
    // The sum lies outside the prime-order group but is still on the curve, so its encoding must
    // be accepted.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), p.data(), order2.data()), 0);
    EXPECT_TRUE(is_point_encoding(mixed)) << to_hex(mixed);
  }
  // About half of all y values have a point; whatever libsodium decodes, so do we.
  int points = 0;
  for (int i = 0; i < 400; ++i) {
    std::array<uint8_t, 32> e, x;
    randombytes_buf(e.data(), e.size());
    bool ours = is_point_encoding(e);
    points += ours;
    // Checked in one direction only: libsodium also refuses points outside the prime-order group
    // here, so a failure does not mean that the encoding has no point.
    if (crypto_sign_ed25519_pk_to_curve25519(x.data(), e.data()) == 0) {
      EXPECT_TRUE(ours) << to_hex(e);
    }
  }
  // About 200 of 400 are expected with a standard deviation of 10, so the limits are six
  // deviations away and a chance failure is very unlikely.
  EXPECT_GT(points, 140);
  EXPECT_LT(points, 260);
  KeyPair kp;
  EXPECT_TRUE(is_point_encoding(kp.pk));
}

}  // namespace
}  // namespace parlivo::crypto
