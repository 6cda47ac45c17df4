// Synthetic keyboard input into whatever window has the keyboard focus.
#pragma once

#include <memory>
#include <string_view>

#include "error.h"

namespace parlivo::platform {

class KeyboardSynth {
 public:
  // Releases any key the synthesiser still holds down.
  virtual ~KeyboardSynth() = default;
  // Delivers every character of the UTF-8 text, in order, as keyboard input.
  virtual Status type_text(std::string_view text) = 0;
  // One press and one release of the Enter key.
  virtual Status click_enter() = 0;
};

// A synthesiser with default settings, or an error when synthetic input is not
// available (no desktop to type into).
Result<std::unique_ptr<KeyboardSynth>> create_keyboard_synth();

}  // namespace parlivo::platform
