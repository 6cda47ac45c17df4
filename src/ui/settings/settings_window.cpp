/*
 * Builds the whole settings window once per frame and maps GLFW keys to key code names. Shortcuts
 * are handled first, then the application state is copied, and the tab row, page and footer are
 * drawn from that copy. The tab row appears once the model is ready and the microphone confirmed.
 * The page's height depends on the footer's height as measured in an earlier frame, so a changed
 * measurement ends in a request for another repaint. Each way of quitting sets the quitting flag
 * before it asks the host to close the window.
 */
#include "ui/settings/pages.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/settings/widgets.h"
#include "version.h"

namespace parlivo {

using namespace widgets;

void send_window_action(const CommandSender &commands, Action::Kind kind) {
  (void)send_action(commands, RuntimeCommand{std::nullopt, Action::of(kind)});
}

// The views point to literals or static strings, so they stay valid after the call. The range
// checks rely on GLFW numbering letters, digits, keypad digits and function keys without gaps.
std::string_view glfw_key_code_name(int k) {
  static const std::string letters[] = {
      "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
      "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
      "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
  static const std::string digits[] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                       "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
  static const std::string numpad[] = {"Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
                                       "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};
  if (k >= GLFW_KEY_A && k <= GLFW_KEY_Z) return letters[k - GLFW_KEY_A];
  if (k >= GLFW_KEY_0 && k <= GLFW_KEY_9) return digits[k - GLFW_KEY_0];
  if (k >= GLFW_KEY_KP_0 && k <= GLFW_KEY_KP_9) return numpad[k - GLFW_KEY_KP_0];
  if (k >= GLFW_KEY_F1 && k <= GLFW_KEY_F24) {
    // Each name is built on first use and then left alone, so views handed out earlier stay valid.
    // F5 uses slot 4 and gets the number 4 + 1.
    static std::string f[24];
    std::string &name = f[k - GLFW_KEY_F1];
    if (name.empty()) name = "F" + std::to_string(k - GLFW_KEY_F1 + 1);
    return name;
  }
  // These are the names browsers use in KeyboardEvent.code, except for SuperLeft and SuperRight,
  // which are MetaLeft and MetaRight there.
  switch (k) {
    case GLFW_KEY_SPACE: return "Space";
    case GLFW_KEY_APOSTROPHE: return "Quote";
    case GLFW_KEY_COMMA: return "Comma";
    case GLFW_KEY_MINUS: return "Minus";
    case GLFW_KEY_PERIOD: return "Period";
    case GLFW_KEY_SLASH: return "Slash";
    case GLFW_KEY_SEMICOLON: return "Semicolon";
    case GLFW_KEY_EQUAL: return "Equal";
    case GLFW_KEY_LEFT_BRACKET: return "BracketLeft";
    case GLFW_KEY_BACKSLASH: return "Backslash";
    case GLFW_KEY_RIGHT_BRACKET: return "BracketRight";
    case GLFW_KEY_GRAVE_ACCENT: return "Backquote";
    case GLFW_KEY_WORLD_1: return "IntlBackslash";
    case GLFW_KEY_ESCAPE: return "Escape";
    case GLFW_KEY_ENTER: return "Enter";
    case GLFW_KEY_TAB: return "Tab";
    case GLFW_KEY_BACKSPACE: return "Backspace";
    case GLFW_KEY_INSERT: return "Insert";
    case GLFW_KEY_DELETE: return "Delete";
    case GLFW_KEY_RIGHT: return "ArrowRight";
    case GLFW_KEY_LEFT: return "ArrowLeft";
    case GLFW_KEY_DOWN: return "ArrowDown";
    case GLFW_KEY_UP: return "ArrowUp";
    case GLFW_KEY_PAGE_UP: return "PageUp";
    case GLFW_KEY_PAGE_DOWN: return "PageDown";
    case GLFW_KEY_HOME: return "Home";
    case GLFW_KEY_END: return "End";
    case GLFW_KEY_CAPS_LOCK: return "CapsLock";
    case GLFW_KEY_SCROLL_LOCK: return "ScrollLock";
    case GLFW_KEY_NUM_LOCK: return "NumLock";
    case GLFW_KEY_PRINT_SCREEN: return "PrintScreen";
    case GLFW_KEY_PAUSE: return "Pause";
    case GLFW_KEY_KP_DECIMAL: return "NumpadDecimal";
    case GLFW_KEY_KP_DIVIDE: return "NumpadDivide";
    case GLFW_KEY_KP_MULTIPLY: return "NumpadMultiply";
    case GLFW_KEY_KP_SUBTRACT: return "NumpadSubtract";
    case GLFW_KEY_KP_ADD: return "NumpadAdd";
    case GLFW_KEY_KP_ENTER: return "NumpadEnter";
    case GLFW_KEY_KP_EQUAL: return "NumpadEqual";
    case GLFW_KEY_LEFT_SHIFT: return "ShiftLeft";
    case GLFW_KEY_RIGHT_SHIFT: return "ShiftRight";
    case GLFW_KEY_LEFT_CONTROL: return "ControlLeft";
    case GLFW_KEY_RIGHT_CONTROL: return "ControlRight";
    case GLFW_KEY_LEFT_ALT: return "AltLeft";
    case GLFW_KEY_RIGHT_ALT: return "AltRight";
    case GLFW_KEY_LEFT_SUPER: return "SuperLeft";
    case GLFW_KEY_RIGHT_SUPER: return "SuperRight";
    case GLFW_KEY_MENU: return "ContextMenu";
    // GLFW_KEY_UNKNOWN, which is -1, fails all the range checks and ends here too.
    default: return {};
  }
}

void handle_window_shortcuts(WindowState &w, WindowHost &host) {
  if (w.capturing_shortcut) return;
  const ImGuiIO &io = ImGui::GetIO();
  // Shift is not tested, so Control+Shift+Q quits as well. Windows reports AltGr as Control+Alt,
  // so the Alt test also keeps AltGr characters from acting as shortcuts.
  if (!io.KeyCtrl || io.KeyAlt || io.KeySuper) return;
  // The false argument turns off key repeat: holding the keys acts once.
  if (ImGui::IsKeyPressed(GLFW_KEY_Q, false)) {
    w.quitting = true;
    host.close_window();
  }
  if (ImGui::IsKeyPressed(GLFW_KEY_COMMA, false)) {
    // With both flags false the "Settings" tab is the selected one.
    w.log_tab = false;
    w.test_tab = false;
    host.start_update_check();
    w.window_hidden = false;
    host.show_window();
    host.focus_window();
  }
}

void draw_tab_bar(UiLanguage lang, bool &log_tab, bool &test_tab) {
  space(6);
  // Centres the row, taking it as 290 wide: three buttons of 90 and 20 for the two gaps. In 800 of
  // space the lead is 255; in less than 290 it is 0.
  float lead = std::max(0.0f, (ImGui::GetContentRegionAvail().x - 290) / 2);
  // Snaps the lead to 1/32 of a unit: 12.34 becomes 395 / 32 = 12.34375.
  lead = std::round(lead * 32) / 32;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + lead);
  struct Tab {
    const char *english;
    bool selected;
  };
  // The selection is fixed before the loop, so a click cannot unbalance the colour push and pop
  // below; the highlight moves in the next frame.
  const Tab tabs[] = {{"Settings", !log_tab && !test_tab}, {"Test", test_tab}, {"Log", log_tab}};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) ImGui::SameLine();
    if (tabs[i].selected) ImGui::PushStyleColor(ImGuiCol_Button, kAccent);
    bool clicked = button(lang, tabs[i].english, true, ImVec2(90, kMinWidgetHeight),
                          std::string("tab:") + tabs[i].english);
    if (tabs[i].selected) ImGui::PopStyleColor();
    if (clicked) {
      // Both flags are written together, so a click leaves at most one set, and "Settings" clears
      // both.
      log_tab = i == 2;
      test_tab = i == 1;
    }
  }
  space(6);
}

void draw_footer(WindowState &w, WindowHost &host, const AppState &st) {
  UiLanguage lang = w.ui_language;
  // Each item's width is announced to the row before it is drawn, so that the row can wrap in a
  // narrow window.
  FlowRow row;
  std::string version = std::string("v") + program_version();
  row.next(text_width(version, font_of(TextKind::Small)));
  raw_small(version);
  if (w.update->running()) {
    row.next(kMinWidgetHeight);
    spinner(kMinWidgetHeight);
    row.next(text_width(localized_text(lang, "Checking for updates…"), font_of(TextKind::Small)));
    small_text(lang, "Checking for updates…");
  }
  if (std::optional<PendingUpdate> pending = w.update->pending()) {
    row.next(button_width(localized_text(lang, "Restart to update")));
    // Disabled during recording or other work, so that a restart does not cut it off.
    if (button(lang, "Restart to update", !st.recording && !st.busy)) {
      // On failure the program stays open and keeps the error text; only success leads to
      // quitting.
      if (Status s = restart_to_update(*pending); !s) {
        w.ui_message = s.error().to_string();
      } else {
        w.quitting = true;
        host.close_window();
      }
    }
  }
  align_right(button_width(localized_text(lang, "Quit")));
  if (button(lang, "Quit")) {
    w.quitting = true;
    host.close_window();
  }
}

void draw_settings_window(WindowState &w, WindowHost &host) {
  handle_window_shortcuts(w, host);
  // One copy serves the whole frame, so a change by the runtime halfway cannot make the tab row,
  // page and footer disagree.
  AppState st = clone_app_state(*w.app_state);
  bool setup_complete = st.model_ready && w.microphone_confirmed;

  const ImGuiViewport *viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, kPanelFill);
  ImGui::Begin("Parlivo", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  // Begin has already taken these values. Popping them here keeps the zero padding from reaching
  // the child windows.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);

  if (setup_complete) {
    begin_fitted("navigation", ImVec2(8, 0), kPanelFill, false, 0);
    draw_tab_bar(w.ui_language, w.log_tab, w.test_tab);
    end_fitted();
    ImGui::Separator();
  }

  // The footer's height from the last frame decides where the page ends.
  ImGuiStorage *storage = ImGui::GetStateStorage();
  // Must be computed in this window, outside any child: begin_fitted("footer") below then forms
  // the same key in the same storage. The fallback height matches its own as well.
  ImGuiID footer_key = ImGui::GetID("footer");
  float footer_height = storage->GetFloat(footer_key, kMinWidgetHeight + 12);
  // Leaves room for the footer, two item gaps and the one-pixel separator. With 600 available, a
  // footer of 40 and spacing of 8, the page gets 600 - 40 - 16 - 1 = 543.
  float page_height =
      ImGui::GetContentRegionAvail().y - footer_height - 2 * ImGui::GetStyle().ItemSpacing.y - 1;

  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 20));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kPanelFill);
  ImGui::BeginChild("page", ImVec2(0, std::max(page_height, 64.0f)), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  // Called inside the child, because it marks the current window as the page.
  begin_page_area();
  draw_page_body(w, host, st, setup_complete);
  end_page_area();
  ImGui::EndChild();

  ImGui::Separator();
  begin_fitted("footer", ImVec2(8, 6), kPanelFill, false, 0);
  draw_footer(w, host, st);
  end_fitted();

  ImGui::End();
  // Checked after all fitted areas have ended. A new height is used only in the next frame, which
  // might otherwise not come until the next input.
  if (take_layout_changed()) host.request_repaint();
}

}  // namespace parlivo
