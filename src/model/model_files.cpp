#include "model/model_files.h"

#include <vector>

#include "build_config.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "platform/files.h"
#include "platform/process.h"

namespace parlivo {

namespace fs = std::filesystem;

namespace {

std::string model_url(const std::string &file_name) {
  std::string base = PARLIVO_DOWNLOAD_SERVER;
  if (base.empty()) return {};
  if (base.back() != '/') base.push_back('/');
  return base + "desktop/parlivo/models/" + file_name;
}

// The length of a regular file; 0 when there is none (or something else stands there).
uint64_t regular_file_size(const fs::path &path) {
  Result<platform::FileInfo> info = platform::file_info(path);
  if (!info || info->kind != platform::FileInfo::Kind::Regular) return 0;
  return info->size;
}

// Streams the body into the temporary file, refusing any byte beyond the pinned size.
// A partial-content reply that starts where the file ends is appended to it; a whole
// body replaces it. The file is opened once the head has arrived.
class PartialFileSink : public net::BodySink {
 public:
  PartialFileSink(const fs::path &tmp, uint64_t have, const ModelFile &file, const DownloadHooks &hooks)
      : tmp_(tmp), have_(have), file_(file), hooks_(hooks) {}

  Status begin(const net::ResponseHead &head) override {
    bool append = false;
    if (head.status == 206) {
      // Any other part than the one asked for cannot be joined to the file.
      if (have_ == 0 || head.range_first != have_ ||
          (head.range_total && *head.range_total != file_.size)) {
        wrong_part_ = true;
        return Error("The model host answered with another part of the file");
      }
      append = true;
    }
    using platform::OutputFile;
    Result<OutputFile> out =
        OutputFile::open(tmp_, append ? OutputFile::Mode::Append : OutputFile::Mode::Truncate, 0600);
    if (!out) {
      open_error_ = true;
      return platform::cannot("Cannot write", tmp_, std::move(out).error());
    }
    out_.emplace(std::move(*out));
    opened_ = true;
    done_ = append ? have_ : 0;
    return {};
  }

  Status chunk(std::span<const uint8_t> data) override {
    done_ += data.size();
    if (done_ > file_.size) {
      too_long_ = true;
      return Error("Model download exceeds expected size");
    }
    if (Status s = out_->write(data); !s)
      return platform::cannot("Cannot write", tmp_, std::move(s).error());
    if (hooks_.progress) hooks_.progress(done_, file_.size);
    return {};
  }

  Status finish() {
    if (Status s = out_->sync(); !s) return platform::cannot("Cannot write", tmp_, std::move(s).error());
    Status closed = out_->close();
    out_.reset();
    if (!closed) return platform::cannot("Cannot write", tmp_, std::move(closed).error());
    return {};
  }

  bool reached_server() const { return opened_ || open_error_ || wrong_part_; }
  bool wrong_part() const { return wrong_part_; }
  bool too_long() const { return too_long_; }

 private:
  const fs::path &tmp_;
  uint64_t have_;
  const ModelFile &file_;
  const DownloadHooks &hooks_;
  std::optional<platform::OutputFile> out_;
  uint64_t done_ = 0;
  bool opened_ = false, open_error_ = false, wrong_part_ = false, too_long_ = false;
};

// Checks a complete temporary file and moves it into place. A file that fails the
// check holds no usable bytes: it is removed, and the next attempt starts over.
Result<fs::path> finish_download(const ModelFile &file, const fs::path &tmp, const fs::path &final,
                                 const DownloadHooks &hooks) {
  if (Status ok = verify_model_file(tmp, file, hooks.cancel); !ok) {
    if (!(hooks.cancel && hooks.cancel->load())) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
    return std::move(ok).error();
  }
  // Renaming over the final name replaces it in one step; the final file is never
  // missing or partial.
  if (Status moved = platform::move_replacing(tmp, final); !moved)
    return platform::cannot("Cannot replace", final, std::move(moved).error());
  return final;
}

// Fetches the file into `tmp`. What an earlier attempt left there is kept and asked
// for from its end on; a server that answers with the whole body instead starts the
// file over. Bytes that cannot belong to the pinned file (more than its size, or a
// complete file that fails its check) are removed; every other failure keeps them
// for the next attempt.
Result<fs::path> download_model_file(const ModelFile &file, const fs::path &tmp, const fs::path &final,
                                     const net::ClientOptions &client_options,
                                     const DownloadHooks &hooks) {
  if (file.url.empty()) {
    return Error("No model server is configured (build setting PARLIVO_DOWNLOAD_SERVER)");
  }
  std::error_code ec;
  uint64_t have = regular_file_size(tmp);
  if (have > file.size) {
    fs::remove(tmp, ec);
    have = 0;
  }
  if (have == file.size && have > 0) {
    if (hooks.progress) hooks.progress(have, file.size);
    Result<fs::path> done = finish_download(file, tmp, final, hooks);
    if (done || (hooks.cancel && hooks.cancel->load())) return done;
    have = 0;  // removed: fetched again from the start
  }
  net::ClientOptions options = client_options;
  options.cancel = hooks.cancel;
  Result<net::HttpsClient> client = net::HttpsClient::create(options);
  if (!client) return std::move(client).error();

  for (int attempt = 0;; ++attempt) {
    PartialFileSink sink(tmp, have, file, hooks);
    Result<net::ResponseHead> head =
        client->get(file.url, sink, have > 0 ? std::optional<uint64_t>(have) : std::nullopt);
    // A range the server cannot serve (the file on it changed, say): once more, whole.
    const bool start_over = have > 0 && attempt == 0 &&
                            ((head && head->status == 416) || (!head && sink.wrong_part()));
    if (start_over) {
      fs::remove(tmp, ec);
      have = 0;
      continue;
    }
    if (!head) {
      if (sink.too_long()) fs::remove(tmp, ec);
      // A failure before any response is the model host being unreachable.
      if (!sink.reached_server()) {
        return std::move(head).error().context("Cannot reach the Parlivo model host");
      }
      return std::move(head).error();
    }
    if (!head->success()) return Error(map_download_error(head->status));
    if (Status st = sink.finish(); !st) return std::move(st).error();
    return finish_download(file, tmp, final, hooks);
  }
}

}  // namespace

const ModelFile &speech_model_file() {
  static const ModelFile f{PARLIVO_SPEECH_MODEL_NAME, PARLIVO_SPEECH_MODEL_SHA256,
                           model_url(PARLIVO_SPEECH_MODEL_NAME), PARLIVO_SPEECH_MODEL_SIZE};
  return f;
}

const ModelFile &langid_model_file() {
  static const ModelFile f{PARLIVO_LANGID_MODEL_NAME, PARLIVO_LANGID_MODEL_SHA256,
                           model_url(PARLIVO_LANGID_MODEL_NAME), PARLIVO_LANGID_MODEL_SIZE};
  return f;
}

ModelManifest default_model_manifest() {
  ModelManifest m{speech_model_file(), langid_model_file(), {}};
  m.client.connect_timeout = std::chrono::seconds(20);
  m.client.request_timeout = std::chrono::seconds(3600);
  return m;
}

Status verify_model_file(const fs::path &path, const ModelFile &file,
                         const std::atomic<bool> *cancel) {
  if (file.sha256.size() != 64) {
    return Error("The pinned digest of " + file.file_name +
                 " is not configured in this build (build setting " +
                 (file.file_name == PARLIVO_LANGID_MODEL_NAME ? "PARLIVO_LANGID_MODEL_SHA256"
                                                              : "PARLIVO_SPEECH_MODEL_SHA256") +
                 "); the file cannot be verified");
  }
  Result<platform::InputFile> in = platform::InputFile::open(path);
  if (!in) return platform::cannot("Cannot read", path, std::move(in).error());
  Result<platform::FileInfo> info = in->info();
  if (!info) return platform::cannot("Cannot read", path, std::move(info).error());
  if (info->kind != platform::FileInfo::Kind::Regular || info->size != file.size) {
    return Error("Speech file size does not match the pinned release");
  }
  crypto::Sha256 hash;
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    if (cancel && cancel->load()) return Error("Closing Parlivo");
    Result<size_t> n = in->read(buffer);
    if (!n) return platform::cannot("Cannot read", path, std::move(n).error());
    if (*n == 0) break;
    hash.update(std::span<const uint8_t>(buffer.data(), *n));
  }
  if (crypto::digest_to_hex(hash.finish()) != file.sha256) return Error("Model checksum mismatch");
  return {};
}

fs::path partial_path(const fs::path &models_dir, const ModelFile &file, long pid) {
  return models_dir / (file.file_name + "." + std::to_string(pid) + ".part");
}

namespace {

// The process identifier in "<file_name>.<pid>.part", or none for another name.
std::optional<long> partial_owner(const std::string &name, const ModelFile &file) {
  std::string prefix = file.file_name + ".";
  if (!name.starts_with(prefix) || !name.ends_with(".part")) return std::nullopt;
  std::string pid_text = name.substr(prefix.size(), name.size() - prefix.size() - 5);
  if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos ||
      pid_text.size() > 9) {
    return std::nullopt;
  }
  return std::stol(pid_text);
}

}  // namespace

void adopt_stale_partials(const fs::path &models_dir, const ModelManifest &manifest) {
  const long self = platform::current_process_id();
  for (const ModelFile *file : {&manifest.speech, &manifest.langid}) {
    const fs::path mine = partial_path(models_dir, *file, self);
    std::error_code ec;
    std::vector<fs::path> stale;
    for (const fs::directory_entry &e : fs::directory_iterator(models_dir, ec)) {
      std::optional<long> pid = partial_owner(e.path().filename().string(), *file);
      if (!pid || *pid == self || platform::process_runs(*pid)) continue;
      stale.push_back(e.path());
    }
    // The longest one that can still be part of the file goes on; the others go.
    const fs::path *best = nullptr;
    uint64_t best_size = regular_file_size(mine);
    for (const fs::path &p : stale) {
      const uint64_t n = regular_file_size(p);
      if (n > best_size && n <= file->size) {
        best = &p;
        best_size = n;
      }
    }
    if (best != nullptr) fs::rename(*best, mine, ec);
    for (const fs::path &p : stale) {
      if (best == nullptr || p != *best) fs::remove(p, ec);
    }
  }
}

bool can_fetch(const ModelFile &file) { return !file.url.empty() && file.sha256.size() == 64; }

std::string map_download_error(long status) {
  if (status == 404) {
    return "The model is not available on the download server yet. Try again after the first "
           "model release is published.";
  }
  return "Model download failed. Check your connection and try again.";
}

Result<fs::path> ensure_model_file(const fs::path &models_dir, const ModelFile &file,
                                   const net::ClientOptions &client, const DownloadHooks &hooks) {
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return platform::cannot("Cannot create folder", models_dir, os_error(ec.value()));
  fs::path final = models_dir / file.file_name;
  if (fs::exists(final, ec)) {
    Status ok = verify_model_file(final, file, hooks.cancel);
    if (ok) {
      // A part taken over from an ended process is of no use beside a good file.
      fs::remove(partial_path(models_dir, file, platform::current_process_id()), ec);
      if (hooks.progress) hooks.progress(file.size, file.size);
      return final;
    }
    if (file.sha256.size() != 64) return std::move(ok).error();  // nothing could match
  } else if (file.sha256.size() != 64) {
    return verify_model_file(final, file).error();
  }
  fs::path tmp = partial_path(models_dir, file, platform::current_process_id());
  return download_model_file(file, tmp, final, client, hooks);
}

Result<fs::path> download_models(const fs::path &models_dir, const ModelManifest &manifest,
                                 const DownloadHooks &hooks) {
  Result<fs::path> speech = ensure_model_file(models_dir, manifest.speech, manifest.client, hooks);
  if (!speech) return speech;
  Result<fs::path> langid = ensure_model_file(models_dir, manifest.langid, manifest.client, hooks);
  if (!langid) return std::move(langid).error();
  return speech;
}

}  // namespace parlivo
