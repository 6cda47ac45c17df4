// Every input either reads as a record or gives one message with its position; what
// reads also writes and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "records/database.h"
#include "records/records.h"
#include "settings.h"

using namespace parlivo;

namespace {

// Demands the position part as well as some text: a message without " at line " aborts the run.
void check_message(const std::string &m) {
  if (m.empty() || m.find(" at line ") == std::string::npos) std::abort();
}

template <typename T>
void check_error(const Result<T> &r) {
  if (!r.ok()) check_message(r.error().to_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);

  auto message = parse_message(text);
  check_error(message);
  if (message.ok()) {
    auto written = message_to_json(*message);
    // A message that parsed may still be refused by the writer; only text that was written has to
    // read back equal.
    if (written.ok()) {
      auto back = parse_message(*written);
      if (!back.ok() || !(*back == *message)) std::abort();
    }
  }

  auto response = parse_response(text);
  check_error(response);
  if (response.ok()) {
    auto written = response_to_json(*response);
    if (written.ok()) {
      auto back = parse_response(*written);
      if (!back.ok() || !(*back == *response)) std::abort();
    }
  }

  auto endpoint = parse_endpoint(text);
  check_error(endpoint);
  if (endpoint.ok() && !(*parse_endpoint(endpoint_to_json(*endpoint)) == *endpoint)) std::abort();

  auto settings = parse_settings(text);
  check_error(settings);
  if (settings.ok()) {
    auto back = parse_settings(settings_to_json(*settings));
    // The reparse is checked for success before it is compared, so settings whose own written form
    // is refused count as a failure too.
    if (!back.ok() || !(*back == *settings)) std::abort();
  }

  check_error(read_database(text));

  json::Reader r(text);
  // The reader is driven without building a record. finish() runs only if skip() succeeded, so the
  // message checked belongs to whichever of the two failed first.
  if (!r.skip() || !r.finish()) check_message(r.message());
  return 0;
}
