// The local command connection: the instance serves one token-guarded request per
// loopback TCP connection, each connection on its own thread; a later start of the
// program sends one and reads the answer.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"
#include "platform/socket.h"
#include "records/records.h"
#include "runtime/runtime.h"

namespace parlivo {

// Limits of the protocol.
inline constexpr size_t kMaxRequestBytes = 65536;         // the line feed included
inline constexpr size_t kMaxResponseBytes = 16 << 20;     // what a client accepts
inline constexpr size_t kMaxEndpointBytes = 4096;         // "ipc.json": a port and a token
inline constexpr auto kServerReadLimit = std::chrono::milliseconds(3000);  // the whole request line
inline constexpr size_t kMaxOpenConnections = 32;  // served at once; more wait to be accepted
inline constexpr auto kServerWriteLimit = std::chrono::milliseconds(5000);
inline constexpr uint64_t kRuntimeReplySeconds = 3600;
inline constexpr auto kClientConnectLimit = std::chrono::milliseconds(2000);
inline constexpr auto kClientReadLimit = std::chrono::milliseconds(3600000);
inline constexpr auto kInstanceStartingWait = std::chrono::milliseconds(5000);
inline constexpr auto kEndpointPoll = std::chrono::milliseconds(50);
inline constexpr const char *kInstanceStarting =
    "Another Parlivo instance is starting and does not answer yet. Try again in a moment.";
inline constexpr const char *kInstanceNotAnswering =
    "The running Parlivo instance does not answer on its command port";

// 64 lower-case hexadecimal characters from 32 random bytes.
Result<std::string> new_token();
// Two lower-case hexadecimal digits per byte, appended to `out`.
void to_hex(std::string_view bytes, std::string &out);
// Compares every byte whatever the position of the first difference.
bool tokens_equal(std::string_view a, std::string_view b);

// Opens the listener, writes "ipc.json" (mode 0600) and starts the accepting thread,
// which lives as long as the process and serves at most kMaxOpenConnections
// connections at once.
Status start_ipc_server(const std::filesystem::path &data_dir, CommandSender commands,
                        AppStateHandle state);

// Serves one connection: reads the request, checks its token, has the runtime run it
// (Status is answered from the state alone) and writes the answer. Any failure closes
// the connection without an answer.
Status handle_ipc_connection(platform::Socket connection, const std::string &token,
                             const CommandSender &commands, const AppStateHandle &state);

// Sends one action to the running instance named by "ipc.json" and reads its answer.
Result<Response> send_ipc_action(const std::filesystem::path &data_dir, const Action &action);
// The same for a start that found the instance lock taken: the holder may have just
// started and not yet published its endpoint, so a missing, half-written or
// unanswered "ipc.json" is tried again until `starting_wait` has passed. It then
// fails with kInstanceStarting while no endpoint of the holder's own can be seen
// (none, or a stale one nobody listens on), else with kInstanceNotAnswering and the
// connection's own error. Nothing is sent before a connection stands.
Result<Response> send_ipc_action(const std::filesystem::path &data_dir, const Action &action,
                                 std::chrono::milliseconds starting_wait);

}  // namespace parlivo
