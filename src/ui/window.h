// Native windows and the frame loop. Every window is a GLFW window with an OpenGL 3
// context and a Dear ImGui context of its own (fonts and style included); the loop
// runs the frames of all windows on the main thread. A window draws a frame when its
// deadline comes, when input arrives for it, or when another thread asks through
// the command queue; between frames the loop sleeps until the earliest deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error.h"
#include "ui/non_activating.h"

struct GLFWwindow;
struct ImGuiContext;

namespace parlivo::ui {

using Clock = std::chrono::steady_clock;

// The application's windows, as other threads address them.
enum class WindowId { Main, Indicator };

// What may be asked of a window from any thread.
enum class WindowCommand {
  Show,     // make visible (without activating a non-activating window)
  Hide,
  Focus,    // give it the keyboard focus
  Close,    // a close request, seen by the window's next frame
  Repaint,  // draw one more frame soon, even while hidden
};

// The queue through which other threads reach the windows. Posting never blocks
// on the main thread; it wakes the frame loop.
class WindowCommands {
 public:
  void post(WindowId window, WindowCommand command);
  std::vector<std::pair<WindowId, WindowCommand>> take();
  // Set by the frame loop while it may be woken.
  void set_loop_alive(bool alive);

 private:
  std::mutex mutex_;
  std::vector<std::pair<WindowId, WindowCommand>> queue_;
  bool loop_alive_ = false;
};

struct WindowOptions {
  std::string title;
  int width = 600;
  int height = 520;
  int min_width = 0;   // 0: no limit
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool transparent = false;  // a framebuffer with alpha, cleared to transparent
  // The flags word of the window-system rule (non_activating.h): decorations,
  // always on top, taskbar button.
  uint32_t flags = window_flag::kTaskbarButton | window_flag::kDecorations;
};

class Window {
 public:
  // Needs init_gui first. Creates the native window, its GL context, its ImGui
  // context with fonts and style.
  static Result<std::unique_ptr<Window>> create(const WindowOptions &options);
  ~Window();
  Window(const Window &) = delete;
  Window &operator=(const Window &) = delete;

  GLFWwindow *native() const { return window_; }
  ImGuiContext *imgui() const { return imgui_; }

  // Makes the window's GL and ImGui contexts current and starts an ImGui frame.
  void begin_frame();
  // Ends the ImGui frame; renders and presents it when the window is visible.
  void end_frame(float clear_r = 0, float clear_g = 0, float clear_b = 0, float clear_a = 0);

  void show();
  void hide();
  void focus();
  bool visible() const;
  bool focused() const;
  bool close_requested() const;
  void cancel_close();
  void set_position(int x, int y);
  void set_icon(int width, int height, const unsigned char *rgba);
  uint32_t flags() const { return flags_; }
  // Applies a new flags word (the rule of non_activating.h decides how it shows).
  void set_flags(uint32_t flags);

  // Frame scheduling: the next frame comes no later than `delay` from now.
  void repaint_within(Clock::duration delay);
  // Called by the loop.
  Clock::time_point deadline() const { return deadline_; }
  void frame_done() { deadline_ = Clock::time_point::max(); }
  bool take_input() {
    bool had = input_;
    input_ = false;
    return had;
  }
  void note_input() { input_ = true; }

 private:
  Window() = default;
  GLFWwindow *window_ = nullptr;
  ImGuiContext *imgui_ = nullptr;
  uint32_t flags_ = 0;
  bool input_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// Initialises GLFW (once per process; X11 threads first). Fails without a display.
Status init_gui();
void shutdown_gui();

// Runs frames until `frame` of the first window returns false or stop_frame_loop is
// called (SIGINT and SIGTERM call it too). Each entry draws one frame of its window
// between begin_frame and end_frame, which the loop calls.
struct FrameTarget {
  WindowId id;
  Window *window;
  std::function<bool()> frame;  // false: end the loop
};
void run_frame_loop(std::vector<FrameTarget> targets, WindowCommands &commands);
void stop_frame_loop();

}  // namespace parlivo::ui
