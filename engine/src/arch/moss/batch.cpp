#include <algorithm>

#include "arch/moss/decoder.h"
#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "arch/moss/run.h"
#include "arch/moss/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"

namespace sonaro::moss {

namespace {

constexpr size_t kMiB = 1024 * 1024;

struct Utterance {
  int32_t status = SONARO_ERR_INVALID_ARGUMENT;
  bool valid = false;
  std::vector<float> audio;
  int32_t T = 0;
  std::vector<int32_t> prompt, positions;
  int32_t P = 0;
  int64_t mel_us = 0, encode_us = 0;
};

sonaro_status run_batch_serial(MossSession &s, const float *const *samples, const int *counts, int n,
                               const sonaro_run_params *p) {
  return run_batch_serial_driver(s, samples, counts, n, [&](const float *pcm, int count) { return run(&s, pcm, count, p); });
}

}  // namespace

sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *p) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<MossSession *>(session);
  const auto *mp = dynamic_cast<const MossModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  MossSession &s = *sp;
  const MossModel &m = *mp;
  const MossHParams &hp = m.hparams;
  if (!s.decoder_use_flash || n == 1 || dump_enabled()) return run_batch_serial(s, samples, counts, n, p);
  const int32_t L = lm_decode::effective_context(s.n_ctx, hp.max_position_embeddings);
  const int32_t R = L - kReservedOutput;
  const int32_t fixed = static_cast<int32_t>(hp.prompt_prefix.size() + hp.prompt_suffix.size());
  std::vector<int32_t> suffix;
  int32_t H_terms = 0;
  if (build_hotword_suffix(m, p, R - fixed, suffix, &H_terms) != 0) return run_batch_serial(s, samples, counts, n, p);
  // Fit checks before any encoding, with the token count the encoder will give.
  const int32_t chunk_limit = causal_lm::prefill_chunk_size();
  for (int i = 0; i < n; ++i) {
    if (samples[i] == nullptr || counts[i] < 1) continue;
    const int64_t T = recording_token_count(counts[i], hp);
    if (T > INT32_MAX / 2) return run_batch_serial(s, samples, counts, n, p);
    std::vector<int32_t> ids, pos;
    build_prompt_tokens(hp, static_cast<int32_t>(T), ids, pos, &suffix);
    const int64_t P = static_cast<int64_t>(ids.size());
    const int64_t room = std::max<int64_t>(0, R - (P - static_cast<int64_t>(suffix.size()) + hp.prompt_suffix.size()));
    if (room < H_terms) return run_batch_serial(s, samples, counts, n, p);
    if (P > chunk_limit) {
      engine_log(4,
                 "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so prefill "
                 "can chunk",
                 i, static_cast<size_t>(P), chunk_limit);
      return run_batch_serial(s, samples, counts, n, p);
    }
  }
  dump_init();
  std::vector<Utterance> u(static_cast<size_t>(n));
  int32_t P_max = 0, T_max = 0;
  for (int i = 0; i < n; ++i) {
    Utterance &x = u[size_t(i)];
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    if (samples[i] == nullptr || counts[i] < 1) continue;
    const sonaro_status st =
        encode(s, m, samples[i], counts[i], false, x.audio, &x.T, &x.mel_us, &x.encode_us);
    if (st != SONARO_OK) {
      x.status = st;
      continue;
    }
    build_prompt_tokens(hp, x.T, x.prompt, x.positions, &suffix);
    x.P = static_cast<int32_t>(x.prompt.size());
    if (int64_t(x.P) + kReservedOutput - 1 >= L) {
      x.status = SONARO_ERR_AUDIO_TOO_LONG;
      continue;
    }
    x.valid = true;
    P_max = std::max(P_max, x.P);
    T_max = std::max(T_max, x.T);
  }
  if (P_max == 0) {
    for (const Utterance &x : u) {
      SessionResult r;
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
    }
    return SONARO_OK;
  }
  const int32_t G = std::max(0, token_budget(L, P_max, T_max));
  const int32_t K = lm_decode::cache_window(int64_t(P_max) + G, L);
  if (!lm_decode::ensure_batched_cache(s.kv_cache_batched, s.batched_kv_n_seq, s.batched_kv_n_ctx, m.plan.primary, K,
                                       n, hp.n_kv_heads, hp.head_dim, hp.n_layers, s.kv_type)) {
    engine_log(3, "moss run_batch: batched KV allocation failed");
    return SONARO_ERR_OUT_OF_MEMORY;
  }

  // Prefill.
  const int64_t t_decode = ggml_time_us();
  if (!enc_dec::ensure_compute_ctx(s, 32 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  lm_decode::BatchedPrefillGraph pg;
  lm_decode::build_prefill_graph_batched(pg, s.graph_ctx, m.weights.decoder, s.kv_cache_batched, P_max,
                                         std::max(1, T_max), n, s.decoder_use_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::ensure_sched(s, m.plan.backends, "moss")) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, pg.graph, "moss", __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  {
    const size_t rows = size_t(P_max) * n, Hd = size_t(hp.hidden_size);
    std::vector<int32_t> ids(rows, 0), last(static_cast<size_t>(n), 0), positions(static_cast<size_t>(P_max));
    std::vector<float> audio(rows * Hd, 0.0f), keep(rows, 1.0f);
    std::vector<int64_t> kv(rows);
    for (int32_t j = 0; j < P_max; ++j) positions[size_t(j)] = j;
    for (int i = 0; i < n; ++i) {
      const Utterance &x = u[size_t(i)];
      for (int32_t j = 0; j < P_max; ++j) kv[size_t(i) * P_max + j] = j;
      if (!x.valid) continue;
      std::copy(x.prompt.begin(), x.prompt.end(), ids.begin() + ptrdiff_t(size_t(i) * P_max));
      for (size_t k = 0; k < x.positions.size(); ++k) {
        const size_t row = size_t(i) * P_max + size_t(x.positions[k]);
        keep[row] = 0.0f;
        std::copy(x.audio.begin() + ptrdiff_t(k * Hd), x.audio.begin() + ptrdiff_t((k + 1) * Hd),
                  audio.begin() + ptrdiff_t(row * Hd));
      }
      last[size_t(i)] = x.P - 1;
    }
    const std::vector<ggml_fp16_t> mask = lm_decode::causal_mask(P_max);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, kv.data(), 0, kv.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  }
  set_backend_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
  std::vector<int32_t> first(static_cast<size_t>(n));
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

  // Decode.
  if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  lm_decode::BatchedStepGraph sg;
  lm_decode::build_step_graph_batched(sg, s.graph_ctx, m.weights.decoder, s.kv_cache_batched, K, n,
                                      s.decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, sg.graph, "moss", __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  causal_lm::BatchDecodeState state;
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
  int valid = 0;
  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[size_t(i)];
    state.active.push_back(x.valid ? 1 : 0);
    state.last_token.push_back(x.valid ? first[size_t(i)] : hp.eos_id);
    state.position.push_back(x.valid ? x.P : 0);
    if (x.valid) {
      tokens[size_t(i)].push_back(first[size_t(i)]);
      ++valid;
    }
  }
  causal_lm::BatchStepGraph step{sg.input_ids, sg.positions, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
  std::vector<uint8_t> reasons;
  if (int st = causal_lm::run_batched_decode(s, s.sched, step, n, K, hp.eos_id, G, state, tokens, nullptr, &reasons))
    return static_cast<sonaro_status>(st);
  const int64_t decode_us = ggml_time_us() - t_decode;

  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[size_t(i)];
    SessionResult r;
    r.status = x.status;
    if (x.valid) {
      std::vector<int32_t> &ids = tokens[size_t(i)];
      if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
      finish_transcript(m.tok.decode(ids.data(), static_cast<int32_t>(ids.size())),
                        int64_t(counts[i]) * 1000 / hp.sample_rate, p, r);
      r.has_result = true;
      const uint8_t why = i < static_cast<int>(reasons.size()) ? reasons[size_t(i)] : 0;
      r.status = why == 1 ? SONARO_ERR_OUTPUT_TRUNCATED : why == 2 ? SONARO_ERR_OUTPUT_REPETITION : SONARO_OK;
      if (why != 0) s.truncated = true;
      // Encoding is per utterance; the batched decode is shared out evenly.
      r.mel_us = x.mel_us;
      r.encode_us = x.encode_us;
      r.decode_us = decode_us / valid;
    }
    s.batch_results.push_back(std::move(r));
  }
  return SONARO_OK;
}

}  // namespace sonaro::moss
