/*
 * Fetches HTTPS addresses with libcurl and streams the body of a successful response into the
 * caller's sink. get() sets up one easy handle and a Transfer, whose callbacks libcurl runs inside
 * curl_easy_perform on the calling thread. The header callback sees the lines of every response on
 * the way, redirects included, and decides at each blank line whether to go on, refuse or stop.
 * What it decided stays in the Transfer's error, stopped and final, which get() reads before
 * libcurl's own result, because a deliberate stop looks like a failure there.
 */
#include "net/https_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "version.h"

namespace parlivo::net {

namespace {

struct EasyFree {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

// Only s is folded, and only its ASCII letters, so prefix has to be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Line ends are stripped at the back, so the bare "\r\n" that closes a header block becomes empty,
// which is how header_line recognises it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The scheme of `target` resolved against `base`, in lower case; empty when it
// cannot be resolved.
std::string resolved_scheme(const std::string &base, const std::string &target,
                            std::string &absolute) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return {};
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  // Setting a relative address on a handle that already holds one resolves it: "z" against the
  // path "/x/y" gives "/x/z". The flag also admits schemes libcurl does not support, so the caller
  // can name the refused address.
  if (curl_url_set(u.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return {};
  }
  char *text = nullptr;
  // absolute changes only on success. Strings from curl_url_get belong to the caller and go back
  // through curl_free, which accepts null.
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) absolute = text;
  curl_free(text);
  char *scheme = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) out = scheme;
  curl_free(scheme);
  for (char &c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// One request in flight: what the callbacks collect.
struct Transfer {
  CURL *easy = nullptr;
  BodySink *sink = nullptr;
  const std::atomic<bool> *cancel = nullptr;
  // The response whose headers are being read.
  ResponseHead head;
  // The Location of the response being read, emptied again at each status line.
  std::string location;
  bool final = false;   // head is the final response
  bool stopped = false;  // we ended the transfer after a final non-2xx head
  std::optional<Error> error;  // a refusal of ours or the sink's error

  // Takes one header line as libcurl hands it over; false makes on_header end the transfer.
  bool header_line(std::string_view line) {
    std::string_view t = trim(line);
    // A status line opens a new response, so whatever an interim response or a redirect left
    // behind is dropped first.
    if (starts_with_nocase(t, "http/")) {
      head = ResponseHead{};
      location.clear();
      size_t sp = t.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = t.substr(sp + 1);
        size_t sp2 = rest.find(' ');
        // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found". HTTP/2 sends no
        // reason, and then there is no second space and reason stays empty.
        head.status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
        if (sp2 != std::string_view::npos) head.reason = std::string(trim(rest.substr(sp2 + 1)));
      }
      return true;
    }
    if (!t.empty()) {
      size_t colon = t.find(':');
      if (colon == std::string_view::npos) return true;
      std::string_view name = t.substr(0, colon), value = trim(t.substr(colon + 1));
      // Length and prefix together compare the whole name without regard to case, so a longer name
      // that begins with "location" does not match.
      if (name.size() == 8 && starts_with_nocase(name, "location")) location = value;
      if (name.size() == 14 && starts_with_nocase(name, "content-length")) {
        head.content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      }
      if (name.size() == 13 && starts_with_nocase(name, "content-range")) parse_content_range(value);
      return true;
    }
    return end_of_headers();
  }

  // "bytes 100-199/200" (the total may be "*").
  void parse_content_range(std::string_view value) {
    if (!starts_with_nocase(value, "bytes ")) return;
    std::string v(trim(value.substr(6)));
    char *end = nullptr;
    if (v.empty() || v[0] < '0' || v[0] > '9') return;
    const unsigned long long first = std::strtoull(v.c_str(), &end, 10);
    if (end == nullptr || *end != '-') return;
    head.range_first = first;
    const char *slash = std::strchr(end, '/');
    if (slash != nullptr && slash[1] >= '0' && slash[1] <= '9') {
      head.range_total = std::strtoull(slash + 1, nullptr, 10);
    }
  }

  bool end_of_headers() {
    char *url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    head.url = url != nullptr ? url : "";
    // An interim response such as 100 is not the answer; another status line follows it.
    if (head.status >= 100 && head.status <= 199) return true;
    const long s = head.status;
    // A redirect status without a Location cannot be followed and is treated below as the final
    // response.
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !location.empty()) {
      std::string absolute;
      // Checked while the redirect's headers are being read, before libcurl connects to the new
      // address.
      if (resolved_scheme(head.url, location, absolute) != "https") {
        error = Error("Refused a redirect that leaves HTTPS: " +
                      (absolute.empty() ? location : absolute));
        return false;
      }
      return true;  // libcurl follows it
    }
    final = true;
    if (!head.success()) {
      // Ending the transfer here saves fetching the error page; get() then returns the head as its
      // result, and the sink is not called.
      stopped = true;
      return false;
    }
    // The sink gets the head before the first chunk, because on_body passes data on only once
    // final is set.
    if (Status st = sink->begin(head); !st) {
      error = std::move(st).error();
      return false;
    }
    return true;
  }

  // libcurl takes a return value other than the number of bytes given as an order to abort.
  static size_t on_header(char *data, size_t size, size_t count, void *self) {
    auto *t = static_cast<Transfer *>(self);
    return t->header_line(std::string_view(data, size * count)) ? size * count : 0;
  }

  static size_t on_body(char *data, size_t size, size_t count, void *self) {
    auto *t = static_cast<Transfer *>(self);
    const size_t n = size * count;
    if (!t->final) return n;  // the body of a redirect
    Status st = t->sink->chunk(std::span(reinterpret_cast<const uint8_t *>(data), n));
    if (!st) {
      t->error = std::move(st).error();
      // For an empty piece 0 would mean success, so the abort is signalled with 1.
      return n == 0 ? 1 : 0;
    }
    return n;
  }

  // libcurl calls this again and again during the transfer, also while no data arrives; a result
  // other than 0 aborts with CURLE_ABORTED_BY_CALLBACK.
  static int on_progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *t = static_cast<Transfer *>(self);
    return t->cancel != nullptr && t->cancel->load() ? 1 : 0;
  }
};

}  // namespace

Result<HttpsClient> HttpsClient::create(ClientOptions options) {
  // libcurl's global set-up runs once per process. Its result is kept, so later calls report the
  // same failure.
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) {
    return Error(std::string("Cannot set up the HTTPS client: ") + curl_easy_strerror(init));
  }
  if (!options.trust_file.empty()) {
    // Opened just to find an unreadable file now, with a clear message, rather than at the first
    // request.
    std::FILE *f = std::fopen(options.trust_file.c_str(), "rb");
    if (f == nullptr) {
      return Error("Cannot read the trusted certificates " + options.trust_file.string() + ": " +
                   os_error(errno).to_string());
    }
    std::fclose(f);
  }
  return HttpsClient(std::move(options));
}

Result<ResponseHead> HttpsClient::get(std::string_view url_view, BodySink &sink) const {
  return get(url_view, sink, std::nullopt);
}

Result<ResponseHead> HttpsClient::get(std::string_view url_view, BodySink &sink,
                                      std::optional<uint64_t> from) const {
  const std::string url(url_view);
  if (!is_https_url(url)) return Error("Refused an address that is not HTTPS: " + url);
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return Error("Cannot set up the HTTPS client");
  CURL *c = easy.get();

  // The callbacks receive the address of t, so it has to outlive curl_easy_perform.
  Transfer t;
  t.easy = c;
  t.sink = &sink;
  t.cancel = options_.cancel;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string agent = std::string("parlivo/") + program_version();

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.max_redirects);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host being contacted.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.trust_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options_.trust_file.c_str());
    // Without this, a default certificate directory would be accepted alongside the given file.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // A timeout of zero or less leaves libcurl's default in place.
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.request_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  }
  // Set as a plain range, not as a resume: libcurl then leaves a server that ignores
  // the range (a 200 with the whole body) to the sink instead of failing.
  const std::string range = from ? std::to_string(*from) + "-" : std::string();
  // With from at 100 the range is "100-", from byte 100 to the end.
  if (from) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default, and without them on_progress would not run and cancel would
  // go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // The order matters: a refusal or sink error and a deliberate stop both make rc an error, so
  // they are looked at before it.
  if (t.error) return std::move(*t.error);
  if (t.stopped) return std::move(t.head);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("Request cancelled: " + url);
  if (rc != CURLE_OK) {
    // The buffer has the more precise text but can be empty; then the general text for the code is
    // used.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return Error(url + ": " + detail);
  }
  // Success from libcurl alone is not enough: without a completed final head there is nothing to
  // return.
  if (!t.final) return Error(url + ": no response");
  return std::move(t.head);
}

}  // namespace parlivo::net
