// Processes: this one's identifier, whether another still runs, and starting a
// program without waiting for it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "error.h"

namespace parlivo::platform {

// The identifier of this process.
long current_process_id();

// Whether a process with this identifier runs (also one of another user).
bool process_runs(long pid);

// Starts the program at `path` with `arguments` and does not wait for it. Only the
// standard streams go to the program; the system's error when it cannot be started.
Status start_program(const std::filesystem::path &path, const std::vector<std::string> &arguments);

}  // namespace parlivo::platform
