/*
 * Carries one utterance from samples to text and stores the result in the session. Samples become
 * feature rows, the encoder and adaptor turn these into audio rows in session.audio_embeds, and a
 * prefill over the chat prompt puts those rows where the placeholders stand before the step loop
 * writes the remaining tokens. The session owns the buffers and the key/value cache that the
 * stages share, so the stages must run in this order. The number of placeholders in the prompt has
 * to equal the number of audio rows; both come from the same rounding up.
 */
#include <algorithm>
#include <cstring>

#include "arch/funasr_nano/graph.h"
#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/session.h"
#include "blocks/sanm.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"

namespace sonaro::funasr_nano {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr const char *kOwner = "funasr_nano";
constexpr const char *kRun = "funasr_nano run";

}  // namespace

FunAsrNanoSession::~FunAsrNanoSession() {
  causal_lm::kv_free(kv_cache);
  causal_lm::kv_free(kv_cache_batched);
}

SessionPtr make_session() {
  SessionPtr s(new FunAsrNanoSession);
  s->kv_cache.n_seq = 1;
  s->kv_cache_batched.n_seq = 1;
  s->encoder_use_flash = s->decoder_use_flash = true;
  return s;
}

// Rounds up, so a partial last group still gets a token: 1 to 8 rows give 1, 9 rows give 2. It
// must agree with the row count in decoder_audio_rows, because run() sizes the placeholders from
// here and the embeddings come from there.
int32_t audio_token_count(int32_t T, bool use_low_frame_rate) {
  if (T <= 0) return 0;
  return use_low_frame_rate ? (T - 1) / kRowsPerAudioToken + 1 : T;
}

void decoder_audio_rows(const float *adaptor, int32_t T, int32_t width, int32_t group, std::vector<float> &out) {
  const int32_t g = std::max(group, 1);
  // With T = 17 and g = 8 this is 3 rows, made of 8, 8 and 1 adaptor rows.
  const int32_t n = T > 0 ? (T - 1) / g + 1 : 0;
  const size_t W = static_cast<size_t>(width);
  out.assign(static_cast<size_t>(n) * W, 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t first = i * g, count = std::min(g, T - first);
    float *row = out.data() + static_cast<size_t>(i) * W;
    for (int32_t r = 0; r < count; ++r) {
      const float *src = adaptor + static_cast<size_t>(first + r) * W;
      for (size_t c = 0; c < W; ++c) row[c] += src[c];
    }
    // Divides by the rows really summed, not by g, so a short last group keeps the same scale as
    // the full ones.
    const float inv = 1.0f / static_cast<float>(count);
    for (size_t c = 0; c < W; ++c) row[c] *= inv;
  }
}

// An empty text is turned into null first, so later code has one form of "no language" to handle.
// On failure *language is left as it was, and the message shows at most 40 bytes of the rejected
// text.
bool run_language(const sonaro_run_params *params, const char **language, const char *label) {
  const char *l = params != nullptr ? params->language : nullptr;
  if (l != nullptr && l[0] == '\0') l = nullptr;
  if (!plain_language_code(l)) {
    engine_log(3, "%s: language \"%.40s\" is not a plain language code", label, l);
    return false;
  }
  *language = l;
  return true;
}

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // The arch comparison is what makes the static_cast below valid; a model of another architecture
  // is turned away here.
  if (model == nullptr || model->arch != &kFunAsrNanoOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const auto *m = static_cast<const FunAsrNanoModel *>(model);
  SessionPtr s = make_session();
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // n_ctx is read only if the caller's struct_size says the struct reaches that far; a shorter
    // struct leaves the session's own default in place.
    if (params->struct_size >= 20) s->n_ctx = params->n_ctx;
  }
  s->encoder_use_flash = s->decoder_use_flash = true;
  apply_flash_overrides(&s->encoder_use_flash, &s->decoder_use_flash);
  // Until release() the smart pointer owns the session, so a failed cache allocation destroys it
  // and leaves *out unwritten.
  if (!lm_decode::init_session_cache(s->kv_cache, m->plan.primary, m->decoder, s->kv_type))
    return SONARO_ERR_OUT_OF_MEMORY;
  *out = s.release();
  return SONARO_OK;
}

// Runs two separate graphs with the data passing through host memory between them. The caller must
// have filled features with T rows of d_input values and set both time counters, since the times
// are added to them, even for a compute that fails.
sonaro_status encode_utterance(FunAsrNanoSession &s, const FunAsrNanoModel &m, int32_t T, bool quiet,
                               int64_t *encoder_us, int64_t *adaptor_us) {
  const FunAsrNanoHParams &hp = m.hparams;
  const bool dumping = dump_enabled();
  if (!enc_dec::ensure_compute_ctx(s, 32 * kMiB)) {
    if (!quiet) engine_log(3, "funasr_nano run: ggml_init for compute_ctx failed");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  EncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, T);
  if (eg.graph == nullptr || eg.out == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::ensure_sched(s, m.plan.backends, quiet ? nullptr : kOwner)) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, eg.graph, kOwner, __LINE__)) {
    if (!quiet) engine_log(3, "funasr_nano run: encoder graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Inputs are written after sched_alloc because the graph's tensors have no memory before it. The
  // size is computed in size_t, which keeps a long recording from overflowing 32 bits.
  ggml_backend_tensor_set(eg.features, s.features.data(), 0, size_t(hp.d_input) * T * sizeof(float));
  sinusoidal_positions(s.pos_table, hp.d_input, T);
  ggml_backend_tensor_set(eg.pe, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
  set_backend_threads(s.sched, s.n_threads);
  // The clock covers the compute call alone, not the uploads before it or the read-back after it.
  int64_t t0 = ggml_time_us();
  ggml_status cs = ggml_backend_sched_graph_compute(s.sched, eg.graph);
  *encoder_us += ggml_time_us() - t0;
  if (cs != GGML_STATUS_SUCCESS) {
    if (!quiet) engine_log(3, "funasr_nano run: encoder graph compute failed (%d)", static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  if (dumping) dump_encoder_points(eg);
  // The rows are copied out before the shared graph context is set up again for the adaptor, which
  // receives them as a plain input.
  s.encoder_out.resize(size_t(hp.d_model) * T);
  ggml_backend_tensor_get(eg.out, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));

  if (!enc_dec::ensure_compute_ctx(s, 8 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  AdaptorGraph ag = build_adaptor_graph(s.graph_ctx, m.weights, hp, T);
  if (ag.graph == nullptr || ag.out == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, ag.graph, kOwner, __LINE__)) {
    if (!quiet) engine_log(3, "funasr_nano run: adaptor graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // The load made encoder_dim equal d_model: the input holds exactly these values.
  ggml_backend_tensor_set(ag.input, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
  t0 = ggml_time_us();
  cs = ggml_backend_sched_graph_compute(s.sched, ag.graph);
  *adaptor_us += ggml_time_us() - t0;
  if (cs != GGML_STATUS_SUCCESS) {
    if (!quiet) engine_log(3, "funasr_nano run: adaptor graph compute failed (%d)", static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  if (dumping) dump_adaptor_points(ag);
  std::vector<float> rows(size_t(hp.llm_dim) * T);
  ggml_backend_tensor_get(ag.out, rows.data(), 0, rows.size() * sizeof(float));
  // Leaves audio_embeds with the rows the decoder takes: 17 adaptor rows become 3 with the low
  // frame rate on, and stay 17 with it off.
  decoder_audio_rows(rows.data(), T, hp.llm_dim, rows_per_audio_token(hp), s.audio_embeds);
  return SONARO_OK;
}

int32_t generation_budget(const FunAsrNanoModel &m, int32_t n_audio, int32_t n_ctx_eff, int32_t T_prompt) {
  const int32_t b = n_audio <= 0 ? kOutputReserve : lm_decode::audio_token_budget(n_audio, m.limits.frame_ms);
  // The last argument is the room left after the prompt, subtracted in 64 bits; a context of 2048
  // and a prompt of 300 leave 1748.
  return lm_decode::output_budget(b, kOutputReserve, int64_t(n_ctx_eff) - T_prompt);
}

// Failures return at the stage where they occur, and has_result is set only after decoding has
// finished. Truncated or repeating output is different: the text is stored first and the status
// then reports the condition.
sonaro_status run(sonaro_session *session, const float *samples, int n, const sonaro_run_params *params) {
  if (samples == nullptr || n < 1 || session == nullptr || session->model == nullptr)
    return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<FunAsrNanoSession *>(session);
  const auto *mp = dynamic_cast<const FunAsrNanoModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  FunAsrNanoSession &s = *sp;
  const FunAsrNanoModel &m = *mp;
  const FunAsrNanoHParams &hp = m.hparams;
  // Comes before reset_result, so a run aborted at this point leaves the session's earlier result
  // untouched.
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  reset_result(s);
  const char *language = nullptr;
  // Checked ahead of the front-end, so a bad language costs no audio work.
  if (!run_language(params, &language, kRun)) return SONARO_ERR_INVALID_ARGUMENT;

  const int64_t t_fe = ggml_time_us();
  const int32_t T = m.frontend->compute(samples, static_cast<uint64_t>(n), s.features);
  s.mel_us = ggml_time_us() - t_fe;
  if (T < 1) {
    engine_log(3, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (dump_enabled()) {
    const int64_t shape[2] = {T, hp.d_input};
    dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), int64_t(T) * hp.d_input, shape, 2,
                  "frontend.lfr.cmvn");
  }
  int64_t encoder_us = 0, adaptor_us = 0;
  if (sonaro_status st = encode_utterance(s, m, T, false, &encoder_us, &adaptor_us)) return st;
  s.encode_us = encoder_us + adaptor_us;

  const int32_t n_audio = audio_token_count(T, hp.use_low_frame_rate);
  const bool normalise = normalisation_on(m, params);
  const int32_t n_ctx = lm_decode::effective_context(s.n_ctx, hp.max_position_embeddings);
  PromptParts parts;
  // The hot words get what is left after the audio and both reserves: a context of 2048 with 100
  // audio tokens leaves 2048 - 100 - 48 - 256 = 1644. Long audio can make this negative;
  // build_prompt_parts takes that as 0, and the length check below decides whether the run can go
  // on.
  if (int st = build_prompt_parts(m.tok, params, n_ctx - n_audio - kPromptReserve - kOutputReserve, kRun, parts))
    return static_cast<sonaro_status>(st);
  std::vector<int32_t> ids;
  int32_t prefix_len = 0;
  if (int st = build_chat_prompt(m.tok, m.chat, parts.terms_text, language, normalise, n_audio, ids, &prefix_len))
    return static_cast<sonaro_status>(st);
  const int32_t T_prompt = static_cast<int32_t>(ids.size());
  // T_prompt already includes the audio placeholders. With a context of 2048 a prompt of 1792
  // tokens passes and one of 1793 is refused, so past this point at least kOutputReserve positions
  // are free for output.
  if (int64_t(T_prompt) + kOutputReserve > n_ctx) {
    engine_log(3,
               "funasr_nano run: input too long — %d audio + %d prompt tokens leave no room for output within the "
               "%d-token context (need %d). Shorten the audio (see sonaro_capabilities.max_audio_ms) or split it into "
               "segments.",
               n_audio, T_prompt - n_audio, n_ctx, T_prompt + kOutputReserve);
    return SONARO_ERR_AUDIO_TOO_LONG;
  }
  const int32_t budget = generation_budget(m, n_audio, n_ctx, T_prompt);
  // Prompt and output share one cache, so its window is sized for their sum.
  const int64_t need = int64_t(budget) + T_prompt;
  const int32_t kv_n = lm_decode::cache_window(need, n_ctx);
  if (!lm_decode::ensure_cache(s.kv_cache, m.plan.primary, kv_n, hp.n_kv_heads, hp.head_dim, hp.n_layers,
                               s.kv_type, &s.kv_cache_batched)) {
    engine_log(3,
               "funasr_nano run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
               "memory. Lower sonaro_session_params.n_ctx or shorten the audio.",
               kv_n, hp.n_kv_heads, hp.head_dim, hp.n_layers);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const int64_t decode_start = ggml_time_us();
  const bool dumping = dump_enabled();
  if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  // The three lengths, prefix, audio and tail, must add up to T_prompt; the tail is therefore
  // derived by subtraction instead of being counted again.
  const lm_decode::PrefillGraph pg =
      lm_decode::build_prefill_graph(s.graph_ctx, m.decoder, s.kv_cache, T_prompt, n_audio, prefix_len,
                                     T_prompt - prefix_len - n_audio, s.decoder_use_flash, !dumping);
  if (pg.graph == nullptr || pg.logits == nullptr) return SONARO_ERR_GGUF_LOAD;
  // One slot is ready because the prefill itself yields the first output token; run_steps takes
  // the vector on from there.
  std::vector<int32_t> tokens(1);
  lm_decode::PrefillTimes prefill;
  if (sonaro_status st = lm_decode::run_prefill(s, m.decoder, pg, ids, s.audio_embeds.data(), &tokens[0], &prefill))
    return st;
  // The prompt now fills the first T_prompt cache positions, so the steps must carry on after
  // them.
  s.kv_cache.n_past = s.kv_cache.n_past2 = T_prompt;
  if (dumping) dump_prefill_points(pg);

  // Worked out again from the size the cache itself reports, which need not equal the kv_n
  // requested above.
  const int32_t max_n_kv = lm_decode::cache_window(need, s.kv_cache.n_ctx);
  bool truncated = false, repeated = false;
  lm_decode::StepTimes times;
  if (sonaro_status st = lm_decode::run_steps(s, m.decoder, s.kv_cache, max_n_kv, s.decoder_use_flash, T_prompt,
                                              budget, hp.eos_id, tokens, &truncated, &repeated, &times))
    return st;
  // Times are held in microseconds and divided by 1000 for display. The prefill figure is compute
  // alone, while the steps figure also includes setting inputs and reading outputs.
  if (env_flag("SONARO_PERF_DEBUG"))
    engine_log(4,
               "funasr_nano perf: front-end %.2f ms, encoder %.2f ms, adaptor %.2f ms, prefill %.2f ms (T_prompt=%d), "
               "steps %d in %.2f ms",
               s.mel_us / 1000.0, encoder_us / 1000.0, adaptor_us / 1000.0, prefill.compute_us / 1000.0, T_prompt,
               times.steps, (times.set_us + times.compute_us + times.get_us) / 1000.0);
  // The end token is a stop signal and not text, so it is dropped before decoding. Output cut off
  // by the budget has none at its end and keeps its last token.
  if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
  const std::string text = m.tok.decode(tokens.data(), tokens.size());
  // Spans prefill, steps and detokenizing; the cache allocation lies before decode_start and is
  // not counted.
  s.decode_us = ggml_time_us() - decode_start;
  s.text = text;
  s.raw_text = text;
  s.has_result = true;
  s.timestamp_kind = 0;
  // One segment stands for the whole recording, its end taken from the sample count since no token
  // times are produced here.
  ResultSegment seg;
  seg.text = text;
  seg.t1_ms = lm_decode::samples_to_ms(n, hp.sample_rate);
  s.segments.assign(1, seg);
  s.truncated = truncated;
  s.repeated = repeated;
  // Repetition takes precedence when both flags are set; the session keeps both, so a caller can
  // still tell.
  return repeated ? SONARO_ERR_OUTPUT_REPETITION : truncated ? SONARO_ERR_OUTPUT_TRUNCATED : SONARO_OK;
}

}  // namespace sonaro::funasr_nano
