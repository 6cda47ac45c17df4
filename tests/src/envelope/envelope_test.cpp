/*
 * Checks that a signed update payload comes back only when its envelope parses, its base64 is
 * strict and its Ed25519 signature matches the given key. The tests share a fixture that signs one
 * payload and turns each result into a string, so successes and errors are compared alike. From
 * there they vary one part at a time: the signature, the JSON record, the encoding, then the key
 * and signature bytes. The last test examines the key built into the program.
 */
#include "envelope/envelope.h"

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "support/signing_key.h"

namespace parlivo {
namespace {

using crypto::base64_encode;

const std::string kPayload = R"({"version":"0.2.0","platforms":{}})";

// Lets a test write raw key bytes in hex and pass them in the base64 form the verifier takes. The
// hex must be valid, as the result is dereferenced unchecked.
std::string key_of_hex(std::string_view hex) { return base64_encode(*crypto::from_hex(hex)); }

class EnvelopeTest : public ::testing::Test {
 protected:
  // Returns "ok:" and the payload on success, otherwise the error text, so a payload cannot be
  // mistaken for an error.
  std::string verify(const std::string &envelope) {
    auto r = verify_envelope(envelope, key.public_key());
    return r ? "ok:" + *r : r.error().to_string();
  }
  // Must stay declared before sig64, whose initialiser signs with it; members are initialised in
  // declaration order.
  test::SigningKey key;
  const std::string payload64 = base64_encode(kPayload);
  const std::string sig64 = key.sign(kPayload);
};

TEST_F(EnvelopeTest, VerifiedPayloadIsReturnedAsItsBytes) {
  EXPECT_EQ(verify(key.envelope(kPayload)), "ok:" + kPayload);
  // The two-element array form, and extra members beside the two.
  EXPECT_EQ(verify("[\"" + payload64 + "\",\"" + sig64 + "\"]"), "ok:" + kPayload);
  // Here the signature also comes before the payload, so member order must not matter.
  EXPECT_EQ(verify("{\"note\":{\"a\":[1]},\"signature\":\"" + sig64 + "\",\"payload\":\"" +
                   payload64 + "\"}"),
            "ok:" + kPayload);
  // A payload that is not JSON verifies; reading it is the caller's business.
  EXPECT_EQ(verify(key.envelope("not json \x01\xff")), "ok:not json \x01\xff");
}

TEST_F(EnvelopeTest, AlteredOrForeignSignaturesAreRejected) {
  // A second key signs the same payload correctly, so the failure comes from the key alone. Below,
  // the reverse: the right key's signature over a payload it never signed.
  test::SigningKey other;
  EXPECT_EQ(verify(other.envelope(kPayload)), "Invalid update signature");
  const std::string changed = R"({"version":"9.2.0","platforms":{}})";
  EXPECT_EQ(verify(envelope_to_json({base64_encode(changed), sig64})), "Invalid update signature");
}

TEST_F(EnvelopeTest, RecordErrorsUseTheReaderMessages) {
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {"{\"payload\":\"" + payload64 + "\",\"payload\":\"" + payload64 + "\",\"signature\":\"" +
           sig64 + "\"}",
       "duplicate field `payload`"},
      {"{\"payload\":\"" + payload64 + "\"}", "missing field `signature`"},
      {"[\"" + payload64 + "\"]", "invalid length 1, expected struct Envelope with 2 elements"},
      {"\"text\"", "invalid type: string \"text\", expected struct Envelope"},
      {"{\"payload\":1,\"signature\":\"\"}", "invalid type: integer `1`, expected a string"},
      {"", "EOF while parsing a value"},
  };
  for (const auto &c : cases) {
    std::string got = verify(c.json);
    // Finding the message at position 0 makes this a prefix test; the line and column that follow
    // are left open.
    EXPECT_EQ(got.rfind(c.message + " at line ", 0), 0u) << c.json << " -> " << got;
  }
}

TEST_F(EnvelopeTest, Base64IsDecodedStrictly) {
  // The same bytes with the padding left out, or a line break inside or at the end.
  std::string unpadded = base64_encode(std::string_view("abcd"));
  // Four bytes encode to eight characters ending in two padding signs. This guards the input:
  // without padding, the bare form below would equal the full one and test nothing.
  ASSERT_EQ(unpadded.back(), '=');
  std::string signature = key.sign("abcd");
  std::string bare = unpadded.substr(0, unpadded.find('='));
  EXPECT_EQ(verify(envelope_to_json({unpadded, signature})), "ok:abcd");
  EXPECT_EQ(verify(envelope_to_json({bare, signature})), "Invalid padding");
  // Offsets count from zero, so a line feed after eight characters is at 8. The 64-byte signature
  // encodes to 88 characters, which puts the carriage return below at 88.
  EXPECT_EQ(verify(envelope_to_json({unpadded + "\n", signature})),
            "Invalid symbol 0x0A, offset 8.");
  EXPECT_EQ(verify(envelope_to_json({unpadded.substr(0, 4) + "\n" + unpadded.substr(4), signature})),
            "Invalid symbol 0x0A, offset 4.");
  EXPECT_EQ(verify(envelope_to_json({payload64, sig64 + "\r\n"})), "Invalid symbol 0x0D, offset 88.");
}

TEST_F(EnvelopeTest, KeyAndSignatureShapes) {
  const std::string envelope = key.envelope(kPayload);
  auto with_key = [&](const std::string &k) {
    auto r = verify_envelope(envelope, k);
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(with_key(key.public_key()), "ok");
  // A 32-byte key encodes to 44 characters, the last being padding, so 43 characters drop just
  // that sign.
  EXPECT_EQ(with_key(key.public_key().substr(0, 43)), "Invalid padding");
  EXPECT_EQ(with_key(base64_encode(std::string(31, 'k'))), "Invalid update public key");
  EXPECT_EQ(with_key(base64_encode(std::string(33, 'k'))), "Invalid update public key");
  // y = p: no point encoding.
  EXPECT_EQ(with_key(key_of_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
            "signature error");
  // The neutral element and the point of order 2 decode but have small order.
  EXPECT_EQ(with_key(key_of_hex("0100000000000000000000000000000000000000000000000000000000000000")),
            "Invalid update signature");
  // Both points decode, so the refusal reads as an invalid signature and not as the decoding error
  // above.
  EXPECT_EQ(with_key(key_of_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
            "Invalid update signature");

  auto sig = *crypto::base64_decode(sig64);
  // At 65 the first 64 bytes are still the genuine signature, so only the length can cause the
  // refusal.
  for (size_t n : {63u, 65u, 0u}) {
    std::vector<uint8_t> s(sig.begin(), sig.end());
    s.resize(n, 0);
    EXPECT_EQ(verify(envelope_to_json({payload64, base64_encode(s)})), "signature error") << n;
  }
  // The key is checked before the signature's length.
  auto r = verify_envelope(envelope_to_json({payload64, base64_encode(std::string(63, 's'))}),
                           base64_encode(std::string(31, 'k')));
  EXPECT_EQ(r.error().to_string(), "Invalid update public key");
}

// Guards the compiled-in key against a bad edit. The size is asserted before the last line because
// a fixed span of 32 requires exactly that many bytes.
TEST(BuiltInKey, IsA44CharacterKeyOfACurvePoint) {
  std::string_view k = update_public_key();
  ASSERT_EQ(k.size(), 44u);
  EXPECT_EQ(k.back(), '=');
  auto bytes = crypto::base64_decode(k);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 32u);
  EXPECT_TRUE(crypto::is_point_encoding(std::span<const uint8_t, 32>(bytes->data(), 32)));
}

}  // namespace
}  // namespace parlivo
