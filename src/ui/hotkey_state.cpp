/*
 * Turns shortcut events and the indicator's cancel into actions for the runtime. The app mutex and
 * the hotkey mutex are taken one after the other, never together, so there is no lock order to
 * keep. Posting under the hotkey lock keeps the actions in the order of the decisions.
 */
#include "ui/hotkey_state.h"

namespace parlivo::ui {

bool hotkey_ready(const AppState &s) { return s.model_ready && !s.busy && (!s.recording || s.finishing); }

HotkeySend decide_hotkey_event(HotkeyState &s, uint32_t id, bool pressed, bool ready) {
  if (id != s.id) return HotkeySend::Nothing;
  // A cancel clears held while the key may still be down; without this, a repeated press would
  // send Start again.
  if (s.suppressed) {
    if (!pressed) s.suppressed = false;
    return HotkeySend::Nothing;
  }
  if (pressed) {
    if (!ready || !s.enabled || s.held) return HotkeySend::Nothing;
    s.held = true;
    return HotkeySend::Start;
  }
  // Readiness and enabled are not asked here: a press that sent Start gets its Release even if
  // either has changed since.
  if (!s.held) return HotkeySend::Nothing;
  s.held = false;
  return HotkeySend::Release;
}

void on_hotkey_event(const CommandSender &commands, SharedAppState &app, SharedHotkeyState &hotkey,
                     uint32_t id, bool pressed) {
  bool ready;
  {
    std::lock_guard lock(app.mutex);
    ready = hotkey_ready(app.state);
  }
  std::lock_guard lock(hotkey.mutex);
  switch (decide_hotkey_event(hotkey.state, id, pressed, ready)) {
    case HotkeySend::Start: post_action(commands, Action::of(Action::Kind::Start)); break;
    case HotkeySend::Release: post_action(commands, Action::of(Action::Kind::Release)); break;
    case HotkeySend::Nothing: break;
  }
}

bool modifier_only_pressed(const HotKey &shortcut, const ModifierSnapshot &k) {
  if (!k.control || k.other) return false;
  if (shortcut.key == platform::key::kShiftLeft) return k.left_shift && !k.right_shift;
  if (shortcut.key == platform::key::kShiftRight) return k.right_shift && !k.left_shift;
  return false;
}

void cancel_dictation(SharedAppState &app, const CommandSender &commands, SharedHotkeyState &hotkey) {
  {
    std::lock_guard lock(app.mutex);
    app.state.cancelled = true;
  }
  {
    std::lock_guard lock(hotkey.mutex);
    hotkey.state.held = false;
    hotkey.state.suppressed = true;
  }
  post_action(commands, Action::of(Action::Kind::Cancel));
}

}  // namespace parlivo::ui
