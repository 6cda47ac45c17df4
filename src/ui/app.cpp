/*
 * Runs the main window and the dictation indicator, and connects them to the runtime, the global
 * shortcut and the tray. Each main frame first runs app_logic, which polls what other parts have
 * left behind: quit and show requests in the shared state, the microphone probe's result, and tray
 * events. Only then does it draw. Work for the runtime leaves as posted actions, and window
 * requests from outside arrive through the WindowCommands queue. The shortcut is registered late,
 * once the microphone is confirmed and the model is ready.
 */
#include "ui/app.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <thread>

#include "audio/microphones.h"
#include "texts/texts.h"
#include "ui/fonts.h"
#include "ui/image.h"
#include "ui/indicator.h"
#include "ui/settings/capture.h"

#if __has_include("ui/settings/pages.h")
#include "ui/settings/pages.h"
#include "ui/settings/widgets.h"
// Set when the header exists at build time; it selects the real settings window over the plain
// status window below.
#define PARLIVO_HAS_SETTINGS_PAGES 1
#endif

namespace parlivo::ui {
namespace {

using namespace std::chrono_literals;

// What the runtime asks of the window: repaints and show requests, through the
// window command queue.
class GuiHandle final : public GuiContext {
 public:
  // Holds a share of the queue and no pointer to App or a window, so a holder of this handle can
  // outlast both.
  explicit GuiHandle(std::shared_ptr<WindowCommands> commands) : commands_(std::move(commands)) {}
  void request_repaint() override { commands_->post(WindowId::Main, WindowCommand::Repaint); }
  void request_show() override {
    commands_->post(WindowId::Main, WindowCommand::Show);
    commands_->post(WindowId::Main, WindowCommand::Focus);
  }

 private:
  std::shared_ptr<WindowCommands> commands_;
};

IndicatorInputs indicator_inputs(SharedAppState &shared) {
  // All fields are copied under one lock, so the indicator is worked out from values that belong
  // together and the mutex is free again while drawing.
  std::lock_guard lock(shared.mutex);
  const AppState &s = shared.state;
  return IndicatorInputs{s.title,  s.recording, s.finishing, s.audio_arriving,
                         s.busy,   s.cancelled, s.level,     s.recording_seconds};
}

void on_tray_menu_event(const CommandSender &commands, SharedAppState &app, WindowCommands &windows,
                        const std::string &id) {
  if (id == "quit") {
    {
      std::lock_guard lock(app.mutex);
      // Only leaves a flag: app_logic sees it on a main frame and starts the close there. The
      // posts after the lock bring that frame about.
      app.state.quit_requested = true;
    }
    windows.post(WindowId::Main, WindowCommand::Show);
    windows.post(WindowId::Main, WindowCommand::Repaint);
  } else if (id == "settings") {
    post_action(commands, Action::of(Action::Kind::Show));
  }
}

#ifndef PARLIVO_HAS_SETTINGS_PAGES
// While the settings pages are not part of the program: the status and the
// window's problem text.
void draw_status_window(WindowState &w) {
  // Draws from a copy, so the mutex is not held during the ImGui calls.
  AppState state = clone_app_state(*w.app_state);
  ImGuiIO &io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##parlivo", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PushFont(fonts().heading);
  // The copy into std::string supplies the terminating zero that a string_view does not promise.
  ImGui::TextUnformatted(std::string(localized_text(w.ui_language, state.title)).c_str());
  ImGui::PopFont();
  // The text goes in as an argument to "%s", so a percent sign in it is not read as a format.
  ImGui::TextWrapped("%s", std::string(localized_text(w.ui_language, state.detail)).c_str());
  if (!w.ui_message.empty()) {
    ImGui::Separator();
    ImGui::TextUnformatted(std::string(localized_text(w.ui_language, "Needs attention")).c_str());
    ImGui::TextWrapped("%s", w.ui_message.c_str());
  }
  ImGui::End();
}
#endif

}  // namespace

std::string tray_tooltip(const HotKey &shortcut) { return "Parlivo · " + shortcut_label(shortcut); }

App::App(GuiStart start, Window &main, Window &indicator, std::shared_ptr<WindowCommands> commands)
    : window_(start.data_dir, start.commands, start.state, start.settings, detect_ui_language(),
              start.hidden),
      main_(main),
      indicator_(indicator),
      commands_(std::move(commands)),
      probe_(std::move(start.probe)),
      last_probe_tick_(Clock::now()),
      last_update_check_(Clock::now()),
      hotkey_state_(std::make_shared<SharedHotkeyState>()) {
  // Set before the handler is installed below, so the first event already finds the right id.
  hotkey_state_->state.id = window_.current_shortcut.id();
  bool show_tray;
  {
    std::lock_guard lock(window_.settings->mutex);
    show_tray = window_.settings->settings.show_tray;
  }
  if (show_tray) {
    // A missing tray icon does not stop the program; the reason is shown in the window instead.
    if (auto st = create_tray_icon(); !st) window_.ui_message = st.error().to_string();
  }
  {
    std::lock_guard lock(window_.app_state->mutex);
    window_.app_state->state.gui_context = std::make_shared<GuiHandle>(commands_);
  }
  post_action(window_.command_sender, Action::of(Action::Kind::ListMicrophones));
  // Both handlers capture shared pointers and a sender, not `this`, so what they use is kept alive
  // by the handlers themselves.
  platform::set_hotkey_handler(
      [commands = window_.command_sender, app = window_.app_state,
       hotkey = hotkey_state_](const platform::HotKeyEvent &e) {
        on_hotkey_event(commands, *app, *hotkey, e.id, e.pressed);
      });
  set_tray_menu_handler([commands = window_.command_sender, app = window_.app_state,
                         windows = commands_](const std::string &id) {
    on_tray_menu_event(commands, *app, *windows, id);
  });
  if (auto icon = decode_png(icon_png())) main_.set_icon(icon->width, icon->height, icon->pixels.data());
  start_update_check();
}

App::~App() {
  // Handlers go first, so that no new event is passed on while the registrar and the tray are
  // being taken down. The lock taken at the end is released when the body ends, before window_ and
  // its share of the state are destroyed.
  platform::set_hotkey_handler(nullptr);
  set_tray_menu_handler(nullptr);
  hotkey_manager_.reset();
  tray_.reset();
  std::lock_guard lock(window_.app_state->mutex);
  window_.app_state->state.gui_context.reset();
}

bool App::main_frame() {
  app_logic();
#ifdef PARLIVO_HAS_SETTINGS_PAGES
  const Fonts &f = fonts();
  widgets::set_text_fonts({f.small, f.semibold, f.heading});
  draw_settings_window(window_, *this);
#else
  draw_status_window(window_);
#endif
  // A close request: hidden unless quitting, when it ends the program.
  if (main_.close_requested()) {
    if (!window_.quitting) {
      main_.cancel_close();
      main_.hide();
      window_.window_hidden = true;
    } else {
      return false;
    }
  }
  // 21,600 seconds are six hours, counted from the last check that really started.
  if (Clock::now() - last_update_check_ > std::chrono::seconds(21600)) start_update_check();
  return true;
}

void App::app_logic() {
  // Asks for a frame at least every 250 ms even without input, because the requests and results
  // below are polled.
  main_.repaint_within(250ms);
  dictation_overlay();
  {
    std::lock_guard lock(window_.app_state->mutex);
    if (window_.app_state->state.quit_requested) {
      window_.quitting = true;
      close_window();
    }
  }
  if (window_.capturing_shortcut && !main_.focused()) cancel_shortcut_capture(window_, *this);
  Clock::time_point now = Clock::now();
  if (now - last_probe_tick_ > 1s) {
    // A failed probe is repeated at this one-second pace until the microphone is confirmed; an
    // unanswered one blocks a second.
    if (!window_.microphone_confirmed && !probe_receiver_) start_microphone_probe();
    last_probe_tick_ = now;
  }
  if (probe_receiver_) {
    std::optional<ProbeResult> result;
    // A wait of zero makes this a poll that does not hold up the frame. The received value is
    // itself optional: empty means the microphone works, otherwise it holds the text to show.
    if (probe_receiver_->recv_for(std::chrono::nanoseconds(0), result) ==
        Receiver<ProbeResult>::Wait::Value) {
      probe_receiver_.reset();
      if (!*result) {
        window_.microphone_confirmed = true;
        window_.ui_message.clear();
      } else {
        window_.ui_message = **result;
        window_.microphone_confirmed = false;
      }
    }
  }
  // Starts the first probe without waiting for the one-second tick. boot_sent turns true just
  // below, so later frames leave probing to the tick.
  if (!window_.microphone_confirmed && !probe_receiver_ && !window_.boot_sent &&
      window_.ui_message.empty()) {
    start_microphone_probe();
  }
  if (!window_.boot_sent) {
    window_.boot_sent = true;
    post_action(window_.command_sender, Action::of(Action::Kind::Boot));
  }
  activate_shortcut();
  claim_shortcut_problem();  // the runtime may have said "Ready" since
  tell_skipped_vocabulary();
  bool show = false;
  {
    std::lock_guard lock(window_.app_state->mutex);
    show = window_.app_state->state.show_requested;
    // Read and cleared under the same lock, so a request made in between cannot be lost.
    // show_settings runs after the lock is released.
    window_.app_state->state.show_requested = false;
  }
  if (show) show_settings();
  for (const std::string &id : take_tray_menu_events()) {
    if (id == "quit") {
      window_.quitting = true;
      close_window();
    } else if (id == "settings") {
      show_settings();
    }
  }
  // hotkey_manager_ is set only after successful activation, so polling obeys the same conditions
  // as a registered shortcut. The 20 ms frames keep a press from waiting for the 250 ms tick.
  if (is_modifier_only_shortcut(window_.current_shortcut) && hotkey_manager_) {
    poll_modifier_only_shortcut();
    main_.repaint_within(20ms);
  }
}

void App::tell_skipped_vocabulary() {
  std::string skipped;
  {
    std::lock_guard lock(window_.app_state->mutex);
    skipped = window_.app_state->state.skipped_vocabulary;
  }
  if (skipped == window_.vocabulary_notice) return;
  // Remembered even when empty: once the vocabulary is fixed, the same problem is reported again
  // if it returns.
  window_.vocabulary_notice = skipped;
  if (skipped.empty()) return;
  // Once per rule: the editor shows the same rule below the text until it is fixed.
  window_.ui_message = "Your vocabulary was not applied: " + skipped;
}

void App::show_settings() {
  start_update_check();
  window_.window_hidden = false;
  main_.show();
  main_.focus();
}

void App::activate_shortcut() {
  // Called on every main frame. A set hotkey_manager_ means the work is done; a failure leaves it
  // empty, so the next frame tries again.
  if (!window_.microphone_confirmed || hotkey_manager_) return;
  {
    std::lock_guard lock(window_.app_state->mutex);
    if (!window_.app_state->state.model_ready) return;
  }
  auto registrar = platform::create_hotkey_registrar();
  // The registrar is dereferenced only if it was created; otherwise its error takes the place of
  // the registration status. Past the check below it therefore holds a value and can be moved.
  Status st = registrar ? register_shortcut(**registrar, window_.current_shortcut)
                        : Status(registrar.error());
  if (!st) {
    window_.shortcut_problem = st.error().to_string();
    window_.ui_message = shortcut_problem_text();
    claim_shortcut_problem();
    return;
  }
  hotkey_manager_ = std::move(*registrar);
  // Registered at last: the failure no longer applies, wherever it was shown.
  if (!window_.shortcut_problem.empty()) {
    // Built before shortcut_problem is cleared, since the text contains it. Messages are removed
    // only if they equal this text, so an unrelated one stays.
    const std::string told = shortcut_problem_text();
    if (window_.ui_message == told) window_.ui_message.clear();
    bool was_told = false;
    {
      std::lock_guard lock(window_.app_state->mutex);
      const AppState &s = window_.app_state->state;
      was_told = s.title == "Needs attention" && s.detail == told;
    }
    if (was_told) set_status(*window_.app_state, "Ready", "Hold your dictation shortcut to speak");
    window_.shortcut_problem.clear();
  }
  if (window_.window_hidden) main_.hide();
}

std::string App::shortcut_problem_text() const {
  // The one place that builds this text; activate_shortcut recognises its own earlier message by
  // comparing with it.
  return "Cannot register shortcut: " + window_.shortcut_problem;
}

void App::claim_shortcut_problem() {
  if (window_.shortcut_problem.empty()) return;
  {
    // Only a claim of readiness is replaced; any other status says more.
    std::lock_guard lock(window_.app_state->mutex);
    if (window_.app_state->state.title != "Ready") return;
  }
  set_status_message(*window_.app_state, "Needs attention", shortcut_problem_text());
}

void App::poll_modifier_only_shortcut() {
  // Passes on whether the keys are held at each poll, not just changes, using the same function
  // and shared state as the registered shortcut's handler.
  bool pressed = modifier_only_pressed(window_.current_shortcut, modifier_snapshot());
  on_hotkey_event(window_.command_sender, *window_.app_state, *hotkey_state_,
                  window_.current_shortcut.id(), pressed);
}

void App::dictation_overlay() {
  IndicatorInputs in = indicator_inputs(*window_.app_state);
  bool visible = indicator_visible(in);
  // Empty on the first frame, so the window is shown or hidden once in any case; after that only a
  // change acts. The position is worked out anew each time the indicator appears.
  if (!indicator_requested_ || *indicator_requested_ != visible) {
    indicator_requested_ = visible;
    if (visible) {
      std::optional<Point> monitor;
      // GLFW returns null when no monitor is available; the position is then chosen without a
      // size.
      if (GLFWmonitor *m = glfwGetPrimaryMonitor()) {
        if (const GLFWvidmode *mode = glfwGetVideoMode(m)) monitor = Point{mode->width, mode->height};
      }
      Point at = indicator_position(monitor);
      indicator_.set_position(at.x, at.y);
      indicator_.show();
    } else {
      indicator_.hide();
    }
    main_.repaint_within(Clock::duration::zero());
  }
}

void App::indicator_frame() {
  IndicatorInputs in = indicator_inputs(*window_.app_state);
  IndicatorView view = indicator_view(in, shortcut_label(window_.current_shortcut));
  if (!view.visible()) {
    indicator_.hide();
    return;
  }
  if (indicator_.close_requested()) {
    // Closing the indicator means cancelling the dictation, so the close itself is taken back and
    // the window stays usable for the next one.
    indicator_.cancel_close();
    cancel_dictation(*window_.app_state, window_.command_sender, *hotkey_state_);
  }
  indicator_.repaint_within(50ms);
  if (draw_indicator_view(view, window_.ui_language)) {
    cancel_dictation(*window_.app_state, window_.command_sender, *hotkey_state_);
    main_.repaint_within(Clock::duration::zero());
  }
}

// Only queues the request. main_frame answers it later, and window_.quitting decides whether the
// window hides or the program ends.
void App::close_window() { commands_->post(WindowId::Main, WindowCommand::Close); }
void App::show_window() { main_.show(); }
void App::focus_window() { main_.focus(); }
void App::request_repaint() { main_.repaint_within(Clock::duration::zero()); }

void App::start_update_check() {
  // Returning before the timestamp is set leaves the six-hour clock alone when a check is already
  // running.
  if (window_.update->running()) return;
  last_update_check_ = Clock::now();
  // The parlivo:: prefix reaches the free function, which the member of the same name would
  // otherwise hide.
  parlivo::start_update_check(window_.update, window_.data_dir, window_.ui_language);
}

void App::start_microphone_probe() {
  if (probe_receiver_) return;
  auto [sender, receiver] = make_channel<ProbeResult>();
  probe_receiver_ = std::make_shared<Receiver<ProbeResult>>(std::move(receiver));
  // The sender is moved into the callback, so a probe that finishes late touches the channel and
  // not App. Its send result is ignored because nobody may be waiting any more.
  auto send = [sender = std::move(sender)](ProbeResult r) { (void)sender.send(std::move(r)); };
  if (probe_) {
    probe_(std::move(send));
  } else {
    // `mutable` lets the thread move the captured callback out; detaching means that shutdown does
    // not wait for a slow device.
    std::thread([send = std::move(send)]() mutable { microphone_probe_thread(std::move(send)); }).detach();
  }
}

Status App::create_tray_icon() {
  auto icon = decode_png(icon_png());
  if (!icon) return icon.error();
  TrayOptions o;
  o.tooltip = tray_tooltip(window_.current_shortcut);
  // The ids must match those tested in on_tray_menu_event and app_logic; only the labels are
  // translated.
  o.menu = {{"settings", std::string(localized_text(window_.ui_language, "Parlivo settings"))},
            {"quit", std::string(localized_text(window_.ui_language, "Quit Parlivo"))}};
  o.icon_png.assign(icon_png().begin(), icon_png().end());
  o.icon_folder = window_.data_dir / "icons";
  auto tray = Tray::create(std::move(o));
  if (!tray) return tray.error();
  // Reached only when the new icon exists, so a failed creation leaves the old one in place.
  tray_.reset();
  tray_ = std::move(*tray);
  return {};
}

void App::remove_tray_icon() { tray_.reset(); }

void App::set_tray_tooltip(const std::string &text) {
  if (tray_) tray_->set_tooltip(text);
}

void App::set_hotkey_enabled(bool enabled) {
  std::lock_guard lock(hotkey_state_->mutex);
  hotkey_state_->state.enabled = enabled;
}

void App::use_hotkey(uint32_t id) {
  std::lock_guard lock(hotkey_state_->mutex);
  // Replaces the whole state under one lock, so the handler cannot see the new id beside values
  // left from the old shortcut.
  hotkey_state_->state = HotkeyState{id, true, false, false};
}

Status run_window(GuiStart start) {
  if (auto st = init_gui(); !st) return st.error().context("cannot open the window");
  auto commands = std::make_shared<WindowCommands>();
  Status result;
  {
    WindowOptions main_options;
    main_options.title = "Parlivo";
    main_options.width = 600;
    main_options.height = 520;
    main_options.min_width = 460;
    main_options.min_height = 360;
    auto main = Window::create(main_options);
    if (!main) return main.error();
    WindowOptions indicator_options;
    indicator_options.title = kIndicatorTitle;
    indicator_options.width = kIndicatorWidth;
    indicator_options.height = kIndicatorHeight;
    indicator_options.visible = false;
    indicator_options.resizable = false;
    indicator_options.transparent = true;
    indicator_options.flags = window_flag::kAlwaysOnTop;
    auto indicator = Window::create(indicator_options);
    if (!indicator) return indicator.error();
    // Declared after both windows, so it is destroyed before them, as it keeps references to them.
    // The enclosing block ends before shutdown_gui, because the windows must be gone by then.
    App app(std::move(start), **main, **indicator, commands);
    run_frame_loop({{WindowId::Main, main->get(), [&] { return app.main_frame(); }},
                    {WindowId::Indicator, indicator->get(), [&] {
                       app.indicator_frame();
                       return true;
                     }}},
                   *commands);
  }
  shutdown_gui();
  return result;
}

}  // namespace parlivo::ui
