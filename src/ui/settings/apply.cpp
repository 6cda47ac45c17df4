/*
 * Puts an edited copy of the settings into force in a fixed order: the login entry, the tray icon,
 * the file on disk, and last the shared record under its mutex. The first failure returns at once,
 * so the shared record changes only after the file was written. apply_from notes a failure
 * together with the control that caused it, and draw_save_problem shows it beside that control.
 */
#include "ui/settings/apply.h"

#include "platform/system.h"
#include "ui/settings/autostart.h"
#include "ui/settings/widgets.h"

namespace parlivo {

Status set_start_at_login(bool enabled) {
  Result<std::filesystem::path> exe = platform::executable_path();
  if (!exe) return std::move(exe).error();
  Result<StartAtLogin> entry = StartAtLogin::create("Parlivo", *exe, {"--hidden"});
  if (!entry) return std::move(entry).error();
  return enabled ? entry->enable() : entry->disable();
}

Status apply_settings(WindowState &window, WindowHost &host, Settings edited) {
  Settings old;
  {
    // The lock covers only this copy; the desktop and file work below runs without it.
    std::lock_guard lock(window.settings->mutex);
    old = window.settings->settings;
  }
  if (edited.start_at_login != old.start_at_login) {
    Status s = set_start_at_login(edited.start_at_login);
    if (!s) return s;
  }
  if (edited.show_tray != old.show_tray) {
    if (edited.show_tray) {
      Status s = host.create_tray_icon();
      if (!s) return s;
    } else {
      host.remove_tray_icon();
    }
  }
  Status saved = save_settings(window.data_dir, edited);
  if (!saved) return saved;
  std::lock_guard lock(window.settings->mutex);
  window.settings->settings = std::move(edited);
  return {};
}

bool apply_from(WindowState &window, WindowHost &host, Settings edited, std::string_view control) {
  if (Status s = apply_settings(window, host, std::move(edited)); !s) {
    window.ui_message = s.error().to_string();
    window.save_problem_at = std::string(control);
    window.save_problem = window.ui_message;
    return false;
  }
  window.save_problem_at.clear();
  window.save_problem.clear();
  return true;
}

void draw_save_problem(const WindowState &window, std::string_view control) {
  if (window.save_problem.empty() || window.save_problem_at != control) return;
  widgets::text_of(widgets::TextKind::Error, window.ui_language, {widgets::as_is(window.save_problem)});
}

}  // namespace parlivo
