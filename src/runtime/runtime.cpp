/*
 * Runs the worker thread that takes dictation commands from a channel, and the background refresh
 * of the vocabulary. start_runtime loads the vocabulary, starts a refresh and then the worker,
 * whose loop looks after the open recording and playback, waits briefly for a command, passes it
 * to handle_action and sends the result to whoever asked. The threads share the application state
 * and the vocabulary, each under its own mutex; where both are held, the state's comes first.
 * shutdown_runtime sets a flag, wakes the worker with a command, joins it and then stops the
 * refresher.
 */
#include "runtime/runtime.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/handler.h"

namespace parlivo {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// recording_due_to_stop has the same limit as a plain 60, so the two must change together.
constexpr auto kRecordingCap = std::chrono::seconds(60);
constexpr auto kNoAudioLimit = std::chrono::seconds(10);
// These waits are also the polling intervals: the level, times and stop deadline are looked at
// about every 20 ms while recording, and playback about every 250 ms otherwise.
constexpr auto kRecordingWait = std::chrono::milliseconds(20);
constexpr auto kIdleWait = std::chrono::milliseconds(250);
constexpr unsigned kLongestTailSeconds = 5;

// Never returns, so code after a caller's try block can count on a running thread.
[[noreturn]] void thread_start_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

// Rounds down, so 59.9 s gives 59. A start in the future gives 0, where the cast would turn a
// negative count into a huge one.
uint64_t whole_seconds_since(Clock::time_point start, Clock::time_point now) {
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

void vocabulary_refresh_thread(fs::path data_dir, AppStateHandle state, VocabularyHandle vocabulary,
                               VocabularyServer server) {
  // Works on a copy, so the vocabulary lock is not held during the refresh and corrections can go
  // on with the old lines.
  Database current;
  {
    std::lock_guard lock(vocabulary->mutex);
    current = vocabulary->database;
  }
  Result<Database> fresh = refresh_vocabulary(current, data_dir, server);
  std::lock_guard lock(state->mutex);
  if (fresh) {
    state->state.vocabulary_revision = fresh->revision;
    // Taken inside the state lock, so that the published revision and the database change
    // together. The revision is read above, before the database is moved.
    std::lock_guard vocabulary_lock(vocabulary->mutex);
    vocabulary->database = std::move(*fresh);
  } else {
    state->state.vocabulary_error = fresh.error().message();
  }
  // Cleared after success and failure alike, since spawn_vocabulary_refresh starts nothing while
  // it is set.
  state->state.vocabulary_refreshing = false;
  request_repaint_locked(state->state);
}

// Between commands: publishes what the open recording does, and ends it when its
// stream failed or its microphone never delivered.
void watch_recording(WorkerState &w, SharedAppState &shared) {
  if (!w.recorder) return;
  const auto now = Clock::now();
  const bool has_audio = w.recorder->has_audio();
  const float level = w.recorder->level();
  const uint32_t rate = w.recorder->sample_rate();
  // At 48000 Hz, 72000 samples give 1500 ms. The count is widened first: 60 s at 96000 Hz is
  // 5,760,000 samples, which times 1000 no longer fits 32 bits. A rate of zero gives 0 instead of
  // a division by zero.
  const uint64_t recorded_ms = rate > 0 ? uint64_t(w.recorder->samples_kept()) * 1000 / rate : 0;
  {
    std::lock_guard lock(shared.mutex);
    AppState &s = shared.state;
    s.audio_arriving = has_audio;
    // Testing the title makes the change happen once and leaves any other title alone.
    if (has_audio && s.title == "Starting microphone…") {
      s.title = "Listening";
      request_repaint_locked(s);
    }
    s.level = level;
    s.recording_seconds = whole_seconds_since(w.recording_started, now);
    s.recorded_ms = recorded_ms;
  }
  std::optional<std::string> failure = w.recorder->stream_error();
  // A stream error takes precedence; the ten-second limit applies only while no audio has arrived.
  if (!failure && !has_audio && now - w.recording_started > kNoAudioLimit)
    failure = "Microphone did not provide audio";
  if (!failure) return;
  // The recording is dropped, not transcribed. No command is being handled here, so the flags and
  // the deadline have to be reset on the spot.
  w.recorder.reset();
  w.stop_deadline.reset();
  std::lock_guard lock(shared.mutex);
  shared.state.recording = false;
  shared.state.finishing = false;
  shared.state.title = "Needs attention";
  shared.state.detail = std::move(*failure);
  request_repaint_locked(shared.state);
}

void watch_playback(WorkerState &w, SharedAppState &shared) {
  if (!w.playback) return;
  const bool playing = w.playback->is_playing();
  {
    std::lock_guard lock(shared.mutex);
    shared.state.playing = playing;
  }
  if (std::optional<std::string> error = w.playback->take_error())
    set_status_message(shared, "Playback unavailable", std::move(*error));
}

// Expects an open recorder, as the start time otherwise belongs to an earlier recording or to the
// worker's start.
bool recording_due_to_stop(const WorkerState &w) {
  const auto now = Clock::now();
  if (whole_seconds_since(w.recording_started, now) >= 60) return true;
  return w.stop_deadline && now >= *w.stop_deadline;
}

// A Release with the recorder open: arms the tail, or becomes a Stop without one.
void arm_release_tail(WorkerState &w, RuntimeCommand &command, WorkerContext &ctx) {
  const unsigned tail = copy_settings(*ctx.settings).release_tail_seconds;
  if (tail == 0) {
    // Only the action is replaced, so the reply channel stays and the sender of the Release
    // receives the transcript. With a tail, that sender is answered at once and the later Stop has
    // no one to reply to.
    command.action = Action::of(Action::Kind::Stop);
    return;
  }
  // A second Release does not push an armed deadline back.
  if (!w.stop_deadline) {
    const auto cap = w.recording_started + kRecordingCap;
    // A tail of 9 counts as 5. A release 58 s into the recording with a tail of 4 would end at 62
    // s, so the cap brings it to 60 s.
    const auto end = Clock::now() + std::chrono::seconds(std::min(tail, kLongestTailSeconds));
    w.stop_deadline = std::min(cap, end);
  }
  std::lock_guard lock(ctx.state->mutex);
  ctx.state->state.finishing = true;
}

}  // namespace

void VocabularyRefresher::start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  // Once stop has run, no new thread begins, so none can outlive its join.
  if (cancel_.load()) return;
  // Assigning to a std::thread that is still joinable would terminate the program, so the previous
  // one is joined even if it has finished.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error &) {
    thread_start_failed();
  }
}

void VocabularyRefresher::stop() {
  std::lock_guard lock(mutex_);
  // Set before the join, so a running refresh that watches the flag can end early. The mutex is
  // held throughout, so start cannot slip a thread in between.
  cancel_.store(true);
  if (thread_.joinable()) thread_.join();
}

void spawn_vocabulary_refresh(const fs::path &data_dir, const AppStateHandle &state,
                              const VocabularyHandle &vocabulary, VocabularyServer server,
                              VocabularyRefresher &refresher) {
  {
    // Test and set share one lock, so two requests at the same time start only one refresh.
    std::lock_guard lock(state->mutex);
    if (state->state.vocabulary_refreshing) return;
    state->state.vocabulary_refreshing = true;
    state->state.vocabulary_error.clear();
  }
  server.client.cancel = refresher.cancel_flag();
  // The thread gets copies, because the references passed in may end before it does.
  refresher.start([data_dir, state, vocabulary, server = std::move(server)] {
    vocabulary_refresh_thread(data_dir, state, vocabulary, server);
  });
}

void runtime_worker(WorkerContext ctx) {
  WorkerState w;
  w.recording_started = Clock::now();
  SharedAppState &shared = *ctx.state;
  std::optional<RuntimeCommand> last;  // the command that ended the loop
  for (;;) {
    watch_recording(w, shared);
    watch_playback(w, shared);

    std::optional<RuntimeCommand> command;
    const auto wait = ctx.commands.recv_for(w.recorder ? kRecordingWait : kIdleWait, command);
    if (wait == CommandReceiver::Wait::Closed) break;
    if (wait == CommandReceiver::Wait::TimedOut) {
      // Checked only when no command came within the wait, so a queued command goes first.
      // Otherwise the loop goes round to publish fresh values.
      if (!w.recorder || !recording_due_to_stop(w)) continue;
      command.emplace(RuntimeCommand{std::nullopt, Action::of(Action::Kind::Stop)});
    }
    {
      std::lock_guard lock(shared.mutex);
      // Lets the worker leave at the first command it receives, ahead of others still queued.
      // Those are dropped with the channel, which closes their reply channels unanswered.
      if (shared.state.shutdown) {
        last.emplace(std::move(*command));
        break;
      }
    }
    if (command->action.kind == Action::Kind::Shutdown) {
      last.emplace(std::move(*command));
      break;
    }
    if (command->action.kind == Action::Kind::Release && w.recorder) arm_release_tail(w, *command, ctx);

    HandlerContext handler{w, ctx};
    Result<std::optional<Output>> result = handle_action(command->action, handler);
    RuntimeReply reply;
    if (result) {
      reply = RuntimeReply::success(std::move(*result));
    } else {
      std::string text = result.error().to_string();
      // An error can also come while a recording goes on, such as a refused playback, and the
      // state must then still say recording.
      if (!w.recorder) {
        std::lock_guard lock(shared.mutex);
        shared.state.recording = false;
      }
      set_status_message(shared, "Needs attention", text);
      reply = RuntimeReply::failure(std::move(text));
    }
    {
      std::lock_guard lock(shared.mutex);
      // Cleared before the reply goes out, so whoever receives it does not find the state still
      // busy with that command.
      shared.state.busy = false;
    }
    // The asker may have stopped waiting, so a failed send is ignored.
    if (command->reply) (void)command->reply->send(std::move(reply));
  }
  w.recorder.reset();
  w.playback.reset();
  w.engine.reset();
  // Without its worker the instance could only claim to be ready: whatever ended it
  // (a Shutdown from the command server, say), the window ends the program as Quit
  // does. A window that is already quitting, or none at all, is not affected.
  {
    std::lock_guard lock(shared.mutex);
    shared.state.quit_requested = true;
    request_repaint_locked(shared.state);
  }
  // Answered last, when the recorder, playback and engine are already released.
  if (last && last->reply) (void)last->reply->send(RuntimeReply::success());
}

std::unique_ptr<DictationRuntime> start_runtime(const fs::path &data_dir, AppStateHandle state,
                                                SettingsHandle settings, RuntimeOptions options) {
  auto vocabulary = std::make_shared<SharedVocabulary>();
  // No other thread knows the vocabulary yet, so it is filled without its lock.
  vocabulary->database = load_vocabulary(data_dir, options.vocabulary.public_key);
  {
    std::lock_guard lock(state->mutex);
    state->state.vocabulary_revision = vocabulary->database.revision;
  }
  auto refresher = std::make_shared<VocabularyRefresher>();
  // Must come before the context is built, which moves options away.
  spawn_vocabulary_refresh(data_dir, state, vocabulary, options.vocabulary, *refresher);
  auto [sender, receiver] = make_channel<RuntimeCommand>();
  WorkerContext ctx{std::move(receiver), data_dir, state, std::move(settings), vocabulary,
                    std::move(options), refresher};
  std::thread worker;
  try {
    worker = std::thread(runtime_worker, std::move(ctx));
  } catch (const std::system_error &) {
    thread_start_failed();
  }
  return std::make_unique<DictationRuntime>(std::move(sender), std::move(state), std::move(vocabulary),
                                            std::move(refresher), std::move(worker));
}

std::unique_ptr<DictationRuntime> start_runtime(const fs::path &data_dir, AppStateHandle state,
                                                SettingsHandle settings) {
  return start_runtime(data_dir, std::move(state), std::move(settings), RuntimeOptions{});
}

void shutdown_runtime(DictationRuntime &runtime) {
  // The destructor calls this again after an explicit shutdown, and the second call must do
  // nothing.
  if (runtime.stopped_) return;
  runtime.stopped_ = true;
  {
    std::lock_guard lock(runtime.state_->mutex);
    runtime.state_->state.shutdown = true;
  }
  // The worker tests the flag only when it holds a command, so the flag alone would not end an
  // idle one.
  post_action(runtime.sender_, Action::of(Action::Kind::Shutdown));
  // Must not run on the worker thread, which would be joining itself. The refresher is stopped
  // afterwards, when the worker can no longer ask for a refresh.
  if (runtime.worker_.joinable()) runtime.worker_.join();
  if (runtime.refresher_) runtime.refresher_->stop();
}

DictationRuntime::~DictationRuntime() { shutdown_runtime(*this); }

Status send_action(const CommandSender &sender, RuntimeCommand command) {
  return sender.send(std::move(command));
}

void post_action(const CommandSender &sender, Action action) {
  (void)sender.send(RuntimeCommand{std::nullopt, std::move(action)});
}

void post_action(const DictationRuntime &runtime, Action action) {
  post_action(runtime.clone_command_sender(), std::move(action));
}

std::pair<ReplySender, ReplyReceiver> new_reply_channel() { return make_channel<RuntimeReply>(); }

Result<RuntimeReply> recv_reply(ReplyReceiver &receiver) { return receiver.recv(); }

Result<RuntimeReply> recv_reply_timeout(ReplyReceiver &receiver, uint64_t seconds, uint32_t nanos) {
  std::optional<RuntimeReply> reply;
  std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max();
  // The bound keeps the sum within 64-bit nanoseconds: 9,000,000,000 s is 9.0e18 ns, below the
  // maximum of about 9.22e18. Larger values keep the maximum, which recv_for takes as no limit.
  if (seconds < 9'000'000'000ull)  // beyond about 285 years: wait without limit
    timeout = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  switch (receiver.recv_for(timeout, reply)) {
    case ReplyReceiver::Wait::Value: return std::move(*reply);
    case ReplyReceiver::Wait::TimedOut: return Error("timed out waiting on channel");
    // Reached only with nothing queued; a reply sent just before its sender went away is still
    // returned as a value.
    case ReplyReceiver::Wait::Closed: break;
  }
  return Error("channel is empty and sending half is closed");
}

}  // namespace parlivo
