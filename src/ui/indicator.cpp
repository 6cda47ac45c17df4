/*
 * Decides whether the recording indicator shows, what it says and where it sits, and draws it.
 * indicator_view turns the inputs into plain texts and bar heights without touching the toolkit;
 * draw_indicator_view paints such a view in the current context and returns whether the cancel
 * button was clicked, leaving the action to its caller. It takes its faces from fonts(), so
 * load_fonts must have run for that context first.
 */
#include "ui/indicator.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>

#include "ui/fonts.h"

namespace parlivo::ui {
namespace {

constexpr float kBarScale[5] = {0.45f, 0.8f, 1.0f, 0.65f, 0.35f};

ImU32 colour(Colour c, float alpha = 1.0f) {
  return IM_COL32(c.r, c.g, c.b, static_cast<int>(alpha * 255));
}

// The arc is worked out from the clock alone, so nothing is kept between frames. It turns once in
// about 1.05 seconds (2π / 6) while its length swings between a quarter and three quarters of a
// circle.
void draw_spinner(ImDrawList *dl, ImVec2 centre, float size) {
  float radius = size / 2 - 2;
  float t = static_cast<float>(ImGui::GetTime());
  float start = std::fmod(t * 6.0f, 2 * 3.14159265f);
  float sweep = 3.14159265f * (1.0f + 0.5f * std::sin(t * 2.0f));
  dl->PathArcTo(centre, radius, start, start + sweep, 32);
  dl->PathStroke(colour(kSpinnerColour), false, 3.0f);
}

}  // namespace

bool indicator_visible(const IndicatorInputs &in) {
  // Cancelling hides the indicator at once, even while the runtime is still recording or busy.
  if (in.cancelled) return false;
  return in.recording || (in.title == "Transcribing" && in.busy);
}

// Minutes are not folded into hours: 75 gives "01:15" and 6000 gives "100:00".
std::string elapsed_text(uint64_t seconds) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                static_cast<unsigned long long>(seconds % 60));
  return buf;
}

IndicatorView indicator_view(const IndicatorInputs &in, std::string_view shortcut_label) {
  IndicatorView v;
  if (!indicator_visible(in)) return v;
  v.mode = in.recording ? IndicatorMode::Recording : IndicatorMode::Transcribing;
  // The order matters: a recording without audio yet says so even when finishing, and finishing is
  // tested before plain recording because both can be set at once. The texts stay English here and
  // are translated when drawn.
  if (in.recording && !in.audio_arriving) {
    v.status = "Starting microphone…";
  } else if (in.finishing) {
    v.status = "Finishing recording…";
  } else if (in.recording) {
    v.status = "Start talking";
  } else {
    v.status = "Transcribing…";
  }
  if (v.mode == IndicatorMode::Recording) {
    v.subtitle = std::string(shortcut_label);
    v.elapsed = elapsed_text(in.recording_seconds);
    // A level that is not finite counts as silence, so the bar heights stay between 4 and 29.
    float level = std::isfinite(in.level) ? std::fmin(std::fmax(in.level, 0.0f), 1.0f) : 0.0f;
    // At level 1 the middle bar is 1.0 * 25 + 4 = 29 high and the last 0.35 * 25 + 4 = 12.75; at
    // level 0 all five are 4.
    for (int i = 0; i < 5; ++i) v.bars[i] = kBarScale[i] * 25.0f * level + 4.0f;
  } else {
    v.subtitle = "Parlivo";
  }
  return v;
}

Point indicator_position(std::optional<Point> monitor) {
  // A missing or empty monitor size gets a fixed place. Otherwise the window is centred across,
  // with its top 160 above the bottom edge: 920 on a height of 1080.
  if (!monitor || monitor->x <= 0 || monitor->y <= 0) return {465, 640};
  return {(monitor->x - kIndicatorWidth) / 2, monitor->y - 160};
}

bool draw_indicator_view(const IndicatorView &view, UiLanguage language) {
  const Fonts &f = fonts();
  ImGuiIO &io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 2));
  // The window's own background is transparent, so only the rounded panel drawn below shows and
  // its corners stay clear.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
  ImGui::Begin("##indicator", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoNav);
  ImDrawList *dl = ImGui::GetWindowDrawList();
  ImVec2 origin = ImGui::GetWindowPos();
  ImVec2 size = ImGui::GetWindowSize();
  dl->AddRectFilled(origin, ImVec2(origin.x + size.x, origin.y + size.y), colour(kPanelColour), 18.0f);

  const float inner_top = origin.y + 14, inner_height = size.y - 28;
  const float centre_y = inner_top + inner_height / 2;
  float x = origin.x + 14;

  // Bars or spinner in a 32 x 32 area.
  if (view.mode == IndicatorMode::Recording) {
    for (int i = 0; i < 5; ++i) {
      // Centres lie at x + 3, 9, 15, 21 and 27; each bar is 3 wide, which leaves gaps of 3.
      float bx = x + 3 + 6 * i;
      float half = view.bars[i] / 2;
      dl->AddRectFilled(ImVec2(bx - 1.5f, centre_y - half), ImVec2(bx + 1.5f, centre_y + half),
                        colour(kBarColour), 1.5f);
    }
  } else {
    draw_spinner(dl, ImVec2(x + 16, centre_y), 28);
  }
  x += 32 + 10;

  // Status line and subtitle.
  std::string_view status = localized_text(language, view.status);
  float status_h = f.status->FontSize, sub_h = f.small->FontSize;
  // Centres the two lines as one block: with 16 and 12 point faces it is 16 + 2 + 12 = 30 high and
  // starts 15 above the middle.
  float text_top = centre_y - (status_h + 2 + sub_h) / 2;
  dl->AddText(f.status, f.status->FontSize, ImVec2(x, text_top), IM_COL32_WHITE, status.data(),
              status.data() + status.size());
  dl->AddText(f.small, f.small->FontSize, ImVec2(x, text_top + status_h + 2),
              colour(kSubtitleColour), view.subtitle.data(),
              view.subtitle.data() + view.subtitle.size());

  // From the right: the "×" button, then the elapsed time.
  const float button = 30;
  float right = origin.x + size.x - 14;
  ImGui::SetCursorScreenPos(ImVec2(right - button, centre_y - button / 2));
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(255, 255, 255, 30));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(255, 255, 255, 60));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, button / 2);
  ImGui::PushFont(f.symbol);
  // The bytes are "×" in UTF-8; what follows ## only serves as the button's identity and is not
  // shown.
  bool clicked = ImGui::Button("\xC3\x97##cancel", ImVec2(button, button));
  ImGui::PopFont();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
  // This asks about the last item submitted, so it has to follow the button before any other item.
  if (ImGui::IsItemHovered()) {
    std::string tip(localized_text(language, "Cancel recording"));
    ImGui::SetTooltip("%s", tip.c_str());
  }
  if (view.mode == IndicatorMode::Recording) {
    // Measured without wrapping, so that the time ends 10 to the left of the button whatever its
    // length.
    ImVec2 ts = f.mono->CalcTextSizeA(f.mono->FontSize, 1e9f, 0, view.elapsed.c_str());
    dl->AddText(f.mono, f.mono->FontSize, ImVec2(right - button - 10 - ts.x, centre_y - ts.y / 2),
                IM_COL32_WHITE, view.elapsed.c_str());
  }
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  return clicked;
}

}  // namespace parlivo::ui
