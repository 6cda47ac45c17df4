// Cutting a long recording into pieces at the pauses the voice-activity head finds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "arch/parakeet/longform.h"

namespace sonaro::parakeet {

namespace {

// Prints the value to six significant digits and reads it back as a double. A float 0.1f widened
// directly would be 0.10000000149, and here it becomes 0.1, so the comparisons and sample counts
// built on it work with the decimal value.
double short_decimal(float v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", static_cast<double>(v));
  return std::strtod(text, nullptr);
}

// Rounds to the nearest sample instead of truncating, so 0.29 s at 16000 gives 4640 even if the
// product falls a hair below it.
int64_t to_samples(double seconds, int32_t rate) {
  return static_cast<int64_t>(std::nearbyint(seconds * static_cast<double>(rate)));
}

// Times are relative to the start of the current piece, so a span that ended at or before 0
// doesn't count.
bool has_speech_before(const std::vector<SpeechSpan> &spans, double t) {
  for (const SpeechSpan &s : spans)
    if (s.end > 0.0 && s.start < t) return true;
  return false;
}

}  // namespace

LongformConfig longform_config(const ParakeetHParams &hp) {
  LongformConfig c;
  c.sample_rate = hp.sample_rate;
  // Seconds per encoder frame: a hop of 160 at 16000 Hz with a subsampling of 8 gives 0.08. A rate
  // of zero gives 0 rather than a division by zero.
  c.frame_seconds = hp.sample_rate > 0 ? static_cast<double>(hp.hop_length) / hp.sample_rate * hp.subsampling_factor
                                       : 0.0;
  c.speech_threshold = hp.speech_threshold;
  c.min_speech_seconds = short_decimal(hp.min_speech_seconds);
  c.min_gap_seconds = short_decimal(hp.min_gap_seconds);
  c.max_segment_seconds = short_decimal(hp.max_segment_seconds);
  c.min_segment_seconds = short_decimal(hp.min_segment_seconds);
  c.min_pause_seconds = short_decimal(hp.min_pause_seconds);
  c.scan_block_seconds = short_decimal(hp.scan_block_seconds);
  return c;
}

int64_t max_segment_samples(const LongformConfig &cfg) { return to_samples(cfg.max_segment_seconds, cfg.sample_rate); }

std::vector<int64_t> plan_scan_blocks(int64_t N, const LongformConfig &cfg) {
  std::vector<int64_t> blocks;
  // The loader keeps blocks at a second or more; never plan an empty block.
  const int64_t B = std::max<int64_t>(to_samples(cfg.scan_block_seconds, cfg.sample_rate), 1);
  // The smallest tail a block may leave behind. With B = 100, m = 10 and N = 205 the blocks are
  // 100, 95 and 10: the second is shortened because a full one would leave only 5.
  const int64_t m = std::max<int64_t>({to_samples(cfg.tail_floor_b_seconds, cfg.sample_rate),
                                       to_samples(cfg.tail_floor_a_seconds, cfg.sample_rate), 4});
  for (int64_t done = 0; done < N;) {
    const int64_t r = N - done;
    int64_t b = r;
    if (B < r - m) b = B;
    else if (B < r && r - m >= 1) b = r - m;
    blocks.push_back(b);
    done += b;
  }
  return blocks;
}

std::vector<SpeechSpan> speech_spans_from_probs(const float *probs, int64_t count, const LongformConfig &cfg) {
  std::vector<SpeechSpan> merged;
  const double fs = cfg.frame_seconds;
  for (int64_t i = 0; i < count;) {
    // The negated comparison makes a NaN probability count as silence.
    if (!(probs[i] >= cfg.speech_threshold)) {
      ++i;
      continue;
    }
    const int64_t a = i;
    while (i < count && probs[i] >= cfg.speech_threshold) ++i;
    const SpeechSpan s{static_cast<double>(a) * fs, static_cast<double>(i) * fs};
    // Merging comes before the length filter below, so short bursts separated by short gaps can
    // survive together. With frames of 0.08 s and a minimum gap of 0.1 s, one silent frame is
    // bridged and two are not.
    if (!merged.empty() && s.start - merged.back().end < cfg.min_gap_seconds)
      merged.back().end = s.end;
    else
      merged.push_back(s);
  }
  std::vector<SpeechSpan> out;
  for (const SpeechSpan &s : merged)
    if (s.end - s.start >= cfg.min_speech_seconds) out.push_back(s);
  return out;
}

std::vector<SpeechSpan> find_pauses(std::vector<SpeechSpan> spans, double x, const LongformConfig &cfg) {
  std::sort(spans.begin(), spans.end(), [](const SpeechSpan &a, const SpeechSpan &b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  // The small tolerance keeps a pause of exactly the minimum length from being lost to rounding in
  // the shifted times.
  const double need = cfg.min_pause_seconds - 1e-6;
  std::vector<SpeechSpan> pauses;
  double e = 0.0;
  for (const SpeechSpan &s : spans) {
    if (s.start - e >= need) pauses.push_back({e, s.start});
    // Spans may overlap or nest, so the end of speech so far is a maximum and not simply the last
    // span's end.
    e = std::max(e, s.end);
  }
  if (x - e >= need) pauses.push_back({e, x});
  return pauses;
}

// Prefers the latest pause lying wholly within the limits, then the latest whose middle does, then
// the maximum length. With limits 5 and 30, pauses 10-11 and 28-31 give 10.5, though the middle of
// the later one, 29.5, would fit too.
double choose_cut(const std::vector<SpeechSpan> &pauses, const LongformConfig &cfg) {
  const double lo = cfg.min_segment_seconds, hi = cfg.max_segment_seconds;
  for (auto it = pauses.rbegin(); it != pauses.rend(); ++it)
    if (it->start >= lo && it->end <= hi) return 0.5 * (it->start + it->end);
  for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
    const double mid = 0.5 * (it->start + it->end);
    if (mid >= lo && mid <= hi) return mid;
  }
  return hi;
}

sonaro_status longform_segment(int64_t n, const LongformConfig &cfg, const ScanBlockFn &scan,
                               std::vector<LongformSegment> &out) {
  out.clear();
  if (n <= 0) return SONARO_OK;
  const int64_t cmax = max_segment_samples(cfg);
  if (n <= cmax) {
    out.push_back({0, n});
    return SONARO_OK;
  }
  const double rate = static_cast<double>(cfg.sample_rate);
  std::vector<SpeechSpan> pending, block;
  // P counts the samples scanned since the current piece began at start, and the times in pending
  // are relative to that same point. Each cut has to move all three together.
  int64_t start = 0, P = 0, block_start = 0;
  int cuts = 0;
  for (const int64_t len : plan_scan_blocks(n, cfg)) {
    if (const sonaro_status st = scan(block_start, len, block); st != SONARO_OK) return st;
    // Computed before P grows by this block, since it is the block's offset within the current
    // piece.
    const double shift = static_cast<double>(P) / rate;
    for (const SpeechSpan &s : block) pending.push_back({s.start + shift, s.end + shift});
    P += len;
    block_start += len;
    // A single block can bring in enough audio for several cuts.
    while (P > cmax) {
      const double t = choose_cut(find_pauses(pending, static_cast<double>(P) / rate, cfg), cfg);
      int64_t u = static_cast<int64_t>(std::nearbyint(t * rate));
      // A cut at the piece's start would never advance: cut at the maximum instead.
      if (u < 1) u = cmax;
      const double tc = static_cast<double>(u) / rate;
      // A piece without speech is left out of the result, but start still moves past it below.
      if (has_speech_before(pending, tc)) out.push_back({start, u});
      std::vector<SpeechSpan> kept;
      // Speech that crosses the cut is split: a span of 8-12 s cut at 10 s continues as 0-2 s in
      // the next piece.
      for (const SpeechSpan &s : pending)
        if (s.end > tc) kept.push_back({std::max(0.0, s.start - tc), s.end - tc});
      pending.swap(kept);
      start += u;
      P -= u;
      ++cuts;
    }
  }
  if (cuts == 0)
    out.push_back({start, P});
  else if (P >= cfg.min_scan_samples && has_speech_before(pending, static_cast<double>(P) / rate))
    out.push_back({start, P});
  return SONARO_OK;
}

}  // namespace sonaro::parakeet
