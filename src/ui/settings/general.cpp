/*
 * Draws the general settings: the shortcut row, the capture while one is open, the microphone
 * controls and the checkboxes. The controls edit a local copy of the shared settings, taken anew
 * each frame, and a change is applied at the end of the frame in which it was made. During a
 * capture the frame's key presses go to the capture functions, and the commit waits until nothing
 * is held.
 */
#include <imgui.h>

#include "ui/settings/apply.h"
#include "ui/settings/capture.h"
#include "ui/settings/pages.h"
#include "ui/settings/widgets.h"

namespace parlivo {

using namespace widgets;

namespace {

KeyEventModifiers event_modifiers() {
  const ImGuiIO &io = ImGui::GetIO();
  return KeyEventModifiers{io.KeyAlt, io.KeyCtrl, io.KeyShift, io.KeySuper};
}

bool any_key_held() {
  const ImGuiIO &io = ImGui::GetIO();
  if (io.KeyAlt || io.KeyCtrl || io.KeyShift || io.KeySuper) return true;
  for (bool down : io.KeysDown) {
    if (down) return true;
  }
  return false;
}

void draw_shortcut_row(WindowState &w, WindowHost &host, const AppState &st) {
  UiLanguage lang = w.ui_language;
  FlowRow row;
  row.next(text_width(localized_text(lang, "Dictation shortcut"), font_of(TextKind::Semibold)));
  semibold_text(lang, "Dictation shortcut");
  std::string current = shortcut_label(w.current_shortcut);
  row.next(text_width(current));
  raw_label(current);
  row.next(button_width(localized_text(lang, "Change")));
  if (button(lang, "Change", !st.recording && !st.busy)) begin_shortcut_capture(w, host);
  // Where the user looks when holding the shortcut does nothing.
  if (!w.shortcut_problem.empty())
    text_of(TextKind::Error, lang, {Piece{"Cannot register shortcut"}, as_is(": " + w.shortcut_problem)});
}

void draw_capture(WindowState &w, WindowHost &host) {
  UiLanguage lang = w.ui_language;
  // Taken before the key presses, since a modifier-only candidate comes from what is held down and
  // not from a press.
  capture_modifier_snapshot(w, modifier_snapshot());
  if (w.capture.captured.key != platform::key::kNone) {
    raw_semibold(shortcut_label(w.capture.captured));
    label(lang, "Release all keys to save. Esc cancels.");
  } else {
    label(lang, "Press a shortcut. Esc cancels.");
  }
  const ImGuiIO &io = ImGui::GetIO();
  for (int k = 0; k < static_cast<int>(IM_ARRAYSIZE(io.KeysDown)); ++k) {
    // The false argument turns key repeat off, so a key held down counts as one press.
    if (!ImGui::IsKeyPressed(k, false)) continue;
    std::string_view name = glfw_key_code_name(k);
    if (name.empty()) continue;
    if (!capture_key_press(w, host, name, event_modifiers())) break;
  }
  // Escape in the loop above may have closed the capture, and the commit may close it too, so the
  // flag is tested again before each step.
  if (w.capturing_shortcut && !any_key_held()) commit_shortcut_capture(w, host);
  if (w.capturing_shortcut && button(lang, "Cancel", true, ImVec2(0, 0), "capture.Cancel")) {
    cancel_shortcut_capture(w, host);
  }
}

}  // namespace

void draw_general_section(WindowState &w, WindowHost &host, const AppState &st) {
  UiLanguage lang = w.ui_language;
  draw_shortcut_row(w, host, st);
  small_text(lang, "Hold to speak. Release to type.");
  if (w.capturing_shortcut) draw_capture(w, host);
  ImGui::Separator();

  Settings edited;
  {
    // Only the copy is made under the lock: apply_settings takes the same mutex later in this
    // frame.
    std::lock_guard lock(w.settings->mutex);
    edited = w.settings->settings;
  }
  // The control whose change is applied this frame; a save that fails is told beside it.
  const char *changed_at = nullptr;
  bool microphone_changed = false;
  ImGui::BeginGroup();
  draw_microphone_section(lang, st, !st.recording && !st.busy, edited, microphone_changed,
                          w.command_sender);
  ImGui::EndGroup();
  // The section has several controls, but a failure from any of them is shown under this one name.
  if (microphone_changed) changed_at = "microphone";
  draw_save_problem(w, "microphone");
  ImGui::Separator();
  if (checkbox(lang, "Start at login", &edited.start_at_login)) changed_at = "Start at login";
  draw_save_problem(w, "Start at login");
  if (checkbox(lang, "Show system tray icon", &edited.show_tray)) changed_at = "Show system tray icon";
  draw_save_problem(w, "Show system tray icon");
  if (checkbox(lang, "Press Enter after typing", &edited.press_enter)) changed_at = "Press Enter after typing";
  hover_text(lang, "May send a message or submit a form.");
  draw_save_problem(w, "Press Enter after typing");
  // The record is applied whole, once per frame. If two controls changed together, both edits are
  // in it and a failure is shown beside the later one. After a failure the next frame copies the
  // unchanged shared settings, so the control falls back to its old value.
  if (changed_at != nullptr) (void)apply_from(w, host, std::move(edited), changed_at);
  ImGui::Separator();
  semibold_text(lang, "English + Romanian · Automatic");
  small_text(lang, "Language is detected from your voice.");
}

}  // namespace parlivo
