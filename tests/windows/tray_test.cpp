// The tray icon over the notification area, under wine: its icons are the
// "__winex11_tray_icon" windows of wine's own tray window, which the tests click
// through SendInput.
#include <gtest/gtest.h>

#include "platform/tray_windows.h"

#include <shellapi.h>

#include <condition_variable>
#include <mutex>
#include <span>

#include "support/eventually.h"
#include "ui/tray.h"
#include "windows/desktop_support.h"

namespace parlivo::ui {
std::span<const unsigned char> icon_png();
}

using namespace parlivo;

namespace {

// The icons the notification area shows now, as wine's tray window holds them: each
// one visible and laid out inside that window's client area (a new icon is moved
// there from elsewhere).
std::vector<RECT> shell_icons() {
  struct Found {
    RECT client;
    std::vector<RECT> icons;
  } found{};
  HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
  if (tray == nullptr || !IsWindowVisible(tray) || !GetClientRect(tray, &found.client)) return {};
  MapWindowPoints(tray, nullptr, reinterpret_cast<POINT *>(&found.client), 2);
  EnumChildWindows(
      tray,
      [](HWND child, LPARAM param) -> BOOL {
        auto *f = reinterpret_cast<Found *>(param);
        wchar_t cls[64] = {};
        GetClassNameW(child, cls, 64);
        RECT r;
        if (std::wstring_view(cls) == L"__winex11_tray_icon" && IsWindowVisible(child) && GetWindowRect(child, &r) &&
            r.left >= f->client.left && r.top >= f->client.top && r.right <= f->client.right &&
            r.bottom <= f->client.bottom && r.right > r.left)
          f->icons.push_back(r);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.icons;
}

// The tray's open popup menu: a visible window of the class "#32768" (wine's and
// Windows') of the tray's thread.
HWND open_menu() {
  DWORD tray_thread = GetWindowThreadProcessId(platform::tray_window(), nullptr);
  for (HWND w = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w != nullptr;
       w = FindWindowExW(nullptr, w, L"#32768", nullptr)) {
    if (IsWindowVisible(w) && GetWindowThreadProcessId(w, nullptr) == tray_thread) return w;
  }
  return nullptr;
}

// Collects the menu clicks the tray delivers, with the thread they came on.
class Clicks {
 public:
  Clicks() {
    ui::set_tray_menu_handler([this](const std::string &id) {
      std::lock_guard lock(mutex_);
      ids_.push_back(id);
      threads_.push_back(GetCurrentThreadId());
    });
  }
  ~Clicks() { ui::set_tray_menu_handler(nullptr); }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  std::vector<DWORD> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ids_;
  std::vector<DWORD> threads_;
};

// Waits until the notification area shows `count` icons; their places.
std::vector<RECT> await_icons(size_t count) {
  std::vector<RECT> icons;
  test::eventually([&] {
    icons = shell_icons();
    return icons.size() == count;
  });
  return icons;
}

ui::TrayOptions options(const std::string &tooltip) {
  ui::TrayOptions o;
  o.tooltip = tooltip;
  o.menu = {{"settings", "Setări Parlivo"}, {"quit", "Închide Parlivo"}};
  auto png = ui::icon_png();
  o.icon_png.assign(png.begin(), png.end());
  return o;
}

// Opens the icon's menu with a click (a right one by default) and clicks its entry
// at `position`; empty, or what did not happen.
std::string choose_with_mouse(const RECT &icon, int position, test::Button opener = test::Button::Right) {
  POINT at = test::centre(icon);
  if (!test::click(at.x, at.y, opener)) return "no click on the icon";
  HWND menu = nullptr;
  if (!test::eventually([&] { return (menu = open_menu()) != nullptr; })) return "no menu";
  HMENU items = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
  // The entry is chosen on the release over it, once the menu has seen the pointer
  // come there (it highlights the entry). The pointer follows the entry while wine
  // is still placing the menu's window.
  bool there = test::eventually([&] {
    RECT item{};
    POINT cursor{};
    if (!GetMenuItemRect(nullptr, items, static_cast<UINT>(position), &item) || !GetCursorPos(&cursor)) return false;
    POINT p = test::centre(item);
    if (cursor.x != p.x || cursor.y != p.y) {
      test::mouse_move(p.x, p.y);
      return false;
    }
    return (GetMenuState(items, static_cast<UINT>(position), MF_BYPOSITION) & MF_HILITE) != 0;
  });
  if (!there) return "the entry is not highlighted under the pointer";
  if (!test::mouse_button(test::Button::Left, true) || !test::mouse_button(test::Button::Left, false))
    return "no click";
  return "";
}

TEST(WindowsTray, AddedChosenWithTheMouseAndRemoved) {
  Clicks clicks;
  ASSERT_EQ(await_icons(0).size(), 0u) << "an icon of another test is still shown";
  auto tray = ui::Tray::create(options("Parlivo · Ctrl + Shift + Space"));
  ASSERT_TRUE(tray.ok()) << tray.error().to_string();
  std::vector<RECT> icons = await_icons(1);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ((*tray)->tooltip(), "Parlivo · Ctrl + Shift + Space");
  EXPECT_EQ((*tray)->menu_texts(), (std::vector<std::string>{"Setări Parlivo", "Închide Parlivo"}));

  RECT icon = icons[0];
  ASSERT_EQ(choose_with_mouse(icon, 1), "");
  ASSERT_TRUE(test::eventually([&] { return clicks.ids().size() == 1; }));
  ASSERT_EQ(choose_with_mouse(icon, 0), "");
  ASSERT_TRUE(test::eventually([&] { return clicks.ids().size() == 2; }));
  // A left click opens the same menu (as the Linux indicator's does).
  ASSERT_EQ(choose_with_mouse(icon, 1, test::Button::Left), "");
  ASSERT_TRUE(test::eventually([&] { return clicks.ids().size() == 3; }));
  EXPECT_EQ(clicks.ids(), (std::vector<std::string>{"quit", "settings", "quit"}));
  // On the tray's thread, which owns the icon's window.
  DWORD tray_thread = GetWindowThreadProcessId(platform::tray_window(), nullptr);
  EXPECT_EQ(clicks.threads(), (std::vector<DWORD>{tray_thread, tray_thread, tray_thread}));
  EXPECT_TRUE(ui::take_tray_menu_events().empty());

  tray->reset();
  EXPECT_EQ(await_icons(0).size(), 0u);
  EXPECT_FALSE(ui::activate_tray_entry("quit").ok());
}

// The tooltip as the notification area holds it (127 UTF-16 units at most, never
// half a surrogate pair); the shell takes every change.
TEST(WindowsTray, TooltipChangesAndItsLimit) {
  auto tray = ui::Tray::create(options("Parlivo · Ctrl + Shift + Space"));
  ASSERT_TRUE(tray.ok()) << tray.error().to_string();
  (*tray)->set_tooltip("Parlivo · Ctrl + Alt + D");
  EXPECT_EQ((*tray)->tooltip(), "Parlivo · Ctrl + Alt + D");
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = platform::tray_window();
  d.uID = platform::last_tray_icon_id();
  d.uFlags = NIF_TIP | NIF_SHOWTIP;
  wcscpy(d.szTip, L"probe");
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &d));  // the icon is there to modify

  const std::string a126(126, 'a');
  struct Case {
    std::string text, shown;
  } cases[] = {
      {a126 + "b", a126 + "b"},                           // 127 units: whole
      {a126 + "bc", a126 + "b"},                          // 128: the last one goes
      {a126 + "\xF0\x9F\x98\x80", a126},                  // a pair across the limit goes whole
      {std::string(125, 'a') + "\xF0\x9F\x98\x80", std::string(125, 'a') + "\xF0\x9F\x98\x80"},
  };
  for (const Case &c : cases) {
    (*tray)->set_tooltip(c.text);
    EXPECT_EQ((*tray)->tooltip(), c.shown) << c.text.size();
  }
}

// A shell that starts again has no icons; its "TaskbarCreated" brings ours back.
TEST(WindowsTray, AddedAgainWhenTheShellRestarts) {
  ASSERT_EQ(await_icons(0).size(), 0u) << "an icon of another test is still shown";
  auto tray = ui::Tray::create(options("Parlivo"));
  ASSERT_TRUE(tray.ok()) << tray.error().to_string();
  ASSERT_EQ(await_icons(1).size(), 1u);
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // The message while the icon is still there: it stays, once.
  ASSERT_TRUE(SendMessageW(platform::tray_window(), taskbar_created, 0, 0) == 0);
  (*tray)->set_tooltip("Parlivo · Ctrl + Alt + D");
  EXPECT_EQ(await_icons(1).size(), 1u);
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = platform::tray_window();
  d.uID = platform::last_tray_icon_id();
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
  ASSERT_EQ(await_icons(0).size(), 0u);
  // Sent to every top-level window, as the shell does.
  ASSERT_TRUE(PostMessageW(HWND_BROADCAST, taskbar_created, 0, 0));
  std::vector<RECT> icons = await_icons(1);
  ASSERT_EQ(icons.size(), 1u);
  // The icon came back with its menu and its callback.
  Clicks clicks;
  ASSERT_EQ(choose_with_mouse(icons[0], 0), "");
  ASSERT_TRUE(test::eventually([&] { return clicks.ids().size() == 1; }));
  EXPECT_EQ(clicks.ids(), std::vector<std::string>{"settings"});
  tray->reset();
  EXPECT_EQ(await_icons(0).size(), 0u);
}

// Without a handler, clicks wait in the queue; activation by id is a click; an
// unknown id is refused; a stopped tray makes no icons and removes its own.
TEST(WindowsTray, QueueActivationAndStop) {
  ui::set_tray_menu_handler(nullptr);
  ASSERT_EQ(await_icons(0).size(), 0u) << "an icon of another test is still shown";
  auto tray = ui::Tray::create(options("Parlivo"));
  ASSERT_TRUE(tray.ok()) << tray.error().to_string();
  ASSERT_TRUE((*tray)->activate("quit").ok());
  ASSERT_TRUE(ui::activate_tray_entry("settings").ok());
  EXPECT_FALSE((*tray)->activate("other").ok());
  EXPECT_EQ(ui::take_tray_menu_events(), (std::vector<std::string>{"quit", "settings"}));
  EXPECT_TRUE(ui::take_tray_menu_events().empty());
  // An "&" is shown as it is, not as the mark of the entry's key.
  ui::TrayOptions ampersand = options("Parlivo");
  ampersand.menu = {{"a", "Save & quit"}, {"b", "&&"}};
  auto second = ui::Tray::create(std::move(ampersand));
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ((*second)->menu_texts(), (std::vector<std::string>{"Save & quit", "&&"}));
  second->reset();
  auto unreadable = ui::Tray::create(ui::TrayOptions{"Parlivo", {}, {1, 2, 3}, {}});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_NE(unreadable.error().to_string().find("icon image"), std::string::npos) << unreadable.error().to_string();

  ASSERT_EQ(await_icons(1).size(), 1u);
  ui::stop_tray_thread();
  EXPECT_EQ(await_icons(0).size(), 0u);
  EXPECT_EQ((*tray)->menu_texts().size(), 2u);
  tray->reset();  // after the stop: frees what it held
  EXPECT_FALSE(ui::Tray::create(options("Parlivo")).ok());
}

}  // namespace
