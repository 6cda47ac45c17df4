/*
 * Carries the capture of a new dictation shortcut from the first key press to the commit. While
 * capturing_shortcut is set, modifier snapshots and key presses build a candidate in
 * capture.captured. commit_shortcut_capture then registers it, saves it, unregisters the old
 * shortcut and replaces the shared settings. A failure returns without calling finish, so the
 * capture stays open with a message.
 */
#include "ui/settings/capture.h"

#include "settings.h"

namespace parlivo {
namespace {

void finish(WindowState &w, WindowHost &host, const HotKey &shortcut) {
  host.use_hotkey(shortcut.id());
  w.capturing_shortcut = false;
  w.ui_message.clear();
}

}  // namespace

void begin_shortcut_capture(WindowState &w, WindowHost &host) {
  w.capturing_shortcut = true;
  w.capture = ShortcutCapture{};
  host.set_hotkey_enabled(false);
  w.ui_message.clear();
}

void cancel_shortcut_capture(WindowState &w, WindowHost &host) {
  w.capturing_shortcut = false;
  w.capture = ShortcutCapture{};
  host.set_hotkey_enabled(true);
  // The capture emptied the message when it began: what is there now was about the
  // combination given up.
  w.ui_message.clear();
}

void capture_modifier_snapshot(WindowState &w, const ModifierSnapshot &snapshot) {
  modifier_only_shortcut(w.capture.captured, snapshot);
}

bool capture_key_press(WindowState &w, WindowHost &host, std::string_view key,
                       const KeyEventModifiers &mods) {
  if (key == "Escape") {
    cancel_shortcut_capture(w, host);
    return false;
  }
  Status s = shortcut_from_key_press(w.capture, key, mods);
  if (s) {
    w.ui_message.clear();
  } else {
    w.ui_message = s.error().to_string();
  }
  // True even for a refused press: the error is shown and the capture goes on.
  return true;
}

void commit_shortcut_capture(WindowState &w, WindowHost &host) {
  HotKey candidate = w.capture.captured;
  if (candidate.key == platform::key::kNone) return;
  // Taken out before the attempt, so a failed candidate is not tried again on the next frame.
  w.capture.captured = HotKey{};
  if (candidate == w.current_shortcut) {
    finish(w, host, candidate);
    return;
  }
  platform::HotKeyRegistrar *registrar = host.hotkey_manager();
  if (registrar == nullptr) {
    w.ui_message = "Complete setup before changing the shortcut";
    return;
  }
  // The old shortcut is still registered here, so a refusal leaves it working.
  if (Status s = register_shortcut(*registrar, candidate); !s) {
    w.ui_message = s.error().to_string();
    return;
  }
  Settings updated;
  {
    std::lock_guard lock(w.settings->mutex);
    updated = w.settings->settings;
  }
  updated.shortcut = platform::hotkey_text(candidate);
  if (Status saved = save_settings(w.data_dir, updated); !saved) {
    (void)unregister_shortcut(*registrar, candidate);
    w.ui_message = saved.error().to_string();
    return;
  }
  if (Status old = unregister_shortcut(*registrar, w.current_shortcut); !old) {
    (void)unregister_shortcut(*registrar, candidate);
    Status rewritten;
    {
      // The file already names the new shortcut, but the shared settings still hold the old one,
      // so writing them again restores the file.
      std::lock_guard lock(w.settings->mutex);
      rewritten = save_settings(w.data_dir, w.settings->settings);
    }
    w.ui_message = rewritten ? old.error().to_string() : rewritten.error().to_string();
    return;
  }
  w.current_shortcut = candidate;
  {
    std::lock_guard lock(w.settings->mutex);
    w.settings->settings = std::move(updated);
  }
  if (host.has_tray_icon()) host.set_tray_tooltip("Parlivo · " + shortcut_label(candidate));
  finish(w, host, candidate);
}

}  // namespace parlivo
