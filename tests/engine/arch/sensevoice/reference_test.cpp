// The sensevoice encoder graph against a float64 reference
// (tools/reference/sensevoice_ref.py): the features and every dump point of one
// utterance, and of a masked batch of two lengths whose valid rows must match each
// utterance alone. Tight with F32 weights and explicit attention, looser with F16
// and Q8_0 weights.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "arch/sensevoice/graph.h"
#include "arch/sensevoice/model.h"
#include "blocks/sanm.h"
#include "config/switches.h"
#include "ggml-backend.h"
#include "run/batch_drivers.h"
#include "sensevoice_helper.h"
#include "support/reference_fixture.h"
#include "support/stage_compare.h"

namespace parlivo::test {
namespace {

namespace sv = sonaro::sensevoice;
using Fixture = std::map<std::string, FixtureArray>;

// Builds a file description with the asked tensor types, then puts the fixture's arrays stored
// under "w." in place of the generated weights. The logits have one value per vocabulary entry, so
// the 48 has to agree with the fixture.
tools::FileDesc reference_file(const Fixture &fx, ggml_type matrix, ggml_type fsmn) {
  tools::SenseVoiceDesc d;
  d.vocab_size = 48;
  d.matrix_type = matrix;
  d.fsmn_type = fsmn;
  tools::FileDesc f = tools::build_sensevoice(d);
  use_fixture_weights(f, fx, "w.");
  return f;
}

// Rows [0, rows) of utterance `b` of a [width, positions, batch] tensor.
FixtureArray utterance_rows(const std::vector<float> &all, int64_t width, int64_t positions, int b, int64_t rows) {
  FixtureArray out;
  // Positions include padding, so utterance b starts at b * positions * width, while only rows *
  // width values are copied. With width 4, 10 positions, b = 1 and 6 rows, the copy starts at
  // value 40 and ends before 64, which leaves out the 4 padded rows.
  const size_t start = static_cast<size_t>(b * positions * width);
  out.v.assign(all.begin() + static_cast<std::ptrdiff_t>(start),
               all.begin() + static_cast<std::ptrdiff_t>(start + static_cast<size_t>(rows * width)));
  return out;
}

double rel(const std::vector<float> &got, const FixtureArray &want) { return rel_error(got, want); }

struct Points {
  std::vector<std::pair<std::string, ggml_tensor *>> list;
};

// Every dump point of the graph under its reference name, marked as an output.
Points points_of(const sv::EncoderGraph &g) {
  Points p;
  const sonaro::SanmEncoderTaps &e = g.encoder;
  // The list covers 17 tensors: the input features, the prefix embeddings, taps along both encoder
  // stages, and the two outputs.
  for (ggml_tensor *t : {g.features, g.lid_emb, g.event_emo_emb, g.textnorm_emb, g.with_prefix, g.embed_out, e.first,
                         e.enc_first, e.enc_mid, e.enc_last, e.after_norm, e.tp_first, e.tp_mid, e.tp_last, e.tp_norm,
                         g.logits, g.log_probs}) {
    if (t == nullptr) continue;
    // The output flag keeps the scheduler from reusing a tensor's memory for later nodes, so it
    // must be set before allocation. Without it an intermediate point could hold other data by the
    // time it is read back.
    ggml_set_output(t);
    const std::string name = ggml_get_name(t);
    p.list.emplace_back(name == "frontend.fbank.lfr.cmvn.out" ? "frontend.in" : name, t);
  }
  return p;
}

// Owns the scheduler and the context that hold the graph. The tensors in a returned EncoderGraph
// point into both, so a Runner has to outlive each read of its results. The model is held by
// reference and must outlive the Runner.
struct Runner {
  explicit Runner(const sv::SenseVoiceModel &m) : model(m) {
    // The scheduler takes a mutable array of backends, and the model is const here, hence the
    // copy.
    std::vector<ggml_backend_t> b = m.plan.backends;
    sched = ggml_backend_sched_new(b.data(), nullptr, static_cast<int>(b.size()), sv::kGraphNodes, false, true);
    // An 8 MiB context with no_alloc set holds tensor and graph metadata only. The tensor data
    // gets its memory from the scheduler in run().
    ggml_init_params ip{8u << 20, nullptr, true};
    ctx = ggml_init(ip);
  }
  ~Runner() {
    ggml_free(ctx);
    ggml_backend_sched_free(sched);
  }
  // Computes the graph over the packed features of `frames` utterances.
  sv::EncoderGraph run(const std::vector<float> &packed, const std::vector<int> &frames, bool masked, bool flash) {
    int T = 0;
    // The graph is built for the longest utterance, and shorter ones are padded up to T.
    for (int f : frames) T = std::max(T, f);
    const int B = static_cast<int>(frames.size());
    sv::EncoderGraph g = sv::build_encoder_graph(ctx, model.weights, model.hparams, T, B, masked, flash);
    if (g.graph == nullptr) return g;
    // Called here only to flag the outputs before allocation. The tests call it again after the
    // run to get the list.
    points_of(g);
    if (!ggml_backend_sched_alloc_graph(sched, g.graph)) return sv::EncoderGraph{};
    // Inputs can be written only now, because the tensors have no memory until the scheduler has
    // allocated the graph.
    ggml_backend_tensor_set(g.features, packed.data(), 0, packed.size() * sizeof(float));
    // One language row, two event and emotion rows and one normalisation row make the 4 prefix
    // positions that the + 4 below accounts for. The indices have to be those the fixture was
    // computed with.
    const int32_t lid = 0, ev[2] = {1, 2}, tn = 14;
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, 4);
    ggml_backend_tensor_set(g.event_emo_idx, ev, 0, 8);
    ggml_backend_tensor_set(g.textnorm_idx, &tn, 0, 4);
    std::vector<float> pe;
    sonaro::sinusoidal_positions(pe, model.hparams.d_input, T + 4);
    ggml_backend_tensor_set(g.pe, pe.data(), 0, pe.size() * sizeof(float));
    std::vector<int> lengths;
    // The prefix counts as valid positions too. Frames {20, 12} give lengths {24, 16} in a batch
    // of 24 positions.
    for (int f : frames) lengths.push_back(f + 4);
    // The mask tensors are absent from an unmasked graph. When present, both are filled from the
    // same lengths, one for attention and one for the convolution branch.
    if (g.attn_pad_mask != nullptr) {
      sonaro::build_pad_mask(g.attn_pad_mask, lengths, T + 4, B);
      sonaro::build_valid_mask(g.conv_pad_mask, lengths, T + 4, B);
    }
    sonaro::set_backend_threads(sched, 1);
    // A failed allocation or computation is reported as an empty EncoderGraph, which is why
    // callers check graph before they read any tensor.
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) return sv::EncoderGraph{};
    return g;
  }
  const sv::SenseVoiceModel &model;
  ggml_backend_sched_t sched = nullptr;
  ggml_context *ctx = nullptr;
};

// One parameter set: the two weight types, whether flash attention is requested, and the largest
// relative error accepted at each point after the input features.
struct Path {
  const char *name;
  ggml_type matrix;
  ggml_type fsmn;
  bool flash;
  double tolerance;
};

class SenseVoiceReference : public ::testing::TestWithParam<Path> {};

TEST_P(SenseVoiceReference, EveryPointOfOneUtteranceAndOfAMaskedBatch) {
  const Path &path = GetParam();
  const Fixture fx = load_reference_fixture("tests/engine/arch/sensevoice/fixtures/sensevoice_ref.bin");
  ASSERT_FALSE(fx.empty());
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_sensevoice(dir, reference_file(fx, path.matrix, path.fsmn), model), SONARO_OK);
  const auto &m = *static_cast<const sv::SenseVoiceModel *>(model.get());
  const int64_t W = m.hparams.d_input;

  std::vector<std::vector<float>> feats(2);
  std::vector<int> frames(2);
  const char *tags[2] = {"a.", "b."};
  for (int i = 0; i < 2; ++i) {
    const FixtureArray &pcm = fx.at(std::string(tags[i]) + "pcm");
    frames[i] = m.frontend->compute(pcm.v.data(), pcm.v.size(), feats[i]);
    // The frame count must agree with the reference before any values are compared, since all
    // later shapes derive from it.
    ASSERT_EQ(frames[i], fx.at(std::string(tags[i]) + "frontend.in").ne[1]);
  }

  // One utterance: every point whole.
  {
    SCOPED_TRACE("single");
    Runner r(m);
    const sv::EncoderGraph g = r.run(feats[0], {frames[0]}, false, path.flash);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.log_probs->ne[1], frames[0] + 4);
    const Points p = points_of(g);
    // points_of drops null tensors, so the count of 17 proves that no dump point is missing from
    // the graph and silently left unchecked.
    EXPECT_EQ(p.list.size(), 17u);
    for (const auto &[name, t] : p.list) {
      // The features are computed before any weight is applied, so they keep one tight limit
      // whatever the weight type.
      const double tol = name == "frontend.in" ? 1e-4 : path.tolerance;
      EXPECT_LT(rel(read_f32(t), fx.at("a." + name)), tol) << name;
    }
  }
  // A masked batch: each utterance's valid rows as alone.
  {
    SCOPED_TRACE("masked batch");
    std::vector<int> values = {frames[0] * static_cast<int>(W), frames[1] * static_cast<int>(W)};
    std::vector<float> packed;
    // The last argument is the size of utterance a, while run() takes T from the longer of the
    // two. The two agree only while a is the longer utterance of the fixture.
    sonaro::pack_padded_batch(packed, feats, values, 1, frames[0] * static_cast<int>(W));
    Runner r(m);
    const sv::EncoderGraph g = r.run(packed, frames, true, path.flash);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.attn_pad_mask, nullptr);
    // With masks the builder falls back to explicit attention, even on the paths that request
    // flash.
    EXPECT_FALSE(g.flash);
    for (const auto &[name, t] : points_of(g).list) {
      const std::vector<float> all = read_f32(t);
      for (int b = 0; b < 2; ++b) {
        const FixtureArray &want = fx.at(std::string(tags[b]) + name);
        // Tensors with a batch dimension are cut to the utterance's own valid rows. The others,
        // such as an embedding looked up once for the whole batch, are compared whole with both
        // references.
        const bool per_utterance = t->ne[2] == 2;
        const FixtureArray got = per_utterance ? utterance_rows(all, t->ne[0], t->ne[1], b, want.ne[1])
                                               : FixtureArray{{}, all};
        const double tol = name == "frontend.in" ? 1e-4 : path.tolerance;
        EXPECT_LT(rel(got.v, want), tol) << name << " utterance " << b;
      }
    }
  }
}

// The F32 paths differ only in the attention used and share one limit. Half precision gets 30
// times that limit and Q8_0 60 times. The Q8_0 path keeps the fsmn weights in F16.
INSTANTIATE_TEST_SUITE_P(Paths, SenseVoiceReference,
                         ::testing::Values(Path{"F32", GGML_TYPE_F32, GGML_TYPE_F32, false, 1e-3},
                                           Path{"F32_flash", GGML_TYPE_F32, GGML_TYPE_F32, true, 1e-3},
                                           Path{"F16", GGML_TYPE_F16, GGML_TYPE_F16, true, 3e-2},
                                           Path{"Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, true, 6e-2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlivo::test
