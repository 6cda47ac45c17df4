// The parakeet encoder: the attention geometry each context and length calls for, the
// two mask fillers, the graph against a float64 reference under full, blocked and
// banded attention (with the first transducer step and the CTC head), and graphs
// that refuse their input.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>

#include "arch/parakeet/encoder.h"
#include "parakeet_helper.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"

namespace parlivo::test {
namespace {

using sonaro::parakeet::AttentionGeometry;
using sonaro::parakeet::ParakeetHParams;

// Tests the encoder from the choice of attention to the finished graph. The first tests need no
// model: they compare choose_geometry with a table and read the masks back as sets of visible
// keys. The reference test loads a model filled from a fixture, builds, allocates, uploads and
// computes the graph in that order, and compares intermediate and final tensors within a tolerance
// set by the weight type. It then feeds the fixture's own encoder output to the decoder heads. The
// last test passes unusable input and expects a null graph with a log message.
ParakeetHParams contexts(int style, int left, int right) {
  ParakeetHParams hp;
  hp.att_context_style = style;
  hp.att_context_left = left;
  hp.att_context_right = right;
  return hp;
}

// Full and square-chunk attention need 2T - 1 relative positions, the first being T - 1. Banded
// needs left + right + 1, starting at left. Blocked needs window + chunk - 1, starting at left +
// chunk - 1: 256/256 with chunks of 128 has a window of 256 + 128 + 256 = 640, 767 positions and a
// first of 383.
TEST(ParakeetGeometry, EachContextAndLength) {
  struct Case {
    const char *what;
    ParakeetHParams hp;
    int64_t T;
    AttentionGeometry::Kind kind;
    int positions, first, chunk, window, left;
  };
  using G = AttentionGeometry;
  // The cases sit on both sides of each switch. Chunked 70/1 has a window of 72 and changes to
  // blocks above 12 * 72 = 864 frames. 256/256 stays full up to 257 frames, where no two frames
  // are more than 256 apart, and 3/3 uses blocks only once the length exceeds its window of 3 + 16
  // + 3 = 22. A left context of 5 in chunks of 2 counts as 4.
  const Case cases[] = {
      {"chunked 70/1 at 12 windows: square chunks", contexts(1, 70, 1), 864, G::kSquareChunks, 1727, 863, 0, 0, -1},
      {"chunked 70/1 beyond 12 windows: blocked", contexts(1, 70, 1), 865, G::kBlocked, 73, 71, 2, 72, -1},
      {"chunked left context rounded down to chunks", contexts(1, 5, 1), 200, G::kBlocked, 7, 5, 2, 6, -1},
      {"256/256 over 600 frames: banded", contexts(0, 256, 256), 600, G::kBanded, 513, 256, 0, 0, 256},
      {"256/256 over 700 frames: blocked windows", contexts(0, 256, 256), 700, G::kBlocked, 767, 383, 128, 640, 256},
      {"256/256 over 200 frames: full", contexts(0, 256, 256), 200, G::kFull, 399, 199, 0, 0, -1},
      {"256/256 over 257 frames: full", contexts(0, 256, 256), 257, G::kFull, 513, 256, 0, 0, -1},
      {"256/256 over 258 frames: banded", contexts(0, 256, 256), 258, G::kBanded, 513, 256, 0, 0, 256},
      {"3/3: smallest block", contexts(0, 3, 3), 23, G::kBlocked, 37, 18, 16, 22, 3},
      {"3/3 just too short for blocks", contexts(0, 3, 3), 22, G::kBanded, 7, 3, 0, 0, 3},
      {"left below right: banded", contexts(0, 2, 40), 500, G::kBanded, 43, 2, 0, 0, 2},
      {"unlimited: full", contexts(0, -1, -1), 50, G::kFull, 99, 49, 0, 0, -1},
      {"one frame", contexts(0, 256, 256), 1, G::kFull, 1, 0, 0, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const AttentionGeometry a = sonaro::parakeet::choose_geometry(c.hp, c.T, false);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.positions, c.positions);
    EXPECT_EQ(a.first_position, c.first);
    EXPECT_EQ(a.chunk, c.chunk);
    EXPECT_EQ(a.window, c.window);
    EXPECT_EQ(a.left, c.left);
  }
  EXPECT_TRUE(sonaro::parakeet::choose_geometry(contexts(0, 256, 256), 200, false).full_attention);
  EXPECT_EQ(sonaro::parakeet::choose_geometry(contexts(2, 70, 13), 100, true).kind, G::kSquareChunks);
}

// The keys each query row of a blocked mask opens.
std::vector<std::set<int>> open_keys(const std::vector<float> &mask, int T, int n, int W, int first_key_of_block0,
                                     int block_step) {
  // Rows are rounded up to whole blocks, so padding rows are reported too.
  std::vector<std::set<int>> out(static_cast<size_t>((T + n - 1) / n * n));
  // A value of 0 means open. Column k of block b stands for key b * block_step +
  // first_key_of_block0 + k; with a step of 4 and a first key of -1, column 0 of block 1 is key 3.
  for (size_t q = 0; q < out.size(); ++q)
    for (int k = 0; k < W; ++k)
      if (mask[q * W + k] == 0.0f) out[q].insert(static_cast<int>(q / n) * block_step + first_key_of_block0 + k);
  return out;
}

TEST(ParakeetMasks, WindowAndChunkFillers) {
  {
    // V 5, T 8, blocks of 4, left 1, right 1.
    std::vector<float> m(6 * 4 * 2, 1.0f);
    // Each block sees 1 + 4 + 1 = 6 keys. Row 4 opens keys 3 and 4 but not 5, which lies beyond
    // the 5 valid frames. The mask starts out as all ones, so every open cell must have been
    // written by the filler.
    sonaro::parakeet::fill_window_mask(m.data(), 5, 8, 4, 1, 1);
    const auto keys = open_keys(m, 8, 4, 6, -1, 4);
    const std::vector<std::set<int>> want = {{0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4}, {3}, {3}, {3}};
    EXPECT_EQ(keys, want);  // padding rows: only their first column (key 4 - 1)
  }
  {
    // Chunks of 2 with one chunk of left context over 6 frames.
    std::vector<float> m(4 * 2 * 3, 1.0f);
    // Each chunk sees its own 2 keys and the 2 before them. For chunk 0 the earlier ones would be
    // keys -2 and -1, which do not exist and have to stay closed.
    sonaro::parakeet::fill_chunked_mask(m.data(), 6, 6, 2, 1);
    const auto keys = open_keys(m, 6, 2, 4, -2, 2);
    const std::vector<std::set<int>> want = {{0, 1}, {0, 1}, {0, 1, 2, 3}, {0, 1, 2, 3}, {2, 3, 4, 5}, {2, 3, 4, 5}};
    EXPECT_EQ(keys, want);
  }
  {
    // A chunk beyond the valid frames: its rows open only their first column.
    std::vector<float> m(4 * 2 * 3, 1.0f);
    sonaro::parakeet::fill_chunked_mask(m.data(), 3, 6, 2, 1);
    const auto keys = open_keys(m, 6, 2, 4, -2, 2);
    // Row 2 is valid and sees keys 0 to 2. Row 3 shares its chunk but is padding, so it opens only
    // column 0, which is key 0; rows 4 and 5 open column 0 of the next chunk, key 2. No row is
    // left entirely closed.
    const std::vector<std::set<int>> want = {{0, 1}, {0, 1}, {0, 1, 2}, {0}, {2}, {2}};
    EXPECT_EQ(keys, want);
  }
  std::vector<float> sq;
  sonaro::parakeet::fill_square_chunk_mask(sq, 5, 2, 1);
  for (int q = 0; q < 5; ++q)
    for (int k = 0; k < 5; ++k) {
      // For q = 4 the chunk is 2, so keys from 2 up to but not including 6 are open, cut off at 5
      // by the loop. The max keeps the first chunk from starting at a negative key.
      const bool open = k >= std::max(0, q / 2 - 1) * 2 && k < (q / 2 + 1) * 2;
      EXPECT_EQ(sq[static_cast<size_t>(q) * 5 + k] == 0.0f, open) << q << "," << k;
    }
}

using Array = FixtureArray;

std::map<std::string, Array> fixture() {
  return load_reference_fixture("tests/engine/arch/parakeet/fixtures/parakeet_ref.bin");
}

// The description fixes the tensor shapes and types first, then the fixture's arrays are laid over
// it. The TDT and CTC files draw on the same fixture and so can be compared with the same
// reference run.
tools::FileDesc reference_file(const std::map<std::string, Array> &fx, const std::string &head, ggml_type matrix,
                               ggml_type conv) {
  tools::ParakeetDesc d;
  d.head = head;
  d.vocab_size = 40;
  d.matrix_type = matrix;
  d.conv_type = conv;
  tools::FileDesc f = tools::build_parakeet(d);
  fill_from_fixture(f, fx);
  return f;
}

struct Path {
  const char *name;
  ggml_type matrix, conv;
  bool flash;
  // Largest accepted relative error; coarser weight types need more room.
  double tolerance;
};

class ParakeetReference : public ::testing::TestWithParam<Path> {};

TEST_P(ParakeetReference, EncoderUnderEachAttentionAndTheHeads) {
  const Path &path = GetParam();
  const auto fx = fixture();
  ASSERT_FALSE(fx.empty());
  // Set ahead of loading and graph building, so that both run with the variable in place.
  if (!path.flash) setenv("SONARO_NO_FLASH", "1", 1);
  struct Variant {
    const char *name;
    int left, right;
    AttentionGeometry::Kind kind;
  };
  // The contexts are picked to reach each kind: 3/3 gives blocks as soon as the input is longer
  // than 22 frames, while 2/4 stays banded because its left context is smaller than its right.
  for (const Variant &v : {Variant{"full", -1, -1, AttentionGeometry::kFull},
                           Variant{"band33", 3, 3, AttentionGeometry::kBlocked},
                           Variant{"band24", 2, 4, AttentionGeometry::kBanded}}) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    tools::FileDesc f = reference_file(fx, "tdt", path.matrix, path.conv);
    // The full variant leaves the file's own context settings untouched.
    if (v.left >= 0) {
      f.set("stt.parakeet.encoder.att_context_left", static_cast<int32_t>(v.left));
      f.set("stt.parakeet.encoder.att_context_right", static_cast<int32_t>(v.right));
    }
    ModelPtr model;
    ASSERT_EQ(load_parakeet(dir, f, model), SONARO_OK);
    const auto &m = *static_cast<const sonaro::parakeet::ParakeetModel *>(model.get());
    // A copy, because the scheduler takes a pointer to non-const elements and the model is const
    // here.
    std::vector<ggml_backend_t> backends = m.plan.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 8192, false, true);
    // With no_alloc set the context holds only tensor descriptions; the scheduler provides the
    // data memory later.
    ggml_init_params ip{16u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    const Array &mel = fx.at("in.mel");
    const int32_t kv = path.matrix == GGML_TYPE_F32 && !path.flash ? GGML_TYPE_F32 : sonaro::conformer::kAutoKvType;
    sonaro::parakeet::EncoderGraph g = sonaro::parakeet::build_encoder_graph(
        ctx, m.weights, m.hparams, static_cast<int>(mel.ne[0]), kv, m.backend_name.c_str(), nullptr, 1, false, false, 0);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.geometry.kind, v.kind);
    // Marked before allocation. Otherwise the allocator may reuse the memory of these intermediate
    // tensors for later nodes, and they would hold other values when read back.
    for (ggml_tensor *t : {g.pre_encode_out, g.block0[4], g.last_out}) ggml_set_output(t);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    // Inputs can be written only after allocation, when the tensors have memory behind them.
    ggml_backend_tensor_set(g.mel_in, mel.v.data(), 0, mel.v.size() * sizeof(float));
    std::vector<float> pos, freq, mask;
    sonaro::parakeet::upload_encoder_inputs(g, m.hparams, pos, freq, mask);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    const std::string o = std::string("out.") + v.name + ".enc.";
    // The fixture has a single array for this stage, without the variant in its name, because
    // attention has not been applied yet.
    EXPECT_LT(rel_error(read_f32(g.pre_encode_out), fx.at("out.enc.pre_encode")), path.tolerance);
    EXPECT_LT(rel_error(read_f32(g.block0[4]), fx.at(o + "block.0")), path.tolerance);
    EXPECT_LT(rel_error(read_f32(g.last_out), fx.at(o + "block.1")), path.tolerance);
    EXPECT_LT(rel_error(read_f32(g.out), fx.at(o + "final")), path.tolerance);
    ggml_free(ctx);
    ggml_backend_sched_free(sched);
    // The heads read the fixture's full-attention output, so one pass over them is enough.
    if (std::string(v.name) != "full") continue;

    // The heads on the reference encoder output, so that their own error shows.
    const Array &enc = fx.at("out.full.enc.final");
    const sonaro::parakeet::HostDecoderWeights &w = m.decoder;
    sonaro::parakeet::PredictorState in, out;
    // Two layers with 16 zeros each, and -1 in place of a token id: the first predictor step,
    // before anything has been emitted.
    in.h.assign(2, std::vector<float>(16, 0.0f));
    in.c = in.h;
    out = in;
    const float *g0 = sonaro::parakeet::predictor_step(w, -1, in, out);
    for (int l = 0; l < 2; ++l) {
      EXPECT_LT(rel_error(out.h[l], fx.at("out.dec.lstm." + std::to_string(l) + ".h.0")), path.tolerance);
      EXPECT_LT(rel_error(out.c[l], fx.at("out.dec.lstm." + std::to_string(l) + ".c.0")), path.tolerance);
    }
    std::vector<float> proj, pred(static_cast<size_t>(w.J)), logits;
    ASSERT_TRUE(sonaro::parakeet::project_encoder(w, enc.v.data(), 1, 32, 1, proj));
    // Projects the predictor output into the joint space by hand, bias plus matrix times g0, with
    // pred_w stored as J rows of H values. joint_step expects both of its inputs already
    // projected.
    for (int j = 0; j < w.J; ++j) {
      pred[j] = w.pred_b[j];
      for (int k = 0; k < w.H; ++k) pred[j] += w.pred_w[static_cast<size_t>(j) * w.H + k] * g0[k];
    }
    sonaro::parakeet::joint_step(w, proj.data(), pred.data(), logits);
    EXPECT_LT(rel_error(logits, fx.at("out.dec.joint.0")), path.tolerance);
    ModelPtr ctc_model;
    // Stored under another file name because the TDT model's file is in the same directory and
    // that model is still loaded.
    ASSERT_EQ(load_parakeet(dir, reference_file(fx, "ctc", path.matrix, path.conv), ctc_model, "ctc.gguf"), SONARO_OK);
    const auto &cm = *static_cast<const sonaro::parakeet::ParakeetModel *>(ctc_model.get());
    std::vector<float> lp;
    sonaro::parakeet::ctc_log_probs(cm.decoder, enc.v.data(), static_cast<int>(enc.ne[1]), 32, 3, lp);
    EXPECT_LT(rel_error(lp, fx.at("out.dec.ctc.logprobs")), path.tolerance);
  }
  unsetenv("SONARO_NO_FLASH");
}

// Only the F32 path turns flash attention off, and it has the tightest bound. The Q8_0 path keeps
// its convolution weights in F16.
INSTANTIATE_TEST_SUITE_P(Paths, ParakeetReference,
                         ::testing::Values(Path{"F32", GGML_TYPE_F32, GGML_TYPE_F32, false, 1e-3},
                                           Path{"F16", GGML_TYPE_F16, GGML_TYPE_F16, true, 3e-2},
                                           Path{"Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, true, 6e-2}),
                         [](const ::testing::TestParamInfo<Path> &i) { return std::string(i.param.name); });

TEST(ParakeetEncoder, RefusesBadInputWithoutAGraph) {
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(tools::ParakeetDesc{}), model), SONARO_OK);
  const auto &m = *static_cast<const sonaro::parakeet::ParakeetModel *>(model.get());
  ggml_init_params ip{4u << 20, nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  struct Case {
    const char *what;
    int frames;
    // Works on a copy of the loaded hyperparameters, so one case cannot affect the next and the
    // weights stay as loaded.
    std::function<void(ParakeetHParams &)> edit;
    const char *message;
  };
  // 100 mels leave a remainder of 4 when divided by 8, the same factor by which the encoder
  // subsamples.
  const Case cases[] = {
      {"no frames", 0, [](ParakeetHParams &) {}, "invalid arg"},
      {"subsampling by 4", 40, [](ParakeetHParams &h) { h.subsampling_factor = 4; }, "unsupported subsampling_factor=4"},
      {"mels not a multiple of 8", 40, [](ParakeetHParams &h) { h.num_mels = 100; }, "n_mels=100"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ParakeetHParams hp = m.hparams;
    c.edit(hp);
    LogCapture log;
    // The case with 0 frames also passes a null context, so it covers both invalid arguments in
    // one call.
    const auto g = sonaro::parakeet::build_encoder_graph(c.frames ? ctx : nullptr, m.weights, hp, c.frames, 0,
                                                         nullptr, nullptr, 1, false, false, 0);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
  ggml_free(ctx);
}

}  // namespace
}  // namespace parlivo::test
