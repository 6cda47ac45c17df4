/*
 * Finds the interface font files, loads them into the current Dear ImGui context's atlas and sets
 * a style's spacing and colours. load_fonts reads both files, adds the faces with glyph ranges
 * built from the interface texts, and keeps the result under the context, where fonts() finds it
 * during drawing. The same context must therefore be current in both calls, and forget_fonts has
 * to run when it is destroyed, or stale font pointers stay behind.
 */
#include "ui/fonts.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "platform/fonts.h"
#include "texts/texts.h"

namespace parlivo::ui {
namespace {

constexpr float kBody = 15, kSmall = 12, kStatus = 16, kLarge = 23;

// A map keeps its elements in place, so a reference from fonts() survives loads for other contexts
// and lasts until forget_fonts erases its entry.
std::map<ImGuiContext *, Fonts> &fonts_by_context() {
  static std::map<ImGuiContext *, Fonts> m;
  return m;
}

// Decodes UTF-8 leniently: a malformed byte stands for itself.
void add_code_points(std::string_view s, std::set<uint32_t> &out) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. For ș (0xC8 0x99), 0xC8 >> 5 is 6, so len is 2; masking with
    // 0x1F leaves 8, and (8 << 6) | 0x19 gives 0x219.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    // A sequence cut short by the end of the text must not be read past it.
    if (i + len > s.size()) len = 1, cp = c;
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.insert(cp);
    i += len;
  }
}

bool read_file(const std::filesystem::path &path, std::vector<char> &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !out.empty();
}

// Adds one face from file bytes; the atlas takes a copy it owns.
ImFont *add_face(ImFontAtlas &atlas, const std::vector<char> &bytes, float size) {
  if (bytes.empty()) return nullptr;
  // The atlas frees this block with the toolkit's allocator, so it has to come from IM_ALLOC.
  void *copy = IM_ALLOC(bytes.size());
  std::copy(bytes.begin(), bytes.end(), static_cast<char *>(copy));
  ImFontConfig config;
  config.FontDataOwnedByAtlas = true;
  config.OversampleH = 2;
  return atlas.AddFontFromMemoryTTF(copy, static_cast<int>(bytes.size()), size, &config,
                                    interface_glyph_ranges());
}

ImVec4 rgb(int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }

}  // namespace

FontFiles default_font_files() {
  std::vector<platform::FontFaceFiles> candidates = platform::interface_font_candidates();
  for (const platform::FontFaceFiles &c : candidates) {
    // With an error_code, a path that cannot be examined counts as absent instead of throwing, and
    // the search moves on.
    std::error_code ec;
    if (std::filesystem::is_regular_file(c.regular, ec)) return {c.regular, c.bold};
  }
  if (candidates.empty()) return {};
  return {candidates.back().regular, candidates.back().bold};
}

std::vector<ImWchar> glyph_ranges_for(const std::vector<std::string_view> &texts) {
  std::set<uint32_t> points;
  for (uint32_t c = 0x20; c <= 0x17F; ++c) points.insert(c);  // ASCII, Latin-1, Latin Extended-A
  for (uint32_t c = 0x218; c <= 0x21B; ++c) points.insert(c);  // Ș ș Ț ț
  for (uint32_t c : {0x2013u, 0x2014u, 0x2018u, 0x2019u, 0x201Cu, 0x201Du, 0x201Eu, 0x2022u,
                     0x2026u, 0x2192u, 0xFFFDu})
    points.insert(c);
  for (std::string_view t : texts) add_code_points(t, points);
  std::vector<ImWchar> ranges;
  // The set is sorted, so neighbours merge into one pair: 0x218 to 0x21B becomes (0x218, 0x21B). A
  // run that starts within 16 bits but passes 0xFFFF is cut there.
  for (auto it = points.begin(); it != points.end();) {
    uint32_t first = *it, last = *it;
    for (++it; it != points.end() && *it == last + 1; ++it) last = *it;
    if (first > 0xFFFF) continue;  // outside what the toolkit's 16-bit ranges hold
    ranges.push_back(static_cast<ImWchar>(first));
    ranges.push_back(static_cast<ImWchar>(std::min<uint32_t>(last, 0xFFFF)));
  }
  ranges.push_back(0);
  return ranges;
}

const ImWchar *interface_glyph_ranges() {
  // The atlas keeps only the pointer until it is built, so the ranges must outlive the load; the
  // static vector sees to that.
  static const std::vector<ImWchar> ranges = [] {
    std::vector<std::string_view> texts;
    for (const auto &[english, romanian] : text_table()) {
      texts.push_back(english);
      texts.push_back(romanian);
    }
    return glyph_ranges_for(texts);
  }();
  return ranges.data();
}

Fonts load_fonts(const FontFiles &files) {
  ImGuiIO &io = ImGui::GetIO();
  ImFontAtlas &atlas = *io.Fonts;
  // Drops the faces of an earlier load, so font pointers taken before this call are no longer
  // valid.
  atlas.Clear();
  std::vector<char> regular, bold;
  read_file(files.regular, regular);
  if (!read_file(files.bold, bold)) bold = regular;
  Fonts f;
  f.body = add_face(atlas, regular, kBody);
  f.small = add_face(atlas, regular, kSmall);
  f.status = add_face(atlas, regular, kStatus);
  f.symbol = add_face(atlas, regular, kLarge);
  f.semibold = add_face(atlas, bold, kBody);
  f.heading = add_face(atlas, bold, kLarge);
  f.mono = atlas.AddFontDefault();
  for (ImFont **face : {&f.body, &f.small, &f.status, &f.symbol, &f.semibold, &f.heading}) {
    if (*face == nullptr) *face = f.mono;
  }
  io.FontDefault = f.body;
  fonts_by_context()[ImGui::GetCurrentContext()] = f;
  return f;
}

const Fonts &fonts() {
  static const Fonts none;
  auto &m = fonts_by_context();
  auto it = m.find(ImGui::GetCurrentContext());
  return it == m.end() ? none : it->second;
}

void forget_fonts(ImGuiContext *context) { fonts_by_context().erase(context); }

void configure_style(ImGuiStyle &style, bool dark) {
  // The preset fills the whole colour table, so it has to come before the overrides below.
  if (dark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  style.ItemSpacing = ImVec2(10, 10);
  style.FramePadding = ImVec2(12, 7.5f);  // 15-point text in a 30-point-high widget
  style.WindowRounding = 0;
  style.FrameRounding = 4;
  ImVec4 *c = style.Colors;
  ImVec4 selection = rgb(0, 105, 225);
  ImVec4 white(1, 1, 1, 1);
  c[ImGuiCol_TextSelectedBg] = selection;
  c[ImGuiCol_Header] = selection;
  c[ImGuiCol_HeaderActive] = selection;
  c[ImGuiCol_ButtonActive] = selection;
  c[ImGuiCol_CheckMark] = white;
  c[ImGuiCol_NavHighlight] = white;
  c[ImGuiCol_WindowBg] = dark ? rgb(24, 24, 24) : rgb(240, 240, 243);
  c[ImGuiCol_ChildBg] = dark ? rgb(32, 32, 32) : rgb(255, 255, 255);
  c[ImGuiCol_PopupBg] = dark ? rgb(32, 32, 32) : rgb(255, 255, 255);
}

}  // namespace parlivo::ui
