// Include X11 through this header. Xlib defines a macro named Status (for int),
// which would rewrite the application's own Status type after it; the macro is
// removed here. Code that talks to Xlib uses int where Xlib says Status.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#undef Status
