// SAN-M layers against the float64 reference of tools/reference/sanm_ref.py.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blocks/sanm.h"
#include "graph_helper.h"
#include "support/log_capture.h"

namespace {

using blocks_test::Array;
using blocks_test::expect_close;
using blocks_test::GraphRun;

// Builds SAN-M encoder layers from stored weights, runs them as ggml graphs and compares the
// results with reference arrays, then checks the refusals and the position table. The arrays come
// from one fixture, read on the first lookup and kept in a static, so the references handed out
// stay valid for the whole run. A layer test makes a graph run, loads weights and input into it,
// builds the layer in its context, computes and reads back, in that order.
const Array& fx(const std::string& k) {
  static const auto f = blocks_test::load_fixture("sanm.bin");
  return f.at(k);
}

// The prefix picks the layer's weight set, "first." or "rest.". The type reaches only the matrices
// loaded through m; norms and biases go through v, so an F16 case leaves them out of the
// conversion.
sonaro::SanmLayerWeights load(GraphRun& run, const std::string& pre, ggml_type type = GGML_TYPE_F32) {
  auto m = [&](const char* k) { return run.weight(fx(pre + k), type); };
  auto v = [&](const char* k) { return run.weight(fx(pre + k)); };
  sonaro::SanmLayerWeights w;
  w.norm1_w = v("norm1_w"), w.norm1_b = v("norm1_b"), w.qkv_w = m("qkv_w"), w.qkv_b = v("qkv_b");
  w.out_w = m("out_w"), w.out_b = v("out_b"), w.fsmn_w = m("fsmn_w");
  w.norm2_w = v("norm2_w"), w.norm2_b = v("norm2_b");
  w.ff_w1 = m("ff_w1"), w.ff_b1 = v("ff_b1"), w.ff_w2 = m("ff_w2"), w.ff_b2 = v("ff_b2");
  return w;
}

sonaro::SanmAttentionParams params(bool flash) {
  sonaro::SanmAttentionParams p;
  p.n_head = 2;
  p.d_model = 8;
  p.fsmn_kernel = 5;
  p.flash = flash;
  return p;
}

TEST(SanmLayer, FirstAndLaterLayersMatchReference) {
  struct Case {
    const char* name;
    bool first, flash;
    ggml_type type;
    double tol;
  };
  // The tolerance follows the arithmetic: flash attention gets 150 times the room of the explicit
  // path (3e-3 against 2e-5), and F16 weights, which keep only 11 significant bits, get 2e-2.
  const Case cases[] = {
      {"first layer, explicit", true, false, GGML_TYPE_F32, 2e-5},
      {"first layer, flash", true, true, GGML_TYPE_F32, 3e-3},
      {"later layer, explicit", false, false, GGML_TYPE_F32, 2e-5},
      {"later layer, flash", false, true, GGML_TYPE_F32, 3e-3},
      {"later layer, F16 weights", false, false, GGML_TYPE_F16, 2e-2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphRun run;
    sonaro::SanmLayerWeights w = load(run, c.first ? "first." : "rest.", c.type);
    ggml_tensor* x = run.input(fx(c.first ? "x_first" : "x"));
    ggml_tensor* out = c.first ? sonaro::sanm_encoder_layer_first(run.ctx(), x, w, params(c.flash))
                               : sonaro::sanm_encoder_layer(run.ctx(), x, w, params(c.flash));
    // A refused layer comes back as null, so stop here before null is passed to compute.
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(run.compute({out}));
    expect_close(run.read(out), fx(c.first ? "out_first" : "out"), c.tol, "sanm");
  }
}

TEST(SanmLayer, TwoSequencesWithBiasAndMemoryMask) {
  // With a bias the explicit softmax runs even when flash is asked for, so both
  // meet the tight tolerance; masked frames keep their input in the memory term.
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash asked" : "explicit");
    GraphRun run;
    sonaro::SanmLayerWeights w = load(run, "rest.");
    sonaro::SanmAttentionParams p = params(flash);
    // The bias and the mask belong with x2 and out2; the weights are the same "rest." set the
    // single-sequence cases use.
    p.attn_bias = run.input(fx("bias2"));
    p.fsmn_mask = run.input(fx("fsmn_mask2"));
    ggml_tensor* out = sonaro::sanm_encoder_layer(run.ctx(), run.input(fx("x2")), w, p);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(run.compute({out}));
    expect_close(run.read(out), fx("out2"), 2e-5, "sanm");
  }
}

TEST(SanmLayer, EvenMemoryKernelAndMismatchedWidthsAreRefused) {
  GraphRun run;
  sonaro::SanmLayerWeights w = load(run, "rest.");
  // The capture has to exist before the refused check below, or its message would be missed.
  parlivo::test::LogCapture log;
  EXPECT_EQ(sonaro::sanm_check_layer(w, params(false), 8, "sensevoice"), 0);
  sonaro::SanmAttentionParams even = params(false);
  even.fsmn_kernel = 4;
  // This 4 is the returned status, not the kernel width: the wrong input width of 12 below gives
  // the same value.
  EXPECT_EQ(sonaro::sanm_check_layer(w, even, 8, "sensevoice"), 4);
  EXPECT_TRUE(log.contains("sensevoice: SAN-M layer: FSMN kernel width 4 must be odd and positive")) << log.dump();
  EXPECT_EQ(sonaro::sanm_check_layer(w, params(false), 12, "sensevoice"), 4);
  ggml_tensor* x = run.input(fx("x"));
  // The builder must turn down the same even kernel itself, with null where the check returns a
  // status.
  EXPECT_EQ(sonaro::sanm_encoder_layer(run.ctx(), x, w, even), nullptr);
  EXPECT_EQ(sonaro::sanm_encoder_layer(run.ctx(), run.input(fx("x_first")), w, params(false)), nullptr);
}

TEST(SanmPositions, SinusoidalTable) {
  std::vector<float> t;
  sonaro::sinusoidal_positions(t, 4, 2);
  ASSERT_EQ(t.size(), 8u);
  // Width 4 holds two sines, then two cosines, at rates 1 and 1e-4. Positions count from 1, so row
  // 0 uses 1 and t[4], the start of row 1, is sin(2).
  const float row0[] = {std::sin(1.0f), std::sin(1e-4f), std::cos(1.0f), std::cos(1e-4f)};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(t[i], row0[i], 1e-7) << i;
  EXPECT_NEAR(t[4], std::sin(2.0f), 1e-7);
  EXPECT_NEAR(t[5], std::sin(2e-4f), 1e-7);
  // Width 3 with 5 rows must give 15 zeros, and none of the 8 values from the call before may
  // remain.
  sonaro::sinusoidal_positions(t, 3, 5);
  EXPECT_EQ(t, std::vector<float>(15, 0.0f));
  sonaro::sinusoidal_positions(t, 5, 1);  // odd width: the last column stays 0
  ASSERT_EQ(t.size(), 5u);
  EXPECT_NEAR(t[0], std::sin(1.0f), 1e-7);
  EXPECT_EQ(t[4], 0.0f);
  // Zero rows must empty a vector that still holds the five values of the last call.
  sonaro::sinusoidal_positions(t, 8, 0);
  EXPECT_TRUE(t.empty());
}

}  // namespace
