/*
 * Turns a transcript into keystrokes: blank text ends the call early, the rest is cleaned one code
 * point at a time and handed to a keyboard synthesiser, and Enter follows only after the typing
 * succeeded.
 */
#include "runtime/typing.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

namespace parlivo {
namespace {

bool only_white_space(std::string_view text) {
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t *>(text.data()), i, static_cast<int32_t>(text.size()),
            c);
    // U8_NEXT has already moved i past the code point and gives a negative c for ill-formed UTF-8,
    // which counts as text here. Empty input never enters the loop and so counts as white space.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

}  // namespace

bool has_text_to_type(std::string_view text) { return !only_white_space(text); }

std::string typeable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t *>(text.data()), i, static_cast<int32_t>(text.size()),
            c);
    // Ill-formed bytes are treated like control characters, so they too become spaces.
    int type = c < 0 ? static_cast<int>(U_CONTROL_CHAR) : static_cast<int>(u_charType(c));
    if (type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) {
      // Each character is replaced on its own, without merging: "a\r\nb" becomes "a", two spaces,
      // "b".
      out.push_back(' ');
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

Status type_text(std::string_view text, bool press_enter, platform::KeyboardSynth *synth) {
  if (!has_text_to_type(text)) return {};
  // Owns a synthesiser created here until the function returns; one passed in stays the caller's.
  std::unique_ptr<platform::KeyboardSynth> own;
  if (synth == nullptr) {
    Result<std::unique_ptr<platform::KeyboardSynth>> created = platform::create_keyboard_synth();
    if (!created) return std::move(created).error();
    own = std::move(created).value();
    synth = own.get();
  }
  if (Status typed = synth->type_text(typeable_text(text)); !typed) return typed;
  if (press_enter) return synth->click_enter();
  return {};
}

}  // namespace parlivo
