// Typing a finished transcript into the focused window.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "platform/keyboard_synth.h"

namespace parlivo {

// The text as it is typed: line breaks and other control characters become
// spaces, so a transcript can never press Enter (or Tab, or Escape) by itself.
std::string typeable_text(std::string_view text);

// Whether type_text would type anything: the text holds more than white space.
bool has_text_to_type(std::string_view text);

// Types the text with the given synthesiser (a fresh one from the platform when
// null), then Enter when press_enter is set. A text that is empty after
// trimming white space types nothing and presses nothing.
Status type_text(std::string_view text, bool press_enter,
                 platform::KeyboardSynth *synth = nullptr);

}  // namespace parlivo
