/*
 * Opens GLFW windows, each with its own OpenGL and Dear ImGui contexts, and runs their frames from
 * one loop. GLFW callbacks mark a window as having input, and other code brings its deadline
 * forward; the loop sleeps until the nearest deadline, carries out queued commands, then draws the
 * windows that are due. init_gui must succeed before a window is created, and the windows must be
 * destroyed before shutdown_gui. A stop request sets an atomic flag that the loop checks once per
 * round.
 */
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/window_system.h"
#include "ui/fonts.h"
#include "ui/library_allocations.h"
#include "ui/window.h"

namespace parlivo::ui {
namespace {

std::atomic<bool> g_stop{false};
bool g_gui_ready = false;
// GLFW's last error text. It is cleared before a window is created, so that a failure there does
// not quote an older error.
std::string g_glfw_error;

void on_stop_request() { g_stop.store(true); }

void on_glfw_error(int, const char *text) { g_glfw_error = text ? text : ""; }

// Forwards an event to the ImGui context of the window it is for.
class ContextSwitch {
 public:
  // An event may arrive while another window's ImGui context is current, so the right one is set
  // for the callback and the previous one restored afterwards. Without a user pointer the object
  // tests false and the event is not forwarded.
  explicit ContextSwitch(GLFWwindow *w) : previous_(ImGui::GetCurrentContext()) {
    window_ = static_cast<Window *>(glfwGetWindowUserPointer(w));
    if (window_) {
      ImGui::SetCurrentContext(window_->imgui());
      window_->note_input();
    }
  }
  ~ContextSwitch() { ImGui::SetCurrentContext(previous_); }
  explicit operator bool() const { return window_ != nullptr; }

 private:
  ImGuiContext *previous_;
  Window *window_ = nullptr;
};

void on_focus(GLFWwindow *w, int focused) {
  if (ContextSwitch s{w}) ImGui_ImplGlfw_WindowFocusCallback(w, focused);
}
void on_enter(GLFWwindow *w, int entered) {
  if (ContextSwitch s{w}) ImGui_ImplGlfw_CursorEnterCallback(w, entered);
}
void on_cursor(GLFWwindow *w, double, double) { ContextSwitch s{w}; }
void on_button(GLFWwindow *w, int button, int action, int mods) {
  if (ContextSwitch s{w}) ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
}
void on_scroll(GLFWwindow *w, double x, double y) {
  if (ContextSwitch s{w}) ImGui_ImplGlfw_ScrollCallback(w, x, y);
}
void on_key(GLFWwindow *w, int key, int scancode, int action, int mods) {
  if (ContextSwitch s{w}) ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
}
void on_char(GLFWwindow *w, unsigned int c) {
  if (ContextSwitch s{w}) ImGui_ImplGlfw_CharCallback(w, c);
}
// Nothing is forwarded here: constructing the switch notes the input, which gets the window a
// frame in which to see the close request.
void on_close(GLFWwindow *w) { ContextSwitch s{w}; }
void on_refresh(GLFWwindow *w) { ContextSwitch s{w}; }

}  // namespace

const char *library_leak_suppressions() {
  // Each line is a pattern that the leak checker matches against a leak's stack; a match keeps the
  // leak out of the report.
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n";
}

void WindowCommands::post(WindowId window, WindowCommand command) {
  std::lock_guard lock(mutex_);
  queue_.emplace_back(window, command);
  // Posted under the same lock as set_loop_alive, so the flag cannot turn false between the test
  // and the wake-up. While no loop runs, the command just waits in the queue.
  if (loop_alive_) glfwPostEmptyEvent();
}

std::vector<std::pair<WindowId, WindowCommand>> WindowCommands::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<WindowId, WindowCommand>> out;
  out.swap(queue_);
  return out;
}

void WindowCommands::set_loop_alive(bool alive) {
  std::lock_guard lock(mutex_);
  loop_alive_ = alive;
}

Status init_gui() {
  if (g_gui_ready) return {};
  if (Status ready = platform::prepare_window_system(); !ready) return ready;
  // The callback and the hint are both allowed before glfwInit; the hint takes effect only if set
  // by then.
  glfwSetErrorCallback(on_glfw_error);
  glfwInitHint(GLFW_JOYSTICK_HAT_BUTTONS, GLFW_FALSE);
  LibraryAllocations scope;
  if (!glfwInit()) return Error("cannot start the window system: " + g_glfw_error);
  g_gui_ready = true;
  return {};
}

void shutdown_gui() {
  if (!g_gui_ready) return;
  // GLFW destroys any window still open here, so a Window that outlived this call would hold a
  // dead pointer.
  glfwTerminate();
  g_gui_ready = false;
}

Result<std::unique_ptr<Window>> Window::create(const WindowOptions &o) {
  if (!g_gui_ready) return Error("the window system is not started");
  using namespace window_flag;
  glfwDefaultWindowHints();
  // Created hidden, so that flags, style and fonts are in place before show() puts it on screen.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, o.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, (o.flags & kDecorations) ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, (o.flags & kAlwaysOnTop) ? GLFW_TRUE : GLFW_FALSE);
  bool no_activate = qualifies_non_activating(o.flags);
  glfwWindowHint(GLFW_FOCUSED, no_activate ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, no_activate ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, o.transparent ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  g_glfw_error.clear();
  LibraryAllocations scope;
  GLFWwindow *native = glfwCreateWindow(o.width, o.height, o.title.c_str(), nullptr, nullptr);
  if (native == nullptr) return Error("cannot open the window \"" + o.title + "\": " + g_glfw_error);
  std::unique_ptr<Window> w(new Window());
  w->window_ = native;
  w->flags_ = o.flags & ~kVisible;
  glfwSetWindowUserPointer(native, w.get());
  if (o.min_width > 0 || o.min_height > 0) {
    // Each limit stands alone: a minimum of 400 by 0 restricts the width and leaves the height
    // free.
    glfwSetWindowSizeLimits(native, o.min_width > 0 ? o.min_width : GLFW_DONT_CARE,
                            o.min_height > 0 ? o.min_height : GLFW_DONT_CARE, GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
  }
  platform::apply_window_flags(native, w->flags_);

  glfwMakeContextCurrent(native);
  // Swapping does not wait for the display's refresh, so one window's present does not hold up the
  // others; deadlines set the pace.
  glfwSwapInterval(0);
  ImGuiContext *previous = ImGui::GetCurrentContext();
  w->imgui_ = ImGui::CreateContext();
  // Needed because CreateContext puts the earlier context back when there was one.
  ImGui::SetCurrentContext(w->imgui_);
  ImGuiIO &io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the window is stored between runs
  io.LogFilename = nullptr;
  load_fonts();
  configure_style(ImGui::GetStyle());
  // False keeps the backend from installing its own callbacks; those set below switch to the
  // window's context first.
  ImGui_ImplGlfw_InitForOpenGL(native, false);
  ImGui_ImplOpenGL3_Init("#version 130");
  glfwSetWindowFocusCallback(native, on_focus);
  glfwSetCursorEnterCallback(native, on_enter);
  glfwSetCursorPosCallback(native, on_cursor);
  glfwSetMouseButtonCallback(native, on_button);
  glfwSetScrollCallback(native, on_scroll);
  glfwSetKeyCallback(native, on_key);
  glfwSetCharCallback(native, on_char);
  glfwSetWindowCloseCallback(native, on_close);
  glfwSetWindowRefreshCallback(native, on_refresh);
  ImGui::SetCurrentContext(previous);
  if (o.visible) w->show();
  w->repaint_within(Clock::duration::zero());
  return w;
}

Window::~Window() {
  if (window_ == nullptr) return;
  // The OpenGL backend deletes its objects in the current GL context, so this window's must be
  // current. The native window goes last, after both backends have let go of it.
  glfwMakeContextCurrent(window_);
  ImGuiContext *previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui_);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  forget_fonts(imgui_);
  ImGui::DestroyContext(imgui_);
  // If the window's own context was current, none is afterwards, rather than a destroyed one.
  ImGui::SetCurrentContext(previous == imgui_ ? nullptr : previous);
  glfwDestroyWindow(window_);
}

void Window::begin_frame() {
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(imgui_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
}

void Window::end_frame(float r, float g, float b, float a) {
  // Also done for a hidden window: it closes the frame begin_frame started, without which the next
  // NewFrame would be out of order. Only drawing and presenting are skipped.
  ImGui::Render();
  if (!visible()) return;
  int w = 0, h = 0;
  // The viewport is in pixels, which can differ from the window's size on a scaled display.
  glfwGetFramebufferSize(window_, &w, &h);
  glViewport(0, 0, w, h);
  glClearColor(r, g, b, a);
  glClear(GL_COLOR_BUFFER_BIT);
  LibraryAllocations scope;  // the driver's first frames start its threads
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
}

void Window::show() {
  if (visible()) return;
  uint32_t old = flags_;
  flags_ |= window_flag::kVisible;
  glfwShowWindow(window_);
  // A non-activating window is raised without the focus; another gets the focus unless the change
  // from the old flags to the new ones calls for showing it without activation.
  if (qualifies_non_activating(flags_)) {
    platform::raise_without_focus(window_);
  } else if (!show_without_activation(old, flags_)) {
    glfwFocusWindow(window_);
  }
  repaint_within(Clock::duration::zero());
}

void Window::hide() {
  flags_ &= ~window_flag::kVisible;
  glfwHideWindow(window_);
}

void Window::focus() {
  if (qualifies_non_activating(flags_)) return;
  glfwFocusWindow(window_);
}

bool Window::visible() const { return glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0; }
bool Window::focused() const { return glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0; }
bool Window::close_requested() const { return glfwWindowShouldClose(window_) != 0; }
void Window::cancel_close() { glfwSetWindowShouldClose(window_, GLFW_FALSE); }

void Window::set_position(int x, int y) {
  int cx = 0, cy = 0;
  glfwGetWindowPos(window_, &cx, &cy);
  if (cx != x || cy != y) glfwSetWindowPos(window_, x, y);
}

void Window::set_icon(int width, int height, const unsigned char *rgba) {
  // The cast only satisfies GLFWimage's field type; GLFW copies the pixels before returning.
  GLFWimage image{width, height, const_cast<unsigned char *>(rgba)};
  glfwSetWindowIcon(window_, 1, &image);
}

void Window::set_flags(uint32_t flags) {
  // Visibility is left out of the comparison and the stored word; it changes through show() and
  // hide().
  flags &= ~window_flag::kVisible;
  uint32_t old = flags_ & ~window_flag::kVisible;
  if (flags == old) return;
  bool was_visible = visible();
  // Hidden while its attributes change. This also lets show() below run in full, since it returns
  // early for a visible window.
  if (was_visible) glfwHideWindow(window_);
  flags_ = flags;
  glfwSetWindowAttrib(window_, GLFW_DECORATED, (flags & window_flag::kDecorations) ? GLFW_TRUE : GLFW_FALSE);
  glfwSetWindowAttrib(window_, GLFW_FLOATING, (flags & window_flag::kAlwaysOnTop) ? GLFW_TRUE : GLFW_FALSE);
  glfwSetWindowAttrib(window_, GLFW_FOCUS_ON_SHOW, qualifies_non_activating(flags) ? GLFW_FALSE : GLFW_TRUE);
  platform::apply_window_flags(window_, flags);
  if (was_visible) show();
}

void Window::repaint_within(Clock::duration delay) {
  // Can only bring the deadline forward: with a frame due in 30 ms, asking for 500 ms changes
  // nothing.
  deadline_ = std::min(deadline_, Clock::now() + delay);
}

void stop_frame_loop() {
  g_stop.store(true);
  // Posted after the flag is set, so that the woken loop finds it.
  if (g_gui_ready) glfwPostEmptyEvent();
}

void run_frame_loop(std::vector<FrameTarget> targets, WindowCommands &commands) {
  platform::on_stop_request(on_stop_request);
  g_stop.store(false);
  commands.set_loop_alive(true);
  // A signal can land just before the wait; the wait is never longer than this.
  constexpr auto kLongestWait = std::chrono::milliseconds(250);
  bool running = true;
  while (running && !g_stop.load()) {
    Clock::time_point next = Clock::now() + kLongestWait;
    for (const FrameTarget &t : targets) next = std::min(next, t.window->deadline());
    // With deadlines 100 ms and 400 ms away the wait is 100 ms; with none set it is 250 ms; with
    // one already past, events are polled without sleeping.
    double wait = std::chrono::duration<double>(next - Clock::now()).count();
    if (wait > 0) {
      glfwWaitEventsTimeout(wait);
    } else {
      glfwPollEvents();
    }
    for (auto [id, command] : commands.take()) {
      for (const FrameTarget &t : targets) {
        if (t.id != id) continue;
        switch (command) {
          case WindowCommand::Show: t.window->show(); break;
          case WindowCommand::Hide: t.window->hide(); break;
          case WindowCommand::Focus: t.window->focus(); break;
          // Sets the same flag as the user's close button; the window's frame decides what to do
          // about it.
          case WindowCommand::Close: glfwSetWindowShouldClose(t.window->native(), GLFW_TRUE); break;
          case WindowCommand::Repaint: break;
        }
        // Serves every command, and is all that Repaint needs.
        t.window->repaint_within(Clock::duration::zero());
      }
    }
    Clock::time_point now = Clock::now();
    for (size_t i = 0; i < targets.size() && running; ++i) {
      const FrameTarget &t = targets[i];
      bool input = t.window->take_input();
      if (!input && t.window->deadline() > now) continue;
      // Clears the deadline before the frame is drawn, so that a repaint requested during the
      // frame is kept.
      t.window->frame_done();
      // Input may need a second frame to settle (a click is a press, then a release).
      if (input) t.window->repaint_within(std::chrono::milliseconds(30));
      t.window->begin_frame();
      bool more = t.frame();
      t.window->end_frame();
      // Only the first window can end the loop this way; the windows after it are then not drawn
      // in this round. end_frame has already run, so the ImGui frame is closed.
      if (!more && i == 0) running = false;
    }
  }
  commands.set_loop_alive(false);
  // Drops what was posted but not carried out, so that a later loop does not begin with it.
  commands.take();
}

}  // namespace parlivo::ui

#ifdef PARLIVO_LEAK_CHECKER
// Read by the leak checker at start; a program with windows always has this unit.
extern "C" const char *__lsan_default_suppressions() {
  return parlivo::ui::library_leak_suppressions();
}
#endif
