// The physical state of the modifier keys, read from the desktop at this moment.
#pragma once

namespace parlivo::platform {

struct PhysicalModifiers {
  bool control = false;      // either Control key
  bool left_shift = false;
  bool right_shift = false;
  bool alt = false;          // either Alt key
  bool meta = false;         // either Windows / Super key
};

// Reads the keyboard state of the X display named by DISPLAY. Without a display,
// nothing is held.
PhysicalModifiers query_physical_modifiers();

}  // namespace parlivo::platform
