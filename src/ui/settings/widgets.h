// The settings window's drawing helpers over Dear ImGui. Every English text goes
// through localized_text here; the visible part of a label is the localized text and
// its ImGui identifier stays the English text, so that the widget keeps its identity
// (and its collapsed or open state) in both languages.
//
// A drawing recorder, when one is installed, is told every text shown and the
// rectangle of every interactive item, by English text or identifier.
#pragma once

#include <imgui.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "texts/texts.h"

namespace parlivo::widgets {

// Fonts of the text kinds; a null font is the current one.
struct TextFonts {
  ImFont *small = nullptr;     // 12 points
  ImFont *semibold = nullptr;  // body size, semibold face
  ImFont *heading = nullptr;   // 23 points, semibold face
};
void set_text_fonts(const TextFonts &fonts);

// Colours that the window style does not carry.
inline constexpr ImU32 kAccent = IM_COL32(0, 105, 225, 255);
inline constexpr ImU32 kErrorText = IM_COL32(240, 90, 80, 255);
inline constexpr ImU32 kPanelFill = IM_COL32(24, 24, 24, 255);
inline constexpr ImU32 kCardFill = IM_COL32(32, 32, 32, 255);
inline constexpr float kMinWidgetHeight = 30;

// What one frame showed; for tests.
struct DrawRecord {
  struct Text {
    std::string english;  // the source text; empty for a text shown as it is
    std::string shown;
  };
  std::vector<Text> texts;
  // Interactive items by English text or identifier: screen rectangle and whether
  // the item was enabled. A later item with the same name replaces an earlier one.
  struct Item {
    ImVec2 min, max;
    bool enabled = true;
    bool in_page = false;  // inside the scrolling page area
  };
  std::map<std::string, Item> items;
  ImVec2 page_min, page_max;  // the page area's visible rectangle
};
// Installs (or with null removes) the recorder the helpers report to.
void set_draw_record(DrawRecord *record);

// The scrolling page area of the window: begins after its child window has begun,
// ends before it ends.
void begin_page_area();
void end_page_area();

// The localized text of `english`, noted as shown.
std::string_view tr(UiLanguage lang, std::string_view english);
// "shown##english": an ImGui label with a stable identifier.
std::string label_id(UiLanguage lang, std::string_view english);
// Notes a text shown as it is by a widget of its own.
void note_as_is(std::string_view text);
// Notes the last item under `name`.
void note_item(std::string_view name);
// Notes part of the last item (its enabled state) under `name`.
void note_rect(std::string_view name, ImVec2 min, ImVec2 max);

enum class TextKind { Label, Small, Semibold, Heading, Error };
ImFont *font_of(TextKind kind);

// One text made of pieces: English texts to localize and texts shown as they are
// ("Channel" and " 2"). Each piece is noted on its own.
struct Piece {
  std::string_view text;
  bool translate = true;
};
inline Piece as_is(std::string_view text) { return Piece{text, false}; }
void text_of(TextKind kind, UiLanguage lang, std::initializer_list<Piece> pieces);
// The localized text without noting it, for measuring.
std::string joined(UiLanguage lang, std::initializer_list<Piece> pieces);

void label(UiLanguage lang, std::string_view english);
void small_text(UiLanguage lang, std::string_view english);
void semibold_text(UiLanguage lang, std::string_view english);
void heading(UiLanguage lang, std::string_view english);
void error_label(UiLanguage lang, std::string_view english);
// Texts shown as they are: numbers, names, paths, transcripts.
void raw_label(std::string_view text);
void raw_small(std::string_view text);
void raw_semibold(std::string_view text);
void raw_heading(std::string_view text);
// A localized message whose head (before the first ": ") may be a table text while
// the rest is a system's or a library's own text, or a table text of its own.
void message_label(UiLanguage lang, std::string_view message);
std::string localized_message(UiLanguage lang, std::string_view message);

// Width of a text in the current font.
float text_width(std::string_view text, ImFont *font = nullptr);
// Width a button with this text takes.
float button_width(std::string_view text, float min_width = 0);

// At least 30 points high. The item is noted under `name`, or its English text.
bool button(UiLanguage lang, std::string_view english, bool enabled = true,
            ImVec2 min_size = ImVec2(0, 0), std::string_view name = {});
// White text on the accent fill.
bool primary_button(UiLanguage lang, std::string_view english, bool enabled = true,
                    std::string_view name = {});
bool checkbox(UiLanguage lang, std::string_view english, bool *value, bool enabled = true);
// A collapsible section; its state lives in ImGui's memory.
bool collapsing(UiLanguage lang, std::string_view english, std::string_view name = {});
// Hover text for the last item.
void hover_text(UiLanguage lang, std::string_view english);
// A rotating arc of `size` points.
void spinner(float size);
// An item spacing of `points` vertically.
void space(float points);

// A horizontal row that wraps: before each item of `width`, puts it beside the
// previous one when it fits in the row, else on a new line.
class FlowRow {
 public:
  FlowRow();
  void next(float width);

 private:
  bool first_ = true;
  float right_;
};

// Puts the next items of total `width` (item spacing included) at the right edge of
// the current row.
void align_right(float width);

// A child window as tall as its content (measured in the previous frame), at least
// `min_height`; `fill` 0 leaves it unfilled.
void begin_fitted(const char *id, ImVec2 padding, ImU32 fill, bool border, float rounding,
                  float min_height = 0);
void end_fitted();

// A card: framed, 16 points of inner margin, corners rounded by 8, the card fill.
void begin_card(const char *id);
void end_card();
// Whether a card changed its height since the last call: the frame should be drawn
// once more.
bool take_layout_changed();

}  // namespace parlivo::widgets
