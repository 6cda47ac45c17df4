// The operating system's services for the application shell: the data folder, the
// single-instance lock, the program's own path and the random source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace parlivo::platform {

// Linux: $XDG_DATA_HOME/parlivo, or ~/.local/share/parlivo; none when neither an
// absolute XDG_DATA_HOME nor HOME is known. Windows: the local application-data
// folder's zolt\parlivo\data; none unless both application-data folders are known.
std::optional<std::filesystem::path> data_folder();

// Creates the folder with its missing parents; the folder itself gets mode 0700 on
// Linux.
Status create_data_folder(const std::filesystem::path &folder);

// An exclusive lock on a file, held as long as this object lives (and released by the
// system when the process ends in any way).
class InstanceLock {
 public:
  // Opens (creates) the lock file without locking it.
  static Result<InstanceLock> open(const std::filesystem::path &file);
  InstanceLock(InstanceLock &&other) noexcept : handle_(other.handle_), mark_(other.mark_) {
    other.handle_ = other.mark_ = kNone;
  }
  InstanceLock &operator=(InstanceLock &&) = delete;
  ~InstanceLock();

  // True when this process now holds the lock, false when another process holds it;
  // any other failure is an error.
  Result<bool> try_lock();

  // Marks the lock held by this process as held for a transcription from the command
  // line (a second lock, on the file's first byte), so that a start that finds the
  // lock taken can tell that no instance answers behind it.
  Status mark_transcription();
  // Whether another process holds the lock marked so.
  bool held_by_transcription() const;

 private:
  static constexpr intptr_t kNone = -1;
  explicit InstanceLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;       // the lock file's descriptor or handle
  [[maybe_unused]] intptr_t mark_ = kNone;  // where the system needs one, what holds the second lock
};

// The program's arguments after its name, as UTF-8 text.
std::vector<std::string> program_arguments(int argc, char **argv);

// Gives the process its parent's console for what it prints, when the command line
// asks for more than starting the instance (an argument other than "--hidden").
// Nothing to do where the console is inherited.
void attach_parent_console(std::span<const std::string> arguments);

// The full path of the running program.
Result<std::filesystem::path> executable_path();

// Fills the bytes from the system's cryptographically secure random source.
Status random_bytes(std::span<uint8_t> out);

// The processors online (0 when the system cannot tell).
unsigned processor_count();

// The user's preferred languages for the interface, the most preferred first, as
// locale or language names ("ro_RO.UTF-8", "ro-RO"): LANGUAGE's list, then the first
// set one of LC_ALL, LC_MESSAGES and LANG.
std::vector<std::string> preferred_ui_languages();

// Keeps the allocator handing large blocks (features, encoder outputs, recordings)
// back to the system when they are freed. Left alone, glibc raises its threshold for
// such blocks each time one is freed, and later ones then stay in the heap after each
// dictation (about 15 MB more peak memory after runs of growing length).
void return_large_blocks_to_system();

}  // namespace parlivo::platform
