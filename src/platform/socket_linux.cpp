/*
 * Sets up loopback TCP sockets, moves bytes over them under a deadline and finds out which user
 * holds the other end. Accepted and connecting sockets are non-blocking, so reads and writes wait
 * in wait_for, which works out the time left again on each turn. A listener comes from
 * listen_loopback, its port from local_port, and accept_connection then yields the sockets that
 * peer_user, read_line and write_all work on. Socket owns its descriptor, so an early error return
 * closes it.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    // The cast above drops fractions, so one millisecond is added to keep poll from waking just
    // before the deadline: 5.7 ms left becomes 5, and poll gets 6. The cap keeps the value within
    // int; a longer wait simply goes round the loop again.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    // Hang-ups and socket errors count as ready too; the caller's next socket call reports them.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return os_error(errno);
  }
}

}  // namespace

Socket &Socket::operator=(Socket &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

Result<Socket> listen_loopback() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return os_error(errno);
  // With port 0 bind picks a free port, which local_port reads back.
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
    // Accepted sockets do not inherit O_NONBLOCK on Linux, so it is asked for here; write_all
    // needs it, as it sends before it waits.
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Socket(fd);
    if (errno != EINTR) return os_error(errno);
  }
}

uint32_t current_user() { return static_cast<uint32_t>(::geteuid()); }

std::optional<uint32_t> peer_user(const Socket &connection) {
  // A local socket names its peer's user directly.
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  // On TCP the call can succeed yet fill in pid 0 and uid -1, so both are checked.
  if (::getsockopt(connection.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 &&
      cred_len == sizeof cred && cred.uid != static_cast<uid_t>(-1) && cred.pid != 0) {
    return static_cast<uint32_t>(cred.uid);
  }
  // For TCP it names nobody: the kernel's socket table does, for the peer's own socket,
  // found by its address and port (its source is our destination and the other way
  // round).
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(connection.fd(), reinterpret_cast<sockaddr *>(&self), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (::getpeername(connection.fd(), reinterpret_cast<sockaddr *>(&peer), &len) != 0) return std::nullopt;
  if (self.sin_family != AF_INET || peer.sin_family != AF_INET) return std::nullopt;

  Socket diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // Ports stay in network byte order on both sides. If our end is port 4000 and the peer's is
  // 50000, the query asks for source 50000 and destination 4000, which is the peer's own socket.
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = self.sin_port;
  std::memcpy(query.request.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
  std::memcpy(query.request.id.idiag_dst, &self.sin_addr, sizeof self.sin_addr);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd(), &query, sizeof query, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query)) {
    return std::nullopt;
  }
  // The answer comes at once; never wait long for it all the same.
  pollfd p{static_cast<int>(diag.fd()), POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  const ssize_t got = ::recv(diag.fd(), buf, sizeof buf, 0);
  if (got <= 0) return std::nullopt;
  int n = static_cast<int>(got);
  // The kernel header's NLMSG_OK compares its unsigned length with the signed count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto *msg = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
    if (msg->id.idiag_sport == peer.sin_port && msg->id.idiag_dport == self.sin_port)
      return static_cast<uint32_t>(msg->idiag_uid);
  }
#pragma GCC diagnostic pop
  return std::nullopt;
}

bool is_connection_refused(const Error &connect_error) {
  return connect_error == os_error(ECONNREFUSED);
}

Result<Socket> connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return os_error(errno);
  sockaddr_in a = loopback(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return os_error(errno);
    // Writable means that the attempt has ended, not that it succeeded; SO_ERROR tells the
    // outcome, such as ECONNREFUSED, which is_connection_refused looks for.
    if (auto st = wait_for(s.fd(), POLLOUT, std::chrono::steady_clock::now() + timeout); !st)
      return st.error();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
  }
  return s;
}

// The result lacks a line feed when the stream ends or the limit is reached first, so callers must
// check. Bytes that arrive behind the line feed in the same chunk are dropped.
Result<std::string> read_line(const Socket &s, size_t max_bytes, Deadline deadline) {
  std::string line;
  char buf[8192];
  while (line.size() < max_bytes) {
    if (auto st = wait_for(s.fd(), POLLIN, deadline); !st) return st.error();
    // With a limit of 10000 and 8192 bytes already read, at most 1808 are asked for.
    size_t want = std::min(sizeof buf, max_bytes - line.size());
    ssize_t n = ::recv(s.fd(), buf, want, 0);
    if (n < 0) {
      // poll may report data that is gone by the time of recv; waiting again keeps to the same
      // deadline.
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
    // The deadline counts only once the send buffer is full: data that fits goes out even after it
    // has passed.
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
