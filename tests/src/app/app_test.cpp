#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <thread>

#include "ipc/ipc.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "records/records.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

using namespace parlivo;
using namespace std::chrono_literals;

namespace {

const std::string kNotRunning = "Parlivo: Parlivo is not running. Launch parlivo first.\n";

// A private data folder for the program under test.
class AppTest : public ::testing::Test {
 protected:
  std::vector<std::string> env() const { return {"XDG_DATA_HOME=" + home_.path().string()}; }
  std::filesystem::path data() const { return home_ / "parlivo"; }

  test::Finished run(std::vector<std::string> args) {
    args.insert(args.begin(), test::parlivo_binary().string());
    return test::run_process(args, env(), 60s);
  }
  std::unique_ptr<test::Process> start_instance() {
    std::vector<std::string> e = env();
    e.push_back(test::kInstanceSanitizerOptions);
    return std::make_unique<test::Process>(std::vector<std::string>{test::parlivo_binary().string()}, e);
  }
  // Waits until the instance has published its endpoint.
  bool wait_ready(test::Process &p) {
    for (int i = 0; i < 1000; ++i) {
      if (std::filesystem::exists(data() / "ipc.json") && p.running()) {
        auto r = run({"status"});
        if (r.exit_code == 0) return true;
      }
      if (!p.running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  test::PulseServer sound_;   // the window probes the default microphone at start
  test::XvfbServer display_;  // the instance opens its windows here
  test::TempDir home_;
};

unsigned mode_of(const std::filesystem::path &p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(AppTest, SubcommandWithoutInstanceFails) {
  // A data folder left open by hand or by an older version is made private.
  std::filesystem::create_directories(data());
  std::filesystem::permissions(data(), std::filesystem::perms::all);
  for (const char *cmd : {"status", "start", "stop", "toggle", "cancel", "settings"}) {
    auto r = run({cmd});
    EXPECT_EQ(r.exit_code, 1) << cmd;
    EXPECT_EQ(r.err, kNotRunning) << cmd;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(std::filesystem::exists(data() / "instance.lock"));
  EXPECT_EQ(mode_of(data()), 0700u);
}

TEST_F(AppTest, UsageErrorsTouchNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{"transcribe"}, {"status", "--hidden"}, {"nope"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(data()));
  auto help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: parlivo [OPTIONS] [COMMAND]"), std::string::npos);
  auto version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "parlivo 0.1.14\n");
}

TEST_F(AppTest, NoDataFolderIsAnError) {
  auto r = test::run_process({test::parlivo_binary().string(), "status"}, {"XDG_DATA_HOME", "HOME"}, 60s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Parlivo: Cannot find application data directory\n");
}

TEST_F(AppTest, BadSettingsStopTheStart) {
  std::filesystem::create_directories(data());
  ASSERT_TRUE(platform::write_file(data() / "settings.json", "{\"show_tray\":true,\n\"show_tray\":true}", 0600).ok());
  auto r = run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Parlivo: Invalid settings file " + (data() / "settings.json").string() +
                       ": duplicate field `show_tray` at line 2 column 11\n");
  EXPECT_FALSE(std::filesystem::exists(data() / "ipc.json"));
}

TEST_F(AppTest, LocalTranscriptionReportsTheRuntimeError) {
  auto r = run({"transcribe", "missing.wav"});
  EXPECT_EQ(r.exit_code, 1);
  const auto missing = std::filesystem::current_path() / "missing.wav";
  EXPECT_EQ(r.err, "Parlivo: Cannot read " + missing.string() + ": No such file or directory (os error 2)\n");
}

TEST_F(AppTest, ClientCommandsAgainstARunningInstance) {
  auto instance = start_instance();
  ASSERT_TRUE(wait_ready(*instance)) << instance->err();
  EXPECT_EQ(mode_of(data() / "ipc.json"), 0600u);
  EXPECT_EQ(mode_of(data()), 0700u);

  // The instance boots at once; this build pins no model digests, so preparing the
  // models fails and says why.
  const std::string unpinned =
      "The pinned digest of canary-1b-v2-Q8_0.gguf is not configured in this build (build setting "
      "PARLIVO_SPEECH_MODEL_SHA256); the file cannot be verified";
  std::optional<Response> response;
  for (int i = 0; i < 500; ++i) {
    auto status = run({"status"});
    EXPECT_EQ(status.exit_code, 0);
    ASSERT_FALSE(status.out.empty());
    EXPECT_EQ(status.out.find('\n'), status.out.size() - 1);
    auto parsed = parse_response(status.out);
    ASSERT_TRUE(parsed.ok()) << status.out;
    response = *parsed;
    if (response->phase == "Needs attention") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(response->phase, "Needs attention");
  EXPECT_EQ(response->detail, unpinned);
  EXPECT_EQ(response->application, test::parlivo_binary());

  {
    // Local peers that connect and say nothing delay no command: the answer comes
    // well within the time the server gives a peer to send its request, beyond what
    // the same command takes without them (starting the client is most of it).
    auto endpoint = parse_endpoint(*platform::read_file(data() / "ipc.json"));
    ASSERT_TRUE(endpoint.ok());
    const auto alone_begin = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"status"}).exit_code, 0);
    const auto alone = std::chrono::steady_clock::now() - alone_begin;
    std::vector<platform::Socket> idle;
    for (int i = 0; i < 8; ++i) {
      auto c = platform::connect_loopback(endpoint->port, 2000ms);
      ASSERT_TRUE(c.ok());
      idle.push_back(std::move(*c));
    }
    const auto begin = std::chrono::steady_clock::now();
    auto status = run({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_LT(std::chrono::steady_clock::now() - begin - alone, kServerReadLimit);
  }

  auto settings = run({"settings"});
  EXPECT_EQ(settings.exit_code, 0);
  EXPECT_EQ(settings.out, "Needs attention: " + unpinned + "\n");

  const std::string not_ready = "Complete permission setup and wait for the model to load";
  struct Step {
    const char *command;
    int exit_code;
    std::string out, err;
  };
  for (const Step &step : std::vector<Step>{
           {"start", 1, "", "Parlivo: " + not_ready + "\n"},
           {"stop", 0, "Needs attention: " + not_ready + "\n", ""},  // no recording: nothing changes
           {"toggle", 1, "", "Parlivo: " + not_ready + "\n"},
           {"cancel", 0, "Needs attention: " + not_ready + "\n", ""},  // nothing to cancel: the same
       }) {
    auto r = run({step.command});
    EXPECT_EQ(r.exit_code, step.exit_code) << step.command;
    EXPECT_EQ(r.out, step.out) << step.command;
    EXPECT_EQ(r.err, step.err) << step.command;
  }
  auto tr = run({"transcribe", "--json", "x.wav"});
  EXPECT_EQ(tr.exit_code, 1);
  EXPECT_EQ(tr.err, "Parlivo: Cannot read " + (std::filesystem::current_path() / "x.wav").string() +
                        ": No such file or directory (os error 2)\n");

  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--hidden"}}) {
    auto show = run(args);
    EXPECT_EQ(show.exit_code, 0);
    EXPECT_EQ(show.out, "");
    EXPECT_EQ(show.err, "");
  }
  EXPECT_TRUE(instance->running());

  // Every descriptor the instance opened is close-on-exec.
  for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(instance->pid()) + "/fdinfo")) {
    int fd = std::stoi(e.path().filename().string());
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(instance->pid()) + "/fd/" + std::to_string(fd), ec).string();
    // Only the program's own: descriptors inherited from the test runner are not.
    if (target.rfind("socket:", 0) != 0 && target.find(data().string()) != 0) continue;
    std::ifstream info(e.path());
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {}
    EXPECT_TRUE(std::stoul(flags, nullptr, 8) & 02000000) << "descriptor " << fd;
  }

  instance->signal(SIGTERM);
  auto done = instance->wait(20s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 0) << done->err;
}

TEST_F(AppTest, TwoStartsAtOnceMakeOneInstance) {
  // An endpoint left by an earlier run that nobody answers any more.
  std::filesystem::create_directories(data());
  ASSERT_TRUE(platform::write_file(data() / "ipc.json", endpoint_to_json({1, std::string(64, 'a')}), 0600).ok());
  std::vector<std::unique_ptr<test::Process>> starts;
  for (int i = 0; i < 2; ++i) starts.push_back(start_instance());
  std::optional<test::Finished> loser;
  for (int i = 0; i < 1000 && !loser; ++i) {
    for (auto &p : starts) {
      if (!loser && !p->running()) loser = p->wait(1s);
    }
    std::this_thread::sleep_for(20ms);
  }
  // The other one became a client: it waited for the first to publish its endpoint
  // and asked it to show itself.
  ASSERT_TRUE(loser);
  EXPECT_EQ(loser->exit_code, 0) << loser->err;
  EXPECT_EQ(loser->err, "");
  int running = 0;
  for (auto &p : starts) running += p->running() ? 1 : 0;
  EXPECT_EQ(running, 1);
}

// A valid-token Shutdown from the command connection ends the instance as Quit does,
// instead of leaving a window that says "Ready" over a runtime that is gone.
TEST_F(AppTest, ShutdownFromTheCommandConnectionEndsTheInstance) {
  auto instance = start_instance();
  ASSERT_TRUE(wait_ready(*instance)) << instance->err();
  auto answer = send_ipc_action(data(), Action::of(Action::Kind::Shutdown));
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  EXPECT_FALSE(answer->error);
  auto done = instance->wait(60s);  // generous: the window's teardown is slow on a busy machine
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 0) << done->err;
  // The lock is free again: a command finds no instance, and a new one starts.
  auto r = run({"status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kNotRunning);
  auto again = start_instance();
  EXPECT_TRUE(wait_ready(*again)) << again->err();
}

TEST_F(AppTest, LockIsReleasedWhenTheInstanceIsKilled) {
  auto instance = start_instance();
  ASSERT_TRUE(wait_ready(*instance));
  instance->signal(SIGKILL);
  ASSERT_TRUE(instance->wait(20s));
  auto r = run({"status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kNotRunning);
  // A new instance starts and replaces the stale endpoint.
  std::string old = *platform::read_file(data() / "ipc.json");
  auto again = start_instance();
  ASSERT_TRUE(wait_ready(*again));
  EXPECT_NE(*platform::read_file(data() / "ipc.json"), old);
}

TEST_F(AppTest, ClientWithAStaleEndpointFails) {
  // Another process holds the lock but nothing answers where "ipc.json" points: the
  // start waits a little for an instance on its way up, then says so.
  std::filesystem::create_directories(data());
  auto holder = test::Process({"/usr/bin/flock", (data() / "instance.lock").string(), "sleep", "60"}, env());
  for (int i = 0; i < 200; ++i) {
    if (run({"status"}).err != kNotRunning) break;
    std::this_thread::sleep_for(20ms);
  }
  const std::string starting = "Parlivo: " + std::string(kInstanceStarting) + "\n";
  struct Case {
    const char *name;
    std::optional<std::string> endpoint;  // none: no file
    std::vector<std::string> args;
  } cases[] = {
      {"missing", std::nullopt, {"status"}},
      {"being written", "", {"status"}},
      {"refused", endpoint_to_json({1, "t"}), {}},
  };
  for (const Case &c : cases) {
    std::filesystem::remove(data() / "ipc.json");
    if (c.endpoint) {
      ASSERT_TRUE(platform::write_file(data() / "ipc.json", *c.endpoint, 0600).ok());
    }
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, starting) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

}  // namespace
