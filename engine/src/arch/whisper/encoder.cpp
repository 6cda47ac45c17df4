/*
 * Runs a session's encoder: it builds a graph over one window of mel frames, computes it on the
 * session's scheduler and copies the result into an output tensor that outlives the graph. The
 * graph context, the scheduler and the output all live in the session and are reused while they
 * still fit. Within a run the order is fixed: context, graph, output tensor, copy node,
 * allocation, input upload, compute.
 */
#include "arch/whisper/encoder.h"

#include <string>

#include "arch/whisper/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "core/teardown.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"

namespace sonaro::whisper {

namespace {

constexpr size_t kMiB = 1024 * 1024;

}  // namespace

// Reuse ends the life of every tensor and graph made earlier in this context, so nothing from a
// previous build may be kept across this call. A larger request replaces the context; a smaller
// one keeps it.
bool ensure_compute_ctx(WhisperSession &s, size_t bytes) {
  if (s.graph_ctx != nullptr && s.compute_ctx_size >= bytes) {
    ggml_reset(s.graph_ctx);
    return true;
  }
  if (s.graph_ctx != nullptr) ggml_free(s.graph_ctx);
  // The slot is emptied before ggml_init, so a failure leaves a null context of size 0 and not a
  // dangling pointer that the next call would reset.
  s.graph_ctx = nullptr;
  s.compute_ctx_size = 0;
  ggml_init_params ip{bytes, nullptr, true};
  s.graph_ctx = ggml_init(ip);
  if (s.graph_ctx == nullptr) return false;
  s.compute_ctx_size = bytes;
  return true;
}

void enc_out_free(EncoderOutput &o) {
  // The tensor's metadata lives in the context and its data in the buffer, so both must go, and
  // clearing the record stops a second free.
  free_buffer_contained(o.buffer);
  if (o.ctx != nullptr) ggml_free(o.ctx);
  o = EncoderOutput{};
}

bool enc_out_init(EncoderOutput &o, ggml_backend_t backend, int32_t E, int32_t T) {
  enc_out_free(o);
  // Room for the metadata of exactly one tensor; the data goes into the backend buffer made below.
  ggml_init_params ip{ggml_tensor_overhead() + 256, nullptr, true};
  o.ctx = ggml_init(ip);
  if (o.ctx == nullptr) {
    engine_log(3, "whisper enc_out: ggml_init failed");
    return false;
  }
  o.tensor = ggml_new_tensor_2d(o.ctx, GGML_TYPE_F32, E, T);
  ggml_set_name(o.tensor, "enc_out");
  o.buffer = ggml_backend_alloc_ctx_tensors(o.ctx, backend);
  if (o.buffer == nullptr) {
    engine_log(3, "whisper enc_out: buffer alloc failed");
    ggml_free(o.ctx);
    // Clearing the record also drops the tensor pointer into the freed context, so run_encoder
    // sees a null tensor and tries again on the next run.
    o = EncoderOutput{};
    return false;
  }
  o.d_model = E;
  o.t_enc = T;
  return true;
}

EncoderGraph build_encoder_graph(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp, int n_frames,
                                 bool flash) {
  audio_encoder::EncoderWeights w;
  w.conv1_w = t.conv1_w;
  w.conv1_b = t.conv1_b;
  w.conv2_w = t.conv2_w;
  w.conv2_b = t.conv2_b;
  w.pos_emb = t.enc_pos_emb;
  w.final_norm_w = t.enc_final_norm_w;
  w.final_norm_b = t.enc_final_norm_b;
  // Borrowed by address: the tensors record must stay alive while the shared builder runs.
  w.blocks = &t.enc_blocks;
  w.n_mels = hp.num_mel_bins;
  w.d_model = hp.enc_d_model;
  w.n_heads = hp.enc_n_heads;
  w.max_positions = hp.max_source_positions;
  audio_encoder::EncoderNames names;
  names.owner = "whisper encoder";
  return audio_encoder::build_encoder_graph(ctx, w, names, n_frames, flash);
}

bool ensure_sched(WhisperSession &s, const WhisperModel &m) {
  if (s.sched != nullptr) return true;
  if (!enc_dec::ensure_sched(s, m.device_plan.backends, "whisper")) return false;
  // The thread count is applied only when the scheduler is created; later calls return early
  // above.
  set_backend_threads(s.sched, s.n_threads);
  return true;
}

sonaro_status run_encoder(WhisperSession &s, const WhisperModel &m, const float *mel, int n_mels, int n_frames,
                          bool dump, int32_t *t_enc) {
  int64_t t0 = ggml_time_us();
  if (!ensure_compute_ctx(s, 8 * kMiB)) {
    engine_log(3, "whisper run: ensure_compute_ctx (encoder) failed");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  if (n_mels != m.hparams.num_mel_bins) {
    engine_log(3, "whisper run: mel n_mels %d != expected %d", n_mels, m.hparams.num_mel_bins);
    return SONARO_ERR_GGUF_LOAD;
  }
  EncoderGraph g = build_encoder_graph(s.graph_ctx, m.tensors, m.hparams, n_frames, s.flash_encoder);
  if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  const int32_t E = static_cast<int32_t>(g.out->ne[0]), T = static_cast<int32_t>(g.out->ne[1]);
  // A window that gives the same E and T keeps the old tensor. A new shape frees it first, so
  // graphs that refer to the old one must not be used again.
  if (s.enc_out.tensor == nullptr || s.enc_out.d_model != E || s.enc_out.t_enc != T) {
    if (!enc_out_init(s.enc_out, m.backend, E, T)) {
      engine_log(3, "whisper run: enc_out_init failed");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }
  // The scheduler may reuse the graph's own memory for the next graph, so the result is copied
  // into the persistent tensor. The copy is a node of the same graph and has to be added before
  // allocation.
  ggml_tensor *dst = ggml_view_2d(s.graph_ctx, s.enc_out.tensor, E, T, s.enc_out.tensor->nb[1], 0);
  ggml_build_forward_expand(g.graph, ggml_cpy(s.graph_ctx, g.out, dst));
  s.perf.enc.build_us += ggml_time_us() - t0;
  t0 = ggml_time_us();
  if (!ensure_sched(s, m)) return SONARO_ERR_BACKEND;
  ggml_backend_sched_reset(s.sched);
  if (!sched_alloc_logged(s.sched, g.graph, "whisper", __LINE__, -1)) {
    engine_log(3, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // The input has storage only after the scheduler has allocated the graph. For 80 mels and 3000
  // frames this uploads 240000 floats, 960000 bytes.
  ggml_backend_tensor_set(g.mel_in, mel, 0, static_cast<size_t>(n_mels) * n_frames * sizeof(float));
  s.perf.enc.alloc_us += ggml_time_us() - t0;
  t0 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  s.perf.enc.compute_us += ggml_time_us() - t0;
  s.perf.enc.count += 1;
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "whisper run: encoder graph compute failed (%d)", static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  if (dump) {
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
    dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
    dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    dump_tensor("enc.embed.out", g.embed_out, "encoder.embed");
    for (size_t b = 0; b < g.block_outs.size(); ++b) {
      const std::string name = "enc.block." + std::to_string(b) + ".out";
      const std::string stage = "encoder.block" + std::to_string(b) + ".out";
      dump_tensor(name.c_str(), g.block_outs[b], stage.c_str());
    }
    dump_tensor("enc.final", g.final_out, "encoder.final");
  }
  // Set only on success, so after a failed run the session still holds the earlier length.
  s.t_enc = T;
  *t_enc = T;
  return SONARO_OK;
}

}  // namespace sonaro::whisper
