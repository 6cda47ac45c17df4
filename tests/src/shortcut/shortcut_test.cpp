/*
 * Checks the path a keyboard shortcut takes from text or key presses to registration. Text goes
 * through parse_hotkey, while key presses build up a ShortcutCapture that carries state from one
 * press to the next. Control with a single Shift key is a special shortcut: it is recognised from
 * a ModifierSnapshot and bypasses the registrar that ordinary shortcuts go through. The last test
 * reads such a snapshot from an X server with simulated key events.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hotkey.h"
#include "shortcut/shortcut.h"
#include "support/xvfb.h"

namespace parlivo {
namespace {

namespace key = platform::key;
namespace mod = platform::modifier;

// One letter stands for each held modifier, in whatever order: held("cs") is Control with Shift,
// and held("") is nothing held.
KeyEventModifiers held(const std::string &which) {
  KeyEventModifiers m;
  m.alt = which.find('a') != std::string::npos;
  m.control = which.find('c') != std::string::npos;
  m.shift = which.find('s') != std::string::npos;
  m.command = which.find('m') != std::string::npos;
  return m;
}

TEST(HotKeyText, ParsesModifiersAndOneKey) {
  Result<HotKey> h = platform::parse_hotkey("Control+Shift+Space");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->modifiers, mod::kControl | mod::kShift);
  EXPECT_EQ(h->key, key::kSpace);
  // Letter codes must run consecutively from kKeyA, as digit codes must from kDigit0: V is 21
  // places after A.
  EXPECT_EQ(platform::parse_hotkey("Meta+V")->key, key::kKeyA + ('V' - 'A'));
  EXPECT_EQ(platform::parse_hotkey("Alt+F4")->key, *platform::key_code_from_name("F4"));
  EXPECT_EQ(platform::parse_hotkey("ctrl+7")->key, key::kDigit0 + 7);
  // In turn: no text, no key after the plus, modifiers without a key, an unknown modifier, and an
  // unknown key.
  for (const char *bad : {"", "Control+", "Control+Shift", "Hyper+A", "Control+Nope"}) {
    EXPECT_FALSE(platform::parse_hotkey(bad).ok()) << bad;
  }
}

TEST(ShortcutCapture, KeyPressesGiveShortcutsOrTheirErrors) {
  // Exactly one of label and error is filled in, and an empty error selects the success branch
  // below. Reserved combinations match the exact modifier set: Win + V is refused, but adding
  // Shift makes it acceptable, as adding Control does for Alt + Tab.
  struct Case {
    std::string key, mods, label, error;
  } cases[] = {
      {"A", "s", "", "Use Control, Option/Alt, or Command with a key."},
      {"Tab", "a", "", "This shortcut is reserved. Choose another combination."},
      {"F4", "a", "", "This shortcut is reserved. Choose another combination."},
      {"V", "m", "", "This shortcut is reserved. Choose another combination."},
      {"Space", "m", "", "This shortcut is reserved. Choose another combination."},
      {"V", "ms", "Shift + Win + V", ""},
      {"Tab", "ca", "Ctrl + Alt + Tab", ""},
      {"Space", "cs", "Ctrl + Shift + Space", ""},
      {"7", "c", "Ctrl + 7", ""},
  };
  for (const Case &c : cases) {
    ShortcutCapture capture;
    capture.captured = HotKey{mod::kControl, key::kTab};  // an old capture never survives
    Status s = shortcut_from_key_press(capture, c.key, held(c.mods));
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.key << ": " << s.error().to_string();
      EXPECT_EQ(shortcut_label(capture.captured), c.label);
    } else {
      ASSERT_FALSE(s.ok()) << c.key;
      EXPECT_EQ(s.error().to_string(), c.error);
      // A refused press must also clear the capture, or the previous shortcut could still be taken
      // as the user's choice.
      EXPECT_EQ(capture.captured.key, key::kNone);
    }
  }
}

TEST(ShortcutCapture, ControlWithOneShiftKey) {
  // Control first, then Right Shift.
  ShortcutCapture capture;
  ASSERT_TRUE(shortcut_from_key_press(capture, "ControlLeft", held("c")).ok());
  // Control alone is a valid intermediate state: the press succeeds but leaves no key captured
  // yet.
  EXPECT_EQ(capture.captured.key, key::kNone);
  ASSERT_TRUE(shortcut_from_key_press(capture, "ShiftRight", held("cs")).ok());
  // Shift is stored as the key and left out of the modifiers, although the press reports both as
  // held.
  EXPECT_EQ(capture.captured, (HotKey{mod::kControl, key::kShiftRight}));
  EXPECT_EQ(capture.captured.id(), 524349u);
  EXPECT_EQ(shortcut_label(capture.captured), "Ctrl + Right Shift");
  // The other Shift key, still with both held, switches to it.
  ASSERT_TRUE(shortcut_from_key_press(capture, "ShiftLeft", held("cs")).ok());
  EXPECT_EQ(capture.captured.id(), 524348u);
  EXPECT_EQ(shortcut_label(capture.captured), "Ctrl + Left Shift");
  // A letter then replaces it with an ordinary shortcut.
  ASSERT_TRUE(shortcut_from_key_press(capture, "K", held("cs")).ok());
  EXPECT_EQ(shortcut_label(capture.captured), "Ctrl + Shift + K");

  // Right Shift first, then Control.
  ShortcutCapture other;
  // The modifier flags do not tell left from right, so the capture has to remember this press for
  // the Control press that follows.
  ASSERT_TRUE(shortcut_from_key_press(other, "ShiftRight", held("s")).ok());
  ASSERT_TRUE(shortcut_from_key_press(other, "ControlRight", held("cs")).ok());
  EXPECT_EQ(other.captured, (HotKey{mod::kControl, key::kShiftRight}));
}

TEST(ShortcutCapture, SnapshotRule) {
  struct Case {
    // The values stand for Control, left Shift, right Shift and other modifiers. A shortcut
    // results only from Control with exactly one Shift and nothing else.
    ModifierSnapshot snap;
    uint8_t expected;
  } cases[] = {
      {{true, true, false, false}, key::kShiftLeft},
      {{true, false, true, false}, key::kShiftRight},
      {{true, true, true, false}, key::kNone},
      {{true, true, false, true}, key::kNone},
      {{false, true, false, false}, key::kNone},
  };
  for (const Case &c : cases) {
    HotKey captured;
    modifier_only_shortcut(captured, c.snap);
    EXPECT_EQ(captured.key, c.expected);
  }
  // A key that is already captured wins: the snapshot would give left Shift here, but Space stays.
  HotKey already{mod::kControl, key::kSpace};
  modifier_only_shortcut(already, {true, true, false, false});
  EXPECT_EQ(already.key, key::kSpace);
}

struct RecordingRegistrar : platform::HotKeyRegistrar {
  std::vector<std::string> calls;
  Status register_hotkey(const HotKey &h) override {
    calls.push_back("register " + std::to_string(h.id()));
    return {};
  }
  Status unregister_hotkey(const HotKey &h) override {
    calls.push_back("unregister " + std::to_string(h.id()));
    // Failing here shows who answered: unregistering succeeds only if the registrar was not asked,
    // and its error must reach the caller.
    return Error("HotKey not registered");
  }
};

TEST(ShortcutRegistration, PolledShortcutNeverReachesTheRegistrar) {
  RecordingRegistrar r;
  HotKey polled{mod::kControl, key::kShiftLeft};
  EXPECT_TRUE(register_shortcut(r, polled).ok());
  EXPECT_TRUE(unregister_shortcut(r, polled).ok());
  EXPECT_TRUE(r.calls.empty());
  HotKey normal = *platform::parse_hotkey("Control+Shift+Space");
  EXPECT_TRUE(register_shortcut(r, normal).ok());
  EXPECT_FALSE(unregister_shortcut(r, normal).ok());
  EXPECT_EQ(r.calls.size(), 2u);
}

TEST(ModifierSnapshot, ReadsTheXKeyboardState) {
  test::XvfbServer x;
  ASSERT_TRUE(x.started());
  ASSERT_TRUE(test::fake_key("Control_L", true));
  ASSERT_TRUE(test::fake_key("Shift_R", true));
  ModifierSnapshot s = modifier_snapshot();
  EXPECT_TRUE(s.control);
  EXPECT_FALSE(s.left_shift);
  EXPECT_TRUE(s.right_shift);
  EXPECT_FALSE(s.other);
  ASSERT_TRUE(test::fake_key("Shift_R", false));
  ASSERT_TRUE(test::fake_key("Alt_L", true));
  // A snapshot is a copy of one moment, so it has to be taken again after the keys change.
  s = modifier_snapshot();
  EXPECT_FALSE(s.right_shift);
  EXPECT_TRUE(s.other);
  ASSERT_TRUE(test::fake_key("Alt_L", false));
  ASSERT_TRUE(test::fake_key("Control_L", false));
  s = modifier_snapshot();
  EXPECT_FALSE(s.control || s.left_shift || s.right_shift || s.other);
}

}  // namespace
}  // namespace parlivo
