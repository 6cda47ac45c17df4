#include "model/model_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "build_config.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"

namespace parlivo {

namespace fs = std::filesystem;

namespace {

std::string model_url(const std::string &file_name) {
  std::string base = PARLIVO_DOWNLOAD_SERVER;
  if (base.empty()) return {};
  if (base.back() != '/') base.push_back('/');
  return base + "desktop/parlivo/models/" + file_name;
}

// A file descriptor closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status write_all(int fd, const uint8_t *data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return os_error(errno);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Streams the body into the temporary file, refusing any byte beyond the pinned size.
class PartialFileSink : public net::BodySink {
 public:
  PartialFileSink(int fd, const ModelFile &file, const DownloadHooks &hooks)
      : fd_(fd), file_(file), hooks_(hooks) {}

  Status chunk(std::span<const uint8_t> data) override {
    done_ += data.size();
    if (done_ > file_.size) return Error("Model download exceeds expected size");
    if (Status s = write_all(fd_, data.data(), data.size()); !s) return s;
    if (hooks_.progress) hooks_.progress(done_, file_.size);
    return {};
  }

 private:
  int fd_;
  const ModelFile &file_;
  const DownloadHooks &hooks_;
  uint64_t done_ = 0;
};

Result<fs::path> download_model_file(const ModelFile &file, const fs::path &tmp, const fs::path &final,
                                     const net::ClientOptions &client_options,
                                     const DownloadHooks &hooks) {
  if (file.url.empty()) {
    return Error("No model server is configured (build setting PARLIVO_DOWNLOAD_SERVER)");
  }
  net::ClientOptions options = client_options;
  options.cancel = hooks.cancel;
  Result<net::HttpsClient> client = net::HttpsClient::create(options);
  if (!client) return std::move(client).error();

  Fd out;
  bool opened = false;
  std::optional<Error> open_error;
  // The temporary file is created once the response has arrived, before its body.
  struct Sink : net::BodySink {
    Fd &out;
    bool &opened;
    std::optional<Error> &open_error;
    const fs::path &tmp;
    std::optional<PartialFileSink> body;
    const ModelFile &file;
    const DownloadHooks &hooks;
    Sink(Fd &o, bool &op, std::optional<Error> &oe, const fs::path &t, const ModelFile &f,
         const DownloadHooks &h)
        : out(o), opened(op), open_error(oe), tmp(t), file(f), hooks(h) {}
    Status begin(const net::ResponseHead &) override {
      out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out.fd < 0) {
        open_error = os_error(errno);
        return *open_error;
      }
      opened = true;
      body.emplace(out.fd, file, hooks);
      return {};
    }
    Status chunk(std::span<const uint8_t> data) override { return body->chunk(data); }
  } sink(out, opened, open_error, tmp, file, hooks);

  Result<net::ResponseHead> head = client->get(file.url, sink);
  if (!head) {
    // A failure before any response is the model host being unreachable.
    if (!opened && !open_error) {
      return std::move(head).error().context("Cannot reach the Parlivo model host");
    }
    return std::move(head).error();
  }
  if (head->status >= 400) return Error(map_download_error(head->status));
  if (!head->success()) return Error(map_download_error(head->status));
  if (::fsync(out.fd) != 0) return os_error(errno);
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return os_error(errno);
  if (Status ok = verify_model_file(tmp, file, hooks.cancel); !ok) return std::move(ok).error();
  // Renaming over the final name replaces it in one step; the final file is never
  // missing or partial.
  if (std::rename(tmp.c_str(), final.c_str()) != 0) return os_error(errno);
  return final;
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
  Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return os_error(errno);
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != file.size) {
    return Error("Speech file size does not match the pinned release");
  }
  crypto::Sha256 hash;
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    if (cancel && cancel->load()) return Error("Closing Parlivo");
    ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    hash.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
  }
  if (crypto::digest_to_hex(hash.finish()) != file.sha256) return Error("Model checksum mismatch");
  return {};
}

fs::path partial_path(const fs::path &models_dir, const ModelFile &file, long pid) {
  return models_dir / (file.file_name + "." + std::to_string(pid) + ".part");
}

void remove_stale_partials(const fs::path &models_dir, const ModelManifest &manifest) {
  std::error_code ec;
  for (const fs::directory_entry &e : fs::directory_iterator(models_dir, ec)) {
    std::string name = e.path().filename().string();
    for (const ModelFile *file : {&manifest.speech, &manifest.langid}) {
      std::string prefix = file->file_name + ".";
      if (!name.starts_with(prefix) || !name.ends_with(".part")) continue;
      std::string pid_text = name.substr(prefix.size(), name.size() - prefix.size() - 5);
      if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos ||
          pid_text.size() > 9) {
        continue;
      }
      long pid = std::stol(pid_text);
      if (pid == static_cast<long>(::getpid())) continue;
      if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;  // still running
      fs::remove(e.path(), ec);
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
  if (ec) return Error(ec.message());
  fs::path final = models_dir / file.file_name;
  if (fs::exists(final, ec)) {
    Status ok = verify_model_file(final, file, hooks.cancel);
    if (ok) {
      if (hooks.progress) hooks.progress(file.size, file.size);
      return final;
    }
    if (file.sha256.size() != 64) return std::move(ok).error();  // nothing could match
  } else if (file.sha256.size() != 64) {
    return verify_model_file(final, file).error();
  }
  fs::path tmp = partial_path(models_dir, file, static_cast<long>(::getpid()));
  Result<fs::path> got = download_model_file(file, tmp, final, client, hooks);
  if (!got) fs::remove(tmp, ec);
  return got;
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
