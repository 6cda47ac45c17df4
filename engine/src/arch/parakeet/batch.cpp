// The parakeet batch run: the utterances' log-mel features in parallel, one encoder
// graph over all of them with padding masks, and each utterance decoded on its own.
// Batches the encoder cannot take (an utterance without samples or needing the
// long-form path) run utterance by utterance.
#include <algorithm>
#include <string>

#include "arch/parakeet/longform.h"
#include "arch/parakeet/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/parallel_for.h"
#include "run/utterance_steps.h"

namespace sonaro::parakeet {

namespace {

// Turns a set of recordings into results with a single encoder compute. run_batch checks the
// session and model, sends batches that need the per-utterance path to run_serial, and otherwise
// pads the features to the longest utterance, computes the graph and copies its output to
// s.enc_host. Decoding then happens side by side into a DecodedBatch, or in turn inside
// EncodeStep, which receives one utterance's slice. The session owns the graph context, the
// scheduler and the host buffers, so the order is fixed: allocate the graph, upload inputs and
// masks, compute, read back, decode.
constexpr size_t kComputeContextBytes = 4u << 20;

// One utterance's log-mel features, mel-major, with the front-end's own threads.
struct FeatureStep {
  const float *const *pcm;
  const int *n;
  const MelFrontend &frontend;
  BatchFeatures &f;
  // Writes only to slot i of the feature arrays, so calls for different utterances do not touch
  // each other's data. A false result makes run_batch give up the shared graph and go to
  // run_serial.
  bool operator()(int i) const {
    if (!has_samples(pcm, n, i)) return false;
    const size_t k = static_cast<size_t>(i);
    int32_t mels = 0, frames = 0;
    if (frontend.compute(pcm[k], static_cast<uint64_t>(n[k]), f.values[k], mels, frames, 0, 0) != 0 || frames < 1)
      return false;
    f.frames[k] = frames;
    f.rows[k] = mels;
    return true;
  }
};

// Every utterance's tokens, decoded side by side: each decoder steps on one thread,
// so the utterances share out the session's threads.
struct DecodedBatch {
  std::vector<std::vector<TdtToken>> tokens;
  std::vector<int> status;
  std::vector<int64_t> decode_us;

  // `enc` holds one block of `stride` floats per utterance; only the first lengths[k] frames of a
  // block are decoded, so padding never reaches the decoder. `lengths` must not be empty, because
  // the clamp below needs an upper bound of at least 1.
  void run(const ParakeetModel &m, const float *enc, int64_t stride, const std::vector<int32_t> &lengths, int d,
           int n_threads) {
    const int count = static_cast<int>(lengths.size());
    // The vectors get their full size before the workers start: each worker then writes its own
    // element and nothing is reallocated under another one.
    tokens.assign(lengths.size(), {});
    status.assign(lengths.size(), 0);
    decode_us.assign(lengths.size(), 0);
    const int threads = session_thread_count(n_threads);
    // With 8 threads and 3 utterances there are 3 workers of 8 / 3 = 2 threads each; with 4
    // threads and 10 utterances there are 4 workers of one thread each.
    const int workers = std::clamp(threads, 1, count);
    parallel_for_on(count, workers, [&](int i) {
      const size_t k = static_cast<size_t>(i);
      const int64_t t0 = ggml_time_us();
      status[k] = decode_tokens(m, enc + stride * i, lengths[k], d, std::max(1, threads / workers), tokens[k]);
      decode_us[k] = ggml_time_us() - t0;
      // True even after a failed decode: the error waits in status[k] until EncodeStep returns it
      // for that utterance.
      return true;
    });
  }
};

// One utterance's result from its slice of the batch's encoder output: decoded here,
// or made from the tokens decoded beforehand.
struct EncodeStep {
  ParakeetSession &s;
  const ParakeetModel &m;
  const sonaro_run_params *params;
  const std::vector<int32_t> &lengths;
  int d;
  const char *dump_name;
  // Null when nothing was decoded beforehand; otherwise it must outlive the driver's calls.
  const DecodedBatch *decoded;
  sonaro_status operator()(int i, const float *slice) const {
    if (decoded == nullptr) return decode_frames(s, m, params, slice, lengths[static_cast<size_t>(i)], d, i, dump_name);
    const size_t k = static_cast<size_t>(i);
    if (decoded->status[k] != 0) return static_cast<sonaro_status>(decoded->status[k]);
    // The tokens are copied into the session because `decoded` is const here and fill_result takes
    // them from s.stream_tokens.
    s.stream_tokens = decoded->tokens[k];
    s.decode_us = decoded->decode_us[k];
    fill_result(s, m, s.stream_tokens, params);
    return SONARO_OK;
  }
};

// In the callback k is the utterance's sample count, not its index. `longform` is false when
// run_batch has already found that no utterance with samples needs the long-form path, which saves
// asking again.
sonaro_status run_serial(ParakeetSession &s, const ParakeetModel &m, const float *const *pcm, const int *n, int count,
                         const sonaro_run_params *params, bool longform) {
  return run_batch_serial_driver(s, pcm, n, count, [&](const float *x, int k) {
    if (longform && longform_applies(m, k)) return run_longform(s, m, x, k, params);
    return run_offline(s, m, x, k, params, nullptr);
  });
}

}  // namespace

sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n, int count,
                        const sonaro_run_params *params) {
  if (session == nullptr || pcm == nullptr || n == nullptr || count < 1) return SONARO_ERR_INVALID_ARGUMENT;
  auto *mp = static_cast<const ParakeetModel *>(session->model);
  // The address of kParakeetOps identifies a parakeet model; this has to hold before the parakeet
  // fields are relied on.
  if (mp == nullptr || mp->arch != &kParakeetOps || mp->plan.backends.empty() || !mp->frontend)
    return SONARO_ERR_INVALID_ARGUMENT;
  const ParakeetModel &m = *mp;
  const ParakeetHParams &hp = m.hparams;
  auto &s = *static_cast<ParakeetSession *>(session);
  dump_init();
  if (params != nullptr && params->diarize == SONARO_REQUEST_ON && m.diarizer_embedded)
    engine_log(2, "parakeet: diarize=ON is not yet supported in sonaro_run_batch; utterances are decoded "
                  "single-speaker (use sonaro_run for multitalker)");
  // One long utterance is enough to send the whole batch down the serial path, where the others
  // still take run_offline.
  for (int i = 0; i < count; ++i)
    if (has_samples(pcm, n, i) && longform_applies(m, n[i])) return run_serial(s, m, pcm, n, count, params, true);

  BatchFeatures f;
  f.resize(count);
  int64_t mel_us = 0;
  if (!run_feature_steps(count, s.n_threads, FeatureStep{pcm, n, *m.frontend, f}, mel_us))
    return run_serial(s, m, pcm, n, count, params, false);
  const int32_t T = f.max_frames();
  // Checked before packing, since pack_padded_batch is given one mel count for all utterances.
  for (int32_t rows : f.rows)
    if (rows != hp.num_mels) {
      engine_log(3, "parakeet run_batch: front-end gave %d mels, the encoder takes %d", rows, hp.num_mels);
      return SONARO_ERR_GGUF_LOAD;
    }
  // Equal frame counts need no masks unless the model itself asks for length masking.
  const bool masks = hp.length_masking || f.uneven();
  pack_padded_batch(s.mel, f.values, f.frames, hp.num_mels, T);

  if (!enc_dec::ensure_compute_ctx(s, kComputeContextBytes)) {
    engine_log(3, "parakeet run_batch: ggml_init for compute_ctx failed");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // The old pointer belongs to the previous graph. It stays null until the new output has been
  // read, so an early return leaves no stale tensor behind.
  s.last_out = nullptr;
  const int32_t kv = enc_dec::encoder_kv_type(s.kv_type);
  EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, T, kv, m.backend_name.c_str(), nullptr, count,
                                       masks, false, 0);
  if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::ensure_sched(s, m.plan.backends, "parakeet")) return SONARO_ERR_BACKEND;
  // The graph's tensors have no memory before this, so every upload has to come after it.
  if (!enc_dec::sched_alloc(s, g.graph, "parakeet", __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
  const int32_t d = static_cast<int32_t>(g.out->ne[0]), E = static_cast<int32_t>(g.out->ne[1]);
  // The third dimension must be the batch, because utterance i is later found at i * d * E.
  if (d < 1 || E < 1 || g.out->ne[2] != count) {
    engine_log(3, "parakeet run_batch: encoder output has degenerate shape [%d, %d]", d, E);
    return SONARO_ERR_GGUF_LOAD;
  }
  std::vector<int32_t> lengths(static_cast<size_t>(count), E);
  if (masks) {
    std::vector<int32_t> valid(f.frames.begin(), f.frames.end());
    // A length-masking model counts frames from the samples instead of taking the front-end's
    // count: 16000 samples at a hop of 160 make 100 valid frames.
    if (hp.length_masking)
      for (int i = 0; i < count; ++i) valid[static_cast<size_t>(i)] = n[i] / hp.hop_length;
    // From here on `lengths` counts encoder frames, not mel frames, and is at most E for each
    // utterance.
    lengths = upload_length_masks(g, valid, T, E, hp.att_context_style == kStyleChunkedLimited);
  }
  if (const sonaro_status st = upload_prompt(g, hp, params, "parakeet run_batch"); st != SONARO_OK) return st;
  upload_encoder_inputs(g, hp, s.pos_table, s.inv_freq, s.mask, masks ? &lengths : nullptr);
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t1 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  const int64_t encode_us = ggml_time_us() - t1;
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  const int64_t stride = static_cast<int64_t>(d) * E;
  s.enc_host.resize(static_cast<size_t>(stride) * count);
  ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  s.last_out = g.out;
  // Only prompted models come here: their g.out is the prompted tensor, so the encoder output
  // before the prompt is read separately. Each dump stops at the utterance's own length.
  if (g.prompted != nullptr && dump_enabled()) {
    std::vector<float> fin(static_cast<size_t>(ggml_nelements(g.final)));
    ggml_backend_tensor_get(g.final, fin.data(), 0, ggml_nbytes(g.final));
    for (int i = 0; i < count; ++i) {
      const std::string name = "dec.enc_out.b" + std::to_string(i);
      const int64_t shape[2] = {lengths[static_cast<size_t>(i)], d};
      dump_host_f32(name.c_str(), fin.data() + static_cast<size_t>(i) * stride, shape[0] * d, shape, 2,
                    "decoder.enc_out");
    }
  }
  const char *dump_name = g.prompted != nullptr ? "dec.enc_out_prompted" : nullptr;
  // With dumps on, each utterance decodes in turn under its own names.
  DecodedBatch decoded;
  const bool ahead = !dump_enabled() && count > 1;
  if (ahead) decoded.run(m, s.enc_host.data(), stride, lengths, d, s.n_threads);
  // `lengths` and `decoded` are held by reference and pointer in the step, so both must stay alive
  // until the driver returns.
  return run_batch_encode_driver(s, count, s.enc_host.data(), stride, encode_us, mel_us,
                                 EncodeStep{s, m, params, lengths, d, dump_name, ahead ? &decoded : nullptr});
}

}  // namespace sonaro::parakeet
