// The program's entry and main body: parses the command line, takes the instance
// lock in the data folder, and becomes the instance, a client of the running
// instance, or a transcription of its own.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "runtime/runtime.h"

namespace parlivo {

// What a start that finds the lock taken by a transcription from the command line says.
inline constexpr const char *kTranscriptionHoldsLock =
    "A transcription started from the command line holds the Parlivo instance lock. Try again "
    "once it has finished.";

// The main body; the exit code on success (0, or 2 for a usage error).
Result<int> run_app(const std::string &program, const std::vector<std::string> &args);
// The same with the model and vocabulary servers given (a test build's own).
Result<int> run_app(const std::string &program, const std::vector<std::string> &args,
                    const RuntimeOptions &options);

// Installs the engine's log callback, runs the main body and prints a fatal error as
// "Parlivo: " and its chain on one line. Returns the process's exit code.
int app_main(int argc, char **argv);
int app_main(int argc, char **argv, const RuntimeOptions &options);

}  // namespace parlivo
