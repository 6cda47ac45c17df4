/*
 * Checks the level figures computed from recorded samples and the status text kept in the shared
 * state. The first test runs a table of sample vectors through the computation and compares dBFS
 * values within a small tolerance. The second changes the status through its setters, reads it
 * back as a copy and counts the requests that reach a fake window.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "counting_gui.h"
#include "runtime/state.h"

using namespace parlivo;

namespace {

TEST(RecordingStats, LevelsClippingAndQuiet) {
  struct Case {
    std::vector<float> samples;
    float rms_dbfs, peak_dbfs, clipped_percent;
    bool quiet;
  };
  // Silence and an empty recording share a floor of -120 dBFS, as the logarithm of zero is not
  // finite. In the 32-sample rows, one sample of 0.09 gives an RMS near -36 and a peak near -21,
  // still quiet; 0.2 gives about -29 and -14, no longer quiet.
  const std::vector<Case> cases = {
      {{}, -120, -120, 0, true},
      {{0, 0, 0, 0}, -120, -120, 0, true},
      // RMS 0.5, peak 0.5
      {{0.5f, -0.5f, 0.5f, -0.5f}, -6.0206f, -6.0206f, 0, false},
      // one full-scale sample of four: RMS 0.5, peak 1, 25 % clipped
      {{1.0f, 0, 0, 0}, -6.0206f, 0, 25, false},
      // -0.999 counts as clipped, 0.998 does not
      {{-0.999f, 0.998f}, static_cast<float>(20 * std::log10(std::sqrt((0.999 * 0.999 + 0.998 * 0.998) / 2))),
       20 * std::log10(0.999f), 50, false},
      // quiet needs both a low RMS and a low peak
      {{0.01f, -0.01f}, -40, -40, 0, true},
      {{0.09f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       20 * std::log10(0.09f / std::sqrt(32.0f)), 20 * std::log10(0.09f), 0, true},
      {{0.2f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       20 * std::log10(0.2f / std::sqrt(32.0f)), 20 * std::log10(0.2f), 0, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto &c = cases[i];
    RecordingStats s = compute_recording_stats(c.samples);
    EXPECT_NEAR(s.rms_dbfs, c.rms_dbfs, 1e-3);
    EXPECT_NEAR(s.peak_dbfs, c.peak_dbfs, 1e-3);
    EXPECT_NEAR(s.clipped_percent, c.clipped_percent, 1e-4);
    EXPECT_EQ(s.quiet, c.quiet);
  }
}

TEST(AppState, StatusSettersRepaintOnlyWithAWindow) {
  auto state = new_app_state("", "");
  set_status(*state, "Ready", "Hold your dictation shortcut to speak");
  EXPECT_EQ(clone_app_state(*state).title, "Ready");
  auto gui = std::make_shared<test::CountingGui>();
  {
    std::lock_guard lock(state->mutex);
    state->state.gui_context = gui;
  }
  set_status(*state, "Transcribing", "Detecting spoken language…");
  set_status_message(*state, "Needs attention", std::string("Model checksum mismatch"));
  AppState now = clone_app_state(*state);
  EXPECT_EQ(now.title, "Needs attention");
  EXPECT_EQ(now.detail, "Model checksum mismatch");
  // The first status was set before the window was attached, so two of the three changes count.
  EXPECT_EQ(gui->repaints.load(), 2);
  EXPECT_EQ(gui->shows.load(), 0);
}

}  // namespace
