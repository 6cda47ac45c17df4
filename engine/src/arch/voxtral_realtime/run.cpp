/*
 * Turns a whole recording into text in one call, and sets up and tears down the session. run
 * checks its arguments and hands over to run_offline, which has encode_recording fill
 * s.audio_embeds with one row per audio token, prefills the prompt over the first P rows and then
 * decodes greedily, feeding token c together with audio row c. The prefill, the step loop and the
 * optional teacher-forced dump share the session's decoder cache, so they must run in that order.
 * H lists the token ids by position, while output holds what was generated after the prompt.
 */
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "arch/voxtral_realtime/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "core/step_governor.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"

namespace sonaro::voxtral_realtime {

namespace {

constexpr const char *kOwner = "voxtral_realtime";
// The token the teacher-forced dump pass fills its list with past the output.
constexpr int32_t kTeacherFillId = 11;

// The smallest cache for n_audio positions and K + 1 verified ones past them: 2048, or
// the smallest power of two above.
int32_t cache_positions(int64_t need) {
  // Doubling leaves headroom, so that a slightly longer clip can reuse the cache: a need of 3000
  // gives 4096, and a later need of 4000 still fits. The count is 64-bit so that doubling cannot
  // overflow before the clamp below.
  int64_t n = 2048;
  while (n < need) n *= 2;
  return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

// The session's value 1 selects cache type 0, other values select type 1. stream_begin spells out
// the same mapping, so change both together, or a cache rebuilt there would differ in type from
// one built here.
int kv_type_of(const sonaro_session &s) { return s.kv_type == 1 ? 0 : 1; }

// Row r is the position that attends, column c the one it looks at. Filling the matrix closed
// first leaves the lower triangle to open: with T = 3, row 0 opens column 0, row 1 columns 0 and
// 1, row 2 all three.
void causal_mask(std::vector<ggml_fp16_t> &mask, int32_t T) {
  mask.assign(size_t(T) * T, mask_closed());
  for (int32_t r = 0; r < T; ++r)
    for (int32_t c = 0; c <= r; ++c) mask[size_t(r) * T + c] = mask_open();
}

}  // namespace

// The caches, the encoder state and the conditioning scale are released by explicit calls. A
// member added to Session with a release function of its own needs a line here too.
Session::~Session() {
  causal_lm::kv_free(kv_cache);
  causal_lm::kv_free(kv_cache_batched);
  encoder_free(encoder);
  ada.release();
}

std::string tokens_to_text(const Model &m, const std::vector<int32_t> &tokens) {
  std::vector<int32_t> kept;
  for (int32_t t : tokens)
    if (!m.tok.is_control(t)) kept.push_back(t);
  std::string s = m.tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
  const char *ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  // Empty text or pure white space has no first character to keep. Without this return, substr
  // would be called with npos and throw.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

int32_t speculation_depth(const sonaro_run_params *params) {
  // A caller with a shorter parameter struct reports a struct_size that does not reach
  // speculative_tokens. The field is not read then, and the depth is 1, the same as without
  // parameters.
  if (params == nullptr || params->struct_size <= 67) return 1;
  const int32_t k = params->speculative_tokens;
  // A negative value asks for the default of one proposal, 0 selects plain steps, and large values
  // are cut, so 20 becomes 8.
  return k < 0 ? 1 : std::min(k, kMaxProposals);
}

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // The arch pointer is compared before the cast because static_cast checks nothing at run time: a
  // model of another architecture would be read as a Model.
  if (model == nullptr || model->arch != &kVoxtralRealtimeOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *m = static_cast<Model *>(model);
  auto *s = new Session;
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // n_ctx is copied when the caller's struct is long enough to hold it; a shorter struct leaves
    // the session's own default.
    if (params->struct_size >= 20) s->n_ctx = params->n_ctx;
  }
  // Both flags start as on and the overrides are applied afterwards, so the overrides have the
  // last word.
  s->encoder_use_flash = s->decoder_use_flash = true;
  apply_flash_overrides(&s->encoder_use_flash, &s->decoder_use_flash);
  const HParams &hp = m->hparams;
  // 2048 is also the floor of cache_positions; run_offline and stream_begin replace this cache
  // when they need more rows. *out is written after the allocation succeeds, so a failure leaves
  // the caller's pointer untouched.
  if (!causal_lm::kv_init(s->kv_cache, m->plan.primary, 2048, hp.head_dim, hp.n_kv_heads, hp.n_layers,
                          kv_type_of(*s))) {
    engine_log(3, "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
    delete s;
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  *out = s;
  return SONARO_OK;
}

sonaro_status encode_recording(Session &s, const Model &m, const float *samples, int n, int32_t delay, bool dumping,
                               int32_t *n_audio_out) {
  const HParams &hp = m.hparams;
  if (!m.mel_frontend) {
    engine_log(3, "voxtral_realtime run: model has no MelFrontend");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  // Silence: the lead, the recording rounded up to whole tokens, the delay and the tail.
  const int64_t S = samples_per_token(hp);
  // Rounds up to whole tokens. With S = 1280, a clip of 16000 samples gives 17279 / 1280 = 13
  // tokens, and a delay of 30 brings the total to 32 + 13 + 30 + 11 = 86.
  const int64_t n_tok = (int64_t(n) + S - 1) / S;
  const int64_t total_tokens = m.n_left_pad_tokens + n_tok + delay + kRightPadTokens;
  // Tested before the padded buffer is allocated, so an overlong clip is refused without spending
  // the memory or the mel work on it.
  if (total_tokens >= hp.dec_max_position) {
    engine_log(3,
               "voxtral_realtime run: clip needs %lld positions > model max %d (dec_max_position, ~2.9 h). See "
               "sonaro_capabilities.max_audio_ms.",
               static_cast<long long>(total_tokens + 1), hp.dec_max_position);
    return SONARO_ERR_AUDIO_TOO_LONG;
  }
  std::vector<float> padded(static_cast<size_t>(S * total_tokens), 0.0f);
  // The buffer starts as zeros, so copying the samples in behind the lead leaves silence on both
  // sides, including the unfilled end of the last recorded token.
  std::copy(samples, samples + n, padded.begin() + S * m.n_left_pad_tokens);
  const int64_t t_mel = ggml_time_us();
  int32_t n_mels = 0, n_frames = 0;
  if (int st = m.mel_frontend->compute(padded.data(), padded.size(), s.mel, n_mels, n_frames, s.n_threads, 0)) {
    engine_log(3, "voxtral_realtime run: mel compute failed (%s)", sonaro_status_string(static_cast<sonaro_status>(st)));
    return static_cast<sonaro_status>(st);
  }
  if (n_mels != hp.num_mel_bins) {
    engine_log(3, "voxtral_realtime run: mel bins %d != %d", n_mels, hp.num_mel_bins);
    return SONARO_ERR_GGUF_LOAD;
  }
  s.mel_us = ggml_time_us() - t_mel;
  if (dumping) {
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel");
  }
  if (n_frames <= 4) {
    engine_log(3, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_frames);
    return SONARO_ERR_GGUF_LOAD;
  }

  // Encoder: whole audio tokens only; a trailing frame that fills none is dropped.
  const int64_t t_enc = ggml_time_us();
  const int32_t per_token = 2 * hp.downsample_factor;
  // Two mel frames make one encoder frame, and downsample_factor encoder frames make one audio
  // token. With a factor of 4, 691 mel frames give 345 encoder frames and 86 tokens, so 86 * 8 =
  // 688 mel frames are encoded and three are left over.
  const int32_t n_audio = (n_frames / 2) / hp.downsample_factor;
  if (n_audio < 1) {
    engine_log(3, "voxtral_realtime encoder: T_enc=%d too small", n_frames / 2);
    return SONARO_ERR_GGUF_LOAD;
  }
  if (sonaro_status st = encoder_begin(s.encoder, m)) return st;
  s.audio_embeds.clear();
  // The extra kMaxProposals rows are reserved because run_offline later appends K zero rows. With
  // the reserve, that append does not have to move the embeddings.
  s.audio_embeds.reserve(size_t(n_audio + kMaxProposals) * hp.hidden_size);
  EncoderDumps middle;
  if (sonaro_status st = encode_mel(s, m, s.encoder_use_flash, s.encoder, s.mel.data(), n_frames, 0,
                                    n_audio * per_token, s.audio_embeds, nullptr, dumping ? &middle : nullptr))
    return st;
  causal_lm::kv_clear(s.encoder.kv.buffer);
  if (dumping) {
    auto dump_frames = [&](const std::string &name, const std::vector<float> &v, const char *stage) {
      const int64_t shape[2] = {hp.enc_d_model, static_cast<int64_t>(v.size()) / hp.enc_d_model};
      dump_host_f32(name.c_str(), v.data(), static_cast<int64_t>(v.size()), shape, 2, stage);
    };
    for (size_t l = 0; l < middle.blocks.size(); ++l)
      dump_frames("enc.block." + std::to_string(l) + ".out", middle.blocks[l], "enc.block");
    dump_frames("enc.embedder.out", middle.embedder, "enc");
    dump_frames("enc.out", middle.out, "enc");
    const int64_t shape[2] = {hp.hidden_size, n_audio};
    dump_host_f32("proj.out", s.audio_embeds.data(), static_cast<int64_t>(s.audio_embeds.size()), shape, 2, "proj");
  }
  s.encode_us = ggml_time_us() - t_enc;
  *n_audio_out = n_audio;
  return SONARO_OK;
}

sonaro_status dump_teacher_forced(Session &s, const Model &m, const std::vector<int32_t> &ids, int32_t P) {
  const HParams &hp = m.hparams;
  const int32_t T = static_cast<int32_t>(ids.size());
  // The single pass writes T cache rows and reads T audio rows, and nothing is enlarged here.
  // run_offline passes n_audio ids after it has made the cache larger than that.
  if (T < 1 || s.kv_cache.n_ctx < T || s.audio_embeds.size() < size_t(T) * hp.hidden_size) {
    engine_log(3, "voxtral_realtime run: teacher-forced dump over %d positions does not fit", T);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  causal_lm::kv_clear(s.kv_cache.buffer);
  s.kv_cache.n_past = s.kv_cache.n_past2 = 0;
  if (sonaro_status st = new_compute_ctx(s, 256)) return st;
  const DecGraph g =
      build_decoder_graph(s.graph_ctx, m, s.kv_cache, s.ada.scale, DecForm::prefill, T, T, s.decoder_use_flash, true);
  if (g.graph == nullptr || g.logits == nullptr) return SONARO_ERR_GGUF_LOAD;
  std::vector<ggml_tensor *> taps = {g.token_emb, g.audio_injected, g.before_head};
  for (ggml_tensor *b : g.blocks)
    if (b != nullptr) taps.push_back(b);
  // Marking a tensor as an output keeps the allocator from reusing its memory for later nodes, and
  // expanding the graph makes sure it is computed. Both must happen before the graph is allocated,
  // or the dumps below could read overwritten data.
  for (ggml_tensor *t : taps) {
    ggml_set_output(t);
    ggml_build_forward_expand(g.graph, t);
  }
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, g.graph, kOwner, __LINE__)) {
    engine_log(3, "voxtral_realtime run: tail-forward graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) pos[size_t(i)] = i;
  std::vector<ggml_fp16_t> mask;
  causal_mask(mask, T);
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, size_t(T) * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_in, s.audio_embeds.data(), 0, size_t(T) * hp.hidden_size * sizeof(float));
  ggml_backend_tensor_set(g.positions, pos.data(), 0, size_t(T) * sizeof(int32_t));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  set_backend_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    engine_log(3, "voxtral_realtime run: teacher-forced dump compute failed");
    return SONARO_ERR_BACKEND;
  }
  for (ggml_tensor *t : taps) dump_tensor(ggml_get_name(t), t, "dec");
  std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  const int64_t V = hp.vocab_size, vshape[1] = {V};
  // Row i predicts the token at position i + 1, so row P - 1 belongs to the first generated token.
  // With P = 63 the two dumps take rows 62 and 70, the second one if the pass is long enough.
  if (P >= 1 && P - 1 < T) dump_host_f32("dec.logits_raw", logits.data() + size_t(P - 1) * V, V, vshape, 1, "dec");
  if (P + 7 < T) dump_host_f32("dec.logits_raw.gen8", logits.data() + size_t(P + 7) * V, V, vshape, 1, "dec");
  return SONARO_OK;
}

sonaro_status run_offline(Session &s, const Model &m, const float *samples, int n, int32_t delay, bool dumping,
                          int32_t K, std::string &text) {
  const HParams &hp = m.hparams;
  // An earlier run's decoder rows are dropped before the encoder fills its cache (whose
  // rows go once the audio tokens exist): each phase holds only its own rows.
  causal_lm::kv_clear(s.kv_cache.buffer);
  s.kv_cache.n_past = s.kv_cache.n_past2 = 0;
  int32_t n_audio = 0;
  if (sonaro_status st = encode_recording(s, m, samples, n, delay, dumping, &n_audio)) return st;
  if (sonaro_status st = compute_ada_scale(s, m, s.ada, delay)) return st;
  // One start token plus a padding token for each position of the lead and the delay: 30 + 1 + 32
  // = 63 at kOfflineDelay. The prefill uses up one audio row per prompt token, so n_audio must
  // exceed P for the loop to have a row left.
  const int32_t P = delay + 1 + m.n_left_pad_tokens;
  if (P >= n_audio) {
    engine_log(3, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, n_audio);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  // Verification writes up to K rows past the last position.
  const int64_t need = int64_t(n_audio) + K + 1;
  // A cache that is already large enough is kept between runs. Otherwise the old one is freed
  // before the new one is allocated, so that both do not take up memory at once.
  if (s.kv_cache.n_ctx < need) {
    causal_lm::kv_free(s.kv_cache);
    if (!causal_lm::kv_init(s.kv_cache, m.plan.primary, cache_positions(need), hp.head_dim, hp.n_kv_heads,
                            hp.n_layers, kv_type_of(s))) {
      engine_log(3, "voxtral_realtime run: KV cache allocation failed — out of memory.");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }
  const int64_t t_dec = ggml_time_us();

  // Prefill of the prompt over the first P audio rows.
  std::vector<int32_t> H(static_cast<size_t>(P), m.streaming_pad_id);
  H[0] = m.bos_id;
  if (sonaro_status st = new_compute_ctx(s, 64)) return st;
  const DecGraph pg =
      build_decoder_graph(s.graph_ctx, m, s.kv_cache, s.ada.scale, DecForm::prefill, P, P, s.decoder_use_flash, false);
  if (pg.graph == nullptr || pg.logits == nullptr) return SONARO_ERR_GGUF_LOAD;
  // The same buffer serves the step loop later, which writes T = K + 1 positions into it, hence
  // the larger of the two sizes.
  std::vector<int32_t> pos(static_cast<size_t>(std::max(P, K + 1)));
  for (int32_t i = 0; i < P; ++i) pos[size_t(i)] = i;
  std::vector<ggml_fp16_t> mask;
  causal_mask(mask, P);
  auto set_prefill = [&] {
    ggml_backend_tensor_set(pg.input_ids, H.data(), 0, size_t(P) * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio_in, s.audio_embeds.data(), 0, size_t(P) * hp.hidden_size * sizeof(float));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, size_t(P) * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  };
  if (sonaro_status st = compute_graph(s, m, pg.graph, set_prefill)) return st;
  const int64_t prefill_us = ggml_time_us() - t_dec;
  int32_t first = 0;
  ggml_backend_tensor_get(pg.argmax, &first, 0, sizeof(int32_t));
  std::vector<int32_t> output = {first};

  // One token per remaining position: plain steps (K = 0) or verification of K
  // proposals that repeat what followed the current token's last occurrence.
  const int32_t T = K + 1;
  // A computation reads T rows starting at c. At the last position, c = n_audio - 1, that reaches
  // row n_audio + K - 1, so K zero rows are added to keep the read inside the vector.
  s.audio_embeds.resize(size_t(n_audio + K) * hp.hidden_size, 0.0f);
  if (sonaro_status st = new_compute_ctx(s, 128)) return st;
  // One graph of fixed shape serves the whole loop, with T tokens per computation and n_audio mask
  // columns. It is allocated once, and each iteration just replaces its inputs.
  const DecGraph g = build_decoder_graph(s.graph_ctx, m, s.kv_cache, s.ada.scale,
                                         K == 0 ? DecForm::step : DecForm::verify, T, n_audio, s.decoder_use_flash,
                                         false);
  if (g.graph == nullptr || g.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, g.graph, kOwner, __LINE__)) {
    engine_log(3, "voxtral_realtime run: %s graph allocation failed — out of memory.", K == 0 ? "step" : "verify");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  set_backend_threads(s.sched, s.n_threads);
  std::unordered_map<int32_t, int32_t> last_seen;
  for (int32_t i = 0; i < P; ++i) last_seen[H[size_t(i)]] = i;
  H.push_back(first);
  // The loop keeps H[c] == cur: cur is the newest token, its position is c, and its own cache row
  // has not been written yet.
  int32_t c = P, cur = first;
  s.decode_steps = 0;
  std::vector<int32_t> ids(static_cast<size_t>(T)), pred(static_cast<size_t>(T));
  std::vector<int64_t> rows(static_cast<size_t>(T));
  mask.assign(size_t(n_audio) * T, mask_closed());
  while (cur != m.eos_id && c < n_audio) {
    // Polled once per computation. On an abort run returns before it touches the session's text
    // and segments.
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    ids[0] = cur;
    const auto it = last_seen.find(cur);
    for (int32_t a = 0; a < K; ++a) {
      const int64_t j = it == last_seen.end() ? -1 : int64_t(it->second) + 1 + a;
      ids[size_t(a + 1)] = j >= 0 && j < int64_t(H.size()) ? H[size_t(j)] : m.streaming_pad_id;
    }
    std::fill(mask.begin(), mask.end(), mask_closed());
    for (int32_t r = 0; r < T; ++r) {
      pos[size_t(r)] = c + r;
      rows[size_t(r)] = c + r;
      // The mask has n_audio columns although verification rows may lie beyond them, so the open
      // range is clamped. Predictions from those rows are not committed, because the acceptance
      // test below stops at n_audio.
      const int32_t open = std::min(c + r, n_audio - 1);
      for (int32_t col = 0; col <= open; ++col) mask[size_t(r) * n_audio + col] = mask_open();
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, size_t(T) * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_in, s.audio_embeds.data() + size_t(c) * hp.hidden_size, 0,
                            size_t(T) * hp.hidden_size * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, size_t(T) * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, size_t(T) * sizeof(int64_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (compute_decode_step(s, s.sched, g.graph) != GGML_STATUS_SUCCESS) {
      engine_log(3, "voxtral_realtime run: %s compute failed", K == 0 ? "step" : "verify");
      return SONARO_ERR_BACKEND;
    }
    ggml_backend_tensor_get(g.argmax, pred.data(), 0, size_t(T) * sizeof(int32_t));
    ++s.decode_steps;
    int32_t accepted = 0;
    // A proposal counts while it equals the prediction of the row before it. With K = 3, ids {cur,
    // 7, 9, 4} and pred {7, 9, 5, 8}, two are accepted, since 4 differs from 5. The last condition
    // keeps the token that follows an accepted proposal within position n_audio.
    while (accepted < K && ids[size_t(accepted + 1)] == pred[size_t(accepted)] && c + accepted + 2 <= n_audio)
      ++accepted;
    int32_t committed = 0;
    bool ended = false;
    // Row accepted was computed from verified inputs only, so its prediction is kept as well: the
    // example above commits 7, 9 and 5. Cache rows of rejected proposals need no clean-up. With c
    // = 70 the next computation starts at 73 and overwrites the row that the wrong 4 had filled.
    for (int32_t r = 0; r <= accepted; ++r) {
      if (c + r + 1 > n_audio) break;
      // The end token stops the loop without entering H or output, and accepted predictions behind
      // it are discarded.
      if (pred[size_t(r)] == m.eos_id) {
        ended = true;
        break;
      }
      H.push_back(pred[size_t(r)]);
      output.push_back(pred[size_t(r)]);
      last_seen[pred[size_t(r)]] = c + r + 1;
      ++committed;
    }
    last_seen[cur] = c;
    if (ended || committed == 0) break;
    c = static_cast<int32_t>(H.size()) - 1;
    cur = H.back();
  }
  // Taken before the dump, so that its extra pass is not counted; the prefill is included. The
  // first token comes from the prefill, so decode_positions leaves it out.
  s.decode_us = ggml_time_us() - t_dec;
  s.decode_positions = static_cast<int32_t>(output.size()) - 1;
  if (dumping) {
    // The dump needs exactly one id per audio row. After an early end H is filled up; when
    // decoding ran to the last row, H holds n_audio + 1 ids and the final one is cut. The dump
    // clears the decoder cache, so it has to come after the loop.
    H.resize(static_cast<size_t>(n_audio), kTeacherFillId);
    if (sonaro_status st = dump_teacher_forced(s, m, H, P)) return st;
  }
  if (env_flag("SONARO_PERF_DEBUG"))
    engine_log(4, "voxtral_realtime perf: %d positions in %d decoder computations (K=%d) after a prefill of %.1f ms",
               s.decode_positions, s.decode_steps, K, prefill_us / 1000.0);
  s.raw_text = m.tok.decode(output.data(), static_cast<int32_t>(output.size()));
  text = tokens_to_text(m, output);
  return SONARO_OK;
}

sonaro_status run(sonaro_session *session, const float *samples, int n, const sonaro_run_params *params) {
  if (samples == nullptr || n <= 0 || session == nullptr || session->model == nullptr)
    return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<Session *>(session);
  const auto *mp = dynamic_cast<const Model *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  if (sp->abort_requested()) return SONARO_ERR_ABORTED;
  // Must precede the dump_enabled call in the arguments of run_offline.
  dump_init();
  std::string text;
  if (sonaro_status st = run_offline(*sp, *mp, samples, n, kOfflineDelay, dump_enabled(), speculation_depth(params),
                                     text))
    return st;
  Session &s = *sp;
  s.text = text;
  s.has_result = true;
  s.timestamp_kind = 0;
  ResultSegment seg;
  seg.text = text;
  // The one segment spans the caller's n samples; the added silence does not count towards its
  // length.
  seg.t1_ms = lm_decode::samples_to_ms(n, mp->hparams.sample_rate);
  s.segments.assign(1, seg);
  return SONARO_OK;
}

}  // namespace sonaro::voxtral_realtime
