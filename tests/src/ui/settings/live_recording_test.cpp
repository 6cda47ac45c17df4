// The setup, Test and Log pages on the real dictation runtime: a sound server whose
// virtual microphone speaks words made by espeak-ng, the small scripted speech models
// in the data folder, and real clicks on the window.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "audio/microphones.h"
#include "settings_fixture.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/speech_models.h"
#include "ui/settings/pages.h"

using namespace parlivo;
using namespace std::chrono_literals;
using test::SettingsWindowTest;

namespace {

// What the sound server's speakers play, recorded from their monitor while the tap
// lives.
class SpeakerTap {
 public:
  explicit SpeakerTap(const test::PulseServer &pulse) {
    const size_t before = pulse.recording_streams();
    rec_ = std::make_unique<test::Process>(
        std::vector<std::string>{"/usr/bin/parec", "--device=speakers.monitor", "--raw", "--format=s16le",
                                 "--rate=16000", "--channels=1", "--latency-msec=20"});
    // Connected before anything plays.
    EXPECT_TRUE(test::eventually([&] { return pulse.recording_streams() > before; }, 30s));
  }
  // Seconds of loud sound heard so far (10 ms blocks above 1% of full scale, RMS).
  double heard() const { return static_cast<double>(blocks().loud) * 0.01; }
  // Seconds of quiet heard since the last loud block (the monitor's own time).
  double quiet_since_loud() const { return static_cast<double>(blocks().quiet_after) * 0.01; }

 private:
  struct Blocks {
    size_t loud = 0, quiet_after = 0;
  };
  Blocks blocks() const {
    std::string raw = rec_->out();
    const size_t block = 160;
    Blocks b;
    for (size_t at = 0; (at + block) * 2 <= raw.size(); at += block) {
      double sum = 0;
      for (size_t i = at; i < at + block; ++i) {
        int16_t v;
        std::memcpy(&v, raw.data() + 2 * i, 2);
        sum += static_cast<double>(v) * v;
      }
      if (std::sqrt(sum / block) / 32768.0 > 0.01) {
        ++b.loud;
        b.quiet_after = 0;
      } else {
        ++b.quiet_after;
      }
    }
    return b;
  }

  std::unique_ptr<test::Process> rec_;
};

TEST(LiveRecording, TestRecordingPlaybackAndComparisonFromTheVirtualMicrophone) {
  test::PulseServer pulse;
  ASSERT_TRUE(pulse.started());
  ASSERT_TRUE(pulse.add_pipe_source("mic", "s16le", 16000, 1));
  Settings initial;
  initial.microphone = "pulse:mic";
  initial.noise_suppression = false;
  SettingsWindowTest t(UiLanguage::English, initial);
  REQUIRE_DESKTOP(t);

  std::vector<float> words =
      test::spoken_words(t.dir.path(), "Testing the microphone once more, with a few more words to hear.");
  ASSERT_FALSE(words.empty());
  test::SpeechModelFiles files = test::write_speech_models(t.window->data_dir / "models");
  RuntimeOptions options;
  options.models = test::manifest_for(files, "", "");
  options.vocabulary.url.clear();
  t.use_runtime(std::move(options));

  // Setup: the speech files get ready while the microphone waits for its probe.
  send_window_action(t.window->command_sender, Action::Kind::Boot);
  ASSERT_TRUE(t.frames_until([&] { return t.snapshot().model_ready; }, 60s))
      << t.snapshot().detail;
  t.frames();
  EXPECT_TRUE(t.shows("Ready"));
  EXPECT_TRUE(t.has_item("Allow microphone"));
  EXPECT_FALSE(t.has_item("tab:Test"));
  // The probe opens the default input, the virtual microphone here, which delivers
  // only what the test feeds it.
  std::thread quiet([&] {
    // Fed once the probe's stream records from it.
    EXPECT_TRUE(test::eventually([&] { return pulse.recording_streams() > 0; }, 30s));
    EXPECT_TRUE(pulse.feed_s16("mic", std::vector<float>(16000, 0.0f)));
  });
  Status probe = probe_microphone();
  quiet.join();
  ASSERT_TRUE(probe) << probe.error().to_string();
  t.window->microphone_confirmed = true;

  // A test recording: the microphone delivers the words, "Transcribe" ends it.
  t.frames();
  t.click("tab:Test");
  EXPECT_TRUE(t.shows("Test recordings stay here. Nothing is typed into other apps."));
  t.click("Record test");
  ASSERT_TRUE(t.frames_until([&] { return t.snapshot().recording; }, 60s));
  std::thread speaker([&] { EXPECT_TRUE(pulse.feed_s16("mic", words)); });
  ASSERT_TRUE(t.frames_until([&] { return t.snapshot().title == "Listening"; }, 60s));
  EXPECT_TRUE(t.shows("Listening…"));
  EXPECT_FALSE(t.has_item("Record test"));
  t.screenshot("live-test-listening");
  speaker.join();
  // The sound server has read every sample of the words.
  ASSERT_TRUE(t.frames_until([&] { return pulse.fifo_drained("mic"); }, 60s));
  t.click("Transcribe");
  ASSERT_TRUE(t.frames_until([&] { return t.snapshot().detail == "Test complete"; }, 60s))
      << t.snapshot().title << ": " << t.snapshot().detail;
  AppState done = t.snapshot();
  ASSERT_TRUE(done.last_recording);
  const double seconds = static_cast<double>(done.last_recording->size()) / 16000.0;
  const double spoken = static_cast<double>(words.size()) / 16000.0;
  EXPECT_GT(seconds, spoken - 0.3);
  EXPECT_LT(seconds, spoken + 10);
  ASSERT_TRUE(done.recording_stats);
  EXPECT_FALSE(done.recording_stats->quiet);
  ASSERT_TRUE(done.last_output);
  EXPECT_EQ(done.last_output->text, test::kScriptedEnglish);

  // The Log page: the recording as captured, played on the speakers.
  t.click("tab:Log");
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f ", seconds);
  EXPECT_EQ(t.missing({duration, "seconds", test::kScriptedEnglish, "English"}),
            std::vector<std::string>());
  EXPECT_FALSE(t.has_item("##original"));
  {
    SpeakerTap tap(pulse);
    t.click("play");
    ASSERT_TRUE(t.frames_until([&] { return tap.heard() > 0.3; }, 60s));
    EXPECT_TRUE(t.snapshot().playing);
    EXPECT_TRUE(t.shows("Stop"));
    EXPECT_FALSE(t.item_enabled("Play processed audio"));
    t.click("play");
    ASSERT_TRUE(t.frames_until([&] { return !t.snapshot().playing; }, 30s));
    // Cut short by "Stop": once the speakers have been quiet for half a second, far
    // less than the recording was heard, and for 0.7 seconds more nothing is.
    ASSERT_TRUE(t.frames_until([&] { return tap.quiet_since_loud() >= 0.5; }, 60s));
    const double before = tap.heard();
    EXPECT_LT(before, spoken - 1);
    ASSERT_TRUE(t.frames_until([&] { return tap.quiet_since_loud() >= 1.2 || tap.heard() > before + 0.1; }, 60s));
    EXPECT_NEAR(tap.heard(), before, 0.1);
  }

  // Both transcripts of the recording, without and with the audio processing.
  t.click("Compare audio processing");
  ASSERT_TRUE(t.frames_until([&] { return t.snapshot().comparison.has_value(); }, 60s))
      << t.snapshot().detail;
  ASSERT_TRUE(t.frames_until([&] { return !t.snapshot().busy; }, 60s));
  EXPECT_EQ(t.snapshot().comparison,
            (Comparison{test::kScriptedEnglish, test::kScriptedEnglish}));
  t.frames();
  EXPECT_EQ(t.missing({"Before vocabulary corrections", "Original audio", "Processed audio"}),
            std::vector<std::string>());
  EXPECT_TRUE(t.has_item("##original"));
  EXPECT_TRUE(t.has_item("##filtered"));
  t.screenshot("live-log-compared");

  // The processed audio plays to its end by itself.
  {
    SpeakerTap tap(pulse);
    t.click("Play processed audio");
    ASSERT_TRUE(t.frames_until([&] { return t.snapshot().playing; }, 60s));
    ASSERT_TRUE(t.frames_until([&] { return !t.snapshot().playing; }, 60s));
    // Heard once the monitor has caught up with the end.
    EXPECT_TRUE(t.frames_until([&] { return tap.heard() > 1.0 && tap.quiet_since_loud() >= 0.2; }, 60s))
        << tap.heard();
  }
  t.frames();
  EXPECT_TRUE(t.shows("Play"));

  // A test recording cancelled from the Test page leaves the last transcript alone.
  t.click("tab:Test");
  t.click("Record test");
  ASSERT_TRUE(t.frames_until([&] { return t.snapshot().recording; }, 60s));
  t.click("test.Cancel");
  ASSERT_TRUE(t.frames_until([&] { return t.snapshot().detail == "Recording cancelled"; }, 60s));
  EXPECT_FALSE(t.snapshot().recording);
  ASSERT_TRUE(t.snapshot().last_output);
  EXPECT_EQ(t.snapshot().last_output->text, test::kScriptedEnglish);
}

}  // namespace
