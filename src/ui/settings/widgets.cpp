/*
 * Wraps Dear ImGui widgets so that text is given in English, shown in the chosen language and,
 * when a draw record is set, noted there along with the rectangles of named items. Fonts, record
 * and layout state are plain globals without a lock, so these calls belong on the drawing thread.
 * Fitted areas come in nested pairs of begin and end calls: the end measures the content, and the
 * next frame's begin uses that height. A changed height raises a flag that the window reads to ask
 * for a repaint.
 */
#include "ui/settings/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace parlivo::widgets {
namespace {

// A null font means the text is drawn in whichever font is current.
TextFonts g_fonts;
// Not owned: it must outlive its use here or be replaced with null, which turns recording off.
DrawRecord *g_record = nullptr;

// What end_fitted needs to store a height. The storage is the parent window's, taken before the
// child begins, because the child has a storage of its own.
struct OpenCard {
  ImGuiStorage *storage;
  ImGuiID key;
  float padding;
};
// A stack, since a fitted area may sit inside another; the last one begun ends first.
std::vector<OpenCard> g_cards;
bool g_layout_changed = false;
// Set only between begin_page_area and end_page_area; otherwise in_page is false.
ImGuiWindow *g_page = nullptr;

// Climbs from the current window through its parents, so an item in a card nested inside the page
// counts as in the page.
bool in_page() {
  for (ImGuiWindow *w = ImGui::GetCurrentWindow(); w != nullptr; w = w->ParentWindow) {
    if (w == g_page) return true;
  }
  return false;
}

void note_text(std::string_view english, std::string_view shown) {
  if (g_record) g_record->texts.push_back({std::string(english), std::string(shown)});
}

// TextUnformatted prints a percent sign as it is and takes an end pointer, so the view needs no
// terminating null. A wrap position of 0 means the right edge of the content area.
void wrapped(std::string_view shown, ImFont *font, const ImU32 *colour = nullptr) {
  if (font) ImGui::PushFont(font);
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopTextWrapPos();
  if (colour) ImGui::PopStyleColor();
  if (font) ImGui::PopFont();
}

// BeginDisabled changes these flags and EndDisabled restores them, so an item must be noted before
// EndDisabled or it would be recorded as enabled.
bool current_item_enabled() {
  return (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
}

}  // namespace

void set_text_fonts(const TextFonts &fonts) { g_fonts = fonts; }

void set_draw_record(DrawRecord *record) { g_record = record; }

// A text without a translation comes back as a view of the argument itself, so the result must not
// outlive it.
std::string_view tr(UiLanguage lang, std::string_view english) {
  std::string_view shown = localized_text(lang, english);
  note_text(english, shown);
  return shown;
}

std::string label_id(UiLanguage lang, std::string_view english) {
  std::string id(tr(lang, english));
  // ImGui hides what follows "##" but hashes the whole string. The id therefore changes with the
  // language; in English "Quit" becomes "Quit##Quit".
  id += "##";
  id += english;
  return id;
}

// An empty English text in the record marks one that was not translated.
void note_as_is(std::string_view text) { note_text({}, text); }

// Refers to the item submitted last, so it must directly follow the widget it names.
void note_item(std::string_view name) {
  note_rect(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void begin_page_area() {
  g_page = ImGui::GetCurrentWindow();
  if (g_record) {
    g_record->page_min = g_page->Pos;
    g_record->page_max = ImVec2(g_page->Pos.x + g_page->Size.x, g_page->Pos.y + g_page->Size.y);
  }
}

void end_page_area() { g_page = nullptr; }

ImFont *font_of(TextKind kind) {
  switch (kind) {
    case TextKind::Small: return g_fonts.small;
    case TextKind::Semibold: return g_fonts.semibold;
    case TextKind::Heading: return g_fonts.heading;
    // Label and Error have no font of their own.
    default: return nullptr;
  }
}

std::string joined(UiLanguage lang, std::initializer_list<Piece> pieces) {
  std::string out;
  // Records nothing, unlike text_of: joining serves to measure, and the text would otherwise be
  // noted twice.
  for (const Piece &p : pieces) out += p.translate ? localized_text(lang, p.text) : p.text;
  return out;
}

void text_of(TextKind kind, UiLanguage lang, std::initializer_list<Piece> pieces) {
  std::string shown;
  for (const Piece &p : pieces) {
    if (p.translate) {
      shown += tr(lang, p.text);
    } else {
      note_text({}, p.text);
      shown += p.text;
    }
  }
  wrapped(shown, font_of(kind), kind == TextKind::Error ? &kErrorText : nullptr);
}

void note_rect(std::string_view name, ImVec2 min, ImVec2 max) {
  if (g_record) {
    // Items are keyed by name, so a second item with the same name replaces the first.
    g_record->items[std::string(name)] = DrawRecord::Item{min, max, current_item_enabled(), in_page()};
  }
}

void label(UiLanguage lang, std::string_view english) { wrapped(tr(lang, english), nullptr); }
void small_text(UiLanguage lang, std::string_view english) { wrapped(tr(lang, english), g_fonts.small); }
void semibold_text(UiLanguage lang, std::string_view english) {
  wrapped(tr(lang, english), g_fonts.semibold);
}
void heading(UiLanguage lang, std::string_view english) { wrapped(tr(lang, english), g_fonts.heading); }
void error_label(UiLanguage lang, std::string_view english) {
  wrapped(tr(lang, english), nullptr, &kErrorText);
}

void raw_label(std::string_view text) {
  note_text({}, text);
  wrapped(text, nullptr);
}
void raw_small(std::string_view text) {
  note_text({}, text);
  wrapped(text, g_fonts.small);
}
void raw_semibold(std::string_view text) {
  note_text({}, text);
  wrapped(text, g_fonts.semibold);
}
void raw_heading(std::string_view text) {
  note_text({}, text);
  wrapped(text, g_fonts.heading);
}

std::string localized_message(UiLanguage lang, std::string_view message) {
  std::string_view whole = localized_text(lang, message);
  // An unchanged data pointer means no translation was found for the whole message. Only then, and
  // only for Romanian, is it split.
  if (whole.data() != message.data() || lang != UiLanguage::Romanian) return std::string(whole);
  // Splits at the first colon only: "A: B: C" is looked up as "A" and "B: C", and a part without a
  // translation stays as it is.
  size_t colon = message.find(": ");
  if (colon == std::string_view::npos) return std::string(message);
  std::string out(localized_text(lang, message.substr(0, colon)));
  // The rest is translated too when it is a table text as a whole (a rule of ours).
  out += ": ";
  out += localized_text(lang, message.substr(colon + 2));
  return out;
}

void message_label(UiLanguage lang, std::string_view message) {
  std::string shown = localized_message(lang, message);
  note_text(message, shown);
  wrapped(shown, nullptr);
}

float text_width(std::string_view text, ImFont *font) {
  if (font) ImGui::PushFont(font);
  float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  if (font) ImGui::PopFont();
  return w;
}

float button_width(std::string_view text, float min_width) {
  // A text 40 wide with padding of 4 needs 48; a minimum of 90 raises that to 90.
  return std::max(min_width, text_width(text) + 2 * ImGui::GetStyle().FramePadding.x);
}

bool button(UiLanguage lang, std::string_view english, bool enabled, ImVec2 min_size,
            std::string_view name) {
  std::string id = label_id(lang, english);
  ImVec2 size(std::max(min_size.x, 0.0f), std::max(min_size.y, kMinWidgetHeight));
  // A width of 0 lets ImGui fit the button to its text. A given minimum is widened here when the
  // translation needs more, so it is never cut off.
  if (size.x > 0) size.x = button_width(localized_text(lang, english), size.x);
  ImGui::BeginDisabled(!enabled);
  bool clicked = ImGui::Button(id.c_str(), size);
  note_item(name.empty() ? english : name);
  ImGui::EndDisabled();
  return clicked && enabled;
}

bool primary_button(UiLanguage lang, std::string_view english, bool enabled,
                    std::string_view name) {
  ImGui::PushStyleColor(ImGuiCol_Button, kAccent);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(30, 125, 240, 255));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(0, 85, 190, 255));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
  bool clicked = button(lang, english, enabled, ImVec2(0, 0), name);
  // Must match the four colours pushed above, or the style would leak into later widgets.
  ImGui::PopStyleColor(4);
  return clicked;
}

bool checkbox(UiLanguage lang, std::string_view english, bool *value, bool enabled) {
  std::string id = label_id(lang, english);
  ImGui::BeginDisabled(!enabled);
  bool changed = ImGui::Checkbox(id.c_str(), value);
  note_item(english);
  ImGui::EndDisabled();
  return changed && enabled;
}

bool collapsing(UiLanguage lang, std::string_view english, std::string_view name) {
  std::string id = label_id(lang, english);
  bool open = ImGui::CollapsingHeader(id.c_str());
  note_item(name.empty() ? english : name);
  return open;
}

void hover_text(UiLanguage lang, std::string_view english) {
  std::string_view shown = localized_text(lang, english);
  // Recorded in each frame, not just while the tooltip is showing.
  if (g_record) note_text(english, shown);
  // Concerns the item drawn just before. The flag lets disabled items show their tooltip too.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%.*s", static_cast<int>(shown.size()), shown.data());
  }
}

void spinner(float size) {
  ImVec2 pos = ImGui::GetCursorScreenPos();
  // Reserves the square in the layout, since the draw list calls below do not move the cursor.
  ImGui::Dummy(ImVec2(size, size));
  ImDrawList *draw = ImGui::GetWindowDrawList();
  // The 3 leaves room for the stroke, which reaches 1.25 beyond the radius: a size of 24 gives a
  // radius of 9.
  float radius = size * 0.5f - 3;
  ImVec2 centre(pos.x + size * 0.5f, pos.y + size * 0.5f);
  // Six radians per second is a full turn in a little over a second. The angle comes from the
  // clock, so speed does not depend on the frame rate.
  float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  draw->PathClear();
  constexpr int kSegments = 24;
  for (int i = 0; i <= kSegments; ++i) {
    // The points span 1.5 pi, three quarters of a circle; the open quarter makes the turning
    // visible.
    float a = start + i * (1.5f * IM_PI / kSegments);
    draw->PathLineTo(ImVec2(centre.x + std::cos(a) * radius, centre.y + std::sin(a) * radius));
  }
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.5f);
}

// ImGui adds its item spacing after the dummy, so that is taken off first: 16 points with spacing
// of 8 make a dummy of 8.
void space(float points) { ImGui::Dummy(ImVec2(0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y))); }

// The right edge is fixed here, so the row must be created where its first item will start.
FlowRow::FlowRow()
    : right_(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {}

void FlowRow::next(float width) {
  if (!first_) {
    float x = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
    // If the last item ends at 200, with spacing of 8 and a width of 50, the next one reaches 258
    // and stays on the line when the edge is at 300. Otherwise ImGui's normal line break stands.
    if (x + width <= right_) ImGui::SameLine();
  }
  first_ = false;
}

void align_right(float width) {
  ImGui::SameLine();
  float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  float x = right - width;
  // With too little room the item stays right after the previous one instead of overlapping it.
  if (x > ImGui::GetCursorScreenPos().x) ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
}

void begin_fitted(const char *id, ImVec2 padding, ImU32 fill, bool border, float rounding,
                  float min_height) {
  ImGuiStorage *storage = ImGui::GetStateStorage();
  ImGuiID key = ImGui::GetID(id);
  // Uses the height stored by an earlier frame, or a one-row guess the first time; min_height
  // limits only what is shown, not what is stored.
  float height = std::max(storage->GetFloat(key, kMinWidgetHeight + 12), std::max(min_height, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, fill);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::BeginChild(id, ImVec2(0, height), border,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                        ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  g_cards.push_back({storage, key, padding.y});
}

void end_fitted() {
  OpenCard card = g_cards.back();
  g_cards.pop_back();
  // The cursor already includes a gap after the last item, which is replaced by the bottom
  // padding. With padding 12, one item of 20 and spacing 8, the cursor is at 40 and the height is
  // 40 - 8 + 12 = 44. It must be read before EndChild.
  float content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + card.padding;
  // A child scrolled out of view lays nothing out: its height stays as measured.
  bool measured = !ImGui::GetCurrentWindow()->SkipItems;
  ImGui::EndChild();
  float stored = card.storage->GetFloat(card.key, kMinWidgetHeight + 12);
  // Differences up to half a pixel are ignored, so rounding cannot cause endless repaints.
  if (measured && std::fabs(content - stored) > 0.5f) {
    card.storage->SetFloat(card.key, content);
    g_layout_changed = true;
  }
}

void begin_card(const char *id) { begin_fitted(id, ImVec2(16, 16), kCardFill, true, 8); }
void end_card() { end_fitted(); }

// Reading clears the flag, so one change leads to one repaint request.
bool take_layout_changed() {
  bool changed = g_layout_changed;
  g_layout_changed = false;
  return changed;
}

}  // namespace parlivo::widgets
