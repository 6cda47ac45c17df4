/*
 * Provides TCP sockets over IPv4 loopback, with Winsock failures turned into Error values.
 * new_socket() starts Winsock and makes the non-blocking socket that listen_loopback() binds or
 * connect_loopback() connects. Connecting, reading and writing wait in wait_for() against a time
 * limit, while accept_connection() waits without one. A Socket owns its handle, so an early error
 * return also closes it.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "platform/windows_text.h"

namespace parlivo::platform {

namespace {

// Winsock, started once for the life of the process.
Status start_winsock() {
  static int result = -1;
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    // WSAStartup() returns its error code directly instead of leaving it for WSAGetLastError(), so
    // the code is kept for each later caller.
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) return windows_error(static_cast<DWORD>(result));
  return {};
}

Error socket_error() { return windows_error(static_cast<DWORD>(WSAGetLastError())); }

SOCKET native(const Socket &s) { return static_cast<SOCKET>(s.fd()); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A TCP socket that no started program inherits, not blocking.
Result<Socket> new_socket() {
  if (Status st = start_winsock(); !st) return std::move(st).error();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return socket_error();
  // Owned from here on: if ioctlsocket() fails, the error is read first and then `out` closes the
  // socket.
  Socket out(static_cast<NativeSocket>(s));
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return socket_error();
  return out;
}

// Waits until the socket is ready for `events` or the deadline has passed.
Status wait_for(SOCKET s, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return windows_error(WSAETIMEDOUT);
    WSAPOLLFD p{s, events, 0};
    // The time left is cut to whole milliseconds, so one is added to keep the poll from ending
    // early: 250.7 ms left counts as 250 and polls for 251. The cap keeps the value within an int.
    int n = WSAPoll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    // Errors and hang-ups also end the poll with n > 0; the caller's next socket call finds out
    // which it was.
    if (n > 0) return {};
    if (n < 0) return socket_error();
  }
}

}  // namespace

// The source is left at -1 so that its destructor does not close the handle that has moved here.
Socket &Socket::operator=(Socket &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) closesocket(static_cast<SOCKET>(fd_));
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) closesocket(static_cast<SOCKET>(fd_));
}

Result<Socket> listen_loopback() {
  Result<Socket> s = new_socket();
  if (!s) return s;
  // No other program may bind the same port while the command server holds it.
  BOOL exclusive = TRUE;
  if (setsockopt(native(*s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive),
                 sizeof exclusive) != 0)
    return socket_error();
  // Port 0 lets the system choose a free port; local_port() reads it back.
  sockaddr_in a = loopback(0);
  if (bind(native(*s), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return socket_error();
  if (listen(native(*s), 128) != 0) return socket_error();
  return s;
}

Result<uint16_t> local_port(const Socket &s) {
  sockaddr_in a{};
  int len = sizeof a;
  if (getsockname(native(s), reinterpret_cast<sockaddr *>(&a), &len) != 0) return socket_error();
  return ntohs(a.sin_port);
}

Result<Socket> accept_connection(const Socket &listener) {
  for (;;) {
    // The listener does not block: wait for a connection first.
    WSAPOLLFD p{native(listener), POLLRDNORM, 0};
    int n = WSAPoll(&p, 1, -1);
    if (n < 0) return socket_error();
    SOCKET c = accept(native(listener), nullptr, nullptr);
    if (c == INVALID_SOCKET) {
      // The waiting connection can vanish between the poll and accept(); the loop then waits for
      // another.
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return socket_error();
    }
    Socket out(static_cast<NativeSocket>(c));
    // An accepted socket takes its listener's properties, non-blocking among them.
    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    return out;
  }
}

// Windows names users by security identifiers, not numbers: the other end's user
// cannot be told here, and the command token alone admits a client.
std::optional<uint32_t> peer_user(const Socket &) { return std::nullopt; }
uint32_t current_user() { return 0; }

bool is_connection_refused(const Error &connect_error) {
  return connect_error == windows_error(WSAECONNREFUSED);
}

Result<Socket> connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  Result<Socket> s = new_socket();
  if (!s) return s;
  sockaddr_in a = loopback(port);
  if (connect(native(*s), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return socket_error();
    if (auto st = wait_for(native(*s), POLLWRNORM, std::chrono::steady_clock::now() + timeout); !st)
      return st.error();
    int err = 0;
    int len = sizeof err;
    // The poll tells only that the attempt has ended. SO_ERROR holds its outcome, 0 meaning
    // connected.
    if (getsockopt(native(*s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0)
      return socket_error();
    if (err != 0) return windows_error(static_cast<DWORD>(err));
  }
  return s;
}

// Returns the text with its newline, or without one when the peer closes first or max_bytes is
// reached; a close before any byte gives an empty string. Bytes received behind the newline in the
// same chunk are dropped, so a second call does not see them.
Result<std::string> read_line(const Socket &s, size_t max_bytes, Deadline deadline) {
  std::string line;
  char buf[8192];
  while (line.size() < max_bytes) {
    if (auto st = wait_for(native(s), POLLRDNORM, deadline); !st) return st.error();
    // With max_bytes 10000 and 8192 bytes already read, at most 1808 more are asked for.
    int want = static_cast<int>(std::min(sizeof buf, max_bytes - line.size()));
    int n = recv(native(s), buf, want, 0);
    if (n < 0) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return socket_error();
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
    int step = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
    // send() may take only part of the step, so just the bytes it took are removed. The deadline
    // counts only when the send buffer is full.
    int n = send(native(s), bytes.data(), step, 0);
    if (n < 0) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) {
        if (auto st = wait_for(native(s), POLLWRNORM, deadline); !st) return st;
        continue;
      }
      return socket_error();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace parlivo::platform
