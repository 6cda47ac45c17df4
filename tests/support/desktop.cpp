/*
 * Puts up a private X desktop and a session bus for tests, then looks at and acts on that desktop.
 * Desktop starts openbox on the virtual X server and counts as started once a test window gets
 * framed; the free functions then find windows, read focus and geometry, capture pixels, click and
 * ask windows to close. They open a short-lived connection to the default display for each call,
 * so an X server has to be running first. FocusWindow instead keeps its connection, because its
 * window lives only as long as that does. X failures are reported through return values, and
 * waiting goes through eventually().
 */
#include "support/desktop.h"

#include "platform/x11.h"
#include <X11/Xatom.h>
#include <png.h>
#include <signal.h>

#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace parlivo::test {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  return eventually(done, limit);
}

// Windows come and go while the helpers look at them; an X error about a window
// that has just gone is an answer, not a reason to end the test program.
int ignore_x_error(Display *, XErrorEvent *) { return 0; }

// Xlib's error handler is one per process and by default ends the program. The static initialiser
// replaces it once, and from then on it also covers connections opened directly with XOpenDisplay.
Display *open_display() {
  static bool installed = [] {
    XSetErrorHandler(ignore_x_error);
    return true;
  }();
  (void)installed;
  return XOpenDisplay(nullptr);
}

bool window_manager_present() {
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char *data = nullptr;
  // The call returns Success for a missing property too, with n at 0, so the item count has to be
  // checked as well.
  bool ok = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                               &format, &n, &after, &data) == Success &&
            n == 1;
  if (data) XFree(data);
  XCloseDisplay(d);
  return ok;
}

// Searches depth first, because a framed window is a child of the window manager's frame and not
// of the root. The root is depth 0.
void collect_named(Display *d, ::Window w, const std::string &title, std::vector<unsigned long> &out,
                   int depth) {
  char *name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    if (title == name) out.push_back(w);
    XFree(name);
  }
  // Tested after the name, so windows at depth 4 are still compared but their children are not
  // visited.
  if (depth > 3) return;
  ::Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) collect_named(d, children[i], title, out, depth + 1);
    if (children) XFree(children);
  }
}

// Whether the window manager frames (reparents) a window that asks to be mapped: it
// has taken over the root window's redirection. A window mapped before it did stays
// unmanaged, so the window asks again until it is framed.
bool window_manager_frames_windows() {
  Display *d = open_display();
  if (d == nullptr) return false;
  ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 16, 16, 0, 0, 0);
  auto framed_now = [&] {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    // A parent other than the root means that the window manager has put the window into a frame.
    return parent != root;
  };
  const bool framed = wait_for(
      [&] {
        // Mapping a window that is already mapped does nothing, so it is unmapped first to make
        // each round a new request. A round waits up to 1 s, all rounds together about 30 s.
        XUnmapWindow(d, w);
        XMapWindow(d, w);
        XSync(d, False);
        return wait_for(framed_now, 1s);
      },
      30s);
  XDestroyWindow(d, w);
  XSync(d, False);
  XCloseDisplay(d);
  return framed;
}

}  // namespace

// The member x_ has started the X server before this body runs, so openbox finds a display. If it
// did not start, wm_ stays null, which the destructor allows for.
Desktop::Desktop() {
  if (!x_.started()) return;
  wm_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"});
  // openbox names itself before it takes over the root window's redirection: the
  // desktop is up once it frames a window.
  started_ = wait_for(window_manager_present, 30s) && window_manager_frames_windows();
}

// Stops openbox while its X server is still up: x_ is destroyed only after this body.
Desktop::~Desktop() {
  if (wm_) {
    wm_->signal(SIGTERM);
    wm_->wait(5s);
  }
}

// The daemon prints its address as one line. If none arrives within 10 s, address_ stays empty,
// started() is false and the environment is left alone.
SessionBus::SessionBus() {
  daemon_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"});
  wait_for(
      [&] {
        std::string out = daemon_->out();
        // Without the line end the output may hold only part of the address, so it is not taken
        // yet.
        if (out.find('\n') == std::string::npos) return false;
        address_ = out.substr(0, out.find('\n'));
        return true;
      },
      10s);
  // Set for the whole process, so programs started from here on inherit it.
  if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  // Removes the variable; a value it had before this object is not put back.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  daemon_->signal(SIGTERM);
  daemon_->wait(5s);
}

// A point outside the image reads as black (0, 0, 0), so a test that looks for black must stay
// within the bounds. In an image 100 wide, pixel (5, 2) starts at byte (2 * 100 + 5) * 3 = 615.
Rgb Image::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  const uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  return {p[0], p[1], p[2]};
}

std::optional<Image> capture_screen(int x, int y, int width, int height) {
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  // The rectangle has to lie inside the root window, or the X server answers with an error instead
  // of pixels.
  XImage *xi = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
  std::optional<Image> out;
  if (xi) {
    Image img;
    img.width = width;
    img.height = height;
    img.rgb.resize(static_cast<size_t>(width) * height * 3);
    for (int j = 0; j < height; ++j) {
      for (int i = 0; i < width; ++i) {
        unsigned long p = XGetPixel(xi, i, j);
        uint8_t *o = &img.rgb[(static_cast<size_t>(j) * width + i) * 3];
        // Expects red, green and blue in bits 16-23, 8-15 and 0-7, as on a usual 24-bit screen:
        // 0x336699 gives 0x33, 0x66, 0x99.
        o[0] = (p >> 16) & 0xFF;
        o[1] = (p >> 8) & 0xFF;
        o[2] = p & 0xFF;
      }
    }
    XDestroyImage(xi);
    out = std::move(img);
  }
  XCloseDisplay(d);
  return out;
}

bool write_png(const std::filesystem::path &path, const Image &image) {
  std::filesystem::create_directories(path.parent_path());
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  // libpng reports an error by jumping back here with a value other than 0. The block is then
  // skipped, `ok` stays false and the cleanup below still runs.
  if (png && info && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
      png_write_row(png, const_cast<png_bytep>(&image.rgb[static_cast<size_t>(y) * image.width * 3]));
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  // fclose comes first so that the file is closed even when `ok` is false; its own result counts
  // because buffered data may fail to be written only then.
  return std::fclose(f) == 0 && ok;
}

// Only names and prints the path; write_png creates the folder.
std::filesystem::path artifact_path(const std::string &name) {
  std::filesystem::path p = std::filesystem::path(PARLIVO_BINARY_DIR) / "artifacts" / name;
  std::printf("artifact: %s\n", p.c_str());
  return p;
}

// The limit is inclusive and applies to each channel alone: with t = 12, 200 and 212 are near, 200
// and 213 are not.
bool near(const Rgb &a, const Rgb &b, int t) {
  return std::abs(a.r - b.r) <= t && std::abs(a.g - b.g) <= t && std::abs(a.b - b.b) <= t;
}

// The right and bottom edges are exclusive. The rectangle is clipped to the image, so one wholly
// outside it contains no colour.
bool contains_colour(const Image &image, int x0, int y0, int x1, int y1, const Rgb &c, int t) {
  for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) {
      if (near(image.at(x, y), c, t)) return true;
    }
  }
  return false;
}

// window_ is set only once the window is viewable, so ready() stays false when there is no display
// or the window never gets mapped.
FocusWindow::FocusWindow() {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return;
  Display *d = display_;
  ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 300, 200, 0, 0, 0xFFFFFF);
  XStoreName(d, w, "focus-test-window");
  XSelectInput(d, w, StructureNotifyMask | FocusChangeMask);
  auto viewable = [&] {
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
  };
  // A window manager that is still starting may miss the first request: ask again.
  bool mapped = false;
  for (int attempt = 0; attempt < 10 && !mapped; ++attempt) {
    XUnmapWindow(d, w);
    XMapRaised(d, w);
    XSync(d, False);
    mapped = wait_for(viewable, 1s);
  }
  if (!mapped) return;
  // Has to be set before the wait below, since has_focus() compares against it.
  window_ = w;
  wait_for(
      [&] {
        // The X server refuses focus for a window that is not viewable, hence the wait for mapping
        // first. The request is repeated because the window manager may move the focus meanwhile.
        // If it never settles here, ready() is still true and has_focus() tells the difference.
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        return has_focus();
      },
      5s);
}

FocusWindow::~FocusWindow() {
  // Closing the connection also destroys the window it created.
  if (display_) XCloseDisplay(display_);
}

// input_focus() gives 0 when it cannot reach the display; without the first test, a window that
// was never made would then seem focused.
bool FocusWindow::has_focus() const { return window_ != 0 && input_focus() == window_; }

// The answer can also be PointerRoot (1), which is a focus mode and not a window.
unsigned long input_focus() {
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  ::Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  XCloseDisplay(d);
  return w;
}

std::vector<unsigned long> windows_named(const std::string &title) {
  std::vector<unsigned long> out;
  Display *d = open_display();
  if (d == nullptr) return out;
  collect_named(d, DefaultRootWindow(d), title, out, 0);
  XCloseDisplay(d);
  return out;
}

std::optional<Geometry> window_geometry(unsigned long window) {
  Display *d = open_display();
  if (d == nullptr) return std::nullopt;
  std::optional<Geometry> out;
  XWindowAttributes a;
  if (XGetWindowAttributes(d, window, &a)) {
    Geometry g;
    ::Window child;
    // The attributes give a position relative to the parent, which is the frame for a managed
    // window. Translating the window's own origin gives screen coordinates: at (1, 20) in a frame
    // at (100, 100), it is (101, 120).
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
    g.mapped = a.map_state == IsViewable;
    g.override_redirect = a.override_redirect;
    if (XWMHints *h = XGetWMHints(d, window)) {
      // `input` means something only when its flag is set; otherwise the default of true stays.
      if (h->flags & InputHint) g.input_hint = h->input;
      XFree(h);
    }
    out = g;
  }
  XCloseDisplay(d);
  return out;
}

bool request_close(unsigned long window) {
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // True means that the message was sent, not that the window closed: the application decides, so
  // a test has to wait for the window to go.
  bool ok = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

// The pauses give the application time to react to the pointer's arrival and to the press before
// the next event. True says that the events were sent, not that a window took the click.
bool click_at(int x, int y) {
  Display *d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(100ms);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(100ms);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace parlivo::test
