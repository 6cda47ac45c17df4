/*
 * Carries one utterance from samples to transcript on a session that owns the key/value caches.
 * run() computes mel features, plans the encoder chunks, checks that the prompt can fit, encodes
 * the audio, assembles the prompt, prefills the decoder and then generates token by token. The
 * encoder and the decoder build their graphs in the same session context, so the audio rows are
 * copied to host memory in s.audio_embeds before the decoder takes over. Result fields are written
 * only after generation, so an earlier error return leaves them untouched.
 */
#include <algorithm>
#include <cmath>

#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"

namespace sonaro::qwen3_asr {

namespace {

constexpr size_t kMiB = 1024 * 1024;

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

}  // namespace

// The session owns both caches, the one for single runs and the one for batches.
QwenAsrSession::~QwenAsrSession() {
  causal_lm::kv_free(kv_cache);
  causal_lm::kv_free(kv_cache_batched);
}

int32_t effective_context(const QwenAsrSession &s, const QwenAsrModel &m) {
  return lm_decode::effective_context(s.n_ctx, m.hparams.max_position_embeddings);
}

// The arch comparison is what makes the static_cast below valid. The new session is handed out
// only once its cache exists; on failure it is deleted and *out is left unwritten.
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  if (model == nullptr || model->arch != &kQwenAsrOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *m = static_cast<QwenAsrModel *>(model);
  auto *s = new QwenAsrSession;
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // A caller whose struct is shorter than this does not carry n_ctx, so the field is not read
    // and the session keeps its default.
    if (params->struct_size >= 20) s->n_ctx = params->n_ctx;
  }
  s->encoder_use_flash = s->decoder_use_flash = true;
  apply_flash_overrides(&s->encoder_use_flash, &s->decoder_use_flash);
  if (!lm_decode::init_session_cache(s->kv_cache, m->plan.primary, decoder(m->weights, m->hparams), s->kv_type)) {
    delete s;
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  *out = s;
  return SONARO_OK;
}

namespace {

// Debug dumps run between the compute and the read-back and are counted in none of the three
// parts.
struct EncodeTimes {
  int64_t build_us = 0;    // packing, graph, scheduler and uploads
  int64_t compute_us = 0;  // the stem's passes and the transformer
  int64_t d2h_us = 0;      // reading the audio rows back
  int64_t total() const { return build_us + compute_us + d2h_us; }
};

// The encoder over the session's features: stem, then the transformer; the output in
// s.audio_embeds.
sonaro_status encode(QwenAsrSession &s, const QwenAsrModel &m, int32_t n_frames, const EncoderChunkPlan &plan,
                     EncodeTimes &times) {
  const QwenAsrHParams &hp = m.hparams;
  const int64_t t0 = ggml_time_us();
  // Zero-filled, so cells that pack_chunks does not write are silence padding of value 0. The cast
  // comes first so the product is formed in size_t.
  std::vector<float> packed(static_cast<size_t>(plan.n_chunks) * hp.num_mel_bins * plan.chunk_frames, 0.0f);
  pack_chunks(s.features.data(), n_frames, plan, hp, packed.data());
  std::vector<float> stem;
  const int64_t t_stem = ggml_time_us();
  // The stem runs as its own step and leaves its rows in host memory; they are uploaded below as
  // an input of the transformer graph.
  if (sonaro_status st = run_subsample(s, m, packed.data(), plan.n_chunks, stem)) return st;
  const int64_t stem_us = ggml_time_us() - t_stem;
  EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, plan, s.encoder_use_flash);
  if (g.graph == nullptr || g.out == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Graph inputs have no backend memory until the scheduler has allocated the graph, so both
  // uploads must follow this call.
  if (!enc_dec::sched_alloc(s, g.graph, "qwen3_asr", __LINE__)) {
    engine_log(3, "qwen3_asr run: encoder graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(g.subsample_in, stem.data(), 0, stem.size() * sizeof(float));
  // The table has per_chunk_out positions, the rows of one chunk, and not T_enc positions for the
  // whole utterance.
  const std::vector<float> pos = sinusoid_positions(hp.enc_d_model, plan.per_chunk_out, 10000.0);
  ggml_backend_tensor_set(g.pos_in, pos.data(), 0, pos.size() * sizeof(float));
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t_compute = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  const int64_t t_computed = ggml_time_us();
  times.compute_us = stem_us + (t_computed - t_compute);
  // The stem's time lies inside the t0 to t_compute span, so it is moved from build to compute.
  // With the stem taking 30 us, t_compute at 60 us after t0 and t_computed at 100 us, compute is
  // 30 + 40 = 70 and build is 60 - 30 = 30.
  times.build_us = (t_compute - t0) - stem_us;
  // The taps are read here, before the session's context is used for the prefill graph.
  if (dump_enabled()) {
    dump_tensor("enc.subsample.out", g.subsample_in, "enc.subsample");
    dump_tensor("enc.pos_add.out", g.dump_pos_add, "enc.pos_add");
    dump_tensor("enc.block.0.out", g.dump_block0, "enc.block.0");
    if (g.dump_block_last) dump_tensor(g.dump_block_last->name, g.dump_block_last, "enc.block.last");
    dump_tensor("enc.ln_post.out", g.dump_ln_post, "enc.ln_post");
    dump_tensor("enc.proj.out", g.out, "enc.proj");
  }
  // One row of output_dim floats for each audio placeholder in the prompt.
  s.audio_embeds.resize(static_cast<size_t>(hp.output_dim) * plan.T_enc);
  const int64_t t_get = ggml_time_us();
  ggml_backend_tensor_get(g.out, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
  times.d2h_us = ggml_time_us() - t_get;
  return SONARO_OK;
}

// need counts audio and prompt tokens together, so the message subtracts T_enc to show the
// prompt's share and adds the output reserve to show the total.
void too_long(int32_t T_enc, int32_t need, int32_t n_ctx) {
  engine_log(3,
             "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token "
             "context (need %d). Shorten the audio (see sonaro_capabilities.max_audio_ms) or split it into segments.",
             T_enc, need - T_enc, n_ctx, need + kReservedOutput);
}

}  // namespace

// A run that ends in repetition or truncation still stores its text and segment in the session, so
// the caller can read the partial result despite the error status.
sonaro_status run(sonaro_session *session, const float *samples, int n, const sonaro_run_params *params) {
  if (samples == nullptr || n <= 0 || session == nullptr || session->model == nullptr)
    return SONARO_ERR_INVALID_ARGUMENT;
  // The dynamic casts reject a session or model that belongs to another architecture.
  auto *sp = dynamic_cast<QwenAsrSession *>(session);
  const auto *mp = dynamic_cast<const QwenAsrModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  QwenAsrSession &s = *sp;
  const QwenAsrModel &m = *mp;
  const QwenAsrHParams &hp = m.hparams;
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  std::vector<int32_t> hint;
  // A null or empty language means no hint, and the model is then left to name the language
  // itself.
  const bool hinted = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  // Rendered before any audio work, so an unsupported language fails at once, and because the
  // hint's length is needed for the context check below.
  if (hinted)
    if (int st = render_language_hint(m.tok, params->language, hint)) return static_cast<sonaro_status>(st);
  dump_init();
  if (!m.frontend) {
    engine_log(3, "qwen3_asr run: model has no MelFrontend");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  const int64_t t_mel = ggml_time_us();
  int32_t n_mels = 0, n_frames = 0;
  if (int st = m.frontend->compute(samples, static_cast<uint64_t>(n), s.features, n_mels, n_frames, s.n_threads, 0)) {
    engine_log(3, "qwen3_asr run: MelFrontend::compute failed (%s)", sonaro_status_string(static_cast<sonaro_status>(st)));
    return static_cast<sonaro_status>(st);
  }
  s.mel_us = ggml_time_us() - t_mel;
  if (dump_enabled()) {
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                  "frontend.mel.norm");
  }
  const EncoderChunkPlan plan = plan_encoder_chunks(n_frames, hp);
  if (plan.n_chunks <= 0) {
    engine_log(3, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
    return SONARO_ERR_GGUF_LOAD;
  }
  const int32_t n_ctx = effective_context(s, m);
  const int32_t T_enc = plan.T_enc;
  // The smallest possible prompt, without system content. It is summed in 64 bits because T_enc
  // alone may be near the 32-bit limit.
  const int64_t need = int64_t(T_enc) + kFixedPromptTokens + static_cast<int64_t>(hint.size());
  // Rejects the audio before the costly encoder pass unless need plus 256 reserved positions fit.
  // With n_ctx 1000, a need of 744 gives 999 and passes, while 745 gives 1000 and is refused.
  if (need + kReservedOutput - 1 >= n_ctx) {
    too_long(T_enc, static_cast<int32_t>(std::min<int64_t>(need, INT32_MAX)), n_ctx);
    return SONARO_ERR_AUDIO_TOO_LONG;
  }
  const int64_t t_enc_build = ggml_time_us();
  // The context and the scheduler must both exist before encode(), which builds its graph in one
  // and allocates through the other.
  if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) {
    engine_log(3, "qwen3_asr run: ggml_init for compute_ctx failed");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  if (!enc_dec::ensure_sched(s, m.plan.backends, "qwen3_asr")) return SONARO_ERR_BACKEND;
  EncodeTimes enc_times;
  if (sonaro_status st = encode(s, m, n_frames, plan, enc_times)) return st;
  s.encode_us = enc_times.total();
  const int64_t decode_start = ggml_time_us();

  std::vector<int32_t> content, ids;
  std::vector<int64_t> audio_pos;
  // The content may use what is left after the fixed part and the reserve. The check above ensures
  // this is not negative: with n_ctx 1000 and need 700 it is 44, and a full 44 tokens bring the
  // prompt to 744, which still passes the check below.
  if (int st = encode_prompt_text(m.tok, params, n_ctx - static_cast<int32_t>(need) - kReservedOutput, content))
    return static_cast<sonaro_status>(st);
  assemble_prompt(hp, m.chat, T_enc, content, hinted ? &hint : nullptr, ids, audio_pos);
  const int32_t T_prompt = static_cast<int32_t>(ids.size());
  // Placeholders are consecutive, so the first index is the prefix length. With 4 content tokens,
  // 50 audio rows and a 3-token hint, the prefix is 3 + 4 + 6 = 13, the prompt is 72 and the
  // suffix is 72 - 13 - 50 = 9.
  const int32_t prefix_len = static_cast<int32_t>(audio_pos.front());
  const int32_t suffix_len = T_prompt - prefix_len - T_enc;
  // Repeats the fit check on the real prompt length, now that the content is included.
  if (T_prompt + kReservedOutput - 1 >= n_ctx) {
    too_long(T_enc, T_prompt, n_ctx);
    return SONARO_ERR_AUDIO_TOO_LONG;
  }
  // The output limit is derived from the audio length first, then bounded using the room left
  // after the prompt; the cache window is sized from prompt plus that limit.
  const int32_t budget = lm_decode::audio_token_budget(T_enc, m.limits.frame_ms);
  const int32_t max_new = lm_decode::output_budget(budget, kReservedOutput, int64_t(n_ctx) - T_prompt);
  const int32_t window = lm_decode::cache_window(int64_t(T_prompt) + max_new, n_ctx);
  if (!lm_decode::ensure_cache(s.kv_cache, m.plan.primary, window, hp.n_kv_heads, hp.head_dim, hp.n_layers,
                               s.kv_type, &s.kv_cache_batched)) {
    engine_log(3,
               "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
               "memory. Lower sonaro_session_params.n_ctx or shorten the audio.",
               window, hp.n_kv_heads, hp.head_dim, hp.n_layers);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Read once, so the way the graph is built and the later tensor dumps follow the same setting.
  const bool dumping = dump_enabled();
  const lm_decode::LmDecoder dec = decoder(m.weights, hp);
  const PrefillGraph pg = lm_decode::build_prefill_graph(s.graph_ctx, dec, s.kv_cache, T_prompt, T_enc, prefix_len,
                                                         suffix_len, s.decoder_use_flash, !dumping);
  if (pg.graph == nullptr || pg.logits == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Prefill writes the first generated token into slot 0, and the step loop continues from it in
  // the same vector.
  std::vector<int32_t> tokens(1);
  lm_decode::PrefillTimes prefill;
  if (sonaro_status st = lm_decode::run_prefill(s, dec, pg, ids, s.audio_embeds.data(), &tokens[0], &prefill))
    return st;
  // Taken before the dumps, so with dumping on their time shows up in the step loop figures.
  const int64_t t_logits = ggml_time_us();
  if (dumping) {
    dump_tensor("dec.token_emb", pg.dump_token_emb, "dec.token_emb");
    dump_tensor("dec.audio_injected", pg.dump_injected, "dec.audio_injected");
    dump_tensor("dec.block.0.out", pg.dump_block0, "dec.block.0");
    if (pg.dump_block_last) dump_tensor(pg.dump_block_last->name, pg.dump_block_last, "dec.block.last");
    dump_tensor("dec.out_before_head", pg.dump_before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw", pg.logits, "dec.logits_raw");
  }

  // Steps: one graph built once, recomputed per token.
  const int32_t max_n_kv = std::min(window, s.kv_cache.n_ctx);
  lm_decode::StepTimes times;
  bool truncated = false, repeated = false;
  // Generation starts at position T_prompt, right after the prefilled tokens, and may not use more
  // than max_n_kv cache positions.
  if (sonaro_status st = lm_decode::run_steps(s, dec, s.kv_cache, max_n_kv, s.decoder_use_flash, T_prompt, max_new,
                                              hp.eos_id, tokens, &truncated, &repeated, &times))
    return st;
  const int64_t t_end = ggml_time_us();
  const Transcript t = parse_output(m.tok, tokens, hp.eos_id, hinted);
  s.decode_us = ggml_time_us() - decode_start;
  s.text = t.text;
  s.raw_text = t.raw;
  // When the output names no known language, the session's language is left as it was.
  if (!t.language.empty()) s.language = t.language;
  s.has_result = true;
  s.timestamp_kind = 0;
  ResultSegment seg;
  seg.text = t.text;
  // The single segment ends at the duration of the whole input, computed from the raw sample
  // count.
  seg.t1_ms = lm_decode::samples_to_ms(n, hp.sample_rate);
  s.segments.assign(1, seg);
  s.truncated = truncated;
  s.repeated = repeated;
  if (env_flag("SONARO_PERF_DEBUG")) {
    const int steps = times.steps;
    // Guards the averages when no step ran, for instance when nothing follows the first token.
    auto per = [&](int64_t us) { return steps > 0 ? ms(us) / steps : 0.0; };
    // Graph building is not timed directly; it is the remainder of the loop. A loop of 100 with 5
    // for set, 80 for compute and 10 for get leaves 5.
    const int64_t loop = t_end - t_logits, build = loop - times.set_us - times.compute_us - times.get_us;
    // The ctx_reset and sched_alloc rows are printed as constant zeros; any such time is part of
    // the graph_build remainder.
    engine_log(4,
               "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
               "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    "
               "%8.2f ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
               "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, %.2f "
               "ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  (%.3f ms/step)\n    "
               "sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f ms/step)\n    compute      %8.2f "
               "ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  ---\n  sum              %8.2f ms",
               ms(s.mel_us), ms(enc_times.build_us), ms(enc_times.compute_us), ms(enc_times.d2h_us),
               static_cast<int>(s.audio_embeds.size()),
               ms(t_logits - decode_start - prefill.compute_us - prefill.logits_us), ms(prefill.compute_us), T_prompt,
               ms(prefill.logits_us),
               hp.vocab_size, ms(loop), steps, per(loop), 0.0, 0.0, ms(build), per(build), 0.0, 0.0, ms(times.set_us),
               per(times.set_us), ms(times.compute_us), per(times.compute_us), ms(times.get_us), per(times.get_us),
               ms(s.mel_us + (t_end - t_enc_build)));
  }
  // Repetition takes precedence when both flags are set.
  return repeated ? SONARO_ERR_OUTPUT_REPETITION : truncated ? SONARO_ERR_OUTPUT_TRUNCATED : SONARO_OK;
}

}  // namespace sonaro::qwen3_asr
