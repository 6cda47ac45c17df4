// Whole dictations through the program itself: a sound server with a microphone, an
// X server with a window of the test's own holding the focus, and a model server
// with model files the tools made.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "ipc/ipc.h"
#include "platform/files.h"
#include "records/records.h"
#include "support/desktop.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/speech_models.h"
#include "support/temp_dir.h"
#include "support/text_window.h"
#include "support/xvfb.h"
#include "ui/indicator.h"

namespace parlivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_all(const fs::path &p) { return platform::read_file(p).value(); }

void write_wav16(const fs::path &path, const std::vector<float> &samples) {
  auto le = [](std::string &s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string data;
  for (float x : samples) le(data, static_cast<uint16_t>(static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767)), 2);
  std::string f = "RIFF";
  le(f, static_cast<uint32_t>(36 + data.size()), 4);
  f += "WAVEfmt ";
  le(f, 16, 4), le(f, 1, 2), le(f, 1, 2), le(f, 16000, 4), le(f, 32000, 4), le(f, 2, 2), le(f, 16, 2);
  f += "data";
  le(f, static_cast<uint32_t>(data.size()), 4);
  std::ofstream(path, std::ios::binary) << f << data;
}

const std::string kNoDevice = "The requested audio device is not available. It may have been disconnected.";

bool mapped(const std::string &title) {
  for (unsigned long w : test::windows_named(title)) {
    auto g = test::window_geometry(w);
    if (g && g->mapped) return true;
  }
  return false;
}

void press_shortcut() {
  for (const char *key : {"Control_L", "Shift_L", "space"}) test::fake_key(key, true);
}
void release_shortcut() {
  for (const char *key : {"space", "Shift_L", "Control_L"}) test::fake_key(key, false);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.started());
    ASSERT_TRUE(desktop_.started());
    ASSERT_TRUE(bus_.started());
    add_microphone();
    made_ = test::write_speech_models(made_dir_.path());
    speech_bytes_ = read_all(made_.speech);
    langid_bytes_ = read_all(made_.langid);
    speech_ = test::spoken_words(work_.path(), "Hello there, this is a test of voice typing.");
    ASSERT_FALSE(speech_.empty());
    wav_ = work_ / "words.wav";
    write_wav16(wav_, speech_);
    window_ = std::make_unique<test::TextWindow>(X_TEXT_RECEIVER);
    ASSERT_TRUE(window_->wait_ready());
  }
  void TearDown() override {
    if (instance_) {
      instance_->signal(SIGTERM);
      auto done = instance_->wait(60s);
      EXPECT_TRUE(done);
      if (done) {
        EXPECT_EQ(done->exit_code, 0) << done->err;
      }
    }
  }

  void add_microphone() {
    ASSERT_TRUE(pulse_.add_pipe_source("mic", "s16le", 16000, 1));
    ASSERT_TRUE(pulse_.pactl({"set-default-source", "mic"}));
  }
  // The model server's address and trust store as the program reads them.
  void configure(const std::string &server, const fs::path &trust) {
    std::ofstream(work_ / "e2e.conf") << "speech_sha256=" << made_.speech_record.sha256 << "\n"
                                      << "speech_size=" << made_.speech_record.size << "\n"
                                      << "langid_sha256=" << made_.langid_record.sha256 << "\n"
                                      << "langid_size=" << made_.langid_record.size << "\n"
                                      << "server=" << server << "\n"
                                      << "trust=" << trust.string() << "\n";
  }
  void serve_models(test::HttpsServer &server, const std::string &speech_bytes) {
    server.serve("/desktop/parlivo/models/" + made_.speech_record.file_name, test::HttpReply::ok(speech_bytes));
    server.serve("/desktop/parlivo/models/" + made_.langid_record.file_name, test::HttpReply::ok(langid_bytes_));
  }
  void place_models() {
    fs::create_directories(data() / "models");
    fs::copy_file(made_.speech, data() / "models" / made_.speech.filename());
    fs::copy_file(made_.langid, data() / "models" / made_.langid.filename());
  }
  std::vector<std::string> env() const {
    return {"XDG_DATA_HOME=" + home_.path().string(), "PARLIVO_E2E_CONFIG=" + (work_ / "e2e.conf").string()};
  }
  fs::path data() const { return home_ / "parlivo"; }

  test::Finished run(std::vector<std::string> args) {
    args.insert(args.begin(), PARLIVO_E2E);
    return test::run_process(args, env(), 300s);
  }
  // Starts the instance, with a file-size limit in KiB when given (writes beyond it
  // fail instead of ending the process).
  void start_instance(std::optional<unsigned> fsize_kib = std::nullopt, bool hidden = false) {
    std::vector<std::string> argv = {PARLIVO_E2E};
    if (fsize_kib) argv = {"/bin/bash", "-c", "trap '' XFSZ; ulimit -S -f " + std::to_string(*fsize_kib) + "; exec " PARLIVO_E2E};
    if (hidden) argv.push_back("--hidden");
    std::vector<std::string> e = env();
    e.push_back(test::kInstanceSanitizerOptions);
    instance_ = std::make_unique<test::Process>(argv, e);
  }
  Response status() {
    auto r = run({"status"});
    auto parsed = parse_response(r.out);
    return parsed ? *parsed : Response{};
  }
  // Waits until the instance's status reads `title`; the last status seen.
  Response wait_title(const std::string &title, std::chrono::seconds limit = 240s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Response r;
    while (std::chrono::steady_clock::now() < end) {
      r = status();
      if (r.phase == title) return r;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  }
  void expect_ready_after_boot() {
    Response r = wait_title("Ready");
    EXPECT_EQ(r.detail, "Hold your dictation shortcut to speak");
  }
  // The instance's window takes the focus when it opens; the user then clicks back
  // into the window they type into.
  void focus_text_window() {
    ASSERT_TRUE(test::eventually([] { return mapped("Parlivo"); }, 60s)) << "the instance's window never opened";
    test::eventually(
        [] {
          const unsigned long focus = test::input_focus();
          for (unsigned long w : test::windows_named("Parlivo"))
            if (w == focus) return true;
          return false;
        },
        5s);
    ASSERT_TRUE(window_->take_focus());
  }
  void speak() { ASSERT_TRUE(pulse_.feed_s16("mic", speech_)); }
  // `parlivo start`, words into the microphone, until the instance listens.
  void start_speaking() {
    auto start = run({"start"});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(start.out, "Starting microphone…\n");
    speak();
    EXPECT_EQ(wait_title("Listening", 20s).phase, "Listening");
  }
  // A whole dictation: start, speak, stop, and the text arrives in the window.
  void dictate() {
    start_speaking();
    auto stop = run({"stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, std::string(test::kScriptedEnglish) + "\n");
    EXPECT_EQ(window_->received(test::kScriptedEnglish), test::kScriptedEnglish);
    EXPECT_TRUE(window_->has_focus());
    Response after = status();
    EXPECT_EQ(after.phase, "Ready");
    EXPECT_EQ(after.detail, "Typed · ready for another thought");
  }
  void transcribe_prints_output() {
    auto tr = run({"transcribe", "--json", wav_.string()});
    EXPECT_EQ(tr.exit_code, 0) << tr.err;
    EXPECT_EQ(tr.out, std::string(R"({"text":")") + test::kScriptedEnglish +
                          R"(","language":"en","experimental":false,"uncertain":false})" + "\n");
  }
  int pipe_source_module() {
    std::optional<std::string> modules = pulse_.pactl({"list", "short", "modules"});
    std::istringstream lines(modules.value_or(""));
    int index = -1;
    for (std::string line; std::getline(lines, line);)
      if (line.find("module-pipe-source") != std::string::npos) index = std::stoi(line);
    return index;
  }

  test::PulseServer pulse_;
  test::Desktop desktop_;
  test::SessionBus bus_;
  test::TempDir home_, work_, made_dir_;
  test::SpeechModelFiles made_;
  std::string speech_bytes_, langid_bytes_;
  std::vector<float> speech_;
  fs::path wav_;
  std::unique_ptr<test::TextWindow> window_;
  std::unique_ptr<test::Process> instance_;
};

TEST_F(EndToEnd, DictationsThroughTheCommandLineOfARunningInstance) {
  test::HttpsServer server(work_.path());
  serve_models(server, speech_bytes_);
  configure(server.url("/"), server.trust_file());
  start_instance();
  expect_ready_after_boot();
  focus_text_window();
  EXPECT_EQ(read_all(data() / "models" / made_.speech.filename()), speech_bytes_);

  dictate();

  // Cancelled: nothing is typed.
  start_speaking();
  auto cancel = run({"cancel"});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_EQ(cancel.out, "Ready: Recording cancelled\n");
  EXPECT_EQ(window_->received("never", 1000), "");

  // A file through the instance.
  transcribe_prints_output();
  EXPECT_EQ(status().detail, "File transcription complete");

  // The microphone goes away mid-recording; the next dictation works once it is back.
  start_speaking();
  const int module = pipe_source_module();
  ASSERT_GE(module, 0);
  ASSERT_TRUE(pulse_.unload_module(module));
  Response failed = wait_title("Needs attention", 20s);
  EXPECT_EQ(failed.detail, kNoDevice);
  auto stop = run({"stop"});  // nothing is recording any more
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "Needs attention: " + kNoDevice + "\n");
  add_microphone();
  dictate();
}

TEST_F(EndToEnd, TranscribeWithoutAnInstanceRunsLocally) {
  configure("", "");
  place_models();
  transcribe_prints_output();
  auto missing = run({"transcribe", (work_ / "missing.wav").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Parlivo: Cannot read " + (work_ / "missing.wav").string() +
                             ": No such file or directory (os error 2)\n");
}

// While a transcription from the command line holds the lock (its first download can
// take long), later starts say so at once instead of waiting for an instance.
TEST_F(EndToEnd, ATranscriptionHoldingTheLockIsNamed) {
  test::HttpsServer server(work_.path());
  test::HttpReply slow = test::HttpReply::ok(speech_bytes_);
  slow.delay = 120s;
  server.serve("/desktop/parlivo/models/" + made_.speech_record.file_name, slow);
  configure(server.url("/"), server.trust_file());
  test::Process transcribing({PARLIVO_E2E, "transcribe", wav_.string()}, env());
  ASSERT_TRUE(test::eventually([&] { return !server.requests().empty(); }, 60s)) << transcribing.err();
  const std::string told = "Parlivo: " + std::string(kTranscriptionHoldsLock) + "\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {}, {"transcribe", wav_.string()}}) {
    const auto begin = std::chrono::steady_clock::now();
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, told);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kInstanceStartingWait);
  }
  transcribing.signal(SIGKILL);
  EXPECT_TRUE(transcribing.wait(30s));
}

// Each fault ends the preparation in "Needs attention" with its own text; once the
// cause is gone, a file transcription prepares the models and dictation works.
TEST_F(EndToEnd, ModelFaultsNeedAttentionAndTheNextDictationWorks) {
  std::string damaged = speech_bytes_;
  damaged[damaged.size() / 2] ^= 0x55;
  const unsigned small_kib = static_cast<unsigned>(speech_bytes_.size() / 2048);  // half the speech model
  struct Fault {
    const char *name;
    std::function<void()> before;  // sets the fault up and starts the instance
    std::string detail_part;  // found in the detail
    std::function<void()> mend;
    bool keeps_part = false;  // what was fetched stays for the next attempt
  };
  std::unique_ptr<test::HttpsServer> server;
  uint16_t port = 0;
  const std::vector<Fault> faults = {
      {"server gone",
       [&] {
         server = std::make_unique<test::HttpsServer>(work_.path());
         port = server->port();
         configure(server->url("/"), server->trust_file());
         server.reset();
         start_instance();
       },
       "Cannot reach the Parlivo model host: ",
       [&] {
         server = std::make_unique<test::HttpsServer>(work_.path(), test::HttpsServer::Certificate::Trusted, port);
         serve_models(*server, speech_bytes_);
       }},
      {"corrupt file",
       [&] {
         server = std::make_unique<test::HttpsServer>(work_.path());
         serve_models(*server, damaged);
         configure(server->url("/"), server->trust_file());
         start_instance();
       },
       "Model checksum mismatch", [&] { serve_models(*server, speech_bytes_); }},
      {"full disk",
       [&] {
         server = std::make_unique<test::HttpsServer>(work_.path());
         serve_models(*server, speech_bytes_);
         configure(server->url("/"), server->trust_file());
         start_instance(small_kib);
       },
       ".part: File too large (os error 27)",
       [&] {
         const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
         ASSERT_EQ(prlimit(instance_->pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
       },
       true},
  };
  for (const Fault &f : faults) {
    SCOPED_TRACE(f.name);
    f.before();
    Response r = wait_title("Needs attention");
    focus_text_window();
    EXPECT_NE(r.detail.find(f.detail_part), std::string::npos) << r.detail;
    // A part of the file is left behind only to be resumed.
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(data() / "models")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left.size(), f.keeps_part ? 1u : 0u);
    if (f.keeps_part && !left.empty()) {
      EXPECT_TRUE(left.front().ends_with(".part")) << left.front();
    }
    f.mend();
    transcribe_prints_output();
    dictate();
    TearDown();
    instance_.reset();
    fs::remove_all(data() / "models");
  }
}

// Started as at login: the window shows until the microphone answers and the models
// are ready, then hides; the shortcut held and let go dictates into the window that
// has the focus, with the indicator showing and the focus never moving.
TEST_F(EndToEnd, TheShortcutDictatesIntoTheFocusedWindow) {
  configure("", "");
  place_models();
  start_instance(std::nullopt, true);
  expect_ready_after_boot();
  ASSERT_TRUE(test::eventually([] { return mapped("Parlivo"); }, 60s));
  // The window's microphone probe hears something, and the window goes.
  const std::vector<float> murmur(8000, 0.01f);
  ASSERT_TRUE(test::eventually([&] { return !mapped("Parlivo") || (pulse_.offer_s16("mic", murmur) && false); }, 60s));
  ASSERT_TRUE(window_->take_focus());

  press_shortcut();
  speak();
  EXPECT_EQ(wait_title("Listening", 20s).phase, "Listening");
  EXPECT_TRUE(test::eventually([] { return mapped(ui::kIndicatorTitle); }));
  // The indicator as the runtime drives it, kept for people to look at.
  const ui::Point at = ui::indicator_position(ui::Point{1280, 800});
  std::optional<test::Image> shot;
  EXPECT_TRUE(test::eventually([&] {
    shot = test::capture_screen(at.x, at.y, ui::kIndicatorWidth, ui::kIndicatorHeight);
    return shot && test::near(shot->at(175, 6), {25, 31, 43});
  }));
  if (shot) test::write_png(test::artifact_path("e2e-indicator-listening.png"), *shot);
  EXPECT_TRUE(window_->has_focus());
  release_shortcut();  // no release tail: the release stops the recording
  EXPECT_EQ(window_->received(test::kScriptedEnglish, 120000), test::kScriptedEnglish);
  Response after = wait_title("Ready", 20s);
  EXPECT_EQ(after.detail, "Typed · ready for another thought");
  EXPECT_TRUE(test::eventually([] { return !mapped(ui::kIndicatorTitle); }));
  EXPECT_TRUE(window_->has_focus());

  // The command line's "settings" brings the window back.
  auto settings = run({"settings"});
  EXPECT_EQ(settings.exit_code, 0) << settings.err;
  EXPECT_TRUE(test::eventually([] { return mapped("Parlivo"); }));
}

}  // namespace
}  // namespace parlivo
