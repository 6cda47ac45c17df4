// The speaker cache and FIFO of streaming diarization: after every chunk its own
// frames join the FIFO, the oldest FIFO frames move to the cache, and a cache grown
// past its length is compressed to the frames that identify each speaker best.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "arch/sortformer/model.h"
#include "config/switches.h"
#include "dump/dump.h"

namespace sonaro::sortformer {

namespace {

// Keeps the speaker memory of a diarization stream in one SpeakerCacheState, as row-major
// embeddings and per-speaker probabilities. update_speaker_cache runs once per chunk: it refreshes
// and extends the FIFO, pops its oldest frames into the cache, folds the silent ones into a
// running mean and appends the chunk's own probabilities to the output. When the cache exceeds
// spkcache_len it calls compress_speaker_cache, which scores frames per speaker, lifts the best
// through boost_top_scores and rebuilds the cache. reset must come first, since it sizes the
// silence mean.
constexpr float kLn2 = 0.6931472f;
constexpr float kInf = std::numeric_limits<float>::infinity();

// `src` must not point into `dst`, whose storage may move as it grows.
void append_rows(std::vector<float> &dst, const float *src, int64_t rows, int64_t width) {
  dst.insert(dst.end(), src, src + rows * width);
}

}  // namespace

// d_model must match the E passed later: the silence mean gets its size only here, and E values of
// it are read and written.
void SpeakerCacheState::reset(int32_t d_model) {
  cache_embs.clear();
  cache_preds.clear();
  cache_len = 0;
  cache_preds_valid = false;
  fifo_embs.clear();
  fifo_preds.clear();
  fifo_count = 0;
  silence_mean.assign(static_cast<size_t>(std::max(d_model, 0)), 0.0f);
  silence_count = 0;
  out_preds.clear();
  out_frames = 0;
  compress_count = 0;
}

// Ranks the frames separately for each speaker; the stable sort lets the earlier frame win a tie.
// Scores of -inf stay excluded even when they fall within the top k.
void boost_top_scores(std::vector<float> &scores, int32_t frames, int32_t speakers, int32_t k, float scale) {
  k = std::min(k, frames);
  if (k < 1) return;
  std::vector<int32_t> rows(static_cast<size_t>(frames));
  for (int32_t s = 0; s < speakers; ++s) {
    auto at = [&](int32_t f) -> float & { return scores[static_cast<size_t>(f) * speakers + s]; };
    std::iota(rows.begin(), rows.end(), 0);
    std::stable_sort(rows.begin(), rows.end(), [&](int32_t a, int32_t b) { return at(a) > at(b); });
    for (int32_t i = 0; i < k; ++i) {
      float &v = at(rows[static_cast<size_t>(i)]);
      if (v != -kInf) v += scale * kLn2;
    }
  }
}

void compress_speaker_cache(SpeakerCacheState &st, const SortformerStreamConfig &cfg, int32_t S, int32_t E) {
  const int32_t N = st.cache_len, K = cfg.spkcache_len;
  // K / S is an integer division: K = 188, S = 4 and 3 silence frames give 47 - 3 = 44, of which a
  // fraction of 0.75 makes 33 frames.
  const float per = static_cast<float>(K / S - cfg.silence_frames_per_speaker);
  const int32_t strong = static_cast<int32_t>(std::floor(cfg.strong_boost_fraction * per));
  const int32_t weak = static_cast<int32_t>(std::floor(cfg.weak_boost_fraction * per));
  const int32_t min_pos = static_cast<int32_t>(std::floor(cfg.min_positive_fraction * per));
  const float floor_ = cfg.score_floor;
  const float *p = st.cache_preds.data();
  std::vector<float> scores(static_cast<size_t>(N) * S);
  for (int32_t f = 0; f < N; ++f) {
    const float *row = p + static_cast<size_t>(f) * S;
    float base = 0.0f;
    for (int32_t s = 0; s < S; ++s) base += std::log(std::max(floor_, 1.0f - row[s]));
    for (int32_t s = 0; s < S; ++s) {
      // The speaker's own log(1 - p) cancels out of base, which leaves log(p) plus the others'
      // log(1 - p) plus ln 2. One speaker at 0.9 with the rest at 0 scores about 0.59; two
      // speakers at 0.9 score about -1.71 each.
      float v = std::log(std::max(floor_, row[s])) - std::log(std::max(floor_, 1.0f - row[s])) + base + kLn2;
      // The negated comparison also excludes a NaN probability.
      if (!(row[s] > 0.5f)) v = -kInf;
      scores[static_cast<size_t>(f) * S + s] = v;
    }
  }
  // A speaker with at least min_pos clear frames gives up its overlapped ones; a speaker with
  // fewer keeps them as candidates.
  for (int32_t s = 0; s < S; ++s) {
    int32_t positive = 0;
    for (int32_t f = 0; f < N; ++f) positive += scores[static_cast<size_t>(f) * S + s] > 0.0f ? 1 : 0;
    if (positive < min_pos) continue;
    for (int32_t f = 0; f < N; ++f) {
      float &v = scores[static_cast<size_t>(f) * S + s];
      if (v <= 0.0f && p[static_cast<size_t>(f) * S + s] > 0.5f) v = -kInf;
    }
  }
  // A compression leaves K rows, so rows from K on are the ones appended after it.
  if (cfg.recent_frame_boost > 0.0f)
    for (int32_t f = std::max(K, 0); f < N; ++f)
      for (int32_t s = 0; s < S; ++s) scores[static_cast<size_t>(f) * S + s] += cfg.recent_frame_boost;
  // The second call ranks the already boosted scores, so a frame chosen by both gains 3 ln 2,
  // about 2.08.
  boost_top_scores(scores, N, S, strong, 2.0f);
  boost_top_scores(scores, N, S, weak, 1.0f);
  const int32_t sil = std::max(cfg.silence_frames_per_speaker, 0);
  const int32_t R = N + sil;
  // Speaker-major flattening with the silence rows (always first choices) after each
  // speaker's frames.
  std::vector<float> flat(static_cast<size_t>(R) * S);
  for (int32_t s = 0; s < S; ++s)
    for (int32_t f = 0; f < R; ++f)
      flat[static_cast<size_t>(s) * R + f] = f < N ? scores[static_cast<size_t>(f) * S + s] : kInf;
  // Entries are flat indices s * R + f: with N = 200 and sil = 3, R is 203 and index 410 means
  // speaker 2, frame 4.
  std::vector<int32_t> order(flat.size());
  std::iota(order.begin(), order.end(), 0);
  const size_t pick = std::min(static_cast<size_t>(std::max(K, 0)), order.size());
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return flat[a] > flat[b]; });
  std::vector<int32_t> chosen(static_cast<size_t>(std::max(K, 0)), cfg.disabled_index);
  // A pick that scored -inf becomes a disabled slot, so the result keeps K rows even with too few
  // usable frames.
  for (size_t i = 0; i < pick; ++i) chosen[i] = flat[order[i]] == -kInf ? cfg.disabled_index : order[i];
  // Restores speaker order and, within a speaker, time order. A frame picked for two speakers
  // appears twice.
  std::sort(chosen.begin(), chosen.end());

  std::vector<float> embs(static_cast<size_t>(std::max(K, 0)) * E), preds(static_cast<size_t>(std::max(K, 0)) * S);
  std::vector<float> rows_f(chosen.size()), disabled_f(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    const int32_t idx = chosen[i];
    const int32_t f = idx == cfg.disabled_index ? 0 : idx % R;
    const bool disabled = idx == cfg.disabled_index || f >= N;
    const int32_t row = disabled ? 0 : f;
    rows_f[i] = static_cast<float>(row);
    disabled_f[i] = disabled ? 1.0f : 0.0f;
    float *e = embs.data() + i * E;
    float *q = preds.data() + i * S;
    if (disabled) {
      std::copy_n(st.silence_mean.data(), E, e);
      std::fill_n(q, S, 0.0f);
    } else {
      std::copy_n(st.cache_embs.data() + static_cast<size_t>(row) * E, E, e);
      std::copy_n(st.cache_preds.data() + static_cast<size_t>(row) * S, S, q);
    }
  }
  // Must run before the moves below, while st.cache_preds still holds the N input rows.
  if (dump_enabled() && env_value("SONARO_SORTFORMER_COMPRESS_DUMP") != nullptr) {
    char name[64];
    const int c = st.compress_count;
    const int64_t in_shape[2] = {N, S}, k_shape[1] = {K}, out_shape[2] = {K, S};
    std::snprintf(name, sizeof name, "compress.%03d.input_preds", c);
    dump_host_f32(name, st.cache_preds.data(), static_cast<int64_t>(N) * S, in_shape, 2, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.frame_idx", c);
    dump_host_f32(name, rows_f.data(), K, k_shape, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.is_disabled", c);
    dump_host_f32(name, disabled_f.data(), K, k_shape, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", c);
    dump_host_f32(name, preds.data(), static_cast<int64_t>(K) * S, out_shape, 2, "compress");
  }
  st.cache_embs = std::move(embs);
  st.cache_preds = std::move(preds);
  st.compress_count += 1;
  st.cache_len = std::max(K, 0);
}

void update_speaker_cache(SpeakerCacheState &st, const SortformerStreamConfig &cfg, int32_t S, int32_t E,
                          const float *chunk_embs, int32_t n_pre, const float *chunk_preds, int32_t concat,
                          int32_t lc_enc, int32_t rc_enc) {
  (void)concat;
  const int32_t n_own = std::max(n_pre - lc_enc - rc_enc, 0);
  const size_t sS = static_cast<size_t>(S), sE = static_cast<size_t>(E);
  // The FIFO's predictions are refreshed every chunk; the cache's are not.
  std::copy_n(chunk_preds + static_cast<size_t>(st.cache_len) * sS, static_cast<size_t>(st.fifo_count) * sS,
              st.fifo_preds.begin());
  const float *own_embs = chunk_embs + static_cast<size_t>(lc_enc) * sE;
  // The rows of chunk_preds run cache, FIFO, left context, own frames, right context. The offset
  // has to be taken before fifo_count and cache_len change.
  const float *own_preds = chunk_preds + static_cast<size_t>(st.cache_len + st.fifo_count + lc_enc) * sS;
  append_rows(st.fifo_embs, own_embs, n_own, E);
  append_rows(st.fifo_preds, own_preds, n_own, S);
  st.fifo_count += n_own;
  if (st.fifo_count > cfg.fifo_len) {
    // With fifo_len 188, a period of 144 and 194 frames held, 144 are popped and 50 stay, so pops
    // come in batches and not on each chunk.
    const int32_t pop =
        std::min(st.fifo_count, std::max(cfg.spkcache_update_period, st.fifo_count - cfg.fifo_len));
    // Silence profile: the running mean of the popped frames no speaker claims.
    int64_t k = 0;
    std::vector<double> sum(sE, 0.0);
    for (int32_t f = 0; f < pop; ++f) {
      const float *q = st.fifo_preds.data() + static_cast<size_t>(f) * sS;
      float total = 0.0f;
      for (int32_t s = 0; s < S; ++s) total += q[s];
      if (!(total < cfg.silence_threshold)) continue;
      ++k;
      const float *e = st.fifo_embs.data() + static_cast<size_t>(f) * sE;
      for (size_t j = 0; j < sE; ++j) sum[j] += e[j];
    }
    if (k >= 1) {
      // Weighted by counts: a mean of 1.0 over 2 frames and 2 new frames summing to 6 give (6 + 2)
      // / 4 = 2.0.
      const double n = static_cast<double>(std::max<int64_t>(st.silence_count + k, 1));
      for (size_t j = 0; j < sE; ++j)
        st.silence_mean[j] =
            static_cast<float>((sum[j] + static_cast<double>(st.silence_mean[j]) * st.silence_count) / n);
      st.silence_count += k;
    }
    // The cache length this chunk was predicted with; it is needed after cache_len has grown.
    const size_t old_len = static_cast<size_t>(st.cache_len);
    append_rows(st.cache_embs, st.fifo_embs.data(), pop, E);
    st.cache_len += pop;
    if (st.cache_preds_valid) {
      append_rows(st.cache_preds, st.fifo_preds.data(), pop, S);
    } else if (st.cache_len > cfg.spkcache_len) {
      // Until the cache first outgrows spkcache_len no probabilities are stored for it. They start
      // from this chunk's rows for the old cache, followed by the popped ones.
      st.cache_preds.assign(chunk_preds, chunk_preds + old_len * sS);
      append_rows(st.cache_preds, st.fifo_preds.data(), pop, S);
      st.cache_preds_valid = true;
    }
    st.fifo_embs.erase(st.fifo_embs.begin(), st.fifo_embs.begin() + static_cast<size_t>(pop) * sE);
    st.fifo_preds.erase(st.fifo_preds.begin(), st.fifo_preds.begin() + static_cast<size_t>(pop) * sS);
    st.fifo_count -= pop;
    if (st.cache_preds_valid && st.cache_len > cfg.spkcache_len) compress_speaker_cache(st, cfg, S, E);
  }
  // Context frames are left out, so consecutive chunks do not emit them here.
  append_rows(st.out_preds, own_preds, n_own, S);
  st.out_frames += n_own;
}

}  // namespace sonaro::sortformer
