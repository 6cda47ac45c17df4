/*
 * Checks the cards for test recordings and for the latest recording: which buttons they offer,
 * what they show and which commands they send. No runtime listens here, so a click only queues a
 * command and the test itself writes the state that would follow. sent() empties the queue, so
 * each comparison covers just the clicks since the one before.
 */
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "settings_fixture.h"

using namespace parlivo;
using test::SettingsWindowTest;
using K = Action::Kind;

TEST(TestCard, RecordTranscribeAndCancel) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  t.window->test_tab = true;
  t.frames();
  EXPECT_TRUE(t.shows("Ready"));
  EXPECT_TRUE(t.shows("Ctrl + Shift + Space"));
  t.click("Record test");
  EXPECT_EQ(t.sent(), (std::vector<K>{K::StartTest}));

  t.state().recording = true;
  t.state().title = "Listening";
  t.frames();
  EXPECT_TRUE(t.shows("Listening…"));
  EXPECT_FALSE(t.has_item("Record test"));
  t.click("Transcribe");
  t.click("test.Cancel");
  // Both buttons can be clicked in turn, because nothing acts on Stop and the state stays at
  // recording.
  EXPECT_EQ(t.sent(), (std::vector<K>{K::Stop, K::Cancel}));

  t.state().recording = false;
  t.state().busy = true;
  t.state().title = "Transcribing";
  t.frames();
  EXPECT_FALSE(t.item_enabled("Record test"));

  t.state().busy = false;
  t.state().title = "Needs attention";
  t.state().detail = "Microphone did not provide audio";
  t.frames();
  t.click("test details");
  EXPECT_TRUE(t.shows("Microphone did not provide audio"));
}

TEST(LogCard, PlaybackStatisticsComparisonAndCopy) {
  SettingsWindowTest t;
  REQUIRE_DESKTOP(t);
  t.complete_setup();
  t.window->log_tab = true;
  t.frames();
  EXPECT_TRUE(t.shows("No recording yet."));
  EXPECT_FALSE(t.has_item("play"));

  // 48000 samples at 16000 a second are the "3.0" seconds expected below.
  t.state().last_recording = std::make_shared<const std::vector<float>>(48000, 0.0f);
  // The figures are given, not measured from the silent samples: -35.24 appears as -35.2 and 0.1
  // as 0.10%.
  t.state().recording_stats = RecordingStats{-35.24f, -3.0f, 0.1f, false};
  t.frames();
  EXPECT_EQ(t.missing({"3.0 ", "seconds", "RMS -35.2 dBFS · Peak -3.0 dBFS · Clip 0.10%",
                       "No transcription."}),
            std::vector<std::string>());
  // A clip share of exactly 0.1 is no clipping.
  for (const char *absent : {"Clipping: lower microphone gain.",
                             "Quiet audio: move closer to the microphone.",
                             "Audio interruptions reported:"}) {
    EXPECT_FALSE(t.shows(absent)) << absent;
  }
  EXPECT_FALSE(t.has_item("##original"));

  t.click("play");
  t.click("Play processed audio");
  t.click("Compare audio processing");
  EXPECT_EQ(t.sent(), (std::vector<K>{K::PlayLast, K::PlayLastFiltered, K::CompareLast}));

  t.state().playing = true;
  // 0.11 lies just above the clip limit of 0.1, and the last flag brings the advice on quiet
  // audio.
  t.state().recording_stats = RecordingStats{-60.0f, -20.0f, 0.11f, true};
  t.state().interruptions = 2;
  t.state().comparison = Comparison{"buna ziua", "Bună ziua"};
  t.state().last_output = Output{"Bună ziua, Ștefan.", "ro", false, true};
  t.state().title = "Playback unavailable";
  t.state().detail = "Cannot open the output device";
  t.frames();
  EXPECT_FALSE(t.item_enabled("Play processed audio"));
  EXPECT_EQ(t.missing({"Stop", "Clipping: lower microphone gain.",
                       "Quiet audio: move closer to the microphone.", " 2", "buna ziua",
                       "Bună ziua", "Romanian", " · uncertain"}),
            std::vector<std::string>());
  // The same item as before, now labelled "Stop", sends another command while audio plays.
  t.click("play");
  EXPECT_EQ(t.sent(), (std::vector<K>{K::StopPlayback}));
  t.click("Copy");
  const char *clip = glfwGetClipboardString(nullptr);
  // Copy takes the transcript, not a text of the comparison.
  EXPECT_STREQ(clip ? clip : "", "Bună ziua, Ștefan.");
  t.click("log details");
  EXPECT_TRUE(t.shows("Cannot open the output device"));

  // "und" is shown as English; while busy, the transcript area says so.
  t.state().last_output = Output{"", "und", false, false};
  t.frames();
  EXPECT_TRUE(t.shows("English"));
  t.state().last_output.reset();
  t.state().busy = true;
  t.frames();
  EXPECT_TRUE(t.shows("Transcribing…"));
  EXPECT_FALSE(t.item_enabled("Compare audio processing"));
  // Playing is still set from above, so being busy disables even the button that stops playback.
  EXPECT_FALSE(t.item_enabled("play"));
}
