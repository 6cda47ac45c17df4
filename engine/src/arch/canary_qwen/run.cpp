/*
 * Sets up a decoding session and turns one utterance into text: mel features, encoder, prompt,
 * prefill, then token-by-token steps. The encoder leaves its projected rows in the session's host
 * buffer, and their count sizes the prompt, the output budget and the key/value cache, so encoding
 * has to finish before any of these is computed. The text, its segment and the outcome flags end
 * up in the session, which also owns the caches.
 */
#include <algorithm>
#include <string>

#include "arch/canary_qwen/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"
#include "run/lm_graphs.h"

namespace sonaro::canary_qwen {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr const char *kOwner = "canary_qwen";

// With SONARO_PERF_DEBUG: the decode's figures, one line each, and the spread of the
// per-step compute times when a step ran.
void log_profile(int32_t T_prompt, int32_t max_n_kv, bool flash, const lm_decode::PrefillTimes &prefill,
                 const lm_decode::StepTimes &t) {
  if (!env_flag("SONARO_PERF_DEBUG")) return;
  engine_log(4, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt, max_n_kv, t.steps,
             flash ? 1 : 0);
  engine_log(4, "[profile_decode] prefill_compute=%.2f ms", prefill.compute_us / 1000.0);
  engine_log(4, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
             t.set_us / 1000.0, t.compute_us / 1000.0, t.get_us / 1000.0);
  // The lines below divide by the step count and read front() and back(), so zero steps or an
  // empty list has to stop here.
  if (t.steps < 1 || t.compute_each_us.empty()) return;
  std::vector<int64_t> each = t.compute_each_us;
  std::sort(each.begin(), each.end());
  const size_t last = each.size() - 1;
  // Picks a percentile from the sorted times by truncating (steps - 1) * q to an index: 100 steps
  // at q = 0.99 give 98.01, so entry 98. The clamp keeps the index inside the list if it holds
  // fewer entries than steps.
  auto at = [&](double q) { return each[std::min(last, static_cast<size_t>(static_cast<double>(t.steps - 1) * q))] / 1000.0; };
  engine_log(4, "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
             t.compute_us / 1000.0 / t.steps, at(0.5), at(0.9), at(0.99), each.front() / 1000.0, each.back() / 1000.0);
  engine_log(4, "[profile_decode] per-step input_set ms: mean=%.3f", t.set_us / 1000.0 / t.steps);
  engine_log(4, "[profile_decode] per-step argmax_get ms: mean=%.3f", t.get_us / 1000.0 / t.steps);
}

}  // namespace

// Also runs when init_context deletes a session whose first cache failed, so kv_free meets a
// batched cache that was never set up.
CanaryQwenSession::~CanaryQwenSession() {
  causal_lm::kv_free(kv_cache);
  causal_lm::kv_free(kv_cache_batched);
}

int32_t effective_context(const CanaryQwenSession &s, const CanaryQwenModel &m) {
  return lm_decode::effective_context(s.n_ctx, m.hparams.max_position_embeddings);
}

// The locator ids form one contiguous block starting at the prefix length, which is how run()
// describes them to the prefill graph. A prefix of 5, 3 audio rows and a suffix of 4 give 12 ids,
// with the locators at 5 to 7.
std::vector<int32_t> build_prompt(const CanaryQwenModel &m, int32_t T_audio) {
  std::vector<int32_t> ids = m.prompt_prefix;
  // A negative count cast to size_t would become enormous, so it is raised to zero first.
  ids.insert(ids.end(), static_cast<size_t>(std::max(T_audio, 0)), m.hparams.audio_locator_id);
  ids.insert(ids.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
  return ids;
}

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // Comparing the arch pointer is what makes the static_cast below valid. *out is written on
  // success alone.
  if (model == nullptr || model->arch != &kCanaryQwenOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *m = static_cast<CanaryQwenModel *>(model);
  auto *s = new CanaryQwenSession;
  enc_dec::init_session(*s, model, params, m->plan.primary_kind);
  // The encoder computes its attention explicitly unless an override asks for flash.
  s->enc_flash = false;
  s->dec_flash = true;
  // Has to follow the two defaults above, which would otherwise overwrite the overrides.
  apply_flash_overrides(&s->enc_flash, &s->dec_flash);
  if (!lm_decode::init_session_cache(s->kv_cache, m->plan.primary, m->decoder, s->kv_type)) {
    delete s;
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  *out = s;
  return SONARO_OK;
}

// Supplies two callbacks, one that builds the graph and one that dumps its taps, and leaves
// allocation, compute and the copy to host memory to encode_to_host.
sonaro_status encode(CanaryQwenSession &s, const CanaryQwenModel &m, int32_t n_frames, int32_t *T_audio) {
  const CanaryQwenHParams &hp = m.hparams;
  const CanaryQwenWeights &w = m.weights;
  auto build = [&](ggml_context *ctx, int frames, int32_t kv_type, bool flash) {
    enc_dec::EncoderDesc d;
    d.pre = w.pre;
    // The descriptor points into the model's own weights, so the model has to outlive the graph
    // built from it.
    d.blocks = &w.blocks;
    d.proj_w = w.proj_w;
    d.proj_b = w.proj_b;
    d.d_model = hp.enc_d_model;
    d.n_heads = hp.enc_n_heads;
    d.conv_kernel = hp.conv_kernel;
    d.subsampling_factor = hp.subsampling_factor;
    d.num_mels = hp.num_mels;
    enc_dec::EncoderStyle style;
    style.owner = kOwner;
    // The subsampling's depthwise stages take the direct kernel, channels innermost.
    style.pre_encode_direct_dw = true;
    style.native_name = "enc.final";
    style.native_transposed = true;
    style.final_name = "perception.proj.out";
    return enc_dec::build_encoder_graph(ctx, d, style, frames, kv_type, flash, m.backend_name.c_str());
  };
  auto dump_taps = [&](const enc_dec::EncoderGraph &eg) {
    if (eg.tap_pre_encode) dump_tensor("enc.pre_encode.out", eg.tap_pre_encode, "encoder.pre_encode");
    if (eg.tap_block0) dump_tensor("enc.block.0.out", eg.tap_block0, "encoder.block0");
    const int32_t nl = hp.enc_n_layers;
    // With 32 layers this names block 16 and the next test block 31. With a single layer both
    // indices are 0 and both are skipped, since block 0 is dumped above.
    if (eg.tap_block_mid && nl / 2 > 0)
      dump_tensor(("enc.block." + std::to_string(nl / 2) + ".out").c_str(), eg.tap_block_mid, "encoder.block_mid");
    if (eg.tap_block_last && nl - 1 > 0)
      dump_tensor(("enc.block." + std::to_string(nl - 1) + ".out").c_str(), eg.tap_block_last, "encoder.block_last");
    if (eg.tap_native) dump_tensor("enc.final", eg.tap_native, "encoder.final");
    dump_tensor("perception.proj.out", eg.tap_final, "perception.proj.out");
  };
  return enc_dec::encode_to_host(s, kOwner, m.plan.backends, hp.enc_d_model, build, n_frames, dump_taps, T_audio);
}

// Every early return comes before the text is stored. A truncated or repeating output is
// different: its text is stored first and the status returned afterwards, so the caller can still
// read it.
sonaro_status run(sonaro_session *session, const float *samples, int n, const sonaro_run_params *params) {
  (void)params;  // the prompt is fixed: no option of the run changes it
  if (samples == nullptr || n < 1 || session == nullptr || session->model == nullptr)
    return SONARO_ERR_INVALID_ARGUMENT;
  // The casts reject a session or model of another architecture, and the next test makes sure the
  // front-end dereferenced below exists.
  auto *sp = dynamic_cast<CanaryQwenSession *>(session);
  const auto *mp = dynamic_cast<const CanaryQwenModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  CanaryQwenSession &s = *sp;
  const CanaryQwenModel &m = *mp;
  const CanaryQwenHParams &hp = m.hparams;
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  int32_t n_frames = 0;
  if (sonaro_status st = enc_dec::compute_features(s, *m.frontend, kOwner, samples, n, hp.subsampling_factor,
                                                   hp.pos_emb_max_len, m.caps.max_audio_ms, &n_frames))
    return st;
  int32_t T_audio = 0;
  if (sonaro_status st = encode(s, m, n_frames, &T_audio)) return st;

  const std::vector<int32_t> ids = build_prompt(m, T_audio);
  const int32_t T_prompt = static_cast<int32_t>(ids.size());
  const int32_t prefix_len = static_cast<int32_t>(m.prompt_prefix.size());
  const int32_t suffix_len = static_cast<int32_t>(m.prompt_suffix.size());
  const int32_t n_ctx = effective_context(s, m);
  // The sum is taken in 64 bits so that a long prompt cannot wrap. With a 4096-token context and a
  // 4000-token prompt, the run goes on if the reserve is at most 96.
  if (int64_t(T_prompt) + kOutputReserve > n_ctx) {
    engine_log(3,
               "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
               "%d-token context (need %d). Shorten the audio (see sonaro_capabilities.max_audio_ms) or split it into "
               "segments.",
               T_audio, prefix_len + suffix_len, n_ctx, T_prompt + kOutputReserve);
    return SONARO_ERR_AUDIO_TOO_LONG;
  }
  // The check above guarantees that the room passed as the last argument is at least
  // kOutputReserve.
  const int32_t budget = lm_decode::output_budget(lm_decode::audio_token_budget(T_audio, m.limits.frame_ms),
                                                  kOutputReserve, int64_t(n_ctx) - T_prompt);
  // The cache is sized from what this prompt and its budget need, with the context as the limit.
  const int32_t cap = lm_decode::cache_window(int64_t(T_prompt) + budget, n_ctx);
  if (!lm_decode::ensure_cache(s.kv_cache, m.plan.primary, cap, hp.n_kv_heads, hp.head_dim, hp.n_layers, s.kv_type,
                               &s.kv_cache_batched)) {
    // The n_ctx printed here is the window asked for, not the session's whole context.
    engine_log(3,
               "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
               "memory. Lower sonaro_session_params.n_ctx or shorten the audio.",
               cap, hp.n_kv_heads, hp.head_dim, hp.n_layers);
    return SONARO_ERR_OUT_OF_MEMORY;
  }

  // The decode time starts after the encoder and the cache setup, and is taken before the tokens
  // are turned into text.
  const int64_t decode_start = ggml_time_us();
  // The prefill graph is built in s.graph_ctx, so the context must be ready before
  // build_prefill_graph.
  if (!enc_dec::ensure_compute_ctx(s, 32 * kMiB)) {
    engine_log(3, "canary_qwen run: prefill compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Read once, so that the graph build and the tap dump below agree on whether this run dumps.
  const bool dumping = dump_enabled();
  const lm_decode::PrefillGraph pg = lm_decode::build_prefill_graph(s.graph_ctx, m.decoder, s.kv_cache, T_prompt,
                                                                    T_audio, prefix_len, suffix_len, s.dec_flash,
                                                                    !dumping);
  if (pg.graph == nullptr || pg.logits == nullptr) return SONARO_ERR_GGUF_LOAD;
  // The one slot receives the first generated token from the prefill; run_steps carries on with
  // the same vector.
  std::vector<int32_t> tokens(1);
  lm_decode::PrefillTimes prefill;
  if (sonaro_status st = lm_decode::run_prefill(s, m.decoder, pg, ids, s.enc_host.data(), &tokens[0], &prefill))
    return st;
  // The prompt now fills the first T_prompt cache positions. The steps must see this, or they
  // would write over the prompt's rows.
  s.kv_cache.n_past = s.kv_cache.n_past2 = T_prompt;
  if (dumping) {
    const std::pair<ggml_tensor *, const char *> taps[] = {
        {pg.dump_token_emb, "decoder.token_emb"}, {pg.dump_injected, "decoder.audio_injected"},
        {pg.dump_block0, "decoder.block0"},       {pg.dump_block_mid, "decoder.block_mid"},
        {pg.dump_block_last, "decoder.block_last"}, {pg.dump_before_head, "decoder.out_before_head"},
        {pg.logits, "decoder.logits.gen0"}};
    for (const auto &[t, stage] : taps)
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, stage);
  }
  // The cache may differ in size from the window asked for: a window of 600 in a cache of 1024
  // gives 600, and in a cache of 512 gives 512.
  const int32_t max_n_kv = std::min(cap, s.kv_cache.n_ctx);
  lm_decode::StepTimes times;
  bool truncated = false, repeated = false;
  if (sonaro_status st = lm_decode::run_steps(s, m.decoder, s.kv_cache, max_n_kv, s.dec_flash, T_prompt, budget,
                                              hp.eos_id, tokens, &truncated, &repeated, &times))
    return st;
  log_profile(T_prompt, max_n_kv, s.dec_flash, prefill, times);
  // Drops one trailing end token: {5, 9, eos} keeps 2. If the end token is the sole output, the
  // text is empty; an output cut short keeps all its tokens.
  const size_t kept = !tokens.empty() && tokens.back() == hp.eos_id ? tokens.size() - 1 : tokens.size();
  s.decode_us = ggml_time_us() - decode_start;
  s.text = m.tok.decode(tokens.data(), static_cast<int32_t>(kept));
  s.raw_text = s.text;
  s.has_result = true;
  s.timestamp_kind = 0;
  ResultSegment seg;
  seg.text = s.text;
  // The segment ends where the audio does: 32000 samples at 16 kHz give 2000 ms, whatever the text
  // says.
  seg.t1_ms = lm_decode::samples_to_ms(n, hp.sample_rate);
  s.segments.assign(1, seg);
  s.truncated = truncated;
  s.repeated = repeated;
  // Repetition wins when both flags are set.
  return repeated ? SONARO_ERR_OUTPUT_REPETITION : truncated ? SONARO_ERR_OUTPUT_TRUNCATED : SONARO_OK;
}

}  // namespace sonaro::canary_qwen
