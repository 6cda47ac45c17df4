/*
 * Takes one audio input from samples to text with greedy decoding. run makes mel features, encodes
 * the windows into audio_embeds, builds the prompt, prefills the KV cache in one graph or in
 * chunks, and then steps token by token before storing the text in the session. The prefill and
 * step graphs share the session's metadata context, scheduler and cache, so each one must be
 * computed and its results copied out before the next is built. n_past and n_past2 are set by hand
 * after each stage to the number of filled cache rows.
 */
#include "arch/voxtral/run.h"

#include <algorithm>
#include <cmath>

#include "arch/voxtral/decoder.h"
#include "arch/voxtral/encoder.h"
#include "arch/voxtral/prompt.h"
#include "arch/voxtral/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "core/session_params.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"
#include "run/lm_graphs.h"

namespace sonaro::voxtral {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr const char *kRun = "voxtral run";

// Tests six ASCII characters instead of calling isspace, so the locale plays no part and the high
// bytes of UTF-8 text are left alone.
bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The second loop stops at a, so a string of white space alone gives a == b and an empty result.
std::string trimmed(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && white(s[a])) ++a;
  while (b > a && white(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// The thread count is set again before each graph, and any ggml failure becomes
// SONARO_ERR_BACKEND. The call returns when the graph is done, so outputs can be read right after
// it.
sonaro_status compute(VoxtralSession &s, ggml_cgraph *graph) {
  set_backend_threads(s.sched, s.n_threads);
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, graph);
  return cs == GGML_STATUS_SUCCESS ? SONARO_OK : SONARO_ERR_BACKEND;
}

// The prompt through the decoder into the cache in one graph; the last row's logits.
sonaro_status prefill_whole(VoxtralSession &s, const VoxtralModel &m, const Prompt &p, bool dumping,
                            std::vector<float> &logits) {
  const lm_decode::LmDecoder &d = m.weights.decoder;
  const int32_t T = static_cast<int32_t>(p.ids.size());
  // The graph is laid out for this exact split, which relies on T = P + A + S as finish leaves it.
  const lm_decode::PrefillGraph g = lm_decode::build_prefill_graph(s.graph_ctx, d, s.kv_cache, T, p.A, p.P, p.S,
                                                                   s.decoder_use_flash, !dumping);
  if (g.graph == nullptr || g.logits == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, g.graph, "voxtral", __LINE__)) {
    engine_log(3,
               "voxtral run: prefill graph allocation failed — out of memory. Lower sonaro_session_params.n_ctx or "
               "shorten the audio.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  std::vector<int32_t> positions(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
  // One half-precision value for each pair of prompt positions, so memory grows with the square of
  // the prompt: 2048 tokens take 4194304 entries, or 8 MiB.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
  causal_lm::fill_prefill_mask(mask.data(), T, T, 0);
  // The input tensors have backend memory only after sched_alloc, so they are written here and not
  // while the graph is built.
  ggml_backend_tensor_set(g.input_ids, p.ids.data(), 0, p.ids.size() * sizeof(int32_t));
  // The byte count comes from the tensor, so audio_embeds must hold at least A rows of hidden_size
  // floats; run sizes it to exactly that.
  ggml_backend_tensor_set(g.audio_in, s.audio_embeds.data(), 0, ggml_nbytes(g.audio_in));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  if (sonaro_status st = compute(s, g.graph)) {
    engine_log(3, "voxtral run: prefill compute failed (%d)", static_cast<int>(st));
    return st;
  }
  // Cache rows 0 to T - 1 are filled now, and the first step writes row T.
  s.kv_cache.n_past = s.kv_cache.n_past2 = T;
  if (dumping) {
    dump_tensor("dec.token_emb", g.dump_token_emb, "dec.token_emb");
    dump_tensor("dec.audio_injected", g.dump_injected, "dec.audio_injected");
    dump_tensor("dec.block.0.out", g.dump_block0, "dec.block.0");
    if (g.dump_block_mid) dump_tensor(g.dump_block_mid->name, g.dump_block_mid, "dec.block.mid");
    if (g.dump_block_last) dump_tensor(g.dump_block_last->name, g.dump_block_last, "dec.block.last");
    dump_tensor("dec.out_before_head", g.dump_before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
  }
  // The size of the caller's vector decides how much is read, so it must already hold vocab_size
  // floats.
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return SONARO_OK;
}

// The prompt in chunks of `chunk` rows, each in a graph of its own over the cache.
sonaro_status prefill_chunked(VoxtralSession &s, const VoxtralModel &m, const Prompt &p, int32_t chunk, bool dumping,
                              std::vector<float> &logits) {
  const int32_t T = static_cast<int32_t>(p.ids.size());
  const int64_t H = m.hparams.hidden_size;
  if (dumping)
    engine_log(2,
               "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped (per-chunk "
               "hidden states have no single-shot counterpart)",
               T, chunk);
  // Rounds up: 5000 tokens in chunks of 2048 give 3 chunks, the last one of 904 rows.
  const int32_t n_chunks = (T + chunk - 1) / chunk;
  engine_log(4, "voxtral prefill: %d tokens in %d chunks of %d", T, n_chunks, chunk);
  for (int32_t c = 0; c < n_chunks; ++c) {
    // n_kv counts the cache rows in view, those of earlier chunks plus this chunk's own. In a
    // 5000-token prompt cut by 2048, the third chunk has start 4096, Tc 904 and n_kv 5000.
    const int32_t start = c * chunk, Tc = std::min(chunk, T - start), n_kv = start + Tc;
    const bool last = c + 1 == n_chunks;
    // Splits the chunk where the audio begins and ends, because audio rows come from audio_embeds
    // and the others from token ids. With P = 3 and A = 4500, a first chunk of 2048 holds 3 prefix
    // rows and 2045 audio rows.
    const ChunkSegments seg = chunk_segments(start, Tc, p.P, p.A);
    if (!enc_dec::ensure_compute_ctx(s, 64 * kMiB)) {
      engine_log(3, "voxtral prefill: ggml_init failed — out of memory.");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    const PrefillChunkGraph g = build_prefill_chunk_graph(s.graph_ctx, m.weights, s.kv_cache, Tc, n_kv, seg.n_prefix,
                                                          seg.n_audio, seg.n_suffix, s.decoder_use_flash, last);
    // Logits are required from the last chunk alone; the earlier chunks run to fill the cache.
    if (g.graph == nullptr || (last && g.logits == nullptr)) return SONARO_ERR_GGUF_LOAD;
    if (!enc_dec::sched_alloc(s, g.graph, "voxtral", __LINE__)) {
      engine_log(3, "voxtral prefill: chunk %d/%d graph alloc failed — out of memory.", c + 1, n_chunks);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    std::vector<int32_t> pos(static_cast<size_t>(Tc));
    std::vector<int64_t> rows(static_cast<size_t>(Tc));
    // Positions and cache rows are the same numbers because the prompt fills the cache from row 0
    // without gaps.
    for (int32_t i = 0; i < Tc; ++i) pos[static_cast<size_t>(i)] = start + i, rows[static_cast<size_t>(i)] = start + i;
    // One mask row for each token of the chunk and one column for each cache row in view, so later
    // chunks need wider masks.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * Tc);
    causal_lm::fill_prefill_mask(mask.data(), n_kv, Tc, start);
    // Either input can be absent from a chunk's graph, so both are tested. The ids are sent for
    // all Tc rows, placeholders included.
    if (g.input_ids != nullptr)
      ggml_backend_tensor_set(g.input_ids, p.ids.data() + start, 0, static_cast<size_t>(Tc) * sizeof(int32_t));
    // audio_start is a position in the whole prompt, so subtracting P gives the row in
    // audio_embeds: with P = 3, a chunk that starts at 2048 inside the audio reads from row 2045.
    if (g.audio != nullptr)
      ggml_backend_tensor_set(g.audio, s.audio_embeds.data() + static_cast<size_t>(seg.audio_start - p.P) * H, 0,
                              ggml_nbytes(g.audio));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (sonaro_status st = compute(s, g.graph)) {
      engine_log(3, "voxtral prefill: chunk %d/%d compute failed (%d)", c + 1, n_chunks, static_cast<int>(st));
      return st;
    }
    // The rows written so far must be counted before the next chunk, which attends to them.
    s.kv_cache.n_past = s.kv_cache.n_past2 = n_kv;
    if (last) {
      if (dumping) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  return SONARO_OK;
}

// A step graph over max_n_kv cache rows in a fresh metadata context.
sonaro_status prepare_step_graph(VoxtralSession &s, const VoxtralModel &m, int32_t max_n_kv, lm_decode::StepIO &io) {
  if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) {
    engine_log(3, "voxtral run: ggml_init (step) failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const lm_decode::StepGraph g =
      lm_decode::build_step_graph(s.graph_ctx, m.weights.decoder, s.kv_cache, max_n_kv, s.decoder_use_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, g.graph, "voxtral", __LINE__)) {
    engine_log(3,
               "voxtral run: step graph allocation failed — out of memory. Lower sonaro_session_params.n_ctx or "
               "shorten the audio.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // The step loop does not go through compute, so the thread count is set here.
  set_backend_threads(s.sched, s.n_threads);
  // greedy_steps reaches the graph through these pointers, so a rebuild has to replace them
  // together. poll_abort and grow stay as they are, which lets grow call this on the struct that
  // holds it.
  io.input_id = g.input_id;
  io.position = g.position;
  io.kv_idx = g.kv_idx;
  io.mask = g.mask;
  io.argmax = g.argmax;
  io.logits = g.logits;
  io.graph = g.graph;
  io.max_n_kv = max_n_kv;
  return SONARO_OK;
}

// The run's phases (SONARO_PERF_DEBUG): the prefill alone, and the step loop with
// the mean of its first 30 steps (what a short transcript costs per token).
void log_perf(const VoxtralSession &s, int64_t prefill_us, int32_t T, const lm_decode::StepTimes &times) {
  auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
  // decode_us covers the prefill and the steps together, so the loop's share is the difference; it
  // includes building the step graphs.
  const int64_t loop = s.decode_us - prefill_us;
  // Runs with fewer than 30 steps average over what they have, and a run with no steps logs 0.0
  // instead of dividing by zero.
  const size_t first = std::min<size_t>(30, times.compute_each_us.size());
  int64_t first_us = 0;
  for (size_t i = 0; i < first; ++i) first_us += times.compute_each_us[i];
  engine_log(4,
             "voxtral perf breakdown: mel %.2f ms, encoder %.2f ms, prefill %.2f ms (T_prompt=%d), step_loop %.2f ms "
             "(%d steps, %.2f ms/step; first %d steps %.2f ms/step)",
             ms(s.mel_us), ms(s.encode_us), ms(prefill_us), T, ms(loop), times.steps,
             times.steps > 0 ? ms(loop) / times.steps : 0.0, static_cast<int>(first),
             first > 0 ? ms(first_us) / static_cast<double>(first) : 0.0);
}

}  // namespace

void finish_result(const VoxtralModel &m, std::vector<int32_t> tokens, int64_t n_samples, SessionResult &r) {
  // At most one end token is dropped. A run stopped by its budget may have none, and then its last
  // token is kept.
  if (!tokens.empty() && tokens.back() == m.eos) tokens.pop_back();
  r.raw_text = m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  r.text = trimmed(r.raw_text);
  r.timestamp_kind = 0;
  r.has_result = true;
  // The whole input becomes a single segment from 0 to its own length, for example 10000 ms for
  // 160000 samples at 16000 Hz.
  ResultSegment seg;
  seg.text = r.text;
  seg.t0_ms = 0;
  seg.t1_ms = lm_decode::samples_to_ms(n_samples, m.hparams.sample_rate);
  r.segments = {seg};
}

// The larger of A and kGenerationReserve, cut to the room left and never below zero. A = 375 with
// room 4000 gives 448, A = 1500 with room 1000 gives 1000, and a negative room gives 0.
int32_t transcription_budget(int32_t A, int64_t room) {
  return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(std::max(A, kGenerationReserve), room)));
}

VoxtralSession::~VoxtralSession() {
  causal_lm::kv_free(kv_cache);
  causal_lm::kv_free(kv_cache_batched);
}

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // The cast below is unchecked, so comparing arch is what ensures that the model is a
  // VoxtralModel.
  if (model == nullptr || model->arch != &kVoxtralOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *m = static_cast<VoxtralModel *>(model);
  auto *s = new VoxtralSession;
  apply_session_params(*s, model, params, true);
  s->encoder_use_flash = s->decoder_use_flash = true;
  apply_flash_overrides(&s->encoder_use_flash, &s->decoder_use_flash);
  const VoxtralHParams &hp = m->hparams;
  // The cache starts at kInitialCache rows whatever the model's limit; run replaces it when a
  // prompt needs more.
  if (!causal_lm::kv_init(s->kv_cache, m->plan.primary, kInitialCache, hp.head_dim, hp.n_kv_heads, hp.n_layers,
                          s->kv_type == 1 ? 0 : 1)) {
    engine_log(3,
               "voxtral init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
               "out of memory.",
               kInitialCache, hp.n_kv_heads, hp.head_dim, hp.n_layers);
    // out is written only on success, so the session has no other owner yet and must be deleted
    // here.
    delete s;
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  *out = s;
  return SONARO_OK;
}

sonaro_status run(sonaro_session *session, const float *pcm, int n, const sonaro_run_params *params) {
  if (session == nullptr || pcm == nullptr || n < 1 || session->model == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<VoxtralSession *>(session);
  const auto *mp = dynamic_cast<const VoxtralModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  VoxtralSession &s = *sp;
  const VoxtralModel &m = *mp;
  const VoxtralHParams &hp = m.hparams;
  // An abort requested before the run ends it here, before any features are computed.
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  const bool dumping = dump_enabled();
  if (!m.frontend) {
    engine_log(3, "voxtral run: model has no MelFrontend");
    return SONARO_ERR_INVALID_ARGUMENT;
  }

  // Features and audio rows.
  const WindowGeometry w = window_geometry(hp);
  const int64_t W = window_count(n, w);
  int64_t frames = 0;
  const int64_t t_mel = ggml_time_us();
  sonaro_status st = window_features(m, pcm, n, W, s.n_threads, s.features, &frames, kRun);
  s.mel_us = ggml_time_us() - t_mel;
  if (st != SONARO_OK) return st;
  if (dumping) {
    const int64_t shape[2] = {hp.num_mel_bins, frames};
    dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                  "frontend.mel.norm");
  }
  // Each window yields the same number of rows, even a partly filled one: 3 windows of 375 tokens
  // give 1125. Stopping at half the 32-bit range leaves room to add the prompt's own tokens and
  // the reserve to A.
  const int64_t A64 = w.tokens * W;
  if (A64 > INT32_MAX / 2) return SONARO_ERR_AUDIO_TOO_LONG;
  const int32_t A = static_cast<int32_t>(A64);
  // Sized before the jobs are made, because they keep raw pointers into this buffer; resizing it
  // before encoding ends would leave them dangling.
  s.audio_embeds.assign(static_cast<size_t>(A64 * hp.hidden_size), 0.0f);
  if (!enc_dec::ensure_sched(s, m.plan.backends, "voxtral")) return SONARO_ERR_BACKEND;
  // Each job gets its own stretch of audio_embeds, so the rows end up in time order: with 375
  // tokens per window, window 2 starts at row 750.
  std::vector<WindowJob> jobs(static_cast<size_t>(W));
  for (int64_t i = 0; i < W; ++i)
    jobs[static_cast<size_t>(i)] = {s.features.data(), frames, i,
                                    s.audio_embeds.data() + static_cast<size_t>(i * w.tokens * hp.hidden_size)};
  s.encode_us = 0;
  const int64_t t_enc = ggml_time_us();
  st = encode_windows(s, m, jobs, 1, s.encoder_use_flash, true, dumping, &s.encode_us, kRun);
  s.encode_us = ggml_time_us() - t_enc;
  if (st != SONARO_OK) return st;

  // Prompt, context and budget.
  Prompt p;
  // The tokenizer's nonzero status becomes the run's status with the same number.
  if (int ps = build_run_prompt(m, params, A, p)) return static_cast<sonaro_status>(ps);
  const int32_t T = static_cast<int32_t>(p.ids.size());
  const int32_t cap = lm_decode::effective_context(s.n_ctx, hp.max_position_embeddings);
  // The sum is taken in 64 bits so it cannot overflow. Past this test room is at least
  // kGenerationReserve, and so is base: a cap of 8192 admits prompts of up to 7744 tokens.
  if (int64_t(T) + kGenerationReserve > cap) {
    engine_log(3,
               "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d incl. "
               "generation reserve). Shorten the audio (see sonaro_capabilities.max_audio_ms) or split it into "
               "segments.",
               A, T - A, cap, T + kGenerationReserve);
    return SONARO_ERR_AUDIO_TOO_LONG;
  }
  const int32_t room = cap - T;
  const int32_t base = transcription_budget(A, room);
  const bool instruct = params != nullptr && params->task == SONARO_TASK_INSTRUCT;
  // An instruct run may use all the room, while transcription and translation stop at base.
  const int32_t budget = instruct ? room : base;
  // Sized for base even when budget is larger, so a long instruct answer relies on the grow
  // callback below.
  const int32_t target = causal_lm::kv_capacity(T + base, cap);
  // The old rows belong to an earlier run and are not needed, so the cache is replaced here
  // instead of grown with its contents.
  if (s.kv_cache.n_ctx < target) {
    causal_lm::kv_free(s.kv_cache);
    if (!causal_lm::kv_init(s.kv_cache, m.plan.primary, target, hp.head_dim, hp.n_kv_heads, hp.n_layers,
                            s.kv_type == 1 ? 0 : 1)) {
      engine_log(3,
                 "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
                 "sonaro_session_params.n_ctx or shorten the audio.",
                 target);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }

  // Prefill.
  const int64_t t_dec = ggml_time_us();
  // The cache outlives a run, so rows left by the previous one are wiped and the counters reset
  // before the prompt goes in.
  ggml_backend_buffer_clear(s.kv_cache.buffer, 0);
  s.kv_cache.n_past = s.kv_cache.n_past2 = 0;
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  const int32_t chunk = causal_lm::prefill_chunk_size();
  if (T <= chunk) {
    if (!enc_dec::ensure_compute_ctx(s, 64 * kMiB)) {
      engine_log(3, "voxtral run: ggml_init (prefill) failed — out of memory.");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    st = prefill_whole(s, m, p, dumping, logits);
  } else {
    st = prefill_chunked(s, m, p, chunk, dumping, logits);
  }
  if (st != SONARO_OK) return st;
  // The first answer token is picked on the host from the prefill's last row; the steps go on from
  // it.
  std::vector<int32_t> tokens = {enc_dec::host_argmax(logits.data(), hp.vocab_size)};
  const int64_t prefill_us = ggml_time_us() - t_dec;

  // Steps over a window that doubles (growing the cache) when the answer outgrows it.
  lm_decode::StepIO io;
  // The graph must not address rows the cache lacks, hence the limit to n_ctx.
  const int32_t window = std::min(lm_decode::cache_window(int64_t(T) + base, INT32_MAX), s.kv_cache.n_ctx);
  // This replaces the prefill graph in the shared context, which is fine only because its logits
  // are already in host memory.
  if ((st = prepare_step_graph(s, m, window, io)) != SONARO_OK) return st;
  io.poll_abort = true;
  // The lambda holds references to locals of run, so io must not be used after run returns.
  io.grow = [&](int32_t position, lm_decode::StepIO &cur) -> sonaro_status {
    // A window already at the context limit is left unchanged, and that counts as success.
    if (cur.max_n_kv >= cap) return SONARO_OK;
    s.kv_cache.n_past = s.kv_cache.n_past2 = position;  // the rows a growth keeps
    // Doubled in 64 bits so a large window cannot overflow before it is limited: 3000 becomes
    // 6000, or 5000 when cap is 5000.
    const int32_t wider = static_cast<int32_t>(std::min<int64_t>(2ll * cur.max_n_kv, cap));
    if (s.kv_cache.n_ctx < wider) {
      const int32_t size = causal_lm::kv_capacity(wider, cap);
      if (!causal_lm::kv_grow(s.kv_cache, m.plan.primary, size, hp.head_dim, hp.n_kv_heads, hp.n_layers)) {
        engine_log(3,
                   "voxtral run: KV cache growth to %d positions failed — out of memory. Lower "
                   "sonaro_session_params.n_ctx.",
                   wider);
        return SONARO_ERR_OUT_OF_MEMORY;
      }
    }
    // A graph has a fixed width, so it is rebuilt even when the cache was already large enough.
    return prepare_step_graph(s, m, wider, cur);
  };
  bool truncated = false, repeated = false;
  lm_decode::StepTimes times;
  // Starts at position T with the prefill's token already in tokens.
  st = lm_decode::greedy_steps(s, s.sched, io, T, budget, m.eos, kRun, tokens, &truncated, &repeated, &times);
  s.decode_us = ggml_time_us() - t_dec;
  if (st != SONARO_OK) return st;
  // The prompt filled T rows and each step adds one.
  s.kv_cache.n_past = s.kv_cache.n_past2 = T + times.steps;
  if (env_flag("SONARO_PERF_DEBUG")) log_perf(s, prefill_us, T, times);
  // A repeated output has its own status, so the truncation warning is left out for it.
  if (truncated && !repeated)
    engine_log(2,
               "voxtral run: output truncated at %d tokens — decode reached the generation budget before "
               "end-of-stream; the transcript may be incomplete.",
               static_cast<int>(tokens.size()));

  SessionResult r;
  finish_result(m, std::move(tokens), n, r);
  s.raw_text = r.raw_text;
  s.text = r.text;
  s.segments = std::move(r.segments);
  s.timestamp_kind = r.timestamp_kind;
  s.has_result = true;
  s.truncated = truncated;
  s.repeated = repeated;
  // Repetition wins when both flags are set. The text is already stored in the session, so a
  // caller can still read it after either of these errors.
  return repeated ? SONARO_ERR_OUTPUT_REPETITION : truncated ? SONARO_ERR_OUTPUT_TRUNCATED : SONARO_OK;
}

}  // namespace sonaro::voxtral
