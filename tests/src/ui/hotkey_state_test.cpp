// The shortcut's state machine as a table of event sequences, and the polled
// Control with one Shift key shortcut.
#include <gtest/gtest.h>

#include "ui/hotkey_state.h"

namespace parlivo::ui {
namespace {

// One event, the readiness at that moment, and what must be sent in answer.
struct Step {
  char event;  // 'p' press, 'r' release, 'c' cancel from the window, 'x' press of another id
  bool ready;
  HotkeySend sent;
};

// The table pins down that readiness matters only on the press: a release with ready false still
// sends Release if its press sent Start.
TEST(HotkeyState, DecisionsOverEventSequences) {
  using enum HotkeySend;
  struct Case {
    const char *name;
    bool enabled;
    std::vector<Step> steps;
  } cases[] = {
      {"press and release", true, {{'p', true, Start}, {'r', true, Release}}},
      {"not ready: nothing, and its release sends nothing", true,
       {{'p', false, Nothing}, {'r', true, Nothing}, {'p', true, Start}, {'r', false, Release}}},
      {"auto-repeat sends one Start", true,
       {{'p', true, Start}, {'p', true, Nothing}, {'p', true, Nothing}, {'r', true, Release}}},
      {"release without press", true, {{'r', true, Nothing}}},
      {"capture in progress", false, {{'p', true, Nothing}, {'r', true, Nothing}}},
      {"cancel while held swallows the release", true,
       {{'p', true, Start}, {'c', true, Nothing}, {'r', true, Nothing}, {'p', true, Start},
        {'r', true, Release}}},
      {"cancel while not held: next press ignored, its release clears", true,
       {{'c', true, Nothing}, {'p', true, Nothing}, {'r', true, Nothing}, {'p', true, Start}}},
      {"another id counts for nothing", true,
       {{'x', true, Nothing}, {'p', true, Start}, {'x', true, Nothing}, {'r', true, Release}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts afresh with id 42, not held and not suppressed.
    HotkeyState s{42, c.enabled, false, false};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step &st = c.steps[i];
      HotkeySend got = Nothing;
      // A cancel does not pass through decide_hotkey_event, so the test sets the two fields
      // itself. While suppressed is set, a press sends nothing; the next release clears it and
      // also sends nothing, after which a press gives Start again.
      if (st.event == 'c') {
        s.held = false;
        s.suppressed = true;
      } else {
        // Every event but 'r' counts as a press; 'x' comes with id 7, which does not match 42.
        got = decide_hotkey_event(s, st.event == 'x' ? 7 : 42, st.event != 'r', st.ready);
      }
      EXPECT_EQ(got, st.sent) << "step " << i;
    }
  }
}

// The rows amount to: model ready, not busy, and not recording unless that recording is already
// finishing.
TEST(HotkeyState, ReadinessFromTheApplicationState) {
  struct {
    bool model_ready, busy, recording, finishing, ready;
  } cases[] = {
      {true, false, false, false, true},  {false, false, false, false, false},
      {true, true, false, false, false},  {true, false, true, false, false},
      {true, false, true, true, true},    {true, true, true, true, false},
  };
  for (const auto &c : cases) {
    AppState s;
    s.model_ready = c.model_ready;
    s.busy = c.busy;
    s.recording = c.recording;
    s.finishing = c.finishing;
    // The flags printed on failure identify the row, for example 1100 for a ready model that is
    // busy.
    EXPECT_EQ(hotkey_ready(s), c.ready) << c.model_ready << c.busy << c.recording << c.finishing;
  }
}

TEST(HotkeyState, ModifierOnlyShortcutNeedsExactlyItsKeys) {
  HotKey left{platform::modifier::kControl, platform::key::kShiftLeft};
  HotKey right{platform::modifier::kControl, platform::key::kShiftRight};
  // In the snapshots the first value is Control, then left Shift, right Shift, and any other
  // modifier. Both Shift keys together match neither shortcut, and an extra modifier rules out a
  // match.
  struct {
    ModifierSnapshot keys;
    bool left, right;
  } cases[] = {
      {{true, true, false, false}, true, false},
      {{true, false, true, false}, false, true},
      {{true, true, true, false}, false, false},
      {{true, true, false, true}, false, false},
      {{false, true, false, false}, false, false},
      {{true, false, false, false}, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(modifier_only_pressed(left, c.keys), c.left);
    EXPECT_EQ(modifier_only_pressed(right, c.keys), c.right);
  }
}

TEST(HotkeyState, EventsAndCancelSendThroughTheChannel) {
  auto [tx, rx] = make_channel<RuntimeCommand>();
  auto app = new_app_state("Ready", "");
  // Without a ready model the first press would send nothing.
  app->state.model_ready = true;
  SharedHotkeyState hotkey;
  // Must equal the id passed with the events below, or they would be ignored.
  hotkey.state.id = 9;
  on_hotkey_event(tx, *app, hotkey, 9, true);
  on_hotkey_event(tx, *app, hotkey, 9, true);
  cancel_dictation(*app, tx, hotkey);
  on_hotkey_event(tx, *app, hotkey, 9, false);
  EXPECT_TRUE(app->state.cancelled);
  std::vector<Action::Kind> got;
  std::optional<RuntimeCommand> cmd;
  // Everything was sent on this thread already, so a zero timeout is enough to drain the channel.
  while (rx.recv_for(std::chrono::nanoseconds(0), cmd) == Receiver<RuntimeCommand>::Wait::Value) {
    got.push_back(cmd->action.kind);
    EXPECT_FALSE(cmd->reply);
  }
  // Four calls give two commands: the repeated press sends nothing, and the cancel swallows the
  // release that follows it.
  EXPECT_EQ(got, (std::vector<Action::Kind>{Action::Kind::Start, Action::Kind::Cancel}));
}

}  // namespace
}  // namespace parlivo::ui
