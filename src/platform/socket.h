// Loopback TCP for the command connection. Every descriptor is close-on-exec, and no
// write can raise SIGPIPE. Reads and writes take a deadline that bounds the whole
// exchange, not each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace parlivo::platform {

using Deadline = std::chrono::steady_clock::time_point;

// A descriptor, or a Winsock SOCKET (-1 for none on both).
using NativeSocket = intptr_t;

class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket fd) : fd_(fd) {}
  Socket(Socket &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket &operator=(Socket &&o) noexcept;
  ~Socket();
  NativeSocket fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  NativeSocket fd_ = -1;
};

// A listener on 127.0.0.1 at a port the system chooses.
Result<Socket> listen_loopback();
Result<uint16_t> local_port(const Socket &s);
Result<Socket> accept_connection(const Socket &listener);
// The user who owns the other end of a loopback connection, as the kernel knows it;
// none when it cannot be told.
std::optional<uint32_t> peer_user(const Socket &connection);
// The user this process runs as.
uint32_t current_user();
// Connects to 127.0.0.1:port, giving up after `timeout`.
Result<Socket> connect_loopback(uint16_t port, std::chrono::milliseconds timeout);
// Whether an error of connect_loopback says that nobody listens on the port.
bool is_connection_refused(const Error &connect_error);

// Reads bytes up to and including the first line feed, or to the end of the stream,
// but never more than `max_bytes`; waits no later than the deadline (then the
// system's time-out error).
Result<std::string> read_line(const Socket &s, size_t max_bytes, Deadline deadline);
Status write_all(const Socket &s, std::string_view bytes, Deadline deadline);

}  // namespace parlivo::platform
