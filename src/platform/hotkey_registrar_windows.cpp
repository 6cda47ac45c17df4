// The desktop's global hotkeys on Windows: RegisterHotKey on a hidden message-only
// window that a thread of the registrar's own creates and serves. Windows reports the
// press (WM_HOTKEY, without auto-repeat: MOD_NOREPEAT); the release is seen by polling
// the key's state (GetAsyncKeyState) until it is let go.
#include "platform/hotkey_registrar.h"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/windows_text.h"

namespace parlivo::platform {
namespace {

// Guards g_handler, which callers replace from their own threads while the registrar's thread
// reads it.
std::mutex g_handler_mutex;
HotKeyHandler g_handler;

// Copies the handler under the lock and calls the copy without it, so a handler may itself call
// set_hotkey_handler without locking the mutex twice. A handler replaced at that moment can still
// get the event being delivered. With no handler set the event is dropped.
void deliver(const HotKeyEvent &event) {
  HotKeyHandler handler;
  {
    std::lock_guard lock(g_handler_mutex);
    handler = g_handler;
  }
  if (handler) handler(event);
}

struct NamedKey {
  std::string_view name;
  UINT vk;
};
// Keys whose virtual-key code does not follow from the name by arithmetic. NumpadEnter shares
// VK_RETURN with Enter, because Windows gives both keys the same virtual-key code.
constexpr NamedKey kKeys[] = {
    {"Backquote", VK_OEM_3}, {"Backslash", VK_OEM_5}, {"BracketLeft", VK_OEM_4},
    {"BracketRight", VK_OEM_6}, {"Comma", VK_OEM_COMMA}, {"Equal", VK_OEM_PLUS},
    {"IntlBackslash", VK_OEM_102}, {"IntlRo", 0xC1}, {"Minus", VK_OEM_MINUS},
    {"Period", VK_OEM_PERIOD}, {"Quote", VK_OEM_7}, {"Semicolon", VK_OEM_1}, {"Slash", VK_OEM_2},
    {"AltLeft", VK_LMENU}, {"AltRight", VK_RMENU}, {"Backspace", VK_BACK},
    {"CapsLock", VK_CAPITAL}, {"ContextMenu", VK_APPS}, {"ControlLeft", VK_LCONTROL},
    {"ControlRight", VK_RCONTROL}, {"Enter", VK_RETURN}, {"MetaLeft", VK_LWIN},
    {"MetaRight", VK_RWIN}, {"ShiftLeft", VK_LSHIFT}, {"ShiftRight", VK_RSHIFT},
    {"Space", VK_SPACE}, {"Tab", VK_TAB}, {"Delete", VK_DELETE}, {"End", VK_END},
    {"Help", VK_HELP}, {"Home", VK_HOME}, {"Insert", VK_INSERT}, {"PageDown", VK_NEXT},
    {"PageUp", VK_PRIOR}, {"ArrowDown", VK_DOWN}, {"ArrowLeft", VK_LEFT},
    {"ArrowRight", VK_RIGHT}, {"ArrowUp", VK_UP}, {"NumLock", VK_NUMLOCK},
    {"NumpadAdd", VK_ADD}, {"NumpadDecimal", VK_DECIMAL}, {"NumpadDivide", VK_DIVIDE},
    {"NumpadEnter", VK_RETURN}, {"NumpadMultiply", VK_MULTIPLY}, {"NumpadSubtract", VK_SUBTRACT},
    {"Escape", VK_ESCAPE}, {"PrintScreen", VK_SNAPSHOT}, {"ScrollLock", VK_SCROLL},
    {"Pause", VK_PAUSE}, {"AudioVolumeDown", VK_VOLUME_DOWN}, {"AudioVolumeMute", VK_VOLUME_MUTE},
    {"AudioVolumeUp", VK_VOLUME_UP}, {"MediaPlayPause", VK_MEDIA_PLAY_PAUSE},
    {"MediaStop", VK_MEDIA_STOP}, {"MediaTrackNext", VK_MEDIA_NEXT_TRACK},
    {"MediaTrackPrevious", VK_MEDIA_PREV_TRACK}, {"BrowserBack", VK_BROWSER_BACK},
    {"BrowserForward", VK_BROWSER_FORWARD}, {"BrowserHome", VK_BROWSER_HOME},
    {"LaunchMail", VK_LAUNCH_MAIL},
};

// The virtual-key code of a key code; 0 for a key Windows has no code for.
UINT virtual_key_of(uint8_t code) {
  std::string_view name = key_code_name(code);
  // Letters and digits have their ASCII character as virtual-key code, so "KeyA" gives 'A' (0x41)
  // and "Digit5" gives '5' (0x35).
  if (name.size() == 4 && name.substr(0, 3) == "Key") return static_cast<UINT>(name[3]);
  if (name.size() == 6 && name.substr(0, 5) == "Digit") return static_cast<UINT>(name[5]);
  if (name.size() == 7 && name.substr(0, 6) == "Numpad" && name[6] >= '0' && name[6] <= '9')
    return VK_NUMPAD0 + static_cast<UINT>(name[6] - '0');
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    int n = 0;
    // "F12" runs n through 1 to 12 and gives VK_F1 + 11. A character that is no digit makes n
    // negative, and a digit after it cannot bring it back into 1 to 24, so such a name goes on to
    // the table.
    for (char c : name.substr(1)) n = c >= '0' && c <= '9' ? n * 10 + (c - '0') : -100;
    if (n >= 1 && n <= 24) return VK_F1 + static_cast<UINT>(n - 1);
  }
  for (const NamedKey &k : kKeys) {
    if (k.name == name) return k.vk;
  }
  return 0;
}

// Starts from MOD_NOREPEAT, so Shift with Control gives MOD_NOREPEAT | MOD_SHIFT | MOD_CONTROL.
// Bits other than the four tested are ignored.
UINT windows_modifiers(uint32_t mods) {
  UINT m = MOD_NOREPEAT;
  if (mods & modifier::kShift) m |= MOD_SHIFT;
  if (mods & modifier::kControl) m |= MOD_CONTROL;
  if (mods & modifier::kAlt) m |= MOD_ALT;
  if (mods & modifier::kMeta) m |= MOD_WIN;
  return m;
}

// A message that carries a task to the registrar's thread.
constexpr UINT kRunTask = WM_APP + 1;
// How often a held hotkey's key is looked at for its release.
constexpr auto kReleasePoll = std::chrono::milliseconds(10);
// One timer serves all held keys: setting it again with the same window and identifier restarts it
// instead of adding a second.
constexpr UINT_PTR kReleaseTimer = 1;

}  // namespace

void set_hotkey_handler(HotKeyHandler handler) {
  std::lock_guard lock(g_handler_mutex);
  g_handler = std::move(handler);
}

// Windows ties a hotkey to the thread that owns its window, so the public methods send their work
// to that thread as tasks. registered_, held_ and next_id_ are used there alone while it runs and
// need no lock. window_ is written before create() is told of the start, and is only read
// afterwards.
class WindowsHotKeyRegistrar final : public HotKeyRegistrar {
 public:
  static Result<std::unique_ptr<WindowsHotKeyRegistrar>> create() {
    std::unique_ptr<WindowsHotKeyRegistrar> r(new WindowsHotKeyRegistrar());
    std::promise<Status> started;
    auto ready = started.get_future();
    r->thread_ = std::thread([p = r.get(), &started] { p->run(started); });
    if (Status st = ready.get(); !st) {
      r->thread_.join();
      return std::move(st).error();
    }
    return r;
  }

  ~WindowsHotKeyRegistrar() override {
    // Posted rather than done here, because a window can be destroyed only by the thread that
    // created it.
    PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }

  Status register_hotkey(const HotKey &hotkey) override {
    return run([this, hotkey]() -> Status {
      UINT vk = virtual_key_of(hotkey.key);
      if (vk == 0) return Error("The key of " + hotkey_text(hotkey) + " has no key code here");
      // Windows' identifiers for an application's hotkeys run up to 0xBFFF.
      const int id = next_id_;
      if (!RegisterHotKey(window_, id, windows_modifiers(hotkey.modifiers), vk))
        return last_windows_error().context("Cannot register the shortcut " + hotkey_text(hotkey));
      // The identifier moves on only after a success, so a refused shortcut uses none up. After
      // 0xBFFF it starts again at 1.
      next_id_ = next_id_ == 0xBFFF ? 1 : next_id_ + 1;
      registered_.push_back({hotkey, vk, id});
      return {};
    });
  }

  Status unregister_hotkey(const HotKey &hotkey) override {
    return run([this, hotkey]() -> Status {
      int id = -1;
      for (const Registered &r : registered_) {
        if (r.hotkey == hotkey) id = r.id;
      }
      if (id < 0) return Error("The shortcut " + hotkey_text(hotkey) + " is not registered");
      if (!UnregisterHotKey(window_, id))
        return last_windows_error().context("Cannot unregister the shortcut " + hotkey_text(hotkey));
      std::erase_if(registered_, [&](const Registered &r) { return r.hotkey == hotkey; });
      // Forgetting the key here also means that a shortcut unregistered while held down gets no
      // release report.
      std::erase_if(held_, [&](const Registered &r) { return r.hotkey == hotkey; });
      return {};
    });
  }

 private:
  struct Registered {
    HotKey hotkey;
    UINT vk;
    int id;  // Windows' identifier of the registration
  };

  WindowsHotKeyRegistrar() = default;

  // Runs `task` on the registrar's thread and waits for it.
  Status run(std::function<Status()> task) {
    // The message carries just the address of job, so this frame has to stay until the task has
    // run; the wait on the future sees to that. Call it from a thread other than the registrar's,
    // which would otherwise wait for work it has to do itself.
    std::packaged_task<Status()> job(std::move(task));
    auto done = job.get_future();
    if (!PostMessageW(window_, kRunTask, 0, reinterpret_cast<LPARAM>(&job)))
      return last_windows_error().context("The shortcut registrar has stopped");
    return done.get();
  }

  static LRESULT CALLBACK on_message(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto *self = reinterpret_cast<WindowsHotKeyRegistrar *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // CreateWindowExW already sends messages before run() has stored the pointer; those take the
    // default path.
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case kRunTask:
        (*reinterpret_cast<std::packaged_task<Status()> *>(lp))();
        return 0;
      case WM_HOTKEY:
        self->pressed(static_cast<int>(wp));
        return 0;
      case WM_TIMER:
        if (wp == kReleaseTimer) self->poll_releases();
        return 0;
      case WM_CLOSE:
        // The shutdown chain starts here: the hotkeys are given back, DestroyWindow brings
        // WM_DESTROY, and its PostQuitMessage makes GetMessageW return 0, which ends the loop in
        // run() and lets the destructor's join return.
        for (const Registered &r : self->registered_) UnregisterHotKey(hwnd, r.id);
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  // Reports the press, then puts the key on the list that poll_releases watches. A press still
  // queued when its shortcut was unregistered finds no entry and is ignored.
  void pressed(int id) {
    for (const Registered &r : registered_) {
      if (r.id != id) continue;
      deliver({r.hotkey.id(), true});
      // A key pressed again before the poll saw it go up is in held_ already; a second entry would
      // report its release twice.
      bool already = false;
      for (const Registered &h : held_) already |= h.hotkey == r.hotkey;
      if (!already) held_.push_back(r);
      SetTimer(window_, kReleaseTimer, static_cast<UINT>(kReleasePoll.count()), nullptr);
      return;
    }
  }

  void poll_releases() {
    // Releases are gathered first and reported once held_ and the timer are up to date, so the
    // handler runs when the bookkeeping is finished.
    std::vector<Registered> released;
    std::erase_if(held_, [&](const Registered &r) {
      // The high bit says that the key is down now. Only the shortcut's main key is looked at: for
      // Ctrl+K, letting go of Ctrl while K stays down is not yet a release.
      if (GetAsyncKeyState(static_cast<int>(r.vk)) & 0x8000) return false;
      released.push_back(r);
      return true;
    });
    if (held_.empty()) KillTimer(window_, kReleaseTimer);
    for (const Registered &r : released) deliver({r.hotkey.id(), false});
  }

  void run(std::promise<Status> &started) {
    static const wchar_t *kClass = L"ParlivoHotKeys";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = on_message;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);  // fails harmlessly when a registrar before registered it
    window_ = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (window_ == nullptr) {
      started.set_value(last_windows_error().context("Cannot create the shortcut registrar"));
      return;
    }
    // Must come before the start is reported: without the pointer, on_message would hand a task
    // message to DefWindowProcW and its caller would wait for ever.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    started.set_value(Status{});
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error, and the comparison ends the loop on
    // both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  std::thread thread_;
  HWND window_ = nullptr;
  std::vector<Registered> registered_;  // the thread's own
  std::vector<Registered> held_;        // pressed and not yet released
  int next_id_ = 1;
};

Result<std::unique_ptr<HotKeyRegistrar>> create_hotkey_registrar() {
  auto made = WindowsHotKeyRegistrar::create();
  if (!made) return std::move(made).error();
  return std::unique_ptr<HotKeyRegistrar>(std::move(*made));
}

}  // namespace parlivo::platform
