// The tray's menu choices, shared by every system's tray (platform/tray_*.cpp): a
// choice goes to the handler set with set_tray_menu_handler, or waits for
// take_tray_menu_events while there is none.
#pragma once

#include <string>

namespace parlivo::ui {

void dispatch_tray_menu_choice(const std::string &id);

}  // namespace parlivo::ui
