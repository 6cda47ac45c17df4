/*
 * Transcribes one utterance or a batch of them. Audio goes through the model's front-end to
 * feature frames, encode runs these through the encoder graph in a single pass, and
 * decode_ctc_result turns each log-probability table into the session's text, tokens and segment.
 * run handles one utterance; run_batch pads several to a common length, or falls back to run, one
 * by one, when any of them yields no features. Both work through buffers and a scheduler kept in
 * the session, so a session serves one call at a time.
 */
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "arch/sensevoice/graph.h"
#include "arch/sensevoice/model.h"
#include "blocks/sanm.h"
#include "config/switches.h"
#include "core/cpu_pool.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/enc_dec_run.h"
#include "run/parallel_for.h"

namespace sonaro::sensevoice {

namespace {

constexpr const char *kOwner = "sensevoice";
constexpr size_t kContextBytes = 8u * 1024u * 1024u;
// The same 30 s window in both units; load's max_audio_ms states it too, so the three change
// together.
constexpr int64_t kWindowMs = 30000;
constexpr int kWindowS = 30;

// Narrower than language_id: an unknown text such as "fr" also runs with the lang_auto row, but it
// does not count as automatic here, so decode_ctc_result leaves s.language alone.
bool automatic(const char *language) {
  return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0;
}

void drop_leading_space(std::string &s) {
  if (!s.empty() && s[0] == ' ') s.erase(0, 1);
}

// The language code a control token names ("<|en|>"), or empty.
std::string language_of(const Tokenizer &tok, int32_t id) {
  // "<|en|>" has 6 characters, so substr(2, 2) yields "en"; at 4 or fewer nothing is left between
  // the markers. The closing list lets five languages through and keeps out other control tokens,
  // "<|nospeech|>" among them.
  if (!tok.is_control(id)) return {};
  std::string text = tok.decode(&id, 1);
  drop_leading_space(text);
  if (text.size() <= 4 || text.compare(0, 2, "<|") != 0 || text.compare(text.size() - 2, 2, "|>") != 0) return {};
  const std::string code = text.substr(2, text.size() - 4);
  for (const char *known : {"zh", "en", "yue", "ja", "ko"})
    if (code == known) return code;
  return {};
}

sonaro_status fail_context() {
  engine_log(3,
             "sensevoice run: compute context allocation failed — out of memory. Split long audio into shorter "
             "segments (see sonaro_capabilities.max_audio_ms).");
  return SONARO_ERR_OUT_OF_MEMORY;
}

sonaro_status fail_alloc() {
  engine_log(3,
             "sensevoice run: encoder graph allocation failed — out of memory. Split long audio into shorter segments "
             "(see sonaro_capabilities.max_audio_ms).");
  return SONARO_ERR_OUT_OF_MEMORY;
}

// The prefix ids and the position table of a graph over T frames.
sonaro_status upload_prefix(SenseVoiceSession &s, const SenseVoiceHParams &hp, const EncoderGraph &g, int32_t T,
                            const sonaro_run_params *p, bool log_missing_pe) {
  const PrefixIds ids = prefix_ids(hp, p);
  const int32_t event_emo[2] = {ids.event, ids.emotion};
  ggml_backend_tensor_set(g.lid_idx, &ids.language, 0, sizeof(int32_t));
  ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof event_emo);
  ggml_backend_tensor_set(g.textnorm_idx, &ids.textnorm, 0, sizeof(int32_t));
  sinusoidal_positions(s.positions, hp.d_input, T + kPrefixPositions);
  if (g.pe == nullptr) {
    if (log_missing_pe) engine_log(3, "sensevoice run: pe.in not found in graph");
    return SONARO_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_set(g.pe, s.positions.data(), 0, s.positions.size() * sizeof(float));
  return SONARO_OK;
}

bool session_flash() {
  bool flash = true, unused = true;
  apply_flash_overrides(&flash, &unused);
  return flash;
}

void warn_long(int64_t ms, int index) {
  const double seconds = static_cast<double>(ms) / 1000.0;
  if (index < 0)
    engine_log(2,
               "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may "
               "degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). "
               "See sonaro_capabilities.max_audio_ms.",
               seconds, kWindowS, kWindowS);
  else
    engine_log(2,
               "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained on; "
               "accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. "
               "with VAD). See sonaro_capabilities.max_audio_ms.",
               index, seconds, kWindowS, kWindowS);
}

}  // namespace

// Rounds down, whereas the segment end in decode_ctc_result rounds to nearest: at 16000 Hz, 24008
// samples are 1500.5 ms and give 1500 here.
int64_t duration_ms(int64_t n_samples, int32_t sample_rate) {
  if (sample_rate <= 0 || n_samples <= 0) return 0;
  return n_samples * 1000 / sample_rate;
}

// Text normalisation is on unless refused: null params, or a request other than
// SONARO_REQUEST_OFF, select the withitn row. An unknown language raises no error, since
// language_id maps it to automatic.
PrefixIds prefix_ids(const SenseVoiceHParams &hp, const sonaro_run_params *p) {
  PrefixIds ids{};
  ids.language = hp.language_id(p != nullptr ? p->language : nullptr);
  ids.event = kEventId;
  ids.emotion = kEmotionId;
  ids.textnorm = p != nullptr && p->itn == SONARO_REQUEST_OFF ? hp.woitn : hp.withitn;
  return ids;
}

// A repeat is dropped when it directly follows its twin; a blank resets prev, so the same token
// can be emitted again after it. Row maxima 5 5 0 5 7 7 give 5 5 7. prev starts at -1, which is no
// column index, and V below 2 is refused because the blank alone leaves nothing to emit.
void ctc_greedy(const float *lp, int32_t positions, int32_t V, std::vector<int32_t> &ids) {
  ids.clear();
  if (lp == nullptr || positions < 1 || V < 2) return;
  ids.reserve(static_cast<size_t>(positions));
  int32_t prev = -1;
  for (int32_t t = 0; t < positions; ++t) {
    const int32_t best = enc_dec::host_argmax(lp + static_cast<size_t>(t) * static_cast<size_t>(V), V);
    if (best == 0) {
      prev = 0;
      continue;
    }
    if (best == prev) continue;
    ids.push_back(best);
    prev = best;
  }
}

void decode_ctc_result(SenseVoiceSession &s, const SenseVoiceModel &m, const sonaro_run_params *p, const float *lp,
                       int32_t positions, int32_t V, const char *language, int64_t n_samples) {
  const int64_t t0 = ggml_time_us();
  ctc_greedy(lp, positions, V, s.ids);
  // With no ids the session's result fields stay as the caller left them, and has_result is not
  // set here.
  if (s.ids.empty()) {
    s.decode_us = ggml_time_us() - t0;
    return;
  }
  const Tokenizer &tok = m.tok;
  // Just the first id is examined, and a code found in it replaces s.language when the caller left
  // the language open; a named language is not overridden.
  if (automatic(language)) {
    const std::string code = language_of(tok, s.ids.front());
    if (!code.empty()) s.language = code;
  }
  s.tokens.clear();
  s.tokens.reserve(s.ids.size());
  // Tokens keep control ids even when the text omits them, so n_tokens below counts those too.
  for (int32_t id : s.ids) {
    ResultToken t;
    t.id = id;
    t.text = tok.decode(&id, 1);
    t.seg_index = 0;
    t.word_index = -1;
    s.tokens.push_back(std::move(t));
  }
  const bool keep = p != nullptr && p->keep_special_tokens != 0;
  std::vector<int32_t> kept;
  kept.reserve(s.ids.size());
  for (int32_t id : s.ids)
    if (keep || !tok.is_control(id)) kept.push_back(id);
  std::string text = tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
  drop_leading_space(text);
  // For the segment end, adding half the divisor before dividing rounds to nearest: 24008 samples
  // at 16000 Hz give (48016000 + 16000) / 32000 = 1501.
  const int32_t sr = m.hparams.sample_rate;
  ResultSegment seg;
  seg.text = text;
  seg.t0_ms = 0;
  // n_samples * 1000 / rate to the nearest millisecond, in 64 bits.
  seg.t1_ms = sr > 0 && n_samples > 0 ? (n_samples * 2000 + sr) / (2 * static_cast<int64_t>(sr)) : 0;
  seg.first_word = 0;
  seg.n_words = 0;
  seg.first_token = 0;
  seg.n_tokens = static_cast<int32_t>(s.tokens.size());
  seg.speaker_id = 0;
  s.raw_text = tok.decode(s.ids.data(), static_cast<int32_t>(s.ids.size()));
  s.text = std::move(text);
  // The segment is appended without clearing the list, so the result must have been reset
  // beforehand, as run does through reset_result.
  s.segments.push_back(std::move(seg));
  s.timestamp_kind = 0;
  s.has_result = true;
  s.decode_us = ggml_time_us() - t0;
}

namespace {

// The returned pointer decides: model may have been set even when null comes back. The casts
// refuse a session or model of another architecture, and the last two tests refuse a model without
// devices or a front-end.
SenseVoiceSession *session_of(sonaro_session *session, const SenseVoiceModel *&model) {
  if (session == nullptr || session->model == nullptr) return nullptr;
  auto *s = dynamic_cast<SenseVoiceSession *>(session);
  model = dynamic_cast<const SenseVoiceModel *>(session->model);
  if (s == nullptr || model == nullptr || model->plan.backends.empty() || !model->frontend) return nullptr;
  return s;
}

// Builds, allocates and computes one encoder graph over the features already in
// `features` (T frames of B utterances); the log-probabilities land in s.log_probs.
sonaro_status encode(SenseVoiceSession &s, const SenseVoiceModel &m, const std::vector<float> &features, int32_t T,
                     int32_t B, bool masked, const std::vector<int> &lengths, const sonaro_run_params *p,
                     bool single) {
  // The order is fixed: the graph must be built before the scheduler can allocate it, and
  // allocated before inputs can be written, since its tensors have no memory until then. lengths
  // is read just for a masked batch, so run passes it empty.
  const SenseVoiceHParams &hp = m.hparams;
  if (!enc_dec::ensure_compute_ctx(static_cast<SessionCore &>(s), kContextBytes)) return fail_context();
  const EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, T, B, masked, session_flash());
  if (g.log_probs == nullptr || g.graph == nullptr || g.features == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Created on the first call and kept for later ones, while the graph is rebuilt per call because
  // T and B change its shapes.
  if (s.sched == nullptr) s.sched = new_session_sched(s, m.plan.backends, kGraphNodes, kOwner);
  if (s.sched == nullptr) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, g.graph, kOwner, __LINE__)) return fail_alloc();
  ggml_backend_tensor_set(g.features, features.data(), 0, features.size() * sizeof(float));
  if (sonaro_status st = upload_prefix(s, hp, g, T, p, single)) return st;
  // The lengths include the four prefix rows, as the masks cover T + 4 positions; counting audio
  // frames alone would hide the last four real ones.
  if (g.attn_pad_mask != nullptr) {
    build_pad_mask(g.attn_pad_mask, lengths, T + kPrefixPositions, B);
    build_valid_mask(g.conv_pad_mask, lengths, T + kPrefixPositions, B);
  }
  if (single) dump_tensor("frontend.in", g.features, "frontend.in");
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, single ? "sensevoice run: graph compute failed (%d)" : "sensevoice run_batch: graph compute failed (%d)",
               static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  s.encode_us = ggml_time_us() - t0;
  if (single && dump_enabled()) dump_encoder_points(g);
  // n_vocab × (T + 4) × B floats, utterance after utterance, since B is the outermost dimension;
  // run_batch slices the table on that layout.
  s.log_probs.resize(static_cast<size_t>(ggml_nelements(g.log_probs)));
  ggml_backend_tensor_get(g.log_probs, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
  return SONARO_OK;
}

}  // namespace

sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *p) {
  const SenseVoiceModel *mp = nullptr;
  SenseVoiceSession *sp = pcm != nullptr && n_samples > 0 ? session_of(session, mp) : nullptr;
  if (sp == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  SenseVoiceSession &s = *sp;
  const SenseVoiceModel &m = *mp;
  const SenseVoiceHParams &hp = m.hparams;
  // Tested before reset_result, so an aborted call leaves the previous result intact.
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  reset_result(s);
  s.mel_us = s.encode_us = s.decode_us = 0;
  const int64_t ms = duration_ms(n_samples, hp.sample_rate);
  if (ms > kWindowMs) warn_long(ms, -1);
  const int64_t t0 = ggml_time_us();
  const int32_t T = m.frontend->compute(pcm, static_cast<uint64_t>(n_samples), s.features);
  s.mel_us = ggml_time_us() - t0;
  if (T <= 0) {
    engine_log(3, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n_samples);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (sonaro_status st = encode(s, m, s.features, T, 1, false, {}, p, true)) return st;
  decode_ctc_result(s, m, p, s.log_probs.data(), T + kPrefixPositions, hp.n_vocab, p != nullptr ? p->language : nullptr,
                    n_samples);
  return SONARO_OK;
}

sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n_samples, int count,
                        const sonaro_run_params *p) {
  const SenseVoiceModel *mp = nullptr;
  SenseVoiceSession *sp = pcm != nullptr && n_samples != nullptr && count > 0 ? session_of(session, mp) : nullptr;
  if (sp == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  SenseVoiceSession &s = *sp;
  const SenseVoiceModel &m = *mp;
  const SenseVoiceHParams &hp = m.hparams;
  dump_init();

  const size_t n = static_cast<size_t>(count);
  std::vector<std::vector<float>> features(n);
  std::vector<int> frames(n, 0);
  const int64_t t0 = ggml_time_us();
  // Each call writes to its own slots of frames and features, sized beforehand, so these need no
  // lock. An utterance that is null, empty or too short returns false and clears the combined
  // result.
  const bool all = parallel_for_all(count, s.n_threads, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (pcm[k] == nullptr || n_samples[k] <= 0) return false;
    frames[k] = m.frontend->compute(pcm[k], static_cast<uint64_t>(n_samples[k]), features[k]);
    return frames[k] > 0;
  });
  const int64_t mel_us = ggml_time_us() - t0;
  // One utterance without features rules out the padded batch, so the utterances go through run
  // singly, and run refuses the bad one with its own status. The features computed above are
  // discarded and computed again.
  if (!all)
    return run_batch_serial_driver(s, pcm, n_samples, count,
                                   [&](const float *samples, int length) { return run(&s, samples, length, p); });

  // T is the longest utterance. Frames 50 and 80 give T = 80 and a masked batch with lengths 54
  // and 84; 80 and 80 need no padding, so the graph goes without masks.
  int32_t T = 0;
  for (int f : frames) T = f > T ? f : T;
  bool masked = false;
  for (int f : frames) masked = masked || f != T;
  for (int i = 0; i < count; ++i) {
    const int64_t ms = duration_ms(n_samples[i], hp.sample_rate);
    if (ms > kWindowMs) warn_long(ms, i);
  }
  // Each utterance's frames lie one after another: one row of frames x d_input values,
  // padded with zero frames to T.
  std::vector<int> values(n), lengths(n);
  for (size_t i = 0; i < n; ++i) {
    values[i] = frames[i] * hp.d_input;
    lengths[i] = frames[i] + kPrefixPositions;
  }
  if (static_cast<int64_t>(T) * hp.d_input > INT32_MAX) return fail_alloc();
  std::vector<float> packed;
  pack_padded_batch(packed, features, values, 1, T * hp.d_input);
  if (sonaro_status st = encode(s, m, packed, T, count, masked, lengths, p, false)) return st;
  const int64_t encode_us = s.encode_us;
  const int32_t V = hp.n_vocab;
  // Slices are spaced by the padded length, not by an utterance's own: with T = 80 and V = 1000,
  // utterance 1 starts at float 84000.
  const int64_t stride = static_cast<int64_t>(T + kPrefixPositions) * V;
  const bool dumping = dump_enabled();
  return run_batch_encode_driver(s, count, s.log_probs.data(), stride, encode_us, mel_us,
                                 [&](int i, const float *slice) {
                                   // Stops at the utterance's real rows; the padding behind them
                                   // would otherwise be decoded as if it were audio.
                                   const int32_t rows = frames[static_cast<size_t>(i)] + kPrefixPositions;
                                   if (dumping) {
                                     const std::string name = "ctc.log_probs.b" + std::to_string(i);
                                     const int64_t shape[2] = {rows, V};
                                     dump_host_f32(name.c_str(), slice, static_cast<int64_t>(rows) * V, shape, 2,
                                                   "ctc.log_probs");
                                   }
                                   decode_ctc_result(s, m, p, slice, rows, V, p != nullptr ? p->language : nullptr,
                                                     n_samples[i]);
                                   return SONARO_OK;
                                 });
}

}  // namespace sonaro::sensevoice
