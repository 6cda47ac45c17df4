// The voxtral_realtime stream: each step turns the newly arrived audio into log-mel
// frames (from four frames before the first unused one, so that edge effects never
// reach a used frame), passes whole audio tokens through the causal encoder, prefills
// the prompt once enough tokens exist and decodes one token per audio token over a
// ring of decoder cache rows. The text is rebuilt from every token after each step.

#include <algorithm>
#include <cstring>

#include "arch/voxtral_realtime/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "core/step_governor.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"

namespace sonaro::voxtral_realtime {

namespace {

constexpr const char *kOwner = "voxtral_realtime";

struct Resolved {
  int32_t delay = -1, step_ms = 1000;
};

// stream_check and stream_begin both use this, so a request is judged by the same rules in the
// check and at the start. Without an extension the model's default delay and a step of 1000 ms
// apply.
sonaro_status resolve(sonaro_session *session, const sonaro_stream_params *stream, Resolved &out) {
  const auto *m = session != nullptr ? dynamic_cast<const Model *>(session->model) : nullptr;
  if (m == nullptr || m->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  out.delay = m->hparams.default_delay;
  out.step_ms = 1000;
  const void *ext = stream != nullptr ? stream->ext : nullptr;
  if (ext == nullptr) return SONARO_OK;
  // The check has to come before the memcpy, which reads a whole struct through an untyped
  // pointer.
  if (sonaro_status st = sonaro_ext_check(ext, SONARO_EXT_TAG_VOXTRAL_REALTIME, 24)) return st;
  sonaro_voxtral_realtime_params p;
  std::memcpy(&p, ext, sizeof p);
  if (p.num_delay_tokens != -1) {
    // -1 keeps the model's default. Otherwise 1 to 15 and 30 are accepted, so 0 and 16 to 29 are
    // refused.
    if (!((p.num_delay_tokens >= 1 && p.num_delay_tokens <= 15) || p.num_delay_tokens == 30))
      return SONARO_ERR_INVALID_ARGUMENT;
    out.delay = p.num_delay_tokens;
  }
  if (p.step_ms < -1) return SONARO_ERR_INVALID_ARGUMENT;
  // 0 is a valid interval and makes stream_feed attempt a step at each call; -1 keeps the 1000 ms.
  if (p.step_ms >= 0) out.step_ms = p.step_ms;
  return SONARO_OK;
}

// The result is used as a divisor, so a rate of 0 or less becomes 1.
int32_t rate_of(const HParams &hp) { return std::max(hp.sample_rate, 1); }

// Samples removed from the front still count, so trimming pcm does not change the total.
// Durations, the step test and positions in the virtual signal rely on this.
int64_t received(const StreamState &st) { return st.pcm_dropped + static_cast<int64_t>(st.pcm.size()); }

// The result is one segment that ends at the length of audio received, so its end moves on even
// when the text stays the same. assign replaces the segment of the step before.
void set_stream_result(Session &s, const std::string &text, int64_t duration_ms) {
  s.text = text;
  s.timestamp_kind = 0;
  s.has_result = true;
  ResultSegment seg;
  seg.text = text;
  seg.t1_ms = duration_ms;
  s.segments.assign(1, seg);
}

// The update is optional, hence the null test. At finalize the committed time equals the received
// time; before that it comes from the session's committed_us.
void fill_update(const Session &s, const Model &m, sonaro_stream_update *u, bool changed, bool final) {
  if (u == nullptr) return;
  u->changed = changed ? 1 : 0;
  u->revision = s.revision;
  u->received_ms = received(s.stream) * 1000 / rate_of(m.hparams);
  u->committed_ms = final ? u->received_ms : s.committed_us / 1000;
  u->pending_ms = 0;
}

// Gives null both for a null session and for one of another type, so one test covers both cases.
Session *session_of(sonaro_session *session) { return session != nullptr ? dynamic_cast<Session *>(session) : nullptr; }

// Prefill of the prompt over the first P audio tokens: the first token.
sonaro_status prefill(Session &s, const Model &m, int32_t P, bool dumping) {
  StreamState &st = s.stream;
  const HParams &hp = m.hparams;
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  ggml_backend_buffer_clear(s.kv_cache.buffer, 0);
  s.kv_cache.n_past = s.kv_cache.n_past2 = 0;
  std::vector<int32_t> ids(static_cast<size_t>(P), m.streaming_pad_id), pos(static_cast<size_t>(P));
  ids[0] = m.bos_id;
  for (int32_t i = 0; i < P; ++i) pos[size_t(i)] = i;
  std::vector<ggml_fp16_t> mask(size_t(P) * P, mask_closed());
  for (int32_t r = 0; r < P; ++r)
    for (int32_t c = 0; c <= r; ++c) mask[size_t(r) * P + c] = mask_open();
  if (sonaro_status e = new_compute_ctx(s, 64)) return e;
  const DecGraph g =
      build_decoder_graph(s.graph_ctx, m, s.kv_cache, s.ada.scale, DecForm::prefill, P, P, s.decoder_use_flash, false);
  if (g.graph == nullptr || g.logits == nullptr) return SONARO_ERR_GGUF_LOAD;
  auto set = [&] {
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    // The first P rows are read without an offset because embeds still starts at token 0:
    // stream_process trims it up to dec_pos, which stays 0 until this function has finished.
    ggml_backend_tensor_set(g.audio_in, st.embeds.data(), 0, size_t(P) * hp.hidden_size * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  };
  if (sonaro_status e = compute_graph(s, m, g.graph, set)) return e;
  s.kv_cache.n_past = s.kv_cache.n_past2 = P;
  int32_t token = 0;
  ggml_backend_tensor_get(g.argmax, &token, 0, sizeof(int32_t));
  if (dumping) {
    st.dump_prefix_logits.resize(size_t(hp.vocab_size));
    ggml_backend_tensor_get(g.logits, st.dump_prefix_logits.data(), 0, st.dump_prefix_logits.size() * sizeof(float));
  }
  // The prefill already yields the token for position P. decode starts by feeding it back at
  // dec_pos = P, together with audio row P.
  st.tokens.push_back(token);
  st.prefix_done = true;
  st.dec_pos = P;
  st.last_token = token;
  return SONARO_OK;
}

// Decoder steps for the positions whose audio tokens exist, up to `stop`.
sonaro_status decode(Session &s, const Model &m, int32_t P, int32_t stop, bool dumping) {
  StreamState &st = s.stream;
  const HParams &hp = m.hparams;
  const int32_t cap = s.kv_cache.n_ctx, window = hp.dec_window;
  // Until the ring wraps, the positions of this step attend over the rows written so
  // far only (the others are masked anyway): the attention's work is spread over every
  // thread instead of falling on the few whose share of the ring holds written rows.
  const int32_t n_kv = std::min(cap, stop);
  if (sonaro_status e = new_compute_ctx(s, 64)) return e;
  const DecGraph g =
      build_decoder_graph(s.graph_ctx, m, s.kv_cache, s.ada.scale, DecForm::step, 1, n_kv, s.decoder_use_flash, false);
  if (g.graph == nullptr || g.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, g.graph, kOwner, __LINE__)) {
    engine_log(3, "voxtral_realtime: stream step graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  set_backend_threads(s.sched, s.n_threads);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
  while (st.dec_pos < stop) {
    // An abort between iterations leaves dec_pos and last_token in step with each other, and the
    // tokens decoded so far stay in the list.
    if (s.abort_requested()) return SONARO_ERR_ABORTED;
    const int32_t p = st.dec_pos;
    std::fill(mask.begin(), mask.end(), mask_closed());
    // Opens the last window positions at their places in the ring. With cap = 8, window = 4 and p
    // = 9, positions 6 to 9 open rows 6, 7, 0 and 1, and this step writes row 1. The cache must
    // have at least window rows, or two of these positions would share one.
    for (int32_t q = std::max(p - window + 1, 0); q <= p; ++q) mask[size_t(q % cap)] = mask_open();
    const int64_t row = p % cap;
    ggml_backend_tensor_set(g.input_ids, &st.last_token, 0, sizeof(int32_t));
    // embeds has lost its first embeds_first rows, so absolute position p is found at p -
    // embeds_first: position 120 with embeds_first = 117 is row 3.
    ggml_backend_tensor_set(g.audio_in, st.embeds.data() + size_t(p - st.embeds_first) * hp.hidden_size, 0,
                            size_t(hp.hidden_size) * sizeof(float));
    ggml_backend_tensor_set(g.positions, &p, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(int64_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (compute_decode_step(s, s.sched, g.graph) != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
    // The same position whose logits the offline teacher-forced dump writes as its second set, so
    // the two dumps can be compared.
    if (dumping && p == P + 7) {
      st.dump_gen8_logits.resize(size_t(hp.vocab_size));
      ggml_backend_tensor_get(g.logits, st.dump_gen8_logits.data(), 0, st.dump_gen8_logits.size() * sizeof(float));
    }
    int32_t token = 0;
    ggml_backend_tensor_get(g.argmax, &token, 0, sizeof(int32_t));
    st.dec_pos = p + 1;
    st.last_token = token;
    s.kv_cache.n_past = std::min(p + 2, cap);
    s.kv_cache.n_past2 = (p + 1) % cap;
    // The end token is not stored, although dec_pos has already moved past it. eos_seen then keeps
    // later steps from decoding further.
    if (token == m.eos_id) {
      st.eos_seen = true;
      break;
    }
    st.tokens.push_back(token);
  }
  return SONARO_OK;
}

}  // namespace

bool accepts_ext(const sonaro_model *, int32_t context, uint32_t tag) {
  return context == SONARO_EXT_STREAM && tag == SONARO_EXT_TAG_VOXTRAL_REALTIME;
}

sonaro_status stream_check(sonaro_session *session, const sonaro_run_params *, const sonaro_stream_params *stream) {
  Resolved r;
  return resolve(session, stream, r);
}

sonaro_status stream_begin(sonaro_session *session, const sonaro_run_params *, const sonaro_stream_params *stream) {
  Resolved r;
  if (sonaro_status st = resolve(session, stream, r)) return st;
  Session &s = *session_of(session);
  const Model &m = *static_cast<const Model *>(s.model);
  const HParams &hp = m.hparams;
  // A fresh state discards whatever an earlier stream left behind, so the delay and the step
  // interval are set after it.
  s.stream = StreamState{};
  s.stream.delay = r.delay;
  s.stream.step_ms = r.step_ms;
  if (sonaro_status st = encoder_begin(s.encoder, m)) return st;
  // decode maps positions to rows by p % n_ctx and needs the last dec_window of them side by side.
  // A larger cache, for example one left by a long offline run, is kept and just makes a longer
  // ring.
  if (s.kv_cache.n_ctx < hp.dec_window) {
    causal_lm::kv_free(s.kv_cache);
    if (!causal_lm::kv_init(s.kv_cache, m.plan.primary, hp.dec_window, hp.head_dim, hp.n_kv_heads, hp.n_layers,
                            s.kv_type == 1 ? 0 : 1)) {
      engine_log(3, "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s.kv_cache.buffer, 0);
  s.kv_cache.n_past = s.kv_cache.n_past2 = 0;
  // run_offline writes the scale for its own delay into the same s.ada, so the stream computes it
  // again for the delay chosen here.
  if (sonaro_status st = compute_ada_scale(s, m, s.ada, r.delay)) return st;
  dump_init();
  return SONARO_OK;
}

void stream_reset(sonaro_session *session) {
  Session *s = session_of(session);
  if (s == nullptr) return;
  // The step interval survives the reset, while the delay goes back to -1, meaning no stream. The
  // encoder state is freed here; the decoder cache stays allocated for the next use.
  const int32_t step_ms = s->stream.step_ms;
  s->stream = StreamState{};
  s->stream.step_ms = step_ms;
  encoder_free(s->encoder);
}

sonaro_status stream_feed(sonaro_session *session, const float *pcm, int n, sonaro_stream_update *update) {
  Session *sp = session_of(session);
  const auto *mp = sp != nullptr ? dynamic_cast<const Model *>(sp->model) : nullptr;
  if (mp == nullptr || mp->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  Session &s = *sp;
  StreamState &st = s.stream;
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  // A null pointer or a count of 0 or less adds nothing, but the step test below still runs.
  if (n > 0 && pcm != nullptr) st.pcm.insert(st.pcm.end(), pcm, pcm + n);
  const int64_t rate = rate_of(mp->hparams);
  s.received_us = received(st) * 1000000 / rate;
  // 64-bit: a step interval of any length; the mark moves only when a step runs.
  bool changed = false;
  // At 16000 samples per second and 1000 ms a step needs 16000 new samples. With feeds of 6000 the
  // third call reaches 18000 and runs one; the mark becomes 18000, and the next step is due at
  // 34000.
  if (received(st) - st.at_step >= rate * int64_t(st.step_ms) / 1000) {
    if (sonaro_status e = stream_process(s, *mp, false, &changed)) return e;
    st.at_step = received(st);
  }
  fill_update(s, *mp, update, changed, false);
  return SONARO_OK;
}

sonaro_status stream_finalize(sonaro_session *session, sonaro_stream_update *update) {
  Session *sp = session_of(session);
  const auto *mp = sp != nullptr ? dynamic_cast<const Model *>(sp->model) : nullptr;
  if (mp == nullptr || mp->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  if (sp->abort_requested()) return SONARO_ERR_ABORTED;
  bool changed = false;
  // The step interval plays no part here: what arrived since the last step is processed at once,
  // together with the closing silence.
  if (sonaro_status e = stream_process(*sp, *mp, true, &changed)) return e;
  fill_update(*sp, *mp, update, true, true);
  return SONARO_OK;
}

sonaro_status stream_process(Session &s, const Model &m, bool final, bool *changed) {
  StreamState &st = s.stream;
  const HParams &hp = m.hparams;
  *changed = false;
  // Copied now because set_stream_result overwrites s.text before the comparison at the end.
  const std::string previous = s.text;
  const bool dumping = dump_enabled();
  if (!m.mel_frontend) return SONARO_ERR_INVALID_ARGUMENT;
  // A stopped stream passes this test even with pcm empty, since its samples are discarded after
  // each step while the reported duration must still follow what was received.
  if (st.pcm.empty() && !final && !st.stopped) return SONARO_OK;
  const int64_t spt = samples_per_token(hp), total = received(st), lead = int64_t(m.n_left_pad_tokens) * spt;
  // The prompt length, made up as in run_offline: 1 + 32 + 6 = 39 for a delay of 6.
  const int32_t P = 1 + m.n_left_pad_tokens + st.delay;
  const int64_t rate = rate_of(hp);

  if (!st.stopped) {
    // Log-mel of the new audio.
    const int64_t start_frame = std::max<int64_t>(s.encoder.mel_done - 4, 0), start = start_frame * hp.hop_length;
    // The final step extends the signal to whole tokens plus the delay and the tail. With 1280
    // samples per token, 16000 received and a delay of 6, that is 32 + 13 + 6 + 11 = 62 tokens, or
    // 79360 samples. Other steps end at the last sample received.
    const int64_t end = final ? lead + ((total + spt - 1) / spt + st.delay + kRightPadTokens) * spt : lead + total;
    if (end <= start) return SONARO_OK;
    std::vector<float> buf(static_cast<size_t>(end - start), 0.0f);
    // v runs over the virtual signal and is limited to the samples still held in pcm. Places in
    // the lead or behind the last sample keep the zeros the buffer was created with.
    for (int64_t v = std::max(start, lead + st.pcm_dropped); v < std::min(end, lead + total); ++v)
      buf[size_t(v - start)] = st.pcm[size_t(v - lead - st.pcm_dropped)];
    // Nothing is dropped while start lies inside the silent lead. After that the samples ahead of
    // start go, and pcm_dropped grows by the same number, which keeps received and the index in
    // the loop above right.
    if (lead + st.pcm_dropped < start) {
      const int64_t drop = std::min<int64_t>(start - lead - st.pcm_dropped, int64_t(st.pcm.size()));
      st.pcm.erase(st.pcm.begin(), st.pcm.begin() + drop);
      st.pcm_dropped += drop;
    }
    const int64_t t_mel = ggml_time_us();
    int32_t n_mels = 0, frames = 0;
    if (int e = m.mel_frontend->compute(buf.data(), buf.size(), s.mel, n_mels, frames, s.n_threads, 0))
      return static_cast<sonaro_status>(e);
    st.t_mel_us += ggml_time_us() - t_mel;
    if (n_mels != hp.num_mel_bins) return SONARO_ERR_GGUF_LOAD;
    int64_t avail = start_frame + frames;
    // Frames near the open end would change once more audio arrives, so a frame counts when a full
    // window from its start position fits before end. With a window of 400, a hop of 160 and end =
    // 41360, that is 40960 / 160 + 1 = 257 frames. The final step has no later audio to wait for
    // and takes them all.
    if (!final) avail = std::min<int64_t>(avail, std::max<int64_t>((end - hp.win_length) / hp.hop_length + 1, 0));
    if (avail <= 4) return SONARO_OK;
    if (final) st.final_token_count = static_cast<int32_t>((avail / 2) / hp.downsample_factor);

    // Whole audio tokens through the stem and the encoder.
    const int32_t per_token = 2 * hp.downsample_factor;
    // With 8 mel frames per token, avail = 275 and mel_done = 256, the 19 new frames give 2
    // tokens. The 3 left over are computed again in a later step.
    const int32_t n_tok = static_cast<int32_t>((avail - s.encoder.mel_done) / per_token);
    if (n_tok > 0) {
      // s.mel begins at start_frame, so the first unused frame sits at mel_done - start_frame: 256
      // - 252 = 4, or 0 at the start of the stream.
      if (sonaro_status e = encode_mel(s, m, s.encoder_use_flash, s.encoder, s.mel.data(), frames,
                                       s.encoder.mel_done - start_frame, n_tok * per_token, st.embeds, &st.enc_times))
        return e;
      st.audio_tokens_done += n_tok;
    }

    const int64_t t_dec = ggml_time_us();
    // The prompt needs P audio tokens at once. With P = 39 no text can appear before the 32 tokens
    // of the lead and 7 more have been encoded.
    if (!st.prefix_done && st.audio_tokens_done >= P)
      if (sonaro_status e = prefill(s, m, P, dumping)) return e;
    if (st.prefix_done && !st.eos_seen && st.dec_pos < st.audio_tokens_done) {
      int32_t limit = st.audio_tokens_done;
      if (final && st.final_token_count >= 0) limit = std::min(st.final_token_count, limit);
      // Positions at or past dec_max_position are not decoded, even when their audio tokens exist.
      const int32_t stop = std::min(limit, hp.dec_max_position);
      if (sonaro_status e = decode(s, m, P, stop, dumping)) return e;
      // Truncation is declared when more audio tokens exist than the cap allows and decoding has
      // reached it without an end token. The warning is tied to the truncated flag, so it is not
      // repeated while the flag stays set.
      if (limit > hp.dec_max_position && !st.eos_seen && st.dec_pos >= stop) {
        if (!s.truncated)
          engine_log(2,
                     "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; "
                     "transcript may be incomplete.",
                     hp.dec_max_position);
        s.truncated = true;
        st.stopped = true;
      }
    }
    if (st.eos_seen) st.stopped = true;
    st.t_dec_us += ggml_time_us() - t_dec;
    // Rows that decode has consumed are dropped and embeds_first moves by the same count, so its
    // offset stays right. Before the prefill dec_pos is 0 and the rows stay. A dump keeps them all
    // because it writes the whole matrix at the end.
    if (!dumping && st.dec_pos > st.embeds_first) {
      const int32_t drop = std::min<int32_t>(st.dec_pos - st.embeds_first,
                                             static_cast<int32_t>(st.embeds.size() / size_t(hp.hidden_size)));
      st.embeds.erase(st.embeds.begin(), st.embeds.begin() + size_t(drop) * hp.hidden_size);
      st.embeds_first += drop;
    }
  }
  // After the end of text or the cap nothing is encoded any more: no sample is kept.
  if (st.stopped && !dumping) {
    // The discarded samples are added to pcm_dropped before the clear, so received keeps growing
    // with the stream.
    st.pcm_dropped += static_cast<int64_t>(st.pcm.size());
    st.pcm.clear();
    st.embeds.clear();
    st.embeds_first = st.dec_pos;
  }
  if (final && env_flag("SONARO_VOXTRAL_REALTIME_STREAM_TIMING")) {
    const double mel = st.t_mel_us / 1000.0, conv = st.enc_times.conv_us / 1000.0, enc = st.enc_times.enc_us / 1000.0;
    const double comp = st.enc_times.enc_compute_us / 1000.0, dec = st.t_dec_us / 1000.0;
    // The compute time is part of the encoder time, so it is left out of the sum, and the overhead
    // is printed as the difference of the two.
    const double sum = mel + conv + enc + dec;
    auto share = [&](double x) { return sum > 0 ? 100.0 * x / sum : 0.0; };
    engine_log(4,
               "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
               "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
               mel, share(mel), conv, share(conv), enc, share(enc), comp, enc - comp, dec, share(dec), sum);
    engine_log(4, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
               st.pcm.size(), double(st.pcm.size()) / double(rate), st.embeds.size() / size_t(hp.hidden_size),
               st.audio_tokens_done);
  }
  if (final && dumping) {
    // While dumping, neither trim above runs, so row 0 here is the first audio token of the
    // stream.
    if (st.audio_tokens_done > 0 && !st.embeds.empty()) {
      const int64_t shape[2] = {hp.hidden_size, static_cast<int64_t>(st.embeds.size() / size_t(hp.hidden_size))};
      dump_host_f32("proj.out", st.embeds.data(), static_cast<int64_t>(st.embeds.size()), shape, 2, "proj");
    }
    const int64_t vshape[1] = {hp.vocab_size};
    if (!st.dump_prefix_logits.empty())
      dump_host_f32("stream.logits_raw", st.dump_prefix_logits.data(), hp.vocab_size, vshape, 1, "stream");
    if (!st.dump_gen8_logits.empty())
      dump_host_f32("stream.logits_raw.gen8", st.dump_gen8_logits.data(), hp.vocab_size, vshape, 1, "stream");
  }
  // The whole list is decoded again because trimming depends on where the text ends: a space cut
  // off at the end of one step has to come back when a word follows it in the next.
  const std::string text = tokens_to_text(m, st.tokens);
  set_stream_result(s, text, total * 1000 / rate);
  *changed = text.size() != previous.size() || final || text != previous;
  return SONARO_OK;
}

}  // namespace sonaro::voxtral_realtime
