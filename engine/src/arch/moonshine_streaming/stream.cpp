// The stream: audio arrives in pieces; encoder frames are made as soon as their right
// context has arrived (each frame once, with its left and right context re-encoded
// around it) and adapted at their stream positions; every interval of new frames the
// whole transcript is decoded again from position 0 over all frames so far, and the
// prefix the latest decodes agree on is committed.

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "arch/moonshine_streaming/session.h"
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
  s.encoded_frames = s.committed_frames = 0;
  s.frame_limit_reached = false;
  s.hypotheses.clear();
  s.committed_ids.clear();
}

// Encodes the stream frames [c, d) from the samples of frames [a - e, b) (e frames of
// convolution context, at most 4, before the attention context a) and appends their
// adapted values.
sonaro_status encode_new_frames(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int64_t a, int64_t b,
                                int64_t c, int64_t d) {
  const MoonshineStreamingHParams &hp = m.hparams;
  if (c < a || b < d || c >= d) return SONARO_ERR_INVALID_ARGUMENT;
  const int64_t S = samples_per_encoder_frame(hp), e = std::min<int64_t>(4, a);
  const int64_t from = S * (a - e), to = S * b;
  if (from < s.pcm_offset) {
    engine_log(3, "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
               static_cast<long long>(from), static_cast<long long>(s.pcm_offset));
    return SONARO_ERR_GGUF_LOAD;
  }
  const int64_t len = to - from;
  if (to - s.pcm_offset > static_cast<int64_t>(s.pending_pcm.size()) || len <= 0 || len % hp.frame_len != 0 ||
      len > INT32_MAX)
    return SONARO_ERR_INVALID_ARGUMENT;
  std::vector<float> frames, adapted;
  int32_t got = 0;
  if (sonaro_status st = encode_window(s, m, s.pending_pcm.data() + (from - s.pcm_offset), static_cast<int>(len),
                                       false, frames, &got))
    return st;
  if (got != b + e - a) {
    engine_log(3, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", got,
               static_cast<int>(b + e - a));
    return SONARO_ERR_GGUF_LOAD;
  }
  const size_t E = static_cast<size_t>(hp.enc_d_model);
  const float *first = frames.data() + static_cast<size_t>(c - a + e) * E;
  if (sonaro_status st = run_adapter(s, m, first, static_cast<int32_t>(d - c), static_cast<int32_t>(c), false, adapted))
    return st;
  if (aborted_now(s)) return SONARO_ERR_ABORTED;
  s.adapted.insert(s.adapted.end(), adapted.begin(), adapted.end());
  s.encoded_frames = static_cast<int32_t>(d);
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
  if (sonaro_status st = ensure_kv_cache(s, m, T)) return st;
  if (aborted_now(s)) return SONARO_ERR_ABORTED;
  if (s.adapted.size() != static_cast<size_t>(m.hparams.dec_d_model) * static_cast<size_t>(T)) {
    engine_log(3, "moonshine_streaming cross_kv_commit: %zu adapted values, expected %zu", s.adapted.size(),
               static_cast<size_t>(m.hparams.dec_d_model) * static_cast<size_t>(T));
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  s.enc_host = s.adapted;
  const int64_t t0 = ggml_time_us();
  if (sonaro_status st = enc_dec::cross_kv_pass(s, decoder_desc(m.weights, m.hparams), T, "moonshine_streaming"))
    return st;
  s.decode_us += ggml_time_us() - t0;
  const sonaro_status st = decode_loop(s, m, T, dump, quiet, tokens);
  if (st != SONARO_OK && st != SONARO_ERR_OUTPUT_TRUNCATED && st != SONARO_ERR_OUTPUT_REPETITION) return st;
  keep_committed_prefix(s.committed_ids, tokens);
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

void keep_committed_prefix(const std::vector<int32_t> &committed, std::vector<int32_t> &tokens) {
  if (tokens.size() < committed.size()) tokens.resize(committed.size());
  std::copy(committed.begin(), committed.end(), tokens.begin());
}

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
  const MoonshineStreamingHParams &hp = m.hparams;
  if (aborted_now(s)) return SONARO_ERR_ABORTED;
  const int count = pcm != nullptr && n > 0 ? n : 0;
  s.received_samples += count;
  if (s.frame_limit_reached) {
    fill_update(s, u, false, us_of(s.received_samples));
    return SONARO_OK;
  }
  s.pending_pcm.insert(s.pending_pcm.end(), pcm, pcm + count);
  const int64_t S = samples_per_encoder_frame(hp), LC = left_context(hp), RC = right_context(hp);
  const int64_t total = s.pcm_offset + static_cast<int64_t>(s.pending_pcm.size());
  const int64_t t = std::min<int64_t>(hp.max_position_embeddings, total / S - RC);
  bool changed = false;
  if (s.encoded_frames < t) {
    if (sonaro_status st = encode_new_frames(s, m, std::max<int64_t>(s.encoded_frames - LC, 0), t + RC,
                                             s.encoded_frames, t))
      return st;
    stop_at_frame_limit(s, m);
    // Samples before the oldest frame any later slice reads are dropped.
    const int64_t drop = std::max<int64_t>(s.encoded_frames - LC - 4, 0) * S;
    if (s.pcm_offset < drop && drop - s.pcm_offset < static_cast<int64_t>(s.pending_pcm.size())) {
      s.pending_pcm.erase(s.pending_pcm.begin(), s.pending_pcm.begin() + (drop - s.pcm_offset));
      s.pcm_offset = drop;
    }
    if (s.encoded_frames - s.committed_frames >= s.decode_interval_frames) {
      const std::string before = s.text;
      std::vector<int32_t> tokens;
      if (sonaro_status st = commit(s, m, false, true, tokens)) return st;
      const size_t stable = std::min(stable_count(s, tokens), tokens.size());
      const size_t keep = std::max(static_cast<size_t>(s.committed_tokens), stable);
      s.committed_tokens = static_cast<int32_t>(keep);
      s.committed_ids.assign(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(keep));
      if (s.text != before) {
        s.revision += 1;
        changed = true;
      }
    }
  }
  fill_update(s, u, changed, s.frame_limit_reached ? us_of(s.received_samples) : processed_us(s, m));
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
  const int64_t S = samples_per_encoder_frame(hp), LC = left_context(hp), RC = right_context(hp);
  // The tail is padded to a whole encoder frame, so that every sample is transcribed
  // (as the single run pads it).
  if (!s.frame_limit_reached) {
    const int64_t total = s.pcm_offset + static_cast<int64_t>(s.pending_pcm.size());
    s.pending_pcm.resize(static_cast<size_t>((total + S - 1) / S * S - s.pcm_offset), 0.0f);
  }
  const int64_t e = (s.pcm_offset + static_cast<int64_t>(s.pending_pcm.size())) / S;
  const int64_t last = std::min<int64_t>(e, hp.max_position_embeddings);
  auto failed = [&](sonaro_status st) {
    fill_update(s, u, s.has_result, processed_us(s, m));
    return st;
  };
  if (s.encoded_frames < last)
    if (sonaro_status st = encode_new_frames(s, m, std::max<int64_t>(s.encoded_frames - LC, 0),
                                             std::min(e, last + RC), s.encoded_frames, last))
      return failed(st);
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
