// The platform pieces of the interface on a real X server with a window manager:
// the hotkey registrar, the indicator window and the tray icon.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/hotkey_registrar.h"
#include "platform/x11.h"
#include "support/desktop.h"
#include "support/temp_dir.h"
#include "ui/image.h"
#include "ui/indicator.h"
#include "ui/tray.h"
#include "ui/window.h"

namespace parlivo {
namespace {

using namespace std::chrono_literals;
using platform::HotKeyEvent;

using test::eventually;

// Gtest builds a new fixture object for each test, so every test gets its own Desktop. It is a
// member, so it exists before SetUp runs and goes away only after TearDown.
class DesktopTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body.
  void SetUp() override { ASSERT_TRUE(desktop_.started()) << "Xvfb or openbox did not start"; }
  test::Desktop desktop_;
};

// Collects events from the handler while the test polls for them. Both sides take the mutex, so
// the handler may run on a thread other than the test's.
struct EventLog {
  std::mutex mutex;
  std::vector<HotKeyEvent> events;
  void add(const HotKeyEvent &e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
  // Returns a copy made under the lock, so a caller can index it while further events are being
  // added.
  std::vector<HotKeyEvent> get() {
    std::lock_guard lock(mutex);
    return events;
  }
};

TEST_F(DesktopTest, RegistrarReportsPressAndReleaseWhateverTheLocks) {
  test::FocusWindow focus;
  ASSERT_TRUE(focus.has_focus()) << test::input_focus() << " " << focus.id();
  auto log = std::make_shared<EventLog>();
  // The handler holds its own reference to the log. An ASSERT that leaves the test early skips the
  // clearing at the end, and the log must then outlive this function.
  platform::set_hotkey_handler([log](const HotKeyEvent &e) { log->add(e); });
  auto registrar = platform::X11HotKeyRegistrar::create();
  ASSERT_TRUE(registrar) << registrar.error().to_string();
  auto hotkey = platform::parse_hotkey("Control+Shift+Space");
  ASSERT_TRUE(hotkey);
  ASSERT_TRUE((*registrar)->register_hotkey(*hotkey));

  // Plain, with Caps Lock on, with Num Lock on.
  const std::vector<std::vector<std::string>> locks = {{}, {"Caps_Lock"}, {"Num_Lock"}};
  // Number of events already checked. Each round adds a press and a release, so the press sits at
  // events[expected]: 0, 2 and 4 in the three rounds, and 6 after the loop.
  size_t expected = 0;
  for (const auto &lock : locks) {
    // A press and release toggles the lock on. X counts locks as modifiers when it matches a key
    // grab, so a grab for Control and Shift alone would miss the key while a lock is on.
    for (const std::string &l : lock) test::fake_key(l, true), test::fake_key(l, false);
    test::fake_key("Control_L", true);
    test::fake_key("Shift_L", true);
    test::fake_key("space", true);
    EXPECT_TRUE(eventually([&] { return log->get().size() == expected + 1; }));
    // Letting go of the modifiers first still ends it.
    test::fake_key("Shift_L", false);
    test::fake_key("Control_L", false);
    test::fake_key("space", false);
    EXPECT_TRUE(eventually([&] { return log->get().size() == expected + 2; }));
    auto events = log->get();
    // Asserted rather than expected, because the lines below index up to expected + 1.
    ASSERT_EQ(events.size(), expected + 2);
    EXPECT_TRUE(events[expected].pressed);
    EXPECT_EQ(events[expected].id, hotkey->id());
    EXPECT_FALSE(events[expected + 1].pressed);
    expected += 2;
    // Toggles the same lock off again, so that the next round runs with its own lock alone.
    for (const std::string &l : lock) test::fake_key(l, true), test::fake_key(l, false);
    EXPECT_TRUE(focus.has_focus());
  }

  // Events arrive in the order of the keys: a shortcut pressed after keys that must
  // report nothing shows, once its own press and release are in, whether they did.
  auto only_this_follows = [&](const platform::HotKey &k, const std::vector<std::string> &keys) {
    // Presses the keys in the given order and lets them go in reverse, then waits for two more
    // events ending in a release. A stray event would come ahead of this pair, which is why the
    // count must be exact and the id is compared.
    for (const std::string &key : keys) test::fake_key(key, true);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) test::fake_key(*it, false);
    EXPECT_TRUE(eventually([&] {
      auto e = log->get();
      return e.size() >= expected + 2 && !e.back().pressed;
    }));
    auto events = log->get();
    ASSERT_EQ(events.size(), expected + 2);
    EXPECT_TRUE(events[expected].pressed);
    EXPECT_EQ(events[expected].id, k.id());
    expected += 2;
  };
  const std::vector<std::string> shortcut = {"Control_L", "Shift_L", "space"};

  // Space alone, or with other modifiers, is not the shortcut.
  test::fake_key("Control_L", true);
  test::fake_key("space", true);
  test::fake_key("space", false);
  test::fake_key("Control_L", false);
  only_this_follows(*hotkey, shortcut);

  // Unregistered, nothing more arrives: the next events are another shortcut's.
  ASSERT_TRUE((*registrar)->unregister_hotkey(*hotkey));
  // These keys go out before Alt+F7 is registered. The log holds 8 events by now, so events[8]
  // must carry the id of Alt+F7; a leftover grab would put the old id there.
  for (const std::string &key : shortcut) test::fake_key(key, true);
  for (auto it = shortcut.rbegin(); it != shortcut.rend(); ++it) test::fake_key(*it, false);
  auto other = platform::parse_hotkey("Alt+F7");
  ASSERT_TRUE(other);
  ASSERT_TRUE((*registrar)->register_hotkey(*other));
  only_this_follows(*other, {"Alt_L", "F7"});
  ASSERT_TRUE((*registrar)->unregister_hotkey(*other));
  platform::set_hotkey_handler(nullptr);
}

// X auto-repeat can deliver a held key as repeated release and press pairs. The registrar must not
// pass those releases on, or holding the shortcut would look like letting go.
TEST_F(DesktopTest, RegistrarSeesOneReleaseForAHeldKey) {
  auto log = std::make_shared<EventLog>();
  platform::set_hotkey_handler([log](const HotKeyEvent &e) { log->add(e); });
  auto registrar = platform::X11HotKeyRegistrar::create();
  ASSERT_TRUE(registrar);
  auto hotkey = platform::parse_hotkey("Alt+F7");
  ASSERT_TRUE(hotkey);
  ASSERT_TRUE((*registrar)->register_hotkey(*hotkey));
  test::fake_key("Alt_L", true);
  test::fake_key("F7", true);
  // Held past the server's auto-repeat delay (660 ms on Xvfb).
  std::this_thread::sleep_for(1200ms);
  test::fake_key("F7", false);
  test::fake_key("Alt_L", false);
  // The key was held for 1200 ms, about 540 ms beyond the repeat delay, so false releases would
  // have had time to reach the log before the real one.
  ASSERT_TRUE(eventually([&] {
    auto e = log->get();
    return !e.empty() && !e.back().pressed;
  }));
  auto events = log->get();
  size_t releases = 0;
  // Counts releases only; the number of presses is left open.
  for (const auto &e : events) releases += !e.pressed;
  EXPECT_EQ(releases, 1u);
  EXPECT_TRUE(events.front().pressed);
  platform::set_hotkey_handler(nullptr);
}

TEST_F(DesktopTest, RegistrarReportsACombinationAnotherProgramHolds) {
  // A key grab belongs to the connection that made it, so a second connection in this process acts
  // as another program.
  Display *other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  KeyCode space = XKeysymToKeycode(other, XK_space);
  XGrabKey(other, space, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  // XGrabKey only queues a request. XSync waits until the server has handled it, so the grab is in
  // place before the registrar tries the same keys.
  XSync(other, False);

  auto registrar = platform::X11HotKeyRegistrar::create();
  ASSERT_TRUE(registrar);
  auto taken = platform::parse_hotkey("Control+Shift+Space");
  auto st = (*registrar)->register_hotkey(*taken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "another program already uses this key combination");
  // A free combination still registers.
  EXPECT_TRUE((*registrar)->register_hotkey(*platform::parse_hotkey("Control+Alt+KeyK")));

  // Once the other program lets go, the same registrar takes it.
  XUngrabKey(other, space, ControlMask | ShiftMask, DefaultRootWindow(other));
  // Waits for the server to drop the grab; otherwise the registration below could still meet it.
  XSync(other, False);
  XCloseDisplay(other);
  // Also shows that the failed attempt above left nothing behind that blocks a second one.
  EXPECT_TRUE((*registrar)->register_hotkey(*taken));
}

// Pixels of the indicator window as the screen shows it.
struct Shot {
  test::Image image;
  int x, y;
};

// Adds a hidden indicator window to the desktop. The test places it and shows it itself, and
// drives its drawing through frames().
class IndicatorWindowTest : public DesktopTest {
 protected:
  void SetUp() override {
    // Gtest calls only the most derived SetUp, so the desktop check has to be called by hand.
    DesktopTest::SetUp();
    ASSERT_TRUE(ui::init_gui());
    ui::WindowOptions o;
    o.title = ui::kIndicatorTitle;
    o.width = ui::kIndicatorWidth;
    o.height = ui::kIndicatorHeight;
    o.visible = false;
    o.resizable = false;
    o.transparent = true;
    o.flags = ui::window_flag::kAlwaysOnTop;
    auto w = ui::Window::create(o);
    ASSERT_TRUE(w) << w.error().to_string();
    window_ = std::move(*w);
  }
  // The window goes before the GUI is shut down, and both go before the base fixture's desktop is
  // destroyed.
  void TearDown() override {
    window_.reset();
    ui::shutdown_gui();
  }

  // Draws the view n times, handling window events after each frame and pausing 20 ms, so the
  // default of 4 takes at least 80 ms. clicked_ is only ever set here, so a click reported in one
  // frame is not lost in the next.
  void frames(const ui::IndicatorView &view, int n = 4) {
    for (int i = 0; i < n; ++i) {
      window_->begin_frame();
      clicked_ |= ui::draw_indicator_view(view, UiLanguage::English);
      window_->end_frame();
      glfw_poll();
      std::this_thread::sleep_for(20ms);
    }
  }
  // Only declared here; the definition follows the GLFW include further down.
  void glfw_poll();

  std::unique_ptr<ui::Window> window_;
  bool clicked_ = false;
};

}  // namespace
}  // namespace parlivo

#include <GLFW/glfw3.h>

namespace parlivo {
namespace {

void IndicatorWindowTest::glfw_poll() { glfwPollEvents(); }

TEST_F(IndicatorWindowTest, ShowsEachStatusWithoutTakingTheFocus) {
  test::FocusWindow focus;
  ASSERT_TRUE(focus.has_focus());
  ui::Point pos = ui::indicator_position(ui::Point{1280, 800});
  window_->set_position(pos.x, pos.y);
  window_->show();

  auto ids = test::windows_named(ui::kIndicatorTitle);
  ASSERT_EQ(ids.size(), 1u);
  // The server and the test run separately, so the window may not be mapped yet when show()
  // returns.
  ASSERT_TRUE(eventually([&] {
    auto g = test::window_geometry(ids[0]);
    return g && g->mapped;
  }));
  auto geometry = test::window_geometry(ids[0]);
  // Override-redirect keeps the window manager from managing the window, and a false input hint
  // says it does not want the keyboard. Both serve to leave the focus with the other window.
  EXPECT_TRUE(geometry->override_redirect);
  EXPECT_FALSE(geometry->input_hint);
  // Centred across the screen: (1280 - 350) / 2 = 465. The bottom edge is at 640 + 76 = 716, which
  // leaves 84 pixels below it.
  EXPECT_EQ(geometry->x, 465);
  EXPECT_EQ(geometry->y, 640);
  EXPECT_EQ(geometry->width, 350);
  EXPECT_EQ(geometry->height, 76);

  struct Case {
    const char *file;
    ui::IndicatorInputs in;
  } cases[] = {
      {"indicator-starting.png", {"Starting microphone…", true, false, false, false, false, 0, 0}},
      {"indicator-listening.png", {"Listening", true, false, true, false, false, 1.0f, 7}},
      {"indicator-finishing.png", {"Listening", true, true, true, false, false, 0.5f, 75}},
      {"indicator-transcribing.png", {"Transcribing", false, false, true, true, false, 0, 9}},
  };
  const test::Rgb panel{25, 31, 43}, bars{77, 213, 160}, spinner{110, 172, 255}, white{255, 255, 255};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    ui::IndicatorView view = ui::indicator_view(c.in, "Ctrl + Shift + Space");
    // Picks what must be on screen: bars and elapsed time when recording, the spinner otherwise.
    // The checks compare with this flag, so they also fail when the wrong element is drawn.
    bool recording = view.mode == ui::IndicatorMode::Recording;
    // Drawn until the screen shows the state: its bars or its spinner, and its text.
    frames(view);
    std::optional<test::Image> shot;
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Each pass draws one frame and captures the window's area, so pixel coordinates in the shot
    // are relative to the window. After 30 s the loop gives up, and the checks below run on the
    // last shot and show which part is wrong.
    do {
      frames(view, 1);
      shot = test::capture_screen(pos.x, pos.y, 350, 76);
    } while (std::chrono::steady_clock::now() < end &&
             !(shot && test::contains_colour(*shot, 14, 20, 48, 56, spinner, 30) == !recording &&
               test::contains_colour(*shot, 14 + 15, 38 - 1, 14 + 20, 38 + 1, bars, 30) == recording &&
               test::contains_colour(*shot, 56, 14, 250, 40, white, 40)));
    ASSERT_TRUE(shot);
    // Written before the pixel checks, so the picture is there when one of them fails.
    EXPECT_TRUE(test::write_png(test::artifact_path(c.file), *shot));
    // The pill: panel colour at the top middle and left of centre.
    EXPECT_TRUE(test::near(shot->at(175, 6), panel)) << shot->at(175, 6).r;
    EXPECT_TRUE(test::near(shot->at(8, 38), panel));
    // Status text (white) in the text column.
    EXPECT_TRUE(test::contains_colour(*shot, 56, 14, 250, 40, white, 40));
    // The "×" at the right end.
    EXPECT_TRUE(test::contains_colour(*shot, 306, 23, 336, 53, white, 40));
    // Bars: the middle bar is 4 points long when silent, 29 at full level.
    int reach = static_cast<int>(view.bars[2] / 2) - 1;
    EXPECT_EQ(test::contains_colour(*shot, 14 + 15, 38 - 1, 14 + 20, 38 + 1, bars, 30), recording);
    if (recording && view.bars[2] > 20) {
      EXPECT_TRUE(test::near(shot->at(14 + 3 + 12, 38 - reach), bars, 30));
      EXPECT_FALSE(test::near(shot->at(14 + 3 + 12, 38 - reach - 4), bars, 30));
    }
    // A silent bar of 4 points reaches up to about y = 36, so y = 32 must be free of its colour.
    if (recording && view.bars[2] < 5) {
      EXPECT_FALSE(test::near(shot->at(14 + 3 + 12, 38 - 6), bars, 30));
    }
    EXPECT_EQ(test::contains_colour(*shot, 14, 20, 48, 56, spinner, 30), !recording);
    // The elapsed time (white) left of the button while recording.
    EXPECT_EQ(test::contains_colour(*shot, 250, 30, 300, 46, white, 40), recording);
    EXPECT_TRUE(focus.has_focus());
  }

  // A click on "×" reports the cancel and leaves the focus where it was.
  ui::IndicatorView view = ui::indicator_view(cases[1].in, "Ctrl + Shift + Space");
  // Aims at the middle of the button area checked above: 306 to 336 across, 23 to 53 down. It runs
  // on its own thread so that the test can keep drawing and polling meanwhile. Do not put an
  // ASSERT before the join: returning with the thread still joinable ends the program.
  std::thread clicker([&] { test::click_at(pos.x + 321, pos.y + 38); });
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!clicked_ && std::chrono::steady_clock::now() < end) frames(view, 1);
  clicker.join();
  // The loop can stop before click_at has returned, so two more frames handle what is left of the
  // click before the focus is checked.
  frames(view, 2);
  EXPECT_TRUE(clicked_);
  EXPECT_TRUE(focus.has_focus());

  window_->hide();
  // Hiding only unmaps the window; its id must still give a geometry.
  EXPECT_TRUE(eventually([&] { return !test::window_geometry(ids[0])->mapped; }));
}

// Clicks on menu entries go to the handler if one is set and otherwise into a queue; both ways are
// tested here, together with the tooltip and the icon file.
TEST_F(DesktopTest, TrayMenuEntriesActAndTheTitleCarriesTheTooltip) {
  test::SessionBus bus;
  ASSERT_TRUE(bus.started());
  std::vector<std::string> clicks;
  std::mutex mutex;
  // The first part needs the queue, so no handler may be set.
  ui::set_tray_menu_handler(nullptr);
  std::vector<unsigned char> png(ui::icon_png().begin(), ui::icon_png().end());
  test::TempDir dir;
  auto tray = ui::Tray::create(ui::TrayOptions{
      "Parlivo · Ctrl + Shift + Space",
      {{"settings", "Parlivo settings"}, {"quit", "Quit Parlivo"}},
      png,
      dir.path()});
  ASSERT_TRUE(tray) << tray.error().to_string();
  EXPECT_EQ((*tray)->tooltip(), "Parlivo · Ctrl + Shift + Space");
  EXPECT_EQ((*tray)->menu_texts(), (std::vector<std::string>{"Parlivo settings", "Quit Parlivo"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "parlivo-tray.png"));

  // Without a handler the clicks wait in the queue.
  ASSERT_TRUE((*tray)->activate("quit"));
  EXPECT_EQ(ui::take_tray_menu_events(), std::vector<std::string>{"quit"});
  // Taking the events empties the queue, so a click is handed out once.
  EXPECT_TRUE(ui::take_tray_menu_events().empty());

  ui::set_tray_menu_handler([&](const std::string &id) {
    std::lock_guard lock(mutex);
    clicks.push_back(id);
  });
  // The clicks are compared below without waiting, so activate() must have run the handler by the
  // time it returns.
  ASSERT_TRUE((*tray)->activate("settings"));
  ASSERT_TRUE((*tray)->activate("quit"));
  // An unknown id is refused and must not reach the handler, so the list below still has two
  // entries.
  EXPECT_FALSE((*tray)->activate("other"));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(clicks, (std::vector<std::string>{"settings", "quit"}));
  }
  (*tray)->set_tooltip("Parlivo · Ctrl + Left Shift");
  EXPECT_EQ((*tray)->tooltip(), "Parlivo · Ctrl + Left Shift");
  // The handler refers to the local clicks and mutex, so it is removed before they go out of
  // scope. The icon is then destroyed before its thread is stopped.
  ui::set_tray_menu_handler(nullptr);
  tray->reset();
  ui::stop_tray_thread();
}

}  // namespace
}  // namespace parlivo
