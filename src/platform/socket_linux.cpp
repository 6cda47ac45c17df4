#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace parlivo::platform {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Waits until the socket is ready for `events` or the deadline has passed.
Status wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return os_error(ETIMEDOUT);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return os_error(errno);
  }
}

}  // namespace

Socket &Socket::operator=(Socket &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Socket> listen_loopback() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return os_error(errno);
  sockaddr_in a = loopback(0);
  if (::bind(s.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return os_error(errno);
  if (::listen(s.fd(), 128) != 0) return os_error(errno);
  return s;
}

Result<uint16_t> local_port(const Socket &s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr *>(&a), &len) != 0) return os_error(errno);
  return ntohs(a.sin_port);
}

Result<Socket> accept_connection(const Socket &listener) {
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Socket(fd);
    if (errno != EINTR) return os_error(errno);
  }
}

Result<Socket> connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return os_error(errno);
  sockaddr_in a = loopback(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return os_error(errno);
    if (auto st = wait_for(s.fd(), POLLOUT, std::chrono::steady_clock::now() + timeout); !st)
      return st.error();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
  }
  return s;
}

Result<std::string> read_line(const Socket &s, size_t max_bytes, Deadline deadline) {
  std::string line;
  char buf[8192];
  while (line.size() < max_bytes) {
    if (auto st = wait_for(s.fd(), POLLIN, deadline); !st) return st.error();
    size_t want = std::min(sizeof buf, max_bytes - line.size());
    ssize_t n = ::recv(s.fd(), buf, want, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    std::string_view got(buf, static_cast<size_t>(n));
    size_t nl = got.find('\n');
    if (nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      break;
    }
    line.append(got);
  }
  return line;
}

Status write_all(const Socket &s, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = wait_for(s.fd(), POLLOUT, deadline); !st) return st;
        continue;
      }
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace parlivo::platform
