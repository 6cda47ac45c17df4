/*
 * Holds the parts of the HTTPS client that need no network: a size-capped body buffer, the scheme
 * test and the error text.
 */
#include "net/https_client.h"

namespace parlivo::net {

Status MemorySink::chunk(std::span<const uint8_t> data) {
  // Subtracting cannot wrap, as body_ never exceeds limit_; with limit 10 and 8 bytes held, a
  // piece of 5 adds 2 and fails.
  if (data.size() > limit_ - body_.size()) {
    body_.append(reinterpret_cast<const char *>(data.data()), limit_ - body_.size());
    return Error(too_large_);
  }
  body_.append(reinterpret_cast<const char *>(data.data()), data.size());
  return {};
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

Error status_error(const ResponseHead &head) {
  std::string text = "HTTP status " + std::to_string(head.status);
  if (!head.reason.empty()) text += " " + head.reason;
  return Error(text + " for " + head.url);
}

}  // namespace parlivo::net
