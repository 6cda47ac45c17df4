// The self-updater: a check fetches the signed manifest, and when it names a newer
// version for this platform downloads that release's installer into the data folder,
// accepted only when its size and SHA-256 equal the manifest's. The installer runs
// only on restart_to_update, after it has been verified again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "net/https_client.h"
#include "texts/texts.h"

namespace parlivo {

struct Artifact {
  std::string filename;
  std::string sha256;  // 64 hexadecimal digits
  uint64_t size = 0;
  bool operator==(const Artifact &) const = default;
};

struct Manifest {
  std::string version;  // semantic version, optionally after one or more "v"
  std::map<std::string, Artifact> platforms;  // platform key to its installer
  bool operator==(const Manifest &) const = default;
};

Result<Manifest> read_manifest(std::string_view bytes);

// A name fit for a file of ours: not empty, only ASCII letters, digits, "-", "."
// and "_", and no "..".
bool is_safe_file_name(std::string_view name);

// Everything a check depends on; default_update_config() gives the program's own.
struct UpdateConfig {
  // The server's address ("https://host"); empty when the build names none.
  std::string server;
  std::string public_key;   // Base64 Ed25519 key of the envelope
  std::string own_version;  // the running program's version
  std::string platform;     // the manifest's key for this program, "linux-x86_64"
  net::ClientOptions client;
};

UpdateConfig default_update_config();

// "<server>/desktop/parlivo/": where the manifest and the installers are.
std::string update_base_url(std::string_view server);

// A newer installer, downloaded and verified.
struct PendingUpdate {
  std::string version;              // as the manifest writes it, any "v" kept
  std::filesystem::path installer;  // full path
  uint64_t size = 0;                // what the manifest promised
  std::string sha256;               // in lower case
  bool operator==(const PendingUpdate &) const = default;
};

// Runs one check and, when there is a newer version, its download. Nothing newer:
// an empty value. An installer already downloaded for that version whose size and
// digest still match is used again instead of being fetched.
Result<std::optional<PendingUpdate>> check_for_update(const std::filesystem::path &data_dir,
                                                      const UpdateConfig &config);

// The state of the update check shared by the window and the check's thread.
class UpdateState {
 public:
  std::string status() const;
  std::optional<PendingUpdate> pending() const;
  bool running() const { return running_.load(); }

  void set_status(std::string status);
  void set_pending(PendingUpdate update);
  // Sets the running flag; false when it was set already.
  bool try_begin() { return !running_.exchange(true); }
  void end() { running_ = false; }

 private:
  mutable std::mutex status_mu_, pending_mu_;
  std::string status_;
  std::optional<PendingUpdate> pending_;
  std::atomic<bool> running_{false};
};

// The body of the check's thread: runs check_for_update and reports its outcome in
// `state` with the texts of `language`, then clears the running flag.
void update_check_thread(const std::filesystem::path &data_dir, UiLanguage language,
                         UpdateState &state, const UpdateConfig &config);

// Starts a check on a thread of its own unless one is running: sets the running
// flag and the status "Checking for updates…". False when a check was running.
bool start_update_check(std::shared_ptr<UpdateState> state, std::filesystem::path data_dir,
                        UiLanguage language, UpdateConfig config = default_update_config());

// Verifies the installer once more, then starts it with the single argument "/S"
// without waiting for it. It inherits the working folder, the environment and the
// standard streams, and no other descriptor of this process.
Status restart_to_update(const PendingUpdate &update);

}  // namespace parlivo
