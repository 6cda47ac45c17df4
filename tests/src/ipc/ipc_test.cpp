#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

using namespace parlivo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A server on a temporary data folder with a stand-in runtime that records what it
// receives and answers by a fixed rule.
class Server {
 public:
  Server() : state_(new_app_state("Ready", "Hold your dictation shortcut to speak")) {
    auto [tx, rx] = make_channel<RuntimeCommand>();
    worker_ = std::thread([this, rx = std::move(rx)]() mutable {
      for (;;) {
        auto cmd = rx.recv();
        if (!cmd) return;
        received_.fetch_add(1);
        last_ = cmd->action;
        RuntimeReply reply = RuntimeReply::success();
        if (cmd->action.kind == Action::Kind::Transcribe)
          reply = RuntimeReply::success(Output{"salut lume", "ro", false, false});
        else if (cmd->action.kind == Action::Kind::Stop)
          reply = RuntimeReply::failure("Microphone did not provide audio");
        {
          std::lock_guard lock(state_->mutex);
          state_->state.title = "Ready";
          state_->state.detail = "after " + std::string(action_name(cmd->action.kind));
        }
        if (cmd->reply) (void)cmd->reply->send(std::move(reply));
        if (cmd->action.kind == Action::Kind::Shutdown) stop_.store(true);
      }
    });
    EXPECT_TRUE(start_ipc_server(dir_.path(), tx, state_).ok());
    // The server keeps its own sender; dropping ours leaves the channel open.
    auto endpoint = parse_endpoint(*platform::read_file(dir_ / "ipc.json"));
    EXPECT_TRUE(endpoint.ok());
    endpoint_ = *endpoint;
  }
  ~Server() { worker_.detach(); }

  const std::filesystem::path &dir() const { return dir_.path(); }
  const Endpoint &endpoint() const { return endpoint_; }
  int received() const { return received_.load(); }
  Action last() const { return last_; }

  // Sends raw bytes, optionally ends the sending side, and reads everything back.
  std::string exchange(std::string_view bytes, bool close_send = false) {
    auto s = platform::connect_loopback(endpoint_.port, 2000ms);
    EXPECT_TRUE(s.ok());
    (void)platform::write_all(*s, bytes, Clock::now() + 10s);
#if defined(_WIN32)
    if (close_send) ::shutdown(static_cast<SOCKET>(s->fd()), SD_SEND);
#else
    if (close_send) ::shutdown(s->fd(), SHUT_WR);
#endif
    auto line = platform::read_line(*s, 1 << 20, Clock::now() + 20s);
    return line ? *line : "";  // a reset counts as no answer
  }
  std::string request(std::string_view token, std::string_view action_json) {
    return R"({"token":")" + std::string(token) + R"(","action":)" + std::string(action_json) + "}\n";
  }

 private:
  test::TempDir dir_;
  AppStateHandle state_;
  std::thread worker_;
  std::atomic<int> received_{0};
  Action last_;
  std::atomic<bool> stop_{false};
  Endpoint endpoint_;
};

TEST(IpcServer, PublishesAPrivateEndpointWithAFreshToken) {
  Server a, b;
#if !defined(_WIN32)
  struct stat st;
  ASSERT_EQ(stat((a.dir() / "ipc.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  const std::string &t = a.endpoint().token;
  ASSERT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, b.endpoint().token);
  EXPECT_NE(a.endpoint().port, 0);
  EXPECT_EQ(*platform::read_file(a.dir() / "ipc.json"),
            R"({"port":)" + std::to_string(a.endpoint().port) + R"(,"token":")" + t + R"("})");
}

TEST(IpcServer, StatusIsAnsweredWithoutTheRuntime) {
  Server s;
  auto r = send_ipc_action(s.dir(), Action::of(Action::Kind::Status));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(s.received(), 0);
  EXPECT_FALSE(r->output);
  EXPECT_FALSE(r->error);
  EXPECT_EQ(r->phase, "Ready");
  EXPECT_EQ(r->detail, "Hold your dictation shortcut to speak");
  EXPECT_EQ(r->permissions, (Permissions{false, std::nullopt, true, true, true}));
  EXPECT_EQ(r->application, *platform::executable_path());
}

TEST(IpcServer, ForwardsEveryOtherActionAndReportsItsReply) {
  Server s;
  int expected = 0;
  for (int k = 0; k <= static_cast<int>(Action::Kind::Status); ++k) {
    auto kind = static_cast<Action::Kind>(k);
    if (kind == Action::Kind::Status) continue;
    Action a = kind == Action::Kind::Transcribe ? Action::transcribe("/tmp/a.wav", true) : Action::of(kind);
    auto r = send_ipc_action(s.dir(), a);
    ASSERT_TRUE(r.ok()) << action_name(kind) << ": " << r.error().to_string();
    EXPECT_EQ(s.received(), ++expected);
    EXPECT_EQ(s.last(), a);
    EXPECT_EQ(r->detail, "after " + std::string(action_name(kind)));  // the state after the command
    if (kind == Action::Kind::Transcribe) {
      EXPECT_EQ(r->output, (Output{"salut lume", "ro", false, false}));
      EXPECT_FALSE(r->error);
    } else if (kind == Action::Kind::Stop) {
      EXPECT_FALSE(r->output);
      EXPECT_EQ(r->error, "Microphone did not provide audio");
    } else {
      EXPECT_FALSE(r->output);
      EXPECT_FALSE(r->error);
    }
  }
}

TEST(IpcServer, RefusedRequestsGetNoAnswerAndTheServerGoesOn) {
  Server s;
  const std::string &t = s.endpoint().token;
  const std::string refused[] = {
      s.request(std::string(64, '0'), R"("Start")"),
      s.request(t.substr(0, 63), R"("Start")"),
      s.request(t + "0", R"("Start")"),
      "not json\n",
      R"({"token":")" + t + "\",\"action\":\"Start\",\"x\":\"\xff\"}\n",
      s.request(t, R"("start")"),
  };
  for (const auto &req : refused) EXPECT_EQ(s.exchange(req), "") << req;
  EXPECT_EQ(s.received(), 0);
  std::string answer = s.exchange(s.request(t, R"("Start")"));
  EXPECT_EQ(answer.back(), '\n');
  EXPECT_TRUE(parse_response(answer).ok()) << answer;
  EXPECT_EQ(s.received(), 1);
  // What a refusal looks like to the client.
  std::filesystem::path fake = s.dir() / "fake";
  std::filesystem::create_directory(fake);
  ASSERT_TRUE(platform::write_file(fake / "ipc.json", endpoint_to_json({s.endpoint().port, "bad"}), 0600).ok());
  auto r = send_ipc_action(fake, Action::of(Action::Kind::Start));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "EOF while parsing a value at line 1 column 0");
}

TEST(IpcServer, RequestSizeLimitCountsTheLineFeed) {
  Server s;
  auto padded = [&](size_t total) {
    std::string head = R"({"token":")" + s.endpoint().token + R"(","action":"Status","pad":")";
    std::string tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  ASSERT_EQ(padded(65536).size(), 65536u);
  EXPECT_NE(s.exchange(padded(65536)), "");
  EXPECT_EQ(s.exchange(padded(65537)), "");
  EXPECT_EQ(s.exchange(padded(200000)), "");
  EXPECT_NE(s.exchange(padded(300)), "");
}

TEST(IpcServer, RequestWithoutLineFeedIsServedAtTheEndOfSending) {
  Server s;
  std::string req = s.request(s.endpoint().token, R"({"Transcribe":{"path":"/x.wav","type_output":false}})");
  req.pop_back();
  auto answer = s.exchange(req, /*close_send=*/true);
  auto r = parse_response(answer);
  ASSERT_TRUE(r.ok()) << answer;
  EXPECT_EQ(r->output->text, "salut lume");
}

// Peers that send nothing, or trickle bytes without a line feed, delay nobody: each
// connection is served on its own, and they are dropped unanswered once the read
// limit for the whole request has passed.
TEST(IpcServer, SlowPeersCannotHoldTheServer) {
  Server s;
  std::vector<platform::Socket> idle;
  for (int i = 0; i < 8; ++i) {
    auto c = platform::connect_loopback(s.endpoint().port, 2000ms);
    ASSERT_TRUE(c.ok());
    idle.push_back(std::move(*c));
  }
  auto trickling = platform::connect_loopback(s.endpoint().port, 2000ms);
  ASSERT_TRUE(trickling.ok());
  std::atomic<bool> stop{false};
  std::atomic<size_t> trickled{0};
  std::thread feeder([&] {
    std::string req = s.request(s.endpoint().token, R"("Status")");
    for (size_t i = 0; i + 1 < req.size() && !stop; ++i) {
      (void)platform::write_all(*trickling, req.substr(i, 1), Clock::now() + 1s);
      ++trickled;
      std::this_thread::sleep_for(200ms);  // a byte at a time, slowly
    }
  });
  // The slow peer has begun its request.
  EXPECT_TRUE(test::eventually([&] { return trickled > 0; }, 30s));
  for (int round = 0; round < 2; ++round) {
    auto start = Clock::now();
    auto r = send_ipc_action(s.dir(), Action::of(Action::Kind::Status));
    auto waited = Clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_LT(waited, kServerReadLimit) << "round " << round;
  }
  stop = true;
  feeder.join();
  idle.push_back(std::move(*trickling));
  // The slow peers got nothing, and were closed.
  for (const platform::Socket &peer : idle) {
    auto rest = platform::read_line(peer, 1 << 16, Clock::now() + 5s);
    EXPECT_TRUE(!rest.ok() || rest->empty());
  }
}

// Another user of the machine may connect to the port but never takes one of the
// places: each of its connections is closed at once, and the user's own commands are
// answered however many it holds open.
// A second user's process (fork and setuid: POSIX only).
#if !defined(_WIN32)
TEST(IpcServer, AnotherUsersConnectionsAreClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  Server s;
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The second user: "nobody" on most systems; the number is all the kernel needs.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    std::vector<platform::Socket> held;
    for (int i = 0; i < 300; ++i) {
      auto c = platform::connect_loopback(s.endpoint().port, 2000ms);
      if (c) held.push_back(std::move(*c));
    }
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    // Every connection that stood was closed by the server without a word, long
    // before its read limit.
    int left_open = 0;
    for (const platform::Socket &c : held) {
      auto rest = platform::read_line(c, 16, Clock::now() + 2500ms);
      if (rest ? !rest->empty() : true) ++left_open;
    }
    (void)!::read(done[0], &one, 1);
    _exit(held.empty() ? 11 : left_open == 0 ? 0 : 12);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    auto r = send_ipc_action(s.dir(), Action::of(Action::Kind::Status));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_LT(Clock::now() - start, kServerReadLimit) << "round " << round;
  }
  char one = 1;
  ASSERT_EQ(::write(done[1], &one, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no second user, 11: no connection, 12: one left open";
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}
#endif

TEST(IpcServer, APeerThatLeavesEarlyDoesNotEndTheServer) {
  Server s;
  for (int i = 0; i < 3; ++i) {
    auto c = platform::connect_loopback(s.endpoint().port, 2000ms);
    ASSERT_TRUE(c.ok());
    std::string req = s.request(s.endpoint().token, R"("Start")");
    ASSERT_TRUE(platform::write_all(*c, req, Clock::now() + 1s).ok());
    // Closing at once: the answer goes to a closed connection.
  }
  std::this_thread::sleep_for(200ms);
  auto r = send_ipc_action(s.dir(), Action::of(Action::Kind::Status));
  EXPECT_TRUE(r.ok());
}

TEST(IpcClient, ReportsMissingFilesRefusalsAndOversizedAnswers) {
  test::TempDir dir;
  auto r = send_ipc_action(dir.path(), Action::of(Action::Kind::Status));
  ASSERT_FALSE(r.ok());
  const std::string endpoint = (dir / "ipc.json").string();
#if defined(_WIN32)
  // The system's own text for its error 2.
  EXPECT_EQ(r.error().to_string().rfind("Cannot read " + endpoint + ": ", 0), 0u) << r.error().to_string();
  EXPECT_TRUE(r.error().to_string().ends_with(" (os error 2)")) << r.error().to_string();
#else
  EXPECT_EQ(r.error().to_string(), "Cannot read " + endpoint + ": No such file or directory (os error 2)");

  // A pipe in the endpoint's place is refused, not waited on (POSIX named pipes).
  ASSERT_EQ(::mkfifo((dir / "ipc.json").c_str(), 0600), 0);
  r = send_ipc_action(dir.path(), Action::of(Action::Kind::Status));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Cannot read " + endpoint + ": Not a regular file");
  EXPECT_EQ(platform::write_file(dir / "ipc.json", "{}", 0600).error().to_string(),
            "Cannot write " + endpoint + ": Not a regular file");
  std::filesystem::remove(dir / "ipc.json");
#endif

  ASSERT_TRUE(platform::write_file(dir / "ipc.json", "{\"port\":1}", 0600).ok());
  r = send_ipc_action(dir.path(), Action::of(Action::Kind::Status));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Invalid endpoint file " + endpoint + ": missing field `token` at line 1 column 10");

  // A port that nobody listens on: take one and close it again.
  uint16_t port;
  {
    auto l = platform::listen_loopback();
    port = *platform::local_port(*l);
  }
  ASSERT_TRUE(platform::write_file(dir / "ipc.json", endpoint_to_json({port, "t"}), 0600).ok());
  r = send_ipc_action(dir.path(), Action::of(Action::Kind::Status));
  ASSERT_FALSE(r.ok());
#if defined(_WIN32)
  EXPECT_TRUE(r.error().to_string().ends_with(" (os error 10061)")) << r.error().to_string();  // WSAECONNREFUSED
#else
  EXPECT_EQ(r.error().to_string(), "Connection refused (os error 111)");
#endif

  // A peer that answers without end.
  auto l = platform::listen_loopback();
  ASSERT_TRUE(platform::write_file(dir / "ipc.json", endpoint_to_json({*platform::local_port(*l), "t"}), 0600).ok());
  std::thread peer([&] {
    auto c = platform::accept_connection(*l);
    (void)platform::read_line(*c, 1 << 16, Clock::now() + 5s);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 20; ++i)
      if (!platform::write_all(*c, chunk, Clock::now() + 5s)) break;
  });
  r = send_ipc_action(dir.path(), Action::of(Action::Kind::Status));
  peer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "IPC response too large");
}

// A client that finds the lock taken tells apart an instance that has not yet
// published its endpoint from one whose published port takes no connection.
TEST(IpcClient, SaysWhyTheHolderOfTheLockDoesNotAnswer) {
  test::TempDir dir;
  // Nothing published yet, or only a stale endpoint that nobody listens on: starting.
  auto r = send_ipc_action(dir.path(), Action::of(Action::Kind::Status), 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), kInstanceStarting);
  uint16_t stale;
  {
    auto l = platform::listen_loopback();
    stale = *platform::local_port(*l);
  }
  ASSERT_TRUE(platform::write_file(dir / "ipc.json", endpoint_to_json({stale, "t"}), 0600).ok());
  r = send_ipc_action(dir.path(), Action::of(Action::Kind::Status), 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), kInstanceStarting);

  // A port whose queue is full takes no connection: that is what the client says
  // (a listener made with the POSIX calls, whose queue of none holds no connection).
#if !defined(_WIN32)
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  platform::Socket listener(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  const uint16_t port = *platform::local_port(listener);
  std::vector<platform::Socket> filling;
  for (int i = 0; i < 2; ++i) {
    auto c = platform::connect_loopback(port, 300ms);
    if (c) filling.push_back(std::move(*c));
  }
  ASSERT_TRUE(platform::write_file(dir / "ipc.json", endpoint_to_json({port, "t"}), 0600).ok());
  r = send_ipc_action(dir.path(), Action::of(Action::Kind::Status), 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            std::string(kInstanceNotAnswering) + ": " + os_error(ETIMEDOUT).to_string());
#endif
}

TEST(IpcToken, ComparisonAndHex) {
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("abc", "ab"));
  EXPECT_FALSE(tokens_equal("", "a"));
  EXPECT_TRUE(tokens_equal("", ""));
  std::string hex = "x";
  to_hex(std::string_view("\x00\x0f\xf0\xff", 4), hex);
  EXPECT_EQ(hex, "x000ff0ff");
}

}  // namespace
