// Global hotkeys as the registrar knows them: a modifier mask and one physical key,
// with the key codes and the text form ("Control+Shift+Space") they are parsed from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace parlivo::platform {

namespace modifier {
inline constexpr uint32_t kAlt = 1;
inline constexpr uint32_t kControl = 8;
inline constexpr uint32_t kMeta = 64;  // the Windows / Super key
inline constexpr uint32_t kShift = 512;
}  // namespace modifier

// Physical key codes, in the order of the standard keyboard "code" names.
namespace key {
inline constexpr uint8_t kDigit0 = 5;
inline constexpr uint8_t kKeyA = 19;
inline constexpr uint8_t kShiftLeft = 60;
inline constexpr uint8_t kShiftRight = 61;
inline constexpr uint8_t kSpace = 62;
inline constexpr uint8_t kTab = 63;
inline constexpr uint8_t kNone = 255;
}  // namespace key

struct HotKey {
  uint32_t modifiers = 0;
  uint8_t key = key::kNone;

  // The registrar's identifier of the hotkey.
  uint32_t id() const { return modifiers * 65536u + key; }
  bool operator==(const HotKey &) const = default;
};

// The code name of a key ("KeyA", "Digit7", "Space", "F4"), or empty for an
// unknown code.
std::string_view key_code_name(uint8_t code);
// The code of a key name: a code name, or the short forms "A", "7", "Esc", ....
std::optional<uint8_t> key_code_from_name(std::string_view name);

// Parses "Control+Shift+Space": modifiers (Control/Ctrl, Alt/Option, Shift,
// Meta/Super/Command/Cmd/Win), then exactly one key, joined by "+".
Result<HotKey> parse_hotkey(std::string_view text);
// The text form that parse_hotkey reads back: "Control+Shift+Space",
// "Control+ShiftLeft".
std::string hotkey_text(const HotKey &hotkey);

// Registers global hotkeys with the desktop and reports their presses.
class HotKeyRegistrar {
 public:
  virtual ~HotKeyRegistrar() = default;
  virtual Status register_hotkey(const HotKey &hotkey) = 0;
  virtual Status unregister_hotkey(const HotKey &hotkey) = 0;
};

}  // namespace parlivo::platform
