// The state shared between the dictation runtime and the rest of the application:
// the application state record (status pair, flags, live level, microphones, the last
// outcome and recording), the settings and the vocabulary database, each behind a
// mutex of its own.
//
// Lock order. Whoever needs more than one of these locks takes them in this order and
// releases them in reverse:
//     1. SharedAppState::mutex
//     2. SharedVocabulary::mutex
//     3. SharedSettings::mutex
// No thread takes the state lock while it holds the vocabulary or the settings lock,
// nor the vocabulary lock while it holds the settings lock. The recorder's and the
// playback's own locks are taken only inside their queries, never while one of these
// is held across them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/microphones.h"
#include "records/database.h"
#include "records/records.h"
#include "settings.h"

namespace parlivo {

// Level and clipping of a 16 kHz mono recording.
struct RecordingStats {
  float rms_dbfs = -120;   // 20 log10(max(RMS, 1e-6))
  float peak_dbfs = -120;  // 20 log10(max(peak, 1e-6))
  float clipped_percent = 0;
  bool quiet = true;
  bool operator==(const RecordingStats &) const = default;
};

RecordingStats compute_recording_stats(std::span<const float> samples);

// The last recording transcribed without and with the configured audio filters,
// before vocabulary correction.
struct Comparison {
  std::string original;
  std::string filtered;
  bool operator==(const Comparison &) const = default;
};

// What the runtime asks of the window toolkit. Both calls may be made from any thread,
// with or without the state lock held, and never wait for the window's thread.
class GuiContext {
 public:
  virtual ~GuiContext() = default;
  // Draw a new frame of the current window soon.
  virtual void request_repaint() = 0;
  // Make the main window visible and give it the keyboard focus.
  virtual void request_show() = 0;
};

// A 16 kHz mono recording that nobody changes once it is shared.
using SharedSamples = std::shared_ptr<const std::vector<float>>;

// Every field is guarded by SharedAppState::mutex.
struct AppState {
  std::string title;   // "Setup" in the window's instance; empty in a transcription process
  std::string detail;  // "Grant permissions to begin" there; empty in a transcription process
  std::vector<MicrophoneInfo> microphones;
  std::string vocabulary_error;  // empty: the last refresh did not fail
  // The rule that the saved vocabulary of the settings breaks, when the last
  // transcription had to go without it; empty: it was applied.
  std::string skipped_vocabulary;
  std::optional<Output> last_output;
  std::optional<Comparison> comparison;
  std::optional<RecordingStats> recording_stats;
  std::shared_ptr<GuiContext> gui_context;  // set once by the window when it starts
  SharedSamples last_recording;             // null until a recording or file is taken in
  uint64_t recording_seconds = 0;           // whole seconds of the current recording
  uint64_t recorded_ms = 0;                 // audio the current recording holds so far
  uint64_t vocabulary_revision = 0;
  float download_progress = 0;  // fraction 0 to 1 of the model file being fetched
  float level = 0;              // live input level, 0 to 1
  uint32_t interruptions = 0;   // buffer underruns and overruns of the last recording

  bool quit_requested = false;
  bool shutdown = false;
  bool playing = false;
  bool audio_arriving = false;
  bool finishing = false;  // a release tail is armed
  bool show_requested = false;
  bool model_ready = false;
  // The last model preparation failed in a way that no retry can mend: this build
  // has no download server or no pinned digest for a file it needs.
  bool models_unobtainable = false;
  bool recording = false;
  bool cancelled = false;  // the window cancelled the dictation under way
  bool busy = false;       // models or long audio processing are running
  bool vocabulary_refreshing = false;
};

// First in the lock order.
struct SharedAppState {
  std::mutex mutex;
  AppState state;
};
using AppStateHandle = std::shared_ptr<SharedAppState>;

AppStateHandle new_app_state(std::string title, std::string detail);
// A copy of the whole record, taken under its lock (the last recording is shared, not
// copied).
AppState clone_app_state(SharedAppState &shared);

// Replace the status pair and ask the window for a repaint.
void set_status(SharedAppState &shared, std::string_view title, std::string_view detail);
// The same with a detail built at run time, moved into the state.
void set_status_message(SharedAppState &shared, std::string_view title, std::string detail);
// Asks the window for a repaint when there is one; the caller holds the state lock.
void request_repaint_locked(const AppState &state);

// Second in the lock order.
struct SharedVocabulary {
  std::mutex mutex;
  Database database;
};
using VocabularyHandle = std::shared_ptr<SharedVocabulary>;

// Third in the lock order.
struct SharedSettings {
  std::mutex mutex;
  Settings settings;
};
using SettingsHandle = std::shared_ptr<SharedSettings>;

Settings copy_settings(SharedSettings &shared);

}  // namespace parlivo
