/*
 * Builds the window's starting state from the shared settings: the stored shortcut text becomes a
 * key combination and the vocabulary is copied into the editor's text.
 */
#include "ui/settings/window_state.h"

namespace parlivo {

HotKey shortcut_from_settings(const std::string &text) {
  Result<HotKey> parsed = platform::parse_hotkey(text);
  if (parsed) return *parsed;
  // Dereferenced without a check, so the default text must parse.
  return *platform::parse_hotkey(default_shortcut());
}

WindowState::WindowState(std::filesystem::path data_dir_in, CommandSender command_sender_in,
                         AppStateHandle app_state_in, SettingsHandle settings_in,
                         UiLanguage ui_language_in, bool hidden)
    : data_dir(std::move(data_dir_in)),
      command_sender(std::move(command_sender_in)),
      app_state(std::move(app_state_in)),
      settings(std::move(settings_in)),
      ui_language(ui_language_in),
      window_hidden(hidden) {
  // Locks through the member, because settings_in has already been moved from.
  std::lock_guard lock(settings->mutex);
  current_shortcut = shortcut_from_settings(settings->settings.shortcut);
  vocabulary_edit = settings->settings.vocabulary;
}

}  // namespace parlivo
