/*
 * Draws the body of the settings window. Until setup is complete it shows the speech files and the
 * microphone permission; afterwards the test tab, the log tab or the general page, with the test
 * tab winning if both flags are set. The sections act through the window host, the command sender
 * and flags in the window state. An error they leave in ui_message is drawn last, so it appears in
 * the same frame.
 */
#include <imgui.h>

#include <algorithm>
#include <string>

#include "platform/system.h"
#include "ui/settings/pages.h"
#include "ui/settings/sound_settings.h"
#include "ui/settings/widgets.h"

namespace parlivo {

using namespace widgets;

namespace {

// The states are tried in order: ready ends the section, then come a download, other busy work,
// and last the two failures, which are reached only when nothing is running.
void draw_speech_files_section(WindowState &w, const AppState &st) {
  UiLanguage lang = w.ui_language;
  semibold_text(lang, "Speech files");
  if (st.model_ready) {
    ImGui::SameLine();
    label(lang, "Ready");
    return;
  }
  if (st.busy) {
    ImGui::SameLine();
    spinner(kMinWidgetHeight);
  }
  // Tested before `busy`, so a download shows its progress bar even while that flag is set.
  if (st.title == "Downloading") {
    small_text(lang, "Downloading…");
    const float fraction = std::clamp(st.download_progress, 0.0f, 1.0f);
    // The cast drops the fraction, so 0.999 reads "99%" and "100%" appears only when the progress
    // reaches 1.
    const std::string percent = std::to_string(static_cast<int>(fraction * 100)) + "%";
    note_as_is(percent);
    ImGui::ProgressBar(fraction, ImVec2(-1, 0), percent.c_str());
    note_item("download progress");
  } else if (st.busy) {
    small_text(lang, "Preparing…");
  } else if (st.models_unobtainable) {
    // Nothing was fetched and nothing can be in this build: the reason (a build
    // setting, as the model code names it) is what the user needs, and a retry
    // could not help.
    error_label(lang, "This build cannot download the speech files");
    raw_small(st.detail);
  } else {
    error_label(lang, "Download failed");
    if (collapsing(lang, "Details", "speech files details")) message_label(lang, st.detail);
    if (button(lang, "Retry")) {
      // Nothing is started here: the button only clears this flag and the old message.
      w.boot_sent = false;
      w.ui_message.clear();
    }
  }
}

void draw_permission_section(WindowState &w, WindowHost &host) {
  UiLanguage lang = w.ui_language;
  semibold_text(lang, "Microphone");
  hover_text(lang, "Records your voice during dictation.");
  if (w.microphone_confirmed) {
    // The width is measured first because the right alignment has to be set before the text is
    // drawn.
    align_right(text_width(localized_text(lang, "Allowed")));
    label(lang, "Allowed");
  } else {
    align_right(button_width(localized_text(lang, "Allow microphone")));
    if (primary_button(lang, "Allow microphone")) {
      // Linux has no microphone privacy page; the desktop's sound settings are where
      // a muted or disabled input is put right.
      Result<bool> opened = open_sound_settings();
      // Two outcomes are kept apart: an error goes to ui_message, while a false value means
      // nothing was opened and brings up the advice below. A later press that does open the
      // program clears the flag.
      if (!opened) {
        w.ui_message = opened.error().to_string();
      } else {
        w.sound_settings_missing = !*opened;
      }
      // The probe starts even when the sound settings could not be opened.
      host.start_microphone_probe();
    }
  }
  // The flag stays set after the microphone is confirmed, so the confirmation is tested as well to
  // hide the advice.
  if (w.sound_settings_missing && !w.microphone_confirmed) {
    small_text(lang, "No sound settings program is installed.");
    small_text(lang, "Check that the microphone is connected, switched on and not muted.");
  }
}

void draw_already_allowed(WindowState &w, WindowHost &host) {
  UiLanguage lang = w.ui_language;
  small_text(lang, "Check again, or restart to refresh macOS access.");
  if (button(lang, "Check again")) {
    host.start_microphone_probe();
    w.ui_message.clear();
  }
  Result<std::filesystem::path> exe = platform::executable_path();
  if (exe) {
    small_text(lang, "Allow the copy running from:");
    std::string path = exe->string();
    note_as_is(path);
    ImGui::PushItemWidth(-1);
    // The size includes the terminating null that std::string keeps after its characters. The
    // field is read-only, so ImGui leaves this local copy unchanged and the path can only be
    // selected and copied.
    ImGui::InputText("##executable", path.data(), path.size() + 1, ImGuiInputTextFlags_ReadOnly);
    ImGui::PopItemWidth();
  }
}

void draw_updates_section(WindowState &w, WindowHost &host) {
  UiLanguage lang = w.ui_language;
  // The check writes its line already in the window's language.
  raw_label(w.update->status());
  if (button(lang, "Check for updates")) host.start_update_check();
}

}  // namespace

void draw_page_body(WindowState &w, WindowHost &host, const AppState &st, bool setup_complete) {
  UiLanguage lang = w.ui_language;
  space(12);
  if (!setup_complete) {
    heading(lang, "Set up Parlivo");
    space(8);
    begin_card("speech files");
    draw_speech_files_section(w, st);
    end_card();
    begin_card("permission");
    draw_permission_section(w, host);
    end_card();
    // This help disappears as soon as the microphone is confirmed, even if the rest of the setup
    // is still open.
    if (!w.microphone_confirmed) {
      small_text(lang, "Permission changes are checked automatically.");
      if (collapsing(lang, "Already allowed?")) draw_already_allowed(w, host);
    }
  } else if (w.test_tab) {
    begin_card("test");
    draw_test_section(lang, st, w.command_sender, w.current_shortcut);
    end_card();
    small_text(lang, "Test recordings stay here. Nothing is typed into other apps.");
  } else if (w.log_tab) {
    begin_card("log");
    draw_latest_recording_section(lang, st, w.command_sender);
    end_card();
  } else {
    begin_card("general");
    draw_general_section(w, host, st);
    end_card();
    begin_card("vocabulary");
    draw_vocabulary_section(w, host, st);
    end_card();
    if (collapsing(lang, "Updates")) draw_updates_section(w, host);
  }
  if (!w.ui_message.empty()) {
    error_label(lang, "Needs attention");
    if (collapsing(lang, "Details", "attention details")) message_label(lang, w.ui_message);
  }
}

}  // namespace parlivo
