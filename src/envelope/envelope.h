// The signed envelope around the update manifest and the vocabulary database: the
// Base64 bytes of a document and a Base64 Ed25519 signature over exactly those bytes.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace parlivo {

struct Envelope {
  std::string payload;    // Base64
  std::string signature;  // Base64
  bool operator==(const Envelope &) const = default;
};

// Reads the record from JSON bytes (an object, or the array of its two values).
Result<Envelope> read_envelope(std::string_view bytes);
// The compact JSON form of the record.
std::string envelope_to_json(const Envelope &envelope);

// The publisher's public key built into the program, as 44 Base64 characters.
std::string_view update_public_key();

// The payload bytes of an envelope whose signature verifies under `public_key` (44
// Base64 characters), not yet parsed; otherwise an error with one message. Nothing
// of the payload is handed out unless the signature verified.
Result<std::string> verify_envelope(std::string_view envelope, std::string_view public_key);

}  // namespace parlivo
