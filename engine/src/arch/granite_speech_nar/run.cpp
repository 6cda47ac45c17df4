// The single run: encoder and BPE hypothesis, projector, one decoder pass, result.

#include <algorithm>
#include <memory>

#include "arch/granite_speech_nar/model.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"

namespace sonaro::granite_nar {

namespace {

constexpr const char *kOwner = "granite_nar";
// These sizes cover tensor and graph records only; the tensor data lives in backend buffers.
constexpr size_t kEncoderBytes = 32u * 1024u * 1024u;
constexpr size_t kProjectorBytes = 16u * 1024u * 1024u;
constexpr size_t kDecoderBytes = 128u * 1024u * 1024u;

struct ContextFree {
  void operator()(ggml_context *c) const { ggml_free(c); }
};
using ContextPtr = std::unique_ptr<ggml_context, ContextFree>;

ContextPtr metadata_context(size_t bytes) {
  // The last field is no_alloc: tensors get no data here and cannot be written until the scheduler
  // has allocated their graph.
  ggml_init_params params = {bytes, nullptr, true};
  return ContextPtr(ggml_init(params));
}

void upload(ggml_tensor *t, const void *data, size_t bytes) {
  // A tensor that the graph never reaches gets no buffer, so it is skipped rather than written.
  if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, data, 0, bytes);
}

void upload_zeros(ggml_tensor *t) {
  // Null is normal here: the projector has no padding tensor when the frames fill their last
  // window exactly.
  if (t == nullptr) return;
  const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  upload(t, zeros.data(), zeros.size() * sizeof(float));
}

// T must match the tensor's element type, since the byte count comes from the element count times
// sizeof(T).
template <class T>
std::vector<T> read_all(const ggml_tensor *t) {
  std::vector<T> out(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(T));
  return out;
}

// The result of a run: the text, the has-result flag and one segment over the audio.
void fill_result(sonaro_session &s, const std::string &text, int64_t count, int32_t sample_rate) {
  s.text = text;
  s.raw_text = text;
  s.has_result = true;
  s.timestamp_kind = 0;
  ResultSegment seg;
  seg.text = text;
  seg.t0_ms = 0;
  // 48000 samples at 16000 Hz give 3000 ms. The 64-bit count keeps the multiplication by 1000 from
  // overflowing.
  seg.t1_ms = sample_rate > 0 ? count * 1000 / sample_rate : 0;
  s.segments.push_back(std::move(seg));
}

bool compute(GraniteNarSession &s, ggml_cgraph *graph) {
  set_backend_threads(s.sched, s.n_threads);
  return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
}

// Encoder and window collapse: 0 with the hypothesis (empty without a BPE head), or a status.
sonaro_status encode(GraniteNarSession &s, const GraniteNarModel &m, std::vector<int32_t> &hypothesis) {
  const GraniteNarHParams &hp = m.hparams;
  const int32_t T = s.n_frames;
  if (!enc_dec::ensure_compute_ctx(s, kEncoderBytes)) {
    engine_log(3, "granite_nar run: compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const EncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, T, s.encoder_flash);
  if (eg.graph == nullptr || eg.cat_out == nullptr) return SONARO_ERR_GGUF_LOAD;
  // The projector and decoder stages allocate on this same scheduler without ensuring it
  // themselves, so encode must run first.
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) {
    engine_log(3, "granite_nar run: sched_new failed");
    return SONARO_ERR_BACKEND;
  }
  if (!enc_dec::sched_alloc(s, eg.graph, kOwner, __LINE__)) {
    engine_log(3, "granite_nar run: encoder graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Inputs are uploaded only after allocation, because before it the tensors have no memory behind
  // them.
  granite_conformer::upload_utterance_inputs(eg.inputs, s.features.data(), s.features.size() * sizeof(float),
                                             hp.max_pos_emb);
  const int64_t t0 = ggml_time_us();
  if (!compute(s, eg.graph)) {
    engine_log(3, "granite_nar run: encoder compute failed (%d)", static_cast<int>(GGML_STATUS_FAILED));
    return SONARO_ERR_BACKEND;
  }
  s.encode_us = ggml_time_us() - t0;
  if (dump_enabled())
    for (const ggml_tensor *t : eg.dumps) dump_tensor(ggml_get_name(t), t, "encoder");
  // Copied to the host now, because the projector graph is allocated on the same scheduler next
  // and reads this copy as its input.
  s.encoder_output = read_all<float>(eg.cat_out);
  hypothesis.clear();
  // Without a BPE head or any window this is still a success; the empty hypothesis makes run
  // finish with empty text.
  if (eg.window_mass == nullptr || eg.n_windows < 1) return SONARO_OK;
  const std::vector<float> masses = read_all<float>(eg.window_mass);
  std::vector<int32_t> ids;
  // The graph emits ids in chunks of at most 256 windows. Joining them in order restores one id
  // per window, to be paired with the masses: 600 windows may arrive as 256, 256 and 88.
  for (const ggml_tensor *t : eg.bpe_ids) {
    const std::vector<int32_t> part = read_all<int32_t>(t);
    ids.insert(ids.end(), part.begin(), part.end());
  }
  if (!collapse_bpe_windows(ids, masses, hp.bpe_blank_id, hypothesis)) {
    engine_log(3, "granite_nar run: BPE head emitted %zu window ids but %zu window masses", ids.size(), masses.size());
    return SONARO_ERR_BACKEND;
  }
  return SONARO_OK;
}

// The projector over the session's encoder output into its audio tokens.
sonaro_status project(GraniteNarSession &s, const GraniteNarModel &m) {
  const GraniteNarHParams &hp = m.hparams;
  // The graph's tensors vanish with this context on return, so whatever later stages need is
  // copied into the session.
  ContextPtr ctx = metadata_context(kProjectorBytes);
  if (!ctx) {
    engine_log(3, "granite_nar run: projector compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const ProjectorGraph pg = build_projector_graph(ctx.get(), m.weights, hp, s.n_frames);
  if (pg.graph == nullptr || pg.out == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, pg.graph, kOwner, __LINE__)) {
    engine_log(3, "granite_nar run: projector graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  upload(pg.enc_in, s.encoder_output.data(), s.encoder_output.size() * sizeof(float));
  upload_zeros(pg.t_pad_zero);
  if (!compute(s, pg.graph)) {
    engine_log(3, "granite_nar run: projector compute failed (%d)", static_cast<int>(GGML_STATUS_FAILED));
    return SONARO_ERR_BACKEND;
  }
  if (dump_enabled()) {
    dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
    dump_tensor("proj.out", pg.out, "projector");
  }
  // Tokens that exist only because the last window was padded are dropped: 32 frames at a
  // downsampling of 5 keep 6 of 9 tokens. The decoder graph and the context check both use this
  // count.
  s.n_audio = std::min(s.n_frames / hp.prj_downsample_rate, pg.n_tokens);
  s.audio_embeddings.resize(static_cast<size_t>(s.n_audio) * hp.prj_llm_dim);
  // Tokens are stored one after another, so reading fewer bytes than the tensor holds takes the
  // leading n_audio tokens and leaves out the tail.
  ggml_backend_tensor_get(pg.out, s.audio_embeddings.data(), 0, s.audio_embeddings.size() * sizeof(float));
  return SONARO_OK;
}

// One decoder pass over the audio tokens and the slots: the collapsed token ids.
sonaro_status rewrite(GraniteNarSession &s, const GraniteNarModel &m, const std::vector<int32_t> &slots,
                      std::vector<int32_t> &tokens) {
  const GraniteNarHParams &hp = m.hparams;
  const int32_t n_text = static_cast<int32_t>(slots.size());
  ContextPtr ctx = metadata_context(kDecoderBytes);
  if (!ctx) {
    engine_log(3, "granite_nar run: decoder compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Dumping needs the full logits, so the greatest class is then picked on the host. Otherwise the
  // graph does it and only one integer per slot is read back.
  const bool logits_mode = dump_enabled();
  const DecoderGraph dg =
      build_decoder_graph(ctx.get(), m.weights, hp, s.n_audio, n_text, s.decoder_flash, logits_mode);
  // Either output form is acceptable, but one of them must be present for the branches below to
  // have something to read.
  if (dg.graph == nullptr || (dg.logits == nullptr && dg.argmax.empty())) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, dg.graph, kOwner, __LINE__)) {
    engine_log(3, "granite_nar run: decoder graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  upload(dg.audio_in, s.audio_embeddings.data(), s.audio_embeddings.size() * sizeof(float));
  upload(dg.text_ids, slots.data(), slots.size() * sizeof(int32_t));
  std::vector<int32_t> positions(static_cast<size_t>(dg.n));
  // Positions run on from audio to text without a restart: with 6 audio tokens, the first text
  // slot is at position 6.
  for (int32_t i = 0; i < dg.n; ++i) positions[static_cast<size_t>(i)] = i;
  upload(dg.positions, positions.data(), positions.size() * sizeof(int32_t));
  const int64_t t0 = ggml_time_us();
  if (!compute(s, dg.graph)) {
    engine_log(3, "granite_nar run: decoder compute failed (%d)", static_cast<int>(GGML_STATUS_FAILED));
    return SONARO_ERR_BACKEND;
  }
  s.decode_us = ggml_time_us() - t0;
  if (logits_mode) {
    dump_tensor("dec.flat_embeds", dg.flat_embeds, "decoder");
    dump_tensor("dec.text_logits", dg.logits, "decoder");
    const std::vector<float> logits = read_all<float>(dg.logits);
    // This call both picks and collapses, whereas the other branch has ids already and only
    // collapses. Both treat eos_id as the blank, the same id that run puts into the filler slots.
    argmax_collapse(logits.data(), hp.vocab_size, n_text, hp.eos_id, tokens);
  } else {
    std::vector<int32_t> ids;
    for (const ggml_tensor *t : dg.argmax) {
      const std::vector<int32_t> part = read_all<int32_t>(t);
      ids.insert(ids.end(), part.begin(), part.end());
    }
    collapse_ctc(ids, hp.eos_id, tokens);
  }
  return SONARO_OK;
}

}  // namespace

// Stages hand over through the session: features feed encode, encoder_output feeds project, and
// audio_embeddings with n_audio feed rewrite. Their order is therefore fixed, and the first
// failing stage's status is returned without a result being filled in.
sonaro_status run(sonaro_session *session, const float *samples, int count, const sonaro_run_params *) {
  if (samples == nullptr || count < 1 || session == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = dynamic_cast<GraniteNarSession *>(session);
  // The casts reject a session or model of another architecture; a null model also ends up as null
  // here.
  const auto *m = s != nullptr ? dynamic_cast<const GraniteNarModel *>(s->model) : nullptr;
  if (m == nullptr || m->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  dump_init();
  if (!m->frontend) {
    engine_log(3, "granite_nar run: model has no MelFrontend");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  const GraniteNarHParams &hp = m->hparams;
  const int64_t t0 = ggml_time_us();
  int32_t T = 0;
  if (int st = stack_features(*m->frontend, hp.num_mels, samples, count, s->n_threads, s->features, T)) {
    engine_log(3, "granite_nar run: mel/stack failed (%s)", sonaro_status_string(static_cast<sonaro_status>(st)));
    return static_cast<sonaro_status>(st);
  }
  s->n_frames = T;
  s->mel_us = ggml_time_us() - t0;
  if (dump_enabled()) {
    // Rows come first in this shape, matching the T stacked rows in features.
    const int64_t shape[2] = {T, hp.enc_input_dim};
    dump_host_f32("enc.mel.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2, "encoder");
  }
  std::vector<int32_t> hypothesis;
  if (sonaro_status st = encode(*s, *m, hypothesis)) return st;
  // No recognised token means nothing to rewrite, so the run succeeds with empty text. Because
  // this precedes the length check, very short audio without a hypothesis is not an error.
  if (hypothesis.empty()) {
    fill_result(*s, "", count, hp.sample_rate);
    return SONARO_OK;
  }
  // Audio shorter than one projector query gives the decoder nothing to read: the
  // caller's input, not the model file.
  if (T / hp.prj_downsample_rate < 1) {
    engine_log(3, "granite_nar run: audio too short — %d encoder frames make no audio token (%d needed)", T,
               hp.prj_downsample_rate);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (sonaro_status st = project(*s, *m)) return st;
  std::vector<int32_t> slots;
  // Five hypothesis tokens give max(8, 11) = 11 slots and two give 8. The filler must be the id
  // that rewrite drops as blank, or unused slots would show up in the text.
  build_text_slots(hypothesis, hp.eos_id, slots);
  const int32_t n_text = static_cast<int32_t>(slots.size());
  const int32_t limit = lm_decode::effective_context(s->n_ctx, hp.max_position_embeddings);
  // This has to follow project, which sets n_audio. The sum is taken in 64 bits, and input over
  // the limit is refused rather than cut.
  if (static_cast<int64_t>(s->n_audio) + n_text > limit) {
    engine_log(3,
               "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten "
               "audio or see sonaro_capabilities.max_audio_ms.",
               s->n_audio, n_text, limit);
    return SONARO_ERR_AUDIO_TOO_LONG;
  }
  // Must happen before rewrite uploads the embeddings. A multiplier of 12 scales each value by
  // 1/12, while zero skips the step and so avoids dividing by it. project refills the vector on
  // every run, so the scaling does not build up.
  if (hp.embedding_multiplier > 0.0f) {
    const float inverse = 1.0f / hp.embedding_multiplier;
    for (float &v : s->audio_embeddings) v *= inverse;
  }
  std::vector<int32_t> tokens;
  if (sonaro_status st = rewrite(*s, *m, slots, tokens)) return st;
  fill_result(*s, m->tok.decode(tokens.data(), static_cast<int32_t>(tokens.size())), count, hp.sample_rate);
  return SONARO_OK;
}

}  // namespace sonaro::granite_nar
