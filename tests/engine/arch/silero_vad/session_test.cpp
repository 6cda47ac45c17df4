// silero_vad frame scoring against the float64 reference, through the role table.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/session.h"
#include "core/handles.h"
#include "silero_vad/silero_vad_file.h"
#include "sonaro.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace sv = parlivo::tools::silero_vad;
using parlivo::test::LogCapture;
using parlivo::test::TempDir;

// Scores a synthetic signal, cut into frames of 512 samples, and compares the speech probabilities
// with stored reference values. Each test writes small model files, loads one or both, and drives
// a session through the model's vad_ops in the order new_session, prepare, process. process
// appends its probabilities to the caller's vector, and the session carries its state from one
// call to the next until prepare starts a new stream. On that base the tests check splitting,
// restart, scratch reset, dumps, the two file formats and abort.
constexpr int32_t kFrame = 512;

// The stream the reference scores (tools/reference/silero_vad_ref.py).
std::vector<float> stream(int32_t frames) {
  std::vector<float> x(static_cast<size_t>(frames) * kFrame);
  for (size_t k = 0; k < x.size(); ++k) {
    const double kk = static_cast<double>(k);
    // Integer division makes the loud part switch every 7 frames: samples below 3584 (frames 0 to
    // 6) give 0, frames 7 to 13 give 1, and frame 14 is quiet again. The quiet frames keep only
    // the 0.01 tone.
    const double loud = static_cast<double>((k / kFrame / 7) % 2);
    x[k] = static_cast<float>(loud * (0.4 * std::sin(0.05 * kk) + 0.2 * std::sin(0.31 * kk + 1.0)) +
                              0.01 * std::sin(1.7 * kk));
  }
  return x;
}

const std::vector<double> &reference() {
  // Read once, on first use. A file that cannot be opened gives an empty vector, which the size
  // checks in the tests and in expect_reference turn into a failure.
  static const std::vector<double> probs = [] {
    std::ifstream in(std::string(PARLIVO_SOURCE_DIR) + "/tests/engine/arch/silero_vad/fixtures/probs.txt");
    std::vector<double> v;
    for (double p; in >> p;) v.push_back(p);
    return v;
  }();
  return probs;
}

struct ModelFree {
  void operator()(sonaro_model *m) const { sonaro_model_free(m); }
};
using ModelPtr = std::unique_ptr<sonaro_model, ModelFree>;

// Both files hold the same weights.
struct Files {
  TempDir dir;
  Files() {
    const auto w = sv::make_weights(sv::Layout{});
    sv::write_gguf(dir / "m.gguf", sv::Layout{}, w);
    sv::write_legacy(dir / "m.bin", w);
  }
};

ModelPtr load(const fs::path &path) {
  // Starts null so that the result can be tested: EXPECT does not stop a failing load, and each
  // caller asserts the pointer before using it.
  sonaro_model *m = nullptr;
  EXPECT_EQ(sonaro_model_load_file(path.string().c_str(), nullptr, &m), SONARO_OK) << path;
  return ModelPtr(m);
}

// Holds a plain pointer to the model, so it must be declared after the ModelPtr and thereby
// destroyed before it.
struct SessionPtr {
  std::unique_ptr<sonaro_vad_session> s;
  const sonaro::VadOps *ops;
  explicit SessionPtr(sonaro_model *model) : ops(model->arch->vad_ops) {
    s.reset(ops->new_session(model, 2));
    // The role table is called directly here, so the model and thread count are filled in by hand
    // before prepare.
    s->model = model;
    s->n_threads = 2;
    ops->prepare(s.get(), 0);
  }
  sonaro_status feed(const float *pcm, int32_t frames, std::vector<float> &probs) {
    return ops->process(s.get(), pcm, frames, &probs);
  }
  // An unchecked downcast, valid only because the models loaded here are silero_vad ones.
  sonaro::silero_vad::Session &impl() { return *static_cast<sonaro::silero_vad::Session *>(s.get()); }
};

void expect_reference(const std::vector<float> &probs, size_t first, const char *what) {
  // Guards the indexing below. first is the stream frame that probs[0] belongs to. A failed ASSERT
  // leaves this helper only, not the calling test.
  ASSERT_GE(reference().size(), first + probs.size());
  for (size_t i = 0; i < probs.size(); ++i)
    ASSERT_NEAR(probs[i], reference()[first + i], 2e-4) << what << ": frame " << first + i;
}

TEST(SileroVadScoring, MatchesTheReferenceInPiecesOfAnySize) {
  ASSERT_EQ(reference().size(), 300u);
  Files files;
  ModelPtr model = load(files.dir / "m.gguf");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->arch->vad_ops->frame_info(model.get()), kFrame);
  const std::vector<float> x = stream(300);
  struct Case {
    const char *what;
    // Frames per successive call. Each list must sum to 300, and the 257 goes one frame past the
    // chunk of 256.
    std::vector<int32_t> pieces;
  } cases[] = {
      {"one call: a chunk of 256 and one of 44", {300}},
      {"small and odd pieces", {1, 2, 3, 7, 16, 4, 257, 10}},
  };
  for (const Case &c : cases) {
    SessionPtr s(model.get());
    std::vector<float> probs;
    int32_t done = 0;
    for (int32_t n : c.pieces) {
      // Frames already done set the offset: after pieces of 1 and 2, the piece of 3 starts at
      // sample 3 * 512 = 1536.
      ASSERT_EQ(s.feed(x.data() + static_cast<size_t>(done) * kFrame, n, probs), SONARO_OK) << c.what;
      done += n;
      ASSERT_EQ(probs.size(), static_cast<size_t>(done)) << c.what;  // exactly one per frame, even in a batch of 4
    }
    expect_reference(probs, 0, c.what);
  }
}

TEST(SileroVadScoring, PrepareStartsANewStream) {
  Files files;
  ModelPtr model = load(files.dir / "m.gguf");
  ASSERT_TRUE(model);
  const std::vector<float> x = stream(30);
  SessionPtr s(model.get());
  std::vector<float> first, second;
  ASSERT_EQ(s.feed(x.data(), 30, first), SONARO_OK);
  s.ops->prepare(s.s.get(), 0);
  ASSERT_EQ(s.feed(x.data() + 10 * kFrame, 12, second), SONARO_OK);
  // Frames 10.. scored from a fresh state differ from the same frames mid-stream.
  double diff = 0;
  // second starts at stream frame 10, so second[i] pairs with first[10 + i].
  for (int i = 0; i < 12; ++i) diff = std::fmax(diff, std::fabs(second[i] - first[10 + i]));
  // Five times the 2e-4 allowed against the reference, so a difference this large is not tolerance
  // noise.
  EXPECT_GT(diff, 1e-3);
  s.ops->prepare(s.s.get(), 0);
  // process appends, so without this the vector would hold 12 + 30 entries and be compared out of
  // step.
  second.clear();
  ASSERT_EQ(s.feed(x.data(), 30, second), SONARO_OK);
  expect_reference(second, 0, "after prepare");
}

TEST(SileroVadScoring, ReleasedScratchRebuildsAndKeepsTheState) {
  Files files;
  ModelPtr model = load(files.dir / "m.gguf");
  ASSERT_TRUE(model);
  const std::vector<float> x = stream(40);
  SessionPtr s(model.get());
  std::vector<float> probs;
  ASSERT_EQ(s.feed(x.data(), 20, probs), SONARO_OK);
  EXPECT_EQ(s.impl().graph_batch, 20);
  // Drops the graph but must leave the recurrent state: the next 20 frames continue the stream,
  // and the comparison from frame 0 covers the join.
  sonaro::per_run_reset(*s.s);
  EXPECT_EQ(s.impl().graph, nullptr);
  EXPECT_EQ(s.impl().graph_batch, 0);
  ASSERT_EQ(s.feed(x.data() + 20 * kFrame, 20, probs), SONARO_OK);
  expect_reference(probs, 0, "across a reset of the scratch");
}

std::vector<float> read_f32(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  // The length comes from the file size, and a missing file gives an empty vector.
  std::vector<float> v(fs::exists(path) ? fs::file_size(path) / sizeof(float) : 0);
  in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// With dumps on, a stream's frames accumulate over its calls and are written out when
// the next stream is prepared: the magnitudes, the four layer outputs, h, c and the
// probabilities of every frame, each the values the scoring used.
TEST(SileroVadScoring, DumpsTheStreamWhenTheNextOneIsPrepared) {
  Files files;
  TempDir out;
  parlivo::test::DumpSwitch dumps(out.path().string());
  ModelPtr model = load(files.dir / "m.gguf");
  ASSERT_TRUE(model);
  const int32_t n = 300;  // a chunk of 256 and one of 44: two graphs
  const std::vector<float> x = stream(n);
  SessionPtr s(model.get());
  std::vector<float> probs;
  ASSERT_EQ(s.feed(x.data(), 7, probs), SONARO_OK);
  // The remaining 293 frames exceed one chunk, so the dump has to gather frames across calls and
  // across chunks.
  ASSERT_EQ(s.feed(x.data() + 7 * kFrame, n - 7, probs), SONARO_OK);
  EXPECT_EQ(s.impl().dump_frames, n);
  EXPECT_FALSE(fs::exists(out / "vad.probs.f32"));  // nothing before the stream ends
  // Copied now because the prepare below starts a new stream.
  const std::vector<float> h = s.impl().h, c = s.impl().c;
  s.ops->prepare(s.s.get(), 0);
  EXPECT_EQ(s.impl().dump_frames, 0);

  const std::vector<float> p = read_f32(out / "vad.probs.f32");
  EXPECT_EQ(p, probs);
  const std::vector<float> dh = read_f32(out / "dec.lstm_h.f32"), dc = read_f32(out / "dec.lstm_c.f32");
  ASSERT_EQ(dh.size(), static_cast<size_t>(n) * 128);
  ASSERT_EQ(dc.size(), dh.size());
  EXPECT_EQ(std::vector<float>(dh.end() - 128, dh.end()), h);  // the last frame's state
  EXPECT_EQ(std::vector<float>(dc.end() - 128, dc.end()), c);
  // Values per frame for each layer: 512, 128, 64 and 128.
  const int32_t sizes[4] = {4 * 128, 2 * 64, 1 * 64, 1 * 128};
  for (int i = 0; i < 4; ++i) {
    const std::vector<float> e = read_f32(out / ("enc." + std::to_string(i) + ".out.f32"));
    ASSERT_EQ(e.size(), static_cast<size_t>(n) * sizes[i]) << i;
    // An output of all zeros would pass the sign check, so the largest value must also be above
    // zero.
    double top = 0;
    for (float v : e) {
      ASSERT_GE(v, 0.0f) << i;  // rectified
      top = std::fmax(top, v);
    }
    EXPECT_GT(top, 0.0) << i;
  }
  // The magnitudes against the basis: frame 280 (in the second chunk), analysis window 2.
  const std::vector<float> mag = read_f32(out / "fe.stft_mag.f32");
  ASSERT_EQ(mag.size(), static_cast<size_t>(n) * 4 * 129);
  // A second make_weights call has to repeat the values written to the file. Entry 0 holds 129
  // real rows of 256 values, then 129 imaginary rows.
  const std::vector<float> basis = sv::make_weights(sv::Layout{})[0].values;
  const int32_t f = 280, j = 2;
  // The 64 samples before the frame, then its own 512. Window j covers 256 samples from j * 128,
  // so j = 2 reads 256 to 511; j = 3 would end at 640, past this vector.
  std::vector<double> window(576);
  for (int k = 0; k < 64; ++k) window[k] = x[static_cast<size_t>(f) * kFrame - 64 + k];
  for (int k = 0; k < kFrame; ++k) window[64 + k] = x[static_cast<size_t>(f) * kFrame + k];
  // Every 16th bin, from 0 to 128 with both ends included.
  for (int b = 0; b < 129; b += 16) {
    double re = 0, im = 0;
    for (int k = 0; k < 256; ++k) {
      re += basis[static_cast<size_t>(b) * 256 + k] * window[j * 128 + k];
      im += basis[static_cast<size_t>(129 + b) * 256 + k] * window[j * 128 + k];
    }
    EXPECT_NEAR(mag[(static_cast<size_t>(f) * 4 + j) * 129 + b], std::sqrt(re * re + im * im), 1e-3) << b;
  }
  const std::string json = [&] {
    std::ifstream in(out / "fe.stft_mag.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(json.find("[300, 4, 129]"), std::string::npos) << json;

  // A prepared stream without frames writes nothing new.
  fs::remove(out / "vad.probs.f32");
  s.ops->prepare(s.s.get(), 0);
  EXPECT_FALSE(fs::exists(out / "vad.probs.f32"));
}

TEST(SileroVadScoring, LegacyAndGgufFilesScoreAlike) {
  Files files;
  ModelPtr gguf = load(files.dir / "m.gguf");
  ModelPtr legacy = load(files.dir / "m.bin");
  ASSERT_TRUE(gguf && legacy);
  const std::vector<float> x = stream(24);
  SessionPtr a(gguf.get()), b(legacy.get());
  std::vector<float> pa, pb;
  ASSERT_EQ(a.feed(x.data(), 24, pa), SONARO_OK);
  ASSERT_EQ(b.feed(x.data(), 24, pb), SONARO_OK);
  // Exact equality, with no tolerance: both files were written from one set of weights.
  EXPECT_EQ(pa, pb);
}

TEST(SileroVadScoring, AbortStopsBetweenChunks) {
  Files files;
  ModelPtr model = load(files.dir / "m.gguf");
  ASSERT_TRUE(model);
  const std::vector<float> x = stream(300);
  SessionPtr s(model.get());
  int polls = 0;
  // The first poll returns false and lets a chunk through; the second returns true. That is why
  // 256 of the 300 frames are scored.
  s.s->abort_callback = [](void *user) { return ++*static_cast<int *>(user) >= 2; };
  s.s->abort_user_data = &polls;
  std::vector<float> probs;
  EXPECT_EQ(s.feed(x.data(), 300, probs), SONARO_ERR_ABORTED);
  EXPECT_TRUE(s.s->aborted);
  // Probabilities of the finished chunk stay in the output although the call reports an abort.
  ASSERT_EQ(probs.size(), 256u);
  expect_reference(probs, 0, "before the abort");
}

}  // namespace
