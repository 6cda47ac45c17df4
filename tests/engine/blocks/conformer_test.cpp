// The conformer builders against the float64 reference of tools/reference/conformer_ref.py.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "graph_helper.h"
#include "support/log_capture.h"

namespace {

using blocks_test::Array;
using blocks_test::expect_close;
using blocks_test::GraphRun;
using namespace sonaro::conformer;

// The fixture file is read once, on the first call, and the map lives until the process ends, so
// references handed out by fx() stay valid across tests.
const std::map<std::string, Array>& fixture() {
  static const auto f = blocks_test::load_fixture("conformer.bin");
  return f;
}
// Looks a name up with at(), so a misspelled fixture name throws instead of quietly adding an
// empty array to the map.
const Array& fx(const std::string& k) { return fixture().at(k); }

// Registers the weights of one layer in the given run, so every GraphRun needs its own call. Two
// lambdas decide the type: matrices and convolution kernels follow matrix_type, while norms,
// biases and the two position biases go through the overload without a type. A case with F16
// weights therefore changes only the tensors loaded through m.
LayerWeights load_layer(GraphRun& run, ggml_type matrix_type) {
  auto m = [&](const char* k) { return run.weight(fx(std::string("w.") + k), matrix_type); };
  auto v = [&](const char* k) { return run.weight(fx(std::string("w.") + k)); };
  LayerWeights w;
  w.ff1_norm_w = v("ff1_norm_w"), w.ff1_norm_b = v("ff1_norm_b");
  w.ff1_w1 = m("ff1_w1"), w.ff1_b1 = v("ff1_b1"), w.ff1_w2 = m("ff1_w2"), w.ff1_b2 = v("ff1_b2");
  w.att_norm_w = v("att_norm_w"), w.att_norm_b = v("att_norm_b");
  w.q_w = m("q_w"), w.q_b = v("q_b"), w.k_w = m("k_w"), w.k_b = v("k_b");
  w.v_w = m("v_w"), w.v_b = v("v_b"), w.out_w = m("out_w"), w.out_b = v("out_b");
  w.pos_w = m("pos_w"), w.pos_bias_u = v("pos_bias_u"), w.pos_bias_v = v("pos_bias_v");
  w.conv_norm_w = v("conv_norm_w"), w.conv_norm_b = v("conv_norm_b");
  w.pw1_w = m("pw1_w"), w.pw1_b = v("pw1_b"), w.dw_w = m("dw_w"), w.dw_b = v("dw_b");
  w.pw2_w = m("pw2_w"), w.pw2_b = v("pw2_b");
  w.bn_scale = v("bn_scale"), w.bn_shift = v("bn_shift");
  w.conv_ln_w = v("conv_ln_w"), w.conv_ln_b = v("conv_ln_b");
  w.ff2_norm_w = v("ff2_norm_w"), w.ff2_norm_b = v("ff2_norm_b");
  w.ff2_w1 = m("ff2_w1"), w.ff2_b1 = v("ff2_b1"), w.ff2_w2 = m("ff2_w2"), w.ff2_b2 = v("ff2_b2");
  w.out_norm_w = v("out_norm_w"), w.out_norm_b = v("out_norm_b");
  return w;
}

// The smallest layer the fixtures were made for: width 8 split into 2 heads of 4, and an odd
// kernel of 5, which keeps the frame count with 2 frames of padding on each side. Tests change
// single fields of the returned copy.
LayerConfig base_config() {
  LayerConfig c;
  c.d_model = 8;
  c.n_heads = 2;
  c.conv_kernel = 5;
  return c;
}

// One way through the layer. The tolerance belongs to the path: explicit softmax on F32 is held to
// 2e-5, flash attention to 3e-3 and F16 weights to 2e-2, so a new case needs the bound of its
// loosest part.
struct LayerCase {
  const char* name;
  bool direct_pw, direct_dw, flash;
  ggml_type type;
  double tol;
};

// Builds the whole layer once per path and checks two places, the state after attention and the
// final output. A mismatch in the first points at the feed-forward or attention half, a mismatch
// in the second alone at what follows.
TEST(ConformerLayer, OneSequenceMatchesReferenceOnEveryPath) {
  const LayerCase cases[] = {
      {"im2col convolutions, explicit softmax", false, false, false, GGML_TYPE_F32, 2e-5},
      {"direct convolutions, explicit softmax", true, true, false, GGML_TYPE_F32, 2e-5},
      {"direct convolutions, flash attention", true, true, true, GGML_TYPE_F32, 3e-3},
      {"F16 weights, im2col, flash attention", false, false, true, GGML_TYPE_F16, 2e-2},
      {"F16 weights, direct, explicit softmax", true, true, false, GGML_TYPE_F16, 2e-2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh run, because the weights may have another type and the switches lead
    // to a different graph.
    GraphRun run;
    LayerWeights w = load_layer(run, tc.type);
    LayerConfig c = base_config();
    c.switches.direct_pointwise = tc.direct_pw;
    c.switches.direct_depthwise = tc.direct_dw;
    c.flash = tc.flash;
    ggml_tensor* after_attn = nullptr;
    LayerTap tap;
    // The callback reports through user_data: it gets the address of after_attn and stores the
    // tensor there when the stage name matches.
    tap.user_data = &after_attn;
    tap.callback = [](void* ud, const char* stage, ggml_tensor* t) {
      if (std::string(stage) == "after_attn") *static_cast<ggml_tensor**>(ud) = t;
    };
    ggml_tensor* out = build_layer(run.ctx(), run.input(fx("l1.x")), run.input(fx("l1.pos")), w, c, &tap);
    ASSERT_NE(out, nullptr);
    // Without this check a stage that was renamed or never reported would hand a null tensor to
    // compute and read.
    ASSERT_NE(after_attn, nullptr);
    // The intermediate is listed as a result beside the output since it is read back as well.
    ASSERT_TRUE(run.compute({out, after_attn}));
    expect_close(run.read(after_attn), fx("l1.after_attn"), tc.tol, "after_attn");
    expect_close(run.read(out), fx("l1.out"), tc.tol, "out");
  }
}

// There is no stored reference here: the im2col path serves as the expected value for the direct
// one. With a kernel of 5, inputs of 1 and 2 frames are shorter than the kernel, so every output
// frame also reads padding, while 7 frames have an interior.
TEST(ConformerConvModule, DirectKernelsMatchTheIm2colPathDownToOneFrame) {
  // The direct path keeps the channels innermost; one frame takes its narrow fallback.
  for (int t : {1, 2, 7}) {
    for (int norm : {0, 1}) {
      SCOPED_TRACE("T=" + std::to_string(t) + (norm == 1 ? " layer norm" : " batch norm"));
      std::vector<float> x(static_cast<size_t>(8 * t));
      for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7f * static_cast<float>(i)) + 0.1f;
      std::vector<std::vector<float>> out;
      // The order matters: false runs first, so out[0] holds the im2col result and out[1] the
      // direct one, as the comparison below expects.
      for (bool direct : {false, true}) {
        GraphRun run;
        LayerWeights w = load_layer(run, GGML_TYPE_F32);
        LayerConfig c = base_config();
        c.conv_norm = norm;
        // Both convolutions switch together here; the mixed pairs are covered by the in-place
        // cache test.
        c.switches.direct_pointwise = c.switches.direct_depthwise = direct;
        ggml_tensor* y = conv_module(run.ctx(), run.input_f32(x, {8, t, 1}), w, c);
        ASSERT_NE(y, nullptr);
        ASSERT_TRUE(run.compute({y}));
        out.push_back(run.read(y));
      }
      expect_close(out[1], out[0], 1e-5, "conv_module");
    }
  }
}

// Checks a batch in which the second sequence is shorter. One mask keeps padded frames out of the
// attention, the other out of the convolution, and conv_norm = 1 selects layer norm, the branch
// the single sequence test leaves out.
TEST(ConformerLayer, TwoSequencesWithPaddingMasksAndConvLayerNorm) {
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "explicit");
    GraphRun run;
    LayerWeights w = load_layer(run, GGML_TYPE_F32);
    LayerConfig c = base_config();
    c.flash = flash;
    c.conv_norm = 1;
    c.pad_mask = run.input(fx("l2.pad_mask"));
    c.conv_valid_mask = run.input(fx("l2.valid"));
    // The tap argument is left out here, so the builder also has to work without one.
    ggml_tensor* out = build_layer(run.ctx(), run.input(fx("l2.x")), run.input(fx("l2.pos")), w, c);
    ASSERT_TRUE(run.compute({out}));
    std::vector<float> got = run.read(out), want = fx("l2.out").data;
    // Padded frames of the second sequence carry no meaning; compare its first 4.
    const size_t d = 8, t = 6;
    // Frames lie one after another, sequence by sequence, so the second sequence starts at float 6
    // * 8 = 48 and its frame 4 at (6 + 4) * 8 = 80. Floats 80 to 95 are overwritten with the
    // expected values, which takes them out of the comparison.
    for (size_t f = 4; f < t; ++f)
      for (size_t i = 0; i < d; ++i) got[(t + f) * d + i] = want[(t + f) * d + i];
    expect_close(got, want, flash ? 3e-3 : 2e-5, "out");
  }
}

// Runs the same layer twice, first with a tap whose callback is null and then with one that
// records the stage names.
TEST(ConformerLayer, TapSeesEveryStageInOrderAndANullTapChangesNothing) {
  std::vector<std::vector<float>> outs;
  std::vector<std::string> stages;
  // Only the second pass installs the callback, so stages ends up with the names of a single
  // build. A third pass with a tap would append the list again and break the check on the order.
  for (int with_tap = 0; with_tap < 2; ++with_tap) {
    GraphRun run;
    LayerWeights w = load_layer(run, GGML_TYPE_F32);
    LayerTap tap;  // null callback first
    if (with_tap) {
      tap.user_data = &stages;
      tap.callback = [](void* ud, const char* stage, ggml_tensor*) {
        static_cast<std::vector<std::string>*>(ud)->push_back(stage);
      };
    }
    ggml_tensor* out = build_layer(run.ctx(), run.input(fx("l1.x")), run.input(fx("l1.pos")), w, base_config(), &tap);
    ASSERT_TRUE(run.compute({out}));
    outs.push_back(run.read(out));
  }
  // Equality is exact on purpose: a tap may look at tensors but must not change which operations
  // run, so not even the last bit may differ.
  EXPECT_EQ(outs[0], outs[1]);
  // These names and their order are what users of the tap compare against; renaming a stage in the
  // builder has to show up here.
  EXPECT_EQ(stages, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
}

// The strings pos and want are fixture names, since a limited band comes with position rows of its
// own. In left and right, -1 stands for no limit, and style 1 goes with the chunked-limited mask.
struct AttentionCase {
  const char* name;
  const char* pos;
  const char* want;
  int left, right, style;
  bool chunk_mask, pad_mask;
};

// Runs each form of self-attention through the explicit softmax and through flash attention
// against the same reference, so the two ways have to agree on masks and bands as well as on the
// plain case.
TEST(ConformerAttention, SelfAttentionFormsMatchReferenceExplicitAndFlash) {
  const AttentionCase cases[] = {
      {"full context", "a.pos", "a.full", -1, -1, 0, false, false},
      {"unlimited left ignores right", "a.pos", "a.full", -1, 3, 0, false, false},
      {"band left 2 right 0", "a.pos_band", "a.band_2_0", 2, 0, 0, false, false},
      {"band wider than the input", "a.pos_band_wide", "a.band_12_2", 12, 2, 0, false, false},
      {"chunked-limited mask and padding", "a.pos", "a.style1_masked", -1, -1, 1, true, true},
      {"padding mask only", "a.pos", "a.full_padded", -1, -1, 0, false, true},
  };
  for (const auto& tc : cases) {
    for (bool flash : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (flash ? " (flash)" : " (explicit)"));
      GraphRun run;
      LayerWeights w = load_layer(run, GGML_TYPE_F32);
      LayerConfig c = base_config();
      c.flash = flash;
      c.att_left = tc.left;
      c.att_right = tc.right;
      c.att_context_style = tc.style;
      // The masks are created only for the cases that use them; otherwise the config keeps its
      // defaults and the builder takes the form without a mask.
      if (tc.chunk_mask) c.att_mask = run.input(fx("a.chunk_mask"));
      if (tc.pad_mask) c.pad_mask = run.input(fx("a.pad_mask"));
      ggml_tensor* out = rel_pos_mhsa(run.ctx(), run.input(fx("a.x")), run.input(fx(tc.pos)), w, c);
      ASSERT_TRUE(run.compute({out}));
      std::vector<float> got = run.read(out), want = fx(tc.want).data;
      if (tc.pad_mask)  // frames 8 and 9 are padding
        for (size_t i = 8 * 8; i < got.size(); ++i) got[i] = want[i];
      expect_close(got, want, flash ? 3e-3 : 2e-5, "attention");
    }
  }
}

// Splitting the queries is meant to change how the work is cut, not its result: each query still
// sees all keys. The test checks every block size against the reference and then, much more
// tightly, against the unsplit run.
TEST(ConformerAttention, QueryBlocksGiveTheWholeAttention) {
  // Blocks of one query, of a few (the last one short) and of all but one.
  const int64_t frames = fx("a.x").ne[1];
  for (bool flash : {false, true}) {
    std::vector<float> whole;
    // 0 means no splitting and has to stay first in the list, because that pass fills the result
    // the later ones are compared with.
    for (int32_t block : {0, 1, 3, static_cast<int32_t>(frames) - 1}) {
      SCOPED_TRACE(std::string(flash ? "flash" : "explicit") + ", blocks of " + std::to_string(block));
      GraphRun run;
      LayerWeights w = load_layer(run, GGML_TYPE_F32);
      LayerConfig c = base_config();
      c.flash = flash;
      c.att_query_block = block;
      ggml_tensor* out = rel_pos_mhsa(run.ctx(), run.input(fx("a.x")), run.input(fx("a.pos")), w, c);
      ASSERT_TRUE(run.compute({out}));
      const std::vector<float> got = run.read(out);
      // Comparing with the reference too keeps a fault shared by all block sizes from passing
      // unnoticed.
      expect_close(got, fx("a.full").data, flash ? 3e-3 : 2e-5, "attention");
      if (block == 0) whole = got;
      else expect_close(got, whole, 1e-6, "blocks against the whole");
    }
  }
}

// Full self-attention computed in float64 from the fixture's weights: for a long
// input of generated frames and position rows.
std::vector<float> reference_attention(const std::vector<float>& x, const std::vector<float>& pos, int64_t t) {
  // The sizes are fixed to the fixture's weights: h = 8 / 2 = 4 columns per head.
  const int64_t d = 8, heads = 2, h = d / heads;
  // A linear layer in plain loops. Weights are stored output row by output row, so input i of
  // output o sits at o * d + i. Sums run in double, so rounding here stays far below the
  // tolerances, and a null bname means a layer without bias, as for the position projection.
  auto project = [&](const char* wname, const char* bname, const std::vector<float>& in, int64_t frames) {
    const std::vector<float>& w = fx(std::string("w.") + wname).data;
    std::vector<double> out(size_t(d * frames));
    for (int64_t f = 0; f < frames; ++f)
      for (int64_t o = 0; o < d; ++o) {
        double sum = bname ? fx(std::string("w.") + bname).data[size_t(o)] : 0.0;
        for (int64_t i = 0; i < d; ++i) sum += double(w[size_t(o * d + i)]) * in[size_t(f * d + i)];
        out[size_t(f * d + o)] = sum;
      }
    return out;
  };
  // Queries, keys and values come from the same frames, while the position rows number 2 * t - 1,
  // one for each distance from -(t - 1) to t - 1.
  const std::vector<double> q = project("q_w", "q_b", x, t), k = project("k_w", "k_b", x, t),
                            v = project("v_w", "v_b", x, t), r = project("pos_w", nullptr, pos, 2 * t - 1);
  // Two learned biases are added to the query: u before the product with the key, bv before the
  // product with the position row.
  const std::vector<float>& u = fx("w.pos_bias_u").data;
  const std::vector<float>& bv = fx("w.pos_bias_v").data;
  // Heads sit side by side in the width: head 0 fills columns 0 to 3 and head 1 columns 4 to 7, so
  // the output projection can read a frame as one row of 8.
  std::vector<float> heads_out(size_t(d * t));
  std::vector<double> scores(static_cast<size_t>(t));
  for (int64_t hd = 0; hd < heads; ++hd)
    for (int64_t i = 0; i < t; ++i) {
      // Tracks the largest score of this query; starting at minus infinity lets the first score
      // always replace it.
      double top = -INFINITY;
      for (int64_t j = 0; j < t; ++j) {
        double ac = 0, bd = 0;
        for (int64_t e = 0; e < h; ++e) {
          const size_t c = size_t(hd * h + e);
          ac += (q[size_t(i * d) + c] + u[c]) * k[size_t(j * d) + c];
          // The position row depends only on j - i, shifted by t - 1 to start at 0. For t = 3,
          // query 0 with key 0 reads row 2, query 2 with key 0 reads row 0, and query 0 with key 2
          // reads row 4, the last of the five.
          bd += (q[size_t(i * d) + c] + bv[c]) * r[size_t((t - 1 - i + j) * d) + c];
        }
        // Content and position scores are added before scaling; with 4 columns per head the
        // divisor is 2.
        scores[size_t(j)] = (ac + bd) / std::sqrt(double(h));
        top = std::max(top, scores[size_t(j)]);
      }
      double total = 0;
      // Subtracting the largest score makes the greatest exponent 0, so exp cannot overflow and
      // the total is at least 1. The loop stores the unnormalised weights back into scores, and
      // the division by total follows once, in the weighted sum.
      for (double& sc : scores) total += (sc = std::exp(sc - top));
      for (int64_t e = 0; e < h; ++e) {
        double sum = 0;
        for (int64_t j = 0; j < t; ++j) sum += scores[size_t(j)] * v[size_t(j * d + hd * h + e)];
        heads_out[size_t(i * d + hd * h + e)] = float(sum / total);
      }
    }
  // The output projection mixes the two heads, so it can run only after the loops have filled
  // every column.
  const std::vector<double> out = project("out_w", "out_b", heads_out, t);
  return std::vector<float>(out.begin(), out.end());
}

// Covers lengths at which position scores are split. 65 frames give blocks of 64 and 1, and 150
// give 64, 64 and 22. Query blocks of 48 cut the same inputs into 48 and 17, or three times 48 and
// 6, each below the limit of 64.
TEST(ConformerAttention, LongInputsTakeTheirPositionScoresInBlocks) {
  // Past 64 queries the position scores are taken a block of queries at a time: one
  // full block and a block of one query, then two full blocks and a short one; with
  // and without query blocks of the whole attention.
  for (int64_t t : {65, 150}) {
    // The position input has 2 * t - 1 rows of width 8: 129 rows for 65 frames and 299 for 150.
    std::vector<float> x(size_t(8 * t)), pos(size_t(8 * (2 * t - 1)));
    // The sawtooth term with period 7 on top of the sine gives frames that differ clearly, so a
    // block written to the wrong place changes the result.
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * float(i)) + 0.05f * float(i % 7);
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = std::cos(0.11f * float(i)) * 0.8f;
    // The reference depends on neither flash nor the block size, so it is computed once per
    // length, outside those loops.
    const std::vector<float> want = reference_attention(x, pos, t);
    for (bool flash : {false, true})
      for (int32_t block : {0, 48}) {
        SCOPED_TRACE(std::to_string(t) + " frames, " + (flash ? "flash" : "explicit") + ", query blocks of " +
                     std::to_string(block));
        GraphRun run;
        LayerWeights w = load_layer(run, GGML_TYPE_F32);
        LayerConfig c = base_config();
        c.flash = flash;
        c.att_query_block = block;
        ggml_tensor* out =
            rel_pos_mhsa(run.ctx(), run.input_f32(x, {8, t, 1}), run.input_f32(pos, {8, 2 * t - 1}), w, c);
        ASSERT_NE(out, nullptr);
        ASSERT_TRUE(run.compute({out}, 3));
        expect_close(run.read(out), want, flash ? 3e-3 : 2e-5, "attention");
      }
  }
}

// Covers the two rectangular forms, in which queries and keys differ in number. With given keys
// and values, the first input supplies the queries; otherwise the first input supplies keys and
// values and the queries come as a separate argument.
TEST(ConformerAttention, SeparateQueriesAndGivenKeysValues) {
  for (bool given : {false, true}) {
    SCOPED_TRACE(given ? "given keys and values" : "separate queries");
    GraphRun run;
    LayerWeights w = load_layer(run, GGML_TYPE_F32);
    LayerConfig c = base_config();
    c.flash = true;  // these forms always use the explicit softmax
    // The argument after the config is the separate query tensor. It is passed as nullptr when
    // keys and values are given, so that those two land in their own parameters.
    ggml_tensor* out =
        given ? rel_pos_mhsa(run.ctx(), run.input(fx("a.xq")), run.input(fx("a.pos_rect")), w, c, nullptr,
                             run.input(fx("a.k_given")), run.input(fx("a.v_given")))
              : rel_pos_mhsa(run.ctx(), run.input(fx("a.x")), run.input(fx("a.pos_rect")), w, c,
                             run.input(fx("a.xq")));
    ASSERT_TRUE(run.compute({out}));
    // The tight bound of the explicit softmax is used although flash is switched on, which would
    // show if these forms began to honour the flag.
    expect_close(run.read(out), fx(given ? "a.given_kv" : "a.separate_q"), 2e-5, "attention");
  }
}

// Attention in chunks of 4 frames with windows of 6, where 6 is the chunk plus the 2 frames of
// att_window_pad. The geometry test below shows that a window of 5 with the same chunk and pad is
// refused.
TEST(ConformerAttention, WindowedChunksMatchReference) {
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "explicit");
    GraphRun run;
    LayerWeights w = load_layer(run, GGML_TYPE_F32);
    LayerConfig c = base_config();
    c.flash = flash;
    c.att_chunk = 4;
    c.att_window = 6;
    c.att_window_pad = 2;
    c.att_mask = run.input(fx("a.window_mask"));
    ggml_tensor* out = rel_pos_mhsa(run.ctx(), run.input(fx("a.x")), run.input(fx("a.pos_window")), w, c);
    ASSERT_TRUE(run.compute({out}));
    // 10 frames are not a multiple of the chunk: three chunks span 12, so the output has to be cut
    // back to the input's length.
    EXPECT_EQ(out->ne[1], 10);
    expect_close(run.read(out), fx("a.windowed"), flash ? 3e-3 : 2e-5, "windowed");
  }
}

// With 4 frames of padding on the left and none on the right, a kernel of 5 lets frame t read
// frames t - 4 to t only. The left context is either zeros or the 4 frames of a cache, and the two
// have different references.
TEST(ConformerConvModule, CausalPaddingWithAndWithoutCache) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cache joined" : "zero frames joined");
    GraphRun run;
    LayerWeights w = load_layer(run, GGML_TYPE_F32);
    LayerConfig c = base_config();
    c.conv_pad_left = 4;
    c.conv_pad_right = 0;
    ggml_tensor* next = nullptr;
    if (cached) {
      c.conv_cache = run.input(fx("c.cache"));
      // The cache holds time first: 4 frames, the left context of a kernel of 5, for each of the 8
      // channels.
      next = run.input_empty(GGML_TYPE_F32, {4, 8});
      c.conv_cache_out = next;
      // Only out is passed to compute, and it need not depend on the cache being written. The
      // builder therefore gets the graph itself, so that the write to next can be part of the run.
      c.cache_graph = run.graph();
    }
    ggml_tensor* out = conv_module(run.ctx(), run.input(fx("c.x")), w, c);
    ASSERT_TRUE(run.compute({out}));
    expect_close(run.read(out), fx(cached ? "c.cached" : "c.causal"), 2e-5, "conv");
    if (cached) expect_close(run.read(next), fx("c.cache_next"), 1e-6, "cache out");
  }
}

TEST(ConformerConvModule, ACacheThatIsItsOwnOutputKeepsTheValues) {
  // The cache joined in place (gating the first pointwise product where that is a plain
  // product) and written back gives the bits of the frames and the next cache of the
  // separate output, on every convolution path.
  struct Case {
    bool direct_pw, direct_dw;
  };
  // The pairs mix the two implementations so that the cache is joined in front of each kind of
  // pointwise product and each kind of depthwise kernel.
  for (const Case& k : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(std::string(k.direct_pw ? "direct" : "im2col") + " pointwise, " +
                 (k.direct_dw ? "direct" : "im2col") + " depthwise");
    std::vector<float> out[2], next[2];
    // Pass 0 writes the next cache to a separate tensor and serves as the expected value; pass 1
    // uses one tensor for both, where the old frames must be read before the new ones replace
    // them.
    for (int own = 0; own < 2; ++own) {
      GraphRun run;
      LayerWeights w = load_layer(run, GGML_TYPE_F32);
      LayerConfig c = base_config();
      c.switches.direct_pointwise = k.direct_pw;
      c.switches.direct_depthwise = k.direct_dw;
      c.conv_pad_left = 4;
      c.conv_pad_right = 0;
      c.conv_cache = run.weight(fx("c.cache"));  // kept beside the graph, as a stream's caches are
      c.conv_cache_out = own ? c.conv_cache : run.input_empty(GGML_TYPE_F32, {4, 8});
      c.cache_graph = run.graph();
      ggml_tensor* y = conv_module(run.ctx(), run.input(fx("c.x")), w, c);
      ASSERT_TRUE(run.compute({y}));
      out[own] = run.read(y);
      // In pass 1 this reads the cache tensor itself, which by now must hold the frames for the
      // next chunk.
      next[own] = run.read(c.conv_cache_out);
    }
    // The exact comparisons below show only that both passes agree; these two checks tie the
    // in-place pass to the reference as well.
    expect_close(out[1], fx("c.cached"), 2e-5, "conv");
    expect_close(next[1], fx("c.cache_next"), 1e-6, "cache out");
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(next[0], next[1]);
  }
}

TEST(ConformerLayer, KeysAndValuesInRoomAfterTheCacheEqualTheJoinedCache) {
  // A layer whose key and value caches have room for the new frames after them reads
  // them in place and moves the last rows to the front: the same bits as the joined
  // copy, for several chunk lengths.
  const int64_t d = 8, len = 6;
  auto values = [](int64_t n, float phase) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = std::sin(0.37f * float(i) + phase);
    return v;
  };
  // 17 new rows reach the blocked products, which read the values padded to whole
  // blocks rather than transposed beside their store.
  for (int64_t t : {1, 3, 7, 17}) {
    SCOPED_TRACE(t);
    // The queries are the t new frames and the keys the 6 cached rows plus those t, so the
    // position rows number t + (6 + t) - 1 = 6 + 2 * t - 1. For t = 3 that is 11.
    const std::vector<float> xs = values(d * t, 0.1f), ps = values(d * (len + 2 * t - 1), 0.7f);
    const std::vector<float> kc = values(d * len, 1.3f), vc = values(d * len, 2.9f);
    std::vector<float> out[2], k_next[2], v_next[2];
    // Pass 0 uses separate caches and outputs and gives the expected bits; pass 1 keeps the caches
    // at the front of a larger store.
    for (int room = 0; room < 2; ++room) {
      GraphRun run;
      LayerWeights w = load_layer(run, GGML_TYPE_F32);
      LayerConfig c = base_config();
      c.att_cache = run.weight(Array{{d, len}, kc});  // only its presence counts beside the key cache
      c.cache_graph = run.graph();
      ggml_tensor *k_whole = nullptr, *v_whole = nullptr;
      if (room) {
        // Makes a store of len + t + 2 rows, puts the cached rows first and fills the rest with
        // zeros, then returns a view of the first len rows only. For t = 3 the store has 11 rows.
        // The whole tensor goes back through the reference argument, because it is what gets read
        // after the run.
        auto with_room = [&](const std::vector<float>& v, ggml_tensor*& whole) {
          Array a{{d, len + t + 2}, v};
          a.data.resize(static_cast<size_t>(d * (len + t + 2)), 0.0f);
          whole = run.weight(a);
          // The view starts at byte 0 and uses the store's own row stride, so rows past its end
          // are the room for the new keys or values.
          return ggml_view_2d(run.ctx(), whole, d, len, whole->nb[1], 0);
        };
        // Input and output are the same view, so the kept rows have to be moved within the store
        // once attention has read them.
        c.k_cache = c.k_cache_out = with_room(kc, k_whole);
        c.v_cache = c.v_cache_out = with_room(vc, v_whole);
      } else {
        c.k_cache = run.input_f32(kc, {d, len});
        c.v_cache = run.input_f32(vc, {d, len});
        c.k_cache_out = run.input_empty(GGML_TYPE_F32, {d, len});
        c.v_cache_out = run.input_empty(GGML_TYPE_F32, {d, len});
      }
      ggml_tensor* y = build_layer(run.ctx(), run.input_f32(xs, {d, t, 1}), run.input_f32(ps, {d, len + 2 * t - 1}), w, c);
      ASSERT_NE(y, nullptr);
      ASSERT_TRUE(run.compute({y}));
      out[room] = run.read(y);
      // Gives both passes the same shape for comparison: from a store with room only the first 6
      // rows are kept, as the rows behind them may hold anything after the run.
      auto front = [&](ggml_tensor* whole, ggml_tensor* out) {
        if (!whole) return run.read(out);
        std::vector<float> all = run.read(whole);
        all.resize(static_cast<size_t>(d * len));
        return all;
      };
      k_next[room] = front(k_whole, c.k_cache_out);
      v_next[room] = front(v_whole, c.v_cache_out);
    }
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(k_next[0], k_next[1]);
    EXPECT_EQ(v_next[0], v_next[1]);
    // The kept rows begin with the cached rows t .. len - 1.
    const size_t kept = static_cast<size_t>(d * std::max<int64_t>(0, len - t));
    EXPECT_EQ(std::vector<float>(k_next[1].begin(), k_next[1].begin() + kept),
              std::vector<float>(kc.begin() + (kc.size() - kept), kc.end()));
  }
}

// Leaving the right pad at -1 must mean the same as leaving out both: a kernel of 5 pads 2 on each
// side. The results are compared exactly, since both settings should lead to the same graph.
TEST(ConformerConvModule, OnePadGivenMeansSymmetricPadding) {
  std::vector<std::vector<float>> outs;
  for (int left : {-1, 2}) {
    GraphRun run;
    LayerWeights w = load_layer(run, GGML_TYPE_F32);
    LayerConfig c = base_config();
    c.conv_pad_left = left;
    c.conv_pad_right = -1;
    ggml_tensor* out = conv_module(run.ctx(), run.input(fx("c.x")), w, c);
    ASSERT_TRUE(run.compute({out}));
    outs.push_back(run.read(out));
  }
  EXPECT_EQ(outs[0], outs[1]);
}

// Every case starts from a valid layer, breaks one thing and expects the builder to return null.
// ggml checks shapes with assertions that end the process, so a shape that got through would take
// down the test program and not just fail one case.
TEST(ConformerGeometry, BadShapesAreRefusedBeforeGgmlSeesThem) {
  // mutate gets the run as well, because some cases have to create tensors in the same context as
  // the layer. stderr_text decides where the reason is looked for: null means the captured log
  // must not be empty, otherwise the text must appear on stderr.
  struct Case {
    const char* name;
    void (*mutate)(GraphRun&, LayerConfig&, LayerWeights&);
    bool attention_only;
    const char* stderr_text;
  };
  // Each case breaks one relation: 3 heads do not divide a width of 8, pads of 3 and 0 add up to 3
  // where a kernel of 5 needs 4, and a cache of 3 frames cannot fill a left pad of 4.
  const Case cases[] = {
      {"even convolution width", [](GraphRun&, LayerConfig& c, LayerWeights&) { c.conv_kernel = 4; }, false, nullptr},
      {"heads do not divide the width", [](GraphRun&, LayerConfig& c, LayerWeights&) { c.n_heads = 3; }, false,
       nullptr},
      {"pads that change the frame count",
       [](GraphRun&, LayerConfig& c, LayerWeights&) { c.conv_pad_left = 3, c.conv_pad_right = 0; }, false, nullptr},
      {"band wider than its position rows", [](GraphRun&, LayerConfig& c, LayerWeights&) { c.att_left = 4, c.att_right = 4; },
       false, nullptr},
      {"windowed geometry",
       [](GraphRun& r, LayerConfig& c, LayerWeights&) {
         c.att_chunk = 4, c.att_window = 5, c.att_window_pad = 2;
         c.att_mask = r.input_empty(GGML_TYPE_F32, {5, 4, 1, 3});
       },
       true, "conformer rel_pos_mhsa: invalid windowed attention geometry"},
      {"convolution cache of the wrong length",
       [](GraphRun& r, LayerConfig& c, LayerWeights&) {
         c.conv_pad_left = 4, c.conv_pad_right = 0;
         c.conv_cache = r.input_empty(GGML_TYPE_F32, {3, 8});
       },
       false, nullptr},
      {"missing position bias", [](GraphRun&, LayerConfig&, LayerWeights& w) { w.pos_bias_v = nullptr; }, false,
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    GraphRun run;
    LayerWeights w = load_layer(run, GGML_TYPE_F32);
    LayerConfig c = base_config();
    // The change comes after the weights are loaded, so a case can also take a weight away.
    tc.mutate(run, c, w);
    parlivo::test::LogCapture log;
    // GoogleTest allows one stderr capture at a time, so each capture is ended in the same pass,
    // with no statement between that could leave the loop early.
    testing::internal::CaptureStderr();
    ggml_tensor* x = run.input(fx("a.x"));
    ggml_tensor* out = tc.attention_only ? rel_pos_mhsa(run.ctx(), x, run.input(fx("a.pos")), w, c)
                                         : build_layer(run.ctx(), x, run.input(fx("a.pos")), w, c);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr);
    if (!tc.stderr_text) {
      EXPECT_FALSE(log.lines().empty()) << "a refusal names its reason";
    }
    if (tc.stderr_text) {
      EXPECT_NE(err.find(tc.stderr_text), std::string::npos) << err;
    }
  }
  // The load-time check names the even width with status 4.
  GraphRun run;
  LayerWeights w = load_layer(run, GGML_TYPE_F32);
  LayerConfig c = base_config();
  // The unchanged layer has to pass first; otherwise the status 4 below could come from something
  // else than the kernel.
  EXPECT_EQ(check_layer(w, c, "test"), 0);
  c.conv_kernel = 8;
  parlivo::test::LogCapture log;
  EXPECT_EQ(check_layer(w, c, "test"), 4);
  EXPECT_TRUE(log.contains("test: conformer layer: conv_kernel=8 must be odd")) << log.dump();
}

// Position rows must cover every distance between a query and a key: 4 queries and 12 keys need
// 15, and the tensor here has 14. The inputs can stay empty because nothing is computed.
TEST(ConformerGeometry, RectangularFormNeedsQueriesPlusKeysMinusOnePositions) {
  GraphRun run;
  LayerWeights w = load_layer(run, GGML_TYPE_F32);
  ggml_tensor* keys = run.input_empty(GGML_TYPE_F32, {8, 12, 1});
  ggml_tensor* queries = run.input_empty(GGML_TYPE_F32, {8, 4, 1});
  ggml_tensor* pos = run.input_empty(GGML_TYPE_F32, {8, 14});
  testing::internal::CaptureStderr();
  EXPECT_EQ(rel_pos_mhsa(run.ctx(), keys, pos, w, base_config(), queries), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("conformer rel_pos_mhsa: rectangular pos_emb length 14 != T_q + T_kv - 1 = 15"),
            std::string::npos)
      << err;
}

// Subsampling front.
const std::map<std::string, Array>& pre_fixture() {
  // Loaded on first use and kept for the whole process, apart from the layer fixture, so tests
  // that never touch the subsampling do not read this file.
  static const auto f = blocks_test::load_fixture("pre_encode.bin");
  return f;
}

// The fixture's "plain" subsampling weights in `run`: F16 kernels (the first one is
// widened in the graph), F32 biases, as in a model file.
PreEncodeWeights plain_pre_encode_weights(GraphRun& run) {
  const auto& f = pre_fixture();
  PreEncodeWeights w;
  // g stores a kernel as F16 and b leaves the type to the helper, so a new weight has to be loaded
  // through the lambda that fits its role.
  auto g = [&](const std::string& k) { return run.weight(f.at(k), GGML_TYPE_F16); };
  auto b = [&](const std::string& k) { return run.weight(f.at(k)); };
  w.conv0_w = g("w.conv0_w"), w.conv0_b = b("w.conv0_b"), w.conv2_w = g("w.conv2_w"), w.conv2_b = b("w.conv2_b");
  w.conv3_w = g("w.conv3_w"), w.conv3_b = b("w.conv3_b"), w.conv5_w = g("w.conv5_w"), w.conv5_b = b("w.conv5_b");
  w.conv6_w = g("w.conv6_w"), w.conv6_b = b("w.conv6_b");
  w.out_w = g("plain.out_w"), w.out_b = b("plain.out_b");
  return w;
}

// Three stages each halve the length, rounding up: 37 frames become 19, 10 and 5, and 40 become
// 20, 10 and 5. The two lengths meet odd and even inputs at different stages but end with the same
// number of frames.
TEST(ConformerPreEncode, OddAndEvenLengthsMatchReference) {
  struct Case {
    const char* tag;
    bool causal, all_f32, direct_depthwise;
    double tol;
  };
  // The second and third case differ only in direct_depthwise, and the bound tightens from 2e-2 to
  // 2e-5 with it, so the third would fail if its activations were rounded to F16.
  const Case cases[] = {
      {"plain", false, true, true, 2e-5},
      {"plain", false, false, false, 2e-2},  // the default kernels take activations through F16
      {"plain", false, false, true, 2e-5},   // channels innermost throughout, in F32
      {"causal", true, true, true, 2e-5},
  };
  const auto& f = pre_fixture();
  for (const auto& tc : cases) {
    for (int t : {37, 40}) {
      SCOPED_TRACE(std::string(tc.tag) + (tc.all_f32 ? " F32 kernels" : " default kernels") +
                   (tc.direct_depthwise ? " direct depthwise" : "") + " T=" + std::to_string(t));
      GraphRun run;
      PreEncodeWeights w;
      auto g = [&](const std::string& k) { return run.weight(f.at(k)); };
      w.conv0_w = g("w.conv0_w"), w.conv0_b = g("w.conv0_b"), w.conv2_w = g("w.conv2_w"), w.conv2_b = g("w.conv2_b");
      w.conv3_w = g("w.conv3_w"), w.conv3_b = g("w.conv3_b"), w.conv5_w = g("w.conv5_w"), w.conv5_b = g("w.conv5_b");
      w.conv6_w = g("w.conv6_w"), w.conv6_b = g("w.conv6_b");
      // The convolution weights are shared by all cases, but the output linear belongs to the tag,
      // so it is looked up together with the matching input and output.
      w.out_w = g(std::string(tc.tag) + ".out_w"), w.out_b = g(std::string(tc.tag) + ".out_b");
      PreEncodeConfig sw;
      sw.causal_padding = tc.causal;
      // One flag drives both switches: the first convolution and the pointwise ones leave their
      // defaults together.
      sw.conv0_direct = sw.pointwise_im2col_f32 = tc.all_f32;
      sw.subsampling_direct_depthwise = tc.direct_depthwise;
      ggml_tensor* mel = run.input(f.at(std::string(tc.tag) + ".mel" + std::to_string(t)));
      ggml_tensor* out = pre_encode(run.ctx(), w, mel, sw, "enc.pre_encode", "test", nullptr);
      ASSERT_NE(out, nullptr);
      // The output tensor's name is the given prefix with ".out" added; code that looks tensors up
      // by name depends on it.
      EXPECT_STREQ(out->name, "enc.pre_encode.out");
      ASSERT_TRUE(run.compute({out}));
      expect_close(run.read(out), f.at(std::string(tc.tag) + ".out" + std::to_string(t)), tc.tol, "pre_encode");
    }
  }
}

// One input's channels-innermost subsampling runs in slices of output frames; each
// slice must give exactly the values of the whole graph, at the first and last slice
// (zero padding) and inside (neighbouring frames), for odd and even stage lengths.
TEST(ConformerPreEncode, SlicedSubsamplingEqualsTheWholeGraph) {
  const auto& f = pre_fixture();
  const Array& mel37 = f.at("plain.mel37");
  // A third length without a stored reference: 41 frames become 21, 11 and 6, so every stage reads
  // an odd number of frames, whereas 40 gives even inputs of 40, 20 and 10.
  Array mel41{{41, mel37.ne[1], 1, 1}, {}};
  for (int64_t i = 0; i < 41 * mel37.ne[1]; ++i) mel41.data.push_back(std::sin(0.37f * float(i)) + 0.1f);
  const Array* mels[] = {&mel37, &f.at("plain.mel40"), &mel41};
  for (const Array* mel : mels) {
    std::vector<float> whole;
    // 0 builds the whole graph and must come first, since it provides the values for the slices.
    // For 5 output frames, slices of 2 leave a last slice of one frame, as do slices of 4.
    for (int32_t slice : {0, 1, 2, 4}) {
      SCOPED_TRACE("T=" + std::to_string(mel->ne[0]) + " slice=" + std::to_string(slice));
      GraphRun run;
      const PreEncodeWeights w = plain_pre_encode_weights(run);
      PreEncodeConfig sw;
      sw.subsampling_direct_depthwise = true;
      sw.slice_frames = slice;
      ggml_tensor* out = pre_encode(run.ctx(), w, run.input(*mel), sw, "enc.pre_encode", "test", nullptr);
      ASSERT_NE(out, nullptr);
      ASSERT_TRUE(run.compute({out}));
      const std::vector<float> got = run.read(out);
      if (slice == 0) {
        whole = got;
        // The generated input is told apart by its address, because the fixture has no output for
        // it. The bound is loose since these kernels are stored as F16.
        if (mel != &mel41) expect_close(got, f.at("plain.out" + std::to_string(mel->ne[0])), 2e-2, "pre_encode");
      } else {
        // Slices must not change a single bit, so this is plain equality and not a tolerance.
        EXPECT_EQ(got, whole);
      }
    }
  }
}

// The channels-innermost first stage (convolution, bias and ReLU in one node, or in
// one node with the second stage's depthwise convolution) gives the bits of the
// im2col columns padded to sixteen through ggml's F32 product and ggml's depthwise
// kernel: channel counts inside and beyond one vector, F16 and F32 kernels, odd and
// even lengths, a batch of two.
TEST(ConformerPreEncode, FirstStagesKeepTheBitsOfTheIm2colProductAndDepthwiseKernel) {
  struct Case {
    int64_t channels, frames, batch;
    ggml_type kernel;
  };
  const Case cases[] = {{3, 37, 1, GGML_TYPE_F16},
                        {20, 40, 2, GGML_TYPE_F32},
                        {32, 29, 1, GGML_TYPE_F16},
                        {16, 37, 2, GGML_TYPE_F32}};
  for (const Case& tc : cases) {
    SCOPED_TRACE("C=" + std::to_string(tc.channels) + " T=" + std::to_string(tc.frames));
    const int64_t ch = tc.channels, bins = 16;
    // Repeatable test values; starting at i + 1 avoids a first value of exactly zero.
    auto values = [](int64_t n, float scale, float phase) {
      std::vector<float> v;
      for (int64_t i = 0; i < n; ++i) v.push_back(scale * std::sin(phase * float(i + 1)));
      return v;
    };
    GraphRun run;
    PreEncodeWeights w;
    w.conv0_w = run.weight(Array{{3, 3, 1, ch}, values(9 * ch, 0.7f, 0.61f)}, tc.kernel);
    w.conv0_b = run.weight(Array{{ch}, values(ch, 0.3f, 1.7f)});
    // Later stages share their weights with earlier ones to keep the setup short. That does not
    // weaken the test, as the first two convolutions still have kernels of their own.
    w.conv2_w = w.conv5_w = run.weight(Array{{3, 3, 1, ch}, values(9 * ch, 0.3f, 0.37f)}, tc.kernel);
    w.conv3_w = w.conv6_w = run.weight(Array{{1, 1, ch, ch}, values(ch * ch, 0.2f, 0.23f)});
    w.conv2_b = run.weight(Array{{ch}, values(ch, 0.2f, 0.9f)});
    w.conv3_b = w.conv5_b = w.conv6_b = w.conv0_b;
    // Three stages halve the 16 bins to 8, 4 and 2, so the output linear reads 2 bins of ch
    // channels each.
    w.out_w = run.weight(Array{{2 * ch, 4}, values(8 * ch, 0.1f, 0.11f)});
    const std::vector<float> m = values(tc.frames * bins * tc.batch, 1.5f, 0.29f);
    ggml_tensor* mel = run.input_f32(m, {tc.frames, bins, 1, tc.batch});
    PreEncodeConfig sw;
    sw.subsampling_direct_depthwise = true;
    // The prefix "pe" gives the stages names, and the lookup of "pe.conv2" below relies on it. The
    // sliced builds pass no prefix, so that name belongs to this graph.
    ggml_tensor* whole = pre_encode(run.ctx(), w, mel, sw, "pe", "test", nullptr);
    ASSERT_NE(whole, nullptr);
    // Slices of two and three output frames make the stages at the edges and inside.
    std::vector<ggml_tensor*> sliced;
    for (int32_t slice : {2, 3}) {
      sw.slice_frames = slice;
      sliced.push_back(pre_encode(run.ctx(), w, mel, sw, nullptr, "test", nullptr));
      ASSERT_NE(sliced.back(), nullptr);
    }
    ggml_tensor* conv2 = ggml_get_tensor(run.ctx(), "pe.conv2");
    ASSERT_NE(conv2, nullptr);
    // The same stages as columns and one product, then ggml's depthwise kernel.
    ggml_context* c = run.ctx();
    // The input has frames innermost; swapping the first two axes puts the bins there. The
    // permuted tensor is only a view with other strides, so ggml_cont makes it contiguous before
    // the columns are cut out.
    ggml_tensor* x = ggml_cont(c, ggml_permute(c, mel, 1, 0, 2, 3));
    ggml_tensor* k0 = ggml_cast(c, w.conv0_w, GGML_TYPE_F32);
    // Stride 2, padding 1 and dilation 1 on both axes. Each column holds the 3 x 3 = 9 inputs of
    // one output position; 37 frames and 16 bins give 19 x 8 positions.
    ggml_tensor* im = ggml_im2col(c, k0, x, 2, 2, 1, 1, 1, 1, true, GGML_TYPE_F32);
    ggml_tensor* cols = ggml_pad(c, im, 7, 0, 0, 0);
    // Kernel and columns are both widened from 9 to 16 with zeros, so the added products are zero,
    // and the number of columns is the element count divided by 16. The result has the channels
    // innermost.
    ggml_tensor* y = ggml_mul_mat(c, ggml_pad(c, ggml_reshape_2d(c, k0, 9, ch), 7, 0, 0, 0),
                                  ggml_reshape_2d(c, cols, 16, ggml_nelements(cols) / 16));
    // The bias has one value per channel and the channels are innermost here, so a vector of ch
    // values broadcasts over all positions without a reshape of the product.
    y = ggml_relu(c, ggml_add(c, y, ggml_reshape_1d(c, w.conv0_b, ch)));
    // Restores bins, frames and batch from the im2col extents, because the product above flattened
    // all positions into one axis.
    ggml_tensor* d = sonaro::depthwise_conv2d_channels_first(
        c, w.conv2_w, ggml_reshape_4d(c, y, ch, im->ne[1], im->ne[2], tc.batch), 2, 2, 1, 1);
    ASSERT_NE(d, nullptr);
    d = ggml_add(c, d, ggml_reshape_1d(c, w.conv2_b, ch));
    ASSERT_TRUE(run.compute({conv2, d, whole, sliced[0], sliced[1]}));
    const std::vector<float> got = run.read(conv2), want = run.read(d);
    ASSERT_EQ(got.size(), want.size());
    // Compares value by value to name the first index that differs; the equality is exact, since
    // the combined node promises the same bits.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
    for (ggml_tensor* t : sliced) EXPECT_EQ(run.read(t), run.read(whole));
  }
}

// A padded batch carrying the stages' valid masks takes the channels-innermost form
// too: each input's frames hold exactly the values of its own run, sliced or whole.
TEST(ConformerPreEncode, AMaskedBatchGivesEachInputTheValuesOfItsOwnRun) {
  const auto& f = pre_fixture();
  const Array& mel40 = f.at("plain.mel40");
  const int64_t bins = mel40.ne[1], T = 40, short_len = 29;  // 29 frames: 15, 8 and 4 per stage
  // The short input is the first 29 frames of every bin of the 40 frame input. Frames are
  // innermost, so bin r starts at r * 40 in the source and at r * 29 in the copy.
  Array mel29{{short_len, bins, 1, 1}, {}};
  for (int64_t r = 0; r < bins; ++r)
    for (int64_t t = 0; t < short_len; ++t) mel29.data.push_back(mel40.data[size_t(r * T + t)]);
  PreEncodeConfig sw;
  sw.subsampling_direct_depthwise = true;
  std::vector<std::vector<float>> single;
  // The cast gives both list entries the type const Array*; without it the element type of the
  // list could not be deduced.
  for (const Array* mel : {static_cast<const Array*>(&mel29), &mel40}) {
    GraphRun run;
    ggml_tensor* out = pre_encode(run.ctx(), plain_pre_encode_weights(run), run.input(*mel), sw, nullptr, "test", nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(run.compute({out}));
    single.push_back(run.read(out));
  }
  // The short input's padding is zero where its last frames read it and loud beyond,
  // where only the masks keep it from its frames.
  std::vector<float> batch(size_t(2 * bins * T), 0.0f);
  for (int64_t r = 0; r < bins; ++r) {
    std::copy_n(mel29.data.begin() + r * short_len, short_len, batch.begin() + r * T);
    // Frame 29 stays zero and frames 30 to 39 become 5. The last valid output of stage one, frame
    // 14, reads inputs 27 to 29, and in its own run frame 29 is zero padding. Output 15 reads 29
    // to 31 and turns loud; stage two's frame 7 reads 13 to 15, so only the mask on stage one
    // keeps it out.
    std::fill(batch.begin() + r * T + short_len + 1, batch.begin() + (r + 1) * T, 5.0f);
    std::copy_n(mel40.data.begin() + r * T, T, batch.begin() + (bins + r) * T);
  }
  // Valid frames per input and stage, from halving with rounding up: 29 gives 15, 8 and 4, and 40
  // gives 20, 10 and 5.
  const int64_t lengths[2][3] = {{15, 8, 4}, {20, 10, 5}};
  for (int32_t slice : {0, 1, 2}) {
    SCOPED_TRACE("slice=" + std::to_string(slice));
    GraphRun run;
    PreEncodeMasks masks;
    PreEncodeConfig bsw = sw;
    bsw.slice_frames = slice;
    ggml_tensor* out =
        pre_encode(run.ctx(), plain_pre_encode_weights(run), run.input_f32(batch, {T, bins, 1, 2}), bsw, nullptr, "test", &masks);
    ASSERT_NE(out, nullptr);
    // The builder creates the mask tensors and hands them back here; the caller has to fill them
    // before compute. The extent masks stay null because extent_masks was not switched on.
    ASSERT_TRUE(masks.valid_s1 && masks.valid_s2 && masks.valid_s3);
    EXPECT_EQ(masks.extent_s2, nullptr);
    ggml_tensor* stages[3] = {masks.valid_s1, masks.valid_s2, masks.valid_s3};
    for (int k = 0; k < 3; ++k) {
      // The mask covers the padded length of the stage, 20, 10 or 5, for both inputs; the ones
      // come first in each input's row and the rest stays zero.
      const int64_t n = stages[k]->ne[1];
      std::vector<float> m(size_t(2 * n), 0.0f);
      for (int u = 0; u < 2; ++u) std::fill_n(m.begin() + u * n, lengths[u][k], 1.0f);
      run.set(stages[k], m.data(), m.size() * sizeof(float));
    }
    ASSERT_TRUE(run.compute({out}));
    const std::vector<float> got = run.read(out);
    const int64_t d = out->ne[0], frames = out->ne[1];
    ASSERT_EQ(frames, 5);
    for (int u = 0; u < 2; ++u) {
      // Each input takes 5 output frames in the batch, but only its valid ones are compared: the
      // first 4 for the short input, all 5 for the other.
      const std::vector<float> mine(got.begin() + u * d * frames, got.begin() + (u * frames + lengths[u][2]) * d);
      EXPECT_EQ(mine, single[size_t(u)]) << "input " << u;
    }
  }
}

// Builds graphs without computing them. The biases are not set in this test, so it also shows that
// the builder accepts weights without them.
TEST(ConformerPreEncode, MasksAreCreatedAsInputsAndAWrongOutputWidthIsRefused) {
  const auto& f = pre_fixture();
  GraphRun run;
  PreEncodeWeights w;
  auto g = [&](const std::string& k) { return run.weight(f.at(k)); };
  w.conv0_w = g("w.conv0_w"), w.conv2_w = g("w.conv2_w"), w.conv3_w = g("w.conv3_w");
  w.conv5_w = g("w.conv5_w"), w.conv6_w = g("w.conv6_w");
  w.out_w = g("plain.out_w");
  PreEncodeMasks masks;
  PreEncodeConfig sw;
  sw.extent_masks = true;
  ggml_tensor* out = pre_encode(run.ctx(), w, run.input(f.at("plain.mel37")), sw, nullptr, nullptr, &masks);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(masks.valid_s1 && masks.valid_s2 && masks.valid_s3 && masks.extent_s2 && masks.extent_s3);
  // With no prefix given, the mask names begin with "pre_encode".
  EXPECT_STREQ(masks.extent_s3->name, "pre_encode.extent_mask.s3");
  // 37 input frames leave 19 after the first stage and 5 after the third, and the masks have to be
  // as long as the stage they belong to.
  EXPECT_EQ(masks.valid_s1->ne[1], 19);
  EXPECT_EQ(masks.extent_s3->ne[1], 5);
  // 128 bins leave 16 after three stages: an output linear for 16 bins of 3 channels
  // fits, one for 15 does not.
  ggml_tensor* mel128 = run.input_empty(GGML_TYPE_F32, {20, 128, 1, 1});
  w.out_w = run.weight(Array{{48, 8}, std::vector<float>(48 * 8)});
  // This build must succeed, so the refusal below can only come from the changed output linear: 16
  // bins of 3 channels are 48 inputs, and 15 bins would be 45.
  EXPECT_NE(pre_encode(run.ctx(), w, mel128, PreEncodeConfig{}, nullptr, nullptr, nullptr), nullptr);
  w.out_w = run.weight(Array{{45, 8}, std::vector<float>(45 * 8)});
  parlivo::test::LogCapture log;
  EXPECT_EQ(pre_encode(run.ctx(), w, mel128, PreEncodeConfig{}, nullptr, "canary", nullptr), nullptr);
  EXPECT_TRUE(log.contains("canary encoder: pre_encode_in mismatch: F'*C=48 but out_w expects 45")) << log.dump();
}

// Checks how the two environment variables and the backend name combine. With neither variable
// set, the name decides; a variable that is set overrides it in either direction.
TEST(ConformerSwitches, DirectPointwiseAndEnvSwitch) {
  struct Case {
    const char* force;
    const char* disable;
    const char* backend;
    bool want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "CPU", true},
      {nullptr, nullptr, "Vulkan0", false},
      {"1", nullptr, "Vulkan0", true},
      {nullptr, "1", "CPU", false},
      {nullptr, "0", "CPU", true},  // a leading 0 counts as unset
      {nullptr, nullptr, nullptr, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.backend ? tc.backend : "(null)"));
    // Each pass sets or removes both variables, so no case inherits a value from the one before or
    // from the shell that started the tests.
    tc.force ? setenv("SONARO_CONV_DIRECT_PW", tc.force, 1) : unsetenv("SONARO_CONV_DIRECT_PW");
    tc.disable ? setenv("SONARO_CONV_NO_DIRECT_PW", tc.disable, 1) : unsetenv("SONARO_CONV_NO_DIRECT_PW");
    EXPECT_EQ(sonaro::use_direct_pointwise(tc.backend), tc.want);
    // With a default of false, env_switch can be true only through the force variable, so the
    // disabling cases have to give false here as well.
    EXPECT_EQ(sonaro::env_switch("SONARO_CONV_DIRECT_PW", "SONARO_CONV_NO_DIRECT_PW", false), tc.force != nullptr);
  }
  // The environment is shared by the whole process, so both variables are removed before other
  // tests build graphs.
  unsetenv("SONARO_CONV_DIRECT_PW");
  unsetenv("SONARO_CONV_NO_DIRECT_PW");
}

}  // namespace

namespace {

// The relative positions can be given in two ways: one table row per distance, or one per pair of
// query and key. Both must match the same reference.
TEST(ShawBlockAttention, RowIndexAndPairIndexFormsMatchReference) {
  static const auto f = blocks_test::load_fixture("shaw.bin");
  // Three blocks of 4 hold 12 frames for an input of 10, so 2 zero frames fill up the last block.
  const int heads = 2, head = 4, block = 4, blocks = 3, t = 10, max_pos = 5;
  for (bool rows : {true, false}) {
    SCOPED_TRACE(rows ? "row index" : "pair index");
    GraphRun run;
    sonaro::granite_conformer::ShawAttnWeights w;
    auto g = [&](const char* k) { return run.weight(f.at(std::string("w.") + k)); };
    w.norm_w = g("norm_w"), w.norm_b = g("norm_b"), w.q_w = g("q_w"), w.kv_w = g("kv_w");
    w.rel_pos = g("rel_pos"), w.out_w = g("out_w"), w.out_b = g("out_b");
    ggml_tensor* zero = run.input_f32(std::vector<float>(8 * 2), {8, 2, 1});
    ggml_tensor* row_index = nullptr;
    ggml_tensor* pair_index = nullptr;
    if (rows) {
      std::vector<int32_t> idx;
      // One entry per distance, from the largest down: 5 + 3 = 8 for k = 0 to 5 - 3 = 2 for k = 6,
      // so a block of 4 needs 7 entries.
      for (int k = 0; k < 2 * block - 1; ++k) idx.push_back(max_pos + (block - 1 - k));
      row_index = run.input_i32(idx, {2 * block - 1});
    } else {
      // The same table rows written out for each pair: query 0 reads rows 5, 4, 3, 2 and query 3
      // reads rows 8, 7, 6, 5. Keys are innermost.
      std::vector<int32_t> idx;
      for (int q = 0; q < block; ++q)
        for (int k = 0; k < block; ++k) idx.push_back(max_pos + q - k);
      pair_index = run.input_i32(idx, {block, block});
    }
    // Exactly one of the two index tensors is set, and that selects the form inside the function.
    ggml_tensor* out = sonaro::granite_conformer::shaw_block_attn(run.ctx(), run.input(f.at("x")), zero, pair_index,
                                                                  run.input(f.at("mask")), w, heads, head, block,
                                                                  blocks, t, 1e-5f, row_index);
    ASSERT_NE(out, nullptr);
    // The two frames that filled up the last block must be cut off again.
    EXPECT_EQ(out->ne[1], t);
    ASSERT_TRUE(run.compute({out}));
    expect_close(run.read(out), f.at("out"), 2e-5, "shaw");
  }
}

// Blocks long enough that the row form takes its blocks a few at a time (a group of
// three and a group of one here) must give what the pair form gives in one product.
TEST(ShawBlockAttention, RowFormInGroupsOfBlocksEqualsPairForm) {
  // Four blocks of 200 hold 800 frames for an input of 750, which leaves 50 padded ones. Distances
  // reach 199 either way, so the indices run from 1 to 399 and stay inside a table of 401 rows.
  const int hidden = 16, heads = 8, head = 2, block = 200, blocks = 4, t = 750, max_pos = 200;
  auto values = [](size_t n, float scale, float phase) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * std::sin(phase + 0.731f * float(i));
    return v;
  };
  std::vector<std::vector<float>> outs;
  for (bool rows : {true, false}) {
    SCOPED_TRACE(rows ? "row index" : "pair index");
    GraphRun run;
    sonaro::granite_conformer::ShawAttnWeights w;
    w.q_w = run.weight(Array{{hidden, heads * head}, values(size_t(hidden) * heads * head, 0.3f, 0.1f)});
    w.kv_w = run.weight(Array{{hidden, 2 * heads * head}, values(size_t(hidden) * 2 * heads * head, 0.3f, 0.7f)});
    w.rel_pos = run.weight(Array{{head, 2 * max_pos + 1}, values(size_t(head) * (2 * max_pos + 1), 0.5f, 1.3f)});
    w.out_w = run.weight(Array{{heads * head, hidden}, values(size_t(heads) * head * hidden, 0.3f, 2.1f)});
    ggml_tensor* zero = run.input_f32(std::vector<float>(size_t(hidden) * (block * blocks - t)),
                                      {hidden, block * blocks - t, 1});
    std::vector<float> mask(size_t(block) * block * blocks, 0.0f);
    // The last block starts at frame 600, so its keys from 750 - 600 = 150 on are padding. They
    // get a huge negative score for every query, while all other entries stay 0 and change
    // nothing.
    for (int q = 0; q < block; ++q)  // the last block's padded keys
      for (int k = t - block * (blocks - 1); k < block; ++k) mask[(size_t(blocks - 1) * block + q) * block + k] = -1e30f;
    ggml_tensor* row_index = nullptr;
    ggml_tensor* pair_index = nullptr;
    std::vector<int32_t> idx;
    if (rows) {
      for (int k = 0; k < 2 * block - 1; ++k) idx.push_back(max_pos + (block - 1 - k));
      row_index = run.input_i32(idx, {2 * block - 1});
    } else {
      for (int q = 0; q < block; ++q)
        for (int k = 0; k < block; ++k) idx.push_back(max_pos + q - k);
      pair_index = run.input_i32(idx, {block, block});
    }
    ggml_tensor* out = sonaro::granite_conformer::shaw_block_attn(
        run.ctx(), run.input_f32(values(size_t(hidden) * t, 1.0f, 0.0f), {hidden, t, 1}), zero, pair_index,
        run.input_f32(mask, {block, block, blocks}), w, heads, head, block, blocks, t, 1e-5f, row_index);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(run.compute({out}));
    outs.push_back(run.read(out));
  }
  // The pair form serves as the expected value; it is the second pass of the loop, so the order of
  // the list above matters.
  expect_close(outs[0], outs[1], 1e-5, "grouped row form");
}

TEST(ShawBlockAttention, MissingZeroPadIsRefused) {
  static const auto f = blocks_test::load_fixture("shaw.bin");
  GraphRun run;
  sonaro::granite_conformer::ShawAttnWeights w;
  auto g = [&](const char* k) { return run.weight(f.at(std::string("w.") + k)); };
  w.norm_w = g("norm_w"), w.q_w = g("q_w"), w.kv_w = g("kv_w"), w.rel_pos = g("rel_pos"), w.out_w = g("out_w");
  // Seven rows is the right count for a block of 4, and each index is valid, so the missing zero
  // frames are the only thing left to refuse: the blocks hold 12 frames and the input has 10.
  ggml_tensor* rows = run.input_i32(std::vector<int32_t>(7, 5), {7});
  parlivo::test::LogCapture log;
  EXPECT_EQ(sonaro::granite_conformer::shaw_block_attn(run.ctx(), run.input(f.at("x")), nullptr, nullptr,
                                                       run.input(f.at("mask")), w, 2, 4, 4, 3, 10, 1e-5f, rows),
            nullptr);
  EXPECT_TRUE(log.contains("granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc")) << log.dump();
}

}  // namespace

namespace {

// Plain loops as the reference for the 1-D convolution helper.
std::vector<float> conv1d_loops(const std::vector<float>& k, const std::vector<float>& x, int kw, int cin, int cout,
                                int len, int batch, int stride, int pad, int dil) {
  // The usual length of a dilated convolution, rounded down. With 11 frames, kernel 3, stride 2,
  // padding 2 and dilation 2 it is (11 + 4 - 4 - 1) / 2 + 1 = 6.
  const int out_len = (len + 2 * pad - dil * (kw - 1) - 1) / stride + 1;
  std::vector<float> y(size_t(out_len) * cout * batch);
  for (int b = 0; b < batch; ++b)
    for (int o = 0; o < cout; ++o)
      for (int t = 0; t < out_len; ++t) {
        double s = 0;
        for (int c = 0; c < cin; ++c)
          for (int j = 0; j < kw; ++j) {
            // Position in the input before padding. In the example of 11 frames the first output
            // starts at -2 and the last one ends at 10 - 2 + 4 = 12; both lie outside and are
            // skipped, which equals padding with zeros.
            const int at = t * stride - pad + j * dil;
            if (at >= 0 && at < len) s += double(k[(o * cin + c) * kw + j]) * x[(b * cin + c) * len + at];
          }
        y[(size_t(b) * cout + o) * out_len + t] = float(s);
      }
  return y;
}

TEST(GraphOps, Conv1dIm2colForOneAndSeveralSequences) {
  const int kw = 3, cin = 4, cout = 5, len = 11, stride = 2, pad = 2, dil = 2;
  for (int batch : {1, 3}) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
      SCOPED_TRACE(std::to_string(batch) + (type == GGML_TYPE_F16 ? " sequences, F16 kernel" : " sequences"));
      std::vector<float> k(kw * cin * cout), x(size_t(len) * cin * batch);
      // The remainder is turned into an int before 5 is subtracted, as an unsigned value would
      // wrap around. The results are multiples of 1/8 from -5/8 to 5/8, which F16 holds exactly,
      // so one reference serves both kernel types.
      for (size_t i = 0; i < k.size(); ++i) k[i] = float(int(i * 7 % 11) - 5) / 8.0f;
      for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i * 5 % 13) - 6) / 4.0f;
      GraphRun run;
      ggml_tensor* out = sonaro::conv1d_im2col(run.ctx(), run.weight(Array{{kw, cin, cout}, k}, type),
                                               run.input_f32(x, {len, cin, batch}), stride, pad, dil);
      ASSERT_NE(out, nullptr);
      const int out_len = (len + 2 * pad - dil * (kw - 1) - 1) / stride + 1;
      EXPECT_EQ(out->ne[0], out_len);
      EXPECT_EQ(out->ne[1], cout);
      EXPECT_EQ(out->ne[2], batch);
      ASSERT_TRUE(run.compute({out}));
      expect_close(run.read(out), conv1d_loops(k, x, kw, cin, cout, len, batch, stride, pad, dil),
                   type == GGML_TYPE_F16 ? 2e-3 : 1e-6, "conv1d");
    }
  }
}

// The channels-first form gives the same values transposed, for shapes whose product
// takes the tiled path (16 output channels, K x C_in a multiple of 16) and shapes that
// do not; several sequences are refused.
TEST(GraphOps, Conv1dChannelsFirstIsTheTransposedConvolution) {
  // Kernel width times input channels is 12, 16 and 15, so only the second case meets the
  // condition of the tiled path; the first also has dilation and the last stride 1.
  const struct {
    int kw, cin, cout, len, stride, pad, dil;
  } cases[] = {{3, 4, 5, 11, 2, 2, 2}, {16, 1, 16, 70, 3, 0, 1}, {5, 3, 8, 9, 1, 1, 1}};
  for (const auto& c : cases) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
      SCOPED_TRACE("kernel " + std::to_string(c.kw) + "x" + std::to_string(c.cin) + "x" + std::to_string(c.cout) +
                   (type == GGML_TYPE_F16 ? ", F16" : ", F32"));
      std::vector<float> k(size_t(c.kw) * c.cin * c.cout), x(size_t(c.len) * c.cin);
      for (size_t i = 0; i < k.size(); ++i) k[i] = float(int(i * 7 % 11) - 5) / 8.0f;
      for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i * 5 % 13) - 6) / 4.0f;
      GraphRun run;
      ggml_tensor* out = sonaro::conv1d_channels_first(run.ctx(), run.weight(Array{{c.kw, c.cin, c.cout}, k}, type),
                                                       run.input_f32(x, {c.len, c.cin}), c.stride, c.pad, c.dil);
      ASSERT_NE(out, nullptr);
      const int out_len = (c.len + 2 * c.pad - c.dil * (c.kw - 1) - 1) / c.stride + 1;
      EXPECT_EQ(out->ne[0], c.cout);
      EXPECT_EQ(out->ne[1], out_len);
      ASSERT_TRUE(run.compute({out}));
      const std::vector<float> ref = conv1d_loops(k, x, c.kw, c.cin, c.cout, c.len, 1, c.stride, c.pad, c.dil);
      std::vector<float> transposed(ref.size());
      // The loops give time innermost, the helper gives channels innermost, so the reference is
      // rearranged and the output itself is compared as it is.
      for (int o = 0; o < c.cout; ++o)
        for (int t = 0; t < out_len; ++t) transposed[size_t(t) * c.cout + o] = ref[size_t(o) * out_len + t];
      expect_close(run.read(out), transposed, type == GGML_TYPE_F16 ? 2e-3 : 1e-5, "conv1d_channels_first");
    }
  }
  GraphRun run;
  parlivo::test::LogCapture log;
  // The input holds three sequences of 10 frames and 2 channels. Its kernel fits, so the refusal
  // is about the number of sequences alone.
  EXPECT_EQ(sonaro::conv1d_channels_first(run.ctx(), run.weight(Array{{3, 2, 4}, std::vector<float>(24, 1.0f)}),
                                          run.input_f32(std::vector<float>(60, 1.0f), {10, 2, 3}), 1, 0, 1),
            nullptr);
  EXPECT_TRUE(log.contains("conv1d_channels_first: one sequence expected, got 3")) << log.dump();
}

// Widened rows are ggml_pad's of the contiguous tensor to the bit, over the workers'
// shares of the rows: a permuted view of heads, a plain tensor, one long row and a
// width equal to the rows' (a copy); other types and narrower widths are refused.
TEST(GraphOps, WidenRowsIsThePaddedCopyOfAnyView) {
  const struct {
    int64_t ne0, ne1, ne2;
    bool permuted;
    int64_t width;
  } cases[] = {{36, 8, 13, true, 48}, {36, 5, 3, false, 40}, {1001, 1, 1, false, 1002}, {16, 7, 2, true, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ne0) + " x " + std::to_string(c.ne1) + " x " + std::to_string(c.ne2) + " to " +
                 std::to_string(c.width) + (c.permuted ? ", permuted" : ""));
    std::vector<float> x(size_t(c.ne0 * c.ne1 * c.ne2));
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i * 7 % 23) - 11) / 3.0f;
    GraphRun run;
    ggml_tensor* in = run.input_f32(x, {c.ne0, c.ne1, c.ne2});
    // Swapping axes 1 and 2 keeps every row of ne0 values in one piece but leaves the rows out of
    // order in memory, as attention heads are after a split.
    if (c.permuted) in = ggml_permute(run.ctx(), in, 0, 2, 1, 3);
    ggml_tensor* got = sonaro::widen_rows(run.ctx(), in, c.width);
    ASSERT_NE(got, nullptr);
    // ggml_pad adds zeros at the end of each row, so the expected tensor fixes both the copied
    // values and the filling. For equal widths it adds nothing.
    ggml_tensor* want = ggml_pad(run.ctx(), ggml_cont(run.ctx(), in), int(c.width - c.ne0), 0, 0, 0);
    ASSERT_TRUE(run.compute({got, want}, 3));
    for (int d = 0; d < 4; ++d) EXPECT_EQ(got->ne[d], want->ne[d]) << "extent " << d;
    const std::vector<float> a = run.read(got), b = run.read(want);
    ASSERT_EQ(a.size(), b.size());
    // Comparing bytes is stricter than comparing floats, since it also tells 0 from -0.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  }
  GraphRun run;
  ggml_tensor* half = run.input_f16(std::vector<float>(12, 1.0f), {4, 3});
  EXPECT_EQ(sonaro::widen_rows(run.ctx(), half, 8), nullptr);
  EXPECT_EQ(sonaro::widen_rows(run.ctx(), run.input_f32(std::vector<float>(12, 1.0f), {4, 3}), 3), nullptr);
}

}  // namespace

namespace {

// A granite block whose last matrix of every module is zero, so that each module adds
// only its output bias: the result shows the residual wiring (the halved feed-forward
// steps, the pooled residual of a subsampling block) against a few host lines, while
// every inner weight still has to fit.
struct GraniteBlockRig {
  // The sizes depend on each other: 2 heads of 4 give the width of 8 that the attention output
  // reads, the gate needs 2 * 6 = 12 rows, and positions up to 5 need a table of 11 rows.
  static constexpr int kHidden = 8, kHeads = 2, kHead = 4, kContext = 4, kConv = 6, kFf = 12, kMaxPos = 5;
  GraphRun run;
  sonaro::granite_conformer::BlockWeights w;
  // Copies of the weights that still affect the result: the four output biases and the scale and
  // shift of the last norm. expected() computes from these and nothing else.
  std::vector<float> b_ff1, b_att, b_conv, b_ff2, n_w, n_b;
  uint32_t state = 7;

  // A small generator whose 32 bit state wraps around by design. The upper 24 bits fit a float
  // exactly, so the result lies in [-0.5, 0.5). From the seed 7 the first state is 1025555898,
  // which gives about -0.261. Every draw advances the state, so adding or moving one changes all
  // values after it.
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  std::vector<float> values(size_t n, float scale = 1.0f) {
    std::vector<float> v(n);
    for (float& x : v) x = next() * scale;
    return v;
  }
  ggml_tensor* tensor(const std::vector<float>& v, std::vector<int64_t> ne) { return run.weight(Array{ne, v}); }
  ggml_tensor* random(std::vector<int64_t> ne) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    return tensor(values(n), ne);
  }
  // Reads exactly two extents, so it serves matrices only.
  ggml_tensor* zeros(std::vector<int64_t> ne) { return tensor(std::vector<float>(ne[0] * ne[1]), ne); }

  // The defaults make a block that fits. The two parameters exist for the refusal test, which asks
  // for an even kernel or an odd number of gated rows.
  explicit GraniteBlockRig(int kernel = 3, int pointwise1_rows = 2 * kConv) {
    const int D = kHidden;
    b_ff1 = values(D), b_att = values(D), b_conv = values(D), b_ff2 = values(D), n_w = values(D), n_b = values(D);
    // Moves the norm's scale to [0.5, 1.5), so that no channel is scaled close to zero, where
    // errors in it would disappear.
    for (float& v : n_w) v += 1.0f;
    w.norm_ff1_w = random({D}), w.norm_ff1_b = random({D});
    w.ff1_linear1_w = random({D, kFf}), w.ff1_linear1_b = random({kFf});
    // The first of the four zero matrices: whatever the layers before it compute, the module adds
    // just its bias. A random matrix here would make expected() wrong.
    w.ff1_linear2_w = zeros({kFf, D}), w.ff1_linear2_b = tensor(b_ff1, {D});
    w.norm_attn_w = random({D}), w.norm_attn_b = random({D});
    w.attn_q_w = random({D, kHeads * kHead}), w.attn_kv_w = random({D, 2 * kHeads * kHead});
    w.attn_rel_pos_w = random({kHead, 2 * kMaxPos + 1});
    w.attn_out_w = zeros({kHeads * kHead, D}), w.attn_out_b = tensor(b_att, {D});
    w.norm_conv_w = random({D}), w.norm_conv_b = random({D});
    w.pointwise1_w = random({D, pointwise1_rows}), w.pointwise1_b = random({pointwise1_rows});
    w.depthwise_w = random({kernel, 1, kConv});
    w.bn_scale = random({kConv}), w.bn_shift = random({kConv});
    w.pointwise2_w = zeros({kConv, D}), w.pointwise2_b = tensor(b_conv, {D});
    w.norm_ff2_w = random({D}), w.norm_ff2_b = random({D});
    w.ff2_linear1_w = random({D, kFf}), w.ff2_linear1_b = random({kFf});
    w.ff2_linear2_w = zeros({kFf, D}), w.ff2_linear2_b = tensor(b_ff2, {D});
    w.norm_out_w = tensor(n_w, {D}), w.norm_out_b = tensor(n_b, {D});
  }

  sonaro::granite_conformer::BlockPlan plan(int length, bool subsample) {
    sonaro::granite_conformer::BlockPlan p;
    p.n_heads = kHeads;
    p.head_dim = kHead;
    p.context = kContext;
    // Rounds up to whole blocks: 8 frames need 2, and 6 frames also need 2, with 2 frames left
    // over.
    p.n_blocks = (length + kContext - 1) / kContext;
    p.length = length;
    p.subsample = subsample;
    const int extra = p.n_blocks * kContext - length;
    // The zero frames are created only when the last block is not full, so for whole blocks the
    // plan carries none.
    if (extra > 0) p.zero_pad = run.input_f32(std::vector<float>(size_t(kHidden) * extra), {kHidden, extra, 1});
    // All zeros, so no key is masked. The attention's output matrix is zero as well, so padded
    // keys cannot reach the result.
    p.pad_mask = run.input_f32(std::vector<float>(size_t(kContext) * kContext * p.n_blocks),
                               {kContext, kContext, p.n_blocks});
    std::vector<int32_t> rows;
    // Table rows for a block of 4 from the largest distance to the smallest: 8, 7, 6, 5, 4, 3, 2.
    for (int k = 0; k < 2 * kContext - 1; ++k) rows.push_back(kMaxPos + (kContext - 1 - k));
    p.pos_rows = run.input_i32(rows, {2 * kContext - 1});
    return p;
  }

  // The expected output for input x [hidden, length].
  std::vector<float> expected(const std::vector<float>& x, int length, bool subsample) const {
    // The division rounds down, so 7 frames give 3 outputs and the last frame is left out.
    const int D = kHidden, out_len = subsample ? length / 2 : length;
    // The residual before the convolution module: the first feed-forward step counts half, the
    // attention fully.
    auto x2 = [&](int t, int i) { return x[size_t(t) * D + i] + 0.5f * b_ff1[i] + b_att[i]; };
    std::vector<float> out(size_t(out_len) * D);
    for (int t = 0; t < out_len; ++t) {
      double row[kHidden], mean = 0.0, var = 0.0;
      for (int i = 0; i < D; ++i) {
        // When subsampling, the residual is the mean of each pair of frames. The convolution's own
        // output is the same bias in every frame, so it can be added after pooling.
        const double r = subsample ? 0.5 * (x2(2 * t, i) + x2(2 * t + 1, i)) : x2(t, i);
        row[i] = r + b_conv[i] + 0.5 * b_ff2[i];
        mean += row[i] / D;
      }
      // The final norm uses the variance divided by the width, not by the width minus one, and
      // adds 1e-5 under the root as the builder is expected to do.
      for (int i = 0; i < D; ++i) var += (row[i] - mean) * (row[i] - mean) / D;
      for (int i = 0; i < D; ++i)
        out[size_t(t) * D + i] = static_cast<float>((row[i] - mean) / std::sqrt(var + 1e-5) * n_w[i] + n_b[i]);
    }
    return out;
  }
};

TEST(GraniteBlock, ResidualWiringWithAndWithoutSubsampling) {
  struct Case {
    int length;
    bool subsample;
  };
  // Whole and partial attention blocks; an odd length drops the unpaired last frame.
  const Case cases[] = {{8, false}, {6, false}, {8, true}, {7, true}, {2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.subsample ? " subsampled" : ""));
    GraniteBlockRig rig;
    // The input is drawn from the rig's generator after its weights; a scale of 2 spreads it over
    // [-1, 1), so it is clearly larger than the norm's 1e-5.
    const std::vector<float> x = rig.values(size_t(GraniteBlockRig::kHidden) * c.length, 2.0f);
    sonaro::granite_conformer::BlockStages st;
    ggml_tensor* out = sonaro::granite_conformer::build_block(
        rig.run.ctx(), rig.run.input_f32(x, {GraniteBlockRig::kHidden, c.length, 1}), rig.w,
        rig.plan(c.length, c.subsample), &st);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[1], c.subsample ? c.length / 2 : c.length);
    // The stage tensors are only checked for being set; their values show up in the output.
    for (ggml_tensor* t : {st.post_ff1, st.post_attn, st.post_conv, st.post_ff2}) EXPECT_NE(t, nullptr);
    ASSERT_TRUE(rig.run.compute({out}));
    expect_close(rig.run.read(out), rig.expected(x, c.length, c.subsample), 1e-4, "granite block");
  }
}

TEST(GraniteBlock, ShapesThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    int kernel, pointwise1_rows, length, planned;
    bool subsample, bad_frame_mask;
    const char* message;
  };
  // One mismatch per case, with a part of the message that names it. Two cases share the
  // convolution module's message, and the kernel number in it tells them apart.
  const Case cases[] = {
      {"length unlike the plan", 3, 12, 6, 7, false, false, "input of 6 frames for a block planned at 7"},
      {"one frame to subsample", 3, 12, 1, 1, true, false, "subsampling needs 2 or more"},
      {"odd gated width", 3, 11, 6, 6, false, false, "convolution weights do not fit width 8"},
      {"even kernel", 4, 12, 6, 6, false, false, "convolution module of width 6 and kernel 4 does not fit"},
      {"frame mask of another length", 3, 12, 6, 6, false, true, "convolution module of width 6 and kernel 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraniteBlockRig rig(c.kernel, c.pointwise1_rows);
    sonaro::granite_conformer::BlockPlan plan = rig.plan(c.length, c.subsample);
    // The plan is made for the real length and only then given the planned one, so its other
    // tensors still fit the input. In the first case 6 and 7 frames both need 2 blocks, which
    // leaves the length as the only difference.
    plan.length = c.planned;
    // Five mask frames for an input of 6; the weights in this case all fit, so the mask alone has
    // to cause the refusal.
    if (c.bad_frame_mask) plan.frame_mask = rig.run.input_f32(std::vector<float>(5, 1.0f), {1, 5, 1});
    const std::vector<float> x(size_t(GraniteBlockRig::kHidden) * c.length, 0.5f);
    parlivo::test::LogCapture log;
    EXPECT_EQ(sonaro::granite_conformer::build_block(rig.run.ctx(),
                                                     rig.run.input_f32(x, {GraniteBlockRig::kHidden, c.length, 1}),
                                                     rig.w, plan),
              nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

}  // namespace
