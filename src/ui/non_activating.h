// The rule that keeps small floating windows from taking the keyboard focus: the
// text the user dictates is typed into whichever window has the focus, so a window
// that is always on top, undecorated and without a taskbar button must never
// become the active window, not when it is created, shown, or clicked.
//
// Under X11 such a window is override-redirect (the window manager neither manages
// nor focuses it) and says through its WM hints that it takes no input focus; it
// is also marked above others and kept off the taskbar and pager.
#pragma once

#include <cstdint>

namespace parlivo::ui {

namespace window_flag {
inline constexpr uint32_t kVisible = 0x10;
inline constexpr uint32_t kTaskbarButton = 0x20;
inline constexpr uint32_t kAlwaysOnTop = 0x40;
inline constexpr uint32_t kClickThrough = 0x40000;
inline constexpr uint32_t kDecorations = 0x80000;
inline constexpr uint32_t kActivate = 0x200000;  // created with activation allowed
}  // namespace window_flag

// Among taskbar button, always on top and decorations, only always on top is set.
constexpr bool qualifies_non_activating(uint32_t flags) {
  using namespace window_flag;
  return (flags & (kTaskbarButton | kAlwaysOnTop | kDecorations)) == kAlwaysOnTop;
}

// How a window with the new flags is shown: without activation for click-through
// and qualifying windows; otherwise activated only when the old flags carried the
// activate marker.
constexpr bool show_without_activation(uint32_t old_flags, uint32_t new_flags) {
  if ((new_flags & window_flag::kClickThrough) || qualifies_non_activating(new_flags)) return true;
  return (old_flags & window_flag::kActivate) == 0;
}

// What the X11 window gets for a flags word.
struct X11WindowSetup {
  bool override_redirect = false;
  bool input_hint = true;  // WM_HINTS input field
  bool above = false;      // _NET_WM_STATE_ABOVE
  bool skip_taskbar = false;
  bool decorated = true;
  bool operator==(const X11WindowSetup &) const = default;
};

constexpr X11WindowSetup x11_setup(uint32_t flags) {
  using namespace window_flag;
  X11WindowSetup s;
  bool no_activate = qualifies_non_activating(flags);
  s.override_redirect = no_activate;
  s.input_hint = !no_activate;
  s.above = (flags & kAlwaysOnTop) != 0;
  s.skip_taskbar = (flags & kTaskbarButton) == 0;
  s.decorated = (flags & kDecorations) != 0;
  return s;
}

}  // namespace parlivo::ui
