#include "platform/keyboard_state.h"

#include "platform/windows_text.h"

namespace parlivo::platform {
namespace {

// Held when the most significant bit of the key's state is set.
bool held(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

}  // namespace

PhysicalModifiers query_physical_modifiers() {
  PhysicalModifiers m;
  m.control = held(VK_CONTROL);
  m.left_shift = held(VK_LSHIFT);
  m.right_shift = held(VK_RSHIFT);
  m.alt = held(VK_MENU);
  m.meta = held(VK_LWIN) || held(VK_RWIN);
  return m;
}

}  // namespace parlivo::platform
