/*
 * Turns one clip of samples into a transcript. The run first sizes the key/value cache for the
 * clip's frame count, because the encoder graph itself writes the cross keys and values into that
 * cache. The first decoder step then reads them with the start token, and the shared greedy loop
 * continues from its result. Each stage rebuilds its graph in the session's compute context and
 * computes it on the session's scheduler, so the stages must run in this order. Called without a
 * decoder description, the encoder leaves its output in host memory instead.
 */
#include <string>
#include <vector>

#include "arch/moonshine/session.h"
#include "backend/backends.h"
#include "config/switches.h"
#include "core/log.h"
#include "core/step_governor.h"
#include "dump/dump.h"
#include "run/greedy_decode.h"

namespace sonaro::moonshine {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr const char *kOwner = "moonshine";

bool alloc(MoonshineSession &s, ggml_cgraph *graph, int line) { return enc_dec::sched_alloc(s, graph, kOwner, line); }

}  // namespace

// Expects cross keys and values already in s.cache and a scheduler already made: it does not call
// ensure_sched itself, and in run the encoder pass has done so. The prediction is the argmax of
// the last stage's scores, with no sampling.
sonaro_status first_decoder_step(enc_dec::EncDecSession &s, const enc_dec::DecoderDesc &dec, int32_t start_id,
                                 int32_t n_layers, int32_t T, bool dump, bool (*dumped)(int, int), const char *who,
                                 int32_t *next) {
  if (!enc_dec::ensure_compute_ctx(s, 4 * kMiB)) {
    engine_log(3, "%s: compute context allocation failed (step) — out of memory.", who);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const DecoderGraph dg = enc_dec::build_decoder_graph_kv(s.graph_ctx, dec, s.cache, 1, 0, T, false, s.dec_flash);
  if (dg.graph == nullptr || dg.logits == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Dumped after the compute: its memory must not be reused by the head.
  if (dump) dump_mark_output(dg.out_before_head);
  if (!enc_dec::sched_alloc(s, dg.graph, dec.owner, __LINE__)) {
    engine_log(3, "%s: step graph allocation failed — out of memory.", who);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Inputs can be written only after the allocation, which is what gives the graph's tensors their
  // memory.
  enc_dec::set_i32(dg.token_ids, start_id);
  enc_dec::set_i32(dg.pos_ids, 0);
  set_backend_threads(s.sched, s.n_threads);
  if (compute_decode_step(s, s.sched, dg.graph) != GGML_STATUS_SUCCESS) {
    engine_log(3, "%s: decoder compute failed (n_past=%d)", who, 0);
    return SONARO_ERR_BACKEND;
  }
  if (dump) {
    dump_tensor("dec.token_emb", dg.tap_token_emb, "decoder.embedding");
    dump_tensor("dec.embed_sum", dg.tap_embed_sum, "decoder.embed_sum");
    // Taps exist for at most kMaxLayerTaps layers, so deeper layers are left out of the dump
    // rather than read past the array.
    for (int l = 0; l < n_layers && l < enc_dec::kMaxLayerTaps; ++l)
      if (dumped == nullptr || dumped(l, n_layers))
        dump_tensor(("dec.block." + std::to_string(l) + ".out").c_str(), dg.tap_block[l],
                    ("decoder.block" + std::to_string(l) + ".out").c_str());
    dump_tensor("dec.out_before_head", dg.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", dg.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", dg.logits, "decoder.logits");
  }
  *next = enc_dec::tensor_argmax(dg.logits);
  // Position 0 now holds the start token, so the predicted token is fed at position 1.
  s.cache.n_past = 1;
  return SONARO_OK;
}

int32_t cache_type(const MoonshineSession &s) { return s.kv_type == 2 ? 1 : 0; }

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // Comparing the descriptor's address proves the model's type, which the unchecked static_cast
  // below relies on.
  if (model == nullptr || model->arch != &kMoonshineOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = new MoonshineSession;
  const int32_t kind = static_cast<MoonshineModel *>(model)->plan.primary_kind;
  enc_dec::init_session(*s, model, params, kind);
  s->n_ctx = 0;  // the decoder's context follows from the position cap
  s->enc_flash = true;
  // Flash attention in the decoder starts off on Metal and on elsewhere. The overrides come
  // afterwards so that they can change either default.
  s->dec_flash = kind != kDeviceMetal;
  apply_flash_overrides(&s->enc_flash, &s->dec_flash);
  *out = s;
  return SONARO_OK;
}

sonaro_status encode_to_host(MoonshineSession &s, const MoonshineModel &m, const float *pcm, int n, bool batch,
                             int64_t *encode_us, const enc_dec::DecoderDesc *cross) {
  const char *who = batch ? "moonshine encode" : "moonshine run";
  if (!enc_dec::ensure_compute_ctx(s, 8 * kMiB)) {
    engine_log(3, "%s: compute context allocation failed%s — out of memory.", who, batch ? "" : " (encoder)");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const MoonshineEncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, m.hparams, n, s.enc_flash);
  if (eg.audio_in == nullptr || eg.output == nullptr || eg.graph == nullptr || eg.T < 1) return SONARO_ERR_GGUF_LOAD;
  // The cross projections join the encoder graph before it is allocated, so one compute fills the
  // cache straight from the encoder output without a trip through host memory.
  if (cross != nullptr && !append_cross_kv(s.graph_ctx, eg.graph, m.weights, *cross, s.cache, eg.output, eg.T))
    return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) {
    engine_log(3, "%s: ggml_backend_sched_new failed", who);
    return SONARO_ERR_BACKEND;
  }
  if (!alloc(s, eg.graph, __LINE__)) {
    engine_log(3, "%s: encoder graph allocation failed — out of memory.", who);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(eg.audio_in, pcm, 0, static_cast<size_t>(n) * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(eg.T));
  // Frame positions count from zero: three frames get 0, 1, 2.
  for (int32_t i = 0; i < eg.T; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(eg.pos_in, pos.data(), 0, pos.size() * sizeof(int32_t));
  set_backend_threads(s.sched, s.n_threads);
  // Only the compute is timed here; graph building, allocation and uploads stay outside
  // *encode_us.
  const int64_t t0 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, eg.graph);
  *encode_us += ggml_time_us() - t0;
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "%s: encoder compute failed", who);
    return SONARO_ERR_BACKEND;
  }
  dump_tensor("enc.audio.in", eg.audio_in, "encoder.audio.in");
  dump_tensor("enc.conv1.out", eg.conv1, "encoder.conv1");
  dump_tensor("enc.groupnorm.out", eg.groupnorm, "encoder.groupnorm");
  dump_tensor("enc.conv2.out", eg.conv2, "encoder.conv2");
  dump_tensor("enc.conv3.out", eg.conv3, "encoder.conv3");
  for (size_t i = 0; i < eg.blocks.size(); ++i)
    dump_tensor(("enc.block." + std::to_string(i) + ".out").c_str(), eg.blocks[i],
                ("encoder.block" + std::to_string(i) + ".out").c_str());
  dump_tensor("enc.final", eg.output, "encoder.final");
  s.T_enc = eg.T;
  if (cross != nullptr) {
    // Set only after a successful compute, since a failed one may leave the cross rows partly
    // written.
    s.cache.cross_ready = true;
    // Swapping with an empty vector also gives back the capacity, which clear() would keep, and
    // drops the frames of an earlier run.
    std::vector<float>().swap(s.enc_host);
    return SONARO_OK;
  }
  // One row of enc_d_model floats per frame: a width of 4 and 3 frames make 12 values.
  s.enc_host.assign(static_cast<size_t>(m.hparams.enc_d_model) * eg.T, 0.0f);
  ggml_backend_tensor_get(eg.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  return SONARO_OK;
}

sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *) {
  if (pcm == nullptr || n_samples < 1 || session == nullptr || session->model == nullptr)
    return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<MoonshineSession *>(session);
  const auto *mp = dynamic_cast<const MoonshineModel *>(session->model);
  // A null result from either cast means a session or model of another architecture.
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  MoonshineSession &s = *sp;
  const MoonshineModel &m = *mp;
  const MoonshineHParams &hp = m.hparams;
  // Checked before reset_result, so an abort that is already pending leaves the previous result
  // untouched.
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  reset_result(s);
  s.mel_us = s.encode_us = s.decode_us = 0;
  const int64_t t0 = ggml_time_us();
  int64_t encoder_us = 0;
  const enc_dec::DecoderDesc dec = decoder_desc(m.weights, hp);
  const int32_t cap = hp.max_position_embeddings;
  // One sequence of cap positions and T cross frames, kept when it matches, made before
  // the encoder, whose graph fills its cross keys and values.
  const int32_t T = encoder_frame_count(hp, n_samples);
  // With no whole frame there is nothing to size a cache for; the encoder call below then reports
  // the failure.
  if (T >= 1) {
    // All three sizes must match: a batch leaves a cache with several sequences, and a clip of 41
    // frames cannot use one made for 40. A kept buffer is not cleared. Rewinding n_past lets
    // decoding start over at position 0, and the encoder graph rewrites the cross rows.
    if (s.cache.buffer != nullptr && s.cache.n_seq == 1 && s.cache.n_ctx == cap && s.cache.T_enc == T) {
      s.cache.n_past = 0;
      s.cache.cross_ready = false;
    } else {
      kv_cache_free(s.cache);
      if (!kv_cache_init(s.cache, m.backend, hp, cap, T, 1, cache_type(s))) {
        engine_log(3, "moonshine run: KV cache allocation failed — out of memory.");
        return SONARO_ERR_OUT_OF_MEMORY;
      }
      enc_dec::make_cross_resident(s.cache);
    }
  }
  if (sonaro_status st = encode_to_host(s, m, pcm, n_samples, false, &encoder_us, &dec)) return st;
  // Measured from t0, so it also includes the cache setup and graph building that encoder_us
  // leaves out.
  s.encode_us = ggml_time_us() - t0;
  const int64_t decode_start = ggml_time_us();

  int32_t first = -1;
  if (sonaro_status st = first_decoder_step(s, dec, hp.decoder_start_id, hp.dec_n_layers, T, true, nullptr,
                                            "moonshine run", &first))
    return st;
  std::vector<int32_t> tokens;
  sonaro_status st = SONARO_OK;
  // An end token straight away skips the loop: the token list stays empty, set_transcript adds no
  // text and the status is OK.
  if (first != hp.eos_id) {
    // Dumps keep every step on the one-graph-per-token path.
    const int32_t kind = dump_enabled() ? kDeviceCpu : m.plan.primary_kind;
    st = enc_dec::decode_greedy(s, dec, kind, T, 1, first, cap, hp.eos_id, kOwner, tokens, "the position cap",
                                " This model is intended for short utterances. See sonaro_capabilities.max_audio_ms.",
                                -1, 20, "dec.logits_raw.gen20", SONARO_LOG_WARN, true);
    // Truncation and repetition still yield a usable partial transcript, so they fall through to
    // set_transcript and are returned with it. Any other failure discards the result.
    if (st != SONARO_OK && st != SONARO_ERR_OUTPUT_TRUNCATED && st != SONARO_ERR_OUTPUT_REPETITION) {
      reset_result(s);
      return st;
    }
  }
  s.decode_us = ggml_time_us() - decode_start;
  set_transcript(s, m.tok, tokens);
  return st;
}

}  // namespace sonaro::moonshine
