/*
 * Transcribes several utterances together: mel features are computed in parallel, one padded
 * encoder graph covers the whole batch, and a batched decoder then produces the tokens. Where
 * batching does not apply or its buffers would grow too large, the whole batch goes through the
 * single-utterance run instead. Each such fallback happens before a result is stored, so the two
 * paths never mix their results. An unusable or overlong utterance keeps its own error status and
 * its place in the batch, and results are appended in input order.
 */
#include <algorithm>
#include <climits>
#include <cmath>

#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/enc_dec_run.h"
#include "run/lm_batch.h"
#include "run/lm_decode.h"
#include "run/parallel_for.h"

namespace sonaro::qwen3_asr {

namespace {

constexpr size_t kMiB = 1024 * 1024;
// Above this many bytes of batched mask or audio rows the batch runs serially.
constexpr int64_t kMaxBatchedBytes = int64_t(1) << 30;

// Starts out invalid with an argument error, so input that is null, empty or rejected by the
// front-end reports that without further handling. T counts audio tokens and P prompt tokens.
struct Utterance {
  int32_t status = SONARO_ERR_INVALID_ARGUMENT;
  bool valid = false;
  std::vector<float> features;
  int32_t frames = 0;
  EncoderChunkPlan plan;
  int32_t T = 0;
  std::vector<float> audio;
  std::vector<int32_t> prompt;
  int32_t P = 0;
  std::vector<int32_t> tokens;
};

sonaro_status serial(QwenAsrSession &s, const float *const *samples, const int *counts, int n,
                     const sonaro_run_params *p) {
  return run_batch_serial_driver(s, samples, counts, n, [&](const float *pcm, int count) { return run(&s, pcm, count, p); });
}

}  // namespace

sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *p) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<QwenAsrSession *>(session);
  const auto *mp = dynamic_cast<const QwenAsrModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  QwenAsrSession &s = *sp;
  const QwenAsrModel &m = *mp;
  const QwenAsrHParams &hp = m.hparams;
  if (!s.decoder_use_flash || n == 1 || dump_enabled()) return serial(s, samples, counts, n, p);
  dump_init();
  std::vector<int32_t> hint;
  const bool hinted = p != nullptr && p->language != nullptr && p->language[0] != '\0';
  if (hinted)
    if (int st = render_language_hint(m.tok, p->language, hint)) return static_cast<sonaro_status>(st);
  const int32_t L = effective_context(s, m);
  // R is the context left once the output reserve is taken out, and F is the prompt's cost apart
  // from audio and context text. An utterance's audio fits only if T is at most R - F.
  const int32_t R = L - kReservedOutput, F = kFixedPromptTokens + static_cast<int32_t>(hint.size());
  std::vector<int32_t> context;
  // The text is encoded once for all utterances, with no allowance for audio; whether it fits
  // beside each utterance's audio is checked later.
  if (encode_prompt_text(m.tok, p, std::max(0, R - F), context) != 0) return serial(s, samples, counts, n, p);

  // Front-ends in parallel.
  std::vector<Utterance> u(static_cast<size_t>(n));
  const int64_t t_mel = ggml_time_us();
  // Each call writes only its own element of u, so no locking is needed. A failed front-end still
  // returns true and leaves valid unset, which confines the failure to that utterance.
  parallel_for_all(n, s.n_threads >= 1 ? s.n_threads : default_thread_count(8), [&](int i) {
    Utterance &x = u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || counts[i] <= 0) return true;
    int32_t mels = 0, frames = 0;
    if (m.frontend->compute(samples[i], static_cast<uint64_t>(counts[i]), x.features, mels, frames, 1, 0) == 0) {
      x.frames = frames;
      x.valid = true;
    }
    return true;
  });
  const int64_t mel_us = ggml_time_us() - t_mel;
  // The largest chunk count sets the padded size for all; starting at 1 keeps the sizes above zero
  // when no utterance is usable.
  int32_t M = 1;
  for (int i = 0; i < n; ++i) {
    Utterance &x = u[static_cast<size_t>(i)];
    if (!x.valid) continue;
    x.plan = plan_encoder_chunks(x.frames, hp);
    if (x.plan.n_chunks <= 0) {
      x.valid = false;
      continue;
    }
    if (x.plan.T_enc > R - F) {
      engine_log(3,
                 "qwen3_asr run_batch: utterance %d input too long — %d audio tokens, at most %d fit the context with "
                 "the prompt and output. See sonaro_capabilities.max_audio_ms.",
                 i, x.plan.T_enc, R - F);
      x.status = SONARO_ERR_AUDIO_TOO_LONG;
      x.valid = false;
      continue;
    }
    x.T = x.plan.T_enc;
    M = std::max(M, x.plan.n_chunks);
  }
  const int32_t b = hp.n_window > 0 ? conv_out_len(2 * hp.n_window) : 0;
  // Batched sizes in 64 bits; beyond the bound the batch runs serially.
  const int64_t S = int64_t(M) * b;
  // The attention mask takes S * S floats per utterance. With S = 4096, 16 utterances come to
  // exactly the bound and still run batched; 17 run serially.
  if (S * S * n * 4 > kMaxBatchedBytes) return serial(s, samples, counts, n, p);

  int64_t enc_us = 0;
  const bool any_valid = std::any_of(u.begin(), u.end(), [](const Utterance &x) { return x.valid; });
  const int64_t t_enc = ggml_time_us();
  if (any_valid) {
    if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
    if (!enc_dec::ensure_sched(s, m.plan.backends, "qwen3_asr")) return SONARO_ERR_BACKEND;
    const size_t slot = static_cast<size_t>(hp.num_mel_bins) * (2 * hp.n_window);
    // Every utterance gets M slots, so number i starts at i * M * slot. Unused slots, and all
    // those of an invalid utterance, stay zero.
    std::vector<float> chunks(static_cast<size_t>(n) * M * slot, 0.0f);
    for (int i = 0; i < n; ++i)
      if (u[size_t(i)].valid)
        pack_chunks(u[size_t(i)].features.data(), u[size_t(i)].frames, u[size_t(i)].plan, hp,
                    chunks.data() + size_t(i) * M * slot);
    const int64_t t0 = ggml_time_us();
    std::vector<float> stem;
    if (sonaro_status st = run_subsample(s, m, chunks.data(), n * M, stem)) return st;
    BatchedEncoderGraph g;
    build_encoder_graph_batched(g, s.graph_ctx, m.weights, hp, M, n, s.encoder_use_flash);
    if (g.graph == nullptr || g.out == nullptr) return SONARO_ERR_GGUF_LOAD;
    if (!enc_dec::sched_alloc(s, g.graph, "qwen3_asr", __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.subsample_in, stem.data(), 0, stem.size() * sizeof(float));
    const std::vector<float> pos = sinusoid_positions(hp.enc_d_model, b, 10000.0);
    ggml_backend_tensor_set(g.pos_in, pos.data(), 0, pos.size() * sizeof(float));
    const size_t mask_n = static_cast<size_t>(S) * S * n;
    std::vector<float> mask(mask_n);
    for (int i = 0; i < n; ++i) {
      // Columns past the utterance's length are closed in every row, padding rows included: S = 4
      // and T = 2 gives 0, 0, -inf, -inf. An invalid utterance keeps one open column, because a
      // softmax over nothing but -inf yields NaN.
      const int64_t T = std::max<int32_t>(u[size_t(i)].valid ? u[size_t(i)].T : 0, 1);
      for (int64_t r = 0; r < S; ++r)
        for (int64_t c = 0; c < S; ++c) mask[(size_t(i) * S + r) * S + c] = c < T ? 0.0f : -INFINITY;
    }
    // ggml's flash attention takes its mask in half precision, so the values are converted before
    // the upload.
    if (s.encoder_use_flash) {
      std::vector<ggml_fp16_t> h(mask_n);
      ggml_fp32_to_fp16_row(mask.data(), h.data(), static_cast<int64_t>(mask_n));
      ggml_backend_tensor_set(g.mask_in, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
      ggml_backend_tensor_set(g.mask_in, mask.data(), 0, mask.size() * sizeof(float));
    }
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
    std::vector<float> out(static_cast<size_t>(hp.output_dim) * S * n);
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    for (int i = 0; i < n; ++i) {
      Utterance &x = u[size_t(i)];
      if (!x.valid) continue;
      const float *from = out.data() + size_t(i) * S * hp.output_dim;
      // Only the first T rows are real output; the padding after them is dropped here.
      x.audio.assign(from, from + size_t(x.T) * hp.output_dim);
    }
    enc_us = ggml_time_us() - t0;
  }
  (void)t_enc;

  // Prompts and the second fit check.
  int32_t P_max = 0, T_max = 0, A = 0;
  for (int i = 0; i < n; ++i) {
    Utterance &x = u[size_t(i)];
    if (!x.valid) continue;
    // With R - F = 1000 and 900 audio tokens, 100 context tokens fit; 101 send the whole batch
    // down the serial path, as the context text is shared.
    if (static_cast<int64_t>(context.size()) > std::max<int64_t>(0, int64_t(R) - (x.T + F)))
      return serial(s, samples, counts, n, p);
    std::vector<int64_t> audio_pos;
    assemble_prompt(hp, m.chat, x.T, context, hinted ? &hint : nullptr, x.prompt, audio_pos);
    x.P = static_cast<int32_t>(x.prompt.size());
    // The last value stands for the whole batch, so the text ahead of the audio must have the same
    // length in each prompt. All prompts are built from the same context and hint.
    A = static_cast<int32_t>(audio_pos.front());
    // A prompt of exactly L - kReservedOutput tokens still passes; one more is too long.
    if (x.P + kReservedOutput - 1 >= L) {
      engine_log(3,
                 "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the %d-token "
                 "context. See sonaro_capabilities.max_audio_ms.",
                 i, x.T, x.P - x.T, L);
      x.status = SONARO_ERR_AUDIO_TOO_LONG;
      x.valid = false;
      continue;
    }
    P_max = std::max(P_max, x.P);
    T_max = std::max(T_max, x.T);
  }
  // No utterance survived the checks, so each gets its own status and the decoder is not run.
  if (P_max == 0) {
    for (const Utterance &x : u) {
      SessionResult r;
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
    }
    return SONARO_OK;
  }
  // The first product grows with the square of the longest prompt: 23170 tokens stay within the
  // bound and 23171 exceed it.
  if (int64_t(P_max) * P_max * 2 > kMaxBatchedBytes || int64_t(hp.hidden_size) * P_max * n * 4 > kMaxBatchedBytes)
    return serial(s, samples, counts, n, p);

  // Every utterance decodes within the budget of the longest audio.
  const int32_t B = lm_decode::audio_token_budget(T_max, m.limits.frame_ms);
  // The room for output is measured from the longest prompt, so the shared budget fits the context
  // for every utterance.
  const int32_t G = lm_decode::output_budget(B, kReservedOutput, int64_t(L) - P_max);
  std::vector<lm_decode::BatchPrompt> prompts(static_cast<size_t>(n));
  int V = 0;
  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[size_t(i)];
    lm_decode::BatchPrompt &q = prompts[size_t(i)];
    // An invalid utterance stays as an inactive entry, which keeps prompts and results on the same
    // index as the input.
    if (!x.valid) continue;
    q.active = true;
    q.prompt = x.prompt;
    q.audio_at = A;
    q.T_audio = x.T;
    // Borrowed from u, which must stay unchanged until decode_batch returns.
    q.audio = x.audio.data();
    q.budget = G;
    ++V;
  }
  // The cache and its recorded sizes are passed as pointers into the session, so changes made
  // through them outlast this call.
  const lm_decode::BatchCache cache{&s.kv_cache_batched, &s.batched_kv_n_seq, &s.batched_kv_n_ctx, m.plan.primary,
                                    hp.n_kv_heads, hp.head_dim, hp.n_layers, s.kv_type, &s.kv_cache,
                                    m.file_bytes};
  lm_decode::BatchOutcome done;
  if (sonaro_status st = lm_decode::decode_batch(s, m.plan.backends, decoder(m.weights, hp), cache, prompts, L,
                                                 hp.eos_id, s.decoder_use_flash, done))
    return st;
  const std::vector<std::vector<int32_t>> &tokens = done.tokens;
  const std::vector<uint8_t> &reasons = done.reasons;
  const causal_lm::BatchDecodeCounters &counters = done.counters;
  const int64_t prefill_us = done.prefill_us;

  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[size_t(i)];
    SessionResult r;
    if (!x.valid) {
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    finish_utterance(r, m, tokens[size_t(i)], hinted, counts[i]);
    // A missing reason counts as 0, a normal end. Reasons 1 and 2 set an error status and mark the
    // session truncated, but the result has already been filled from the tokens.
    const uint8_t why = i < static_cast<int>(reasons.size()) ? reasons[size_t(i)] : 0;
    r.status = why == 1 ? SONARO_ERR_OUTPUT_TRUNCATED : why == 2 ? SONARO_ERR_OUTPUT_REPETITION : SONARO_OK;
    if (why != 0) s.truncated = true;
    // The phases ran once for the batch, so their time is split evenly: 90 ms over 3 decoded
    // utterances is reported as 30 ms each.
    r.mel_us = mel_us / std::max(V, 1);
    r.encode_us = enc_us / std::max(V, 1);
    r.decode_us = static_cast<int64_t>(counters.elapsed_us) / std::max(V, 1);
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("SONARO_PERF_DEBUG")) {
    const double loop = static_cast<double>(counters.elapsed_us) / 1000.0;
    engine_log(4,
               "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d groups=%d (all phases batched x%d)\n  enc_pass=%.1fms "
               "(mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched graph: "
               "build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
               n, V, done.max_n_kv, counters.steps, done.groups, done.group_size, (mel_us + enc_us) / 1000.0,
               mel_us / 1000.0, enc_us / 1000.0, prefill_us / 1000.0, loop, counters.steps > 0 ? loop / counters.steps : 0.0);
  }
  return SONARO_OK;
}

}  // namespace sonaro::qwen3_asr
