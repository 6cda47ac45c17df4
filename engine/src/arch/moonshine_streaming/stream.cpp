// The stream: audio arrives in pieces; every layer of the encoder computes each of its
// outputs once, as soon as the frames its window reads are final, from the outputs of
// the layer below kept for as long as a later window reads them; the encoder's
// outputs are adapted at their stream positions; every interval of new frames the
// whole transcript is decoded again from position 0 over all frames so far, and the
// prefix the latest decodes agree on is committed.

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "arch/moonshine_streaming/session.h"
#include "backend/backends.h"
#include "core/log.h"
#include "dump/dump.h"

namespace sonaro::moonshine_streaming {

namespace {

constexpr int64_t kRate = 16000;

MoonshineStreamingSession *session_of(sonaro_session *session) {
  return dynamic_cast<MoonshineStreamingSession *>(session);
}

const MoonshineStreamingModel *model_of(const sonaro_session *session) {
  if (session == nullptr || session->model == nullptr) return nullptr;
  const auto *m = dynamic_cast<const MoonshineStreamingModel *>(session->model);
  return m != nullptr && !m->plan.backends.empty() ? m : nullptr;
}

int64_t us_of(int64_t samples) { return samples * 1000000 / kRate; }

void fill_update(const MoonshineStreamingSession &s, sonaro_stream_update *u, bool changed, int64_t processed_us) {
  if (u == nullptr) return;
  const int64_t received_us = us_of(s.received_samples);
  u->changed = changed ? 1 : 0;
  u->revision = s.revision;
  u->received_ms = received_us / 1000;
  u->committed_ms = processed_us / 1000;
  u->pending_ms = std::max<int64_t>(received_us - processed_us, 0) / 1000;
}

int64_t processed_us(const MoonshineStreamingSession &s, const MoonshineStreamingModel &m) {
  return us_of(samples_per_encoder_frame(m.hparams) * s.encoded_frames);
}

sonaro_status check_extension(const sonaro_stream_params *stream, int32_t *interval_ms) {
  *interval_ms = 240;
  const void *ext = stream != nullptr ? stream->ext : nullptr;
  if (ext == nullptr) return SONARO_OK;
  if (sonaro_status st = sonaro_ext_check(ext, SONARO_EXT_TAG_MOONSHINE_STREAMING, 24)) return st;
  sonaro_moonshine_streaming_params p;
  std::memcpy(&p, ext, sizeof p);
  if (p.decode_interval_ms < -1) {
    engine_log(3, "moonshine_streaming stream: decode_interval_ms=%d is invalid (-1 for the default, or 0 and more)",
               p.decode_interval_ms);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (p.decode_interval_ms >= 0) *interval_ms = p.decode_interval_ms;
  return SONARO_OK;
}

void clear_stream(MoonshineStreamingSession &s) {
  s.pending_pcm.clear();
  s.pending_pcm.shrink_to_fit();
  s.pcm_offset = 0;
  s.adapted.clear();
  s.input_done.clear();
  s.kept_from.clear();
  s.kept.clear();
  s.encoded_frames = s.committed_frames = 0;
  s.frame_limit_reached = false;
  s.hypotheses.clear();
  s.cross_frames = 0;
  s.last_decode.clear();
}

// Frames of embedder context before a slice's first new frame: an encoder frame
// reads the raw frames of the three before it through the two convolutions.
constexpr int64_t kStemContext = 4;

// Encodes every frame that became final: the embedder's new frames from the samples
// so far, then each layer's outputs whose attention context is complete (at the
// stream's end, with `end`, every output up to the last frame), at most P outputs
// (layer i computing past P the frames the later layers' right windows read). The
// new outputs are adapted at their stream positions and appended.
sonaro_status encode_step(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, bool end) {
  const MoonshineStreamingHParams &hp = m.hparams;
  const size_t L = m.weights.enc_layers.size();
  const int64_t S = samples_per_encoder_frame(hp), E = hp.enc_d_model;
  if (s.input_done.size() != L + 1) {
    s.input_done.assign(L + 1, 0);
    s.kept_from.assign(L, 0);
    s.kept.assign(L, {});
  }
  std::vector<int64_t> cap(L + 1, hp.max_position_embeddings), done(L + 1);
  for (size_t i = L; i-- > 0;) cap[i] = cap[i + 1] + std::max(hp.sliding_windows[2 * i + 1] - 1, 0);
  const int64_t total = s.pcm_offset + static_cast<int64_t>(s.pending_pcm.size());
  done[0] = std::max(std::min(total / S, cap[0]), s.input_done[0]);
  StreamEncoderPlan plan;
  plan.layers.resize(L);
  const int64_t first = std::max<int64_t>(s.input_done[0] - kStemContext, 0);
  if (done[0] > s.input_done[0]) {
    const int64_t n = S * (done[0] - first);
    if (S * first < s.pcm_offset || S * done[0] - s.pcm_offset > static_cast<int64_t>(s.pending_pcm.size()) ||
        n > INT32_MAX) {
      engine_log(3, "moonshine_streaming stream: samples [%lld, %lld) are not held (from %lld on)",
                 static_cast<long long>(S * first), static_cast<long long>(S * done[0]),
                 static_cast<long long>(s.pcm_offset));
      return SONARO_ERR_INVALID_ARGUMENT;
    }
    plan.stem_samples = static_cast<int32_t>(n);
    plan.stem_skip = static_cast<int32_t>(s.input_done[0] - first);
  }
  bool any = done[0] > s.input_done[0];
  for (size_t i = 0; i < L; ++i) {
    const int64_t left = hp.sliding_windows[2 * i], right = std::max(hp.sliding_windows[2 * i + 1] - 1, 0);
    StreamLayerStep &st = plan.layers[i];
    const int64_t limit = std::min(end ? done[i] : done[i] - right, cap[i + 1]);
    st.q0 = s.input_done[i + 1];
    done[i + 1] = std::max(limit, st.q0);
    if (done[i + 1] == st.q0) continue;
    st.n_q = static_cast<int32_t>(done[i + 1] - st.q0);
    st.k0 = std::max<int64_t>(st.q0 - (left - 1), 0);
    st.n_kept = static_cast<int32_t>(s.input_done[i] - st.k0);
    st.n_new = static_cast<int32_t>(done[i] - s.input_done[i]);
    if (st.k0 < s.kept_from[i] ||
        static_cast<int64_t>(s.kept[i].size()) != (s.input_done[i] - s.kept_from[i]) * E) {
      engine_log(3, "moonshine_streaming stream: layer %zu keeps frames from %lld, needs them from %lld", i,
                 static_cast<long long>(s.kept_from[i]), static_cast<long long>(st.k0));
      return SONARO_ERR_INVALID_ARGUMENT;
    }
    any = true;
  }
  if (!any) return SONARO_OK;
  if (aborted_now(s)) return SONARO_ERR_ABORTED;
  if (!enc_dec::ensure_compute_ctx(s, 16 * 1024 * 1024)) {
    engine_log(3, "moonshine_streaming stream: compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const StreamEncoderGraph g = build_stream_encoder_graph(s.graph_ctx, m.weights, hp, plan, s.enc_flash);
  if (g.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::ensure_sched(s, m.plan.backends, "moonshine_streaming stream")) return SONARO_ERR_BACKEND;
  if (!enc_dec::sched_alloc(s, g.graph, "moonshine_streaming stream", __LINE__)) {
    engine_log(3, "moonshine_streaming stream: encoder graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  if (g.audio_in != nullptr)
    ggml_backend_tensor_set(g.audio_in, s.pending_pcm.data() + (S * first - s.pcm_offset), 0,
                            ggml_nbytes(g.audio_in));
  std::vector<float> mask;
  for (size_t i = 0; i < L; ++i) {
    const StreamLayerStep &st = plan.layers[i];
    if (g.kept[i] != nullptr)
      ggml_backend_tensor_set(g.kept[i], s.kept[i].data() + (st.k0 - s.kept_from[i]) * E, 0, ggml_nbytes(g.kept[i]));
    if (g.masks[i] == nullptr) continue;
    fill_swa_mask_span(st.k0, st.n_kept + st.n_new, st.q0, st.n_q, hp.sliding_windows[2 * i],
                       hp.sliding_windows[2 * i + 1], mask);
    ggml_backend_tensor_set(g.masks[i], mask.data(), 0, mask.size() * sizeof(float));
  }
  const int64_t n_out = done[L] - s.input_done[L];
  std::vector<int32_t> pos(static_cast<size_t>(n_out));
  for (int64_t i = 0; i < n_out; ++i) pos[static_cast<size_t>(i)] = static_cast<int32_t>(s.input_done[L] + i);
  if (g.pos_ids != nullptr) ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    engine_log(3, "moonshine_streaming stream: encoder compute failed");
    return SONARO_ERR_BACKEND;
  }
  for (size_t i = 0; i < L; ++i) {
    std::vector<float> &k = s.kept[i];
    if (g.fresh[i] != nullptr) {
      const size_t at = k.size();
      k.resize(at + static_cast<size_t>(ggml_nelements(g.fresh[i])));
      ggml_backend_tensor_get(g.fresh[i], k.data() + at, 0, ggml_nbytes(g.fresh[i]));
    }
    // The next step's keys begin left - 1 frames before its first query.
    const int64_t from = std::max<int64_t>(done[i + 1] - (hp.sliding_windows[2 * i] - 1), 0);
    if (from > s.kept_from[i]) {
      k.erase(k.begin(), k.begin() + (from - s.kept_from[i]) * E);
      s.kept_from[i] = from;
    }
  }
  if (g.output != nullptr) {
    const size_t at = s.adapted.size();
    s.adapted.resize(at + static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.adapted.data() + at, 0, ggml_nbytes(g.output));
  }
  s.encode_us += ggml_time_us() - t0;
  s.input_done = done;
  s.encoded_frames = static_cast<int32_t>(done[L]);
  // Samples before the embedder's context of the next new frame are not read again.
  const int64_t drop = std::max<int64_t>(done[0] - kStemContext, 0) * S;
  if (s.pcm_offset < drop && drop - s.pcm_offset <= static_cast<int64_t>(s.pending_pcm.size())) {
    s.pending_pcm.erase(s.pending_pcm.begin(), s.pending_pcm.begin() + (drop - s.pcm_offset));
    s.pcm_offset = drop;
  }
  return SONARO_OK;
}

void stop_at_frame_limit(MoonshineStreamingSession &s, const MoonshineStreamingModel &m) {
  if (s.frame_limit_reached || s.encoded_frames < m.hparams.max_position_embeddings) return;
  s.frame_limit_reached = true;
  s.truncated = true;
  engine_log(2,
             "moonshine_streaming stream: input reached the model's %d-frame limit (%.1f s of audio); later audio is "
             "ignored and the transcript ends there. See sonaro_capabilities.max_audio_ms.",
             m.hparams.max_position_embeddings, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
  s.pcm_offset += static_cast<int64_t>(s.pending_pcm.size());
  s.pending_pcm.clear();
  s.pending_pcm.shrink_to_fit();
}

// The cross keys and values of the frames [first, T) into the stream's cache.
sonaro_status fill_cross_rows(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t first,
                              int32_t T) {
  if (!enc_dec::ensure_compute_ctx(s, 4 * 1024 * 1024)) {
    engine_log(3, "moonshine_streaming stream: cross-KV compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const CrossRowsGraph g = build_cross_rows_graph(s.graph_ctx, m.weights, m.hparams, s.cache, first, T - first);
  if (g.graph == nullptr || g.frames_in == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, g.graph, "moonshine_streaming stream", __LINE__)) {
    engine_log(3, "moonshine_streaming stream: cross-KV graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(g.frames_in, s.adapted.data() + static_cast<size_t>(first) * m.hparams.dec_d_model, 0,
                          ggml_nbytes(g.frames_in));
  set_backend_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    engine_log(3, "moonshine_streaming stream: cross_kv compute failed");
    return SONARO_ERR_BACKEND;
  }
  s.cross_frames = T;
  return SONARO_OK;
}

// The stream's cache: P positions and P cross frames, kept over the stream's decodes
// (each adds the cross keys and values of its new frames only).
sonaro_status ensure_stream_cache(MoonshineStreamingSession &s, const MoonshineStreamingModel &m) {
  const int32_t P = m.hparams.max_position_embeddings;
  s.cache.n_past = 0;
  if (s.cache.buffer != nullptr && s.cache.n_seq == 1 && s.cache.n_ctx == P && s.cache.T_enc == P) return SONARO_OK;
  if (sonaro_status st = ensure_kv_cache(s, m, P, false)) return st;  // forgets every cross row
  return SONARO_OK;
}

// Decodes the whole transcript over every encoded frame into the session's result.
sonaro_status commit(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, bool dump, bool quiet,
                     std::vector<int32_t> &tokens) {
  const int32_t T = s.encoded_frames;
  if (T <= 0) return SONARO_ERR_INVALID_ARGUMENT;
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  s.timestamp_kind = 0;
  s.has_result = false;
  if (sonaro_status st = ensure_stream_cache(s, m)) return st;
  if (aborted_now(s)) return SONARO_ERR_ABORTED;
  if (s.adapted.size() != static_cast<size_t>(m.hparams.dec_d_model) * static_cast<size_t>(T)) {
    engine_log(3, "moonshine_streaming cross_kv_commit: %zu adapted values, expected %zu", s.adapted.size(),
               static_cast<size_t>(m.hparams.dec_d_model) * static_cast<size_t>(T));
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  const int64_t t0 = ggml_time_us();
  if (T > s.cross_frames)
    if (sonaro_status st = fill_cross_rows(s, m, s.cross_frames, T)) return st;
  s.cache.cross_ready = true;
  s.decode_us += ggml_time_us() - t0;
  // Each decode starts from the tokens of the one before (with dumps on, the final one
  // decodes step by step).
  const sonaro_status st = decode_loop(s, m, T, dump, quiet, tokens, &s.last_decode);
  if (st != SONARO_OK && st != SONARO_ERR_OUTPUT_TRUNCATED && st != SONARO_ERR_OUTPUT_REPETITION) return st;
  s.last_decode = tokens;
  fill_result(s, m.tok, tokens);
  if (s.frame_limit_reached) s.truncated = true;
  s.committed_frames = T;
  return SONARO_OK;
}

// The number of leading tokens the latest decodes agree on.
size_t stable_count(MoonshineStreamingSession &s, const std::vector<int32_t> &tokens) {
  const size_t A = s.stability_window == 0 ? 3 : static_cast<size_t>(s.stability_window);
  if (A == 1) return tokens.size();
  s.hypotheses.push_back(tokens);
  while (s.hypotheses.size() > A) s.hypotheses.pop_front();
  if (s.hypotheses.size() != A) return 0;
  size_t n = s.hypotheses.front().size();
  for (const std::vector<int32_t> &h : s.hypotheses) {
    size_t i = 0;
    while (i < n && i < h.size() && h[i] == s.hypotheses.front()[i]) ++i;
    n = i;
  }
  return n;
}

}  // namespace

bool aborted_now(MoonshineStreamingSession &s) { return s.abort_requested(); }

int32_t interval_frames(int64_t interval_ms, int64_t S) {
  const int64_t per = S > 0 ? S : 1;
  const int64_t samples = interval_ms * kRate;  // interval_ms is a 32-bit value: no overflow
  const int64_t frames = (samples + per * 1000 - 1) / (per * 1000);
  return static_cast<int32_t>(std::clamp<int64_t>(frames, 1, INT32_MAX));
}

sonaro_status stream_check(sonaro_session *session, const sonaro_run_params *, const sonaro_stream_params *stream) {
  if (model_of(session) == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  int32_t interval = 0;
  return check_extension(stream, &interval);
}

sonaro_status stream_begin(sonaro_session *session, const sonaro_run_params *, const sonaro_stream_params *stream) {
  const MoonshineStreamingModel *m = model_of(session);
  MoonshineStreamingSession *sp = session_of(session);
  if (m == nullptr || sp == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  MoonshineStreamingSession &s = *sp;
  int32_t interval = 0;
  if (sonaro_status st = check_extension(stream, &interval)) return st;
  dump_init();
  clear_stream(s);
  s.received_samples = 0;
  s.decode_interval_frames = interval_frames(interval, samples_per_encoder_frame(m->hparams));
  s.cache.n_past = 0;
  s.cache.cross_ready = false;
  s.mel_us = s.encode_us = s.decode_us = 0;
  s.truncated = s.repeated = false;
  return SONARO_OK;
}

sonaro_status stream_feed(sonaro_session *session, const float *pcm, int n, sonaro_stream_update *u) {
  const MoonshineStreamingModel *mp = model_of(session);
  MoonshineStreamingSession *sp = session_of(session);
  if (mp == nullptr || sp == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  MoonshineStreamingSession &s = *sp;
  const MoonshineStreamingModel &m = *mp;
  if (aborted_now(s)) return SONARO_ERR_ABORTED;
  const int count = pcm != nullptr && n > 0 ? n : 0;
  s.received_samples += count;
  if (s.frame_limit_reached) {
    fill_update(s, u, false, us_of(s.received_samples));
    return SONARO_OK;
  }
  s.pending_pcm.insert(s.pending_pcm.end(), pcm, pcm + count);
  const int32_t before_frames = s.encoded_frames;
  if (sonaro_status st = encode_step(s, m, false)) return st;
  bool changed = false;
  if (s.encoded_frames > before_frames) {
    stop_at_frame_limit(s, m);
    if (s.encoded_frames - s.committed_frames >= s.decode_interval_frames) {
      const std::string before = s.text;
      std::vector<int32_t> tokens;
      if (sonaro_status st = commit(s, m, false, true, tokens)) return st;
      // The transcript is this decode's; the committed count only grows, and the
      // engine commits the text of as many leading tokens as the result holds.
      const size_t stable = stable_count(s, tokens);
      s.committed_tokens = static_cast<int32_t>(std::max(static_cast<size_t>(s.committed_tokens), stable));
      if (s.text != before) {
        s.revision += 1;
        changed = true;
      }
    }
  }
  // On the feed that reaches the frame limit too, only the audio that went into frames
  // is processed; later feeds count all they receive (above).
  fill_update(s, u, changed, processed_us(s, m));
  return SONARO_OK;
}

sonaro_status stream_finalize(sonaro_session *session, sonaro_stream_update *u) {
  const MoonshineStreamingModel *mp = model_of(session);
  MoonshineStreamingSession *sp = session_of(session);
  if (mp == nullptr || sp == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  MoonshineStreamingSession &s = *sp;
  const MoonshineStreamingModel &m = *mp;
  const MoonshineStreamingHParams &hp = m.hparams;
  const int64_t received = us_of(s.received_samples);
  auto done = [&](bool changed) {
    s.revision += 1;
    fill_update(s, u, changed, received);
    return SONARO_OK;
  };
  if (s.pending_pcm.empty() && s.pcm_offset == 0) return done(false);
  const int64_t S = samples_per_encoder_frame(hp);
  // The tail is padded to a whole encoder frame, so that every sample is transcribed
  // (as the single run pads it).
  if (!s.frame_limit_reached) {
    const int64_t total = s.pcm_offset + static_cast<int64_t>(s.pending_pcm.size());
    s.pending_pcm.resize(static_cast<size_t>((total + S - 1) / S * S - s.pcm_offset), 0.0f);
  }
  const int64_t e = (s.pcm_offset + static_cast<int64_t>(s.pending_pcm.size())) / S;
  auto failed = [&](sonaro_status st) {
    fill_update(s, u, s.has_result, processed_us(s, m));
    return st;
  };
  if (!s.frame_limit_reached)
    if (sonaro_status st = encode_step(s, m, true)) return failed(st);
  if (e > hp.max_position_embeddings) stop_at_frame_limit(s, m);
  if (s.encoded_frames == 0) return done(false);
  if (s.committed_frames >= s.encoded_frames && s.has_result) {
    if (s.truncated && !(s.frame_limit_reached && !s.repeated))
      engine_log(2, "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be incomplete.",
                 s.repeated ? "stopped when the output began repeating" : "reached the generation budget");
  } else {
    std::vector<int32_t> tokens;
    if (sonaro_status st = commit(s, m, true, false, tokens)) return failed(st);
  }
  s.committed_tokens = static_cast<int32_t>(s.tokens.size());
  s.committed_words = static_cast<int32_t>(s.words.size());
  s.committed_segments = static_cast<int32_t>(s.segments.size());
  s.hypotheses.clear();
  return done(s.has_result);
}

void stream_reset(sonaro_session *session) {
  MoonshineStreamingSession *s = session_of(session);
  if (s != nullptr) clear_stream(*s);
}

}  // namespace sonaro::moonshine_streaming
