// Speech filtering and chunking: finds the speech in a 16 kHz recording, chooses
// what to transcribe and where to cut it into pieces the speech model can take.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.h"
#include "speech/detector.h"

namespace parlivo {

struct PreparedAudio {
  // What to transcribe: the speech spans joined, or the whole recording.
  std::vector<float> samples;
  // The first 128,000 samples (8 s) at most of the joined speech; empty without speech.
  std::vector<float> langid_samples;
  // [start, end) ranges over `samples`, in order, covering it without gaps.
  std::vector<std::pair<size_t, size_t>> pieces;
};

// Lengths in samples at 16 kHz.
inline constexpr size_t kLangidSamples = 128000;      // 8 s
inline constexpr size_t kPieceTarget = 480000;         // 30 s
inline constexpr size_t kPieceMargin = 80000;          // 5 s
inline constexpr size_t kPieceCutLimit = 560000;       // 35 s
inline constexpr size_t kPieceMax = 640000;            // 40 s

// Noise suppression first when asked for, then prepare_recording.
Result<PreparedAudio> preprocess_recording(std::span<const float> samples, bool filter_speech,
                                           bool noise_suppression,
                                           const DetectorFactory &make_detector =
                                               make_rnnoise_detector);

// Refuses non-finite samples ("Recording contains invalid audio", before any
// detector exists), scores the recording with a fresh detector and builds the
// result from the speech spans and quiet points.
Result<PreparedAudio> prepare_recording(std::span<const float> samples, bool filter_speech,
                                        const DetectorFactory &make_detector =
                                            make_rnnoise_detector);

// The steps of prepare_recording, on the detector's frame scores.
namespace speech {

// [start, end) sample ranges judged to hold speech, margins included.
std::vector<std::pair<size_t, size_t>> speech_spans(std::span<const float> scores, size_t n);
// Sample positions in the middle of quiet stretches of at least 7 frames.
std::vector<size_t> quiet_points(std::span<const float> scores);
// Cuts audio of `length` samples into pieces of at most 640,000 samples.
std::vector<std::pair<size_t, size_t>> cut_pieces(size_t length, std::span<const size_t> cuts);

}  // namespace speech

// The cut for the piece starting at `start` of a recording of `length` samples:
// of the candidates between start + 80,000 and start + 560,000 (both included)
// that leave at least 80,000 samples after them, the one nearest to `target`, the
// earlier of two equally near ones. Nothing when no candidate counts.
std::optional<size_t> choose_split_point(std::span<const size_t> candidates, size_t start,
                                         size_t length, size_t target);

}  // namespace parlivo
