/*
 * Provides fake speech, language identification, diarization and streaming architectures whose
 * behaviour comes from two global scripts. ScriptedArchs resets the scripts and registers the
 * descriptors; load_scripted then writes a small GGUF file naming one of them and loads it through
 * the public interface, which leads to the load hooks here. The hooks record what they were given
 * in g_script or g_stream and answer with the scripted result, status or exception. A test
 * therefore edits the scripts after it makes ScriptedArchs, and sets whatever shapes the model
 * before it loads one. The scripts are plain globals without a lock.
 */
#include "support/scripted_arch.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "loader/registry.h"
#include "support/gguf_writer.h"
#include "tokenizer/tokenizer.h"

namespace parlivo::test {

namespace {

// Holds both what a test asks for and what the hooks observed, such as call counts and parameters.
Script g_script;

// Counts the calls to release_scratch, so a test can check when the interface gives scratch memory
// back.
struct ScriptedSession : sonaro_session {
  void release_scratch() override { ++g_script.scratch_releases; }
};

struct ScriptedLangidSession : sonaro_langid_session {};
struct ScriptedDiarizeSession : sonaro_diarize_session {};

// Declared ahead because each load hook stores its descriptor in the model, while the descriptor
// itself points to the load hook.
const sonaro::ArchOps &speech_ops();
const sonaro::ArchOps &langid_ops();
const sonaro::ArchOps &diarize_ops();

bool accepts_ext(const sonaro_model *, int32_t, uint32_t tag) {
  const auto &tags = g_script.accepted_tags;
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

struct TokenizingModel : sonaro_model {
  const sonaro::Tokenizer *tokenizer() const override { return &tok; }
  sonaro::Tokenizer tok;
};

// Without a scripted tokenizer the plain base model is returned. Otherwise the vocabulary has 257
// pieces: piece b is the single byte b, so "A" is piece 65, and piece 256 is the control piece
// "<|ctl|>".
sonaro_model *new_speech_model() {
  if (!g_script.tokenizer) return new sonaro_model;
  auto *m = new TokenizingModel;
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  pieces.emplace_back("<|ctl|>");
  m->tok.assign_raw_bytes(pieces, sonaro::SpecialIds{});
  m->tok.token_types.assign(pieces.size(), 1);
  m->tok.token_types.back() = sonaro::kTokenTypeControl;
  // Only the reported kind and model name change; the pieces stay the same bytes.
  if (g_script.sentencepiece) {
    m->tok.kind = sonaro::kTokenizerSentencepiece;
    m->tok.model_name = "unigram";
  }
  return m;
}

sonaro_status load_speech(sonaro::ModelFile &, const sonaro_model_load_params &, sonaro_model **out) {
  sonaro_model *m = new_speech_model();
  *out = m;
  m->arch = &speech_ops();
  m->variant = "scripted";
  // Features, capabilities and languages are taken from the script here, at load; the run hooks
  // don't look at them again.
  m->features = g_script.features;
  m->caps.sample_rate = 16000;
  m->caps.timestamps = g_script.timestamps;
  m->caps.translate = g_script.translate ? 1 : 0;
  sonaro::set_model_languages(*m, g_script.languages);
  sonaro::set_model_target_languages(*m, g_script.target_languages);
  sonaro::set_model_translation_pairs(*m, g_script.pairs);
  m->load_us = 1500;
  return SONARO_OK;
}

sonaro_status init_speech(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  auto *s = new ScriptedSession;
  *out = s;
  s->model = model;
  s->n_threads = params->n_threads;
  return SONARO_OK;
}

// Call number i gets outcome i, and the last outcome repeats: with two outcomes, calls 0, 1 and 2
// get entries 0, 1 and 1. The list must not be empty, because size() - 1 would wrap around.
const SpeechOutcome &next_outcome() {
  const auto &list = g_script.speech;
  const size_t i = std::min(static_cast<size_t>(g_script.speech_calls), list.size() - 1);
  return list[i];
}

bool abort_script(void *flag) { return *static_cast<bool *>(flag); }

// Fills the session's result as a recogniser would: one segment of n words.
void fill_result(sonaro_session &s, const SpeechOutcome &o) {
  // Leaves the session's fields as they were, so the caller sees whatever was there before the
  // run.
  if (!o.has_result) return;
  s.text = o.text;
  s.raw_text = "raw:" + o.text;
  s.language = "en";
  s.timestamp_kind = SONARO_TIMESTAMPS_TOKEN;
  s.has_result = true;
  sonaro::ResultSegment seg;
  seg.text = o.text;
  seg.t0_ms = 0;
  seg.t1_ms = 100 * o.n_words;
  seg.n_words = o.n_words;
  seg.n_tokens = o.n_words;
  // Differs from the speaker 1 of the speaker segment below, so a test can tell which of the two a
  // value came from.
  seg.speaker_id = 3;
  s.segments.push_back(seg);
  // Word i covers 100 * i to 100 * i + 90 ms and owns the one token with id 100 + i. For two words
  // that is 0 to 90 and 100 to 190 ms, tokens 100 and 101, inside a segment of 0 to 200 ms.
  for (int i = 0; i < o.n_words; ++i) {
    sonaro::ResultWord w;
    w.text = "w" + std::to_string(i);
    w.t0_ms = 100 * i;
    w.t1_ms = 100 * i + 90;
    w.first_token = i;
    w.n_tokens = 1;
    w.seg_index = 0;
    s.words.push_back(w);
    sonaro::ResultToken t;
    t.id = 100 + i;
    t.text = " w" + std::to_string(i);
    t.score = 0.5f;
    t.t0_ms = w.t0_ms;
    t.t1_ms = w.t1_ms;
    t.word_index = i;
    s.tokens.push_back(t);
  }
  sonaro::SpeakerSegment sp;
  sp.t0_ms = 0;
  sp.t1_ms = seg.t1_ms;
  sp.speaker_id = 1;
  sp.score = 0.25f;
  s.speaker_segments.push_back(sp);
}

// Global because the session keeps a pointer to it after the run has returned. Once raised, it
// stays so until the next ScriptedArchs.
bool g_abort_flag = false;

// Plays one scripted outcome and records the call. The batch hook calls it for each clip, and the
// streaming descriptors use it for their ordinary runs.
sonaro_status run_speech(sonaro_session *s, const float *, int n, const sonaro_run_params *params) {
  const SpeechOutcome o = next_outcome();
  ++g_script.speech_calls;
  // This copies the struct only; pointers in it, such as the language, still refer to the caller's
  // memory.
  g_script.params_seen.push_back(*params);
  g_script.lengths_seen.push_back(n);
  // A run creates per-run state that the interface must release.
  if (s->graph_ctx != nullptr) ggml_free(s->graph_ctx);
  // A context of 1024 bytes that allocates no tensor data, enough to show whether per-run state is
  // released.
  s->graph_ctx = ggml_init({1024, nullptr, true});
  g_script.sched_set_during_run = s->graph_ctx != nullptr;
  s->mel_us = 1000;
  s->encode_us = 2000;
  s->decode_us = 3000;
  if (o.abort_next) {
    // The flag is raised at once, but nothing here asks the callback: this run still completes
    // with its own outcome, and code that polls the callback afterwards is told to stop.
    g_abort_flag = true;
    s->abort_callback = abort_script;
    s->abort_user_data = &g_abort_flag;
  }
  fill_result(*s, o);
  if (o.status == SONARO_ERR_ABORTED) s->aborted = true;
  if (o.status == SONARO_ERR_OUTPUT_TRUNCATED) s->truncated = true;
  if (o.status == SONARO_ERR_OUTPUT_REPETITION) {
    s->repeated = true;
    s->truncated = true;
  }
  // Thrown only after the result and flags are filled in, so a test can see how the interface
  // treats a session that failed with partial text in it.
  throw_as(o.thrown);
  return o.status;
}

// Runs the clips one after another through run_speech, so a batch of three adds 1 to batch_calls
// and 3 to speech_calls. The status of each clip goes into its snapshot while the batch itself
// returns OK. A scripted exception leaves the loop, and the clips after it are not run.
sonaro_status run_batch_speech(sonaro_session *s, const float *const *pcm, const int *n, int count,
                               const sonaro_run_params *params) {
  ++g_script.batch_calls;
  for (int i = 0; i < count; ++i) {
    // fill_result appends segments, words and tokens, so without this reset a clip would also
    // carry those of the clips before it.
    sonaro::reset_result(*s);
    const sonaro_status st = run_speech(s, pcm[i], n[i], params);
    s->batch_results.push_back(sonaro::snapshot_result(*s, st));
  }
  return SONARO_OK;
}

sonaro_status validate_speech(sonaro_session *, const sonaro_run_params *) { return g_script.validate_status; }

// Fills the same static object again on every call, unlike the other descriptors, which are built
// once. Its address never changes, so a pointer registered earlier sees the run and batch hooks
// switched on or off by the current script.
const sonaro::ArchOps &speech_ops() {
  static sonaro::ArchOps ops{};
  ops.name = "scripted_speech";
  ops.load = load_speech;
  ops.init_context = init_speech;
  ops.run = g_script.run_hook ? run_speech : nullptr;
  ops.run_batch = g_script.batch_hook ? run_batch_speech : nullptr;
  ops.accepts_ext = accepts_ext;
  ops.validate_run_params = validate_speech;
  return ops;
}

// Language identifier.
const sonaro::LanguageLabelTable *langid_info(const sonaro_model *) { return &scripted_labels(); }

sonaro_langid_session *new_langid(sonaro_model *, int32_t) { return new ScriptedLangidSession; }

// The logits are handed over before the scripted exception or status, so even a failing call
// leaves them with the caller.
sonaro_status run_langid(sonaro_langid_session *s, const float *, int32_t n, std::vector<float> *logits) {
  ++g_script.langid_calls;
  g_script.langid_samples_seen = n;
  s->graph_ctx = ggml_init({1024, nullptr, true});
  s->encode_us = 4000;
  *logits = g_script.logits;
  throw_as(g_script.langid_throw);
  return g_script.langid_status;
}

sonaro_status load_langid(sonaro::ModelFile &, const sonaro_model_load_params &, sonaro_model **out) {
  auto *m = new sonaro_model;
  *out = m;
  m->arch = &langid_ops();
  m->roles = SONARO_ROLE_LANGID;
  m->load_us = 2500;
  return SONARO_OK;
}

const sonaro::ArchOps &langid_ops() {
  // Static because the descriptor keeps a pointer to this table for as long as it is used.
  static const sonaro::LangidOps table{langid_info, new_langid, run_langid, nullptr};
  static const sonaro::ArchOps ops = [] {
    sonaro::ArchOps a{};
    a.name = "scripted_langid";
    a.load = load_langid;
    a.langid_ops = &table;
    return a;
  }();
  return ops;
}

// Diarizer.
int32_t diarize_info(const sonaro_model *) { return 4; }

sonaro_diarize_session *new_diarize(sonaro_model *, int32_t) { return new ScriptedDiarizeSession; }

sonaro_status check_diarize_ext(const sonaro_diarize_params *) { return g_script.diarize_check_status; }

// Like run_langid, delivers its scripted output first and fails afterwards if the script says so.
sonaro_status run_diarize(sonaro_diarize_session *s, const float *, int32_t, const sonaro_diarize_params *,
                          sonaro::SpeakerProbBlock *block) {
  ++g_script.diarize_calls;
  s->graph_ctx = ggml_init({1024, nullptr, true});
  *block = g_script.block;
  throw_as(g_script.diarize_throw);
  return g_script.diarize_status;
}

sonaro_status load_diarize(sonaro::ModelFile &, const sonaro_model_load_params &, sonaro_model **out) {
  auto *m = new sonaro_model;
  *out = m;
  m->arch = &diarize_ops();
  m->roles = SONARO_ROLE_DIARIZE;
  return SONARO_OK;
}

const sonaro::ArchOps &diarize_ops() {
  static const sonaro::DiarizeOps table{diarize_info, new_diarize, check_diarize_ext, run_diarize};
  static const sonaro::ArchOps ops = [] {
    sonaro::ArchOps a{};
    a.name = "scripted_diarize";
    a.load = load_diarize;
    a.accepts_ext = accepts_ext;
    a.diarize_ops = &table;
    return a;
  }();
  return ops;
}

// Streaming recognisers.
StreamScript g_stream;

const sonaro::ArchOps &stream_ops();
const sonaro::ArchOps &parakeet_ops();

// Shared by both streaming architectures; the descriptor passed in is what tells their models
// apart.
sonaro_status load_stream_model(const sonaro::ArchOps *ops, sonaro_model **out) {
  auto *m = new sonaro_model;
  *out = m;
  m->arch = ops;
  m->caps.sample_rate = 16000;
  m->caps.streaming = 1;
  m->caps.timestamps = SONARO_TIMESTAMPS_TOKEN;
  m->features = g_script.features;
  return SONARO_OK;
}

sonaro_status load_stream(sonaro::ModelFile &, const sonaro_model_load_params &, sonaro_model **out) {
  return load_stream_model(&stream_ops(), out);
}

sonaro_status load_parakeet(sonaro::ModelFile &, const sonaro_model_load_params &, sonaro_model **out) {
  return load_stream_model(&parakeet_ops(), out);
}

// Sets the session to the state after this step: text, tokens and committed counts replace the
// earlier ones and are not added to them. `u` may be null, and `changed` is only ever set here,
// not cleared.
void apply_step(sonaro_session &s, const StreamStep &step, sonaro_stream_update *u) {
  s.text = step.text;
  s.has_result = step.has_result;
  s.tokens.clear();
  for (const std::string &piece : step.tokens) {
    sonaro::ResultToken t;
    t.text = piece;
    s.tokens.push_back(t);
  }
  s.committed_tokens = step.committed_tokens;
  s.committed_words = step.committed_words;
  // Each step counts as 1 ms of received audio whatever the piece's length, so the third step on a
  // fresh session reports received_ms 3.
  s.received_us += 1000;
  if (step.bump_revision) ++s.revision;
  if (u != nullptr) {
    if (step.report_changed) u->changed = 1;
    u->received_ms = s.received_us / 1000;
    u->committed_ms = 7;
    u->pending_ms = 1;
  }
}

sonaro_status begin_stream(sonaro_session *s, const sonaro_run_params *params, const sonaro_stream_params *stream) {
  ++g_stream.begins;
  g_stream.begin_params = *params;
  g_stream.begin_vocabulary.clear();
  // The words are stored as separate entries besides the copied struct, whose pointers may not
  // outlive this call.
  for (int32_t i = 0; i < params->n_vocabulary; ++i) g_stream.begin_vocabulary.emplace_back(params->vocabulary[i]);
  // A null language is recorded as "(null)", which keeps it apart from an empty one.
  g_stream.begin_language = params->language != nullptr ? params->language : "(null)";
  // latency_preset is read only if the caller's struct_size covers at least 20 bytes; a shorter
  // struct or a null pointer is recorded as -1.
  g_stream.begin_preset = stream != nullptr && stream->struct_size >= 20 ? stream->latency_preset : -1;
  (void)s;
  throw_as(g_stream.begin_throw);
  return g_stream.begin_status;
}

sonaro_status check_stream(sonaro_session *, const sonaro_run_params *, const sonaro_stream_params *) {
  return g_stream.check_status;
}

sonaro_status feed_stream(sonaro_session *s, const float *, int n, sonaro_stream_update *u) {
  const auto &feeds = g_stream.feeds;
  // Feeds walk through the list like next_outcome does, with the last step repeating, but here an
  // empty list is allowed and gives a default step.
  const StreamStep step = feeds.empty() ? StreamStep{}
                                        : feeds[std::min(static_cast<size_t>(g_stream.feeds_seen), feeds.size() - 1)];
  // Counted before the step can fail, so a failing feed uses up its step and the next feed gets
  // the following one.
  ++g_stream.feeds_seen;
  g_stream.piece_sizes.push_back(n);
  throw_as(step.thrown);
  if (step.status != SONARO_OK) return step.status;
  apply_step(*s, step, u);
  return SONARO_OK;
}

// With finalize_keeps_text the session stays as the last feed left it and the update is not
// touched. A scripted exception or error status also leaves both unchanged.
sonaro_status finalize_stream(sonaro_session *s, sonaro_stream_update *u) {
  ++g_stream.finalizes;
  throw_as(g_stream.finalize.thrown);
  if (g_stream.finalize.status != SONARO_OK) return g_stream.finalize.status;
  if (!g_stream.finalize_keeps_text) apply_step(*s, g_stream.finalize, u);
  return SONARO_OK;
}

void reset_stream(sonaro_session *) {
  ++g_stream.resets;
  throw_as(g_stream.reset_throw);
}

// Includes the ordinary run hook as well, so a streaming model can also transcribe a whole
// recording, with outcomes from g_script.speech.
sonaro::ArchOps streaming_descriptor(const char *name, decltype(sonaro::ArchOps::load) load) {
  sonaro::ArchOps a{};
  a.name = name;
  a.load = load;
  a.init_context = init_speech;
  a.run = run_speech;
  a.stream_check = check_stream;
  a.stream_begin = begin_stream;
  a.stream_feed = feed_stream;
  a.stream_finalize = finalize_stream;
  a.stream_reset = reset_stream;
  a.accepts_ext = accepts_ext;
  return a;
}

const sonaro::ArchOps &stream_ops() {
  static const sonaro::ArchOps ops = streaming_descriptor("scripted_stream", load_stream);
  return ops;
}

// The same hooks as stream_ops, registered under a different architecture name.
const sonaro::ArchOps &parakeet_ops() {
  static const sonaro::ArchOps ops = streaming_descriptor("parakeet", load_parakeet);
  return ops;
}

}  // namespace

Script &script() { return g_script; }
StreamScript &stream_script() { return g_stream; }

void throw_as(Throw what) {
  switch (what) {
    case Throw::kNone: return;
    case Throw::kOutOfMemory: throw std::bad_alloc();
    case Throw::kRuntimeError: throw std::runtime_error("scripted failure");
    // An int is not a std::exception, so only a catch-all handler stops it.
    case Throw::kOther: throw 42;
  }
}

const sonaro::LanguageLabelTable &scripted_labels() {
  static const sonaro::LanguageLabelTable t = [] {
    sonaro::LanguageLabelTable l;
    l.codes = {"en", "ro", "de", "fr"};
    l.names = {"English", "Romanian", "German", "French"};
    for (int32_t i = 0; i < 4; ++i) l.index[l.codes[static_cast<size_t>(i)]] = i;
    // Further keys for existing labels: "eng" finds label 0 like "en", and "rum" finds label 1
    // like "ro". The code and name lists stay at four entries.
    l.index["eng"] = 0;
    l.index["rum"] = 1;
    return l;
  }();
  return t;
}

struct ScriptedArchs::Impl {
  sonaro::ScopedArchRegistration speech{&speech_ops()};
  sonaro::ScopedArchRegistration langid{&langid_ops()};
  sonaro::ScopedArchRegistration diarize{&diarize_ops()};
  sonaro::ScopedArchRegistration stream{&stream_ops()};
  sonaro::ScopedArchRegistration parakeet{&parakeet_ops()};
};

ScriptedArchs::ScriptedArchs() {
  // The reset comes before Impl is built, because speech_ops() reads the hook switches from the
  // script. It also clears counts and outcomes left by an earlier test.
  g_script = Script{};
  g_stream = StreamScript{};
  g_abort_flag = false;
  impl_ = std::make_unique<Impl>();
}

// Defined here, where Impl is complete, as the unique_ptr needs the full type to delete it.
ScriptedArchs::~ScriptedArchs() = default;

// Writes `dir`/`arch`.gguf, for example scripted_speech.gguf, with the architecture name as the
// only key set here, and loads it. The name has to be one registered by a live ScriptedArchs to
// reach the hooks above. Gives null when the load fails.
sonaro_model *load_scripted(const std::filesystem::path &dir, const std::string &arch) {
  // The speech descriptor's optional hooks follow the script at load time.
  speech_ops();
  GgufWriter w;
  w.set_str("general.architecture", arch);
  const auto path = dir / (arch + ".gguf");
  w.write(path);
  sonaro_model *m = nullptr;
  if (sonaro_model_load_file(path.string().c_str(), nullptr, &m) != SONARO_OK) return nullptr;
  return m;
}

}  // namespace parlivo::test
