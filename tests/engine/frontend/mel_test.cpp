/*
 * Pins down the log-mel front-end: frame counts, refusals, normalisation, windows, filterbank
 * limits, config checks and threading. Most tests start from one small config, change a few
 * fields, construct a front-end and pass a synthetic signal through compute. Output is a
 * band-major matrix, so band m at frame t is at m * frames + t. Windowed access takes two steps:
 * plan_windows gathers what it needs from the whole signal, then window fills any span of frames
 * from that plan. Several tests demand identical bits, not just close values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "frontend/mel.h"
#include "sonaro.h"

namespace {

using sonaro::MelFrontend;
using sonaro::MelFrontendConfig;

// A valid base for the tests to alter. It has 32 bands to keep runs short, and f_max is exactly
// half the sample rate, the highest value allowed.
MelFrontendConfig canary_like() {
  MelFrontendConfig c;
  c.sample_rate = 16000;
  c.n_mels = 32;
  c.n_fft = 512;
  c.win_length = 400;
  c.hop_length = 160;
  c.pre_emphasis = 0.97f;
  c.f_min = 0.0f;
  c.f_max = 8000.0f;
  return c;
}

// A sine plus a weak term whose phase grows with i * i. The second term spreads a little energy
// over the spectrum, so bands away from the tone do not rest on the log floor alone.
std::vector<float> tone(size_t n, double hz = 700.0) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = float(0.3 * std::sin(2.0 * M_PI * hz * double(i) / 16000.0) + 0.01 * std::sin(0.9 * double(i * i)));
  }
  return x;
}

// Starts with values a successful call would not leave behind, so a test can tell an untouched
// result from a written one.
struct Result {
  int status = -1;
  std::vector<float> out;
  int32_t mels = -7, frames = -7;
};

// n is passed apart from the buffer, so a test can use just the start of a signal or claim more
// samples than exist. The single 42 in out is the mark by which refusal tests see that the output
// was left alone.
Result run(const MelFrontend &fe, const std::vector<float> &pcm, uint64_t n, int threads = 1, int keep = 0) {
  Result r;
  r.out = {42.0f};
  r.status = fe.compute(pcm.data(), n, r.out, r.mels, r.frames, threads, keep);
  return r;
}

// Padded modes give n / hop + 1 frames, 16000 / 160 + 1 = 101, or with ceil_frame_count the
// quotient rounded up: 100 for 16000 samples and 101 for 16001. Without padding, frames must lie
// within the signal by the window length, not n_fft: (16000 - 400) / 160 + 1 = 98 in integer
// division, and 399 samples give none.
TEST(MelFrontend, FrameCounts) {
  struct Case {
    const char *pad;
    bool ceil;
    int n_fft, win, hop;
    uint64_t n;
    int32_t frames;
  } cases[] = {
      {"reflect", false, 512, 400, 160, 16000, 101},
      {"reflect", true, 512, 400, 160, 16000, 100},
      {"reflect", true, 512, 400, 160, 16001, 101},
      {"constant", false, 512, 400, 160, 16000, 101},
      {"none", false, 512, 400, 160, 399, 0},
      {"none", false, 512, 400, 160, 400, 1},
      {"none", false, 512, 400, 160, 16000, 98},
  };
  for (const Case &c : cases) {
    MelFrontendConfig cfg = canary_like();
    cfg.pad_mode = c.pad;
    cfg.ceil_frame_count = c.ceil;
    cfg.n_fft = c.n_fft;
    cfg.win_length = c.win;
    cfg.hop_length = c.hop;
    EXPECT_EQ(MelFrontend(cfg).frame_count(c.n), c.frames) << c.pad << " n=" << c.n;
  }
}

// Refused inputs return 1 and leave the output and the shape as they were.
TEST(MelFrontend, RefusedInputsLeaveOutputAlone) {
  // The cases sit in pairs on either side of a limit. Reflect padding needs n_fft / 2 + 1 = 257
  // samples; at hop 128 even 256 samples would make 3 frames, so the padding and not the frame
  // count is what refuses. Constant padding with 159 samples gives 1 frame, which is too few, and
  // 160 give 2. The per_utterance pair asks for 102 and 101 frames when 101 are computed.
  struct Case {
    const char *what;
    const char *pad;
    const char *norm;
    int hop;
    uint64_t n;
    int keep;
    int status;
  } cases[] = {
      {"reflect, n_fft/2 samples", "reflect", "per_feature", 128, 256, 0, 1},
      {"reflect, n_fft/2 + 1 samples", "reflect", "per_feature", 128, 257, 0, 0},
      {"constant, one frame", "constant", "per_feature", 160, 159, 0, 1},
      {"constant, two frames", "constant", "per_feature", 160, 160, 0, 0},
      {"none, shorter than the window", "none", "per_feature", 160, 399, 0, 1},
      {"none, exactly the window", "none", "per_feature", 160, 400, 0, 0},
      {"per_utterance, one frame too few", "reflect", "per_utterance", 160, 16000, 102, 1},
      {"per_utterance, exact count", "reflect", "per_utterance", 160, 16000, 101, 0},
      {"global, all but the last", "reflect", "global", 160, 16000, 0, 0},
  };
  const auto pcm = tone(16000);
  for (const Case &c : cases) {
    MelFrontendConfig cfg = canary_like();
    cfg.pad_mode = c.pad;
    cfg.normalize = c.norm;
    cfg.hop_length = c.hop;
    const MelFrontend fe(cfg);
    Result r = run(fe, pcm, c.n, 1, c.keep);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status != 0) {
      EXPECT_EQ(r.out, std::vector<float>{42.0f}) << c.what;
      EXPECT_EQ(r.mels, -7) << c.what;
      EXPECT_EQ(r.frames, -7) << c.what;
    }
  }
  std::vector<float> out;
  int32_t m = 0, t = 0;
  // A null buffer is refused even though the sample count alone would be acceptable.
  EXPECT_EQ(MelFrontend(canary_like()).compute(nullptr, 16000, out, m, t, 1, 0), 1);
}

TEST(MelFrontend, KeptFrameCountsOfPerUtterance) {
  MelFrontendConfig cfg = canary_like();
  cfg.normalize = "per_utterance";
  // A hop of 10 reaches 30000 / 10 + 1 = 3001 frames with under two seconds of signal. With no
  // count requested 3000 of them come back, while a requested count needs at least that many
  // computed frames.
  cfg.hop_length = 10;
  const MelFrontend fe(cfg);
  const auto pcm = tone(30000);  // 3001 frames
  Result all = run(fe, pcm, pcm.size());
  ASSERT_EQ(all.status, 0);
  EXPECT_EQ(all.frames, 3000);
  EXPECT_EQ(run(fe, pcm, 29990, 1, 3000).status, 0);  // 3000 computed
  EXPECT_EQ(run(fe, pcm, 29980, 1, 3000).status, 1);  // 2999 computed: refused
}

// Counts that do not fit 32 bits are refused before any sample is read, whatever the
// padding (the buffer here is far shorter than the count claims).
TEST(MelFrontend, RefusesFrameCountsBeyond32Bits) {
  const std::vector<float> pcm(1024, 0.1f);
  const uint64_t huge = uint64_t(1) << 31;
  for (const char *pad : {"reflect", "constant", "none"}) {
    for (bool ceil : {false, true}) {
      MelFrontendConfig cfg = canary_like();
      cfg.pad_mode = pad;
      cfg.ceil_frame_count = ceil;
      // The smallest shapes make the count as large as possible: with hop 1 and window 1, 2^31
      // samples give at least 2^31 frames under each padding and rounding, one more than
      // INT32_MAX.
      cfg.n_fft = 4;
      cfg.win_length = 1;
      cfg.hop_length = 1;
      cfg.n_mels = 1;
      Result r = run(MelFrontend(cfg), pcm, huge);
      EXPECT_EQ(r.status, 1) << pad << " ceil=" << ceil;
      EXPECT_EQ(r.out, std::vector<float>{42.0f});
    }
  }
}

// One frame in the statistics has no spread: the row becomes 0, never NaN.
TEST(MelFrontend, PerFeatureWithOneFrameGivesZeros) {
  for (const char *pad : {"none", "constant"}) {
    MelFrontendConfig cfg = canary_like();
    cfg.pad_mode = pad;
    const MelFrontend fe(cfg);
    const auto pcm = tone(400);
    // Without padding, 400 samples fill exactly one window. With constant padding, 160 samples
    // make 2 frames, but the last is kept out of the statistics, which again leaves one.
    Result r = run(fe, pcm, std::string(pad) == "none" ? 400 : 160);
    ASSERT_EQ(r.status, 0) << pad;
    for (float v : r.out) EXPECT_EQ(v, 0.0f) << pad;
  }
}

TEST(MelFrontend, ConstantPaddingPerFeatureZeroesLastColumn) {
  MelFrontendConfig cfg = canary_like();
  cfg.pad_mode = "constant";
  const auto pcm = tone(4000);
  // 4000 / 160 + 1 = 26 columns. The last is centred on sample 4000, just past the signal, so it
  // is left out of the mean and set to 0.
  Result r = run(MelFrontend(cfg), pcm, pcm.size());
  ASSERT_EQ(r.status, 0);
  for (int m = 0; m < r.mels; ++m) {
    double sum = 0.0;
    for (int t = 0; t + 1 < r.frames; ++t) sum += r.out[size_t(m * r.frames + t)];
    EXPECT_NEAR(sum, 0.0, 1e-3) << "row " << m;  // statistics over the first T - 1 columns
    EXPECT_EQ(r.out[size_t(m * r.frames + r.frames - 1)], 0.0f);
  }
}

TEST(MelFrontend, NoNormalisationZeroesColumnsPastTheSignal) {
  MelFrontendConfig cfg = canary_like();
  cfg.normalize = "none";
  const MelFrontend fe(cfg);
  const auto pcm = tone(4000);
  Result r = run(fe, pcm, 4000);  // a multiple of the hop: 26 frames, the last one zeroed
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.frames, 26);
  for (int m = 0; m < r.mels; ++m) {
    // Column 24 is centred on sample 3840, still inside the signal, so it must keep its value;
    // column 25 is centred on sample 4000 and is cleared.
    EXPECT_NE(r.out[size_t(m * 26 + 24)], 0.0f);
    EXPECT_EQ(r.out[size_t(m * 26 + 25)], 0.0f);
  }
}

// Names the front-end does not list fall back to the documented defaults.
TEST(MelFrontend, UnlistedNamesTakeTheDefaults) {
  const auto pcm = tone(4000);
  // Each pair must give identical output, so a misspelt name is not an error but silently selects
  // the default. Names are case-sensitive: "Hann_Periodic" yields the symmetric window, not the
  // periodic one.
  struct Case {
    const char *field, *unlisted, *same_as;
  } cases[] = {
      {"normalize", "mean_var", "per_feature"},
      {"pad_mode", "mirror", "reflect"},
      {"window", "hann", "hann_symmetric"},
      {"window", "Hann_Periodic", "hann_symmetric"},
  };
  for (const Case &c : cases) {
    MelFrontendConfig a = canary_like(), b = canary_like();
    // A pointer to member lets one loop body set any of the three string fields; a field name
    // other than the first two selects window.
    std::string MelFrontendConfig::*field = std::string(c.field) == "normalize" ? &MelFrontendConfig::normalize
                                            : std::string(c.field) == "pad_mode" ? &MelFrontendConfig::pad_mode
                                                                                  : &MelFrontendConfig::window;
    a.*field = c.unlisted;
    b.*field = c.same_as;
    Result ra = run(MelFrontend(a), pcm, pcm.size()), rb = run(MelFrontend(b), pcm, pcm.size());
    ASSERT_EQ(ra.status, 0);
    EXPECT_EQ(ra.out, rb.out) << c.field << " " << c.unlisted;
  }
}

TEST(MelFrontend, Windows) {
  MelFrontendConfig cfg = canary_like();
  cfg.n_fft = 8;
  cfg.win_length = 4;
  cfg.n_mels = 2;
  // Changes the shared cfg, so the window name of the last call stays set until something assigns
  // it again.
  auto window_of = [&](const char *name) {
    cfg.window = name;
    return MelFrontend(cfg).analysis_window();
  };
  // Centred in the frame: two zeros on each side.
  const std::vector<double> symmetric = window_of("hann_symmetric");
  // A symmetric Hann of 4 points divides by 3: 0.5 - 0.5 cos(2 pi i / 3) gives 0, 0.75, 0.75, 0.
  // It starts at offset (8 - 4) / 2 = 2.
  const double s[] = {0, 0, 0, 0.75, 0.75, 0, 0, 0};
  const std::vector<double> periodic = window_of("hann_periodic");
  // The periodic form divides by 4 instead, giving 0, 0.5, 1, 0.5, so the peak is reached and the
  // closing zero is not part of the window.
  const double p[] = {0, 0, 0, 0.5, 1, 0.5, 0, 0};
  const std::vector<double> hamming = window_of("hamming_periodic");
  // 0.54 - 0.46 cos(2 pi i / 4) gives 0.08, 0.54, 1, 0.54: the ends do not drop to 0 as with Hann.
  const double h[] = {0, 0, 0.08, 0.54, 1, 0.54, 0, 0};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(symmetric[i], s[i], 1e-12) << i;
    EXPECT_NEAR(periodic[i], p[i], 1e-12) << i;
    EXPECT_NEAR(hamming[i], h[i], 1e-12) << i;
  }
  // A one-sample symmetric window is 1 rather than 0/0.
  cfg.win_length = 1;
  cfg.window = "hann_symmetric";
  EXPECT_EQ(MelFrontend(cfg).analysis_window()[3], 1.0);  // offset (8 - 1) / 2
  // Ready-made samples: centred unless nothing is padded, cut to the window length.
  cfg.win_length = 4;
  cfg.window_samples = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(MelFrontend(cfg).analysis_window(), (std::vector<double>{0, 0, 1, 2, 3, 4, 0, 0}));
  // Unpadded frames begin at their first sample, so the window does too and the zeros all follow
  // it. That is why a signal of win_length samples is enough for one frame even when n_fft is
  // larger.
  cfg.pad_mode = "none";
  EXPECT_EQ(MelFrontend(cfg).analysis_window(), (std::vector<double>{1, 2, 3, 4, 0, 0, 0, 0}));
}

// The limits let a front-end skip bins without weight. end_bin is one past the last nonzero
// weight: 9 for row 0 and 4 for row 2. first_bin may lie below the first weight; 6 becomes 4 and 3
// becomes 0, which fits rounding down to a multiple of four. An all-zero row gets the empty range
// 0 to 0, and a NaN counts as a weight, so it is not skipped.
TEST(MelFrontend, BandLimitsOfTheFilterbank) {
  MelFrontendConfig cfg = canary_like();
  cfg.n_mels = 3;
  cfg.n_fft = 16;
  cfg.win_length = 16;
  cfg.mel_filterbank.assign(27, 0.0f);  // 3 rows of 9 bins
  cfg.mel_filterbank[6] = 0.5f;           // row 0: bins 6 .. 8
  cfg.mel_filterbank[7] = 1.0f;
  cfg.mel_filterbank[8] = 0.5f;
  cfg.mel_filterbank[18 + 3] = std::numeric_limits<float>::quiet_NaN();  // row 2: a NaN at bin 3
  const MelFrontend fe(cfg);
  ASSERT_EQ(fe.n_freq(), 9);
  EXPECT_EQ(fe.first_bin(), (std::vector<int32_t>{4, 0, 0}));
  EXPECT_EQ(fe.end_bin(), (std::vector<int32_t>{9, 0, 4}));
}

// The check function and the constructor must agree: whatever gets a message from the first makes
// the second throw. Limits are tested one step outside, such as a window of 513 for a 512-sample
// frame. NaN needs its own case because every ordered comparison with it is false, so a test
// written as f_max > limit would let it through.
TEST(MelFrontend, ConfigurationsThatCannotBuildAFrontEnd) {
  struct Case {
    const char *what;
    void (*change)(MelFrontendConfig &);
  } cases[] = {
      {"n_fft 0", [](MelFrontendConfig &c) { c.n_fft = 0; }},
      {"n_mels 0", [](MelFrontendConfig &c) { c.n_mels = 0; }},
      {"hop 0", [](MelFrontendConfig &c) { c.hop_length = 0; }},
      {"sample rate 0", [](MelFrontendConfig &c) { c.sample_rate = 0; }},
      {"window longer than the frame", [](MelFrontendConfig &c) { c.win_length = 513; }},
      {"f_min = f_max", [](MelFrontendConfig &c) { c.f_min = c.f_max = 4000.0f; }},
      {"f_min > f_max", [](MelFrontendConfig &c) { c.f_min = 5000.0f, c.f_max = 4000.0f; }},
      {"f_min below 0", [](MelFrontendConfig &c) { c.f_min = -1.0f; }},
      {"f_max beyond half the rate", [](MelFrontendConfig &c) { c.f_max = 8000.5f; }},
      {"f_max NaN", [](MelFrontendConfig &c) { c.f_max = std::nanf(""); }},
      {"filterbank one value short", [](MelFrontendConfig &c) { c.mel_filterbank.assign(32 * 257 - 1, 0.1f); }},
  };
  for (const Case &c : cases) {
    MelFrontendConfig cfg = canary_like();
    c.change(cfg);
    EXPECT_NE(sonaro::check_mel_frontend_config(cfg), "") << c.what;
    EXPECT_THROW(MelFrontend{cfg}, std::invalid_argument) << c.what;
  }
  MelFrontendConfig ok = canary_like();
  EXPECT_EQ(sonaro::check_mel_frontend_config(ok), "");
  // A ready-made filterbank of the right size does not need sensible band edges.
  ok.f_max = 0.0f;
  ok.mel_filterbank.assign(32 * 257, 0.1f);
  EXPECT_EQ(sonaro::check_mel_frontend_config(ok), "");
}

// The result is the smallest of three numbers: the request, the processors and the frames. A
// request of 0 stands for the default of at most 8, so 0 with 5 frames on 16 processors gives 5.
// The limit of 8 does not bind an explicit request: 12 on 16 processors stays 12.
TEST(MelFrontend, WorkerCounts) {
  struct Case {
    int requested;
    int64_t frames;
    int processors, workers;
  } cases[] = {
      {0, 1000, 16, 8},  // default: the processors, at most 8
      {0, 1000, 4, 4},   {0, 5, 16, 5},    // never more workers than frames
      {-3, 1, 16, 1},    {3, 1000, 16, 3}, // explicit counts are honoured ...
      {12, 1000, 16, 12}, {64, 1000, 16, 16},  // ... up to the processors available
      {64, 10, 16, 10},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(MelFrontend::worker_count(c.requested, c.frames, c.processors), c.workers)
        << c.requested << " " << c.frames << " " << c.processors;
  }
}

// A minute of audio, bit-identical whatever the thread count, on both transform paths.
TEST(MelFrontend, OutputDoesNotDependOnThreads) {
  const auto pcm = tone(16000 * 60, 1234.5);
  // 512 is a power of two and 400 is not, so the two lengths take different transforms.
  for (int n_fft : {512, 400}) {
    MelFrontendConfig cfg = canary_like();
    cfg.n_fft = n_fft;
    cfg.n_mels = 128;
    const MelFrontend fe(cfg);
    Result one = run(fe, pcm, pcm.size(), 1);
    ASSERT_EQ(one.status, 0);
    // 0 asks for the default number of workers, which depends on the machine; the output may not.
    for (int threads : {2, 3, 8, 0}) {
      Result many = run(fe, pcm, pcm.size(), threads);
      ASSERT_EQ(many.status, 0);
      ASSERT_EQ(many.out.size(), one.out.size());
      EXPECT_EQ(0, std::memcmp(many.out.data(), one.out.data(), one.out.size() * sizeof(float)))
          << "n_fft " << n_fft << " threads " << threads;
    }
  }
}

// A kept workspace gives compute's values bit for bit, call after call, whether the
// next input is longer or shorter than the last.
TEST(MelFrontend, AKeptWorkspaceGivesTheSameValues) {
  const auto pcm = tone(16000 * 7, 987.0);
  for (const char *normalize : {"per_feature", "per_utterance", "sentence_mean", "none"}) {
    MelFrontendConfig cfg = canary_like();
    cfg.normalize = normalize;
    const MelFrontend fe(cfg);
    // One workspace and one output vector serve all lengths of a normalisation, while the expected
    // values come from the overload without a workspace.
    sonaro::MelWorkspace ws;
    std::vector<float> out = {42.0f};
    // Long, short, long, very short: 701, 51, 501 and 11 frames. Data left over from a longer
    // input, or a buffer that was not grown again, would show up as a difference.
    for (uint64_t n : {uint64_t(16000 * 7), uint64_t(8003), uint64_t(16000 * 5 + 77), uint64_t(1601)}) {
      const Result want = run(fe, pcm, n, 3);
      ASSERT_EQ(want.status, 0);
      int32_t mels = -7, frames = -7;
      ASSERT_EQ(fe.compute(pcm.data(), n, out, mels, frames, 3, 0, ws), 0);
      EXPECT_EQ(mels, want.mels);
      EXPECT_EQ(frames, want.frames);
      ASSERT_EQ(out.size(), want.out.size()) << normalize << " n " << n;
      EXPECT_EQ(0, std::memcmp(out.data(), want.out.data(), out.size() * sizeof(float))) << normalize << " n " << n;
    }
    // A refused input leaves the output alone.
    int32_t mels = -7, frames = -7;
    const std::vector<float> before = out;
    EXPECT_EQ(fe.compute(nullptr, 16000, out, mels, frames, 1, 0, ws), SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out, before);
    EXPECT_EQ(mels, -7);
  }
}

}  // namespace

namespace {

// Windows of frames computed alone hold the whole matrix's values, bit for bit: the
// per-band statistics of "per_feature" span blocks of 1024 frames, the padded last
// frames stay 0, and a window may start or end anywhere.
TEST(MelFrontend, WindowsEqualTheWholeMatrix) {
  // The cases cover both transforms, all three paddings and the two normalisations that have
  // windows. The first is the only one longer than a block: 208077 / 160 + 1 = 1301 frames.
  struct Case {
    const char *normalize, *pad;
    int n_fft;
    size_t samples;
  } cases[] = {
      {"per_feature", "constant", 512, 16000 * 13 + 77},  // 1301 frames: two blocks
      {"per_feature", "reflect", 400, 16000 * 2},
      {"per_feature", "none", 512, 8000},
      {"none", "constant", 512, 4000},  // whole hops: the last frame is 0
      {"none", "reflect", 400, 4321},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.normalize << " " << c.pad << " " << c.n_fft << " " << c.samples);
    MelFrontendConfig cfg = canary_like();
    cfg.normalize = c.normalize;
    cfg.pad_mode = c.pad;
    cfg.n_fft = c.n_fft;
    const MelFrontend fe(cfg);
    ASSERT_TRUE(fe.windows_supported());
    const auto pcm = tone(c.samples, 431.0);
    Result whole = run(fe, pcm, pcm.size(), 3);
    ASSERT_EQ(whole.status, 0);
    sonaro::MelWindowPlan plan;
    // The plan is made with 2 threads and the whole matrix with 3, so agreement also shows that
    // the plan does not depend on the thread count.
    ASSERT_EQ(fe.plan_windows(pcm.data(), pcm.size(), 2, plan), 0);
    ASSERT_EQ(plan.frames, whole.frames);
    const int64_t T = whole.frames;
    std::vector<float> scratch, got;
    // The full range, the start, an inner stretch, the end with its padded frames, a single frame,
    // and a span across the block edge at frame 1024.
    const int64_t spans[][2] = {{0, T}, {0, 7}, {5, 300 < T ? 300 : T}, {T - 13, T}, {T / 2, T / 2 + 1}, {1020, 1030}};
    for (const auto &span : spans) {
      const int64_t t0 = span[0], t1 = std::min<int64_t>(span[1], T);
      // Ends are clipped to T, and a span that starts beyond the matrix is dropped. In the
      // 26-frame case 1020 to 1030 becomes 1020 to 26 and is skipped.
      if (t0 < 0 || t1 <= t0) continue;
      // Filled with -1 so that a cell the window call fails to write cannot pass as a zeroed
      // frame. The buffer has t1 - t0 columns per band, not T.
      got.assign(size_t(t1 - t0) * size_t(whole.mels), -1.0f);
      fe.window(plan, t0, t1, scratch, got.data());
      for (int m = 0; m < whole.mels; ++m)
        ASSERT_EQ(0, std::memcmp(got.data() + size_t(m) * size_t(t1 - t0), whole.out.data() + size_t(m) * size_t(T) + t0,
                                 size_t(t1 - t0) * sizeof(float)))
            << "band " << m << " of frames " << t0 << " to " << t1;
    }
  }
}

// Normalisations that read the whole matrix per value have no windows; inputs compute
// refuses are refused alike, the plan untouched.
TEST(MelFrontend, WindowPlansRefuse) {
  // The signal is long enough for compute, so the refusals in the loop come from the normalisation
  // alone.
  const auto pcm = tone(4000);
  MelFrontendConfig cfg = canary_like();
  for (const char *norm : {"per_utterance", "global", "sentence_mean"}) {
    cfg.normalize = norm;
    const MelFrontend fe(cfg);
    EXPECT_FALSE(fe.windows_supported()) << norm;
    sonaro::MelWindowPlan plan;
    EXPECT_EQ(fe.plan_windows(pcm.data(), pcm.size(), 1, plan), 1) << norm;
  }
  cfg.normalize = "per_feature";
  const MelFrontend fe(cfg);
  sonaro::MelWindowPlan plan;
  // A marker: both refused calls below must leave it in place.
  plan.frames = 42;
  EXPECT_EQ(fe.plan_windows(nullptr, 4000, 1, plan), 1);
  EXPECT_EQ(fe.plan_windows(pcm.data(), 100, 1, plan), 1);  // reflect padding needs n_fft / 2 + 1 samples
  EXPECT_EQ(plan.frames, 42);
}

}  // namespace
