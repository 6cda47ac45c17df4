#include "denoise/denoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "audio/convert.h"
#include "audio/wav.h"
#include "denoise/upsample.h"
#include "support/rnnoise_digest.h"
#include "support/temp_dir.h"

namespace parlivo {
namespace {

// A stand-in suppressor: records every input frame and answers with what `reply`
// makes of the frame it received one call earlier (zeros for the first call).
struct Recorder {
  int created = 0;
  std::vector<std::vector<float>> inputs;
  std::function<float(float)> reply = [](float v) { return v; };

  SuppressorFactory factory() {
    return [this] {
      ++created;
      struct Fake final : FrameSuppressor {
        explicit Fake(Recorder *r) : r(r) {}
        float process(float *out, const float *in) override {
          for (size_t j = 0; j < kSuppressorFrame; ++j) out[j] = previous[j];
          r->inputs.emplace_back(in, in + kSuppressorFrame);
          for (size_t j = 0; j < kSuppressorFrame; ++j) previous[j] = r->reply(in[j]);
          return 0.0f;
        }
        Recorder *r;
        std::vector<float> previous = std::vector<float>(kSuppressorFrame, 0.0f);
      };
      return std::unique_ptr<FrameSuppressor>(new Fake(this));
    };
  }
};

std::vector<float> tone(size_t n, double hz, float amplitude) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = amplitude * float(std::sin(2 * std::numbers::pi * hz * double(i) / 16000));
  return v;
}

TEST(Upsampling, KernelsAndOutputFollowTheFilter) {
  for (int p = 0; p < 3; ++p) {
    const std::vector<double> k = upsample_kernel(p);
    ASSERT_EQ(k.size(), 49u);
    for (int m = -24; m <= 24; ++m) {
      const double t = m - p / 3.0;
      const double x = 0.94 * std::numbers::pi * t;
      const double want = (0.5 + 0.5 * std::cos(std::numbers::pi * t / 24)) *
                          (std::fabs(x) < 1e-8 ? 1.0 : std::sin(x) / x);
      EXPECT_DOUBLE_EQ(k[size_t(m + 24)], want);
    }
  }
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(300);
  for (float &v : x) v = u(rng);
  const std::vector<float> up = upsample_x3(x);
  ASSERT_EQ(up.size(), 900u);
  const std::vector<double> kernels = upsample_kernels();
  for (size_t i = 0; i < up.size(); ++i) {
    const int64_t base = int64_t(i / 3);
    double acc = 0, sum = 0;
    for (int64_t m = -24; m <= 24; ++m) {
      if (base + m < 0 || base + m >= int64_t(x.size())) continue;
      acc += x[size_t(base + m)] * kernels[(i % 3) * 49 + size_t(m + 24)];
      sum += kernels[(i % 3) * 49 + size_t(m + 24)];
    }
    ASSERT_EQ(up[i], float(acc / std::max(sum, 1e-12))) << i;
  }
}

TEST(Denoising, FramesAndDelay) {
  const struct {
    size_t n;
    size_t frames;
  } cases[] = {{1, 2}, {160, 2}, {161, 3}, {16000, 101}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    Recorder rec;
    const std::vector<float> x = tone(c.n, 300, 0.5f);
    const Result<std::vector<float>> y = denoise_recording(x, rec.factory());
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    EXPECT_EQ(rec.created, 1);
    EXPECT_EQ(rec.inputs.size(), c.frames);
    ASSERT_EQ(y->size(), c.n);
    // The extra frame at the end is silence.
    for (float v : rec.inputs.back()) EXPECT_EQ(v, 0.0f);
  }
}

// A suppressor that gives its input back one frame late leaves the audio as it
// was, give or take the round trip through 48 kHz: the delay is compensated.
TEST(Denoising, DelayIsCompensatedToTheSample) {
  Recorder rec;
  rec.reply = [](float v) { return v; };
  const std::vector<float> x = tone(8000, 440, 0.5f);
  const std::vector<float> y = *denoise_recording(x, rec.factory());
  ASSERT_EQ(y.size(), x.size());
  double err = 0;
  for (size_t i = 200; i + 200 < x.size(); ++i) err = std::max(err, double(std::fabs(y[i] - x[i])));
  EXPECT_LT(err, 2e-3);
}

TEST(Denoising, SuppressorInputRange) {
  Recorder rec;
  std::vector<float> x(960, 1.0f);
  x.resize(1920, -1.0f);
  ASSERT_TRUE(denoise_recording(x, rec.factory()).ok());
  EXPECT_EQ(rec.inputs[1][0], 32767.0f);  // full scale, well inside the ones
  EXPECT_EQ(rec.inputs[10][0], -32768.0f);
  EXPECT_EQ(suppressor_input(1.0f), 32767.0f);
  EXPECT_EQ(suppressor_input(-1.0f), -32768.0f);
  EXPECT_EQ(suppressor_input(3.0f), 32767.0f);
  EXPECT_EQ(suppressor_input(0.5f), 16384.0f);
}

TEST(Denoising, ResultStaysInRangeWhateverTheSuppressorDoes) {
  Recorder loud;
  loud.reply = [](float v) { return v * 1000.0f; };
  const std::vector<float> x = tone(4000, 200, 0.9f);
  const std::vector<float> y = *denoise_recording(x, loud.factory());
  ASSERT_EQ(y.size(), x.size());
  for (float v : y) ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;

  Recorder broken;
  broken.reply = [](float) { return std::numeric_limits<float>::quiet_NaN(); };
  const Result<std::vector<float>> r = denoise_recording(x, broken.factory());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Audio contains invalid samples");
}

TEST(Denoising, Refusals) {
  Recorder rec;
  EXPECT_TRUE(denoise_recording({}, rec.factory())->empty());
  EXPECT_EQ(rec.created, 0);  // no state for an empty recording

  std::vector<float> x(100, 0.1f);
  x[50] = std::numeric_limits<float>::quiet_NaN();
  Result<std::vector<float>> r = denoise_recording(x, rec.factory());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Recording contains invalid audio");
  EXPECT_EQ(rec.created, 0);

  std::vector<float> minute(960000, 0.0f);
  EXPECT_TRUE(denoise_recording(minute, rec.factory()).ok());
  minute.push_back(0.0f);
  r = denoise_recording(minute, rec.factory());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Audio must be at most 60 seconds");
}

// RNNoise itself: steady noise loses most of its energy, a voiced sound much less.
TEST(Denoising, RnnoiseRemovesSteadyNoise) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(48000);
  for (float &v : x) v = noise(rng);
  const std::vector<float> y = *denoise_recording(x);
  ASSERT_EQ(y.size(), x.size());
  auto energy = [](const std::vector<float> &v, size_t from) {
    double e = 0;
    for (size_t i = from; i < v.size(); ++i) e += double(v[i]) * v[i];
    return e;
  };
  // After a second of adaptation the noise is down by more than 10 dB.
  EXPECT_LT(energy(y, 16000), 0.1 * energy(x, 16000));
  for (float v : y) ASSERT_TRUE(std::isfinite(v) && v >= -1.0f && v <= 1.0f);
}

// RNNoise's own delay is the one frame the pipeline takes back: spoken words come
// out where they went in, not 10 ms later (a suppressor with a longer delay would
// shift the result, and the 10 % of the input mixed back in would no longer line up).
TEST(Denoising, RnnoiseOutputLinesUpWithItsInput) {
  test::TempDir dir;
  const std::string wav = (dir / "spoken.wav").string();
  const std::string command = "espeak-ng -v en -w '" + wav + "' 'the quick brown fox jumps over the lazy dog'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  Result<std::vector<float>> x = load_wav(wav);
  ASSERT_TRUE(x.ok()) << x.error().to_string();
  const std::vector<float> y = *denoise_recording(*x);
  ASSERT_EQ(y.size(), x->size());
  auto correlation = [&](int lag) {
    double c = 0;
    for (size_t i = 480; i + 480 < x->size(); ++i) c += double((*x)[i]) * y[size_t(int(i) + lag)];
    return c;
  };
  int best = 0;
  for (int lag = -320; lag <= 320; ++lag) {
    if (correlation(lag) > correlation(best)) best = lag;
  }
  EXPECT_EQ(best, 0);
}

// The same source gives the same cleaning on every system (the Windows build's test
// checks the same digest).
TEST(Denoising, RnnoiseCleansAFixedRecordingAsOnEverySystem) {
  EXPECT_EQ(test::rnnoise_digest(), test::kRnnoiseDigest);
}

}  // namespace
}  // namespace parlivo
