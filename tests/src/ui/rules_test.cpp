// The indicator's rule, the window-system rule for non-activating windows, and the
// glyph coverage of the fonts, as tables.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <set>

#include "texts/texts.h"
#include "ui/fonts.h"
#include "ui/image.h"
#include "ui/indicator.h"
#include "ui/non_activating.h"

namespace parlivo::ui {
namespace {

// One row of the table: the inputs, then what the view must hold for them. The inputs are filled
// by position, and the rows show the order: title, recording, release tail, audio arrived, busy,
// cancelled, level, seconds. Five neighbouring bools mean that a reordered field would still
// compile and quietly change the cases.
struct ViewCase {
  const char *name;
  IndicatorInputs in;
  IndicatorMode mode;
  const char *status;
  const char *subtitle;
  const char *elapsed;
};

// While recording, the flags choose the status and the shortcut label passed in comes back as the
// subtitle. Cancelling hides the indicator whatever else is set, and transcribing needs both the
// title and the busy flag. Minutes never roll over into hours: 90 seconds is "01:30", and 6001 =
// 100 * 60 + 1 is "100:01".
TEST(IndicatorRule, ModeStatusSubtitleAndTime) {
  const ViewCase cases[] = {
      {"idle", {"Ready", false, false, false, false, false, 0, 0}, IndicatorMode::Hidden, "", "", ""},
      {"microphone starting", {"Starting microphone…", true, false, false, false, false, 0, 0},
       IndicatorMode::Recording, "Starting microphone…", "Ctrl + Shift + Space", "00:00"},
      {"audio arriving", {"Listening", true, false, true, false, false, 0.3f, 7},
       IndicatorMode::Recording, "Start talking", "Ctrl + Shift + Space", "00:07"},
      {"release tail", {"Listening", true, true, true, false, false, 0.3f, 90},
       IndicatorMode::Recording, "Finishing recording…", "Ctrl + Shift + Space", "01:30"},
      // No audio yet wins over the tail.
      {"tail before audio", {"Listening", true, true, false, false, false, 0, 3},
       IndicatorMode::Recording, "Starting microphone…", "Ctrl + Shift + Space", "00:03"},
      {"transcribing", {"Transcribing", false, false, true, true, false, 0, 12},
       IndicatorMode::Transcribing, "Transcribing…", "Parlivo", ""},
      {"transcribing title but idle", {"Transcribing", false, false, false, false, false, 0, 0},
       IndicatorMode::Hidden, "", "", ""},
      {"busy with another title", {"Loading", false, false, false, true, false, 0, 0},
       IndicatorMode::Hidden, "", "", ""},
      {"cancelled recording", {"Listening", true, false, true, false, true, 0.5f, 2},
       IndicatorMode::Hidden, "", "", ""},
      {"cancelled transcription", {"Transcribing", false, false, false, true, true, 0, 0},
       IndicatorMode::Hidden, "", "", ""},
      {"an hour and more", {"Listening", true, false, true, false, false, 0, 6001},
       IndicatorMode::Recording, "Start talking", "Ctrl + Shift + Space", "100:01"},
  };
  for (const ViewCase &c : cases) {
    SCOPED_TRACE(c.name);
    IndicatorView v = indicator_view(c.in, "Ctrl + Shift + Space");
    EXPECT_EQ(v.mode, c.mode);
    // Visibility can be asked of the finished view or straight from the inputs; both answers have
    // to agree on every row.
    EXPECT_EQ(v.visible(), indicator_visible(c.in));
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.subtitle, c.subtitle);
    EXPECT_EQ(v.elapsed, c.elapsed);
  }
}

// Each bar grows linearly from 4 by its own gain: 11.25, 20, 25, 16.25 and 8.75. At level 0.5 the
// first bar is 4 + 0.5 * 11.25 = 9.625. Levels below 0 and NaN count as 0, so a bad level cannot
// reach the drawing as a length.
TEST(IndicatorRule, BarLengthsFollowTheLevel) {
  struct {
    float level;
    std::array<float, 5> bars;
  } cases[] = {
      {0.0f, {4, 4, 4, 4, 4}},
      {1.0f, {15.25f, 24, 29, 20.25f, 12.75f}},
      {0.5f, {9.625f, 14, 16.5f, 12.125f, 8.375f}},
      {7.0f, {15.25f, 24, 29, 20.25f, 12.75f}},  // limited to full level
      {-1.0f, {4, 4, 4, 4, 4}},
      {NAN, {4, 4, 4, 4, 4}},
  };
  for (const auto &c : cases) {
    IndicatorInputs in{"Listening", true, false, true, false, false, c.level, 0};
    IndicatorView v = indicator_view(in, "x");
    for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(v.bars[i], c.bars[i]) << c.level << " bar " << i;
  }
}

// The expected points are centred for a width of 350 and sit 160 above the bottom edge: (1920 -
// 350) / 2 = 785 and 1080 - 160 = 920. An unknown or zero screen size gives the same point as 1280
// by 800. The parentheses around Point keep the macro from splitting its arguments at the comma
// inside the braces.
TEST(IndicatorRule, Position) {
  EXPECT_EQ(indicator_position(Point{1920, 1080}), (Point{785, 920}));
  EXPECT_EQ(indicator_position(Point{1280, 800}), (Point{465, 640}));
  EXPECT_EQ(indicator_position(std::nullopt), (Point{465, 640}));
  EXPECT_EQ(indicator_position(Point{0, 0}), (Point{465, 640}));
}

// A window qualifies only when it is on top and has neither decorations nor a taskbar button.
// Click-through makes no difference to that, but it is enough by itself to show a window without
// activation.
TEST(NonActivatingRule, FlagsDecideTheWindowSetup) {
  using namespace window_flag;
  struct {
    const char *name;
    uint32_t flags;
    bool qualifies;
    bool override_redirect;
  } cases[] = {
      {"floating pop-up", kAlwaysOnTop, true, true},
      {"floating pop-up, visible, click-through", kAlwaysOnTop | kVisible | kClickThrough, true, true},
      {"decorated", kAlwaysOnTop | kDecorations, false, false},
      {"with a taskbar button", kAlwaysOnTop | kTaskbarButton, false, false},
      {"not on top", 0, false, false},
      {"ordinary window", kTaskbarButton | kDecorations, false, false},
      {"click-through only", kClickThrough, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qualifies_non_activating(c.flags), c.qualifies);
    X11WindowSetup s = x11_setup(c.flags);
    EXPECT_EQ(s.override_redirect, c.override_redirect);
    // The input hint is the exact opposite of override-redirect, while decorated and above simply
    // mirror their flags. An on-top window with decorations is therefore still above, though it
    // does not qualify.
    EXPECT_EQ(s.input_hint, !c.override_redirect);
    EXPECT_EQ(s.decorated, (c.flags & kDecorations) != 0);
    EXPECT_EQ(s.above, (c.flags & kAlwaysOnTop) != 0);
  }
  // Show mode: click-through and qualifying windows never activate; the others
  // activate when they were created with activation allowed.
  EXPECT_TRUE(show_without_activation(kActivate, kClickThrough | kDecorations | kTaskbarButton));
  EXPECT_TRUE(show_without_activation(kActivate, kAlwaysOnTop));
  // This pair has the same window flags and differs only in kActivate, so here that flag alone
  // decides.
  EXPECT_FALSE(show_without_activation(kActivate, kDecorations | kTaskbarButton));
  EXPECT_TRUE(show_without_activation(0, kDecorations | kTaskbarButton));
  // Getting decorations takes the rule away; losing them gives it back.
  EXPECT_FALSE(x11_setup(kAlwaysOnTop | kDecorations).override_redirect);
  EXPECT_TRUE(x11_setup(kAlwaysOnTop).override_redirect);
}

// The ranges are pairs of first and last code point, both inclusive, and a first value of 0 ends
// the list.
bool covered(const ImWchar *ranges, uint32_t cp) {
  for (const ImWchar *r = ranges; r[0] != 0; r += 2) {
    if (cp >= r[0] && cp <= r[1]) return true;
  }
  return false;
}

// Gathers the code points of both languages into a set, then checks them twice: against the ranges
// requested, and against the glyphs the built fonts really hold.
TEST(Fonts, GlyphRangesCoverEveryInterfaceText) {
  const ImWchar *ranges = interface_glyph_ranges();
  std::set<uint32_t> seen;
  for (const auto &[english, romanian] : text_table()) {
    for (std::string_view s : {english, romanian}) {
      for (size_t i = 0; i < s.size();) {
        // Unsigned matters: as a signed char, a byte from 0x80 up would be negative and pass for
        // one-byte ASCII.
        unsigned char c = s[i];
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The mask strips the length bits of the lead byte, and each following byte adds six bits.
        // For C8 98, 0xC8 & 0x1F is 8, and (8 << 6) | 0x18 gives 0x218. The table's texts must be
        // valid UTF-8, since nothing here checks for a cut sequence.
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        seen.insert(cp);
        i += len;
      }
    }
  }
  // These are required even if no text in the table uses them at the moment, among them the
  // Romanian S and T with comma below.
  for (uint32_t cp : {0x0218u, 0x0219u, 0x021Au, 0x021Bu, 0x0102u, 0x0103u, 0x00C2u, 0x00E2u,
                      0x00CEu, 0x00EEu, 0x00D7u, 0x2026u, 0x00B7u, 0x2019u})
    seen.insert(cp);
  for (uint32_t cp : seen) EXPECT_TRUE(covered(ranges, cp)) << std::hex << cp;

  // DejaVu has a glyph for every one of them.
  ImGuiContext *ctx = ImGui::CreateContext();
  Fonts f = load_fonts();
  ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
  // When the font files are missing, the fonts all fall back to one; different pointers show that
  // real files were loaded.
  ASSERT_NE(f.body, f.mono) << "DejaVu Sans is missing";
  for (uint32_t cp : seen) {
    if (cp < 0x20) continue;
    // The plain lookup would return the substitute glyph for a missing one and hide the gap; this
    // one returns null.
    EXPECT_NE(f.body->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr) << std::hex << cp;
    EXPECT_NE(f.heading->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr) << std::hex << cp;
  }
  // The fonts live in the context's atlas, so they are forgotten before the context is destroyed.
  forget_fonts(ctx);
  ImGui::DestroyContext(ctx);
}

TEST(Fonts, MissingFilesFallBackToTheToolkitFont) {
  ImGuiContext *ctx = ImGui::CreateContext();
  Fonts f = load_fonts({"/nonexistent/a.ttf", "/nonexistent/b.ttf"});
  EXPECT_TRUE(ImGui::GetIO().Fonts->Build());
  EXPECT_NE(f.heading, nullptr);
  EXPECT_EQ(f.heading, f.mono);
  // Indexing and taking the address yields the pointer itself, so this checks that fonts() hands
  // out what load_fonts returned.
  EXPECT_EQ(&fonts().heading[0], f.heading);
  forget_fonts(ctx);
  ImGui::DestroyContext(ctx);
}

TEST(Icon, StoredPictureDecodesToRgba) {
  auto image = decode_png(icon_png());
  ASSERT_TRUE(image) << image.error().to_string();
  EXPECT_EQ(image->width, 1024);
  EXPECT_EQ(image->height, 1024);
  ASSERT_EQ(image->pixels.size(), 1024u * 1024 * 4);
  // Pixels are stored row by row, four bytes each, so (430, 430) starts at (430 * 1024 + 430) * 4
  // = 1763000. The size assertion above keeps these lookups in bounds.
  auto px = [&](int x, int y) { return &image->pixels[(static_cast<size_t>(y) * 1024 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);           // transparent corner
  EXPECT_EQ(px(512, 900)[3], 255);     // opaque square
  EXPECT_GT(px(430, 430)[0], 200);     // a cream bar
  EXPECT_LT(px(100, 512)[0], 60);      // deep green

  // Begins like the PNG signature and then departs from it, so decoding must end in an error
  // value.
  const unsigned char junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  auto bad = decode_png(junk);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("cannot decode the picture"), std::string::npos);
}

}  // namespace
}  // namespace parlivo::ui
