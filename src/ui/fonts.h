// The fonts and the style of the windows. Each window has a Dear ImGui context of
// its own, and each context its own font atlas, loaded by load_fonts: the system's
// interface face (Segoe UI on Windows, DejaVu Sans where it has none; regular and
// bold) at the sizes below, with glyphs for every character of the
// interface texts in both languages.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace parlivo::ui {

// The faces one context draws with. Without the font files every face falls back
// to the toolkit's own font, so no pointer is ever null after load_fonts.
struct Fonts {
  ImFont *body = nullptr;     // 15: text, buttons (the context's default font)
  ImFont *small = nullptr;    // 12
  ImFont *status = nullptr;   // 16: the indicator's status line
  ImFont *symbol = nullptr;   // 23: large symbols such as the indicator's "×"
  ImFont *semibold = nullptr; // 15, bold: emphasis in body text
  ImFont *heading = nullptr;  // 23, bold ("Parlivo Semibold")
  ImFont *mono = nullptr;     // the toolkit's monospace font
};

// Where the faces come from: the first of the system's candidates whose regular
// file exists (platform/fonts.h), else its last.
struct FontFiles {
  std::filesystem::path regular;
  std::filesystem::path bold;
};
FontFiles default_font_files();

// Code point ranges (pairs, zero-terminated) covering ASCII, Latin-1, the Latin
// letters Romanian uses and every character of `texts`.
std::vector<ImWchar> glyph_ranges_for(const std::vector<std::string_view> &texts);
// The ranges for the interface text table, English and Romanian, built once.
const ImWchar *interface_glyph_ranges();

// Loads the faces into the current context's atlas and makes `body` its default
// font. Missing or unreadable files give the toolkit's font instead.
Fonts load_fonts(const FontFiles &files = default_font_files());

// The faces of the current context (set by load_fonts).
const Fonts &fonts();
// Drops what load_fonts kept for a context that is being destroyed.
void forget_fonts(ImGuiContext *context);

// The window look: spacing, padding, colours and the text sizes above.
void configure_style(ImGuiStyle &style, bool dark = true);

}  // namespace parlivo::ui
