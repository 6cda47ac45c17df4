/*
 * Fills the worker's engine slot in one blocking pass: it leaves a filled slot alone, takes over
 * old partial downloads, gets the model files onto disk, loads them and only then sets
 * model_ready. During the download a helper thread turns the shared shutdown flag into the cancel
 * flag that is handed to the download. Progress and status reach the window through the shared
 * application state.
 */
#include "model/prepare_models.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace parlivo {

namespace fs = std::filesystem;

namespace {

// Watches the state's shutdown flag every 100 ms and raises `cancel` once it is set,
// until the object goes.
class ShutdownWatcher {
 public:
  ShutdownWatcher(AppStateHandle state, std::atomic<bool> &cancel)
      : state_(std::move(state)), cancel_(cancel), thread_([this] { run(); }) {}
  ~ShutdownWatcher() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      {
        std::lock_guard state_lock(state_->mutex);
        if (state_->state.shutdown) {
          cancel_.store(true);
          return;
        }
      }
      // The wait gives up mutex_, which lets the destructor set done_; the predicate is tested
      // first, so a done_ set before the wait also ends the loop.
      if (wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) return;
    }
  }

  AppStateHandle state_;
  std::atomic<bool> &cancel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  // Declared last so that the thread starts after the other members exist, since run() uses them
  // at once.
  std::thread thread_;
};

bool shutting_down(SharedAppState &state) {
  std::lock_guard lock(state.mutex);
  return state.state.shutdown;
}

}  // namespace

void set_download_progress(SharedAppState &state, uint64_t done, uint64_t total) {
  std::lock_guard lock(state.mutex);
  state.state.title = "Downloading";
  state.state.download_progress = static_cast<float>(done) / static_cast<float>(total);
}

Status prepare_models(std::optional<SpeechEngine> &engine, const fs::path &data_dir,
                      const AppStateHandle &state, const ModelManifest &manifest) {
  if (engine) return {};
  const fs::path models_dir = data_dir / "models";
  // Downloads of earlier runs that ended mid-way (each can be over a gigabyte) go on
  // where they stopped.
  adopt_stale_partials(models_dir, manifest);
  std::error_code ec;
  // Only absence counts here: with a damaged file the title stays "Preparing" until the first
  // progress call changes it.
  const bool missing = !fs::exists(models_dir / manifest.speech.file_name, ec) ||
                       !fs::exists(models_dir / manifest.langid.file_name, ec);
  {
    std::lock_guard lock(state->mutex);
    // Clears what an earlier failed attempt may have set.
    state->state.models_unobtainable = false;
  }
  set_status(*state, missing ? "Downloading" : "Preparing", "Preparing speech files");

  std::atomic<bool> cancel{false};
  Result<fs::path> speech_path = Error("Closing Parlivo");
  {
    // The block ends the watcher before cancel is read below: its destructor joins the thread that
    // writes to cancel.
    ShutdownWatcher watcher(state, cancel);
    DownloadHooks hooks;
    hooks.progress = [&state](uint64_t done, uint64_t total) { set_download_progress(*state, done, total); };
    hooks.cancel = &cancel;
    speech_path = download_models(models_dir, manifest, hooks);
  }
  if (cancel.load()) speech_path = Error("Closing Parlivo");
  // What was fetched so far stays in the ".part" file, for the next start to resume.
  if (shutting_down(*state)) return Error("Closing Parlivo");
  if (!speech_path) {
    std::lock_guard lock(state->mutex);
    // One file that cannot be fetched is enough, as both are needed.
    state->state.models_unobtainable = !can_fetch(manifest.speech) || !can_fetch(manifest.langid);
    return std::move(speech_path).error();
  }

  set_status(*state, "Loading", "Getting speech recognition ready…");
  Result<SpeechEngine> loaded = load_speech_models(*speech_path, manifest.langid);
  if (!loaded) return std::move(loaded).error();
  engine.reset();
  engine.emplace(std::move(*loaded));
  {
    std::lock_guard lock(state->mutex);
    state->state.model_ready = true;
  }
  set_status(*state, "Ready", "Hold your dictation shortcut to speak");
  return {};
}

Status prepare_models(std::optional<SpeechEngine> &engine, const fs::path &data_dir,
                      const AppStateHandle &state) {
  return prepare_models(engine, data_dir, state, default_model_manifest());
}

}  // namespace parlivo
