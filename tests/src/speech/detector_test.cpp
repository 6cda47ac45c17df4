#include "speech/detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "denoise/upsample.h"
#include "speech/prepare.h"
#include "support/temp_dir.h"

namespace parlivo {
namespace {

// Speech from espeak-ng, as 16 kHz samples.
std::vector<float> speak(const test::TempDir &dir, const std::string &voice, const std::string &text) {
  const std::string path = (dir / (voice + ".wav")).string();
  const std::string command = "espeak-ng -v " + voice + " -w '" + path + "' '" + text + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  Result<std::vector<float>> samples = load_wav(path);
  EXPECT_TRUE(samples.ok()) << samples.error().to_string();
  return samples.ok() ? std::move(*samples) : std::vector<float>();
}

TEST(RnnoiseScores, EachFrameTakesTheHighestOverlappingProbability) {
  // 256 samples at 16 kHz are 768 at 48 kHz: frame f covers the 480-sample
  // frames from 768f / 480 to (768f + 767) / 480.
  std::vector<float> prob(20, 0.1f);
  prob[1] = 0.9f;  // [480, 960): overlaps frames 0 and 1
  prob[6] = 0.7f;  // [2880, 3360): overlaps frames 3 and 4
  prob[19] = 0.6f;
  const std::vector<float> scores = rnnoise_vad::frame_scores(prob, 12);
  const std::vector<float> want = {0.9f, 0.9f, 0.1f, 0.7f, 0.7f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.6f};
  EXPECT_EQ(scores, want);
}

TEST(RnnoiseScores, StretchesAgreeWithOneLongPass) {
  // Long recordings are scored in stretches by states of their own; that must
  // make next to no difference to the scores of one state over the whole.
  test::TempDir dir;
  const std::vector<float> en = speak(dir, "en-us", "Voice typing should find every word that was spoken here.");
  const std::vector<float> ro = speak(dir, "ro", "Tastarea vocală trebuie să găsească fiecare cuvânt rostit aici.");
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> x;
  while (x.size() < 16000 * 24) {
    for (const std::vector<float> *part : {&en, &ro}) {
      x.insert(x.end(), part->begin(), part->end());
      x.insert(x.end(), 8000 + rng() % 16000, 0.0f);
    }
  }
  for (float &v : x) v += noise(rng);
  const std::vector<float> up = upsample_x3(x);
  const std::vector<float> whole = rnnoise_vad::frame_probabilities(up, 1u << 30);
  const std::vector<float> parts = rnnoise_vad::frame_probabilities(up);
  ASSERT_EQ(whole.size(), parts.size());
  size_t disagree = 0;
  for (size_t r = 0; r < whole.size(); ++r) disagree += (whole[r] >= 0.5f) != (parts[r] >= 0.5f);
  EXPECT_LT(double(disagree), 0.01 * double(whole.size())) << disagree << " of " << whole.size();
  // The first stretch is the same state either way.
  EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + rnnoise_vad::kStretch, parts.begin()));
}

// Spoken English and Romanian with silence and noise around: the spans cover the
// speech and leave most of the rest out, with and without noise suppression.
TEST(SpeechDetection, FindsSpokenEnglishAndRomanian) {
  test::TempDir dir;
  const struct {
    const char *voice;
    const char *text;
  } voices[] = {
      {"en-us", "The quick brown fox jumps over the lazy dog. Please type this sentence into the document."},
      {"ro", "Bună ziua. Aceasta este o propoziție scurtă pentru testarea detectorului de vorbire."},
  };
  for (const auto &v : voices) {
    const std::vector<float> speech = speak(dir, v.voice, v.text);
    ASSERT_GT(speech.size(), 16000u * 3);
    for (float sigma : {0.003f, 0.02f}) {
      for (bool noise_suppression : {false, true}) {
        SCOPED_TRACE(std::string(v.voice) + " noise " + std::to_string(sigma) +
                     (noise_suppression ? " suppressed" : ""));
        // 2 s of digital silence, 2 s of noise, the speech over the same noise,
        // 2 s of noise, 2 s of silence.
        std::mt19937 rng(9);
        std::normal_distribution<float> noise(0.0f, sigma);
        std::vector<float> x(32000, 0.0f);
        for (int i = 0; i < 32000; ++i) x.push_back(noise(rng));
        const size_t offset = x.size();
        for (float s : speech) x.push_back(s + noise(rng));
        for (int i = 0; i < 32000; ++i) x.push_back(noise(rng));
        x.resize(x.size() + 32000, 0.0f);

        const Result<PreparedAudio> prepared = preprocess_recording(x, true, noise_suppression);
        ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
        ASSERT_FALSE(prepared->langid_samples.empty());

        // The audible part of the speech, from its first to its last sample above
        // the noise.
        std::vector<char> audible(x.size(), 0);
        for (size_t i = 0; i < speech.size(); ++i) audible[offset + i] = std::fabs(speech[i]) > 0.02f;
        const size_t first = size_t(std::find(audible.begin(), audible.end(), 1) - audible.begin());
        const size_t last = x.size() - 1 - size_t(std::find(audible.rbegin(), audible.rend(), 1) - audible.rbegin());
        const size_t speech_length = last - first + 1;
        const size_t rest = x.size() - speech_length;
        // At most 40 % of the silence and noise is kept.
        ASSERT_GE(prepared->samples.size(), speech_length);
        EXPECT_LT(double(prepared->samples.size() - speech_length), 0.4 * double(rest));
        // The audible part is kept whole (the kept samples are the recording's own
        // when nothing was denoised).
        const std::vector<float> &kept = prepared->samples;
        if (!noise_suppression) {
          auto contains = [&](size_t from, size_t count) {
            return std::search(kept.begin(), kept.end(), x.begin() + long(from),
                               x.begin() + long(from + count)) != kept.end();
          };
          EXPECT_TRUE(contains(first, speech_length));
        }
      }
    }
  }
}

}  // namespace
}  // namespace parlivo
