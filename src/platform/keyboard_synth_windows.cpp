// The keyboard synthesiser on Windows, over SendInput: every character as a Unicode
// key press and release (KEYEVENTF_UNICODE, one UTF-16 unit at a time, so characters
// beyond the basic plane go as their surrogate pair), whatever the keyboard layout.
#include "platform/keyboard_synth.h"

#include <vector>

#include "platform/windows_text.h"

namespace parlivo::platform {
namespace {

INPUT unicode_key(wchar_t unit, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = static_cast<WORD>(unit);
  in.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
  return in;
}

INPUT virtual_key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return in;
}

Status send(std::vector<INPUT> &inputs) {
  if (inputs.empty()) return {};
  UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) return last_windows_error().context("Could not type the text");
  return {};
}

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

class WindowsKeyboardSynth final : public KeyboardSynth {
 public:
  Status type_text(std::string_view text) override {
    if (!valid_utf8(text)) return Error("Could not type the text: it is not valid UTF-8");
    std::wstring units = to_wide(text);
    std::vector<INPUT> inputs;
    inputs.reserve(units.size() * 2);
    for (wchar_t u : units) {
      inputs.push_back(unicode_key(u, false));
      inputs.push_back(unicode_key(u, true));
    }
    return send(inputs);
  }

  Status click_enter() override {
    std::vector<INPUT> inputs{virtual_key(VK_RETURN, false), virtual_key(VK_RETURN, true)};
    return send(inputs);
  }
};

}  // namespace

// Every key this synthesiser presses is released in the same call: none stays held.
Result<std::unique_ptr<KeyboardSynth>> create_keyboard_synth() {
  return std::unique_ptr<KeyboardSynth>(new WindowsKeyboardSynth());
}

}  // namespace parlivo::platform
