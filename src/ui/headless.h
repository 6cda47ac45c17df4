// The window's place in the instance while this build has no window of its own: a
// loop on the main thread that runs until quit is requested (or the process is asked
// to end with SIGINT or SIGTERM).
#pragma once

#include <filesystem>

#include "error.h"
#include "runtime/runtime.h"

namespace parlivo {

// What the instance hands to its window.
struct GuiStart {
  CommandSender commands;
  std::filesystem::path data_dir;
  AppStateHandle state;
  SettingsHandle settings;
  bool hidden = false;
};

Status run_window(GuiStart start);

}  // namespace parlivo
