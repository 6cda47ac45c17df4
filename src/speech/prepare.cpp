/*
 * Decides which parts of a recording go to transcription and where the audio is cut.
 * prepare_recording gets one score per 256-sample frame, and from the same scores derives both the
 * speech spans and the quiet points. Quiet points are positions in the original recording, so they
 * are moved into the joined speech when only the spans are kept. cut_pieces then walks the chosen
 * audio and asks choose_split_point for each cut.
 */
#include "speech/prepare.h"

#include <algorithm>
#include <cmath>

#include "denoise/denoise.h"

namespace parlivo {
namespace speech {
namespace {

constexpr float kSpeechScore = 0.5f;
constexpr float kQuietScore = 0.35f;
constexpr size_t kStartRun = 4;      // speech frames in a row that open a span
constexpr size_t kMarginFrames = 29;  // before the first and after the last speech frame
constexpr size_t kQuietRun = 7;      // quiet frames in a row that give a cut point

}  // namespace

std::vector<std::pair<size_t, size_t>> speech_spans(std::span<const float> scores, size_t n) {
  std::vector<std::pair<size_t, size_t>> spans;
  bool in_speech = false;
  size_t run = 0, last = 0, trigger = 0;
  auto close = [&] {
    // Speech in frames 40 to 43 gives start (40 - 29) * 256 = 2816 and end (43 + 30) * 256 =
    // 18688, capped at n. The inner min keeps an early trigger from wrapping below zero.
    const size_t start = (trigger - std::min(trigger, kMarginFrames)) * kDetectorFrame;
    const size_t end = std::min(last * kDetectorFrame + (kMarginFrames + 1) * kDetectorFrame, n);
    // Margins of neighbouring spans can overlap, so touching spans are merged; otherwise the
    // shared samples would be joined into the speech twice.
    if (!spans.empty() && spans.back().second >= start)
      spans.back().second = std::max(spans.back().second, end);
    else if (start < end)
      spans.emplace_back(start, end);
  };
  for (size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] >= kSpeechScore) {
      ++run;
      // Once a span is open, even a single speech frame moves its end; the run of four is needed
      // only to open it.
      last = i;
      if (!in_speech && run >= kStartRun) {
        in_speech = true;
        trigger = i - (kStartRun - 1);
      }
    } else {
      run = 0;
      if (in_speech && i - last >= kMarginFrames) {
        close();
        in_speech = false;
      }
    }
  }
  if (in_speech) close();
  return spans;
}

std::vector<size_t> quiet_points(std::span<const float> scores) {
  std::vector<size_t> points;
  size_t s = 0;
  bool in_run = false;
  // One more frame of score 1.0 closes a quiet stretch at the very end.
  for (size_t k = 0; k <= scores.size(); ++k) {
    const bool quiet = k < scores.size() && scores[k] < kQuietScore;
    if (quiet && !in_run) {
      in_run = true;
      s = k;
    } else if (!quiet && in_run) {
      in_run = false;
      // The middle of frames s to k - 1 is (s + k) / 2 * 256, written so that an odd sum loses
      // nothing. Quiet frames 10 to 16 end at k = 17 and give 27 * 128 = 3456.
      if (k - s >= kQuietRun) points.push_back((s + k) * (kDetectorFrame / 2));
    }
  }
  return points;
}

std::vector<std::pair<size_t, size_t>> cut_pieces(size_t length, std::span<const size_t> cuts) {
  std::vector<std::pair<size_t, size_t>> pieces;
  size_t o = 0;
  // A cut lies 80,000 to 560,000 samples after o, so the loop advances each time and leaves a
  // remainder. Without candidates, 1,000,000 samples become 0 to 480,000 and 480,000 to 1,000,000.
  while (length - o > kPieceMax) {
    const size_t target = o + kPieceTarget;
    const size_t cut = choose_split_point(cuts, o, length, target).value_or(target);
    pieces.emplace_back(o, cut);
    o = cut;
  }
  if (o < length) pieces.emplace_back(o, length);
  return pieces;
}

}  // namespace speech

std::optional<size_t> choose_split_point(std::span<const size_t> candidates, size_t start,
                                         size_t length, size_t target) {
  std::optional<size_t> best;
  size_t best_distance = 0;
  for (size_t c : candidates) {
    if (c < start + kPieceMargin || c > start + kPieceCutLimit) continue;
    // The first test must come first: length - c would wrap for a candidate past the end.
    if (c > length || length - c < kPieceMargin) continue;
    const size_t distance = c > target ? c - target : target - c;
    if (!best || distance < best_distance) {
      best = c;
      best_distance = distance;
    }
  }
  return best;
}

Result<PreparedAudio> prepare_recording(std::span<const float> samples, bool filter_speech,
                                        const DetectorFactory &make_detector) {
  for (float v : samples)
    if (!std::isfinite(v)) return Error("Recording contains invalid audio");
  const size_t n = samples.size();

  // Frames of 256 samples clamped to [-1, 1], the last one filled up with zeros.
  const size_t frame_count = (n + kDetectorFrame - 1) / kDetectorFrame;
  std::vector<float> frames(frame_count * kDetectorFrame, 0.0f);
  // Only the detector's copy is clamped; the result is built from the samples as given.
  for (size_t i = 0; i < n; ++i) frames[i] = std::clamp(samples[i], -1.0f, 1.0f);
  std::vector<float> scores;
  if (frame_count > 0) {
    scores = make_detector()->score_frames(frames);
    // Gives each frame a score even if a detector returns fewer; the added frames count as
    // silence.
    scores.resize(frame_count, 0.0f);
  }
  frames = {};

  const auto spans = speech::speech_spans(scores, n);
  const std::vector<size_t> quiet = speech::quiet_points(scores);

  size_t speech_length = 0;
  for (const auto &[a, b] : spans) speech_length += b - a;
  std::vector<float> speech;
  speech.reserve(speech_length);
  std::vector<size_t> speech_cuts;
  for (const auto &[a, b] : spans) {
    const size_t w = speech.size();
    // The seam between two spans is a cut candidate as well, since the speech is already broken
    // there.
    if (w != 0) speech_cuts.push_back(w);
    for (size_t p : quiet)
      if (a <= p && p < b) speech_cuts.push_back(w + (p - a));
    speech.insert(speech.end(), samples.begin() + static_cast<ptrdiff_t>(a),
                  samples.begin() + static_cast<ptrdiff_t>(b));
  }

  PreparedAudio out;
  // Must come before speech is moved into out.samples below.
  out.langid_samples.assign(speech.begin(),
                            speech.begin() + static_cast<ptrdiff_t>(std::min(speech.size(), kLangidSamples)));
  if (filter_speech) {
    out.samples = std::move(speech);
    out.pieces = speech::cut_pieces(out.samples.size(), speech_cuts);
  } else {
    out.samples.assign(samples.begin(), samples.end());
    out.pieces = speech::cut_pieces(out.samples.size(), quiet);
  }
  return out;
}

Result<PreparedAudio> preprocess_recording(std::span<const float> samples, bool filter_speech,
                                           bool noise_suppression,
                                           const DetectorFactory &make_detector) {
  if (!noise_suppression) return prepare_recording(samples, filter_speech, make_detector);
  Result<std::vector<float>> clean = denoise_recording(samples);
  if (!clean) return std::move(clean).error();
  return prepare_recording(*clean, filter_speech, make_detector);
}

}  // namespace parlivo
