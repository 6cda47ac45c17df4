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
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace sv = parlivo::tools::silero_vad;
using parlivo::test::LogCapture;
using parlivo::test::TempDir;

constexpr int32_t kFrame = 512;

// The stream the reference scores (tools/reference/silero_vad_ref.py).
std::vector<float> stream(int32_t frames) {
  std::vector<float> x(static_cast<size_t>(frames) * kFrame);
  for (size_t k = 0; k < x.size(); ++k) {
    const double kk = static_cast<double>(k);
    const double loud = static_cast<double>((k / kFrame / 7) % 2);
    x[k] = static_cast<float>(loud * (0.4 * std::sin(0.05 * kk) + 0.2 * std::sin(0.31 * kk + 1.0)) +
                              0.01 * std::sin(1.7 * kk));
  }
  return x;
}

const std::vector<double> &reference() {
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
  sonaro_model *m = nullptr;
  EXPECT_EQ(sonaro_model_load_file(path.string().c_str(), nullptr, &m), SONARO_OK) << path;
  return ModelPtr(m);
}

struct SessionPtr {
  std::unique_ptr<sonaro_vad_session> s;
  const sonaro::VadOps *ops;
  explicit SessionPtr(sonaro_model *model) : ops(model->arch->vad_ops) {
    s.reset(ops->new_session(model, 2));
    s->model = model;
    s->n_threads = 2;
    ops->prepare(s.get(), 0);
  }
  sonaro_status feed(const float *pcm, int32_t frames, std::vector<float> &probs) {
    return ops->process(s.get(), pcm, frames, &probs);
  }
  sonaro::silero_vad::Session &impl() { return *static_cast<sonaro::silero_vad::Session *>(s.get()); }
};

void expect_reference(const std::vector<float> &probs, size_t first, const char *what) {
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
  for (int i = 0; i < 12; ++i) diff = std::fmax(diff, std::fabs(second[i] - first[10 + i]));
  EXPECT_GT(diff, 1e-3);
  s.ops->prepare(s.s.get(), 0);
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
  sonaro::per_run_reset(*s.s);
  EXPECT_EQ(s.impl().graph, nullptr);
  EXPECT_EQ(s.impl().graph_batch, 0);
  ASSERT_EQ(s.feed(x.data() + 20 * kFrame, 20, probs), SONARO_OK);
  expect_reference(probs, 0, "across a reset of the scratch");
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
  EXPECT_EQ(pa, pb);
}

TEST(SileroVadScoring, AbortStopsBetweenChunks) {
  Files files;
  ModelPtr model = load(files.dir / "m.gguf");
  ASSERT_TRUE(model);
  const std::vector<float> x = stream(300);
  SessionPtr s(model.get());
  int polls = 0;
  s.s->abort_callback = [](void *user) { return ++*static_cast<int *>(user) >= 2; };
  s.s->abort_user_data = &polls;
  std::vector<float> probs;
  EXPECT_EQ(s.feed(x.data(), 300, probs), SONARO_ERR_ABORTED);
  EXPECT_TRUE(s.s->aborted);
  ASSERT_EQ(probs.size(), 256u);
  expect_reference(probs, 0, "before the abort");
}

}  // namespace
