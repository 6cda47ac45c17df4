// One command carried out on the runtime worker: recordings started, stopped and
// cancelled, transcripts produced, corrected and typed, files transcribed, the last
// recording played and compared, microphones listed, models prepared.
#pragma once

#include <chrono>
#include <optional>

#include "audio/capture.h"
#include "audio/playback.h"
#include "engine/speech.h"
#include "error.h"
#include "records/records.h"
#include "runtime/runtime.h"

namespace parlivo {

// The worker's own state; no other thread sees it.
struct WorkerState {
  std::optional<AudioRecorder> recorder;
  std::optional<SpeechEngine> engine;
  std::optional<Playback> playback;
  std::chrono::steady_clock::time_point recording_started;
  std::optional<std::chrono::steady_clock::time_point> stop_deadline;
  bool dictation_mode = true;  // the open recording's result is typed
};

struct HandlerContext {
  WorkerState &worker;
  WorkerContext &runtime;
};

// Success with the transcript when one was produced, or the failure.
Result<std::optional<Output>> handle_action(Action action, HandlerContext &ctx);

}  // namespace parlivo
