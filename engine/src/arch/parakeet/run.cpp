// The parakeet runs: dispatch, the offline run and the decoder dispatch.
#include <algorithm>
#include <string>

#include "arch/parakeet/longform.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::parakeet {

namespace {

// Carries PCM samples through log-mel features, the encoder graph and the decoder into the
// session's result. The entry point chooses between the multi-talker, long-form and offline runs;
// the offline run can also transcribe a single speaker when it is given that speaker's activity.
// The session holds the buffers, scheduler, timings and encoder output shared by the steps. Order
// matters in the offline run: the graph is built, then allocated, then its inputs are uploaded,
// and only then is it computed and read back.
constexpr size_t kComputeContextBytes = 4u << 20;

// Writes the encoder's intermediate tensors when dumping is on. Stages that the graph may lack are
// null and are skipped. A `valid` of 0 or more means length masking was used, and selects the host
// copy instead of the graph's final tensor.
void dump_graph(const EncoderGraph &g, int32_t valid, const std::vector<float> &host, const ParakeetHParams &hp) {
  if (!dump_enabled()) return;
  dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  if (g.pos_emb != nullptr) dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
  if (g.att_mask != nullptr) dump_tensor("enc.attn.chunked_mask", g.att_mask, "encoder.attn.chunked_mask");
  dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
  static const char *const kNames[] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                                       "enc.block.0.out"};
  static const char *const kStages[] = {"encoder.block0.ff1", "encoder.block0.attn", "encoder.block0.conv",
                                        "encoder.block0.ff2", "encoder.block0.out"};
  for (int i = 0; i < 5; ++i)
    if (g.block0[i] != nullptr) dump_tensor(kNames[i], g.block0[i], kStages[i]);
  if (g.mid_out != nullptr) {
    const std::string n = "enc.block." + std::to_string(g.mid_index) + ".out";
    dump_tensor(n.c_str(), g.mid_out, "encoder.block.mid.out");
  }
  if (g.last_out != nullptr) {
    const std::string n = "enc.block." + std::to_string(g.last_index) + ".out";
    dump_tensor(n.c_str(), g.last_out, "encoder.block.last.out");
  }
  if (g.prompted != nullptr) dump_tensor("enc.prompted", g.prompted, "encoder.prompted");
  const int64_t d = g.out->ne[0];
  if (valid >= 0) {
    // ggml lists the innermost dimension first, so the dumped shape is given as frames by width.
    // Only the valid rows are written, leaving out the padded tail.
    const int64_t shape[2] = {valid, d};
    dump_host_f32("enc.final", host.data(), valid * d, shape, 2, "encoder.final");
  } else {
    dump_tensor("enc.final", g.final, "encoder.final");
    // With a prompt, decode_frames dumps its input under the prompted name, so the output from
    // before the prompt is written here as "dec.enc_out".
    if (g.prompted != nullptr) {
      std::vector<float> fin(static_cast<size_t>(ggml_nelements(g.final)));
      ggml_backend_tensor_get(g.final, fin.data(), 0, ggml_nbytes(g.final));
      const int64_t shape[2] = {g.final->ne[1], g.final->ne[0]};
      dump_host_f32("dec.enc_out", fin.data(), static_cast<int64_t>(fin.size()), shape, 2, "decoder.enc_out");
    }
  }
  (void)hp;
}

// The value of frame e of a per-encoder-frame list laid at the end of an F-long list
// of `filler` (its last F values when longer).
std::vector<float> frame_values(const std::vector<float> &v, int64_t F, float filler) {
  // Aligning at the end means missing values fall on the earliest frames: three values a, b, c
  // with F = 5 and filler 1 give 1, 1, a, b, c, and with F = 2 they give b, c.
  std::vector<float> out(static_cast<size_t>(std::max<int64_t>(F, 0)), filler);
  const int64_t n = std::min<int64_t>(F, static_cast<int64_t>(v.size()));
  std::copy(v.end() - n, v.end(), out.end() - n);
  return out;
}

}  // namespace

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // The arch comparison is what makes the downcast to ParakeetModel below valid.
  if (model == nullptr || model->arch != &kParakeetOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = new ParakeetSession;
  auto *m = static_cast<ParakeetModel *>(model);
  enc_dec::init_session(*s, model, params, m->plan.primary_kind);
  *out = s;
  return SONARO_OK;
}

sonaro_status run(sonaro_session *session, const float *pcm, int n, const sonaro_run_params *params) {
  if (pcm == nullptr || n < 1 || session == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *m = static_cast<const ParakeetModel *>(session->model);
  if (m == nullptr || m->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  auto &s = *static_cast<ParakeetSession *>(session);
  reset_result(s);
  // Tested before the long-form rule, so a long recording with diarization requested still takes
  // the multi-talker run. Without an embedded diarizer the request falls through to the ordinary
  // runs.
  if (params != nullptr && params->diarize == SONARO_REQUEST_ON && multitalker_available(*m))
    return run_multitalker(s, *m, pcm, n, params);
  if (longform_applies(*m, n)) return run_longform(s, *m, pcm, n, params);
  return run_offline(s, *m, pcm, n, params, nullptr);
}

// One pass over the whole input. A null `speaker` gives a plain transcription; otherwise the
// speaker's activity reaches the encoder either through the speaker kernels (inject) or through
// edits to the features before upload.
sonaro_status run_offline(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n,
                          const sonaro_run_params *params, const MultitalkerSpeakerContext *speaker) {
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  if (!m.frontend) {
    engine_log(3, "parakeet run: model has no MelFrontend (load skipped?)");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  const ParakeetHParams &hp = m.hparams;
  int32_t n_mels = 0, frames = 0;
  const int64_t t0 = ggml_time_us();
  const int st = m.frontend->compute(pcm, static_cast<uint64_t>(n), s.mel, n_mels, frames, 0, 0);
  s.mel_us = ggml_time_us() - t0;
  if (st != 0) {
    engine_log(3, "parakeet run: MelFrontend::compute failed (%s)", sonaro_status_string(static_cast<sonaro_status>(st)));
    return static_cast<sonaro_status>(st);
  }
  const bool causal = hp.att_context_style == kStyleChunkedLimited;
  if (speaker != nullptr && !speaker->inject) {
    const int32_t f = hp.subsampling_factor < 1 ? 8 : hp.subsampling_factor;
    for (int32_t r = 0; r < n_mels; ++r)
      for (int32_t t = 0; t < frames; ++t) {
        float &v = s.mel[static_cast<size_t>(r) * frames + t];
        const size_t e = static_cast<size_t>(t / f);
        // Feature frame t belongs to encoder frame t / f, so with f = 8 frame 17 looks up entry 2.
        // Frames past the end of the target list count as inactive, and activity must exceed the
        // threshold, not just equal it.
        const bool active = e < speaker->target.size() && speaker->target[e] > speaker->activity_threshold;
        if (v == 0.0f) v = speaker->mask_fill;
        else if (!active) v = 0.0f;
      }
  }
  if (!enc_dec::ensure_compute_ctx(s, kComputeContextBytes)) {
    engine_log(3, "parakeet run: ggml_init for compute_ctx failed");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Cleared before the new graph is built, so a run that fails midway does not leave a pointer to
  // an earlier graph's output.
  s.last_out = nullptr;
  std::vector<int32_t> kept;
  const bool inject = speaker != nullptr && speaker->inject;
  if (inject) {
    // The kept frames are filtered against the expected encoder length before the graph is built,
    // because their count is one of its build parameters.
    const int32_t E = stage_lengths(n / std::max(hp.hop_length, 1), causal).l3;
    for (int32_t e : speaker->kept_frames)
      if (e >= 0 && e < E) kept.push_back(e);
  }
  const int32_t kv = enc_dec::encoder_kv_type(s.kv_type);
  EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, frames, kv, m.backend_name.c_str(), nullptr, 1,
                                       hp.length_masking, inject, static_cast<int>(kept.size()));
  if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Injection needs both mask inputs in the graph; a model without speaker kernels is refused here
  // instead of being run with the activity ignored.
  if (inject && (g.spk_mask == nullptr || g.bg_mask == nullptr)) {
    engine_log(3, "parakeet run: speaker supervision requested but model has no spk kernel");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (!enc_dec::ensure_sched(s, m.plan.backends, "parakeet")) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, g.graph, "parakeet", __LINE__)) {
    engine_log(3, "parakeet run: ggml_backend_sched_alloc_graph failed");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // The input tensors have backend memory only after the scheduler's allocation, so every upload
  // comes after it.
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
  const int32_t T = static_cast<int32_t>(g.out->ne[1]);
  // Stays -1 without length masking, which later means that all T frames are decoded.
  int32_t valid = -1;
  if (hp.length_masking) valid = upload_length_masks(g, n / hp.hop_length, frames, T, causal);
  if (g.spk_mask != nullptr && speaker != nullptr) {
    const int64_t F = g.pre_encode_out->ne[1];
    // Frames without a value count as the speaker talking (1) over a silent background (0).
    const std::vector<float> tgt = frame_values(speaker->target, F, 1.0f), bg = frame_values(speaker->background, F, 0.0f);
    const int64_t len = g.spk_mask->ne[1];
    std::vector<float> sm(static_cast<size_t>(len), 1.0f), bm(static_cast<size_t>(len), 0.0f);
    for (int64_t j = 0; j < len; ++j) {
      // Mask position j maps to the j-th kept frame, or to frame j when none are listed. With kept
      // frames 2 and 5, positions 0 and 1 take the values of frames 2 and 5, and later positions
      // get the neutral 1 and 0.
      const int64_t e = kept.empty() ? j : (j < static_cast<int64_t>(kept.size()) ? kept[j] : -1);
      sm[j] = e >= 0 && e < F ? tgt[e] : 1.0f;
      bm[j] = e >= 0 && e < F ? bg[e] : 0.0f;
    }
    ggml_backend_tensor_set(g.spk_mask, sm.data(), 0, ggml_nbytes(g.spk_mask));
    ggml_backend_tensor_set(g.bg_mask, bm.data(), 0, ggml_nbytes(g.bg_mask));
    if (g.keep != nullptr) ggml_backend_tensor_set(g.keep, kept.data(), 0, ggml_nbytes(g.keep));
  }
  if (const sonaro_status st = upload_prompt(g, hp, params, "parakeet run"); st != SONARO_OK) return st;
  upload_encoder_inputs(g, hp, s.pos_table, s.inv_freq, s.mask);
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t1 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  s.encode_us = ggml_time_us() - t1;
  // Zeroed so that a failure before decoding does not report the previous run's time.
  s.decode_us = 0;
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  const int32_t d = static_cast<int32_t>(g.out->ne[0]);
  if (d < 1 || T < 1) {
    engine_log(3, "parakeet run: encoder output has degenerate shape [%d, %d]", d, T);
    return SONARO_ERR_GGUF_LOAD;
  }
  s.enc_host.resize(static_cast<size_t>(d) * T);
  ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  s.last_out = g.out;
  dump_graph(g, valid, s.enc_host, hp);
  // The decoder sees only valid frames, so padding at the end cannot produce tokens.
  const int32_t frames_out = valid >= 0 ? valid : T;
  return decode_frames(s, m, params, s.enc_host.data(), frames_out, d, -1,
                       g.prompted != nullptr ? "dec.enc_out_prompted" : nullptr);
}

// A graph without a prompt input needs no upload and counts as success. Otherwise the language,
// null without run parameters, goes to the overload that fills the tensor.
sonaro_status upload_prompt(const EncoderGraph &g, const ParakeetHParams &hp, const sonaro_run_params *params,
                            const char *who) {
  if (g.prompt_one_hot == nullptr) return SONARO_OK;
  return static_cast<sonaro_status>(upload_prompt(g.prompt_one_hot, hp, params != nullptr ? params->language : nullptr, who));
}

// Decodes T rows of d encoder values into s.stream_tokens and builds the session's result from
// them. A decoder failure returns before the decode time and the result are written.
sonaro_status decode_frames(ParakeetSession &s, const ParakeetModel &m, const sonaro_run_params *params,
                            const float *enc, int T, int d, int utterance, const char *dump_name) {
  const bool named_dump = dump_name != nullptr && dump_name[0] != '\0';
  std::string name = named_dump ? dump_name : "dec.enc_out";
  // A negative utterance adds no suffix; utterance 2 dumps as "dec.enc_out.b2".
  if (utterance >= 0) name += ".b" + std::to_string(utterance);
  if (dump_enabled() && enc != nullptr && T > 0 && d > 0) {
    const int64_t shape[2] = {T, d};
    dump_host_f32(name.c_str(), enc, static_cast<int64_t>(T) * d, shape, 2,
                  named_dump ? "decoder.enc_out_prompted" : "decoder.enc_out");
  }
  const int64_t t0 = ggml_time_us();
  if (const int st = decode_tokens(m, enc, T, d, s.n_threads, s.stream_tokens)) return static_cast<sonaro_status>(st);
  s.decode_us = ggml_time_us() - t0;
  fill_result(s, m, s.stream_tokens, params);
  return SONARO_OK;
}

// Picks the greedy decoder by head kind. The list is emptied first, so tokens of an earlier call
// never remain, and an unlisted kind returns 0 with no tokens.
int decode_tokens(const ParakeetModel &m, const float *enc, int T, int d, int n_threads, std::vector<TdtToken> &out) {
  out.clear();
  switch (m.decoder.kind) {
    case kHeadTdt:
      return decode_tdt_greedy(m.decoder, enc, T, d, n_threads, out);
    case kHeadRnnt:
      return decode_rnnt_greedy(m.decoder, enc, T, d, n_threads, out);
    case kHeadCtc:
      return decode_ctc_greedy(m.decoder, enc, T, d, n_threads, out);
    default:
      return 0;
  }
}

}  // namespace sonaro::parakeet
