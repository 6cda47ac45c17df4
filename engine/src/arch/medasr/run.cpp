// The medasr runs: greedy CTC decoding, the single run and the batch run in one
// padded encoder pass with a per-utterance fallback.
#include <algorithm>
#include <string>

#include "arch/medasr/encoder.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/enc_dec_run.h"
#include "run/host_math.h"
#include "run/parallel_for.h"
#include "run/token_result.h"
#include "run/utterance_steps.h"

namespace sonaro::medasr {

namespace {

constexpr size_t kComputeContextBytes = 4u << 20;

// Both entry points test this before touching the model. A null from a failed cast is accepted and
// gives false, so callers need no null test of their own.
bool model_ready(const MedAsrModel *m) { return m != nullptr && !m->plan.backends.empty() && m->frontend; }

// The mel-major front-end output transposed to one row of n_mels values per frame.
void to_frame_major(const std::vector<float> &mel, int32_t mels, int32_t frames, std::vector<float> &out) {
  // The first factor is widened so the product is formed in 64 bits. With 2 mels and 3 frames, mel
  // 1 of frame 0 moves from index 1 x 3 + 0 = 3 to index 0 x 2 + 1 = 1.
  out.resize(static_cast<size_t>(mels) * frames);
  for (int32_t m = 0; m < mels; ++m)
    for (int32_t f = 0; f < frames; ++f)
      out[static_cast<size_t>(f) * mels + m] = mel[static_cast<size_t>(m) * frames + f];
}

// Only logs, so a run beyond the range still goes on. A negative utterance marks the single run,
// whose message carries no index; a length equal to max_pos_emb is still within range.
void warn_range(const MedAsrHParams &hp, int utterance, int32_t T) {
  if (T <= hp.max_pos_emb) return;
  const double seconds = static_cast<double>(T) * static_cast<double>(frame_ms(hp)) / 1000.0;
  if (utterance < 0)
    engine_log(2,
               "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained "
               "on; transcription may be degraded past this point. See sonaro_capabilities.max_audio_ms.",
               seconds, T, hp.max_pos_emb);
  else
    engine_log(2,
               "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this "
               "model was trained on; transcription may be degraded past this point. See "
               "sonaro_capabilities.max_audio_ms.",
               utterance, seconds, T, hp.max_pos_emb);
}

// The result of one utterance's logits (T rows of vocab_size values).
void decode_logits(MedAsrSession &s, const MedAsrModel &m, const float *logits, int T) {
  // decode_us is overwritten, not summed: it covers the CTC pass and the filling of the result for
  // this one utterance, so in a batch each call replaces the value of the one before.
  const int64_t t0 = ggml_time_us();
  std::vector<int32_t> tokens, frames;
  decode_ctc(logits, m.hparams.vocab_size, T, m.hparams.blank_id, tokens, frames);
  fill_frame_token_result(s, m.tok, tokens, frames, kFrameMs);
  s.decode_us = ggml_time_us() - t0;
}

// Builds and allocates the graph over the session's mel rows (B blocks of T_mel rows)
// and computes it.
sonaro_status encode(MedAsrSession &s, const MedAsrModel &m, int32_t T_mel, int32_t B, const std::vector<int> &lens,
                     bool ragged, MedAsrEncoderGraph &g, const char *compute_failure) {
  const MedAsrHParams &hp = m.hparams;
  // Cleared before anything can fail and set again only after a successful compute, so a failed
  // encode does not leave an earlier graph in the session.
  s.last_graph = nullptr;
  if (!enc_dec::ensure_compute_ctx(s, kComputeContextBytes)) {
    engine_log(3, "medasr run: compute context allocation failed — out of memory. Split long audio into shorter "
                  "segments (see sonaro_capabilities.max_audio_ms).");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  g = build_encoder_graph(s.graph_ctx, m.tensors, hp, T_mel, m.backend_name.c_str(), B, ragged);
  // The builder reports failure through null members, so they are tested before the scheduler sees
  // the graph.
  if (g.mel_in == nullptr || g.logits_raw == nullptr || g.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) {
    engine_log(3, "medasr run: ggml_backend_sched_new failed");
    return SONARO_ERR_BACKEND;
  }
  // The scheduler still holds the allocation of the previous graph; it has to be dropped before
  // this one is allocated. Inputs are written only after that, since they have no memory earlier.
  ggml_backend_sched_reset(s.sched);
  if (!sched_alloc_logged(s.sched, g.graph, "medasr", __LINE__, -1)) {
    engine_log(3, "medasr run: encoder graph allocation failed — out of memory. Split long audio into shorter "
                  "segments (see sonaro_capabilities.max_audio_ms).");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // The byte count comes from the tensor, not from s.mel, so the caller must have filled s.mel to
  // the full size of B blocks of T_mel rows, padding included.
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
  if (B == 1) dump_tensor("mel.in", g.mel_in, "encoder.mel");
  const int T = static_cast<int>(g.logits_raw->ne[1]);
  // Positions run from 0 to T - 1. They are filled only when the graph has such an input.
  if (g.positions != nullptr) {
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
  }
  // Only a ragged batch has masks to fill. The single run passes ragged = false with an empty
  // lens, which is therefore not read.
  if (ragged) {
    build_pad_mask(g.attn_pad_mask, lens, T, B);
    build_valid_mask(g.conv_pad_mask, lens, T, B);
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  s.encode_us = ggml_time_us() - t0;
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "%s", compute_failure);
    return SONARO_ERR_BACKEND;
  }
  s.last_graph = g.graph;
  // Checked before the copy because decode_ctc steps through the logits in rows of vocab_size
  // values; another row width would make it read across frames.
  if (g.logits_raw->ne[0] != hp.vocab_size || T < 1) {
    engine_log(3, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", static_cast<int>(g.logits_raw->ne[0]), T);
    return SONARO_ERR_GGUF_LOAD;
  }
  // The whole batch is copied to the host at once, utterance u starting at value u x T x
  // vocab_size.
  s.logits.resize(static_cast<size_t>(ggml_nelements(g.logits_raw)));
  ggml_backend_tensor_get(g.logits_raw, s.logits.data(), 0, s.logits.size() * sizeof(float));
  if (dump_enabled()) {
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
    ggml_backend_tensor_get(g.out_norm, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  }
  return SONARO_OK;
}

// enc_out is filled by encode only while dumping is on, hence the same switch is tested before it
// is read here.
void dump_single(const MedAsrSession &s, const MedAsrEncoderGraph &g, int T, int h) {
  if (!dump_enabled()) return;
  dump_tensor("enc.subsampling.out", g.subsampling_out, "encoder.subsampling");
  const std::pair<const char *, ggml_tensor *> block0[] = {{"enc.block.0.post_ff1", g.post_ff1},
                                                           {"enc.block.0.post_attn", g.post_attn},
                                                           {"enc.block.0.post_conv", g.post_conv},
                                                           {"enc.block.0.post_ff2", g.post_ff2}};
  for (const auto &[name, t] : block0)
    if (t != nullptr) dump_tensor(name, t, "encoder.block.0");
  for (size_t i = 0; i < g.block_outs.size(); ++i)
    dump_tensor(("enc.block." + std::to_string(i) + ".out").c_str(), g.block_outs[i], "encoder.block");
  dump_tensor("enc.out_norm.out", g.out_norm, "encoder.out_norm");
  dump_tensor("enc.ctc_logits", g.logits, "encoder.ctc_logits");
  const int64_t shape[2] = {T, h};
  dump_host_f32("dec.enc_out", s.enc_out.data(), static_cast<int64_t>(T) * h, shape, 2, "decoder.enc_out");
}

// Front end, transpose, encoder and decoding of one utterance, each stage returning its own status
// on failure. It is also the fallback that run_batch calls per utterance. Abort is looked at once,
// before any work.
sonaro_status run_one(MedAsrSession &s, const MedAsrModel &m, const float *pcm, int n) {
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  const MedAsrHParams &hp = m.hparams;
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  const int64_t t0 = ggml_time_us();
  // A non-zero result of the front end is passed on unchanged as the run's status.
  if (int st = m.frontend->compute(pcm, static_cast<uint64_t>(n), mel, mels, frames, s.n_threads, 0))
    return static_cast<sonaro_status>(st);
  s.mel_us = ggml_time_us() - t0;
  if (frames < 1) return SONARO_ERR_GGUF_LOAD;
  to_frame_major(mel, mels, frames, s.mel);
  const int32_t T = encoder_frames(hp, frames);
  warn_range(hp, -1, T);
  MedAsrEncoderGraph g;
  if (sonaro_status st = encode(s, m, frames, 1, {}, false, g, "medasr: graph_compute failed")) return st;
  dump_single(s, g, T, hp.hidden);
  // The row count is taken from the graph's output, the same tensor the logits were copied from.
  decode_logits(s, m, s.logits.data(), static_cast<int>(g.logits_raw->ne[1]));
  return SONARO_OK;
}

}  // namespace

// Takes the best id of each frame, merges repeats and drops blanks. Tokens and frames grow in
// step, frames holding the index where each token begins, and both are appended to, not cleared.
// With blank 0, the best ids 5 5 0 5 2 2 7 give tokens 5 5 7 at frames 0, 3 and 6.
void decode_ctc(const float *logits, int V, int T, int blank_id, std::vector<int32_t> &tokens,
                std::vector<int32_t> &frames) {
  if (logits == nullptr || V < 1) return;
  int prev = -1;
  for (int t = 0; t < T; ++t) {
    const int best = first_max(logits + static_cast<int64_t>(t) * V, V);
    if (best == blank_id) {
      // A blank ends the current repeat, so the same id after it counts as a new token. -1 can't
      // equal an index into the row.
      prev = -1;
    } else if (best != prev) {
      prev = best;
      // Ids 1 to 3 are left out of the result, but only after prev took them, so they still
      // separate equal neighbours: 5 2 5 gives 5 5.
      if (best < 1 || best > 3) {
        tokens.push_back(best);
        frames.push_back(t);
      }
    }
  }
}

sonaro_status run(sonaro_session *session, const float *pcm, int n, const sonaro_run_params *) {
  if (pcm == nullptr || n < 1 || session == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = dynamic_cast<MedAsrSession *>(session);
  const auto *m = s != nullptr ? dynamic_cast<const MedAsrModel *>(s->model) : nullptr;
  // A session or model of another architecture casts to null and is refused here. A non-null m
  // also implies a non-null s, which makes the dereference below valid.
  if (!model_ready(m)) return SONARO_ERR_INVALID_ARGUMENT;
  return run_one(*s, *m, pcm, n);
}

sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *counts, int count,
                        const sonaro_run_params *) {
  // Casting a null session gives null, so the test below covers that case too.
  auto *s = dynamic_cast<MedAsrSession *>(session);
  if (s == nullptr || pcm == nullptr || counts == nullptr || count < 1) return SONARO_ERR_INVALID_ARGUMENT;
  const auto *mp = dynamic_cast<const MedAsrModel *>(s->model);
  if (!model_ready(mp)) return SONARO_ERR_INVALID_ARGUMENT;
  const MedAsrModel &m = *mp;
  const MedAsrHParams &hp = m.hparams;
  dump_init();
  BatchFeatures f;
  f.resize(count);
  int64_t feature_us = 0;
  // Each call writes only slot u of f and keeps its mel buffer local, so calls for different
  // utterances share no output. The front end gets one thread here, where run_one gives it the
  // session's count.
  const bool all_ok = run_feature_steps(count, session_thread_count(s->n_threads), [&](int u) {
    if (!has_samples(pcm, counts, u)) return false;
    const size_t k = static_cast<size_t>(u);
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    if (m.frontend->compute(pcm[k], static_cast<uint64_t>(counts[k]), mel, mels, frames, 1, 0) != 0 || frames < 1)
      return false;
    to_frame_major(mel, mels, frames, f.values[k]);
    f.frames[k] = frames;
    f.rows[k] = mels;
    return true;
  }, feature_us);
  // One utterance without usable features sends the whole batch to the serial driver, where
  // run_one computes the features again from the samples.
  if (!all_ok)
    return run_batch_serial_driver(*s, pcm, counts, count, [&](const float *p, int n) { return run_one(*s, m, p, n); });
  const int T_mel = f.max_frames();
  const bool ragged = f.uneven();
  // One block of T_mel frame rows per utterance, zero after its own frames.
  const size_t block = static_cast<size_t>(hp.n_mels) * T_mel;
  // Assigning, not resizing, clears what an earlier run left in the padding. With 128 mels and
  // lengths of 300 and 200 frames, a block is 38400 values; the second utterance fills 25600 of
  // its block and leaves 12800 zeros.
  s->mel.assign(block * count, 0.0f);
  for (int u = 0; u < count; ++u)
    std::copy(f.values[static_cast<size_t>(u)].begin(), f.values[static_cast<size_t>(u)].end(),
              s->mel.begin() + static_cast<int64_t>(u) * static_cast<int64_t>(block));
  std::vector<int> lens(static_cast<size_t>(count));
  int longest = 0;
  for (int u = 0; u < count; ++u) {
    // Encoder frames of each utterance by itself: they shape the masks and later limit how many
    // rows are decoded.
    lens[static_cast<size_t>(u)] = encoder_frames(hp, f.frames[static_cast<size_t>(u)]);
    longest = std::max(longest, lens[static_cast<size_t>(u)]);
    warn_range(hp, u, lens[static_cast<size_t>(u)]);
  }
  MedAsrEncoderGraph g;
  // A failure here ends the whole batch; the serial fallback covers only the feature step.
  if (sonaro_status st = encode(*s, m, T_mel, count, lens, ragged, g, "medasr run_batch: graph_compute failed"))
    return st;
  const int T = static_cast<int>(g.logits_raw->ne[1]), V = hp.vocab_size;
  if (dump_enabled())
    for (int u = 0; u < count; ++u) {
      const int64_t shape[2] = {T, hp.hidden};
      const std::string name = "dec.enc_out.b" + std::to_string(u);
      dump_host_f32(name.c_str(), s->enc_out.data() + static_cast<int64_t>(u) * T * hp.hidden,
                    static_cast<int64_t>(T) * hp.hidden, shape, 2, "decoder.enc_out");
    }
  return run_batch_encode_driver(*s, count, s->logits.data(), static_cast<int64_t>(T) * V, s->encode_us, feature_us,
                                 [&](int u, const float *slice) {
                                   // Rows past the utterance's own length come from padding and
                                   // could decode to stray tokens. With T = 75 and a length of 50,
                                   // only 50 rows are read; the minimum also keeps the read inside
                                   // the slice.
                                   decode_logits(*s, m, slice, std::min(T, lens[static_cast<size_t>(u)]));
                                   return SONARO_OK;
                                 });
}

}  // namespace sonaro::medasr
