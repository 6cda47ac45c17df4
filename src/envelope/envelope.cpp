/*
 * Reads and writes the two-member signed record and releases its payload only after the signature
 * over it verifies. Verification goes from JSON to Base64 decoding to size checks to the key and
 * signature checks, and the first failure ends it with an error.
 */
#include "envelope/envelope.h"

#include <array>
#include <span>

#include "build_config.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "json/json.h"

namespace parlivo {

namespace {

using json::Absent;
using json::Reader;
using json::Writer;

// One table serves both reading and writing, so the names stay in step. Its order sets the order
// of the written members.
const std::array<json::Member<Envelope>, 2> kEnvelopeMembers{{
    {"payload", Absent::Required, [](Reader &r, Envelope &e) { return r.string(e.payload); },
     [](Writer &w, const Envelope &e) { w.string(e.payload); }},
    {"signature", Absent::Required, [](Reader &r, Envelope &e) { return r.string(e.signature); },
     [](Writer &w, const Envelope &e) { w.string(e.signature); }},
}};

}  // namespace

Result<Envelope> read_envelope(std::string_view bytes) {
  return json::parse<Envelope>(bytes, [](Reader &r, Envelope &e) {
    return json::read_record(r, "struct Envelope", kEnvelopeMembers, e);
  });
}

std::string envelope_to_json(const Envelope &envelope) {
  auto text = json::to_json(envelope, [](Writer &w, const Envelope &e) {
    json::write_record(w, kEnvelopeMembers, e);
  });
  // A failed serialisation comes back as an empty string, not as an error.
  return text ? std::move(text).value() : std::string();
}

std::string_view update_public_key() { return PARLIVO_UPDATE_PUBLIC_KEY; }

Result<std::string> verify_envelope(std::string_view bytes, std::string_view public_key) {
  auto envelope = read_envelope(bytes);
  if (!envelope) return std::move(envelope).error();
  auto payload = crypto::base64_decode(envelope->payload);
  if (!payload) return std::move(payload).error();
  auto key = crypto::base64_decode(public_key);
  if (!key) return std::move(key).error();
  // The fixed-size spans below require exactly 32 and 64 bytes, so both lengths must be tested
  // before the spans are built.
  if (key->size() != 32) return Error("Invalid update public key");
  auto signature = crypto::base64_decode(envelope->signature);
  if (!signature) return std::move(signature).error();
  if (signature->size() != 64) return Error("signature error");
  std::span<const uint8_t, 32> key_bytes(key->data(), 32);
  // The strict verifier returns false for a bad key as well; testing the key first gives that case
  // its own message.
  if (!crypto::is_point_encoding(key_bytes)) return Error("signature error");
  // The signature covers the decoded payload bytes, not their Base64 text.
  if (!crypto::ed25519_verify_strict(key_bytes, std::span<const uint8_t, 64>(signature->data(), 64),
                                     *payload)) {
    return Error("Invalid update signature");
  }
  return std::string(payload->begin(), payload->end());
}

}  // namespace parlivo
