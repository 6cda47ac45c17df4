// The settings window: its frame (keyboard shortcuts, tab row, page, footer) and the
// pages drawn in it. Each function draws into the current Dear ImGui frame from the
// frame's copy of the application state; actions go to the runtime as commands and
// setting changes through apply_settings.
#pragma once

#include "runtime/runtime.h"
#include "settings.h"
#include "ui/settings/window_state.h"

namespace parlivo {

// The whole window, once per frame.
void draw_settings_window(WindowState &window, WindowHost &host);

// Control+Q and Control+Comma, unless a shortcut is being captured.
void handle_window_shortcuts(WindowState &window, WindowHost &host);

// The page between the tab row and the footer.
void draw_page_body(WindowState &window, WindowHost &host, const AppState &state,
                    bool setup_complete);

void draw_tab_bar(UiLanguage lang, bool &log_tab, bool &test_tab);
void draw_footer(WindowState &window, WindowHost &host, const AppState &state);

// The cards of the "Settings" tab.
void draw_general_section(WindowState &window, WindowHost &host, const AppState &state);
void draw_vocabulary_section(WindowState &window, WindowHost &host, const AppState &state);

// The microphone part of the general card: edits the five fields on `edited` and
// sets `changed` when one of them changes.
void draw_microphone_section(UiLanguage lang, const AppState &state, bool enabled,
                             Settings &edited, bool &changed, const CommandSender &commands);

// The "Test" and "Log" cards.
void draw_test_section(UiLanguage lang, const AppState &state, const CommandSender &commands,
                       const HotKey &current_shortcut);
void draw_latest_recording_section(UiLanguage lang, const AppState &state,
                                   const CommandSender &commands);

// The key code name ("KeyA", "ShiftLeft", "SuperLeft") of a GLFW key, or empty.
std::string_view glfw_key_code_name(int glfw_key);

// Sends without a reply channel; a runtime that is gone is ignored.
void send_window_action(const CommandSender &commands, Action::Kind kind);

}  // namespace parlivo
