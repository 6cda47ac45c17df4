/*
 * Checks the conversion of interleaved float audio of a given rate and channel count to 16 kHz
 * mono, both in one call and piece by piece. Expected samples come from a slow, direct computation
 * of a windowed-sinc filter over seeded noise and are compared for exact equality, so a mere
 * reordering of the arithmetic can fail a test just as a wrong formula can. Other tests pin the
 * plan chosen for a rate, the 60-second limit and the texts of the refusals. Streaming goes
 * through create, a push per piece and then finish, and has to match the one-call result.
 */
#include "audio/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <random>
#include <vector>

namespace parlivo {
namespace {

// The seed fixes the sequence, so a failing run can be repeated with the same input.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.9f, 0.9f);
  std::vector<float> v(n);
  for (float &x : v) x = u(rng);
  return v;
}

// The conversion written out plainly, one output sample at a time, straight from
// the filter's definition.
std::vector<float> reference(const std::vector<float> &mono, uint32_t rate) {
  // The half-width grows as the cutoff falls. At 48000 Hz the cutoff is 0.94 / 3 = 0.3133 and w =
  // ceil(76.6) = 77 input samples on each side; at 8000 Hz the ratio is capped at 1, which gives
  // 0.94 and 26.
  const double cutoff = std::min(16000.0 / rate, 1.0) * 0.94;
  const int64_t w = static_cast<int64_t>(std::ceil(24.0 / cutoff));
  // A sinc under a raised-cosine window that falls to zero at t = w and t = -w. At t = 0 the
  // quotient sin(x) / x would be 0 / 0, so its limit 1 is used there.
  auto tap = [&](double t) {
    const double x = cutoff * std::numbers::pi * t;
    const double s = std::fabs(x) < 1e-8 ? 1.0 : std::sin(x) / x;
    return (0.5 + 0.5 * std::cos(std::numbers::pi * t / static_cast<double>(w))) * s;
  };
  // Output positions repeat their fractional parts after 16000 / g samples, so a large g needs few
  // distinct kernels. 44100 has g = 100 and 160 kernels; 11025 has g = 25, would need 640, and
  // takes the second branch.
  uint32_t g = std::gcd(rate, 16000u);
  const int64_t frames = static_cast<int64_t>(mono.size());
  std::vector<float> out;
  if (g >= 32) {
    const uint32_t l = 16000 / g;
    std::vector<std::vector<double>> kernels(l);
    for (uint32_t p = 0; p < l; ++p)
      for (int64_t n = -w; n <= w; ++n) kernels[p].push_back(tap(static_cast<double>(n) - double(p) / l));
    out.resize(static_cast<size_t>(uint64_t(frames) * 16000 / rate));
    for (size_t i = 0; i < out.size(); ++i) {
      // Integers keep the position exact. At 44100 Hz output 1 has pos = 44100: base 2, remainder
      // 12100, phase 121, which is input position 2 + 121 / 160 = 2.75625.
      const uint64_t pos = uint64_t(i) * rate;
      const int64_t base = int64_t(pos / 16000);
      const uint32_t phase = uint32_t(pos % 16000) / g;
      double acc = 0, sum = 0;
      for (int64_t n = -w; n <= w; ++n) {
        // Taps outside the recording are left out of sum as well as acc, so the division below
        // rescales the remaining weights and the level does not sag at the ends.
        if (base + n < 0 || base + n >= frames) continue;
        acc += mono[size_t(base + n)] * kernels[phase][size_t(n + w)];
        sum += kernels[phase][size_t(n + w)];
      }
      out[i] = float(acc / std::max(sum, 1e-12));
    }
  } else {
    const double ratio = double(rate) / 16000;
    out.resize(size_t(double(frames) / ratio));
    for (size_t i = 0; i < out.size(); ++i) {
      // Without a kernel table, the weights are worked out anew around each fractional center.
      const double center = double(i) * ratio;
      const int64_t d = int64_t(std::floor(center));
      double acc = 0, sum = 0;
      for (int64_t k = d - w; k <= d + w; ++k) {
        if (k < 0 || k >= frames) continue;
        acc += mono[size_t(k)] * tap(double(k) - center);
        sum += tap(double(k) - center);
      }
      out[i] = float(acc / std::max(sum, 1e-12));
    }
  }
  return out;
}

struct RateRow {
  uint32_t rate;
  uint32_t g;
  resample::Path path;
  uint32_t phases;
  double cutoff;
  // Input samples on each side of the center, so one kernel has 2 * half_width + 1 weights.
  int64_t half_width;
};

TEST(Conversion, PlanForTheTellingRates) {
  using resample::Path;
  const RateRow rows[] = {
      {8000, 8000, Path::polyphase, 2, 0.94, 26},
      {11025, 25, Path::per_sample, 0, 0.94, 26},
      {16000, 0, Path::copy, 0, 0, 0},
      {22050, 50, Path::polyphase, 320, 0.682086, 36},
      {24000, 8000, Path::polyphase, 2, 0.626667, 39},
      {44100, 100, Path::polyphase, 160, 0.341043, 71},
      {48000, 16000, Path::polyphase, 1, 0.313333, 77},
      {96000, 16000, Path::polyphase, 1, 0.156667, 154},
  };
  for (const RateRow &row : rows) {
    SCOPED_TRACE(row.rate);
    const resample::Plan plan = resample::plan_for(row.rate);
    EXPECT_EQ(plan.path, row.path);
    // Copying uses no filter, so the zeros in that row are not compared.
    if (row.path == Path::copy) continue;
    EXPECT_EQ(plan.g, row.g);
    EXPECT_EQ(plan.phases, row.phases);
    // The table gives six decimals, and rounding to them moves a value by at most 5e-7.
    EXPECT_NEAR(plan.cutoff, row.cutoff, 5e-7);
    EXPECT_EQ(plan.half_width, row.half_width);
    if (row.path == Path::polyphase) {
      const std::vector<double> k = resample::phase_kernels(plan.phases, plan.cutoff, plan.half_width);
      // The kernels of all phases share one flat vector: at 44100 Hz, 160 phases of 143 weights
      // make 22880.
      EXPECT_EQ(k.size(), size_t(row.phases) * size_t(2 * row.half_width + 1));
    }
  }
}

// One second of audio at each rate gives 16000 samples, each equal to the plain
// per-sample computation of the filter.
TEST(Conversion, MatchesTheFilterSampleForSample) {
  for (uint32_t rate : {8000u, 11025u, 22050u, 24000u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    const std::vector<float> in = noise(rate, rate);
    const Result<std::vector<float>> out = prepare_engine_audio(in, rate, 1);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_EQ(out->size(), 16000u);
    const std::vector<float> want = reference(in, rate);
    ASSERT_EQ(want.size(), out->size());
    // Differences are counted, so a wrong filter gives one failure per rate instead of thousands.
    size_t differ = 0;
    for (size_t i = 0; i < want.size(); ++i) differ += (*out)[i] != want[i];
    EXPECT_EQ(differ, 0u);
  }
}

TEST(Conversion, EightKilohertzTakesTheTwoKernelsInTurn) {
  const std::vector<float> in = noise(8000, 3);
  const std::vector<float> out = *prepare_engine_audio(in, 8000, 1);
  ASSERT_EQ(out.size(), 16000u);
  // Far from the ends, even outputs weigh the input around sample i / 2 with
  // kernel 0 (tap(n)), odd ones with kernel 1 (tap(n - 0.5)).
  const resample::Plan plan = resample::plan_for(8000);
  // Both outputs have i / 2 = 2000 as their base sample; 4001 really lies at 2000.5, hence frac
  // 0.5. The taps reach from 1974 to 2026, well inside the 8000 inputs, so no bounds check is
  // needed.
  for (size_t i : {4000u, 4001u}) {
    const double frac = (i % 2) * 0.5;
    const std::vector<double> k = resample::sinc_kernel(frac, plan.cutoff, plan.half_width);
    double acc = 0, sum = 0;
    for (int64_t n = -26; n <= 26; ++n) {
      acc += in[size_t(int64_t(i / 2) + n)] * k[size_t(n + 26)];
      sum += k[size_t(n + 26)];
    }
    EXPECT_EQ(out[i], float(acc / sum));
  }
}

TEST(Conversion, SixteenKilohertzStereoIsThePlainChannelMean) {
  const std::vector<float> in = noise(2 * 1000 + 1, 5);  // the odd last sample is dropped
  const std::vector<float> out = *prepare_engine_audio(in, 16000, 2);
  ASSERT_EQ(out.size(), 1000u);
  // Adding to -0.0f leaves every value as it is, even a negative zero. The equality is exact, so
  // no filter may touch audio that is already at 16 kHz.
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], (-0.0f + in[2 * i] + in[2 * i + 1]) / 2.0f);
}

// Holds only if each output is divided by the sum of the weights actually used: near the ends part
// of the kernel hangs over the edge, and a fixed divisor would fade the level there.
TEST(Conversion, ConstantInputStaysConstantToTheEnds) {
  for (uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    const std::vector<float> in(rate / 10, 0.25f);
    const std::vector<float> out = *prepare_engine_audio(in, rate, 1);
    // The output length is rounded down: 11025 / 10 is 1102 frames, and 1102 * 16000 / 11025 =
    // 1599.3 gives 1599.
    ASSERT_GE(out.size(), 1599u);
    for (float v : out) ASSERT_NEAR(v, 0.25f, 1e-7f);
  }
}

TEST(Conversion, StereoWithAnOddSampleLosesTheIncompleteFrame) {
  std::vector<float> in = noise(2 * 4800, 9);
  const std::vector<float> even = *prepare_engine_audio(in, 48000, 2);
  in.push_back(0.5f);
  EXPECT_EQ(*prepare_engine_audio(in, 48000, 2), even);
}

TEST(Conversion, SixtySecondsPassOneFrameMoreDoesNot) {
  // One rate is copied and the other filtered, so the limit is checked on both paths.
  for (uint32_t rate : {16000u, 8000u}) {
    SCOPED_TRACE(rate);
    std::vector<float> in(size_t(rate) * 60, 0.1f);
    EXPECT_TRUE(prepare_engine_audio(in, rate, 1).ok());
    in.push_back(0.1f);
    const Result<std::vector<float>> r = prepare_engine_audio(in, rate, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Audio must be at most 60 seconds");
  }
}

// Each ASSERT_FALSE comes before error() is read. In the overflow case both inputs are finite, but
// 3e38 + 3e38 exceeds the largest float, about 3.4e38, so the mixed value has to be checked too.
TEST(Conversion, Refusals) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    std::vector<float> samples;
    uint32_t rate;
    unsigned channels;
    const char *error;
  } cases[] = {
      {"zero rate", {0.1f}, 0, 1, "Invalid audio format"},
      {"zero channels", {0.1f}, 16000, 0, "Invalid audio format"},
      {"infinity at 16 kHz", {0.1f, inf, 0.2f}, 16000, 1, "Audio contains invalid samples"},
      {"not a number", {0.1f, nan}, 44100, 1, "Audio contains invalid samples"},
      {"mix overflows", {3e38f, 3e38f}, 16000, 2, "Audio contains invalid samples"},
      // The length is checked before the samples.
      {"too long and invalid", std::vector<float>(61, nan), 1, 1, "Audio must be at most 60 seconds"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<float>> r = prepare_engine_audio(c.samples, c.rate, c.channels);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Handed over in pieces of any size, a recording gives exactly what the whole of it
// gives, on every path and at the edges of every piece.
TEST(Conversion, InPiecesGivesTheSameSamplesAsWhole) {
  for (uint32_t rate : {8000u, 11025u, 16000u, 22050u, 44100u, 48000u, 96000u, 384000u}) {
    for (unsigned channels : {1u, 3u}) {
      // The 17 extra frames leave a short last piece: at 8000 Hz, 817 frames are eight pieces of
      // 97 and one of 41. At 384000 Hz the reference's formula gives a half-width of 613, so one
      // output draws on many such pieces.
      const size_t frames = rate / 10 + 17;
      const std::vector<float> input = noise(frames * channels, rate + channels);
      const std::vector<float> whole = *prepare_engine_audio(input, rate, channels);
      for (size_t piece : {size_t{1}, size_t{97}, size_t{4096}, frames}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " channels, pieces of " << piece);
        auto conversion = StreamingConversion::create(rate, channels, frames);
        ASSERT_TRUE(conversion.ok());
        for (size_t at = 0; at < frames; at += piece) {
          const size_t n = std::min(piece, frames - at);
          // Pieces are cut between frames, never inside one, so each push starts at the first
          // channel.
          ASSERT_TRUE(conversion->push(std::span(input).subspan(at * channels, n * channels)).ok());
        }
        const std::vector<float> streamed = conversion->finish();
        ASSERT_EQ(streamed.size(), whole.size());
        EXPECT_EQ(streamed, whole);
      }
    }
  }
}

TEST(Conversion, InPiecesRefusesWhatTheWholeRefuses) {
  EXPECT_EQ(StreamingConversion::create(0, 1, 0).error().to_string(), "Invalid audio format");
  EXPECT_EQ(StreamingConversion::create(8000, 0, 0).error().to_string(), "Invalid audio format");
  // The limit counts frames, not samples: 480000 stereo frames at 8000 Hz are exactly 60 seconds,
  // though they hold 960000 samples.
  EXPECT_EQ(StreamingConversion::create(8000, 2, 480001).error().to_string(), "Audio must be at most 60 seconds");
  EXPECT_TRUE(StreamingConversion::create(8000, 2, 480000).ok());
  auto conversion = StreamingConversion::create(48000, 2, 4);
  ASSERT_TRUE(conversion.ok());
  const std::vector<float> bad = {0.1f, 0.2f, std::numeric_limits<float>::infinity(), 0.0f};
  // The bad sample is reported by the push that brings it, before all four announced frames have
  // arrived.
  EXPECT_EQ(conversion->push(bad).error().to_string(), "Audio contains invalid samples");
}

TEST(Conversion, NoFramesGiveNoSamples) {
  for (uint32_t rate : {1u, 8000u, 11025u, 16000u, 48000u}) {
    EXPECT_TRUE(prepare_engine_audio({}, rate, 1)->empty()) << rate;
    // One sample for two channels makes no whole frame, so it counts as empty input, which is a
    // success and not an error.
    const std::vector<float> one = {0.5f};
    EXPECT_TRUE(prepare_engine_audio(one, rate, 2)->empty()) << rate;
  }
}

}  // namespace
}  // namespace parlivo
