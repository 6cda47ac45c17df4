/*
 * Captures, labels and registers the dictation shortcut. An ordinary combination is built as text,
 * parsed and checked against a reserved list before it is kept. Control with one Shift key and
 * nothing else is a special form, captured from key events or from a polled modifier snapshot, and
 * it bypasses the hotkey registrar.
 */
#include "shortcut/shortcut.h"

#include <algorithm>
#include <vector>

#include "platform/keyboard_state.h"

namespace parlivo {
namespace {

namespace key = platform::key;
namespace modifier = platform::modifier;

// The Shift key is stored as the key, not as a modifier bit, which is what keeps left and right
// apart.
HotKey control_with(uint8_t shift_key) { return HotKey{modifier::kControl, shift_key}; }

bool is_reserved(const HotKey &h) {
  static constexpr std::string_view kMetaKeys[] = {"KeyA", "KeyC", "KeyH", "KeyM", "KeyQ",
                                                   "KeyV", "KeyW", "KeyX", "KeyZ", "Space",
                                                   "Tab"};
  std::string_view name = platform::key_code_name(h.key);
  // The modifiers must match exactly: Alt+F4 is reserved, but Alt+Shift+F4 is not.
  if (h.modifiers == modifier::kAlt) return name == "Tab" || name == "F4";
  if (h.modifiers == modifier::kMeta) {
    return std::find(std::begin(kMetaKeys), std::end(kMetaKeys), name) != std::end(kMetaKeys);
  }
  return false;
}

}  // namespace

ModifierSnapshot modifier_snapshot() {
  platform::PhysicalModifiers p = platform::query_physical_modifiers();
  // Alt and Meta share one flag because either of them rules out the Control and Shift pair.
  return ModifierSnapshot{p.control, p.left_shift, p.right_shift, p.alt || p.meta};
}

bool is_modifier_only_shortcut(const HotKey &s) {
  return s.modifiers == modifier::kControl &&
         (s.key == key::kShiftLeft || s.key == key::kShiftRight);
}

void modifier_only_shortcut(HotKey &captured, const ModifierSnapshot &snap) {
  // Equal Shift flags mean neither or both are down, so no side can be chosen. A shortcut already
  // captured is never replaced from a snapshot.
  if (snap.left_shift == snap.right_shift || !snap.control || snap.other ||
      captured.key != key::kNone) {
    return;
  }
  captured = control_with(snap.left_shift ? key::kShiftLeft : key::kShiftRight);
}

Status shortcut_from_key_press(ShortcutCapture &capture, std::string_view k,
                               const KeyEventModifiers &mods) {
  bool modifier_key = k == "ControlLeft" || k == "ControlRight" || k == "AltLeft" ||
                      k == "AltRight" || k == "SuperLeft" || k == "SuperRight";
  if (k == "ShiftLeft" || k == "ShiftRight") {
    // The modifier flags do not tell which Shift is down, so the side is remembered across calls.
    // With left Shift pressed first and Control second, the Control event completes the pair from
    // this value.
    capture.pending_shift = k == "ShiftLeft" ? key::kShiftLeft : key::kShiftRight;
    modifier_key = true;
  }
  if (modifier_key) {
    // A modifier press may fill an empty capture or switch the Shift side, but it leaves a full
    // combination such as Control+K alone.
    bool empty_or_polled =
        capture.captured.key == key::kNone || is_modifier_only_shortcut(capture.captured);
    if (mods.control && mods.shift && !mods.alt && !mods.command && empty_or_polled &&
        capture.pending_shift != key::kNone) {
      capture.captured = control_with(capture.pending_shift);
    }
    return {};
  }

  // Cleared before any check, so a rejected key press leaves no earlier shortcut in place.
  capture.captured = HotKey{};
  std::vector<std::string> words;
  if (mods.control) words.push_back("Control");
  if (mods.alt) words.push_back("Alt");
  if (mods.command) words.push_back("Meta");
  // Tested before Shift is added, because Shift alone is not enough: Shift+A is refused, while
  // Control+Shift+A becomes "Control+Shift+KeyA".
  if (words.empty()) return Error("Use Control, Option/Alt, or Command with a key.");
  if (mods.shift) words.push_back("Shift");
  words.emplace_back(k);
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) text += (i ? "+" : "") + words[i];
  Result<HotKey> parsed = platform::parse_hotkey(text);
  if (!parsed) return std::move(parsed).error();
  if (is_reserved(*parsed)) return Error("This shortcut is reserved. Choose another combination.");
  capture.captured = *parsed;
  return {};
}

std::string shortcut_label(const HotKey &s) {
  std::vector<std::string> words;
  if (s.modifiers & modifier::kControl) words.push_back("Ctrl");
  if (s.modifiers & modifier::kAlt) words.push_back("Alt");
  if (s.modifiers & modifier::kShift) words.push_back("Shift");
  if (s.modifiers & modifier::kMeta) words.push_back("Win");
  if (is_modifier_only_shortcut(s)) {
    words.push_back(s.key == key::kShiftLeft ? "Left Shift" : "Right Shift");
  } else {
    std::string name(platform::key_code_name(s.key));
    for (std::string_view prefix : {"Key", "Digit"}) {
      // Shortens "KeyA" to "A" and "Digit5" to "5"; the size test keeps a name that is nothing but
      // the prefix from becoming empty.
      if (name.size() > prefix.size() && name.starts_with(prefix)) {
        name.erase(0, prefix.size());
        break;
      }
    }
    words.push_back(name);
  }
  std::string label;
  for (size_t i = 0; i < words.size(); ++i) label += (i ? " + " : "") + words[i];
  return label;
}

Status register_shortcut(platform::HotKeyRegistrar &registrar, const HotKey &s) {
  // Success here means only that there was nothing to register; the registrar never learns of this
  // form, so unregister_shortcut has to skip it as well.
  if (is_modifier_only_shortcut(s)) return {};
  return registrar.register_hotkey(s);
}

Status unregister_shortcut(platform::HotKeyRegistrar &registrar, const HotKey &s) {
  if (is_modifier_only_shortcut(s)) return {};
  return registrar.unregister_hotkey(s);
}

}  // namespace parlivo
