/*
 * Runs the filter-bank front-end over synthetic signals and checks row counts, stacking,
 * normalisation and refused input. Each test starts from one small configuration and changes what
 * it needs; the front-end is built from it, and compute then fills the caller's vector and returns
 * the number of rows. Stacked rows are compared with the output of a second front-end that does
 * not stack, so no stored reference is needed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "frontend/fbank.h"

namespace {

using sonaro::FbankFrontend;
using sonaro::FbankFrontendConfig;

FbankFrontendConfig sensevoice_like(int lfr_m = 7, int lfr_n = 6) {
  FbankFrontendConfig c;
  c.n_mels = 8;
  c.sample_rate = 16000;
  c.frame_length = 400;
  c.frame_shift = 160;
  c.lfr_m = lfr_m;
  c.lfr_n = lfr_n;
  // The check refuses any other width: 7 x 8 = 56, or 1 x 8 = 8 without stacking.
  c.out_dim = lfr_m * c.n_mels;
  c.upscale_samples = true;
  return c;
}

// A rising chirp, so that every frame differs from its neighbours.
std::vector<float> chirp(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    // The phase grows with t squared, so the pitch is 200 + 6000t Hz: 6200 Hz after one second,
    // still under half the sample rate.
    const double t = double(i) / 16000.0;
    x[i] = float(0.4 * std::sin(2.0 * M_PI * (200.0 + 3000.0 * t) * t));
  }
  return x;
}

TEST(FbankFrontend, FramingAndStacking) {
  const auto pcm = chirp(16000);
  // One output frame per input frame gives the plain log energies, F = 98.
  const FbankFrontend single(sensevoice_like(1, 1));
  EXPECT_EQ(single.n_fft(), 512);
  std::vector<float> frames;
  // 1 + (16000 - 400) / 160, rounded down, is 98; the incomplete last frame is dropped.
  ASSERT_EQ(single.compute(pcm.data(), pcm.size(), frames), 98);
  ASSERT_EQ(frames.size(), 98u * 8u);

  const FbankFrontend stacked(sensevoice_like(7, 6));
  std::vector<float> out;
  // 98 frames in steps of 6, rounded up, make 17 rows.
  ASSERT_EQ(stacked.compute(pcm.data(), pcm.size(), out), 17);
  ASSERT_EQ(out.size(), 17u * 56u);
  auto expect_frames = [&](int row, std::vector<int> sources) {
    for (size_t i = 0; i < sources.size(); ++i) {
      for (size_t m = 0; m < 8; ++m) {
        EXPECT_EQ(out[size_t(row) * 56 + i * 8 + m], frames[size_t(sources[i]) * 8 + m])
            << "row " << row << " slot " << i;
      }
    }
  };
  // Slot i of a row takes frame 6 x row + i - 3, held within 0..97. Row 0 asks for -3..3 and
  // repeats the first frame; row 16 asks for 93..99 and repeats the last.
  expect_frames(0, {0, 0, 0, 0, 1, 2, 3});
  expect_frames(16, {93, 94, 95, 96, 97, 97, 97});
}

TEST(FbankFrontend, TooLittleInput) {
  const FbankFrontend fe(sensevoice_like());
  const auto pcm = chirp(400);
  // Starts non-empty to show that a refused call clears old results.
  std::vector<float> out{1.0f, 2.0f};
  EXPECT_EQ(fe.compute(pcm.data(), 399, out), 0);
  EXPECT_TRUE(out.empty());
  out = {1.0f};
  EXPECT_EQ(fe.compute(nullptr, 400, out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(fe.compute(pcm.data(), 400, out), 1);
  EXPECT_EQ(out.size(), 56u);
  // A frame count beyond 32 bits is refused before anything is read.
  FbankFrontendConfig tiny = sensevoice_like(1, 1);
  tiny.frame_length = 1;
  tiny.frame_shift = 1;
  out = {1.0f};
  // Frames and shifts of one sample make 2^31 frames, one more than a signed 32-bit count holds.
  EXPECT_EQ(FbankFrontend(std::move(tiny)).compute(pcm.data(), uint64_t(1) << 31, out), 0);
  EXPECT_TRUE(out.empty());
}

TEST(FbankFrontend, SilenceAndNormalisation) {
  const std::vector<float> silence(1000, 0.0f);
  std::vector<float> out;
  ASSERT_EQ(FbankFrontend(sensevoice_like()).compute(silence.data(), silence.size(), out), 1);
  // Zero energy gives a finite floor, not minus infinity. 1000 samples make 4 frames, hence one
  // row.
  for (float v : out) EXPECT_NEAR(v, -15.942385f, 1e-5f);

  FbankFrontendConfig c = sensevoice_like();
  c.apply_cmvn = true;
  c.cmvn_shift.assign(56, 1.0f);
  c.cmvn_scale.assign(56, -2.0f);
  // One column differs, which shows that shift and scale apply per column and that the shift is
  // added first: here it cancels the floor to 0, elsewhere (-15.94 + 1) x -2 is about 29.88.
  c.cmvn_shift[3] = 15.942385f;
  const FbankFrontend fe(std::move(c));
  EXPECT_TRUE(c.cmvn_shift.empty());  // moved into the front-end
  ASSERT_EQ(fe.compute(silence.data(), silence.size(), out), 1);
  EXPECT_NEAR(out[0], (-15.942385f + 1.0f) * -2.0f, 1e-4f);
  EXPECT_NEAR(out[3], 0.0f, 1e-4f);
}

TEST(FbankFrontend, ConfigurationsThatCannotBuildAFrontEnd) {
  // Each change breaks one rule of a configuration that otherwise passes. At a rate of 40, half
  // the rate is 20 Hz, which leaves no band above the lower edge.
  struct Case {
    const char *what;
    void (*change)(FbankFrontendConfig &);
  } cases[] = {
      {"n_mels 0", [](FbankFrontendConfig &c) { c.n_mels = 0; }},
      {"frame shift 0", [](FbankFrontendConfig &c) { c.frame_shift = 0; }},
      {"lfr_n 0", [](FbankFrontendConfig &c) { c.lfr_n = 0; }},
      {"out_dim not lfr_m x n_mels", [](FbankFrontendConfig &c) { c.out_dim = 55; }},
      {"CMVN shift one short", [](FbankFrontendConfig &c) {
         c.apply_cmvn = true;
         c.cmvn_shift.assign(55, 0.0f);
         c.cmvn_scale.assign(56, 1.0f);
       }},
      {"CMVN scale missing", [](FbankFrontendConfig &c) {
         c.apply_cmvn = true;
         c.cmvn_shift.assign(56, 0.0f);
       }},
      {"half the rate at the 20 Hz edge", [](FbankFrontendConfig &c) { c.sample_rate = 40; }},
      {"frame too long for the transform", [](FbankFrontendConfig &c) { c.frame_length = (1 << 30) + 1; }},
  };
  for (const Case &c : cases) {
    FbankFrontendConfig cfg = sensevoice_like();
    c.change(cfg);
    EXPECT_NE(sonaro::check_fbank_frontend_config(cfg), "") << c.what;
    EXPECT_THROW(FbankFrontend{std::move(cfg)}, std::invalid_argument) << c.what;
  }
  // Without CMVN the vectors are not looked at.
  FbankFrontendConfig off = sensevoice_like();
  off.cmvn_shift.assign(3, 0.0f);
  EXPECT_EQ(sonaro::check_fbank_frontend_config(off), "");
}

}  // namespace
