// The dictation indicator: a small dark pill near the bottom centre of the screen
// that shows the recording (five live level bars, a status line, the shortcut and
// the elapsed time) and then the transcription (a spinner), with a "×" button that
// cancels the dictation. Its window never takes the keyboard focus.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "texts/texts.h"

namespace parlivo::ui {

// The values of the application state the indicator follows.
struct IndicatorInputs {
  std::string title;
  bool recording = false;
  bool finishing = false;
  bool audio_arriving = false;
  bool busy = false;
  bool cancelled = false;
  float level = 0;  // 0 to 1
  uint64_t recording_seconds = 0;
};

enum class IndicatorMode { Hidden = 0, Recording = 1, Transcribing = 2 };

struct IndicatorView {
  IndicatorMode mode = IndicatorMode::Hidden;
  std::string_view status;   // English; shown through localized_text
  std::string subtitle;      // the shortcut label while recording, else "Parlivo"
  std::string elapsed;       // "mm:ss" while recording, else empty
  std::array<float, 5> bars{};  // bar lengths in points while recording
  bool visible() const { return mode != IndicatorMode::Hidden; }
};

// Shown unless cancelled, while recording or while "Transcribing" with the runtime
// busy.
bool indicator_visible(const IndicatorInputs &in);
IndicatorView indicator_view(const IndicatorInputs &in, std::string_view shortcut_label);
// Minutes and seconds, each at least two digits: 7 → "00:07", 90 → "01:30".
std::string elapsed_text(uint64_t seconds);

inline constexpr int kIndicatorWidth = 350;
inline constexpr int kIndicatorHeight = 76;
inline constexpr const char *kIndicatorTitle = "Parlivo recording";

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point &) const = default;
};
// Centred horizontally, 160 points above the bottom; (465, 640) without a monitor size.
Point indicator_position(std::optional<Point> monitor_size);

// Colours (8-bit RGB).
struct Colour {
  int r, g, b;
};
inline constexpr Colour kPanelColour{25, 31, 43};
inline constexpr Colour kBarColour{77, 213, 160};
inline constexpr Colour kSpinnerColour{110, 172, 255};
inline constexpr Colour kSubtitleColour{180, 193, 211};

// Draws the view into the current ImGui frame, filling the whole display (the
// indicator window's own context). True when "×" was clicked.
bool draw_indicator_view(const IndicatorView &view, UiLanguage language);

}  // namespace parlivo::ui
