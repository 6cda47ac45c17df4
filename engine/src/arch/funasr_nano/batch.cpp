#include <algorithm>

#include "arch/funasr_nano/graph.h"
#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"
#include "run/parallel_for.h"

namespace sonaro::funasr_nano {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr const char *kOwner = "funasr_nano";
constexpr const char *kLabel = "funasr_nano run_batch";

struct Utterance {
  bool active = false;
  int32_t status = SONARO_ERR_INVALID_ARGUMENT;
  std::vector<float> features;
  int32_t T = 0;
  int32_t n_audio = 0;
  std::vector<float> audio;
  std::vector<int32_t> prompt;
  int32_t T_prompt = 0, prefix = 0, budget = 0;
};

sonaro_status run_batch_serial(FunAsrNanoSession &s, const float *const *samples, const int *counts, int n,
                               const sonaro_run_params *p) {
  return run_batch_serial_driver(s, samples, counts, n,
                                 [&s, p](const float *pcm, int count) { return run(&s, pcm, count, p); });
}

}  // namespace

sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *p) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<FunAsrNanoSession *>(session);
  const auto *mp = dynamic_cast<const FunAsrNanoModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  FunAsrNanoSession &s = *sp;
  const FunAsrNanoModel &m = *mp;
  const FunAsrNanoHParams &hp = m.hparams;
  if (!s.decoder_use_flash || dump_enabled() || n == 1) return run_batch_serial(s, samples, counts, n, p);
  dump_init();
  const char *language = nullptr;
  if (!run_language(p, &language, kLabel)) return SONARO_ERR_INVALID_ARGUMENT;
  const bool normalise = normalisation_on(m, p);
  const int32_t n_ctx = lm_decode::effective_context(s.n_ctx, hp.max_position_embeddings);
  PromptParts parts;
  if (build_prompt_parts(m.tok, p, n_ctx - kPromptReserve - kOutputReserve, kLabel, parts) != 0)
    return run_batch_serial(s, samples, counts, n, p);
  const int64_t hot_tokens = static_cast<int64_t>(parts.vocabulary_ids.size() + parts.context_ids.size());

  std::vector<Utterance> u(static_cast<size_t>(n));
  const int64_t t_fe = ggml_time_us();
  parallel_for_all(n, s.n_threads >= 1 ? s.n_threads : default_thread_count(8), [&](int i) {
    Utterance &x = u[static_cast<size_t>(i)];
    if (samples[i] != nullptr && counts[i] > 0) {
      const int32_t T = m.frontend->compute(samples[i], static_cast<uint64_t>(counts[i]), x.features);
      if (T > 0) x.T = T;
    }
    return true;
  });
  const int64_t fe_us = ggml_time_us() - t_fe;

  int64_t encode_us = 0;
  int32_t T = 0, A = 0, G = 0;
  for (int i = 0; i < n; ++i) {
    Utterance &x = u[static_cast<size_t>(i)];
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    if (x.T <= 0) continue;
    s.features.swap(x.features);
    const sonaro_status st = encode_utterance(s, m, x.T, true, &encode_us, &encode_us);
    s.features.swap(x.features);
    // A failing encoder or adaptor keeps its own status for this utterance.
    if (st != SONARO_OK) {
      x.status = st;
      continue;
    }
    x.n_audio = audio_token_count(x.T, hp.use_low_frame_rate);
    x.audio.assign(s.audio_embeds.begin(), s.audio_embeds.begin() + ptrdiff_t(size_t(x.n_audio) * hp.hidden_size));
    if (std::max<int64_t>(0, int64_t(n_ctx) - kOutputReserve - x.n_audio - kPromptReserve) < hot_tokens)
      return run_batch_serial(s, samples, counts, n, p);
    if (build_chat_prompt(m.tok, m.chat, parts.terms_text, language, normalise, x.n_audio, x.prompt, &x.prefix) != 0)
      continue;
    x.T_prompt = static_cast<int32_t>(x.prompt.size());
    if (int64_t(x.T_prompt) + kOutputReserve > n_ctx) {
      engine_log(3,
                 "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                 "output within the %d-token context (need %d). Shorten the audio (see "
                 "sonaro_capabilities.max_audio_ms) or split it.",
                 i, x.n_audio, x.T_prompt - x.n_audio, n_ctx, x.T_prompt + kOutputReserve);
      x.status = SONARO_ERR_AUDIO_TOO_LONG;
      continue;
    }
    // Each utterance keeps the budget its single run would have.
    x.budget = generation_budget(m, x.n_audio, n_ctx, x.T_prompt);
    x.active = true;
    x.status = SONARO_OK;
    T = std::max(T, x.T_prompt);
    A = std::max(A, x.n_audio);
    G = std::max(G, x.budget);
  }
  if (T == 0) {
    for (const Utterance &x : u) {
      SessionResult r;
      r.status = x.status;
      s.batch_results.push_back(std::move(r));
    }
    return SONARO_OK;
  }

  const int32_t K = lm_decode::cache_window(int64_t(T) + G, n_ctx);
  if (!lm_decode::ensure_batched_cache(s.kv_cache_batched, s.batched_kv_n_seq, s.batched_kv_n_ctx, m.plan.primary, K,
                                       n, hp.n_kv_heads, hp.head_dim, hp.n_layers, s.kv_type,
                                       &s.kv_cache)) {
    engine_log(3,
               "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. "
               "Lower sonaro_session_params.n_ctx or the batch size.",
               K, n);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  if (!enc_dec::ensure_compute_ctx(s, 32 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  if (!enc_dec::ensure_sched(s, m.plan.backends, kOwner)) return SONARO_ERR_BACKEND;
  PrefillGraphBatched pg =
      build_prefill_graph_batched(s.graph_ctx, m.weights, hp, s.kv_cache_batched, T, std::max(A, 1), n, true);
  if (pg.graph == nullptr || pg.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, pg.graph, kOwner, __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  {
    const size_t rows = size_t(T) * n, H = size_t(hp.hidden_size);
    std::vector<int32_t> ids(rows, 0), last(static_cast<size_t>(n), 0), positions(static_cast<size_t>(T));
    std::vector<float> audio(rows * H, 0.0f), gate(rows, 1.0f);
    std::vector<int64_t> kv(rows);
    for (int32_t j = 0; j < T; ++j) positions[size_t(j)] = j;
    for (int i = 0; i < n; ++i) {
      const Utterance &x = u[size_t(i)];
      for (int32_t j = 0; j < T; ++j) kv[size_t(i) * T + j] = j;
      if (!x.active) continue;
      std::copy(x.prompt.begin(), x.prompt.end(), ids.begin() + ptrdiff_t(size_t(i) * T));
      for (int32_t r = 0; r < x.n_audio; ++r) {
        const size_t row = size_t(i) * T + size_t(x.prefix + r);
        gate[row] = 0.0f;
        std::copy(x.audio.begin() + ptrdiff_t(size_t(r) * H), x.audio.begin() + ptrdiff_t(size_t(r + 1) * H),
                  audio.begin() + ptrdiff_t(row * H));
      }
      last[size_t(i)] = x.T_prompt - 1;
    }
    const std::vector<ggml_fp16_t> mask = lm_decode::causal_mask(T);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.gate, gate.data(), 0, gate.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, kv.data(), 0, kv.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_rows, last.data(), 0, last.size() * sizeof(int32_t));
  }
  set_backend_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
  std::vector<int32_t> first(static_cast<size_t>(n));
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

  if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  StepGraphBatched sg = build_step_graph_batched(s.graph_ctx, m.weights, hp, s.kv_cache_batched, K, n, true);
  if (sg.graph == nullptr || sg.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, sg.graph, kOwner, __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  causal_lm::BatchDecodeState state;
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
  int active = 0;
  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[size_t(i)];
    state.active.push_back(x.active ? 1 : 0);
    state.last_token.push_back(x.active ? first[size_t(i)] : hp.eos_id);
    state.position.push_back(x.active ? x.T_prompt : 0);
    state.budget.push_back(x.active ? x.budget : G);
    if (x.active) {
      tokens[size_t(i)].push_back(first[size_t(i)]);
      ++active;
    }
  }
  causal_lm::BatchStepGraph step{sg.input_ids, sg.positions, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
  causal_lm::BatchDecodeCounters counters;
  std::vector<uint8_t> reasons;
  if (int st = causal_lm::run_batched_decode(s, s.sched, step, n, K, hp.eos_id, G, state, tokens, &counters, &reasons))
    return static_cast<sonaro_status>(st);

  const int64_t share = std::max(active, 1);
  for (int i = 0; i < n; ++i) {
    const Utterance &x = u[size_t(i)];
    SessionResult r;
    r.status = x.status;
    if (x.active) {
      std::vector<int32_t> &t = tokens[size_t(i)];
      if (!t.empty() && t.back() == hp.eos_id) t.pop_back();
      r.text = m.tok.decode(t.data(), static_cast<int32_t>(t.size()));
      r.raw_text = r.text;
      r.has_result = true;
      r.timestamp_kind = 0;
      ResultSegment seg;
      seg.text = r.text;
      seg.t1_ms = lm_decode::samples_to_ms(counts[i], hp.sample_rate);
      r.segments.assign(1, seg);
      const uint8_t why = size_t(i) < reasons.size() ? reasons[size_t(i)] : 0;
      if (why != 0) s.truncated = true;
      r.status = why == 1 ? SONARO_ERR_OUTPUT_TRUNCATED : why == 2 ? SONARO_ERR_OUTPUT_REPETITION : SONARO_OK;
      r.mel_us = fe_us / share;
      r.encode_us = encode_us / share;
      r.decode_us = static_cast<int64_t>(counters.elapsed_us) / share;
    }
    s.batch_results.push_back(std::move(r));
  }
  return SONARO_OK;
}

}  // namespace sonaro::funasr_nano
