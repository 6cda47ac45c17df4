/*
 * Carries out one command at a time on the worker thread, with handle_action choosing the function
 * for the command's kind. The recorder, engine and playback in WorkerState are used without a
 * lock, while the shared application state is touched under its mutex, which is released before
 * slow work such as recognition or typing. A dictation goes from start, which opens the
 * microphone, to stop, which closes it, recognizes the samples, corrects the text and types it.
 * Failures come back as an Error, and the worker loop that called then clears the busy flag and
 * reports the text.
 */
#include "runtime/handler.h"

#include <memory>
#include <vector>

#include "audio/microphones.h"
#include "audio/wav.h"
#include "model/prepare_models.h"
#include "runtime/typing.h"
#include "speech/prepare.h"
#include "vocabulary/correction.h"

namespace parlivo {

namespace {

using Clock = std::chrono::steady_clock;
using Handled = Result<std::optional<Output>>;

// Success without a transcript, which the worker answers with a successful reply, unlike an Error.
Handled nothing() { return std::optional<Output>(); }

// The playback is ended before the lock is taken, so other threads can read the state meanwhile.
// Calling it with nothing playing does no harm.
void stop_playback(WorkerState &w, SharedAppState &shared) {
  w.playback.reset();
  std::lock_guard lock(shared.mutex);
  shared.state.playing = false;
}

// No function here clears the flag again. The worker loop does so after each handled command, so
// an early error return needs no cleanup for it.
void set_busy(SharedAppState &shared) {
  std::lock_guard lock(shared.mutex);
  shared.state.busy = true;
}

// The deadline and the flag belong together, as arm_release_tail sets both. With only the flag
// cleared, the recording would still stop at the old deadline.
void clear_finishing(WorkerState &w, SharedAppState &shared) {
  w.stop_deadline.reset();
  std::lock_guard lock(shared.mutex);
  shared.state.finishing = false;
}

// A new recording or file replaces the last one and what was made of it.
void take_in_recording(SharedAppState &shared, SharedSamples samples, uint32_t interruptions) {
  // Computed before the lock, so that work on the samples holds up no other thread, and before
  // samples is moved away below.
  RecordingStats stats = compute_recording_stats(*samples);
  // One lock covers the whole exchange, so a reader never sees the new recording beside the old
  // transcript or comparison.
  std::lock_guard lock(shared.mutex);
  shared.state.interruptions = interruptions;
  shared.state.last_output.reset();
  shared.state.last_recording = std::move(samples);
  shared.state.recording_stats = stats;
  shared.state.comparison.reset();
}

// Hands out shared ownership of the samples, so the caller can go on using them without the lock
// even if a newer recording takes their place. The result is null before the first recording.
SharedSamples last_recording(SharedAppState &shared) {
  std::lock_guard lock(shared.mutex);
  return shared.state.last_recording;
}

// transcribe and compare_last dereference the engine right after a success, so they rely on
// prepare_models having filled it.
Status prepare(HandlerContext &ctx) {
  return prepare_models(ctx.worker.engine, ctx.runtime.data_dir, ctx.runtime.state,
                        ctx.runtime.options.models);
}

// The correction list: the database's lines and the user's own, read under the
// vocabulary lock and then the settings lock. A saved vocabulary that breaks a rule
// (a settings file written by hand or by another version) must not cost the speech:
// the database's lines are used alone, and the state names the broken rule.
Result<CorrectionList> correction_list(WorkerContext &rt) {
  Result<CorrectionList> list = CorrectionList{};
  std::string skipped;
  {
    std::lock_guard vocabulary_lock(rt.vocabulary->mutex);
    std::lock_guard settings_lock(rt.settings->mutex);
    const std::vector<std::string> &entries = rt.vocabulary->database.entries;
    list = build_vocabulary(entries, rt.settings->settings.vocabulary);
    if (!list) {
      // Saved first, because assigning list again on the next line destroys the error that holds
      // the message.
      skipped = list.error().message();
      list = build_vocabulary(entries, "");
    }
  }
  // Taken only after the other two locks are released. The refresh thread takes the vocabulary
  // lock while it holds the state lock, so the opposite nesting here could deadlock.
  std::lock_guard lock(rt.state->mutex);
  // The text is empty when the saved vocabulary was accepted, so a corrected vocabulary also
  // clears an earlier notice. Without a change no repaint is asked for.
  if (rt.state->state.skipped_vocabulary != skipped) {
    rt.state->state.skipped_vocabulary = std::move(skipped);
    request_repaint_locked(rt.state->state);
  }
  return list;
}

// Corrects the transcript and keeps it as the last output.
Output correct_and_store(const CorrectionList &list, Output out, SharedAppState &shared) {
  // Correction runs before the lock, and the state keeps its own copy, so the caller can type the
  // returned text without holding the mutex.
  out.text = apply_vocabulary(list, out.text);
  std::lock_guard lock(shared.mutex);
  shared.state.last_output = out;
  return out;
}

Handled start(Action::Kind kind, HandlerContext &ctx) {
  WorkerState &w = ctx.worker;
  SharedAppState &shared = *ctx.runtime.state;
  if (w.recorder) {  // a press during the release tail keeps recording
    // Only the pending stop is dropped; the start time and mode stay. With a press at 0 s, a
    // release at 8 s and a 3 s tail, a new press at 10 s removes the deadline at 11 s, but the
    // one-minute cap still counts from 0 s.
    clear_finishing(w, shared);
    return nothing();
  }
  {
    std::lock_guard lock(shared.mutex);
    // Refused before playback is stopped or any recording flag is set.
    if (!shared.state.model_ready) return Error("Complete permission setup and wait for the model to load");
  }
  stop_playback(w, shared);
  Settings settings = copy_settings(*ctx.runtime.settings);
  w.stop_deadline.reset();
  // StartTest is the only kind that turns typing off. Toggle arrives here under its own kind and
  // counts as dictation.
  w.dictation_mode = kind != Action::Kind::StartTest;
  // Set before the microphone is opened, so the time that takes counts toward both the recording
  // cap and the limit for missing audio.
  w.recording_started = Clock::now();
  {
    std::lock_guard lock(shared.mutex);
    AppState &s = shared.state;
    s.recording = true;
    s.cancelled = false;
    s.audio_arriving = false;
    s.finishing = false;
    s.level = 0;
    s.recording_seconds = 0;
    s.recorded_ms = 0;
  }
  // watch_recording looks for exactly this title to replace it with "Listening", so the two texts
  // must change together.
  set_status(shared, "Starting microphone…", "");
  Result<AudioRecorder> recorder = open_microphone(settings.microphone, settings.input_channel);
  // The state already says recording. The worker loop takes that back when it gets an error and
  // finds no recorder open.
  if (!recorder) return std::move(recorder).error();
  w.recorder.emplace(std::move(*recorder));
  return nothing();
}

Handled stop(HandlerContext &ctx) {
  WorkerState &w = ctx.worker;
  SharedAppState &shared = *ctx.runtime.state;
  clear_finishing(w, shared);
  if (!w.recorder) return nothing();
  // The slot is emptied before anything can fail, so an error from here on leaves the worker
  // without an open recording.
  AudioRecorder recorder = std::move(*w.recorder);
  w.recorder.reset();
  {
    std::lock_guard lock(shared.mutex);
    shared.state.recording = false;
    shared.state.busy = true;
  }
  set_status(shared, "Transcribing", "Detecting spoken language…");
  // Read now, because the recorder is given away on the next line.
  const uint32_t interruptions = recorder.interruptions();
  Result<std::vector<float>> samples = finish_recording(std::move(recorder));
  if (!samples) return std::move(samples).error();
  auto buffer = std::make_shared<const std::vector<float>>(std::move(*samples));
  // The recording is stored before recognition, so when a later step fails it can still be played
  // or compared.
  take_in_recording(shared, buffer, interruptions);

  Result<CorrectionList> list = correction_list(ctx.runtime);
  if (!list) return std::move(list).error();
  Settings settings = copy_settings(*ctx.runtime.settings);
  // Unlike transcribe, this path does not prepare the models itself, so the engine is tested
  // before use.
  if (!w.engine) return Error("Model is not loaded");
  Result<Output> out = recognize_recording(*w.engine, *buffer, settings.filter_speech, settings.noise_suppression);
  if (!out) return std::move(out).error();
  {
    std::unique_lock lock(shared.mutex);
    // A Cancel command waits in the queue while this function runs, so only the flag can reach it.
    // The text is then neither kept nor typed, though the audio stays as the last recording.
    if (shared.state.cancelled) {
      lock.unlock();
      set_status(shared, "Ready", "Recording cancelled");
      return nothing();
    }
  }
  Output corrected = correct_and_store(*list, std::move(*out), shared);
  std::string_view detail = "Test complete";
  if (w.dictation_mode) {
    // Read afresh, so a change made while the speech was being recognized already counts.
    const bool press_enter = copy_settings(*ctx.runtime.settings).press_enter;
    // The text is already kept as the last output, so it survives a failure to type.
    if (Status typed = type_text(corrected.text, press_enter); !typed) return std::move(typed).error();
    // Silence or a tap types nothing, and the status does not claim otherwise.
    if (!has_text_to_type(corrected.text))
      detail = "Hold your dictation shortcut to speak";
    else
      detail = corrected.uncertain ? "Typed · language selection uncertain" : "Typed · ready for another thought";
  }
  set_status(shared, "Ready", detail);
  return std::optional<Output>(std::move(corrected));
}

Handled cancel(HandlerContext &ctx) {
  WorkerState &w = ctx.worker;
  SharedAppState &shared = *ctx.runtime.state;
  // Nothing to cancel (it came after the recording it meant had been transcribed and
  // typed, say): the status keeps telling what happened.
  if (!w.recorder) return nothing();
  // The shared last recording and transcript are left alone, so the previous ones remain
  // available.
  w.recorder.reset();  // closed; its samples are dropped
  clear_finishing(w, shared);
  {
    std::lock_guard lock(shared.mutex);
    shared.state.recording = false;
  }
  set_status(shared, "Ready", "Recording cancelled");
  return nothing();
}

Handled transcribe(const Action &action, HandlerContext &ctx) {
  WorkerState &w = ctx.worker;
  SharedAppState &shared = *ctx.runtime.state;
  if (w.recorder) return Error("Stop recording before transcribing a file");
  stop_playback(w, shared);
  // A file that cannot be loaded returns before it replaces the last recording.
  Result<std::vector<float>> samples = load_wav(action.path);
  if (!samples) return std::move(samples).error();
  auto buffer = std::make_shared<const std::vector<float>>(std::move(*samples));
  take_in_recording(shared, buffer, 0);
  {
    std::lock_guard lock(shared.mutex);
    shared.state.busy = true;
    shared.state.cancelled = false;
  }
  // A file may come before the models are loaded, so they are prepared here; the engine is
  // dereferenced below without another test.
  if (Status ready = prepare(ctx); !ready) return std::move(ready).error();
  set_status(shared, "Transcribing", "Detecting spoken language…");
  Result<CorrectionList> list = correction_list(ctx.runtime);
  if (!list) return std::move(list).error();
  Settings settings = copy_settings(*ctx.runtime.settings);
  Result<Output> out = recognize_recording(*w.engine, *buffer, settings.filter_speech, settings.noise_suppression);
  if (!out) return std::move(out).error();
  Output corrected = correct_and_store(*list, std::move(*out), shared);
  // Typing is decided by the action; dictation_mode concerns recordings only.
  if (action.type_output) {
    if (Status typed = type_text(corrected.text, settings.press_enter); !typed) return std::move(typed).error();
  }
  set_status(shared, "Ready", "File transcription complete");
  return std::optional<Output>(std::move(corrected));
}

Handled compare_last(HandlerContext &ctx) {
  WorkerState &w = ctx.worker;
  SharedAppState &shared = *ctx.runtime.state;
  if (w.recorder) return Error("Stop recording before comparison");
  SharedSamples samples = last_recording(shared);
  if (!samples) return Error("No audio recorded yet");
  set_busy(shared);
  if (Status ready = prepare(ctx); !ready) return std::move(ready).error();
  set_status(shared, "Comparing…", "");
  // The same samples are recognized twice, here with both filters off and below as the settings
  // ask. With both settings off the two calls are the same.
  Result<Output> original = recognize_recording(*w.engine, *samples, false, false);
  if (!original) return std::move(original).error();
  Settings settings = copy_settings(*ctx.runtime.settings);
  Result<Output> filtered =
      recognize_recording(*w.engine, *samples, settings.filter_speech, settings.noise_suppression);
  if (!filtered) return std::move(filtered).error();
  {
    std::lock_guard lock(shared.mutex);
    // Stored only once both runs have succeeded. The texts are as recognized, without vocabulary
    // correction, and the last output is not changed.
    shared.state.comparison = Comparison{std::move(original->text), std::move(filtered->text)};
  }
  set_status(shared, "Ready", "Comparison complete");
  return nothing();
}

Handled play_last(bool filtered, HandlerContext &ctx) {
  WorkerState &w = ctx.worker;
  SharedAppState &shared = *ctx.runtime.state;
  if (w.recorder) return Error("Stop recording before playback");
  w.playback.reset();
  SharedSamples samples = last_recording(shared);
  if (!samples) return Error("No audio recorded yet");
  if (filtered) {
    set_busy(shared);
    Settings settings = copy_settings(*ctx.runtime.settings);
    Result<PreparedAudio> prepared =
        preprocess_recording(*samples, settings.filter_speech, settings.noise_suppression);
    if (!prepared) return std::move(prepared).error();
    // Only the local handle is replaced; the stored recording stays unfiltered.
    samples = std::make_shared<const std::vector<float>>(std::move(prepared->samples));
  }
  w.playback.emplace(start_playback(std::move(samples)));
  std::lock_guard lock(shared.mutex);
  shared.state.playing = true;
  return nothing();
}

Handled list_devices(HandlerContext &ctx) {
  Result<std::vector<MicrophoneInfo>> found = list_microphones();
  if (!found) return std::move(found).error();
  SharedAppState &shared = *ctx.runtime.state;
  std::lock_guard lock(shared.mutex);
  shared.state.microphones = std::move(*found);
  return nothing();
}

Handled show(HandlerContext &ctx) {
  SharedAppState &shared = *ctx.runtime.state;
  std::lock_guard lock(shared.mutex);
  // The request is recorded even when there is no window context to notify.
  shared.state.show_requested = true;
  if (shared.state.gui_context) {
    shared.state.gui_context->request_show();
    shared.state.gui_context->request_repaint();
  }
  return nothing();
}

}  // namespace

Result<std::optional<Output>> handle_action(Action action, HandlerContext &ctx) {
  WorkerState &w = ctx.worker;
  WorkerContext &rt = ctx.runtime;
  switch (action.kind) {
    case Action::Kind::Boot:
      set_busy(*rt.state);
      if (Status ready = prepare(ctx); !ready) return std::move(ready).error();
      return nothing();
    case Action::Kind::RefreshVocabulary:
      // Returns without waiting for the download, so a successful reply does not mean that the
      // vocabulary has been renewed.
      spawn_vocabulary_refresh(rt.data_dir, rt.state, rt.vocabulary, rt.options.vocabulary, *rt.refresher);
      return nothing();
    case Action::Kind::PlayLast: return play_last(false, ctx);
    case Action::Kind::PlayLastFiltered: return play_last(true, ctx);
    case Action::Kind::StopPlayback:
      stop_playback(w, *rt.state);
      return nothing();
    case Action::Kind::ListMicrophones: return list_devices(ctx);
    case Action::Kind::CompareLast: return compare_last(ctx);
    case Action::Kind::Start:
    case Action::Kind::StartTest: return start(action.kind, ctx);
    case Action::Kind::Stop: return stop(ctx);
    // The open recorder decides, so a Toggle during the release tail stops at once.
    case Action::Kind::Toggle: return w.recorder ? stop(ctx) : start(action.kind, ctx);
    case Action::Kind::Cancel: return cancel(ctx);
    case Action::Kind::Transcribe: return transcribe(action, ctx);
    case Action::Kind::Show: return show(ctx);
    // The worker loop ends on Shutdown before calling here. A Release arrives either with its tail
    // already armed or with no recorder open, so nothing is left to do.
    case Action::Kind::Shutdown:
    case Action::Kind::Release:
    case Action::Kind::Status: return nothing();
  }
  return nothing();
}

}  // namespace parlivo
