// A small HTTPS server on 127.0.0.1 for tests, with a certificate authority made for
// the test: the client trusts trust_file(), which holds that authority.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace parlivo::test {

struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length sent, when not the body's size: a larger one makes the body
  // end early (the connection closes after the body).
  std::optional<size_t> announced_length;
  // Waited before anything is sent.
  std::chrono::milliseconds delay{0};
  // A throttled body: sent `piece_bytes` at a time with `piece_delay` before each
  // piece after the first (0: the whole body at once).
  size_t piece_bytes = 0;
  std::chrono::milliseconds piece_delay{0};
  // Honours "Range: bytes=N-": 206 with the body from N on (416 when N is past its
  // end). Without it a range is ignored and the whole body sent with 200.
  bool ranges = false;

  static HttpReply ok(std::string body) {
    HttpReply r;
    r.body = std::move(body);
    return r;
  }
  static HttpReply status_only(int status, std::string reason) {
    HttpReply r;
    r.status = status;
    r.reason = std::move(reason);
    return r;
  }
  static HttpReply redirect(std::string location) {
    HttpReply r = status_only(302, "Found");
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

class HttpsServer {
 public:
  enum class Certificate {
    Trusted,    // issued by the authority in trust_file()
    Untrusted,  // issued by another authority that no client trusts
  };

  // Writes the authority's certificate into `dir` and starts listening.
  // `port` 0 takes any free port; another one is taken again, as a server that came back.
  explicit HttpsServer(const std::filesystem::path &dir,
                       Certificate certificate = Certificate::Trusted, uint16_t port = 0);
  ~HttpsServer();
  HttpsServer(const HttpsServer &) = delete;
  HttpsServer &operator=(const HttpsServer &) = delete;

  // Answers GET requests for `path` (the request target as sent, such as
  // "/desktop/parlivo/version.json"); other paths get 404.
  void serve(const std::string &path, HttpReply reply);

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string &path = "") const;
  const std::filesystem::path &trust_file() const { return trust_file_; }
  // The request targets received, in order.
  std::vector<std::string> requests() const;
  // The Range header of each request, in the same order ("" for none).
  std::vector<std::string> range_headers() const;

 private:
  void accept_loop();
  void handle(int fd);
  // Waits for `d` or until the server stops; false when it stopped.
  bool wait_for(std::chrono::milliseconds d);

  std::filesystem::path trust_file_;
  void *ssl_ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  std::map<std::string, HttpReply> routes_;
  std::vector<std::string> requests_;
  std::vector<std::string> range_headers_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace parlivo::test
