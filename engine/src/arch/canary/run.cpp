/*
 * Runs one transcription on a session: audio becomes mel features, the encoder turns them into T
 * frames, and the decoder produces tokens from a prompt. The session carries the state between
 * stages, namely the encoder output, the key/value cache, the scheduler and the result. The order
 * is fixed: the cross-attention entries must be filled before the prompt pass, and the prompt pass
 * must fill the self-attention entries and pick the first token before greedy decoding goes on.
 * When tensor dumping is on, the prompt pass returns full logits instead of just the chosen token.
 */
#include "arch/canary/prompt.h"
#include "arch/canary/session.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <limits>
#include <set>
#include <string>

#include "config/switches.h"
#include "core/log.h"
#include "core/teardown.h"
#include "dump/dump.h"
#include "run/greedy_decode.h"

namespace sonaro::canary {

namespace {

constexpr size_t kMiB = 1024 * 1024;

}  // namespace

// The log flag decides whether the shared helper gets a name or null.
bool ensure_sched(CanarySession &s, const CanaryModel &m, bool log) {
  return enc_dec::ensure_sched(s, m.plan.backends, log ? "canary" : nullptr);
}

namespace {

using enc_dec::read_i32;
using enc_dec::set_i32;

// Takes the caller's line number, so a failed allocation can be traced to its call.
bool alloc(CanarySession &s, ggml_cgraph *graph, int line) { return enc_dec::sched_alloc(s, graph, "canary", line); }

struct DecodeOutcome {
  bool repeated = false;
};

}  // namespace


sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // Comparing the descriptor first is what makes the static_cast below valid, since only canary
  // models carry kCanaryOps.
  if (model == nullptr || model->arch != &kCanaryOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = new CanarySession;
  enc_dec::init_session(*s, model, params, static_cast<CanaryModel *>(model)->plan.primary_kind);
  *out = s;
  return SONARO_OK;
}

namespace {

// Publishes the tokens decoded so far as the session's result.
void finish_run(CanarySession &s, int64_t decode_start, const std::vector<int32_t> &tokens, const CanaryModel &m,
                const sonaro_run_params *p, const std::vector<int32_t> &prefix) {
  s.decode_us = ggml_time_us() - decode_start;
  // With no tokens the text and has_result stay as they are; only the decode time is recorded.
  if (tokens.empty()) return;
  s.text = final_text(m.tok, tokens, p != nullptr && p->keep_special_tokens != 0);
  ResultSegment seg;
  seg.text = s.text;
  s.segments.push_back(seg);
  // raw_text covers the transcript prefix and the new tokens, while text holds only the new ones.
  std::vector<int32_t> all = prefix;
  all.insert(all.end(), tokens.begin(), tokens.end());
  s.raw_text = m.tok.decode(all.data(), static_cast<int32_t>(all.size()));
  s.timestamp_kind = 0;
  s.has_result = true;
}

// Encodes the session's mel features into s.enc_host; T' in *T_out.
sonaro_status encode(CanarySession &s, const CanaryModel &m, int32_t n_frames, int32_t *T_out) {
  const CanaryHParams &hp = m.hparams;
  // The shared encoder pass calls this back with the frame count, element type and attention
  // variant it has settled on.
  auto build = [&](ggml_context *ctx, int frames, int32_t kv_type, bool flash) {
    return build_encoder_graph(ctx, m.weights, hp, frames, kv_type, flash, m.backend_name.c_str());
  };
  auto dump_taps = [&](const EncoderGraph &eg) {
    if (eg.tap_pre_encode) dump_tensor("enc.pre_encode.out", eg.tap_pre_encode, "encoder.pre_encode");
    if (eg.tap_block0) dump_tensor("enc.block.0.out", eg.tap_block0, "encoder.block0.out");
    const int32_t nl = hp.enc_n_layers;
    // Dumps the middle and last blocks: 8 and 16 for a 17-layer encoder. Index 0 is skipped
    // because block 0 is already dumped above.
    for (int32_t i : {nl / 2, nl - 1}) {
      ggml_tensor *t = i == nl / 2 ? eg.tap_block_mid : eg.tap_block_last;
      if (t == nullptr || i == 0) continue;
      const std::string name = "enc.block." + std::to_string(i) + ".out";
      const std::string stage = "encoder.block" + std::to_string(i) + ".out";
      dump_tensor(name.c_str(), t, stage.c_str());
    }
    if (eg.tap_native) dump_tensor("enc.native", eg.tap_native, "encoder.native_out");
    dump_tensor("enc.final", eg.tap_final, "encoder.final");
  };
  return enc_dec::encode_to_host(s, "canary", m.plan.backends, hp.enc_d_model, build, n_frames, dump_taps, T_out);
}

}  // namespace

sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *p) {
  if (pcm == nullptr || n_samples < 1 || session == nullptr || session->model == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<CanarySession *>(session);
  const auto *mp = dynamic_cast<const CanaryModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  CanarySession &s = *sp;
  const CanaryModel &m = *mp;
  const CanaryHParams &hp = m.hparams;
  // An abort requested earlier ends the run before any work is done.
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  if (!m.frontend) {
    engine_log(3, "canary run: model has no MelFrontend");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  int32_t n_frames = 0;
  if (sonaro_status st = enc_dec::compute_features(s, *m.frontend, "canary", pcm, n_samples, hp.subsampling_factor,
                                                   hp.pos_emb_max_len, m.caps.max_audio_ms, &n_frames))
    return st;
  // T is the encoder length after subsampling. It sizes the cross-attention cache and enters the
  // token budget.
  int32_t T = 0;
  if (sonaro_status st = encode(s, m, n_frames, &T)) return st;

  PromptChoice choice;
  if (int st = choose_prompt_inputs(hp, p, true, choice)) return static_cast<sonaro_status>(st);
  std::vector<int32_t> prefix, prompt;
  if (hp.prompt_format == "canary2") {
    // The prefix is text in the output language, so it is encoded for the target and not for the
    // spoken language.
    if (int st = tokenize_prefix(m, p != nullptr ? p->transcript_prefix : nullptr, choice.target.c_str(), prefix))
      return static_cast<sonaro_status>(st);
    prompt = build_canary2_prompt(m, hp, choice.source_id, choice.target_id, choice.pnc, prefix);
  } else if (hp.prompt_format == "canary") {
    prompt = build_canary_prompt(hp, choice.source_id, choice.target_id, choice.task.c_str(), choice.pnc);
  }
  // An empty prompt means that the model lacks a needed token or that the format matched neither
  // branch.
  if (prompt.empty()) {
    engine_log(3, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  const int32_t X = static_cast<int32_t>(prompt.size());
  const int32_t n_ctx_eff = effective_context(hp, s.n_ctx);
  if (X > n_ctx_eff) {
    engine_log(3,
               "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the transcript "
               "prefix or raise sonaro_session_params.n_ctx",
               X, n_ctx_eff);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  // A cache is reused for the same encoder length when it is a single-sequence cache
  // that holds the prompt; anything else is made anew.
  const bool reuse = s.cache.buffer != nullptr && s.cache.T_enc == T && s.cache.n_seq == 1 && s.cache.n_ctx >= X;
  if (reuse) {
    // The self-attention entries are dropped by rewinding n_past, and the cross-attention entries
    // are marked stale because they belong to the previous audio.
    s.cache.n_past = 0;
    s.cache.cross_ready = false;
  } else {
    // The old cache is freed first, so that both do not occupy memory at once.
    kv_cache_free(s.cache);
    // A session kv_type of 1 selects cache type 0, F32 elements; any other value selects type 1,
    // F16.
    if (!kv_cache_init(s.cache, m.backend, n_ctx_eff, T, hp.dec_d_model, hp.dec_n_layers, s.kv_type == 1 ? 0 : 1)) {
      engine_log(3,
                 "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of memory. "
                 "Lower sonaro_session_params.n_ctx or shorten the audio.",
                 n_ctx_eff, T, hp.dec_d_model, hp.dec_n_layers);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }
  const int64_t decode_start = ggml_time_us();
  // Projects the encoder output into the cross-attention keys and values once, so later decoder
  // passes can read them from the cache.
  if (sonaro_status st = enc_dec::cross_kv_pass(s, decoder_desc(m.weights, hp), T, "canary")) return st;
  // Prompt pass.
  if (!ensure_compute_ctx(s, 4 * kMiB)) {
    engine_log(3, "canary run: decoder-prompt compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const bool dumping = dump_enabled();
  int32_t first = 0;
  {
    // Feeds all X prompt tokens in one pass with nothing cached before them. The graph reduces the
    // scores to a token itself unless dumping needs the full logits.
    DecoderGraph dg = build_decoder_graph_kv(s.graph_ctx, m.weights, hp, s.cache, X, 0, T, !dumping, s.dec_flash);
    if (dg.logits == nullptr || dg.graph == nullptr) {
      engine_log(3, "canary run: build_decoder_graph_kv (prompt) failed");
      return SONARO_ERR_GGUF_LOAD;
    }
    if (!alloc(s, dg.graph, __LINE__)) {
      engine_log(3, "canary run: decoder-prompt graph allocation failed — out of memory.");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    std::vector<int32_t> pos(static_cast<size_t>(X));
    for (int32_t i = 0; i < X; ++i) pos[static_cast<size_t>(i)] = i;
    // Inputs can be written only after the allocation above, which gives the graph's tensors their
    // memory.
    ggml_backend_tensor_set(dg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(dg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    // A single token has nothing after it to hide, so the mask is needed only from two tokens on.
    if (X >= 2 && dg.causal_mask != nullptr) {
      // Row i is the token that attends and column j the one attended to. A value of -1e9 drives
      // the softmax weight to practically zero. For X = 3, row 1 is {0, 0, -1e9}: the token sees
      // itself and the one before it, but not the next.
      std::vector<float> mask(static_cast<size_t>(X) * X, -1e9f);
      for (int32_t i = 0; i < X; ++i)
        for (int32_t j = 0; j <= i; ++j) mask[static_cast<size_t>(i) * X + j] = 0.0f;
      ggml_backend_tensor_set(dg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, dg.graph);
    if (cs != GGML_STATUS_SUCCESS) {
      engine_log(3, "canary run: decoder prompt compute failed (%d)", static_cast<int>(cs));
      return SONARO_ERR_BACKEND;
    }
    const int L = hp.dec_n_layers;
    // The set merges equal indices: four layers give 0, 2 and 3, while a single layer gives just
    // 0.
    std::set<int> tapped = {0, L / 2, L - 1};
    for (int l : tapped) {
      // The tap arrays are indexed by layer and bounded by kMaxLayerTaps, so deeper layers are
      // left out.
      if (l < 0 || l >= kMaxLayerTaps) continue;
      const std::string n = std::to_string(l);
      if (dg.tap_self_attn[l])
        dump_tensor(("dec.layer." + n + ".self_attn.out").c_str(), dg.tap_self_attn[l],
                    ("decoder.layer" + n + ".self_attn").c_str());
      if (dg.tap_cross_attn[l])
        dump_tensor(("dec.layer." + n + ".cross_attn.out").c_str(), dg.tap_cross_attn[l],
                    ("decoder.layer" + n + ".cross_attn").c_str());
      if (dg.tap_ffn[l])
        dump_tensor(("dec.layer." + n + ".ffn.out").c_str(), dg.tap_ffn[l], ("decoder.layer" + n + ".ffn").c_str());
    }
    if (dumping) {
      dump_tensor("dec.logits_raw", dg.logits_raw, "decoder.logits");
      const int64_t V = dg.logits->ne[0];
      std::vector<float> lp(static_cast<size_t>(ggml_nelements(dg.logits)));
      ggml_backend_tensor_get(dg.logits, lp.data(), 0, lp.size() * sizeof(float));
      // Only the scores after the last prompt token predict the first new one. With X = 5 and V =
      // 1000 that row starts at element 4000.
      first = enc_dec::host_argmax(lp.data() + static_cast<size_t>(X - 1) * V, V);
    } else {
      first = read_i32(dg.argmax);
    }
  }
  // The cache now holds the prompt, so the next token goes to position X.
  s.cache.n_past = X;
  // Must come before finish_run(), which appends its segment to the session's list.
  reset_result(s);
  const int32_t max_new = token_budget(T, m.limits.frame_ms, s.cache.n_ctx, X);
  std::vector<int32_t> tokens;
  // Decoding starts from the token the prompt pass chose and stops at eos_id or after max_new
  // tokens.
  const sonaro_status st = enc_dec::decode_greedy(s, decoder_desc(m.weights, hp), m.plan.primary_kind, T, X, first,
                                                  max_new, hp.eos_id, "canary", tokens);
  // Called whatever the status is, so the tokens decoded before a failure are still published
  // along with the error.
  finish_run(s, decode_start, tokens, m, p, prefix);
  return st;
}

}  // namespace sonaro::canary
