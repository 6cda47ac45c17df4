// The language-identification run of ecapa_tdnn against the float64 reference, its
// padding check, abort points and thread independence.

#include <gtest/gtest.h>

#include <cmath>

#include "ecapa_helper.h"
#include "support/log_capture.h"

namespace ecapa_test {
namespace {

using parlivo::test::LogCapture;
using parlivo::test::TempDir;
namespace et = sonaro::ecapa_tdnn;

// The error is |got - want| / (1 + |want|), so it acts as an absolute bound near zero and as a
// relative one for large values: 3.0004 against 3 gives 0.0001. The worst element alone is
// reported, which keeps a mismatch of a whole tensor to one line. A wrong size returns from this
// helper and not from the calling test.
void expect_close(const std::vector<float> &got, const Array &want, double tol, const char *what) {
  ASSERT_EQ(got.size(), want.data.size()) << what;
  double worst = 0.0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double e = std::fabs(got[i] - want.data[i]) / (1.0 + std::fabs(want.data[i]));
    if (e > worst) worst = e, at = i;
  }
  EXPECT_LE(worst, tol) << what << " at " << at << ": " << got[at] << " vs " << want.data[at];
}

// Runs the network graph of a loaded model on host features and reads the named
// intermediate tensors back.
std::map<std::string, std::vector<float>> run_graph(const et::Model &m, const std::vector<float> &features,
                                                    int32_t T) {
  std::vector<float> im2col;
  et::im2col_features(m.hp, features.data(), T, im2col);
  // The context is created with no_alloc, so its 4 MiB hold tensor and graph descriptions and no
  // tensor data. The data gets its memory from the graph allocator below, which is why the input
  // can be filled only after that allocation.
  ggml_init_params ip{4u << 20, nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  et::GraphTensors g;
  et::build_graph(g, ctx, m, T, true);
  // The names follow the reference's block numbers while blk_out starts at the second block, so
  // blk.1.out is blk_out[0].
  const std::pair<const char *, ggml_tensor *> taps[] = {
      {"blk.0.out", g.blk0_out}, {"blk.1.out", g.blk_out[0]}, {"blk.2.out", g.blk_out[1]},
      {"blk.3.out", g.blk_out[2]}, {"mfa.out", g.mfa_out},    {"asp.out", g.asp_out},
      {"emb", g.emb},             {"logits", g.logits}};
  ggml_backend_t cpu = m.plan.primary;
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  // EXPECT is used here because the function returns a value: gtest's ASSERT macros need a void
  // function.
  EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
  ggml_backend_tensor_set(g.input, im2col.data(), 0, im2col.size() * 4);
  EXPECT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
  std::map<std::string, std::vector<float>> out;
  for (const auto &t : taps) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t.second)));
    // The byte count of 4 per element assumes that each tapped tensor is F32, as the im2col input
    // is.
    ggml_backend_tensor_get(t.second, v.data(), 0, v.size() * 4);
    out[t.first] = std::move(v);
  }
  ggml_gallocr_free(alloc);
  ggml_free(ctx);
  return out;
}

// The end-to-end run comes first, then the graph alone on the fixture's features. A difference in
// the front end therefore does not count against the 1e-4 of the network stages, and a failing
// stage name shows where the two part.
TEST(EcapaRun, MatchesTheFloat64ReferenceStageByStage) {
  const auto fx = load_fixture("tiny.bin");
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, EcapaDesc{}, m), SONARO_OK);
  SessionPtr s = session(m.get(), 2);
  std::vector<float> logits;
  ASSERT_EQ(run(s.get(), fx.at("pcm").data, logits), SONARO_OK);
  auto *es = static_cast<et::Session *>(s.get());
  expect_close(es->features, fx.at("features"), 2e-4, "features");
  expect_close(logits, fx.at("logits"), 1e-4, "logits");

  // The graph's stages, on the reference's own features.
  const int32_t T = static_cast<int32_t>(fx.at("features").ne[1]);
  EXPECT_EQ(T, 76);
  const auto got = run_graph(*static_cast<const et::Model *>(m.get()), fx.at("features").data, T);
  for (const char *name : {"blk.0.out", "blk.1.out", "blk.2.out", "blk.3.out", "mfa.out", "asp.out", "emb", "logits"})
    expect_close(got.at(name), fx.at(name), 1e-4, name);

  // The ranking of the labels follows the reference's logits.
  std::vector<int> order = {0, 1, 2, 3, 4}, want = order;
  // Both index lists are sorted by descending logit and compared, so a small numeric difference
  // passes while a swapped pair of labels fails.
  std::sort(order.begin(), order.end(), [&](int a, int b) { return logits[a] > logits[b]; });
  const auto &ref = fx.at("logits").data;
  std::sort(want.begin(), want.end(), [&](int a, int b) { return ref[a] > ref[b]; });
  EXPECT_EQ(order, want);
}

// The shipped file stores F16 weights (or Q8_0, widened to F16 at load): the same
// network within the rounding of its weights.
TEST(EcapaRun, HalfAndQ8WeightsStayNearTheReference) {
  const auto fx = load_fixture("tiny.bin");
  struct Case {
    const char *what;
    ggml_type linear, conv;
    double tol;
  };
  // The convolutions are F16 in both cases and only the linear type changes. Both run on the
  // reference's features, so the 1e-2 covers the rounding of the weights, a hundred times the
  // bound used for unrounded ones.
  for (const Case c :
       {Case{"F16", GGML_TYPE_F16, GGML_TYPE_F16, 1e-2}, Case{"Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, 1e-2}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    EcapaDesc d;
    d.linear_type = c.linear;
    d.conv_type = c.conv;
    ModelPtr m;
    ASSERT_EQ(load(dir, d, m), SONARO_OK);
    const int32_t T = static_cast<int32_t>(fx.at("features").ne[1]);
    const auto got = run_graph(*static_cast<const et::Model *>(m.get()), fx.at("features").data, T);
    for (const char *name : {"blk.0.out", "blk.1.out", "blk.2.out", "blk.3.out", "mfa.out", "asp.out", "emb", "logits"})
      expect_close(got.at(name), fx.at(name), c.tol, name);
  }
}

TEST(EcapaRun, LogitsDoNotDependOnTheThreadCount) {
  const auto fx = load_fixture("tiny.bin");
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, EcapaDesc{}, m), SONARO_OK);
  std::vector<float> one, four, again;
  // The temporary session lives until the end of the full expression, so the run is over before it
  // is destroyed. One against four threads may differ by 1e-5, while two runs on the same session
  // must agree bit for bit.
  ASSERT_EQ(run(session(m.get(), 1).get(), fx.at("pcm").data, one), SONARO_OK);
  SessionPtr s = session(m.get(), 4);
  ASSERT_EQ(run(s.get(), fx.at("pcm").data, four), SONARO_OK);
  ASSERT_EQ(run(s.get(), fx.at("pcm").data, again), SONARO_OK);  // a second run on the same session
  ASSERT_EQ(one.size(), 5u);
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_NEAR(one[i], four[i], 1e-5);
    EXPECT_EQ(four[i], again[i]);
  }
}

// A deterministic signal without a fixture: a sine of amplitude 0.3 plus a repeating 13-step
// pattern of 0 to 0.12. For i = 1 the pattern gives 7919 % 13 = 2, so 0.02 is added.
std::vector<float> tone(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.01f * ((i * 7919) % 13);
  return v;
}

TEST(EcapaRun, PaddingCheckAgainstTheFrameCount) {
  // 8000 samples give 51 frames; the last block's padding (3 - 1) * d / 2 is d.
  struct Case {
    int32_t dilation;
    int status;
  };
  // Reflect padding needs more frames than it pads: 50 is the largest dilation that 51 frames
  // allow, and 51 is the first one refused.
  for (const Case c : {Case{50, SONARO_OK}, Case{51, SONARO_ERR_AUDIO_TOO_SHORT}}) {
    SCOPED_TRACE(c.dilation);
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load(dir, parlivo::tools::ecapa_padding_desc(c.dilation), m), SONARO_OK);
    SessionPtr s = session(m.get());
    LogCapture log;
    std::vector<float> logits;
    EXPECT_EQ(run(s.get(), tone(8000), logits), c.status);
    if (c.status == SONARO_OK) {
      EXPECT_EQ(logits.size(), 5u);
      for (float v : logits) EXPECT_TRUE(std::isfinite(v));
    } else {
      EXPECT_TRUE(logits.empty());
      EXPECT_TRUE(log.contains("ecapa_tdnn run: T=51 is too short for reflect padding 51")) << log.dump();
    }
  }
}

TEST(EcapaRun, LongestInputRuns) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, EcapaDesc{}, m), SONARO_OK);
  std::vector<float> logits;
  ASSERT_EQ(run(session(m.get()).get(), tone(480000), logits), SONARO_OK);
  EXPECT_EQ(logits.size(), 5u);
}

TEST(EcapaRun, AbortBeforeFeaturesAndAfterThem) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, EcapaDesc{}, m), SONARO_OK);
  // The callback counts its polls and asks for the stop from poll stop_at onwards. The counter is
  // passed by address, so it has to outlive the run.
  for (int stop_at : {1, 2}) {
    SCOPED_TRACE(stop_at);
    SessionPtr s = session(m.get());
    struct Count {
      int calls = 0, stop_at = 0;
    } count{0, stop_at};
    sonaro_langid_set_abort_callback(
        s.get(),
        [](void *u) {
          auto *c = static_cast<Count *>(u);
          return ++c->calls >= c->stop_at;
        },
        &count);
    std::vector<float> logits;
    EXPECT_EQ(run(s.get(), tone(8000), logits), SONARO_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_TRUE(logits.empty());
    // The stored features tell the two abort points apart: stopping at the first poll leaves them
    // empty, stopping at the second finds them already computed.
    EXPECT_EQ(static_cast<et::Session *>(s.get())->features.empty(), stop_at == 1);
  }
}

}  // namespace
}  // namespace ecapa_test
