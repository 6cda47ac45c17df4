/*
 * Transcribes several utterances together with an encoder-decoder model. Features are computed in
 * parallel, the encoder runs once per utterance with its output copied to host memory, and those
 * outputs are padded to the longest one so that a single batched decoder serves them all. The
 * per-utterance encoded flag steers each later stage: a failed utterance keeps its row in the
 * batch but is masked and does not take part in decoding. Results are appended only at the end, in
 * input order, so a call that returns an error adds no entries.
 */
#include "run/enc_dec_batch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/greedy_decode.h"
#include "run/parallel_for.h"

namespace sonaro::enc_dec {

namespace {

constexpr size_t kMiB = 1024 * 1024;

struct Utterance {
  // Changes meaning on the way: after the feature stage it says the features are ready, after the
  // encoder loop that enc and T are filled. Any failure in between clears it.
  bool encoded = false;
  std::vector<float> mel;
  int32_t frames = 0;
  // The status an utterance reports if it fails without a more specific one being set.
  int32_t status = SONARO_ERR_INVALID_ARGUMENT;
  std::vector<float> enc;
  int32_t T = 0;
};

// One utterance's encoder output into host memory; false leaves its status as it is.
bool encode_one_to_host(EncDecSession &s, const BatchModel &m, Utterance &u, int64_t &encode_us) {
  if (!ensure_compute_ctx(s, 8 * kMiB)) {
    engine_log(3, "%s encode_one_to_host: compute context allocation failed — out of memory.", m.owner);
    return false;
  }
  EncoderGraph eg = m.build_encoder(s.graph_ctx, u.frames, encoder_kv_type(s.kv_type), s.enc_flash);
  if (eg.mel_in == nullptr || eg.output == nullptr || eg.graph == nullptr) return false;
  if (!ensure_sched(s, *m.backends, nullptr)) return false;
  if (!sched_alloc(s, eg.graph, m.owner, __LINE__)) {
    engine_log(3, "%s encode_one_to_host: encoder graph allocation failed — out of memory.", m.owner);
    return false;
  }
  // Inputs can be written only now, because the graph's tensors have no memory before sched_alloc
  // succeeds.
  ggml_backend_tensor_set(eg.mel_in, u.mel.data(), 0, ggml_nbytes(eg.mel_in));
  if (eg.pos_in != nullptr) {
    // The table has an odd row count of the form 2T - 1, from which T is recovered: 199 rows give
    // 100. The upload reads ggml_nbytes(pos_in) bytes, so the filled table must be at least that
    // large.
    fill_position_table(m.enc_d_model, static_cast<int32_t>((eg.pos_in->ne[1] + 1) / 2), s.pos_table, s.inv_freq);
    ggml_backend_tensor_set(eg.pos_in, s.pos_table.data(), 0, ggml_nbytes(eg.pos_in));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  const bool ok = ggml_backend_sched_graph_compute(s.sched, eg.graph) == GGML_STATUS_SUCCESS;
  // Adds up over the utterances and covers the computation alone, not graph building or uploads. A
  // failed computation is counted too.
  encode_us += ggml_time_us() - t0;
  if (!ok || eg.output->ne[0] < 1 || eg.output->ne[1] < 1) return false;
  // Copied out at once, since the next utterance builds its graph in the same session context and
  // scheduler.
  u.enc.resize(static_cast<size_t>(ggml_nelements(eg.output)));
  ggml_backend_tensor_get(eg.output, u.enc.data(), 0, u.enc.size() * sizeof(float));
  u.T = static_cast<int32_t>(eg.output->ne[1]);
  return true;
}

}  // namespace

bool batch_runs_serially(EncDecSession &s, int32_t primary_kind, int n) {
  // dump_init is reached only when none of these conditions has already settled the matter. It may
  // switch dumping on, which is why the flag is asked for again afterwards.
  if (uses_cpu_decode_path(primary_kind) || n == 1 || !s.dec_flash || dump_enabled()) return true;
  dump_init();
  return dump_enabled();
}

sonaro_status run_batch_decoded(EncDecSession &s, const BatchModel &m, const std::vector<int32_t> &prompt,
                                int32_t n_ctx_eff, const float *const *pcm, const int *n_samples, int N) {
  const int32_t X = static_cast<int32_t>(prompt.size());
  std::vector<Utterance> utts(static_cast<size_t>(N));
  const int workers = s.n_threads >= 1 ? s.n_threads : default_thread_count(8);
  // Elapsed time around the parallel section, not the sum of the workers' times.
  const int64_t mel_t0 = ggml_time_us();
  // Each worker writes only to its own element of utts, which was sized beforehand, so no lock is
  // needed. The callback returns true even for a failed utterance; the failure shows in encoded
  // staying false.
  parallel_for_all(N, workers, [&](int i) {
    Utterance &u = utts[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n_samples[i] <= 0) return true;
    int32_t n_mels = 0, frames = 0;
    if (m.frontend->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), u.mel, n_mels, frames, 1, 0) == 0 && frames >= 1) {
      u.frames = frames;
      u.encoded = true;
    }
    return true;
  });
  const int64_t mel_us = ggml_time_us() - mel_t0;
  int64_t encode_us = 0;
  int32_t T_max = 0;
  for (int i = 0; i < N; ++i) {
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    Utterance &u = utts[static_cast<size_t>(i)];
    if (!u.encoded) continue;
    // Predicted from the feature frames, so an overlong utterance is turned away before the
    // encoder spends time on it. A position limit below 1 disables the check.
    const int32_t T = encoder_frames(u.frames, m.subsampling_factor);
    if (m.pos_emb_max_len >= 1 && T > m.pos_emb_max_len) {
      engine_log(3,
                 "%s run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports (~%.0f s "
                 "max). See sonaro_capabilities.max_audio_ms.",
                 m.owner, i, T, m.pos_emb_max_len, static_cast<double>(m.model->caps.max_audio_ms) / 1000.0);
      u.status = SONARO_ERR_AUDIO_TOO_LONG;
      u.encoded = false;
      continue;
    }
    if (!encode_one_to_host(s, m, u, encode_us)) {
      u.encoded = false;
      continue;
    }
    // Only successful utterances count, so a rejected long one does not widen the padding for the
    // rest.
    T_max = std::max(T_max, u.T);
  }
  auto status_only = [&](const Utterance &u) {
    SessionResult r;
    r.status = u.status;
    s.batch_results.push_back(std::move(r));
  };
  // Nothing was encoded, so the decoder and its cache are skipped. The call still returns OK
  // because each failure is told by its own entry.
  if (T_max < 1) {
    for (const Utterance &u : utts) status_only(u);
    return SONARO_OK;
  }
  // One budget for the whole batch, derived from the longest utterance.
  const int32_t max_new = token_budget(T_max, m.model->limits.frame_ms, n_ctx_eff, X);
  // Room for prompt and output, doubled from 1024 and then limited to the context size. A need of
  // 1510 gives 2048, or 1600 if the context is 1600.
  int64_t cap = 1024;
  while (cap < static_cast<int64_t>(X) + max_new) cap *= 2;
  const int32_t kv_cap = static_cast<int32_t>(std::min<int64_t>(cap, n_ctx_eff));
  const int d = m.dec.d_model;
  // The cache is reused only when its shape matches exactly. Its contents belong to the previous
  // batch, so the data, the fill position and the cross-attention flag are all reset.
  if (s.cache.buffer != nullptr && s.cache.n_seq == N && s.cache.T_enc == T_max && s.cache.n_ctx == kv_cap) {
    ggml_backend_buffer_clear(s.cache.buffer, 0);
    s.cache.n_past = 0;
    s.cache.cross_ready = false;
  } else {
    // The old cache is released before the new one is allocated, so the two need not fit in memory
    // together.
    kv_cache_free(s.cache);
    if (!kv_cache_init_batched(s.cache, m.model->backend, kv_cap, T_max, d, m.dec_n_layers, N, s.kv_type == 1 ? 0 : 1,
                               m.owner)) {
      engine_log(3,
                 "%s run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x %d "
                 "batch) — out of memory.",
                 m.owner, kv_cap, T_max, d, m.dec_n_layers, N);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }
  // Decode time includes filling the cross-attention cache, but not allocating it.
  const int64_t decode_start = ggml_time_us();
  if (!ensure_compute_ctx(s, 8 * kMiB)) {
    engine_log(3, "%s run_batch: cross-KV compute context allocation failed — out of memory.", m.owner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  {
    DecoderGraph cg = build_cross_kv_graph_batched(s.graph_ctx, m.dec, s.cache, T_max, N);
    if (cg.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
    if (!sched_alloc(s, cg.graph, m.owner, __LINE__)) {
      engine_log(3, "%s run_batch: cross-KV graph allocation failed — out of memory.", m.owner);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    // Utterance j starts at j * T_max * d; with T_max 100 and d 512, utterance 2 starts at 102400.
    // Short utterances are followed by zeros, and one that was not encoded is zeros throughout.
    std::vector<float> block(static_cast<size_t>(N) * T_max * d, 0.0f);
    for (int j = 0; j < N; ++j) {
      const Utterance &u = utts[static_cast<size_t>(j)];
      if (!u.encoded) continue;
      const size_t n = std::min(u.enc.size(), static_cast<size_t>(T_max) * d);
      std::copy_n(u.enc.begin(), n, block.begin() + static_cast<size_t>(j) * T_max * d);
    }
    ggml_backend_tensor_set(cg.encoder_out, block.data(), 0, block.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
    // Set only after the computation succeeded, so a failed one does not leave the cache marked as
    // filled.
    s.cache.cross_ready = true;
  }
  const ggml_fp16_t neg = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()), zero = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(N) * T_max, neg);
  for (int j = 0; j < N; ++j) {
    const Utterance &u = utts[static_cast<size_t>(j)];
    // An utterance that was not encoded still gets one open frame. A softmax over a row of nothing
    // but minus infinity would produce NaN.
    const int32_t len = std::min(u.encoded ? u.T : 1, T_max);
    for (int32_t t = 0; t < len; ++t) cross_mask[static_cast<size_t>(j) * T_max + t] = zero;
  }
  // Halved until it fits: a capacity of 40 gives 32.
  int initial = 64;
  while (initial > kv_cap) initial /= 2;
  BatchStepGraph bg{};
  // Builds the decoder graph for a window of n_kv cache slots and hands its tensors over through
  // io. Each call makes a new graph with new input tensors, so the cross mask has to be uploaded
  // again every time.
  StepFunction step = [&](int n_kv, EncDecStepIO &io) -> sonaro_status {
    if (!ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
    bg = build_step_graph_batched(s.graph_ctx, m.dec, s.cache, n_kv, T_max, N, s.dec_flash);
    if (bg.graph == nullptr || bg.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
    if (!sched_alloc(s, bg.graph, m.owner, __LINE__, n_kv)) return SONARO_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(bg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io.tokens = bg.token_ids;
    io.positions = bg.pos_ids;
    io.kv_slots = bg.kv_idx;
    io.mask = bg.self_mask;
    io.argmax = bg.argmax;
    io.graph = bg.graph;
    return SONARO_OK;
  };
  // takes marks the rows that are to be decoded; reasons receives why each one stopped and is
  // turned into a status below.
  std::vector<uint8_t> takes(static_cast<size_t>(N)), reasons(static_cast<size_t>(N), 0);
  std::vector<std::vector<int32_t>> outs(static_cast<size_t>(N));
  std::vector<std::vector<int32_t> *> out_ptrs(static_cast<size_t>(N));
  for (int j = 0; j < N; ++j) {
    takes[static_cast<size_t>(j)] = utts[static_cast<size_t>(j)].encoded ? 1 : 0;
    // Points into outs, which must not be resized while the decoder uses these pointers.
    out_ptrs[static_cast<size_t>(j)] = &outs[static_cast<size_t>(j)];
  }
  const sonaro_status st = batched_greedy_decode(s, s.sched, step, prompt.data(), X, initial, max_new, kv_cap, m.eos_id,
                                                 N, takes.data(), out_ptrs.data(), nullptr, reasons.data());
  if (st != SONARO_OK) return st;
  const int64_t decode_us = ggml_time_us() - decode_start;
  int n_encoded = 0;
  for (const Utterance &u : utts) n_encoded += u.encoded ? 1 : 0;
  // The batch's times are split among the encoded utterances only: 900 ms over three of four gives
  // 300 each, and the failed one reports none.
  const int64_t share = std::max(n_encoded, 1);
  for (int j = 0; j < N; ++j) {
    const Utterance &u = utts[static_cast<size_t>(j)];
    if (!u.encoded) {
      status_only(u);
      continue;
    }
    const std::vector<int32_t> &toks = outs[static_cast<size_t>(j)];
    SessionResult r;
    // Both texts come from the same tokens: this one goes through final_text under keep_special,
    // while raw_text is the plain decode of all of them.
    r.text = final_text(*m.tok, toks, m.keep_special);
    r.raw_text = m.tok->decode(toks.data(), static_cast<int32_t>(toks.size()));
    // The whole text forms one segment; its other fields keep their defaults.
    ResultSegment seg;
    seg.text = r.text;
    r.segments.push_back(seg);
    r.has_result = true;
    // A stop on budget or repetition gives an error status although has_result is set, so the text
    // produced up to then remains readable.
    r.status = reasons[static_cast<size_t>(j)] == kStopBudget       ? SONARO_ERR_OUTPUT_TRUNCATED
               : reasons[static_cast<size_t>(j)] == kStopRepetition ? SONARO_ERR_OUTPUT_REPETITION
                                                                     : SONARO_OK;
    // Raised for the session when any utterance was cut, and never cleared in this function.
    if (r.status != SONARO_OK) s.truncated = true;
    r.mel_us = mel_us / share;
    r.encode_us = encode_us / share;
    r.decode_us = decode_us / share;
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("SONARO_PERF_DEBUG"))
    engine_log(4,
               "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  "
               "decode=%.1fms (batched)",
               m.owner, N, T_max, kv_cap, X, mel_us / 1000.0, encode_us / 1000.0, N, decode_us / 1000.0);
  return SONARO_OK;
}

}  // namespace sonaro::enc_dec
