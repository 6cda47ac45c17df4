// The HTTPS client on Windows, over WinHTTP: TLS verified against the Windows
// certificate store, redirects followed here (so that one leaving HTTPS is refused
// before it is taken), the body read piece by piece into the sink.
#include "net/https_client.h"

#include "platform/windows_text.h"

#include <winhttp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "version.h"

namespace parlivo::net {
namespace {

using platform::from_wide;
using platform::to_wide;

// Lets unique_ptr own a WinHTTP handle, so that the early returns in get() close what was opened
// so far.
struct InternetClose {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, InternetClose>;

// WinHTTP's own texts live in its module, not in the system's table.
Error winhttp_error(DWORD code) {
  wchar_t *text = nullptr;
  // With ALLOCATE_BUFFER the function stores a buffer of its own in text, hence the cast, and it
  // has to be freed with LocalFree once copied. Inserts are ignored because no arguments are
  // passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t *>(&text),
                           0, nullptr);
  if (n == 0) return platform::windows_error(code);
  std::wstring message(text, n);
  LocalFree(text);
  // Drops the line end and full stop, so that the error number can follow in the same sentence.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return Error(from_wide(message) + " (os error " + std::to_string(code) + ")");
}

// Compares ASCII letters without regard to case; prefix itself must be in lower case, as it is not
// folded.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The pieces of an address in the form that WinHttpConnect and WinHttpOpenRequest take them.
struct UrlParts {
  std::wstring host;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
  std::wstring path;  // with the query
};

std::optional<UrlParts> split_url(const std::string &url) {
  std::wstring wide = to_wide(url);
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof c;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into the given text instead
  // of copying, so wide has to live until the parts are assigned below.
  c.dwSchemeLength = c.dwHostNameLength = c.dwUrlPathLength = c.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &c)) return std::nullopt;
  // Judged on the scheme as WinHTTP itself parsed it, so get() opens no connection for another
  // one.
  if (c.nScheme != INTERNET_SCHEME_HTTPS || c.dwHostNameLength == 0) return std::nullopt;
  UrlParts p;
  p.host.assign(c.lpszHostName, c.dwHostNameLength);
  p.port = c.nPort;
  p.path.assign(c.lpszUrlPath, c.dwUrlPathLength);
  if (c.dwExtraInfoLength > 0) p.path.append(c.lpszExtraInfo, c.dwExtraInfoLength);
  // The request line needs a path, so an address that is just a host asks for the root.
  if (p.path.empty()) p.path = L"/";
  return p;
}

// A Location value resolved against the address that sent it.
std::string resolve(const std::string &base, const std::string &location) {
  size_t colon = location.find(':');
  size_t slash = location.find('/');
  // A colon before the first slash marks a scheme, so the value is complete already. In "/a:b" the
  // slash comes first and the value is relative.
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return location;
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return location;
  // A value that names its own host takes just the scheme from base; the + 1 keeps the colon.
  if (location.starts_with("//")) return base.substr(0, scheme_end + 1) + location;
  const size_t path_start = base.find('/', scheme_end + 3);
  const std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
  if (location.starts_with("/")) return origin + location;
  std::string dir = path_start == std::string::npos ? "/" : base.substr(path_start);
  // The query goes first, as it may contain slashes of its own. With "/a/b?x=/c" as base and "d"
  // as location, dir becomes "/a/b", then "/a/", and the result ends in "/a/d".
  dir = dir.substr(0, dir.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + location;
}

// Asks twice: first without a buffer to learn the size, then for the value. A header that is
// absent fails with an error other than ERROR_INSUFFICIENT_BUFFER and gives nullopt.
std::optional<std::wstring> header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  // Sizes are in bytes, and the first one counts the closing null while the second does not: "200"
  // needs 8 bytes, so value starts with 4 characters and is cut to 6 / 2 = 3.
  value.resize(size / sizeof(wchar_t));
  return value;
}

// "bytes 100-199/200" (the total may be "*").
void parse_content_range(const std::string &value, ResponseHead &head) {
  if (!starts_with_nocase(value, "bytes ")) return;
  std::string v = value.substr(6);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  if (v.empty() || v[0] < '0' || v[0] > '9') return;
  char *end = nullptr;
  const unsigned long long first = std::strtoull(v.c_str(), &end, 10);
  if (end == nullptr || *end != '-') return;
  head.range_first = first;
  const char *slash = std::strchr(end, '/');
  if (slash != nullptr && slash[1] >= '0' && slash[1] <= '9') head.range_total = std::strtoull(slash + 1, nullptr, 10);
}

// Zero or less becomes 0, which the caller reads as not set. The cap of 1 << 30 milliseconds,
// about 12 days, keeps the value within an int.
int timeout_ms(std::chrono::milliseconds t) {
  return t.count() > 0 ? static_cast<int>(std::min<int64_t>(t.count(), 1 << 30)) : 0;
}

}  // namespace

Result<HttpsClient> HttpsClient::create(ClientOptions options) {
  // Trust comes from the Windows certificate store alone: a test's authority is added
  // to the current user's root store instead.
  if (!options.trust_file.empty()) {
    return Error("Cannot read the trusted certificates " + options.trust_file.string() +
                 ": this system verifies servers against its certificate store");
  }
  return HttpsClient(std::move(options));
}

Result<ResponseHead> HttpsClient::get(std::string_view url_view, BodySink &sink) const {
  return get(url_view, sink, std::nullopt);
}

Result<ResponseHead> HttpsClient::get(std::string_view url_view, BodySink &sink,
                                      std::optional<uint64_t> from) const {
  const std::string first_url(url_view);
  if (!is_https_url(first_url)) return Error("Refused an address that is not HTTPS: " + first_url);
  // Taken once before the loop, so the request's limit covers the redirects as well as the body.
  const auto started = std::chrono::steady_clock::now();
  const std::wstring agent = to_wide(std::string("parlivo/") + program_version());
  Handle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return winhttp_error(GetLastError()).context("Cannot set up the HTTPS client");
  // Allows TLS 1.2, and TLS 1.3 as well where the Windows headers being compiled against define
  // its flag.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  const int connect = timeout_ms(options_.connect_timeout);
  const int whole = timeout_ms(options_.request_timeout);
  // 0 keeps WinHTTP's own defaults; the whole request's limit bounds each wait too.
  WinHttpSetTimeouts(session.get(), connect ? connect : 0, connect ? connect : 60000,
                     whole ? whole : 30000, whole ? whole : 30000);
  // Looked at between reads and after a failed call, so a flag set during a wait takes effect when
  // that wait ends.
  auto cancelled = [&] { return options_.cancel != nullptr && options_.cancel->load(); };
  // A limit of 0 switches this off. It is needed besides WinHTTP's timeouts because those bound
  // single waits, and a server sending a little at a time could keep within them indefinitely.
  auto expired = [&] {
    return whole > 0 && std::chrono::steady_clock::now() - started > options_.request_timeout;
  };

  std::string url = first_url;
  // One round for each address: it either returns or puts the redirect's target in url and goes
  // round again.
  for (long redirects = 0;; ++redirects) {
    std::optional<UrlParts> parts = split_url(url);
    if (!parts) return Error("Refused an address that is not HTTPS: " + url);
    // Connection and request belong to the round and are closed in reverse order at its end, the
    // request first; the session lasts for the whole call.
    Handle connection(WinHttpConnect(session.get(), parts->host.c_str(), parts->port, 0));
    if (!connection) return Error(url + ": " + winhttp_error(GetLastError()).to_string());
    Handle request(WinHttpOpenRequest(connection.get(), L"GET", parts->path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) return Error(url + ": " + winhttp_error(GetLastError()).to_string());
    // Redirects are taken here, one by one, after their address is checked.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    std::wstring headers;
    // With from at 100 this is "Range: bytes=100-", and it is sent again after a redirect. The
    // length of -1 given below tells WinHTTP that the text ends with a null.
    if (from) headers = L"Range: bytes=" + std::to_wstring(*from) + L"-\r\n";
    if (!WinHttpSendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
      // Asked first, so that a failure after a cancel is reported as the cancel and not as a
      // network error.
      if (cancelled()) return Error("Request cancelled: " + url);
      return Error(url + ": " + winhttp_error(GetLastError()).to_string());
    }
    ResponseHead head;
    head.url = url;
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    head.status = static_cast<long>(status);
    if (auto reason = header(request.get(), WINHTTP_QUERY_STATUS_TEXT)) head.reason = from_wide(*reason);
    // Read as text and converted here, because WinHTTP's plain number query yields 32 bits and a
    // body can be longer than 4 GiB.
    if (auto length = header(request.get(), WINHTTP_QUERY_CONTENT_LENGTH))
      head.content_length = std::strtoull(from_wide(*length).c_str(), nullptr, 10);
    if (auto range = header(request.get(), WINHTTP_QUERY_CONTENT_RANGE)) parse_content_range(from_wide(*range), head);

    const long s = head.status;
    std::optional<std::wstring> location = header(request.get(), WINHTTP_QUERY_LOCATION);
    // A redirect status without a Location falls through and is handled as the final response.
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && location && !location->empty()) {
      std::string next = resolve(url, from_wide(*location));
      if (!is_https_url(next)) return Error("Refused a redirect that leaves HTTPS: " + next);
      // redirects counts those already followed: with a limit of 5, five are taken and the sixth
      // is refused.
      if (redirects >= options_.max_redirects) return Error(url + ": too many redirects");
      url = std::move(next);
      continue;
    }
    // An error status is a result for the caller to judge, not an Error; the sink is not called
    // and the body is left unread.
    if (!head.success()) return head;
    // Called once, after the redirects are done and before the first chunk. A sink that refuses
    // the head ends the request before its body is read.
    if (Status st = sink.begin(head); !st) return std::move(st).error();
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t received = 0;
    for (;;) {
      if (cancelled()) return Error("Request cancelled: " + url);
      if (expired()) return Error(url + ": " + winhttp_error(ERROR_WINHTTP_TIMEOUT).to_string());
      DWORD got = 0;
      if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        if (cancelled()) return Error("Request cancelled: " + url);
        return Error(url + ": " + winhttp_error(GetLastError()).to_string());
      }
      // A successful read of 0 bytes is how WinHTTP marks the end of the body.
      if (got == 0) break;
      // Counted for the comparison with the announced length after the loop.
      received += got;
      if (Status st = sink.chunk(std::span<const uint8_t>(buffer.data(), got)); !st) return std::move(st).error();
    }
    // A body that ends before its announced length was cut short.
    if (head.content_length && received < *head.content_length)
      return Error(url + ": the body ended after " + std::to_string(received) + " of " +
                   std::to_string(*head.content_length) + " bytes");
    return head;
  }
}

}  // namespace parlivo::net
