#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <thread>

#include "audio/wav.h"
#include "counting_gui.h"
#include "runtime/runtime.h"
#include "support/https_server.h"
#include "support/pulse_server.h"
#include "support/speech_models.h"
#include "support/temp_dir.h"
#include "support/text_window.h"
#include "support/xvfb.h"
#include "vocabulary/correction.h"

using namespace parlivo;
using namespace std::chrono_literals;

namespace {

TEST(Channel, ClosesWhenEitherSideIsGone) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(1).ok());
  {
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.send(2).ok());
  }
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  std::optional<int> v;
  EXPECT_EQ(rx.recv_for(10ms, v), Receiver<int>::Wait::TimedOut);

  auto [reply_tx, reply_rx] = new_reply_channel();
  { auto gone = std::move(reply_tx); }
  auto r = recv_reply(reply_rx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "receiving on a closed channel");

  auto [tx2, rx2] = make_channel<int>();
  { auto gone = std::move(rx2); }
  auto sent = tx2.send(3);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), "sending on a closed channel");
}

TEST(Channel, ReplyTimeoutAndEndlessWait) {
  auto [tx, rx] = new_reply_channel();
  auto r = recv_reply_timeout(rx, 0, 20'000'000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "timed out waiting on channel");
  std::thread later([&tx = tx] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(RuntimeReply::failure("late"));
  });
  auto got = recv_reply_timeout(rx, UINT64_MAX, 0);  // too far ahead: no limit
  later.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->error, "late");
}

bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A runtime on a temporary data folder; no download server unless a test gives one.
class RuntimeTest : public ::testing::Test {
 protected:
  void start(RuntimeOptions options = offline()) {
    runtime_ = start_runtime(dir_.path(), state_, settings_, std::move(options));
  }
  static RuntimeOptions offline() {
    RuntimeOptions o;
    o.models.speech.url.clear();
    o.models.langid.url.clear();
    o.vocabulary.url.clear();
    return o;
  }
  RuntimeReply ask(Action a) {
    auto [tx, rx] = new_reply_channel();
    EXPECT_TRUE(send_action(runtime_->clone_command_sender(), RuntimeCommand{std::move(tx), a}).ok());
    auto reply = recv_reply_timeout(rx, 120, 0);
    EXPECT_TRUE(reply.ok()) << action_name(a.kind);
    return reply.ok() ? *reply : RuntimeReply::failure("no reply");
  }
  RuntimeReply ask(Action::Kind k) { return ask(Action::of(k)); }
  AppState now() { return clone_app_state(*state_); }
  void expect_status(const std::string &title, const std::string &detail) {
    AppState s = now();
    EXPECT_EQ(s.title, title);
    EXPECT_EQ(s.detail, detail);
  }
  void edit_settings(const std::function<void(Settings &)> &f) {
    std::lock_guard lock(settings_->mutex);
    f(settings_->settings);
  }

  test::TempDir dir_;
  AppStateHandle state_ = new_app_state("Setup", "Grant permissions to begin");
  SettingsHandle settings_ = std::make_shared<SharedSettings>();
  std::unique_ptr<DictationRuntime> runtime_;
};

TEST_F(RuntimeTest, WithoutModelsRecordingsAreRefusedAndTheRestAnswers) {
  start();
  auto gui = std::make_shared<test::CountingGui>();
  {
    std::lock_guard lock(state_->mutex);
    state_->state.gui_context = gui;
  }
  const std::string not_ready = "Complete permission setup and wait for the model to load";
  for (Action::Kind k : {Action::Kind::Start, Action::Kind::StartTest, Action::Kind::Toggle}) {
    RuntimeReply r = ask(k);
    EXPECT_FALSE(r.ok) << action_name(k);
    EXPECT_EQ(r.error, not_ready);
    expect_status("Needs attention", not_ready);
    EXPECT_FALSE(now().recording);
  }
  // With nothing recorded: no output and no status change.
  for (Action::Kind k : {Action::Kind::Stop, Action::Kind::Release, Action::Kind::Status, Action::Kind::StopPlayback}) {
    RuntimeReply r = ask(k);
    EXPECT_TRUE(r.ok) << action_name(k);
    EXPECT_FALSE(r.output);
    expect_status("Needs attention", not_ready);
  }
  for (Action::Kind k : {Action::Kind::PlayLast, Action::Kind::PlayLastFiltered, Action::Kind::CompareLast}) {
    RuntimeReply r = ask(k);
    EXPECT_EQ(r.error, "No audio recorded yet") << action_name(k);
  }
  // Nothing to cancel: the status keeps what it told.
  EXPECT_TRUE(ask(Action::Kind::Cancel).ok);
  expect_status("Needs attention", "No audio recorded yet");

  const int shows = gui->shows.load();
  EXPECT_TRUE(ask(Action::Kind::Show).ok);
  EXPECT_TRUE(now().show_requested);
  EXPECT_EQ(gui->shows.load(), shows + 1);
  EXPECT_FALSE(now().busy);

  // A file that is not there fails before any model is looked for.
  RuntimeReply tr = ask(Action::transcribe(dir_ / "missing.wav", false));
  EXPECT_EQ(tr.error, "Cannot read " + (dir_ / "missing.wav").string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(now().last_recording);

  // Boot without model files and without a server says what is missing.
  RuntimeReply boot = ask(Action::Kind::Boot);
  EXPECT_FALSE(boot.ok);
  EXPECT_FALSE(now().model_ready);
  EXPECT_FALSE(now().busy);
  EXPECT_EQ(now().title, "Needs attention");
}

TEST_F(RuntimeTest, AfterShutdownIsSetTheNextCommandOnlyEndsTheWorker) {
  start();
  CommandSender kept = runtime_->clone_command_sender();
  {
    std::lock_guard lock(state_->mutex);
    state_->state.shutdown = true;
  }
  RuntimeReply r = ask(Action::Kind::Start);  // would be refused if it were handled
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(now().title, "Setup");
  ASSERT_TRUE(wait_for([&] { return !send_action(kept, RuntimeCommand{std::nullopt, Action::of(Action::Kind::Status)}).ok(); }, 30s));
  shutdown_runtime(*runtime_);
  shutdown_runtime(*runtime_);
}

// The vocabulary refresh: one at a time, and finished before the runtime is gone.
TEST_F(RuntimeTest, VocabularyRefreshRunsOnceAtATimeAndEndsWithTheRuntime) {
  test::HttpsServer server(dir_.path());
  test::HttpReply slow = test::HttpReply::ok("{}");
  slow.delay = 30s;
  server.serve("/vocabulary.json", slow);
  RuntimeOptions options = offline();
  options.vocabulary.url = server.url("/vocabulary.json");
  options.vocabulary.client.trust_file = server.trust_file();
  start(options);
  ASSERT_TRUE(now().vocabulary_refreshing);
  {
    std::lock_guard lock(state_->mutex);
    state_->state.vocabulary_error = "kept";
  }
  EXPECT_TRUE(ask(Action::Kind::RefreshVocabulary).ok);
  EXPECT_EQ(now().vocabulary_error, "kept");
  ASSERT_TRUE(wait_for([&] { return !server.requests().empty(); }, 10s));
  const auto begin = std::chrono::steady_clock::now();
  runtime_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // The refresh thread has finished: it cleared its flag on the way out.
  EXPECT_FALSE(now().vocabulary_refreshing);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RuntimeTest, AFailedRefreshKeepsTheDatabaseAndShowsItsMessage) {
  test::HttpsServer server(dir_.path());
  server.serve("/vocabulary.json", test::HttpReply::ok("not an envelope"));
  RuntimeOptions options = offline();
  options.vocabulary.url = server.url("/vocabulary.json");
  options.vocabulary.client.trust_file = server.trust_file();
  start(options);
  ASSERT_TRUE(wait_for([&] { return !now().vocabulary_refreshing; }, 20s));
  EXPECT_FALSE(now().vocabulary_error.empty());
  EXPECT_GT(now().vocabulary_revision, 0u);
  EXPECT_EQ(runtime_->vocabulary()->database.revision, now().vocabulary_revision);
}

// A whole desktop: a sound server with a microphone, an X server with a window of
// the test's own holding the focus, and both model files in the data folder.
class LiveRuntime : public RuntimeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.started());
    ASSERT_TRUE(x_.started());
    ASSERT_TRUE(pulse_.add_pipe_source("mic", "s16le", 16000, 1));
    files_ = test::write_speech_models(dir_ / "models");
    speech_ = test::spoken_words(dir_.path(), "Hello there, this is a test of voice typing.");
    ASSERT_FALSE(speech_.empty());
    // A short loud tone at the end, so the live level of the last 50 ms is not zero.
    for (int i = 0; i < 3200; ++i) speech_.push_back(0.3f * std::sin(0.2f * static_cast<float>(i)));
    edit_settings([](Settings &s) {
      s.microphone = "pulse:mic";
      s.noise_suppression = false;
    });
    RuntimeOptions options = offline();
    options.models = test::manifest_for(files_, "", "");
    start(options);
    window_ = std::make_unique<test::TextWindow>(X_TEXT_RECEIVER);
    ASSERT_TRUE(window_->wait_ready());
    RuntimeReply boot = ask(Action::Kind::Boot);
    ASSERT_TRUE(boot.ok) << boot.error;
    expect_status("Ready", "Hold your dictation shortcut to speak");
    ASSERT_TRUE(now().model_ready);
  }
  void speak() { ASSERT_TRUE(pulse_.feed_s16("mic", speech_)); }
  // Starts a recording and lets the microphone deliver the spoken words.
  void record(Action::Kind how = Action::Kind::Start) {
    RuntimeReply r = ask(how);
    ASSERT_TRUE(r.ok) << r.error;
    AppState s = now();
    EXPECT_TRUE(s.recording);
    EXPECT_EQ(s.title, "Starting microphone…");
    speak();
    ASSERT_TRUE(wait_for([&] { return now().audio_arriving; }, 60s));
    ASSERT_TRUE(wait_for([&] { return now().title == "Listening"; }, 30s));
    // The sound server has read every sample, the recording holds them (the first five
    // seconds of a long feed, which may end the recording by itself later), and it is at
    // their loud end.
    const uint64_t spoken_ms = std::min<uint64_t>(speech_.size() * 1000 / 16000, 5000);
    ASSERT_TRUE(wait_for(
        [&] {
          const AppState s = now();
          return pulse_.fifo_drained("mic") && s.recorded_ms >= spoken_ms && s.level > 0;
        },
        60s))
        << now().recorded_ms << " of " << spoken_ms << " ms";
  }

  test::PulseServer pulse_;
  test::XvfbServer x_;
  test::SpeechModelFiles files_;
  std::vector<float> speech_;
  std::unique_ptr<test::TextWindow> window_;
};

TEST_F(LiveRuntime, ADictationIsTranscribedCorrectedAndTyped) {
  edit_settings([](Settings &s) {
    s.vocabulary = "world -> planet";
    s.press_enter = true;
  });
  record();
  EXPECT_GT(now().level, 0.0f);
  RuntimeReply stop = ask(Action::Kind::Stop);
  ASSERT_TRUE(stop.ok) << stop.error;
  ASSERT_TRUE(stop.output);
  EXPECT_EQ(*stop.output, (Output{"Hello planet.", "en", false, false}));
  EXPECT_EQ(window_->received("Hello planet.<Enter>"), "Hello planet.<Enter>");
  AppState s = now();
  EXPECT_EQ(s.title, "Ready");
  EXPECT_EQ(s.detail, "Typed · ready for another thought");
  EXPECT_FALSE(s.recording);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.last_output, stop.output);
  ASSERT_TRUE(s.last_recording);
  EXPECT_GT(s.last_recording->size(), 16000u);
  ASSERT_TRUE(s.recording_stats);
  EXPECT_FALSE(s.recording_stats->quiet);
  EXPECT_GT(s.level, 0.0f);  // kept until the next start

  // The same recording played, compared and played filtered.
  EXPECT_TRUE(ask(Action::Kind::PlayLast).ok);
  EXPECT_TRUE(now().playing);
  EXPECT_TRUE(ask(Action::Kind::StopPlayback).ok);
  EXPECT_FALSE(now().playing);
  RuntimeReply compare = ask(Action::Kind::CompareLast);
  ASSERT_TRUE(compare.ok) << compare.error;
  s = now();
  EXPECT_EQ(s.comparison, (Comparison{"Hello world.", "Hello world."}));
  EXPECT_EQ(s.last_output, stop.output);
  expect_status("Ready", "Comparison complete");
  EXPECT_TRUE(ask(Action::Kind::PlayLastFiltered).ok);
  EXPECT_TRUE(ask(Action::Kind::StopPlayback).ok);
}

// A saved vocabulary that breaks a rule (a settings file written elsewhere) costs no
// speech: the dictation is typed without it, and the state names the rule until the
// vocabulary is fixed.
TEST_F(LiveRuntime, ABrokenSavedVocabularyIsSkippedNotTheDictation) {
  struct Case {
    std::string vocabulary;
    std::string typed;
    std::string skipped;
  } cases[] = {
      {"world -> planet\n" + std::string(kUserVocabularyChars, 'x'), "Hello world.", "Vocabulary is too long"},
      {"world -> planet", "Hello planet.", ""},
  };
  for (const Case &c : cases) {
    edit_settings([&](Settings &s) { s.vocabulary = c.vocabulary; });
    record();
    RuntimeReply stop = ask(Action::Kind::Stop);
    ASSERT_TRUE(stop.ok) << stop.error;
    ASSERT_TRUE(stop.output);
    EXPECT_EQ(stop.output->text, c.typed);
    EXPECT_EQ(window_->received(c.typed), c.typed);
    expect_status("Ready", "Typed · ready for another thought");
    EXPECT_EQ(now().skipped_vocabulary, c.skipped);
  }
}

TEST_F(LiveRuntime, TestRecordingsCancelsAndFilesTypeNothing) {
  record(Action::Kind::StartTest);
  RuntimeReply test_stop = ask(Action::Kind::Stop);
  ASSERT_TRUE(test_stop.ok) << test_stop.error;
  ASSERT_TRUE(test_stop.output);
  EXPECT_EQ(test_stop.output->text, test::kScriptedEnglish);
  expect_status("Ready", "Test complete");

  // Cancelled from the window while recognition runs: the result is dropped.
  record();
  {
    std::lock_guard lock(state_->mutex);
    state_->state.cancelled = true;
  }
  RuntimeReply cancelled = ask(Action::Kind::Stop);
  EXPECT_TRUE(cancelled.ok);
  EXPECT_FALSE(cancelled.output);
  expect_status("Ready", "Recording cancelled");
  EXPECT_FALSE(now().last_output);
  EXPECT_TRUE(now().last_recording);

  // Cancel closes the recording without transcribing it.
  record();
  EXPECT_TRUE(ask(Action::Kind::Cancel).ok);
  expect_status("Ready", "Recording cancelled");
  EXPECT_FALSE(now().recording);

  // A file, not typed.
  const std::filesystem::path wav = dir_ / "spoken.wav";
  RuntimeReply file = ask(Action::transcribe(wav, false));
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_TRUE(file.output);
  EXPECT_EQ(file.output->text, test::kScriptedEnglish);
  expect_status("Ready", "File transcription complete");
  EXPECT_EQ(now().interruptions, 0u);
  EXPECT_EQ(window_->received("never", 500), "");
}

// The status says what happened: silence types nothing and does not claim it did, and
// a Cancel that comes after the dictation it meant leaves the outcome standing.
TEST_F(LiveRuntime, StatusTextsSayWhatHappened) {
  RuntimeReply r = ask(Action::Kind::Start);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(pulse_.feed_s16("mic", std::vector<float>(16000, 0.0f)));
  ASSERT_TRUE(wait_for([&] { return now().title == "Listening"; }, 5s));
  RuntimeReply silent = ask(Action::Kind::Stop);
  ASSERT_TRUE(silent.ok) << silent.error;
  ASSERT_TRUE(silent.output);
  EXPECT_EQ(silent.output->text, "");
  expect_status("Ready", "Hold your dictation shortcut to speak");

  record();
  RuntimeReply typed = ask(Action::Kind::Stop);
  ASSERT_TRUE(typed.ok) << typed.error;
  ASSERT_TRUE(typed.output);
  EXPECT_EQ(window_->received(typed.output->text), typed.output->text);
  expect_status("Ready", "Typed · ready for another thought");
  EXPECT_TRUE(ask(Action::Kind::Cancel).ok);
  expect_status("Ready", "Typed · ready for another thought");
  EXPECT_TRUE(now().last_output);
  EXPECT_EQ(window_->received("never", 500), "");  // nothing typed besides
}

TEST_F(LiveRuntime, TheReleaseTailEndsTheRecordingByItself) {
  edit_settings([](Settings &s) { s.release_tail_seconds = 1; });
  record();
  RuntimeReply release = ask(Action::Kind::Release);
  EXPECT_TRUE(release.ok);
  EXPECT_FALSE(release.output);
  EXPECT_TRUE(now().finishing);
  // A press during the tail only cancels it: the recording goes on past the tail's
  // end (by the recording's own clock).
  const unsigned pressed_at = now().recording_seconds;
  EXPECT_TRUE(ask(Action::Kind::Start).ok);
  EXPECT_FALSE(now().finishing);
  ASSERT_TRUE(wait_for([&] { return now().recording_seconds >= pressed_at + 2 || !now().recording; }, 60s));
  EXPECT_TRUE(now().recording);
  EXPECT_TRUE(ask(Action::Kind::Release).ok);
  ASSERT_TRUE(wait_for([&] { return now().detail == "Typed · ready for another thought"; }, 180s));
  EXPECT_EQ(window_->received(test::kScriptedEnglish), test::kScriptedEnglish);
  EXPECT_FALSE(now().recording);
  EXPECT_FALSE(now().finishing);

  // Without a tail the release is the stop, and its reply carries the transcript.
  edit_settings([](Settings &s) { s.release_tail_seconds = 0; });
  record();
  RuntimeReply stop = ask(Action::Kind::Release);
  ASSERT_TRUE(stop.ok) << stop.error;
  ASSERT_TRUE(stop.output);
  EXPECT_EQ(stop.output->text, test::kScriptedEnglish);
}

TEST_F(LiveRuntime, ARecordingEndsByItselfAfterSixtySeconds) {
  std::vector<float> minute;
  while (minute.size() < 62 * 16000) minute.insert(minute.end(), speech_.begin(), speech_.end());
  speech_ = minute;
  const auto asked = std::chrono::steady_clock::now();
  record();
  // It ends by itself, and not before its sixty seconds are over.
  ASSERT_TRUE(wait_for([&] { return !now().recording; }, 180s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 60s);
  ASSERT_TRUE(wait_for([&] { return now().title == "Ready"; }, 300s)) << now().title << ": " << now().detail;
  AppState s = now();
  EXPECT_EQ(s.detail, "Typed · ready for another thought");
  EXPECT_GE(s.recording_seconds, 59u);
  ASSERT_TRUE(s.last_recording);
  EXPECT_EQ(s.last_recording->size(), 60u * 16000u);
  ASSERT_TRUE(s.last_output);
  EXPECT_EQ(s.last_output->text.rfind(test::kScriptedEnglish, 0), 0u) << s.last_output->text;
  EXPECT_EQ(window_->received(s.last_output->text), s.last_output->text);
}

TEST_F(LiveRuntime, AMicrophoneThatFailsEndsOnlyItsRecording) {
  // Nothing written into the FIFO: no sample ever arrives.
  const auto asked = std::chrono::steady_clock::now();
  RuntimeReply r = ask(Action::Kind::Start);
  ASSERT_TRUE(r.ok) << r.error;
  // It ends by itself, and not before ten seconds without a sample are over.
  ASSERT_TRUE(wait_for([&] { return !now().recording; }, 120s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 10s);
  expect_status("Needs attention", "Microphone did not provide audio");

  // The source removed while it records.
  record();
  std::optional<std::string> modules = pulse_.pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules);
  int index = -1;
  std::istringstream lines(*modules);
  for (std::string line; std::getline(lines, line);)
    if (line.find("module-pipe-source") != std::string::npos) index = std::stoi(line);
  ASSERT_GE(index, 0);
  ASSERT_TRUE(pulse_.unload_module(index));
  ASSERT_TRUE(wait_for([&] { return !now().recording; }, 60s));
  expect_status("Needs attention", "The requested audio device is not available. It may have been disconnected.");

  // The next dictation works.
  ASSERT_TRUE(pulse_.add_pipe_source("mic", "s16le", 16000, 1));
  record();
  RuntimeReply stop = ask(Action::Kind::Stop);
  ASSERT_TRUE(stop.ok) << stop.error;
  EXPECT_EQ(window_->received(test::kScriptedEnglish), test::kScriptedEnglish);
}

}  // namespace
