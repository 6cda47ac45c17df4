#include "ipc/ipc.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "json/json.h"
#include "platform/files.h"
#include "platform/system.h"

namespace parlivo {

namespace {

using Clock = std::chrono::steady_clock;

// The permission report of every answer on this platform.
Permissions fixed_permissions() { return Permissions{false, std::nullopt, true, true, true}; }

// The connections served at the moment, bounded so that a crowd of idle peers costs
// a fixed number of threads; the accept loop waits for a free place.
class ConnectionSlots {
 public:
  void acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return open_ < kMaxOpenConnections; });
    ++open_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      --open_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t open_ = 0;
};

// Every connection is served on a thread of its own, so a peer that sends nothing
// (or trickles its line) delays nobody else; each one is still dropped once its read
// limit has passed. A connection from another user of the machine is closed as soon
// as it is accepted: it never takes one of the places, so no crowd of them can keep
// the user's own commands waiting.
void accept_loop(platform::Socket listener, std::string token, CommandSender commands,
                 AppStateHandle state) {
  auto slots = std::make_shared<ConnectionSlots>();
  const uint32_t self = platform::current_user();
  for (;;) {
    auto conn = platform::accept_connection(listener);
    if (!conn) {
      // Out of descriptors or memory, typically: wait a little instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (std::optional<uint32_t> peer = platform::peer_user(*conn); peer && *peer != self) continue;
    slots->acquire();
    try {
      std::thread([slots, conn = std::move(*conn), token, commands, state]() mutable {
        (void)handle_ipc_connection(std::move(conn), token, commands, state);
        slots->release();
      }).detach();
    } catch (const std::system_error &) {
      // No thread to be had: this connection is closed unanswered, like any other
      // request the server cannot serve.
      slots->release();
    }
  }
}

}  // namespace

void to_hex(std::string_view bytes, std::string &out) {
  static const char *digits = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

Result<std::string> new_token() {
  std::array<uint8_t, 32> bytes{};
  if (auto st = platform::random_bytes(bytes); !st) return st.error();
  std::string token;
  to_hex(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), token);
  return token;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Status start_ipc_server(const std::filesystem::path &data_dir, CommandSender commands,
                        AppStateHandle state) {
  auto listener = platform::listen_loopback();
  if (!listener) return listener.error();
  auto token = new_token();
  if (!token) return token.error();
  auto port = platform::local_port(*listener);
  if (!port) return port.error();
  if (auto st = platform::write_file(data_dir / "ipc.json", endpoint_to_json(Endpoint{*port, *token}), 0600); !st)
    return st;
  try {
    std::thread(accept_loop, std::move(*listener), std::move(*token), std::move(commands), std::move(state))
        .detach();
  } catch (const std::system_error &) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return {};
}

Status handle_ipc_connection(platform::Socket connection, const std::string &token,
                             const CommandSender &commands, const AppStateHandle &state) {
  // The limit holds for the whole request, so a peer that trickles bytes cannot keep
  // the server from the next connection for longer.
  auto line = platform::read_line(connection, kMaxRequestBytes + 1, Clock::now() + kServerReadLimit);
  if (!line) return line.error();
  if (!json::is_valid_utf8(*line)) return Error("stream did not contain valid UTF-8");
  if (line->size() > kMaxRequestBytes) return Error("IPC request too large");
  auto message = parse_message(*line);
  if (!message) return message.error();
  if (!tokens_equal(message->token, token)) return Error("Unauthorized IPC request");

  RuntimeReply reply = RuntimeReply::success();
  if (message->action.kind != Action::Kind::Status) {
    auto [reply_tx, reply_rx] = new_reply_channel();
    if (auto st = send_action(commands, RuntimeCommand{std::move(reply_tx), message->action}); !st)
      return st;
    auto got = recv_reply_timeout(reply_rx, kRuntimeReplySeconds, 0);
    if (!got) return got.error();
    reply = std::move(*got);
  }
  AppState now = clone_app_state(*state);
  auto exe = platform::executable_path();
  if (!exe) return exe.error();

  Response response;
  if (reply.ok) response.output = std::move(reply.output);
  else response.error = std::move(reply.error);
  response.phase = now.title;
  response.detail = now.detail;
  response.permissions = fixed_permissions();
  response.application = *exe;
  auto text = response_to_json(response);
  if (!text) return text.error();
  *text += '\n';
  return platform::write_all(connection, *text, Clock::now() + kServerWriteLimit);
}

namespace {

struct Connected {
  Endpoint endpoint;
  platform::Socket socket;
};

// Why no connection stands: the endpoint is not published (yet), or it is and does
// not take the connection.
struct NotConnected {
  Error error;
  bool published = false;  // "ipc.json" was read and names a port
  bool refused = false;    // nobody listens there: an endpoint left by an earlier run
};

Result<Connected> connect_to_instance(const std::filesystem::path &data_dir, NotConnected &why) {
  why = NotConnected{Error("")};
  const std::filesystem::path file = data_dir / "ipc.json";
  auto bytes = platform::read_file_if_exists(file, kMaxEndpointBytes);
  if (!bytes) return why.error = bytes.error();
  if (!*bytes) return why.error = platform::cannot("Cannot read", file, os_error(ENOENT));
  if ((*bytes)->size() > kMaxEndpointBytes)
    return why.error = platform::cannot("Cannot read", file, Error("Endpoint file is too large"));
  auto endpoint = parse_endpoint(**bytes);
  if (!endpoint) return why.error = platform::cannot("Invalid endpoint file", file, endpoint.error());
  why.published = true;
  auto conn = platform::connect_loopback(endpoint->port, kClientConnectLimit);
  if (!conn) {
    why.refused = platform::is_connection_refused(conn.error());
    return why.error = conn.error();
  }
  return Connected{std::move(*endpoint), std::move(*conn)};
}

}  // namespace

Result<Response> send_ipc_action(const std::filesystem::path &data_dir, const Action &action,
                                 std::chrono::milliseconds starting_wait) {
  const auto give_up = Clock::now() + starting_wait;
  NotConnected why{Error("")};
  auto connected = connect_to_instance(data_dir, why);
  // Nothing has been sent yet, so trying again cannot run the command twice.
  while (!connected && starting_wait.count() > 0) {
    if (Clock::now() >= give_up) {
      // An instance that has not yet published its endpoint is starting; one whose
      // published port does not take the connection is not, and the client says so.
      if (!why.published || why.refused) return Error(kInstanceStarting);
      return std::move(why.error).context(kInstanceNotAnswering);
    }
    std::this_thread::sleep_for(kEndpointPoll);
    connected = connect_to_instance(data_dir, why);
  }
  if (!connected) return connected.error();
  auto &[endpoint, conn] = *connected;
  auto request = message_to_json(Message{endpoint.token, action});
  if (!request) return request.error();
  *request += '\n';
  const auto deadline = Clock::now() + kClientReadLimit;
  if (auto st = platform::write_all(conn, *request, deadline); !st) return st.error();
  auto line = platform::read_line(conn, kMaxResponseBytes + 1, deadline);
  if (!line) return line.error();
  if (line->size() > kMaxResponseBytes) return Error("IPC response too large");
  if (!json::is_valid_utf8(*line)) return Error("stream did not contain valid UTF-8");
  return parse_response(*line);
}

Result<Response> send_ipc_action(const std::filesystem::path &data_dir, const Action &action) {
  return send_ipc_action(data_dir, action, std::chrono::milliseconds(0));
}

}  // namespace parlivo
