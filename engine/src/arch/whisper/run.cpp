/*
 * Transcribes audio by computing log-mel frames for the whole input, then walking them in windows:
 * each window is encoded, its cross-attention cache filled, and its tokens decoded at the
 * temperatures of a schedule until one attempt passes the quality thresholds. RunState carries the
 * options, prompts, token history and one row of logits through a run, while the session owns the
 * KV cache, the graph context, the scheduler, the counters and the result. Within a window the
 * order is fixed: encoder, language detection if needed, cache, cross pass, attempts, since each
 * step reads what the one before left in the session. Parameters can also be checked ahead of a
 * run, with the same extension and prefix checks that the run applies again.
 */
#include "arch/whisper/run.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "arch/whisper/decode_rules.h"
#include "arch/whisper/session.h"
#include "config/switches.h"
#include "core/step_governor.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"
#include "core/log.h"
#include "prompt/prompt.h"

namespace sonaro::whisper {

namespace {

// The size handed to sonaro_ext_check for the run extension. Both validate_run_params and run make
// that check before they read or copy a field of the struct.
constexpr uint64_t kExtSize = 80;
constexpr size_t kMiB = 1024 * 1024;

bool non_empty(const char *s) { return s != nullptr && s[0] != '\0'; }

}  // namespace

// The answer depends on the tag and the context number alone; the model is not looked at.
bool accepts_ext(const sonaro_model *, int32_t context, uint32_t tag) {
  return tag == SONARO_EXT_TAG_WHISPER_RUN && context == 0;
}

// Turns the transcript prefix into token ids. A null or blank text is no error: it gives OK with
// an empty list, so callers test the list and not the status.
sonaro_status encode_prefix(const WhisperModel &m, const char *text, std::vector<int32_t> &ids) {
  ids.clear();
  if (text == nullptr) return SONARO_OK;
  const std::string trimmed = trim_whitespace(text);
  if (trimmed.empty()) return SONARO_OK;
  // Trimming removed any leading blank, and exactly one space is put back, because the vocabulary
  // has separate pieces for a word that follows a space.
  if (int st = encode_prompt_text(m.tok, " " + trimmed, ids, "prefix")) return static_cast<sonaro_status>(st);
  for (int32_t id : ids) {
    // Ids from the end-of-text id upwards are control or timestamp tokens. One of them inside the
    // prefix would steer the decoder instead of being read as text, so the whole prefix is refused
    // and the list emptied.
    if (id >= m.eot_id) {
      engine_log(3, "whisper run: prefix encodes to special token id %d", id);
      ids.clear();
      return SONARO_ERR_INVALID_ARGUMENT;
    }
  }
  return SONARO_OK;
}

// Checks the parameters without touching the session's result. Null parameters mean defaults and
// pass. The extension's header is checked first, because the cast to the whisper struct further
// down relies on it.
sonaro_status validate_run_params(sonaro_session *session, const sonaro_run_params *p) {
  if (p == nullptr) return SONARO_OK;
  if (sonaro_status st = sonaro_ext_check(p->ext, SONARO_EXT_TAG_WHISPER_RUN, kExtSize)) return st;
  const auto *m = session != nullptr ? dynamic_cast<const WhisperModel *>(session->model) : nullptr;
  if (m == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (non_empty(p->transcript_prefix)) {
    // Segment timestamps (2) are refused with a prefix. The value 1 passes here, but run then
    // decodes without timestamps when a prefix is present.
    if (p->timestamps == 2) {
      engine_log(3, "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
      return SONARO_ERR_INVALID_ARGUMENT;
    }
    std::vector<int32_t> ids;
    if (sonaro_status st = encode_prefix(*m, p->transcript_prefix, ids)) return st;
    // Half the decoder context less one: a context of 448 positions allows 448 / 2 - 1 = 223
    // prefix tokens, which leaves the other half for what is decoded.
    const int limit = m->hparams.max_target_positions / 2 - 1;
    if (ids.size() > static_cast<size_t>(limit)) {
      engine_log(3, "whisper run: transcript prefix is %zu tokens; the limit is %d", ids.size(), limit);
      return SONARO_ERR_INVALID_ARGUMENT;
    }
  }
  const auto *ext = static_cast<const sonaro_whisper_run_ext *>(p->ext);
  if (ext != nullptr)
    if (sonaro_status st = check_ext_values(*ext)) return st;
  // Generic prompting and the extension's prompt fill the same place ahead of the start token.
  // prepare_prompts would use the generic one and drop the other silently, so the combination is
  // refused here.
  const bool generic = p->n_vocabulary >= 1 || non_empty(p->prompt);
  const bool ext_prompt =
      ext != nullptr && ((ext->prompt_tokens != nullptr && ext->n_prompt_tokens != 0) || non_empty(ext->initial_prompt));
  if (generic && ext_prompt) {
    engine_log(3,
               "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
               "initial_prompt/prompt_tokens");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  return SONARO_OK;
}

namespace {

// Upper bound on the tokens fed back in one attempt. gpu_step_begin sizes its attention window
// with the same figure in mind (n + 255 is the last position), so the two have to change together.
constexpr int kMaxSteps = 256;
// Written over a logit to rule a token out: its probability after a softmax is zero.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

int64_t now_us() { return ggml_time_us(); }

// Everything one run holds.
struct RunState {
  RunState(WhisperSession &session, const WhisperModel &model) : s(session), m(model), hp(model.hparams) {}
  WhisperSession &s;
  const WhisperModel &m;
  const WhisperHParams &hp;
  sonaro_whisper_run_ext ext{};
  int32_t n_ctx = 0, n_vocab = 0, n_mels = 0;
  int32_t window_frames = 0;
  // The timestamp ids start right after no_ts and the no-speech id sits right before it; run
  // derives both from no_ts. A sop of -1 means that the model cannot take a prompt.
  int32_t eot = 0, sot = 0, no_ts = 0, ts_begin = 0, no_speech = 0, sop = -1;
  // lang_token stays -1 until the caller's language or the detection on the first window sets it;
  // after that it holds for the whole run.
  int32_t task_token = -1, lang_token = -1;
  bool multilingual = false, timestamps = false, dumping = false;
  int32_t device_kind = 0, quantum = 1;
  // Token budget of the prompt, set first in prepare_prompts because every prompt is cut to it.
  int32_t B = 0;
  // P is the prompt for later windows and P1 the one for the first window, which is shorter when
  // the prefix has to share the budget. Without a prefix they are equal.
  std::vector<int32_t> prefix, P, P1;
  // Token lists of the segments decoded so far, possibly led by the prompt. initial_tokens joins
  // them and keeps only the end.
  std::vector<std::vector<int32_t>> history;
  // Whether the next window is given the history. It is worked out again after each window from
  // the temperature that was used.
  bool conditioning = false;
  // text_tokens holds plain text ids only and becomes the result text. all_tokens also keeps
  // timestamps and the caller's prefix and becomes the raw text.
  std::vector<int32_t> text_tokens, all_tokens;
  // The one row of logits that is being worked on. Reading, suppression, timestamp rules and
  // choice all act on it in place, so a second read discards the edits made to the first.
  std::vector<float> row;
  std::mt19937 gen;
  // Negative until the first window has been encoded; finish_run then reports a decode time of 0.
  int64_t decode_start = -1;
  int32_t max_initial = -1;
  std::vector<float> schedule;
};

// Outcome of decoding one window at one temperature. The end token is not stored in sampled, but
// its log-probability is in the sum and it is counted in n_chosen.
struct Attempt {
  std::vector<int32_t> sampled, text;
  double sum_logprob = 0.0;
  int32_t n_chosen = 0;
  bool ended = false;
  float compression = 0.0f, avg_logprob = 0.0f;
};

// Plain text lies below both the end-of-text id and the first timestamp id; a negative id is not
// text.
bool is_text(const RunState &r, int32_t id) { return id >= 0 && id < r.eot && id < r.ts_begin; }

bool alloc(RunState &r, ggml_cgraph *g, int line) { return enc_dec::sched_alloc(r.s, g, "whisper", line); }

void read_row(RunState &r, ggml_tensor *logits, int64_t row_index) {
  const size_t bytes = static_cast<size_t>(r.n_vocab) * sizeof(float);
  ggml_backend_tensor_get(logits, r.row.data(), static_cast<size_t>(row_index) * logits->nb[1], bytes);
}

// Ids outside the vocabulary are skipped, so a list from the model file cannot write past the row.
void suppress(RunState &r, const std::vector<int32_t> &ids) {
  for (int32_t id : ids)
    if (id >= 0 && id < r.n_vocab) r.row[static_cast<size_t>(id)] = kNegInf;
}

TimestampLayout layout(const RunState &r) { return {r.no_ts, r.ts_begin, r.n_vocab, r.eot}; }

// Chooses the next token from r.row at temperature T; its log-probability from the
// logits scaled by T (unscaled for a greedy choice).
int32_t choose(RunState &r, float T, PhaseCounters &pc, double &logprob) {
  int64_t t0 = now_us();
  int32_t id;
  // A temperature of zero or less takes the greedy path, which does not use the random generator
  // and gets the log-probability along with the choice.
  if (T <= 0.0f) {
    const Choice c = greedy_token(r.row.data(), r.n_vocab);
    id = c.id;
    logprob = c.logprob;
    pc.sample_us += now_us() - t0;
    return id;
  }
  id = sample_token(r.row.data(), r.n_vocab, T, r.gen, r.s.sample_scratch);
  pc.sample_us += now_us() - t0;
  t0 = now_us();
  logprob = token_logprob(r.row.data(), r.n_vocab, id, T);
  pc.logprob_us += now_us() - t0;
  return id;
}

// Builds a mask that is added to the attention scores: 0 keeps a column, -1e9 removes it. With a
// width of 1536 and 1500 encoder positions, columns 1500 to 1535 are closed in every row; with a
// width equal to T_enc nothing is.
void fill_cross_mask(std::vector<float> &mask, int64_t width, int64_t rows, int32_t T_enc) {
  mask.assign(static_cast<size_t>(width * rows), 0.0f);
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t j = T_enc; j < width; ++j) mask[static_cast<size_t>(i * width + j)] = -1e9f;
}

sonaro_status detect_language(RunState &r, int32_t T_enc, std::string &code) {
  return detect_language_row(r.s, r.m, T_enc, r.row, r.lang_token, code);
}

// Keeps the cache from window to window, and from run to run, as long as it has the same context
// length and encoder length. Otherwise it is freed and made anew. Old contents need no clearing:
// cross_pass runs next, and each attempt writes its prompt from position 0.
sonaro_status ensure_cache(RunState &r, int32_t T_enc) {
  WhisperKvCache &kv = r.s.kv;
  if (kv.buffer != nullptr && kv.n_seq == 1 && kv.n_ctx == r.n_ctx && kv.n_audio == T_enc) return SONARO_OK;
  kv_cache_free(kv);
  if (!kv_cache_init(kv, r.m.backend, r.n_ctx, T_enc, r.hp.dec_d_model, r.hp.dec_n_layers, kv_element_type(r.s, r.m))) {
    engine_log(3, "whisper run: KV cache init failed");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  return SONARO_OK;
}

// Prepares the decoder's cross-attention keys and values from the encoder output, once per window.
// All attempts at the window share them, so a retry at another temperature costs no second pass.
// Needs the cache from ensure_cache and the output of run_encoder.
sonaro_status cross_pass(RunState &r, int32_t T_enc) {
  WhisperSession &s = r.s;
  int64_t t0 = now_us();
  if (!ensure_compute_ctx(s, 8 * kMiB)) {
    engine_log(3, "whisper run: ggml_init for cross_kv failed");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  CrossKvGraph g = build_cross_kv_graph(s.graph_ctx, r.m.tensors, r.hp, s.kv, s.enc_out.tensor, T_enc);
  if (g.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  s.perf.cross.build_us += now_us() - t0;
  t0 = now_us();
  if (!alloc(r, g.graph, __LINE__)) {
    engine_log(3, "whisper run: alloc_graph failed (cross_kv)");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  s.perf.cross.alloc_us += now_us() - t0;
  t0 = now_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  s.perf.cross.compute_us += now_us() - t0;
  s.perf.cross.count += 1;
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "whisper run: cross_kv compute failed (%d)", static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  // Set only once the compute has succeeded, so a failed pass does not mark the cache as filled.
  s.kv.cross_ready = true;
  return SONARO_OK;
}

// Feeds one token on the one-graph-per-step path: the logits into r.row.
sonaro_status feed_cpu(RunState &r, int32_t token, int32_t n_past, int32_t T_enc, bool dump_gen20) {
  WhisperSession &s = r.s;
  PhaseCounters &pc = s.perf.step;
  int64_t t0 = now_us();
  if (!ensure_compute_ctx(s, 4 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  // The graph is built afresh for each token, for a single token at position n_past, which is why
  // the context is renewed just above. Both masks are optional; they are filled only if the graph
  // has them.
  DecoderGraph g =
      build_decoder_kv_graph(s.graph_ctx, r.m.tensors, r.hp, s.kv, 1, n_past, T_enc, 1, true, s.flash_decoder);
  if (g.graph == nullptr || g.output == nullptr) return SONARO_ERR_GGUF_LOAD;
  pc.build_us += now_us() - t0;
  t0 = now_us();
  if (!alloc(r, g.graph, __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  enc_dec::set_i32(g.token_ids, token);
  enc_dec::set_i32(g.pos_ids, n_past);
  if (g.causal_mask != nullptr) {
    // Everything starts closed, then positions 0 to n_past are opened. For n_past = 5 that makes
    // six open columns: the five cached tokens and the new one itself.
    std::vector<float> mask(static_cast<size_t>(g.causal_mask->ne[0]), -1e9f);
    for (int64_t j = 0; j <= n_past && j < g.causal_mask->ne[0]; ++j) mask[static_cast<size_t>(j)] = 0.0f;
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, ggml_nbytes(g.causal_mask));
  }
  if (g.cross_mask != nullptr) {
    std::vector<float> cm;
    fill_cross_mask(cm, g.cross_mask->ne[0], 1, T_enc);
    ggml_backend_tensor_set(g.cross_mask, cm.data(), 0, ggml_nbytes(g.cross_mask));
  }
  pc.alloc_us += now_us() - t0;
  t0 = now_us();
  const ggml_status cs = compute_decode_step(s, s.sched, g.graph);
  pc.compute_us += now_us() - t0;
  pc.count += 1;
  if (cs != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
  t0 = now_us();
  read_row(r, g.output, 0);
  pc.tget_us += now_us() - t0;
  if (dump_gen20) dump_tensor("dec.logits_raw.gen20", g.output, "decoder.logits_raw.gen20");
  // Moved on only after the logits were read, so a failed step leaves the count at the last good
  // token.
  s.kv.n_past = n_past + 1;
  return SONARO_OK;
}

// The reusable step graph of the accelerator path.
struct GpuStep {
  StepGraph g;
  // Host copy of the self-attention mask, kept between steps. Each step opens one more entry and
  // uploads the whole mask again.
  std::vector<ggml_fp16_t> mask;
};

// Builds and allocates one graph of fixed width that serves all steps of an attempt. It takes over
// the session's graph context and scheduler, so the prompt's logits must have been read before
// this call, and no other graph may be allocated until the steps are done.
sonaro_status gpu_step_begin(RunState &r, int32_t n, int32_t T_enc, GpuStep &st) {
  WhisperSession &s = r.s;
  // Finds a width that holds the prompt and 256 further positions, doubling from 512, and caps it
  // at the decoder context. For n = 4 the 512 stays, for n = 300 the last position 555 forces
  // 1024, and with a context of 448 either one ends at 448.
  int64_t W = 512;
  while (W <= static_cast<int64_t>(n) + 255) W *= 2;
  W = std::min<int64_t>(W, r.n_ctx);
  if (!ensure_compute_ctx(s, 8 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  st.g = build_step_graph(s.graph_ctx, r.m.tensors, r.hp, s.kv, static_cast<int>(W), T_enc, s.flash_decoder);
  if (st.g.graph == nullptr || st.g.logits == nullptr) {
    engine_log(3, "whisper run: build_step_graph failed");
    return SONARO_ERR_GGUF_LOAD;
  }
  if (!alloc(r, st.g.graph, __LINE__)) {
    engine_log(3, "whisper run: sched_alloc_graph failed (step)");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // All positions begin closed, then the n prompt positions are opened, since the prompt pass has
  // already filled their cache entries.
  st.mask.assign(static_cast<size_t>(W), ggml_fp32_to_fp16(kNegInf));
  for (int32_t i = 0; i < n && i < W; ++i) st.mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  // Sent once here and not in gpu_step_feed, because the encoder length does not change between
  // the steps of a window.
  if (st.g.cross_mask != nullptr) {
    std::vector<float> cm;
    fill_cross_mask(cm, st.g.cross_mask->ne[0], 1, T_enc);
    ggml_backend_tensor_set(st.g.cross_mask, cm.data(), 0, ggml_nbytes(st.g.cross_mask));
  }
  return SONARO_OK;
}

// Runs the prepared graph for one more token by changing its inputs only: the token, its position,
// the cache slot to write and the mask. n_past must be below the graph's width; attempt checks
// that before calling.
sonaro_status gpu_step_feed(RunState &r, GpuStep &st, int32_t token, int32_t n_past) {
  WhisperSession &s = r.s;
  PhaseCounters &pc = s.perf.step;
  int64_t t0 = now_us();
  enc_dec::set_i32(st.g.token_ids, token);
  enc_dec::set_i32(st.g.pos_ids, n_past);
  // The slot index is a 64-bit input, so the position is widened before its bytes are copied.
  const int64_t idx = n_past;
  ggml_backend_tensor_set(st.g.kv_idx, &idx, 0, sizeof idx);
  // Opened before the compute, because the token also attends to itself. It stays open for all
  // later steps.
  st.mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
  ggml_backend_tensor_set(st.g.self_mask, st.mask.data(), 0, st.mask.size() * sizeof(ggml_fp16_t));
  pc.alloc_us += now_us() - t0;
  t0 = now_us();
  const ggml_status cs = compute_decode_step(s, s.sched, st.g.graph);
  pc.compute_us += now_us() - t0;
  pc.count += 1;
  if (cs != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
  t0 = now_us();
  read_row(r, st.g.logits, 0);
  pc.tget_us += now_us() - t0;
  s.kv.n_past = n_past + 1;
  return SONARO_OK;
}

// One attempt at temperature T over the initial tokens; the window's no-speech
// probability is computed at its first attempt.
sonaro_status attempt(RunState &r, const std::vector<int32_t> &init, int32_t q_len, int32_t T_enc, float T,
                      bool first_attempt, bool first_window, float &no_speech_prob, Attempt &a) {
  WhisperSession &s = r.s;
  PhaseCounters &pp = s.perf.prompt;
  const int32_t n = static_cast<int32_t>(init.size());
  int64_t t0 = now_us();
  if (!ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  // The whole prompt goes through in one pass from position 0, so each attempt writes the
  // self-attention cache from the start and owes nothing to the attempt before it. Only the
  // cross-attention part is carried over.
  DecoderGraph g = build_decoder_kv_graph(s.graph_ctx, r.m.tensors, r.hp, s.kv, n, 0, T_enc, r.quantum, !r.dumping,
                                          s.flash_decoder);
  if (g.graph == nullptr || g.output == nullptr) return SONARO_ERR_GGUF_LOAD;
  pp.build_us += now_us() - t0;
  t0 = now_us();
  if (!alloc(r, g.graph, __LINE__)) {
    engine_log(3, "whisper run: alloc_graph failed (prompt)");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  std::vector<int32_t> pos(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, init.data(), 0, init.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (g.causal_mask != nullptr) {
    const int64_t w = g.causal_mask->ne[0];
    // Lower triangle of open entries, one row per prompt token. With n = 3 the second row has
    // columns 0 and 1 open; columns from n up to the graph's width stay closed in every row.
    std::vector<float> mask(static_cast<size_t>(w * n), -1e9f);
    for (int32_t i = 0; i < n; ++i)
      for (int64_t j = 0; j <= i && j < n; ++j) mask[static_cast<size_t>(i * w + j)] = 0.0f;
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, ggml_nbytes(g.causal_mask));
  }
  if (g.cross_mask != nullptr) {
    std::vector<float> cm;
    fill_cross_mask(cm, g.cross_mask->ne[0], n, T_enc);
    ggml_backend_tensor_set(g.cross_mask, cm.data(), 0, ggml_nbytes(g.cross_mask));
  }
  pp.alloc_us += now_us() - t0;
  t0 = now_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  pp.compute_us += now_us() - t0;
  pp.count += 1;
  if (cs != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
  // Intermediate tensors are written once per run, for the first attempt at the first window, so
  // retries do not overwrite them.
  if (r.dumping && first_window && first_attempt) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    for (size_t b = 0; b < g.block_outs.size(); ++b)
      dump_tensor(("dec.block." + std::to_string(b) + ".out").c_str(), g.block_outs[b],
                  ("decoder.block" + std::to_string(b) + ".out").c_str());
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    if (g.logits != nullptr) dump_tensor("dec.logits", g.logits, "decoder.logits");
  }
  t0 = now_us();
  // Row q_len is the output at the start token, as q_len counts the prompt ids ahead of it;
  // without a prompt it is row 0. It is read before any suppression touches the logits. Later
  // attempts keep the first value, because the prompt pass does not depend on the temperature.
  if (first_attempt) {
    no_speech_prob = 0.0f;
    if (r.no_speech >= 0 && r.no_speech < r.n_vocab) {
      read_row(r, g.output, q_len);
      no_speech_prob = no_speech_probability(r.row, r.no_speech);
    }
  }
  // Replaces the no-speech row with the last prompt position, whose logits predict the first new
  // token.
  read_row(r, g.output, n - 1);
  pp.tget_us += now_us() - t0;
  int64_t c0 = now_us();
  suppress(r, r.hp.suppress_tokens);
  // These ids are barred for the first token only; the loop below applies just the general list.
  suppress(r, r.hp.begin_suppress_tokens);
  pp.suppress_us += now_us() - c0;
  c0 = now_us();
  const std::vector<int32_t> none;
  // The empty list tells the rules that nothing has been sampled yet. Later steps pass the tokens
  // so far, so the rules can judge the order of timestamps.
  apply_timestamp_rules(r.row.data(), none, r.timestamps, layout(r), r.max_initial);
  pp.ts_us += now_us() - c0;
  double lp = 0.0;
  int32_t cur = choose(r, T, pp, lp);
  a.sum_logprob += lp;
  a.n_chosen += 1;
  pp.cpu_us += now_us() - t0;
  s.kv.n_past = n;

  // Dumping forces the one-graph-per-step path even on an accelerator, since only that path can
  // write the step's logits.
  const bool gpu = !enc_dec::uses_cpu_decode_path(r.device_kind) && !r.dumping;
  GpuStep gs;
  if (gpu)
    if (sonaro_status st = gpu_step_begin(r, n, T_enc, gs)) return st;
  PhaseCounters &ps = s.perf.step;
  int step = 0;
  // On entry to each turn cur is chosen but not yet fed. The turn stores it, feeds it at position
  // n + step and chooses its successor, so the first new token lands right behind the prompt.
  for (; step < kMaxSteps; ++step) {
    // Tested before the token is stored, so the end token reaches neither the text nor the segment
    // splitter.
    if (cur == r.eot) {
      a.ended = true;
      break;
    }
    // The attempt is dropped on abort: run keeps what earlier windows produced and nothing from
    // this one.
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    a.sampled.push_back(cur);
    if (is_text(r, cur)) a.text.push_back(cur);
    const int32_t n_past = n + step;
    // The decoder has no position left for this token. It has already been stored and stays in the
    // result, but nothing can follow it.
    if (n_past >= r.n_ctx) break;
    if (gpu && n_past >= gs.g.n_kv) {
      engine_log(1, "whisper run: hit max_n_kv=%d at n_past=%d", gs.g.n_kv, n_past);
      break;
    }
    // Step 19 feeds the twentieth chosen token; its logits are the ones dumped.
    const sonaro_status st =
        gpu ? gpu_step_feed(r, gs, cur, n_past) : feed_cpu(r, cur, n_past, T_enc, r.dumping && first_window && first_attempt && step == 19);
    if (st != SONARO_OK) return st;
    t0 = now_us();
    c0 = now_us();
    suppress(r, r.hp.suppress_tokens);
    ps.suppress_us += now_us() - c0;
    c0 = now_us();
    apply_timestamp_rules(r.row.data(), a.sampled, r.timestamps, layout(r), r.max_initial);
    ps.ts_us += now_us() - c0;
    cur = choose(r, T, ps, lp);
    a.sum_logprob += lp;
    a.n_chosen += 1;
    ps.cpu_us += now_us() - t0;
  }
  // The compression ratio is taken over the tokens with the end token, if there was one; sampled
  // itself stays without it.
  std::vector<int32_t> scored = a.sampled;
  if (a.ended) scored.push_back(r.eot);
  a.compression = compression_ratio(scored, r.n_vocab);
  // Nine stored tokens and an end token make a mean over ten log-probabilities. This mean is what
  // run compares with the log-probability threshold.
  a.avg_logprob = a.n_chosen > 0 ? static_cast<float>(a.sum_logprob / a.n_chosen) : 0.0f;
  return SONARO_OK;
}

void log_perf(const WhisperSession &s) {
  const WhisperPerfCounters &p = s.perf;
  auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
  // Suppression, timestamp rules, sampling and log-probability are already inside cpu_us, so they
  // are not added a second time.
  auto total = [](const PhaseCounters &c) { return c.build_us + c.alloc_us + c.compute_us + c.tget_us + c.cpu_us; };
  engine_log(4, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.windows, p.enc.count,
             p.cross.count, p.prompt.count, p.step.count);
  engine_log(4, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
             ms(total(p.enc)), ms(p.enc.build_us), ms(p.enc.alloc_us), ms(p.enc.compute_us), ms(p.enc.tget_us));
  engine_log(4, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f", ms(total(p.cross)),
             ms(p.cross.build_us), ms(p.cross.alloc_us), ms(p.cross.compute_us));
  for (const auto &[name, c] : {std::pair<const char *, const PhaseCounters &>{"prompt", p.prompt}, {"step  ", p.step}})
    engine_log(4, "[whisper-perf] %s total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f", name,
               ms(total(c)), ms(c.build_us), ms(c.alloc_us), ms(c.compute_us), ms(c.tget_us), ms(c.cpu_us));
  // With no steps the divisor is 1 and the averages are printed as 0, which avoids dividing by
  // zero.
  const double n = p.step.count > 0 ? p.step.count : 1;
  const bool counted = p.step.count > 0;
  auto avg = [&](int64_t us) { return counted ? static_cast<double>(us) / n : 0.0; };
  engine_log(4, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
             avg(p.step.build_us), avg(p.step.alloc_us), avg(p.step.compute_us), avg(p.step.tget_us),
             avg(p.step.cpu_us));
  // The split of the CPU time is printed only if the variable's text contains "cpu" or "all".
  const char *v = env_value("SONARO_PERF_DEBUG");
  if (v != nullptr && (std::strstr(v, "cpu") != nullptr || std::strstr(v, "all") != nullptr)) {
    for (const auto &[name, c] : {std::pair<const char *, const PhaseCounters &>{"prompt", p.prompt}, {"step  ", p.step}})
      engine_log(4, "[whisper-perf] %s cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)", name,
                 ms(c.suppress_us), ms(c.ts_us), ms(c.sample_us), ms(c.logprob_us));
    engine_log(4, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
               avg(p.step.suppress_us), avg(p.step.ts_us), avg(p.step.sample_us), avg(p.step.logprob_us));
  }
}

}  // namespace

// Turns the collected tokens into the session's result. run also calls it on an abort, so the
// caller can read what was decoded up to then.
void finish_run(WhisperSession &s, const WhisperModel &m, int64_t decode_start, bool timestamps,
                const std::vector<int32_t> &text_tokens, const std::vector<int32_t> &all_tokens) {
  s.decode_us = decode_start >= 0 ? ggml_time_us() - decode_start : 0;
  s.text = trim_blanks(m.tok.decode(text_tokens.data(), static_cast<int32_t>(text_tokens.size())));
  // Without timestamps the full text becomes one segment, whose times stay at the defaults of
  // ResultSegment.
  if (!timestamps) {
    ResultSegment seg;
    seg.text = s.text;
    s.segments.push_back(seg);
  }
  // Built from all_tokens, so the raw text shows timestamps and the caller's prefix, while s.text
  // holds only newly decoded text.
  s.raw_text = timestamp_text(all_tokens, m.tok, m.hparams.no_timestamps_id + 1);
  s.timestamp_kind = timestamps ? 2 : 0;
  s.has_result = true;
  if (env_flag("SONARO_PERF_DEBUG")) log_perf(s);
}

// A NaN makes every comparison false, so a NaN threshold would mean that no attempt is ever
// accepted. Infinite values are refused as well.
sonaro_status check_ext_values(const sonaro_whisper_run_ext &e) {
  const float values[] = {e.temperature, e.temperature_increment, e.compression_ratio_threshold, e.logprob_threshold,
                          e.no_speech_threshold};
  for (float v : values) {
    if (!std::isfinite(v)) {
      engine_log(3,
                 "whisper run: temperature, temperature_increment and the three thresholds must be finite numbers");
      return SONARO_ERR_INVALID_ARGUMENT;
    }
  }
  return SONARO_OK;
}

// Builds the generic prompt from the vocabulary terms and the free text within the token budget.
// Both may be absent, which gives an empty list. On an error after encoding the list is emptied,
// so no partial prompt gets used.
sonaro_status build_whisper_prompt(const WhisperModel &m, const sonaro_run_params *p, int budget,
                                   std::vector<int32_t> &out) {
  out.clear();
  std::string context = trim_whitespace(p != nullptr && p->prompt != nullptr ? p->prompt : "");
  if (!context.empty()) context = " " + context;
  const std::vector<std::string> terms = collect_vocabulary_terms(p);
  PromptParts parts;
  const TermListStyle style{" Glossary: ", ", ", ""};
  if (int st = build_prompt(m.tok, terms, style, context, budget, "whisper run", parts))
    return static_cast<sonaro_status>(st);
  // The vocabulary comes first, so the free text stands closest to the start token.
  out = parts.vocabulary_ids;
  out.insert(out.end(), parts.context_ids.begin(), parts.context_ids.end());
  for (int32_t id : out)
    if (id >= m.eot_id) {
      engine_log(3, "whisper run: prompting text encodes to special token id %d", id);
      out.clear();
      return SONARO_ERR_INVALID_ARGUMENT;
    }
  return SONARO_OK;
}

namespace {

// The last min(n, count) entries.
std::vector<int32_t> tail(const std::vector<int32_t> &v, int64_t n) {
  // Clamped at both ends: tail of {1, 2, 3, 4} with n = 2 is {3, 4}, with n = 9 the whole list,
  // and with n = 0 or below nothing.
  const int64_t k = std::max<int64_t>(0, std::min<int64_t>(n, static_cast<int64_t>(v.size())));
  return std::vector<int32_t>(v.end() - k, v.end());
}

sonaro_status extension_prompt(RunState &r, std::vector<int32_t> &ids) {
  return extension_prompt_ids(r.m, r.ext, r.B, ids);
}

// Fills the budget, the prefix, both prompts, the history and the conditioning flag. It runs once,
// before the first window, and every refusal for a missing or bad prompt token comes from here.
sonaro_status prepare_prompts(RunState &r, const sonaro_run_params *p) {
  const sonaro_whisper_run_ext &e = r.ext;
  // A limit below 1 means the default of half the context less one, so 223 for a context of 448.
  r.B = e.max_prompt_tokens >= 1 ? e.max_prompt_tokens : r.n_ctx / 2 - 1;
  const bool ext_prompt = non_empty(e.initial_prompt) || (e.prompt_tokens != nullptr && e.n_prompt_tokens != 0);
  // Both options need the token that opens a prompt; without it initial_tokens would have no valid
  // id to put in front.
  if (r.sop < 0 && (ext_prompt || e.condition_on_prev_tokens)) {
    engine_log(3, "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable");
    return SONARO_ERR_GGUF_LOAD;
  }
  std::vector<int32_t> ext_ids;
  if (sonaro_status st = extension_prompt(r, ext_ids)) return st;
  if (sonaro_status st = encode_prefix(r.m, p != nullptr ? p->transcript_prefix : nullptr, r.prefix)) return st;
  // The decoder is given the prefix and never samples it, so it is added here by hand to appear in
  // the raw text.
  r.all_tokens.insert(r.all_tokens.end(), r.prefix.begin(), r.prefix.end());
  const bool generic = p != nullptr && (p->n_vocabulary >= 1 || non_empty(p->prompt));
  if (generic) {
    if (r.sop < 0) {
      engine_log(3, "whisper run: model has no <|startofprev|> token; prompting unavailable");
      return SONARO_ERR_GGUF_LOAD;
    }
    if (sonaro_status st = build_whisper_prompt(r.m, p, r.B, r.P)) return st;
  } else {
    r.P = tail(ext_ids, r.B);
  }
  const int64_t k = static_cast<int64_t>(r.prefix.size());
  if (k > 0) {
    // Prefix and prompt share the budget in the first window: with B = 223 and a prefix of 20
    // tokens, 203 remain for the prompt. A generic prompt is built again for the smaller budget,
    // an extension prompt loses its oldest ids.
    const int b1 = static_cast<int>(std::max<int64_t>(0, r.B - k));
    if (generic) {
      if (sonaro_status st = build_whisper_prompt(r.m, p, b1, r.P1)) return st;
    } else {
      r.P1 = tail(ext_ids, b1);
    }
  } else {
    r.P1 = r.P;
  }
  // In mode 0 the prompt counts as text that came before the audio. It leads the history and drops
  // out once later segments fill the budget. In mode 1 initial_tokens puts it in front of each
  // window instead.
  if (e.prompt_condition == 0 && !r.P1.empty()) r.history.push_back(r.P1);
  r.conditioning = e.condition_on_prev_tokens != 0;
  return SONARO_OK;
}

// The window's decoder prompt and initial tokens; its prompt length in *q_len.
std::vector<int32_t> initial_tokens(const RunState &r, bool first_window, int32_t *q_len) {
  const std::vector<int32_t> &Pw = first_window ? r.P1 : r.P;
  const bool all_segments = r.ext.prompt_condition == 1;
  // The ids that follow the prompt: start token, then language and task for a multilingual model,
  // then the no-timestamps mark, then the prefix. Without a prompt or prefix a multilingual model
  // without timestamps gets four ids.
  std::vector<int32_t> tail_ids{r.sot};
  if (r.multilingual) {
    tail_ids.push_back(r.lang_token);
    tail_ids.push_back(r.task_token);
  }
  if (!r.timestamps) tail_ids.push_back(r.no_ts);
  // The prefix comes last so that decoding carries on from it, and it belongs to the first window
  // only.
  if (first_window) tail_ids.insert(tail_ids.end(), r.prefix.begin(), r.prefix.end());
  std::vector<int32_t> q;
  if (r.conditioning && !r.history.empty()) {
    q.push_back(r.sop);
    if (all_segments) q.insert(q.end(), Pw.begin(), Pw.end());
    std::vector<int32_t> joined;
    for (const std::vector<int32_t> &list : r.history) {
      size_t n = list.size();
      // A list that closes with two tokens of which the first is a timestamp loses its last one:
      // {t0, text, t5, t5} is joined as {t0, text, t5}. Lists of two or fewer are taken whole.
      if (n > 2 && list[n - 2] >= r.ts_begin) n -= 1;
      joined.insert(joined.end(), list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // The history's last B ids; a window whose prompt then outgrows the decoder
    // context fails (the caller's check of the initial tokens).
    const std::vector<int32_t> h = tail(joined, r.B);
    q.insert(q.end(), h.begin(), h.end());
  } else if (!Pw.empty() && r.sop >= 0 && (first_window || all_segments)) {
    // Reached without conditioning or with an empty history. The first window gets its prompt
    // here; later ones get it only in the all-segments mode, for example after a window decoded at
    // a high temperature.
    q.push_back(r.sop);
    q.insert(q.end(), Pw.begin(), Pw.end());
  }
  *q_len = static_cast<int32_t>(q.size());
  q.insert(q.end(), tail_ids.begin(), tail_ids.end());
  return q;
}

}  // namespace

// Entry point of a run. Features and options are settled first, then the window loop adds to the
// session's result. Success and abort both go through finish_run; other failures return at once
// and leave has_result to what reset_result made of it.
sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *p) {
  if (session == nullptr || pcm == nullptr || n_samples < 1 || session->model == nullptr)
    return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<WhisperSession *>(session);
  const auto *mp = dynamic_cast<const WhisperModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->device_plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  WhisperSession &s = *sp;
  const WhisperModel &m = *mp;
  const WhisperHParams &hp = m.hparams;
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  // Besides the timings this resets the window count, which the loop uses to recognise the first
  // window.
  s.perf = WhisperPerfCounters{};
  const int64_t t_mel = now_us();
  if (!m.frontend) {
    engine_log(3, "whisper run: model has no MelFrontend (load skipped?)");
    return SONARO_ERR_GGUF_LOAD;
  }
  RunState r(s, m);
  r.n_ctx = hp.max_target_positions;
  r.n_vocab = hp.vocab_size;
  r.n_mels = hp.num_mel_bins;
  // The fallbacks belong together: 480000 samples over 3000 frames are 160 samples a frame. Change
  // one and the other must follow.
  const int64_t window_samples = hp.n_samples >= 1 ? hp.n_samples : 480000;
  r.window_frames = hp.nb_max_frames >= 1 ? hp.nb_max_frames : 3000;

  // Features, frame-major.
  std::vector<float> padded;
  const float *audio = pcm;
  uint64_t count = static_cast<uint64_t>(n_samples);
  // Audio that fits one window is padded with silence to the full window, so it has to give
  // exactly window_frames frames. Longer audio goes through the front-end whole, and windows are
  // cut from the frames.
  const bool short_form = n_samples <= window_samples;
  if (short_form) {
    padded.assign(static_cast<size_t>(window_samples), 0.0f);
    std::copy(pcm, pcm + n_samples, padded.begin());
    audio = padded.data();
    count = padded.size();
  }
  std::vector<float> feats;
  int32_t fm = 0, nf = 0;
  if (int st = m.frontend->compute(audio, count, feats, fm, nf, 0, 0)) {
    engine_log(3, "whisper run: MelFrontend::compute failed (%d)", st);
    return static_cast<sonaro_status>(st);
  }
  if (fm != r.n_mels) {
    engine_log(3, "whisper run: mel n_mels %d != expected %d", fm, r.n_mels);
    return SONARO_ERR_GGUF_LOAD;
  }
  if (short_form && nf != r.window_frames) {
    engine_log(3, "whisper run: short-form mel has %d frames, expected %d", nf, r.window_frames);
    return SONARO_ERR_GGUF_LOAD;
  }
  s.mel.resize(static_cast<size_t>(nf) * fm);
  // Turns the features from band-major to frame-major, so a window is one contiguous range that
  // can be copied in one go. With 80 bands, band 5 of frame 2 ends up at 2 * 80 + 5 = 165.
  for (int32_t b = 0; b < fm; ++b)
    for (int32_t t = 0; t < nf; ++t)
      s.mel[static_cast<size_t>(t) * fm + b] = feats[static_cast<size_t>(b) * nf + t];
  s.mel_us = now_us() - t_mel;
  if (nf < 1) return SONARO_ERR_GGUF_LOAD;

  // Options.
  r.eot = m.eot_id;
  r.sot = hp.decoder_start_id;
  r.no_ts = hp.no_timestamps_id;
  r.ts_begin = r.no_ts + 1;
  r.no_speech = r.no_ts - 1;
  r.sop = m.startofprev_id;
  r.multilingual = m.caps.lang_detect != 0;
  r.device_kind = m.device_plan.primary_kind;
  r.quantum = kv_window_quantum(r.device_kind, s.flash_decoder);
  r.dumping = dump_enabled();
  const int32_t ts_request = p != nullptr ? p->timestamps : 0;
  if (ts_request == 3) return SONARO_ERR_UNSUPPORTED_TIMESTAMPS;
  const bool has_prefix = p != nullptr && non_empty(p->transcript_prefix);
  // Request 1 gives timestamps only without a prefix; request 2 gives them in either case.
  r.timestamps = has_prefix ? ts_request == 2 : (ts_request == 1 || ts_request == 2);
  const int32_t task = p != nullptr ? p->task : 0;
  if (r.multilingual) {
    // Any task other than 1 counts as transcription. An id that the model lacks is an error here,
    // as it would otherwise go into the decoder prompt as -1.
    r.task_token = task == 1 ? hp.task_translate : hp.task_transcribe;
    if (r.task_token < 0) return SONARO_ERR_GGUF_LOAD;
  } else if (task == 1) {
    engine_log(3, "whisper run: this model does not support translate (non-multilingual variant)");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  const std::string code = p != nullptr && p->language != nullptr ? p->language : "";
  if (!code.empty()) {
    // The size test guards the lookup, because the codes and the ids are parallel only for a
    // detecting model. A code that is not found leaves lang_token at -1 and is refused, not
    // replaced by detection.
    if (r.multilingual) {
      for (size_t i = 0; i < m.language_codes.size(); ++i)
        if (m.language_codes[i] == code && i < m.language_token_ids.size()) r.lang_token = m.language_token_ids[i];
      if (r.lang_token < 0) {
        engine_log(3, "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                   code.c_str());
        return SONARO_ERR_INVALID_ARGUMENT;
      }
    } else if (code != "en") {
      engine_log(3, "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                 code.c_str());
      return SONARO_ERR_INVALID_ARGUMENT;
    }
  }
  // Comes after the option checks above and before the first write to segments or language, so new
  // results never mix with those of an earlier run.
  reset_result(s);
  s.whisper_decode.clear();
  r.row.assign(static_cast<size_t>(r.n_vocab), 0.0f);

  // Extension and generator.
  const void *ext = p != nullptr ? p->ext : nullptr;
  // The check has to precede the copy, which reads the full struct from the caller's pointer.
  if (sonaro_status st = sonaro_ext_check(ext, SONARO_EXT_TAG_WHISPER_RUN, kExtSize)) return st;
  if (ext != nullptr) std::memcpy(&r.ext, ext, sizeof r.ext);
  else sonaro_whisper_run_ext_default(&r.ext);
  if (sonaro_status st = check_ext_values(r.ext)) return st;
  // A seed of 0 asks for a different random sequence on each run; any other value fixes the
  // generator's start.
  r.gen.seed(r.ext.seed != 0 ? r.ext.seed : std::random_device{}());
  if (r.ext.prompt_condition == 1 && !r.ext.condition_on_prev_tokens) {
    engine_log(3, "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  r.text_tokens.reserve(256);
  r.all_tokens.reserve(256);
  if (sonaro_status st = prepare_prompts(r, p)) return st;
  // The second argument is the number of timestamp ids: 51865 - 50364 = 1501 for a vocabulary of
  // 51865 whose first timestamp is 50364.
  r.max_initial = max_initial_index(r.ext.max_initial_timestamp, r.n_vocab - r.ts_begin);
  r.schedule = temperature_schedule(r.ext.temperature, r.ext.temperature_increment);

  std::vector<float> block;
  std::string detected;
  // seek counts mel frames. Each turn moves it on by at least one frame, on the silent path as
  // well as at the end, so the loop terminates.
  for (int32_t seek = 0; seek < nf;) {
    const bool first = seek == 0 && s.perf.windows == 0;
    if (s.abort_requested()) {
      finish_run(s, m, r.decode_start, r.timestamps, r.text_tokens, r.all_tokens);
      return SONARO_ERR_ABORTED;
    }
    s.perf.windows += 1;
    // The last window may be short: with 4500 frames and a window of 3000 the second one has L =
    // 1500. The encoder still gets a full block, and clearing it first leaves zeros, not old
    // frames, behind the copied part.
    const int32_t L = std::min(r.window_frames, nf - seek);
    block.assign(static_cast<size_t>(r.window_frames) * r.n_mels, 0.0f);
    std::copy(s.mel.begin() + static_cast<std::ptrdiff_t>(seek) * r.n_mels,
              s.mel.begin() + static_cast<std::ptrdiff_t>(seek + L) * r.n_mels, block.begin());
    const int64_t t_enc0 = now_us();
    int32_t T = 0;
    if (sonaro_status st = run_encoder(s, m, block.data(), r.n_mels, r.window_frames, r.dumping && seek == 0, &T))
      return st;
    if (first) {
      s.encode_us = now_us() - t_enc0;
      r.decode_start = now_us();
      // Detection reads the encoder output of this window and must come before initial_tokens,
      // which needs the language id. It happens once, and the later windows reuse the answer.
      if (r.multilingual && r.lang_token < 0) {
        if (sonaro_status st = detect_language(r, T, detected)) return st;
        s.language = detected;
      }
    } else if (r.multilingual && r.lang_token < 0) {
      engine_log(3, "whisper run: could not resolve a decoder language token");
      return SONARO_ERR_GGUF_LOAD;
    }
    int32_t q_len = 0;
    const std::vector<int32_t> init = initial_tokens(r, first, &q_len);
    // Equality is refused too, because a prompt that fills the context leaves no position for a
    // decoded token.
    if (static_cast<int64_t>(init.size()) >= r.n_ctx) {
      engine_log(3, "whisper run: prefix length %d exceeds decoder context %lld", static_cast<int>(init.size()),
                 static_cast<long long>(r.n_ctx));
      return SONARO_ERR_INVALID_ARGUMENT;
    }
    if (sonaro_status st = ensure_cache(r, T)) return st;
    if (sonaro_status st = cross_pass(r, T)) return st;
    Attempt used;
    float used_T = 0.0f, no_speech_prob = 0.0f;
    int32_t used_index = 0;
    bool silent = false;
    // Goes through the temperatures until an attempt is accepted. If none is, the last one is
    // used, because each attempt replaces the one before.
    for (size_t i = 0; i < r.schedule.size(); ++i) {
      Attempt a;
      const sonaro_status st = attempt(r, init, q_len, T, r.schedule[i], i == 0, first, no_speech_prob, a);
      if (st == SONARO_ERR_ABORTED) {
        finish_run(s, m, r.decode_start, r.timestamps, r.text_tokens, r.all_tokens);
        return st;
      }
      if (st != SONARO_OK) return st;
      used = std::move(a);
      used_T = r.schedule[i];
      used_index = static_cast<int32_t>(i);
      // Both signs are needed. With thresholds 0.6 and -1.0, a no-speech probability of 0.7 and a
      // mean of -1.3 make the window silent, while a mean of -0.4 keeps the text. Silence also
      // ends the retries.
      silent = no_speech_prob > r.ext.no_speech_threshold && used.avg_logprob < r.ext.logprob_threshold;
      if (silent || (used.compression <= r.ext.compression_ratio_threshold &&
                     used.avg_logprob >= r.ext.logprob_threshold))
        break;
    }
    sonaro_whisper_decode_info info;
    sonaro_whisper_decode_info_default(&info);
    // One frame stands for 10 ms, so a window at frame 3000 starts at 30000 ms.
    info.t0_ms = static_cast<int64_t>(seek) * 10;
    info.t1_ms = static_cast<int64_t>(seek + L) * 10;
    info.temperature = used_T;
    info.compression_ratio = used.compression;
    info.avg_logprob = used.avg_logprob;
    info.no_speech_prob = no_speech_prob;
    info.no_speech = silent ? 1 : 0;
    info.fallbacks = used_index;
    s.whisper_decode.push_back(info);
    // Text sampled at 0.5 or above is not handed to the next window as context. It still enters
    // the history and can be used again once a later window was decoded at a lower temperature.
    r.conditioning = r.ext.condition_on_prev_tokens != 0 && used_T < 0.5f;
    // A silent window adds no text, segments or history, only its decode info, and is skipped in
    // full.
    if (silent) {
      seek += L;
      continue;
    }
    SplitResult split = split_segments(used.sampled, m.tok, static_cast<int64_t>(seek) * 10, L, r.timestamps, r.ts_begin,
                                       r.n_vocab, r.eot);
    append_segments(split.segments, s.segments);
    for (std::vector<int32_t> &list : split.token_lists) r.history.push_back(std::move(list));
    r.text_tokens.insert(r.text_tokens.end(), used.text.begin(), used.text.end());
    r.all_tokens.insert(r.all_tokens.end(), used.sampled.begin(), used.sampled.end());
    // The split may end before the window does, and the next window then starts there, so speech
    // cut off at the edge is decoded again in full. An advance of 0 takes the whole window.
    seek += split.advance >= 1 ? split.advance : L;
  }
  finish_run(s, m, r.decode_start, r.timestamps, r.text_tokens, r.all_tokens);
  return SONARO_OK;
}


// Runs the decoder without a cache on the start token alone and picks the language whose token
// scores highest. The outputs lang_token and code are written only on success; row is used as
// scratch space.
sonaro_status detect_language_row(WhisperSession &s, const WhisperModel &m, int32_t T_enc, std::vector<float> &row,
                                  int32_t &lang_token, std::string &code) {
  if (m.language_token_ids.empty()) {
    engine_log(3, "whisper run: could not resolve a decoder language token");
    return SONARO_ERR_GGUF_LOAD;
  }
  // The encoder output stays on the backend; this host copy is its one read-back.
  const int64_t t0 = ggml_time_us();
  s.enc_out_host.resize(static_cast<size_t>(ggml_nelements(s.enc_out.tensor)));
  ggml_backend_tensor_get(s.enc_out.tensor, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
  s.perf.enc.tget_us += ggml_time_us() - t0;
  if (!ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  DecoderGraph g = build_decoder_graph(s.graph_ctx, m.tensors, m.hparams, 1, T_enc, s.flash_decoder);
  if (g.graph == nullptr || g.output == nullptr || g.logits_raw == nullptr) return SONARO_ERR_GGUF_LOAD;
  // The language is the greatest raw logit: the graph's log-probabilities are -inf for
  // every token whose probability is below the single-precision range, which would tie.
  ggml_set_output(g.logits_raw);
  // The output mark above has to be set before this allocation, which could otherwise give the
  // memory of the raw logits to a later tensor.
  if (!enc_dec::sched_alloc(s, g.graph, "whisper", __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  enc_dec::set_i32(g.token_ids, m.hparams.decoder_start_id);
  ggml_backend_tensor_set(g.encoder_out, s.enc_out_host.data(), 0, ggml_nbytes(g.encoder_out));
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
  const int32_t n_vocab = m.hparams.vocab_size;
  row.resize(static_cast<size_t>(n_vocab));
  ggml_backend_tensor_get(g.logits_raw, row.data(), 0, row.size() * sizeof(float));
  // best is a position in the language list, not a token id, because the code is looked up at the
  // same position. Ids outside the vocabulary are passed over, and on a tie the earlier language
  // stays.
  int32_t best = -1;
  for (size_t i = 0; i < m.language_token_ids.size(); ++i) {
    const int32_t id = m.language_token_ids[i];
    if (id < 0 || id >= n_vocab) continue;
    if (best < 0 || row[static_cast<size_t>(id)] > row[static_cast<size_t>(m.language_token_ids[best])])
      best = static_cast<int32_t>(i);
  }
  if (best < 0) {
    engine_log(3, "whisper run: could not resolve a decoder language token");
    return SONARO_ERR_GGUF_LOAD;
  }
  lang_token = m.language_token_ids[static_cast<size_t>(best)];
  code = m.language_codes[static_cast<size_t>(best)];
  return SONARO_OK;
}

// A session setting of 1 or 2 forces type 0 or 1. Any other value follows the query weight of the
// first decoder block: 0 if it is F32, else 1. A model without decoder blocks gets 1.
int32_t kv_element_type(const WhisperSession &s, const WhisperModel &m) {
  if (s.kv_type == 1) return 0;
  if (s.kv_type == 2) return 1;
  return !m.tensors.dec_blocks.empty() && m.tensors.dec_blocks[0].self_q_w->type == GGML_TYPE_F32 ? 0 : 1;
}

// Softmax probability of one id. The maximum is subtracted first, so the largest term is exp(0) =
// 1 and nothing overflows: for logits 2 and 0 the second gets 0.135 / 1.135, about 0.12. Entries
// that are not finite are left out, and an id out of range gives 0.
float no_speech_probability(const std::vector<float> &row, int32_t no_speech) {
  double mx = 0.0, sum = 0.0;
  bool any = false;
  for (float v : row)
    if (std::isfinite(v)) {
      // The flag is needed because all logits may be negative, and the starting value of 0 would
      // then pass for the maximum.
      if (!any || v > mx) mx = v;
      any = true;
    }
  if (!any) mx = 0.0;
  for (float v : row)
    if (std::isfinite(v)) sum += std::exp(v - mx);
  if (no_speech < 0 || static_cast<size_t>(no_speech) >= row.size()) return 0.0f;
  const float ls = row[static_cast<size_t>(no_speech)];
  return sum > 0.0 && std::isfinite(ls) ? static_cast<float>(std::exp(ls - mx) / sum) : 0.0f;
}

// Gets the prompt ids from the extension. A token list takes precedence over initial_prompt, and
// with neither the list is empty and the status OK. Only the token list is cut to B here; the
// caller trims the ids of the text.
sonaro_status extension_prompt_ids(const WhisperModel &m, const sonaro_whisper_run_ext &e, int32_t B,
                                   std::vector<int32_t> &ids) {
  const int32_t sop = m.startofprev_id, n_vocab = m.hparams.vocab_size, eot = m.eot_id;
  ids.clear();
  if (e.prompt_tokens != nullptr && e.n_prompt_tokens != 0) {
    if (e.prompt_tokens[0] == sop) {
      engine_log(3,
                 "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                 "prepends it. See sonaro_whisper_run_ext docs.",
                 sop);
      return SONARO_ERR_INVALID_ARGUMENT;
    }
    // Only the last B entries are used; each reaches the embedding lookup.
    const uint64_t keep = std::min<uint64_t>(e.n_prompt_tokens, static_cast<uint64_t>(B));
    for (uint64_t i = e.n_prompt_tokens - keep; i < e.n_prompt_tokens; ++i) {
      const int32_t id = e.prompt_tokens[i];
      if (id < 0 || id >= n_vocab || id >= eot) {
        engine_log(3, "whisper run: prompt_tokens[%llu] = %d is not a text token (0 .. %d)",
                   static_cast<unsigned long long>(i), id, std::min(n_vocab, eot) - 1);
        return SONARO_ERR_INVALID_ARGUMENT;
      }
      ids.push_back(id);
    }
    return SONARO_OK;
  }
  if (!non_empty(e.initial_prompt)) return SONARO_OK;
  const std::string trimmed = trim_blanks(e.initial_prompt);
  if (trimmed.empty()) return SONARO_OK;
  const std::string text = " " + trimmed;
  // Looks for special tokens written out in the text, so the message can quote the piece. A span
  // that is no special token passes as ordinary text, and an opening mark without a closing one
  // ends the search.
  for (size_t at = text.find("<|"); at != std::string::npos; at = text.find("<|", at + 2)) {
    const size_t end = text.find("|>", at + 2);
    if (end == std::string::npos) break;
    const std::string span = text.substr(at, end + 2 - at);
    const int32_t id = m.tok.piece_to_id(span);
    if (id >= eot) {
      engine_log(3, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)", span.c_str(), id);
      return SONARO_ERR_INVALID_ARGUMENT;
    }
  }
  if (m.tok.encode(text, ids) != 0) {
    engine_log(3, "whisper run: tokenizer.encode failed on initial_prompt");
    ids.clear();
    return SONARO_ERR_GGUF_LOAD;
  }
  // Second guard on the encoded ids, for special tokens that the search through the text did not
  // find.
  for (int32_t id : ids)
    if (id >= eot) {
      engine_log(3, "whisper run: initial_prompt contains disallowed special token id %d", id);
      return SONARO_ERR_INVALID_ARGUMENT;
    }
  return SONARO_OK;
}


// Adds to the list and does not replace it, so the segments of successive windows line up in the
// order they were decoded.
void append_segments(const std::vector<SegmentOut> &from, std::vector<ResultSegment> &to) {
  for (const SegmentOut &so : from) {
    ResultSegment seg;
    seg.text = so.text;
    seg.t0_ms = so.t0_ms;
    seg.t1_ms = so.t1_ms;
    to.push_back(seg);
  }
}

}  // namespace sonaro::whisper
