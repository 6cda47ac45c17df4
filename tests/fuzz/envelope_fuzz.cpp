// Downloaded envelopes, manifests and version texts: every input either verifies or
// fails with one message; Base64 that decodes encodes back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/base64.h"
#include "envelope/envelope.h"
#include "updater/semver.h"
#include "updater/updater.h"

using namespace parlivo;

namespace {

template <typename T>
void check_error(const Result<T> &r) {
  if (!r.ok() && r.error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);

  auto payload = verify_envelope(text, update_public_key());
  check_error(payload);
  auto envelope = read_envelope(text);
  check_error(envelope);
  if (envelope) {
    auto decoded = crypto::base64_decode(envelope->payload);
    check_error(decoded);
    if (decoded && crypto::base64_encode(*decoded) != envelope->payload) std::abort();
  }
  auto decoded = crypto::base64_decode(text);
  check_error(decoded);
  if (decoded && crypto::base64_encode(*decoded) != text) std::abort();

  check_error(read_manifest(text));
  auto version = parse_semver(text);
  check_error(version);
  if (version && compare_semver(*version, *version) != 0) std::abort();
  return 0;
}
