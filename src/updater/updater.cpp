/*
 * Finds, downloads and starts program updates. start_update_check claims the running flag and
 * launches update_check_thread, which calls check_for_update and turns its outcome into a status
 * text and, for a newer version, a PendingUpdate in the shared UpdateState. The check verifies the
 * manifest's envelope before parsing it, compares versions, then streams the installer through
 * InstallerSink into a part file that gets its final name only once size and digest match.
 * restart_to_update later takes that PendingUpdate and hashes the file again before starting it.
 */
#include "updater/updater.h"

#include <array>
#include <optional>
#include <thread>

#include "build_config.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "envelope/envelope.h"
#include "json/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "updater/semver.h"
#include "version.h"

namespace parlivo {

namespace {

using namespace std::chrono_literals;
using json::Absent;
using json::Reader;
using json::Writer;
namespace fs = std::filesystem;

constexpr size_t kManifestLimit = 1048576;
// 2^30 - 1 = 1073741823 bytes, one short of 1 GiB; a manifest that states more is refused before
// the installer is requested.
constexpr uint64_t kInstallerLimit = (1u << 30) - 1;
constexpr size_t kChunk = 65536;

// The size is read over the full 64-bit range here; check_for_update narrows it to
// 1..kInstallerLimit.
const std::array<json::Member<Artifact>, 3> kArtifactMembers{{
    {"filename", Absent::Required, [](Reader &r, Artifact &a) { return r.string(a.filename); },
     [](Writer &w, const Artifact &a) { w.string(a.filename); }},
    {"sha256", Absent::Required, [](Reader &r, Artifact &a) { return r.string(a.sha256); },
     [](Writer &w, const Artifact &a) { w.string(a.sha256); }},
    {"size", Absent::Required,
     [](Reader &r, Artifact &a) { return r.unsigned_int(a.size, UINT64_MAX, "u64"); },
     [](Writer &w, const Artifact &a) { w.unsigned_int(a.size); }},
}};

bool read_platforms(Reader &r, Manifest &m) {
  return r.map("a map", [&](std::string key) {
    // A fresh Artifact for each entry, so no field carries over from one platform to the next.
    Artifact a;
    if (!json::read_record(r, "struct Artifact", kArtifactMembers, a)) return false;
    m.platforms[std::move(key)] = std::move(a);  // a later key replaces an earlier one
    return true;
  });
}

const std::array<json::Member<Manifest>, 2> kManifestMembers{{
    {"version", Absent::Required, [](Reader &r, Manifest &m) { return r.string(m.version); },
     [](Writer &w, const Manifest &m) { w.string(m.version); }},
    {"platforms", Absent::Required, read_platforms,
     [](Writer &w, const Manifest &m) {
       w.begin_object();
       // The map iterates in key order, so the platforms are written sorted, whatever order they
       // were read in.
       for (const auto &[key, a] : m.platforms) {
         w.key(key);
         json::write_record(w, kArtifactMembers, a);
       }
       w.end_object();
     }},
}};

Error io_error(const std::string &what, const fs::path &path, int err) {
  return Error(what + " " + path.string() + ": " + os_error(err).to_string());
}
Error io_error(const std::string &what, const fs::path &path, const Error &cause) {
  return Error(what + " " + path.string() + ": " + cause.to_string());
}

// Changes ASCII letters only and ignores the locale, which is enough for hexadecimal digits:
// "AB12" gives "ab12".
std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The platform key of this build: the operating system and the architecture
// ("linux-x86_64", "windows-x86_64").
std::string this_platform() {
#if defined(__x86_64__)
  const char *cpu = "x86_64";
#elif defined(__aarch64__)
  const char *cpu = "aarch64";
#else
  // Still yields a key, such as "linux-unknown"; a check then ends with "Update not available"
  // unless the manifest lists that key.
  const char *cpu = "unknown";
#endif
#if defined(_WIN32)
  const char *system = "windows-";
#else
  const char *system = "linux-";
#endif
  return std::string(system) + cpu;
}

// Whether a file holds exactly `size` bytes with the digest `sha256` (lower case).
Status verify_file(const fs::path &path, uint64_t size, const std::string &sha256) {
  Result<platform::InputFile> in = platform::InputFile::open(path);
  if (!in) return io_error("Cannot open", path, std::move(in).error());
  crypto::Sha256 hash;
  std::vector<uint8_t> buf(kChunk);
  uint64_t total = 0;
  for (;;) {
    Result<size_t> n = in->read(buf);
    if (!n) return io_error("Cannot read", path, std::move(n).error());
    if (*n == 0) break;
    total += *n;
    // One byte too many already decides the result, so the rest of a longer file is not read; the
    // size test below then fails.
    if (total > size) break;
    hash.update(std::span<const uint8_t>(buf.data(), *n));
  }
  if (total != size || crypto::digest_to_hex(hash.finish()) != sha256) {
    return Error("Update checksum mismatch");
  }
  return {};
}

// Streams the installer into its ".part" file, hashing as it goes.
class InstallerSink : public net::BodySink {
 public:
  InstallerSink(fs::path part, uint64_t size) : part_(std::move(part)), size_(size) {}
  Status begin(const net::ResponseHead &) override {
    using platform::OutputFile;
    // Truncating discards what an interrupted download left under this name. Mode 0700 gives the
    // owner execute permission, which the file needs because it is started as a program after the
    // rename.
    Result<OutputFile> out = OutputFile::open(part_, OutputFile::Mode::Truncate, 0700);
    if (!out) return io_error("Cannot create", part_, std::move(out).error());
    out_.emplace(std::move(*out));
    return {};
  }

  // Counts before writing, so no more than size_ bytes reach the disk: with size_ 100 and 90
  // received, a piece of 20 makes 110 and is refused whole. The count and the hash are not reset
  // by begin, so one sink serves one response.
  Status chunk(std::span<const uint8_t> data) override {
    total_ += data.size();
    if (total_ > size_) return Error("Oversized update");
    hash_.update(data);
    if (Status st = out_->write(data); !st) return io_error("Cannot write", part_, std::move(st).error());
    return {};
  }

  // Flushes the data to the disk and closes the file.
  Status finish() {
    // Empty when begin never opened the file, or when finish has already run.
    if (!out_) return Error("Cannot create " + part_.string());
    std::optional<platform::OutputFile> out = std::move(out_);
    // A moved-from optional still counts as holding a value; the reset makes a second finish fail
    // the test above.
    out_.reset();
    if (Status st = out->sync(); !st) return io_error("Cannot flush", part_, std::move(st).error());
    if (Status st = out->close(); !st) return io_error("Cannot close", part_, std::move(st).error());
    return {};
  }

  uint64_t total() const { return total_; }
  // Ends the hash, so it belongs after the last chunk.
  std::string digest() { return crypto::digest_to_hex(hash_.finish()); }

 private:
  fs::path part_;
  uint64_t size_;
  std::optional<platform::OutputFile> out_;
  uint64_t total_ = 0;
  crypto::Sha256 hash_;
};

}  // namespace

Result<Manifest> read_manifest(std::string_view bytes) {
  return json::parse<Manifest>(bytes, [](Reader &r, Manifest &m) {
    return json::read_record(r, "struct Manifest", kManifestMembers, m);
  });
}

// Separators and colons are outside the allowed set, so the name stays a single path component
// below the update folder and also goes into the download URL without escaping. "a.b" passes;
// "a..b" and "a/b" do not.
bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

UpdateConfig default_update_config() {
  UpdateConfig c;
  c.server = PARLIVO_DOWNLOAD_SERVER;
  c.public_key = std::string(update_public_key());
  c.own_version = program_version();
  c.platform = this_platform();
  c.client.connect_timeout = 15s;
  // 15 minutes, because the same client fetches both the small manifest and the installer.
  c.client.request_timeout = 900s;
  return c;
}

std::string update_base_url(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server) + "/desktop/parlivo/";
}

Result<std::optional<PendingUpdate>> check_for_update(const fs::path &data_dir,
                                                      const UpdateConfig &config) {
  if (config.server.empty()) return Error("No update server is configured in this build");
  auto client = net::HttpsClient::create(config.client);
  if (!client) return std::move(client).error();
  const std::string base = update_base_url(config.server);

  // The signed manifest.
  net::MemorySink manifest_body(kManifestLimit, "Update manifest is too large");
  auto head = client->get(base + "version.json", manifest_body);
  if (!head) return std::move(head).error();
  // Must come before the 400 to 599 range below, which would otherwise swallow it.
  if (head->status == 404) return Error("No app release has been published yet");
  if (head->status >= 400 && head->status <= 599) {
    return Error("Cannot check for updates right now; retry later");
  }
  if (!head->success()) return net::status_error(*head);
  // Only the payload that the envelope check returns is parsed; the raw body is not used after
  // this.
  auto payload = verify_envelope(manifest_body.body(), config.public_key);
  if (!payload) return std::move(payload).error();
  auto manifest = read_manifest(*payload);
  if (!manifest) return std::move(manifest).error();

  // Newer than this program?
  std::string_view version = manifest->version;
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  // Parsed without its leading "v"s, since parse_semver accepts nothing before the numbers:
  // "v1.4.0" is compared as "1.4.0".
  auto theirs = parse_semver(version);
  if (!theirs) return std::move(theirs).error();
  auto ours = parse_semver(config.own_version);
  if (!ours) return std::move(ours).error();
  // Equal or older means nothing to do. Build metadata takes part in this order, so 1.4.0+2 is
  // newer than 1.4.0+1, while v1.4.0 equals 1.4.0.
  if (compare_semver(*theirs, *ours) <= 0) return std::optional<PendingUpdate>();

  auto it = manifest->platforms.find(config.platform);
  if (it == manifest->platforms.end()) return Error("Update not available for this architecture");
  const Artifact &artifact = it->second;
  // Checked before the name goes into a path or URL and before the size becomes the sink's limit.
  if (!is_safe_file_name(artifact.filename) || !crypto::is_hex(artifact.sha256, 64) ||
      artifact.size < 1 || artifact.size > kInstallerLimit) {
    return Error("Invalid update artifact metadata");
  }

  // The version has parsed as SemVer after its "v"s, so it holds no path separator and names one
  // folder. Each version has its own, and an existing folder is not an error.
  const fs::path folder = data_dir / "updates" / manifest->version;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return io_error("Cannot create", folder, ec.value());
  PendingUpdate update{manifest->version, folder / artifact.filename, artifact.size,
                       lower(artifact.sha256)};

  // An installer that an earlier check downloaded and that still matches.
  if (verify_file(update.installer, update.size, update.sha256)) return std::optional(update);

  fs::path part = update.installer;
  // "setup.exe" is downloaded as "setup.part" beside its final place, so the rename below stays
  // within one folder.
  part.replace_extension("part");
  InstallerSink sink(part, artifact.size);
  head = client->get(base + "update/" + artifact.filename, sink);
  if (!head) return std::move(head).error();
  // Tested before the file is finished, so the body of an error reply is never taken for an
  // installer.
  if (!head->success()) return net::status_error(*head);
  if (Status st = sink.finish(); !st) return std::move(st).error();
  // Catches a body that ended early as well as altered bytes. The part file is removed here; after
  // other failures it may stay until the next download truncates it.
  if (sink.total() != artifact.size || sink.digest() != update.sha256) {
    fs::remove(part, ec);
    return Error("Update checksum mismatch");
  }
  // Last step, after the flush and close: the final name never refers to a half-written download.
  if (Status moved = platform::move_replacing(part, update.installer); !moved)
    return io_error("Cannot rename", part, std::move(moved).error());
  return std::optional(update);
}

std::string UpdateState::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

std::optional<PendingUpdate> UpdateState::pending() const {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

void UpdateState::set_status(std::string status) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(status);
}

// Replaces an earlier update. Nothing here clears one, so a later check that fails or finds
// nothing leaves it pending.
void UpdateState::set_pending(PendingUpdate update) {
  std::lock_guard lock(pending_mu_);
  pending_ = std::move(update);
}

void update_check_thread(const fs::path &data_dir, UiLanguage language, UpdateState &state,
                         const UpdateConfig &config) {
  auto L = [language](std::string_view text) { return std::string(localized_text(language, text)); };
  Result<std::optional<PendingUpdate>> outcome = Error("Update check did not run");
  // An exception that left the thread's function would end the whole program, so it becomes a
  // failed outcome instead.
  try {
    outcome = check_for_update(data_dir, config);
  } catch (const std::exception &e) {
    outcome = Error(e.what());
  }
  if (!outcome) {
    state.set_status(L("Update failed") + ": " + outcome.error().message());
  } else if (!outcome->has_value()) {
    state.set_status(L("You’re up to date"));
  } else {
    PendingUpdate &update = **outcome;
    // The text is built before the update is moved from on the next line.
    state.set_status(L("Version") + " " + update.version + " " + L("downloaded · restart to install"));
    state.set_pending(std::move(update));
  }
  // Comes last, so whoever sees the flag cleared finds the outcome already stored, and no new
  // check can start in between.
  state.end();
}

bool start_update_check(std::shared_ptr<UpdateState> state, fs::path data_dir, UiLanguage language,
                        UpdateConfig config) {
  // The flag is tested and set in one atomic step, so of two simultaneous callers only one starts
  // a thread.
  if (!state->try_begin()) return false;
  // Set before the thread exists; afterwards it could overwrite the thread's own result.
  state->set_status(std::string(localized_text(language, "Checking for updates…")));
  // The detached thread owns copies of its arguments and a share of the state, so it may outlive
  // the caller and the window.
  std::thread([state, data_dir = std::move(data_dir), language, config = std::move(config)] {
    update_check_thread(data_dir, language, *state, config);
  }).detach();
  return true;
}

Status restart_to_update(const PendingUpdate &update) {
  // The file may have changed on disk since the download, so the earlier result is not relied on.
  if (Status st = verify_file(update.installer, update.size, update.sha256); !st) return st;
  // Only the standard streams go to the installer.
  return platform::start_program(update.installer, {"/S"});
}

}  // namespace parlivo
