// The HTTPS client of every download: HTTPS only (plain http and redirects that
// leave HTTPS are refused), the peer's certificate always verified, time-outs per
// client, and response bodies streamed to the caller as they arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace parlivo::net {

struct ClientOptions {
  // Connecting, name resolution and TLS handshake included; 0 keeps libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Each request from its start until its body has been read completely; 0: no limit.
  std::chrono::milliseconds request_timeout{0};
  // PEM certificate authorities to trust in place of the system's store (for tests
  // against a local server); empty: the system's store.
  std::filesystem::path trust_file;
  // When set and it becomes true, a request in flight stops with an error.
  const std::atomic<bool> *cancel = nullptr;
  // Redirects followed within HTTPS before a request fails.
  long max_redirects = 10;
};

// The final response of a request, after any redirects.
struct ResponseHead {
  long status = 0;
  std::string reason;  // the status line's text; may be empty
  std::string url;     // the address that answered
  std::optional<uint64_t> content_length;
  // From a partial-content reply's "Content-Range: bytes first-last/total".
  std::optional<uint64_t> range_first;
  std::optional<uint64_t> range_total;

  bool success() const { return status >= 200 && status <= 299; }
};

// Receives the body of a successful (2xx) response piece by piece.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, before the first piece, also for an empty body.
  virtual Status begin(const ResponseHead &) { return {}; }
  // An error ends the request; get() returns that error unchanged.
  virtual Status chunk(std::span<const uint8_t> data) = 0;
};

// Keeps a whole body in memory; a body over `limit` bytes fails with `too_large`.
class MemorySink : public BodySink {
 public:
  MemorySink(size_t limit, std::string too_large)
      : limit_(limit), too_large_(std::move(too_large)) {}
  Status chunk(std::span<const uint8_t> data) override;
  const std::string &body() const { return body_; }
  std::string take() { return std::move(body_); }

 private:
  size_t limit_;
  std::string too_large_;
  std::string body_;
};

class HttpsClient {
 public:
  // Fails when the HTTPS library cannot be set up or the trust file cannot be read.
  static Result<HttpsClient> create(ClientOptions options);

  // GET `url`. A 2xx response streams its body into `sink` and returns its head once
  // the body has ended completely. Any other final status returns its head without
  // reading the body; the sink is not called. A transport failure (name resolution,
  // connection, TLS, time-out, a body cut short), a refused address or redirect, or
  // the sink's own error fails the request.
  Result<ResponseHead> get(std::string_view url, BodySink &sink) const;
  // The same, asking for the body from byte `from` on ("Range: bytes=<from>-"). The
  // server may answer 206 with that part (see `range_first`) or 200 with the whole
  // body; the sink tells the two apart from the head it is given.
  Result<ResponseHead> get(std::string_view url, BodySink &sink, std::optional<uint64_t> from) const;

  const ClientOptions &options() const { return options_; }

 private:
  explicit HttpsClient(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

// True for an absolute address whose scheme is https (any letter case).
bool is_https_url(std::string_view url);

// The error for a response that was not a success: "HTTP status 404 Not Found for <url>".
Error status_error(const ResponseHead &head);

}  // namespace parlivo::net
