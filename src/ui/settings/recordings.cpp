/*
 * Draws the controls for making a test recording and for replaying, comparing and reading the
 * transcript of the latest one. Both sections only read the state they are given: a click sends an
 * action to the runtime, and its effect shows when a later frame brings a newer state. The
 * recording, busy and playing flags decide which buttons appear and which can be pressed.
 * Transcripts share one read-only box whose height is measured from the text.
 */
#include <imgui.h>

#include <cstdio>
#include <string>

#include "ui/settings/pages.h"
#include "ui/settings/widgets.h"

namespace parlivo {

using namespace widgets;

namespace {

// Unused arguments stay 0, and printf ignores those the pattern does not mention, so patterns with
// one to three floating-point conversions all work. Longer text is cut at 159 characters.
std::string format(const char *pattern, double a, double b = 0, double c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, pattern, a, b, c);
  return buf;
}

// A read-only text the user can select and copy from.
void draw_transcript_box(const std::string &text, const char *id) {
  note_as_is(text);
  // InputTextMultiline takes a writable buffer even when read-only, so it gets a copy that lives
  // until the end of this call.
  std::string copy = text;
  const ImGuiStyle &style = ImGui::GetStyle();
  float wrap = ImGui::GetContentRegionAvail().x - 2 * style.FramePadding.x;
  float text_height = ImGui::CalcTextSize(copy.c_str(), nullptr, false, wrap).y;
  // At least two lines high, so an empty transcript still shows a box. With 16-pixel lines and
  // vertical padding of 3, one line gives 32 + 6 + 4 = 42.
  float height = std::max(text_height, ImGui::GetTextLineHeight() * 2) + 2 * style.FramePadding.y + 4;
  ImGui::InputTextMultiline(id, copy.data(), copy.size() + 1, ImVec2(-1, height),
                            ImGuiInputTextFlags_ReadOnly);
  note_item(id);
}

// Both sections show the same "Details" header; the name keeps them apart in the draw record.
void draw_status_details(UiLanguage lang, const AppState &st, const char *name) {
  if (collapsing(lang, "Details", name)) message_label(lang, st.detail);
}

}  // namespace

void draw_test_section(UiLanguage lang, const AppState &st, const CommandSender &commands,
                       const HotKey &current_shortcut) {
  heading(lang, st.recording ? std::string_view("Listening…") : std::string_view(st.title));
  if (st.busy) {
    ImGui::SameLine();
    spinner(kMinWidgetHeight);
  }
  float spacing = ImGui::GetStyle().ItemSpacing.x;
  if (st.recording) {
    // The pair is placed from its left edge, so both widths and the gap between them are needed up
    // front.
    align_right(button_width(localized_text(lang, "Cancel")) + spacing +
                button_width(localized_text(lang, "Transcribe")));
    if (button(lang, "Cancel", true, ImVec2(0, 0), "test.Cancel")) {
      send_window_action(commands, Action::Kind::Cancel);
    }
    ImGui::SameLine();
    if (primary_button(lang, "Transcribe")) send_window_action(commands, Action::Kind::Stop);
  } else {
    align_right(button_width(localized_text(lang, "Record test")));
    if (primary_button(lang, "Record test", !st.busy)) {
      send_window_action(commands, Action::Kind::StartTest);
    }
  }
  std::string shortcut = shortcut_label(current_shortcut);
  float width = text_width(shortcut, font_of(TextKind::Small));
  // Right-aligns the shortcut; when it is wider than the space left, the maximum keeps it at the
  // cursor instead of moving it left.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(),
                                ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - width));
  raw_small(shortcut);
  hover_text(lang, "Hold to speak. Release to type.");
  // The title is compared in its untranslated form, so this works in either language.
  if (st.title == "Needs attention") draw_status_details(lang, st, "test details");
}

void draw_latest_recording_section(UiLanguage lang, const AppState &st,
                                   const CommandSender &commands) {
  heading(lang, "Latest recording");
  small_text(lang, "Cleared when you quit.");
  // Returning here lets the code below use last_recording without another check.
  if (!st.last_recording) {
    space(16);
    label(lang, "No recording yet.");
    return;
  }
  // Playing is left out of idle, because the first button must stay enabled to stop playback.
  bool idle = !st.recording && !st.busy;
  if (primary_button(lang, st.playing ? "Stop" : "Play", idle, "play")) {
    send_window_action(commands, st.playing ? Action::Kind::StopPlayback : Action::Kind::PlayLast);
  }
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  // The sample count over 16000 gives seconds: 40000 samples show as 2.5.
  std::string seconds = format("%.1f ", static_cast<double>(st.last_recording->size()) / 16000.0);
  text_of(TextKind::Label, lang, {as_is(seconds), Piece{"seconds"}});
  if (button(lang, "Play processed audio", idle && !st.playing)) {
    send_window_action(commands, Action::Kind::PlayLastFiltered);
  }
  if (st.interruptions != 0) {
    std::string count = " " + std::to_string(st.interruptions);
    text_of(TextKind::Small, lang, {Piece{"Audio interruptions reported:"}, as_is(count)});
  }
  if (st.recording_stats) {
    const RecordingStats &s = *st.recording_stats;
    raw_small(format("RMS %.1f dBFS · Peak %.1f dBFS · Clip %.2f%%", s.rms_dbfs, s.peak_dbfs,
                     s.clipped_percent));
    if (s.quiet) label(lang, "Quiet audio: move closer to the microphone.");
    // A share of 0.1 percent or less appears in the figures above but brings no advice.
    if (s.clipped_percent > 0.1f) label(lang, "Clipping: lower microphone gain.");
  }
  if (button(lang, "Compare audio processing", st.model_ready && idle)) {
    send_window_action(commands, Action::Kind::CompareLast);
  }
  if (st.comparison) {
    small_text(lang, "Before vocabulary corrections");
    label(lang, "Original audio");
    draw_transcript_box(st.comparison->original, "##original");
    label(lang, "Processed audio");
    draw_transcript_box(st.comparison->filtered, "##filtered");
  }
  ImGui::Separator();
  heading(lang, "Transcription");

  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::GetColorU32(ImGuiCol_Border));
  // The minimum of 74 keeps the area from shrinking around a one-line message.
  begin_fitted("transcript area", ImVec2(12, 12), 0, true, ImGui::GetStyle().FrameRounding, 74);
  if (!st.last_output) {
    label(lang, st.busy ? "Transcribing…" : "No transcription.");
  } else {
    draw_transcript_box(st.last_output->text, "##transcription_text");
  }
  end_fitted();
  ImGui::PopStyleColor();

  if (st.last_output) {
    if (button(lang, "Copy")) ImGui::SetClipboardText(st.last_output->text.c_str());
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    const char *language = st.last_output->language == "ro" ? "Romanian" : "English";
    if (st.last_output->uncertain) {
      text_of(TextKind::Small, lang, {Piece{language}, Piece{" · uncertain"}});
    } else {
      small_text(lang, language);
    }
  }
  if (st.title == "Needs attention" || st.title == "Playback unavailable") {
    draw_status_details(lang, st, "log details");
  }
}

}  // namespace parlivo
