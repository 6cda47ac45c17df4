// The desktop side of the program's GLFW windows: what GLFW leaves to the system
// (windows that never take the focus, raising one without activating it) and the
// system's requests to stop.
#pragma once

#include <cstdint>

#include "error.h"

struct GLFWwindow;

namespace parlivo::platform {

// Readies the desktop for GLFW's start; fails when there is no desktop to show
// windows on.
Status prepare_window_system();

// Applies the desktop's part of a window's flags word (window_flag::*): a window that
// qualifies as non-activating never takes the focus; the others get their place above
// other windows and outside the taskbar from the window manager. Called while the
// window is hidden.
void apply_window_flags(GLFWwindow *window, uint32_t flags);

// Brings a non-activating window that has just been shown above the others, leaving
// the focus where it is.
void raise_without_focus(GLFWwindow *window);

// Has `handler` called when the system asks the program to stop (an interrupt from
// the terminal, a termination request). It runs in a signal handler (or on a thread
// of the system's) and may only set an atomic flag.
void on_stop_request(void (*handler)());

}  // namespace parlivo::platform
