/*
 * Turns hotkey text into a modifier mask and key code, and back. parse_hotkey splits the text at
 * each "+", reads the last part with key_code_from_name and the parts before it with
 * modifier_from_name; hotkey_text goes the other way through key_code_name. Both directions share
 * kCodeNames, where an entry's position is its code, so moving an entry changes codes and must
 * stay in step with the constants in namespace key.
 */
#include "platform/hotkey.h"

#include <algorithm>
#include <iterator>
#include <cctype>
#include <string>
#include <vector>
#include <utility>

namespace parlivo::platform {
namespace {

// Index = key code.
constexpr std::string_view kCodeNames[] = {
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma",
    "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8",
    "Digit9", "Equal", "IntlBackslash", "IntlRo", "IntlYen",
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK",
    "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV",
    "KeyW", "KeyX", "KeyY", "KeyZ",
    "Minus", "Period", "Quote", "Semicolon", "Slash",
    "AltLeft", "AltRight", "Backspace", "CapsLock", "ContextMenu", "ControlLeft",
    "ControlRight", "Enter", "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight", "Space", "Tab",
    "Delete", "End", "Help", "Home", "Insert", "PageDown", "PageUp",
    "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "NumLock",
    "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7",
    "Numpad8", "Numpad9", "NumpadAdd", "NumpadDecimal", "NumpadDivide", "NumpadEnter",
    "NumpadEqual", "NumpadMultiply", "NumpadSubtract",
    "Escape", "PrintScreen", "ScrollLock", "Pause",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp", "MediaPlayPause", "MediaStop",
    "MediaTrackNext", "MediaTrackPrevious", "BrowserBack", "BrowserForward", "BrowserHome",
    "LaunchMail", "Power",
};

// Short or common names the text form also takes, in lower case.
struct Alias {
  std::string_view name, code;
};
// Names here must be lower case, as they are compared with lowered input. Single letters and
// digits are absent because key_code_from_name computes them.
constexpr Alias kAliases[] = {
    {"esc", "Escape"}, {"return", "Enter"}, {"del", "Delete"}, {"ins", "Insert"},
    {"pgup", "PageUp"}, {"pgdn", "PageDown"}, {"up", "ArrowUp"}, {"down", "ArrowDown"},
    {"left", "ArrowLeft"}, {"right", "ArrowRight"}, {"`", "Backquote"}, {"\\", "Backslash"},
    {"[", "BracketLeft"}, {"]", "BracketRight"}, {",", "Comma"}, {"=", "Equal"},
    {"-", "Minus"}, {".", "Period"}, {"'", "Quote"}, {";", "Semicolon"}, {"/", "Slash"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<uint32_t> modifier_from_name(std::string_view word) {
  std::string w = lower(word);
  if (w == "control" || w == "ctrl") return modifier::kControl;
  if (w == "alt" || w == "option") return modifier::kAlt;
  if (w == "shift") return modifier::kShift;
  if (w == "meta" || w == "super" || w == "command" || w == "cmd" || w == "win") {
    return modifier::kMeta;
  }
  return std::nullopt;
}

}  // namespace

// Codes past the table, key::kNone (255) among them, give an empty name.
std::string_view key_code_name(uint8_t code) {
  return code < std::size(kCodeNames) ? kCodeNames[code] : std::string_view();
}

std::optional<uint8_t> key_code_from_name(std::string_view name) {
  std::string want = lower(name);
  // Counts on from the first letter's code: "c" gives 19 + 2 = 21, the place of "KeyC". Digits
  // work alike: "7" gives 5 + 7 = 12, "Digit7".
  if (want.size() == 1 && std::isalpha(static_cast<unsigned char>(want[0]))) {
    return static_cast<uint8_t>(key::kKeyA + (want[0] - 'a'));
  }
  if (want.size() == 1 && std::isdigit(static_cast<unsigned char>(want[0]))) {
    return static_cast<uint8_t>(key::kDigit0 + (want[0] - '0'));
  }
  for (const Alias &a : kAliases) {
    // Swaps the alias for its code name, which the table search below then finds: "esc" becomes
    // "escape".
    if (a.name == want) want = lower(a.code);
  }
  for (size_t i = 0; i < std::size(kCodeNames); ++i) {
    if (lower(kCodeNames[i]) == want) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

// "Ctrl+Shift+Space" gives modifiers 8 | 512 = 520 and key 62.
Result<HotKey> parse_hotkey(std::string_view text) {
  std::vector<std::string_view> words;
  for (size_t start = 0;;) {
    size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      // The rest after the last "+" is always added, even when empty, so `words` has at least one
      // entry and empty text is refused below.
      words.push_back(trim(text.substr(start)));
      break;
    }
    words.push_back(trim(text.substr(start, plus - start)));
    start = plus + 1;
  }
  HotKey hotkey;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    // This also refuses "Control++": "+" only separates and cannot name a key.
    if (w.empty()) return Error("Unexpected empty part in hotkey \"" + std::string(text) + "\"");
    if (i + 1 < words.size()) {
      std::optional<uint32_t> m = modifier_from_name(w);
      if (!m) return Error("Unknown modifier \"" + std::string(w) + "\" in hotkey");
      // A repeated modifier changes nothing, as its bit is already set.
      hotkey.modifiers |= *m;
      continue;
    }
    // "Shift" alone fails here, because only "ShiftLeft" and "ShiftRight" are key names.
    std::optional<uint8_t> code = key_code_from_name(w);
    if (!code) {
      return Error("Couldn't recognize \"" + std::string(w) + "\" as a valid key for hotkey");
    }
    hotkey.key = *code;
  }
  return hotkey;
}

// The modifiers come out in a fixed order whatever order was typed: "shift+ctrl+a" parsed and
// written back is "Control+Shift+KeyA".
std::string hotkey_text(const HotKey &hotkey) {
  std::string text;
  static constexpr std::pair<uint32_t, std::string_view> kNames[] = {
      {modifier::kControl, "Control"}, {modifier::kAlt, "Alt"}, {modifier::kShift, "Shift"},
      {modifier::kMeta, "Meta"}};
  for (const auto &[bit, name] : kNames) {
    if (hotkey.modifiers & bit) {
      text += name;
      text += '+';
    }
  }
  text += key_code_name(hotkey.key);
  return text;
}

}  // namespace parlivo::platform
