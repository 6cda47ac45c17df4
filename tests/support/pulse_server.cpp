/*
 * Starts a private pulseaudio daemon in a temporary folder and controls it through the pactl
 * command. The constructor spawns the daemon, points PULSE_SERVER at its socket and polls until
 * pactl answers; later queries each run a pactl child that inherits this variable. Samples reach a
 * pipe source through a FIFO in the same folder, which write_s16 fills and fifo_drained inspects.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

extern char **environ;

namespace parlivo::test {
namespace {

struct Spawned {
  pid_t pid = -1;
  int out = -1;
};

// Spawns argv, looked up on PATH, with the current environment plus extra_env. With an empty
// `log`, standard output goes to a pipe whose read end passes to the caller in `out`, and standard
// error is dropped. Otherwise both are appended to `log` and `out` stays -1. A failed spawn gives
// pid -1.
Spawned spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
              const std::string &log) {
  std::vector<std::string> env_storage;
  for (char **e = environ; *e; ++e) env_storage.emplace_back(*e);
  env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());
  std::vector<char *> env;
  for (std::string &e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (log.empty()) {
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Has to follow the open above, since it copies descriptor 1, which by then is the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  Spawned s;
  if (posix_spawnp(&s.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its write end; while it stayed open, a reader of the pipe would never meet
  // end of file.
  if (fds[1] >= 0) close(fds[1]);
  s.out = fds[0];
  return s;
}

}  // namespace

PulseServer::PulseServer() {
  chmod(dir_.path().c_str(), 0700);
  std::string d = dir_.path().string();
  std::string socket = d + "/native";
  pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                "--disable-shm=yes", "--log-target=stderr", "-L",
                "module-native-protocol-unix auth-anonymous=1 socket=" + socket, "-L",
                "module-null-sink sink_name=speakers rate=48000 channels=2"},
               {"XDG_RUNTIME_DIR=" + d, "HOME=" + d}, d + "/server.log")
             .pid;
  if (pid_ <= 0) return;
  if (const char *prev = std::getenv("PULSE_SERVER")) previous_server_ = prev;
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  // The socket appears only some time after the spawn, so pactl is tried again, with pauses of 50
  // ms, until it succeeds or 20 seconds are over.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pactl({"info"})) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // Makes started() false and keeps the destructor from signalling a pid that has already been
  // collected.
  pid_ = -1;
}

PulseServer::~PulseServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waits for the server to be gone before the member dir_, which holds its socket and log, is
    // destroyed.
    waitpid(pid_, nullptr, 0);
  }
  if (previous_server_) {
    setenv("PULSE_SERVER", previous_server_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

std::optional<std::string> PulseServer::pactl(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Spawned s = spawn(argv, {}, "");
  if (s.pid <= 0) return std::nullopt;
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(s.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(s.out);
  int status = 0;
  // Comes after the read to end of file: a child with more output than the pipe holds would block
  // in its write and never exit if it were waited for first.
  waitpid(s.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

namespace {

// The short lists of pactl have one line per stream, so the newlines give the count. A failed
// pactl also counts as 0, which a caller can't tell from no streams.
size_t lines(const std::optional<std::string> &text) {
  return text ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

}  // namespace

size_t PulseServer::recording_streams() const { return lines(pactl({"list", "short", "source-outputs"})); }

size_t PulseServer::playing_streams() const { return lines(pactl({"list", "short", "sink-inputs"})); }

bool PulseServer::fifo_drained(const std::string &name) const {
  // O_NONBLOCK lets the read end open at once even when no writer has the FIFO open. FIONREAD then
  // reports the unread bytes without consuming them.
  int fd = open((dir() / (name + ".fifo")).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int queued = -1;
  const bool ok = ioctl(fd, FIONREAD, &queued) == 0;
  close(fd);
  return ok && queued == 0;
}

std::optional<int> PulseServer::load_module(const std::string &name,
                                            const std::vector<std::string> &args) const {
  std::vector<std::string> a = {"load-module", name};
  a.insert(a.end(), args.begin(), args.end());
  std::optional<std::string> out = pactl(a);
  if (!out) return std::nullopt;
  try {
    // pactl prints the index of the new module; stoi stops at the newline, so "23\n" gives 23.
    // Output without a number throws and ends as no value.
    return std::stoi(*out);
  } catch (...) {
    return std::nullopt;
  }
}

bool PulseServer::unload_module(int index) const {
  return pactl({"unload-module", std::to_string(index)}).has_value();
}

std::optional<int> PulseServer::add_pipe_source(const std::string &name, const std::string &format,
                                                unsigned rate, unsigned channels) const {
  // Has to be the same path that write_s16 and fifo_drained build from the name.
  std::string fifo = (dir_.path() / (name + ".fifo")).string();
  return load_module("module-pipe-source",
                     {"source_name=" + name, "file=" + fifo, "format=" + format,
                      "rate=" + std::to_string(rate), "channels=" + std::to_string(channels)});
}

bool PulseServer::feed_s16(const std::string &name, const std::vector<float> &samples) const {
  return write_s16(name, samples, true);
}

bool PulseServer::offer_s16(const std::string &name, const std::vector<float> &samples) const {
  return write_s16(name, samples, false);
}

// With `wait`, the open blocks until the FIFO has a reader and the writes block until there is
// room. Without it, the open fails when there is no reader and false is returned; a full FIFO just
// ends the loop, and the result is true although samples were dropped. Samples are clamped first,
// so 1.5 becomes 32767 and -1 becomes -32767.
bool PulseServer::write_s16(const std::string &name, const std::vector<float> &samples, bool wait) const {
  std::vector<int16_t> s16(samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    s16[i] = static_cast<int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
  int fd = open((dir() / (name + ".fifo")).c_str(), O_WRONLY | O_CLOEXEC | (wait ? 0 : O_NONBLOCK));
  if (fd < 0) return false;
  const char *p = reinterpret_cast<const char *>(s16.data());
  size_t bytes = s16.size() * 2;
  while (bytes > 0) {
    ssize_t n = write(fd, p, bytes);
    // A signal before anything was written is no failure; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  close(fd);
  return !wait || bytes == 0;
}

}  // namespace parlivo::test
