// The two model files of the runtime: each must lie in the data folder's "models"
// folder with exactly its pinned size and SHA-256 digest. A missing or damaged file is
// fetched again over HTTPS into "<name>.<pid>.part", checked, and only then renamed
// into place.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error.h"
#include "net/https_client.h"

namespace parlivo {

struct ModelFile {
  std::string file_name;
  std::string sha256;  // 64 lower-case hexadecimal characters; empty when not configured
  std::string url;     // empty when no download server is configured
  uint64_t size = 0;
};

struct ModelManifest {
  ModelFile speech;
  ModelFile langid;
  // Trust store override and time-outs of the downloads.
  net::ClientOptions client;
};

// The pinned records as built into the program (names, sizes and digests are build
// settings; the digests have no default).
const ModelFile &speech_model_file();
const ModelFile &langid_model_file();
ModelManifest default_model_manifest();

inline constexpr uint64_t kSpeechModelSize = 1144290016;
inline constexpr uint64_t kLangidModelSize = 45299872;
inline constexpr uint64_t kModelDownloadTotal = 1189589888;

// The checks a downloaded file passes: its size first, then its SHA-256 digest.
// `cancel`, when given and set, stops the hashing with an error.
Status verify_model_file(const std::filesystem::path &path, const ModelFile &file,
                         const std::atomic<bool> *cancel = nullptr);

// "<file_name>.<pid>.part" in the models folder.
std::filesystem::path partial_path(const std::filesystem::path &models_dir, const ModelFile &file,
                                   long pid);

// Takes over the ".part" files of these models left by processes that no longer run:
// per model the longest one that can still be part of the file becomes this
// process's own (unless its own is longer), to be resumed; the others are removed.
void adopt_stale_partials(const std::filesystem::path &models_dir, const ModelManifest &manifest);

// What a download reports while it runs: the bytes received of the file being
// fetched and that file's pinned size (the size twice for a file found valid).
struct DownloadHooks {
  std::function<void(uint64_t done, uint64_t total)> progress;
  const std::atomic<bool> *cancel = nullptr;
};

// Makes sure the file is in place and valid, fetching it when it is not; its final path.
Result<std::filesystem::path> ensure_model_file(const std::filesystem::path &models_dir,
                                                const ModelFile &file,
                                                const net::ClientOptions &client,
                                                const DownloadHooks &hooks);

// Both files, speech model first; the speech model's final path.
Result<std::filesystem::path> download_models(const std::filesystem::path &models_dir,
                                              const ModelManifest &manifest,
                                              const DownloadHooks &hooks);

// Whether this build can fetch and check the file: a download server and a pinned
// digest are configured. Without them, retrying a failed preparation cannot help.
bool can_fetch(const ModelFile &file);

// The text that replaces an HTTP status error of the model server.
std::string map_download_error(long status);

}  // namespace parlivo
