// The whole window of the instance on a desktop, against a stand-in runtime that
// answers the window's commands the way the real one changes the shared state: the
// shortcut pressed and released through the X server, the indicator in each status
// (screenshots checked with pixel probes), the focus kept by the window the user
// types into, the tray menu, hiding on close and quitting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/x11.h"
#include "support/desktop.h"
#include "support/temp_dir.h"
#include "ui/app.h"
#include "ui/indicator.h"
#include "ui/tray.h"

namespace parlivo::ui {
namespace {

using namespace std::chrono_literals;
using Kind = Action::Kind;

using test::eventually;

// Answers the window's commands as the runtime does, in the shared state.
class StandInRuntime {
 public:
  StandInRuntime() : state_(new_app_state("Setup", "Grant permissions to begin")) {
    auto [tx, rx] = make_channel<RuntimeCommand>();
    sender_.emplace(std::move(tx));
    thread_ = std::thread([this, rx = std::move(rx)]() mutable { run(rx); });
  }
  ~StandInRuntime() {
    stop_ = true;
    thread_.join();
  }

  CommandSender sender() const { return *sender_; }
  const AppStateHandle &state() const { return state_; }
  std::vector<Kind> actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  size_t count(Kind k) {
    std::lock_guard lock(mutex_);
    return std::count(actions_.begin(), actions_.end(), k);
  }
  template <typename F>
  void change(F f) {
    std::lock_guard lock(state_->mutex);
    f(state_->state);
    request_repaint_locked(state_->state);
  }

 private:
  void run(Receiver<RuntimeCommand> &rx) {
    while (!stop_) {
      std::optional<RuntimeCommand> cmd;
      if (rx.recv_for(20ms, cmd) != Receiver<RuntimeCommand>::Wait::Value) continue;
      Kind k = cmd->action.kind;
      {
        std::lock_guard lock(mutex_);
        actions_.push_back(k);
      }
      std::lock_guard lock(state_->mutex);
      AppState &s = state_->state;
      switch (k) {
        case Kind::Boot:
          s.model_ready = true;
          s.title = "Ready";
          s.detail = "Hold your dictation shortcut to speak";
          break;
        case Kind::Start:
          s.recording = true;
          s.cancelled = false;
          s.finishing = false;
          s.audio_arriving = false;
          s.level = 0;
          s.recording_seconds = 0;
          s.title = "Starting microphone…";
          break;
        case Kind::Release:
          s.finishing = true;
          break;
        case Kind::Cancel:
          s.recording = false;
          s.finishing = false;
          s.busy = false;
          s.title = "Ready";
          s.detail = "Recording cancelled";
          break;
        case Kind::Show:
          s.show_requested = true;
          if (s.gui_context) s.gui_context->request_show();
          break;
        default:
          break;
      }
      request_repaint_locked(s);
    }
  }

  AppStateHandle state_;
  std::optional<CommandSender> sender_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Kind> actions_;
};

void press_shortcut() {
  test::fake_key("Control_L", true);
  test::fake_key("Shift_L", true);
  test::fake_key("space", true);
}
void release_shortcut() {
  test::fake_key("space", false);
  test::fake_key("Shift_L", false);
  test::fake_key("Control_L", false);
}

bool mapped(const std::string &title) {
  for (unsigned long w : test::windows_named(title)) {
    auto g = test::window_geometry(w);
    if (g && g->mapped) return true;
  }
  return false;
}

// The indicator's picture once it `shows` what a state draws (the window draws it on
// one of its next frames).
std::optional<test::Image> indicator_shot(const std::string &file,
                                          const std::function<bool(const test::Image &)> &shows) {
  std::optional<test::Image> shot;
  eventually(
      [&] {
        shot = test::capture_screen(465, 640, kIndicatorWidth, kIndicatorHeight);
        return shot && shows(*shot);
      },
      30s);
  if (shot) test::write_png(test::artifact_path(file), *shot);
  return shot;
}

bool panel_drawn(const test::Image &shot) { return test::near(shot.at(175, 6), {25, 31, 43}); }
bool listening_drawn(const test::Image &shot) {
  return test::near(shot.at(14 + 3 + 12, 38 - 13), {77, 213, 160}, 30) &&
         test::contains_colour(shot, 250, 30, 300, 46, {255, 255, 255}, 40);
}
bool transcribing_drawn(const test::Image &shot) {
  return test::contains_colour(shot, 14, 20, 48, 56, {110, 172, 255}, 30) &&
         !test::contains_colour(shot, 14, 20, 48, 56, {77, 213, 160}, 30);
}

TEST(AppWindow, DictationFromTheShortcutToTheTrayQuit) {
  test::Desktop desktop;
  ASSERT_TRUE(desktop.started());
  test::SessionBus bus;
  test::TempDir data;
  StandInRuntime runtime;
  auto settings = std::make_shared<SharedSettings>();

  std::atomic<bool> done{false};
  std::thread driver([&] {
    struct Finish {
      std::atomic<bool> &done;
      ~Finish() {
        done = true;
        // Whatever happened above, the window's loop ends.
        (void)activate_tray_entry("quit");
      }
    } finish{done};
    // Boot went out on the first frame; with the microphone confirmed and the models
    // ready the shortcut is registered and the window, started hidden, hides.
    ASSERT_TRUE(eventually([&] { return runtime.count(Kind::Boot) == 1; }));
    EXPECT_EQ(runtime.count(Kind::ListMicrophones), 1u);
    ASSERT_TRUE(eventually([&] { return !mapped("Parlivo"); }));
    test::FocusWindow focus;
    ASSERT_TRUE(focus.has_focus());

    // Press: Start, and the indicator shows the starting microphone.
    press_shortcut();
    ASSERT_TRUE(eventually([&] { return runtime.count(Kind::Start) == 1; }));
    ASSERT_TRUE(eventually([&] { return mapped(kIndicatorTitle); }));
    auto shot = indicator_shot("app-indicator-starting.png", panel_drawn);
    ASSERT_TRUE(shot);
    EXPECT_TRUE(panel_drawn(*shot));
    EXPECT_TRUE(focus.has_focus());

    // Audio arrives: moving bars and the time.
    runtime.change([](AppState &s) {
      s.audio_arriving = true;
      s.title = "Listening";
      s.level = 1.0f;
      s.recording_seconds = 3;
    });
    shot = indicator_shot("app-indicator-listening.png", listening_drawn);
    ASSERT_TRUE(shot);
    EXPECT_TRUE(test::near(shot->at(14 + 3 + 12, 38 - 13), {77, 213, 160}, 30));
    EXPECT_TRUE(test::contains_colour(*shot, 250, 30, 300, 46, {255, 255, 255}, 40));

    // Auto-repeat of the held key (held past the server's repeat delay) sends nothing
    // more; the release sends Release.
    std::this_thread::sleep_for(900ms);
    release_shortcut();
    ASSERT_TRUE(eventually([&] { return runtime.count(Kind::Release) == 1; }));
    EXPECT_EQ(runtime.count(Kind::Start), 1u);
    shot = indicator_shot("app-indicator-finishing.png", panel_drawn);
    ASSERT_TRUE(shot);
    EXPECT_TRUE(panel_drawn(*shot));

    // The tail ends: transcribing, then ready, and the indicator goes.
    runtime.change([](AppState &s) {
      s.recording = false;
      s.finishing = false;
      s.busy = true;
      s.title = "Transcribing";
      s.detail = "Detecting spoken language…";
    });
    shot = indicator_shot("app-indicator-transcribing.png", transcribing_drawn);
    ASSERT_TRUE(shot);
    EXPECT_TRUE(test::contains_colour(*shot, 14, 20, 48, 56, {110, 172, 255}, 30));
    EXPECT_FALSE(test::contains_colour(*shot, 14, 20, 48, 56, {77, 213, 160}, 30));
    // A press while transcribing is refused, and so is its release.
    press_shortcut();
    release_shortcut();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runtime.count(Kind::Start), 1u);
    EXPECT_EQ(runtime.count(Kind::Release), 1u);
    runtime.change([](AppState &s) {
      s.busy = false;
      s.title = "Ready";
      s.detail = "Typed · ready for another thought";
    });
    ASSERT_TRUE(eventually([&] { return !mapped(kIndicatorTitle); }));
    EXPECT_TRUE(focus.has_focus());

    // A second dictation cancelled with "×": Cancel, the indicator hides at once and
    // the release of the held shortcut sends nothing.
    press_shortcut();
    ASSERT_TRUE(eventually([&] { return runtime.count(Kind::Start) == 2; }));
    ASSERT_TRUE(eventually([&] { return mapped(kIndicatorTitle); }));
    // Clicked once its panel, and with it the "×", is drawn.
    ASSERT_TRUE(indicator_shot("app-indicator-before-cancel.png", panel_drawn));
    test::click_at(465 + 321, 640 + 38);
    ASSERT_TRUE(eventually([&] { return runtime.count(Kind::Cancel) == 1; }));
    ASSERT_TRUE(eventually([&] { return !mapped(kIndicatorTitle); }));
    release_shortcut();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runtime.count(Kind::Release), 1u);
    EXPECT_TRUE(focus.has_focus());

    // "Parlivo settings" shows the window; closing it hides it again.
    ASSERT_TRUE(activate_tray_entry("settings"));
    ASSERT_TRUE(eventually([&] { return runtime.count(Kind::Show) == 1; }));
    ASSERT_TRUE(eventually([&] { return mapped("Parlivo"); }));
    // Looked at once the window has its size and its first frames are drawn.
    std::vector<unsigned long> ids;
    std::optional<test::Geometry> g;
    std::optional<test::Image> main_shot;
    eventually(
        [&] {
          ids = test::windows_named("Parlivo");
          g = ids.empty() ? std::nullopt : test::window_geometry(ids[0]);
          if (!g || g->width != 600 || g->height != 520) return false;
          main_shot = test::capture_screen(g->x, g->y, g->width, g->height);
          return main_shot && test::near(main_shot->at(300, 505), {24, 24, 24}, 8) &&
                 test::contains_colour(*main_shot, 0, 0, 600, 80, {255, 255, 255}, 60);
        },
        30s);
    ASSERT_FALSE(ids.empty());
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 600);
    EXPECT_EQ(g->height, 520);
    ASSERT_TRUE(main_shot);
    test::write_png(test::artifact_path("app-main-window.png"), *main_shot);
    // The footer between the version and "Quit" shows the panel fill.
    EXPECT_TRUE(test::near(main_shot->at(300, 505), {24, 24, 24}, 8));
    EXPECT_TRUE(test::contains_colour(*main_shot, 0, 0, 600, 80, {255, 255, 255}, 60));
    ASSERT_TRUE(test::request_close(ids[0]));
    ASSERT_TRUE(eventually([&] { return !mapped("Parlivo"); }));
  });

  auto started = std::chrono::steady_clock::now();
  Status st = run_window(GuiStart{runtime.sender(), data.path(), runtime.state(), settings, true,
                                  [](std::function<void(ProbeResult)> send) { send(std::nullopt); }});
  driver.join();
  EXPECT_TRUE(st) << st.error().to_string();
  EXPECT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
  // The window left nothing behind for the runtime to call.
  std::lock_guard lock(runtime.state()->mutex);
  EXPECT_EQ(runtime.state()->state.gui_context, nullptr);
  EXPECT_TRUE(runtime.state()->state.quit_requested);
  stop_tray_thread();
}

}  // namespace
}  // namespace parlivo::ui

namespace parlivo::ui {
namespace {

TEST(AppWindow, HeldShortcutIsRetriedAndModifierOnlyShortcutIsPolled) {
  test::Desktop desktop;
  ASSERT_TRUE(desktop.started());
  test::SessionBus bus;
  test::TempDir data;
  StandInRuntime runtime;
  auto settings = std::make_shared<SharedSettings>();
  settings->settings.shortcut = "Control+ShiftLeft";
  settings->settings.show_tray = false;

  std::thread driver([&] {
    struct Finish {
      StandInRuntime &runtime;
      ~Finish() {
        std::lock_guard lock(runtime.state()->mutex);
        runtime.state()->state.quit_requested = true;
        if (runtime.state()->state.gui_context) runtime.state()->state.gui_context->request_repaint();
      }
    } finish{runtime};
    ASSERT_TRUE(eventually([&] { return runtime.count(Kind::Boot) == 1; }));
    // Without a tray icon there is nothing to activate.
    EXPECT_FALSE(activate_tray_entry("quit"));
    ASSERT_TRUE(eventually([&] { return !mapped("Parlivo"); }));

    // The window polls the keyboard once a frame: keys that start a dictation are held
    // until it has seen them (a loaded machine stretches the frames), and let go until
    // it has seen that too.
    auto release = [&](const std::vector<std::string> &keys) {
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) test::fake_key(*it, false);
    };
    auto hold_until_seen = [&](const std::vector<std::string> &keys, size_t starts, std::chrono::milliseconds limit) {
      for (const auto &k : keys) test::fake_key(k, true);
      const bool seen = eventually([&] { return runtime.count(Kind::Start) >= starts; }, limit);
      release(keys);
      return seen && eventually([&] { return runtime.count(Kind::Release) >= starts; }, 30s);
    };
    // Keys that must start nothing are held well past a frame or two.
    auto presses = [&](const std::vector<std::string> &keys) {
      for (const auto &k : keys) test::fake_key(k, true);
      std::this_thread::sleep_for(500ms);
      release(keys);
      std::this_thread::sleep_for(500ms);
    };
    // The window may not have been mapped yet when it was first looked for, so the
    // shortcut may still be inactive: press until it starts a dictation.
    for (int i = 0; i < 30 && runtime.count(Kind::Start) == 0; ++i) hold_until_seen({"Control_L", "Shift_L"}, 1, 1s);
    ASSERT_TRUE(eventually([&] { return runtime.count(Kind::Release) == 1; }, 30s));
    EXPECT_EQ(runtime.count(Kind::Start), 1u);
    runtime.change([](AppState &s) { s.recording = false; });
    // The other Shift key, both Shift keys, or an extra Alt start nothing.
    presses({"Control_L", "Shift_R"});
    presses({"Control_L", "Shift_R", "Shift_L"});
    presses({"Control_L", "Alt_L", "Shift_L"});
    EXPECT_EQ(runtime.count(Kind::Start), 1u);
    EXPECT_TRUE(hold_until_seen({"Control_R", "Shift_L"}, 2, 30s));
    EXPECT_EQ(runtime.count(Kind::Start), 2u);
  });
  Status st = run_window(GuiStart{runtime.sender(), data.path(), runtime.state(), settings, true,
                                  [](std::function<void(ProbeResult)> send) { send(std::nullopt); }});
  driver.join();
  EXPECT_TRUE(st);
}

TEST(AppWindow, ShortcutHeldByAnotherProgramIsRetriedUntilFree) {
  test::Desktop desktop;
  ASSERT_TRUE(desktop.started());
  test::TempDir data;
  StandInRuntime runtime;
  auto settings = std::make_shared<SharedSettings>();
  settings->settings.show_tray = false;
  Display *other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  KeyCode space = XKeysymToKeycode(other, XK_space);
  XGrabKey(other, space, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);

  auto status = [&] {
    std::lock_guard lock(runtime.state()->mutex);
    return std::pair(runtime.state()->state.title, runtime.state()->state.detail);
  };
  std::thread driver([&] {
    ASSERT_TRUE(eventually([&] { return mapped("Parlivo"); }));
    // Started hidden, the window stays up while the shortcut cannot be registered,
    // and the status does not claim that holding it works.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(mapped("Parlivo"));
    EXPECT_TRUE(eventually([&] { return status().first == "Needs attention"; }));
    EXPECT_EQ(status().second.rfind("Cannot register shortcut: ", 0), 0u) << status().second;
    // A later "Ready" of the runtime (a command-line dictation, say) is not left standing.
    runtime.change([](AppState &s) {
      s.title = "Ready";
      s.detail = "Typed · ready for another thought";
    });
    EXPECT_TRUE(eventually([&] { return status().first == "Needs attention"; }));
    XUngrabKey(other, space, ControlMask | ShiftMask, DefaultRootWindow(other));
    XSync(other, False);
    EXPECT_TRUE(eventually([&] { return !mapped("Parlivo"); }));
    // Registered now: the failure is gone from the status.
    EXPECT_TRUE(eventually([&] {
      return status() == std::pair<std::string, std::string>("Ready", "Hold your dictation shortcut to speak");
    }));
    press_shortcut();
    release_shortcut();
    EXPECT_TRUE(eventually([&] { return runtime.count(Kind::Release) == 1; }));
    std::lock_guard lock(runtime.state()->mutex);
    runtime.state()->state.quit_requested = true;
    runtime.state()->state.gui_context->request_repaint();
  });
  Status st = run_window(GuiStart{runtime.sender(), data.path(), runtime.state(), settings, true,
                                  [](std::function<void(ProbeResult)> send) { send(std::nullopt); }});
  driver.join();
  XCloseDisplay(other);
  EXPECT_TRUE(st);
}

}  // namespace
}  // namespace parlivo::ui
