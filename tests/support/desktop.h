#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/process.h"
#include "support/xvfb.h"

struct _XDisplay;

namespace parlivo::test {

// A private desktop: Xvfb (1280 x 800) with the openbox window manager, which
// manages, stacks and focuses windows as a user's desktop does.
class Desktop {
 public:
  Desktop();
  ~Desktop();
  bool started() const { return started_; }

 private:
  XvfbServer x_;
  std::unique_ptr<Process> wm_;
  bool started_ = false;
};

// A private D-Bus session bus; DBUS_SESSION_BUS_ADDRESS names it while it lives.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  bool started() const { return !address_.empty(); }

 private:
  std::unique_ptr<Process> daemon_;
  std::string address_;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes per pixel, rows top to bottom
  Rgb at(int x, int y) const;
};

// What the screen shows in a rectangle (root window coordinates).
std::optional<Image> capture_screen(int x, int y, int width, int height);
bool write_png(const std::filesystem::path &path, const Image &image);
// Where tests keep pictures for people to look at: <build>/artifacts/<name>; printed.
std::filesystem::path artifact_path(const std::string &name);

// Colours within `tolerance` on each channel.
bool near(const Rgb &a, const Rgb &b, int tolerance = 12);
// Whether some pixel of the rectangle is near `colour`.
bool contains_colour(const Image &image, int x0, int y0, int x1, int y1, const Rgb &colour,
                     int tolerance = 12);

// A plain application window of the test that holds the keyboard focus, as the
// window the user types into would.
class FocusWindow {
 public:
  FocusWindow();
  ~FocusWindow();
  bool ready() const { return window_ != 0; }
  unsigned long id() const { return window_; }
  // Whether the X server's input focus is this window.
  bool has_focus() const;

 private:
  ::_XDisplay *display_ = nullptr;
  unsigned long window_ = 0;
};

// The X server's focus window now (0 for none).
unsigned long input_focus();
// Top-level windows whose name (WM_NAME) is `title`, found below the root.
std::vector<unsigned long> windows_named(const std::string &title);
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
  bool override_redirect = false;
  bool input_hint = true;  // WM_HINTS input (true when absent)
};
std::optional<Geometry> window_geometry(unsigned long window);
// Asks a window to close as its title bar's close button does (WM_DELETE_WINDOW).
bool request_close(unsigned long window);
// Moves the pointer to (x, y) and clicks the first button there, through XTEST.
bool click_at(int x, int y);

}  // namespace parlivo::test
