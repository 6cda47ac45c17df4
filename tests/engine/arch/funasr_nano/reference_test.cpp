// The funasr_nano graphs against a float64 reference (tools/reference/funasr_ref.py):
// the features, every encoder and adaptor point, the decoder's audio rows, every
// prefill point and the logits of the eighth greedy step. Tight with F32 weights (the
// decoder with and without fused attention), looser with F16 and Q8_0 weights. The
// prefill's logits are the same whether every row or only the last reaches the head.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/funasr_nano/graph.h"
#include "arch/funasr_nano/model.h"
#include "arch/funasr_nano/session.h"
#include "blocks/sanm.h"
#include "config/switches.h"
#include "ggml-backend.h"
#include "model_writer/funasr_file.h"
#include "run/lm_decode.h"
#include "support/reference_fixture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"
#include "support/stage_compare.h"

namespace parlivo::test {
namespace {

namespace fn = sonaro::funasr_nano;
using Fixture = std::map<std::string, FixtureArray>;

// The dimensions are those of the model behind the fixture. build_funasr supplies the keys and
// tensors in the requested types, then the fixture's arrays under "w." replace the weights, so a
// dimension changed here without a new fixture no longer fits them.
tools::FileDesc reference_file(const Fixture &fx, ggml_type matrix, ggml_type fsmn) {
  tools::FunAsrDesc d;
  d.num_mels = 16;
  // One first block and two further ones. With just two further blocks, and two tp layers below,
  // neither group has a separate middle layer, which the point count in the encoder check relies
  // on.
  d.n_blocks = 3;
  d.tp_blocks = 2;
  d.d_model = 32;
  d.n_heads = 4;
  d.d_ff = 48;
  d.kernel_size = 5;
  d.adaptor_blocks = 2;
  d.adaptor_heads = 2;
  d.pre_ffn = 24;
  d.block_ffn = 24;
  d.dec_layers = 2;
  d.hidden = 32;
  d.inter = 48;
  d.heads = 4;
  d.kv_heads = 2;
  d.head_dim = 8;
  d.vocab_size = 300;
  d.matrix_type = matrix;
  d.fsmn_type = fsmn;
  tools::FileDesc f = tools::build_funasr(d);
  use_fixture_weights(f, fx, "w.");
  return f;
}

// Runs one graph at a time on the model's backends. The order is fresh, build the graph, mark its
// outputs, compute, set the inputs, go, read the results. Despite its name compute only allocates;
// go does the calculation. A later fresh frees the tensors of the graph before it, so results must
// be copied out first.
struct Graphs {
  explicit Graphs(const fn::FunAsrNanoModel &m) : model(m) {
    // A copy, because ggml_backend_sched_new takes a pointer to mutable handles and the model is
    // const here.
    std::vector<ggml_backend_t> b = m.plan.backends;
    // The null argument leaves each backend its default buffer type, and 16384 bounds the size of
    // the graphs the scheduler can take.
    sched = ggml_backend_sched_new(b.data(), nullptr, static_cast<int>(b.size()), 16384, false, true);
  }
  ~Graphs() {
    if (ctx) ggml_free(ctx);
    ggml_backend_sched_free(sched);
  }
  ggml_context *fresh() {
    if (ctx) ggml_free(ctx);
    // With no_alloc set, the 32 MiB hold tensor and graph descriptions only; the data gets its
    // memory from the scheduler in compute.
    ggml_init_params ip{32u << 20, nullptr, true};
    ctx = ggml_init(ip);
    return ctx;
  }
  bool compute(ggml_cgraph *g) {
    // The scheduler still holds the previous graph's allocation and must drop it before it can
    // take another graph.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, g)) return false;
    return true;
  }
  // May be called again on the same allocation with new input values, as the step loop does eight
  // times.
  bool go(ggml_cgraph *g) {
    sonaro::set_backend_threads(sched, 1);
    return ggml_backend_sched_graph_compute(sched, g) == GGML_STATUS_SUCCESS;
  }
  // Held by reference, and the scheduler uses the model's backends, so the model must outlive this
  // object. In the test the model is declared first and therefore destroyed last.
  const fn::FunAsrNanoModel &model;
  ggml_backend_sched_t sched = nullptr;
  ggml_context *ctx = nullptr;
};

// The flag stops the allocator from giving a tensor's memory to later nodes, which would overwrite
// an intermediate value before it is read. It has to be set before compute allocates. Null entries
// are taps the graph does not have.
void outputs(const std::vector<ggml_tensor *> &list) {
  for (ggml_tensor *t : list)
    if (t != nullptr) ggml_set_output(t);
}

// One combination of weight types and decoder attention. flash reaches only the prefill and step
// graphs, and tolerance bounds the relative error at all points except the features, which have a
// limit of their own.
struct Path {
  const char *name;
  ggml_type matrix;
  ggml_type fsmn;
  bool flash;
  double tolerance;
};

class FunAsrReference : public ::testing::TestWithParam<Path> {};

// Each stage is fed what the stage before it computed here, not the reference's values, so an
// error early in the chain also shows in later points. The decoding steps differ: they are fed the
// reference's tokens.
TEST_P(FunAsrReference, EveryPointFromTheFeaturesToTheEighthStep) {
  const Path &path = GetParam();
  const Fixture fx = load_reference_fixture("tests/engine/arch/funasr_nano/fixtures/funasr_ref.bin");
  ASSERT_FALSE(fx.empty());
  TempDir dir;
  const auto file = dir / "funasr.gguf";
  reference_file(fx, path.matrix, path.fsmn).write(file);
  ModelPtr model;
  ASSERT_EQ(load_model_file(file, model), SONARO_OK);
  const auto &m = *static_cast<const fn::FunAsrNanoModel *>(model.get());
  const fn::FunAsrNanoHParams &hp = m.hparams;
  const double tol = path.tolerance;
  // Graph points are looked up by tensor name, so those names must match the fixture's keys; at()
  // throws on a name that is not there.
  auto check = [&](const char *name, const std::vector<float> &got, double limit) {
    EXPECT_LT(rel_error(got, fx.at(name)), limit) << name;
  };

  // Front-end.
  const FixtureArray &pcm = fx.at("pcm");
  std::vector<float> feats;
  const int32_t T = m.frontend->compute(pcm.v.data(), pcm.v.size(), feats);
  // T shapes the graphs that follow, so a different frame count would make the later comparisons
  // meaningless.
  ASSERT_EQ(T, fx.at("frontend.in").ne[1]);
  check("frontend.in", feats, 1e-4);

  // Encoder.
  Graphs gr(m);
  fn::EncoderGraph eg = fn::build_encoder_graph(gr.fresh(), m.weights, hp, T);
  ASSERT_NE(eg.graph, nullptr);
  const sonaro::SanmEncoderTaps &e = eg.taps;
  outputs({eg.embed, e.first, e.enc_first, e.enc_mid, e.enc_last, e.after_norm, e.tp_first, e.tp_mid, e.tp_last,
           e.tp_norm});
  // Allocation comes before the inputs are set, because until then the input tensors have no
  // memory to write to.
  ASSERT_TRUE(gr.compute(eg.graph));
  ggml_backend_tensor_set(eg.features, feats.data(), 0, feats.size() * sizeof(float));
  std::vector<float> pe;
  // The positions are an input of the graph rather than part of it: one row per frame, as wide as
  // the features.
  sonaro::sinusoidal_positions(pe, hp.d_input, T);
  ggml_backend_tensor_set(eg.pe, pe.data(), 0, pe.size() * sizeof(float));
  ASSERT_TRUE(gr.go(eg.graph));
  int points = 0;
  for (ggml_tensor *t : {eg.embed, e.first, e.enc_first, e.enc_mid, e.enc_last, e.after_norm, e.tp_first, e.tp_mid,
                         e.tp_last, e.tp_norm}) {
    // Ten taps are listed and the two middle ones are null at this size, which leaves the eight
    // counted below.
    if (t == nullptr) continue;
    check(ggml_get_name(t), read_f32(t), tol);
    ++points;
  }
  EXPECT_EQ(points, 8);  // two further and two tp layers: no middle points of their own
  // Copied out now, because the fresh call for the adaptor graph frees the context that eg.out
  // lives in.
  const std::vector<float> enc = read_f32(eg.out);

  // Adaptor.
  fn::AdaptorGraph ag = fn::build_adaptor_graph(gr.fresh(), m.weights, hp, T);
  ASSERT_NE(ag.graph, nullptr);
  outputs({ag.linear1, ag.linear2, ag.block0});
  ASSERT_TRUE(gr.compute(ag.graph));
  ggml_backend_tensor_set(ag.input, enc.data(), 0, enc.size() * sizeof(float));
  ASSERT_TRUE(gr.go(ag.graph));
  for (ggml_tensor *t : {ag.linear1, ag.linear2, ag.block0, ag.out}) check(ggml_get_name(t), read_f32(t), tol);
  const std::vector<float> rows = read_f32(ag.out);
  std::vector<float> audio;
  fn::decoder_audio_rows(rows.data(), T, hp.llm_dim, fn::rows_per_audio_token(hp), audio);
  check("dec.audio_in", audio, tol);
  const int32_t n_audio = fn::audio_token_count(T, true);

  // Prefill, with every row and with only the last reaching the head.
  const FixtureArray &prompt = fx.at("prompt.ids");
  std::vector<int32_t> ids(prompt.v.begin(), prompt.v.end());
  // The first 10 prompt tokens come before the audio rows, n_audio places belong to the audio, and
  // the remaining P - 10 - n_audio follow it.
  const int32_t P = static_cast<int32_t>(ids.size()), prefix = 10;
  sonaro::causal_lm::KvCache cache;
  // The 64 positions equal K in the step graph below and must hold the prompt and the eight steps.
  ASSERT_TRUE(sonaro::causal_lm::kv_init(cache, m.plan.primary, 64, hp.head_dim, hp.n_kv_heads, hp.n_layers, 0));
  std::vector<float> logits_all;
  // The pass with every row goes first, because it saves the logits that the second pass is
  // compared with.
  for (bool last_only : {false, true}) {
    SCOPED_TRACE(last_only ? "last row only" : "every row");
    const sonaro::lm_decode::PrefillGraph pg = sonaro::lm_decode::build_prefill_graph(
        gr.fresh(), m.decoder, cache, P, n_audio, prefix, P - prefix - n_audio, path.flash, last_only);
    ASSERT_NE(pg.graph, nullptr);
    const std::vector<ggml_tensor *> taps = {pg.dump_token_emb, pg.dump_injected, pg.dump_block0, pg.dump_block_last,
                                             pg.dump_before_head};
    outputs(taps);
    ASSERT_TRUE(gr.compute(pg.graph));
    std::vector<int32_t> pos(static_cast<size_t>(P));
    for (int32_t i = 0; i < P; ++i) pos[size_t(i)] = i;
    const std::vector<ggml_fp16_t> mask = sonaro::lm_decode::causal_mask(P);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio_in, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ASSERT_TRUE(gr.go(pg.graph));
    const std::vector<float> logits = read_f32(pg.logits);
    check("dec.logits_raw.prefill", logits, tol);
    if (!last_only) {
      for (ggml_tensor *t : taps) check(ggml_get_name(t), read_f32(t), tol);
      logits_all = logits;
    } else {
      ASSERT_EQ(logits.size(), logits_all.size());
      for (size_t i = 0; i < logits.size(); ++i) EXPECT_NEAR(logits[i], logits_all[i], 1e-5f) << i;
    }
  }

  // Eight steps fed the reference's tokens; the eighth step's logits.
  const FixtureArray &tokens = fx.at("tokens");
  const int32_t K = 64;
  const sonaro::lm_decode::StepGraph sg =
      sonaro::lm_decode::build_step_graph(gr.fresh(), m.decoder, cache, K, path.flash);
  ASSERT_NE(sg.graph, nullptr);
  ggml_set_output(sg.logits);
  ASSERT_TRUE(gr.compute(sg.graph));
  // Minus infinity hides a cache position and zero shows it. All K start hidden and the loop below
  // opens the P that the prefill has filled.
  std::vector<ggml_fp16_t> mask(K, ggml_fp32_to_fp16(-INFINITY));
  for (int32_t c = 0; c < P; ++c) mask[size_t(c)] = ggml_fp32_to_fp16(0.0f);
  // Feeding the reference's token at each step keeps one wrong choice from changing the input of
  // the later steps. Step k takes token k and should choose token k + 1, so the F32 paths read
  // nine tokens.
  for (int k = 0; k < 8; ++k) {
    const int32_t token = static_cast<int32_t>(tokens.v[size_t(k)]), position = P + k;
    // The same number as position in 64 bits. The set calls copy raw bytes, so each variable's
    // size has to match its tensor's type.
    const int64_t row = position;
    // Opened before the run, since the token must also attend to its own position: the first step
    // opens P, the eighth P + 7.
    mask[size_t(position)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(sg.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(sg.position, &position, 0, sizeof position);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ASSERT_TRUE(gr.go(sg.graph));
    int32_t next = 0;
    ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    // With F16 or Q8_0 weights the logits may move far enough to swap two close candidates, so the
    // exact choice is required with F32 weights alone.
    if (path.matrix == GGML_TYPE_F32) {
      EXPECT_EQ(next, static_cast<int32_t>(tokens.v[size_t(k + 1)])) << k;
    }
  }
  // The logits tensor is rewritten by each run, so after the loop it holds the eighth step's
  // values.
  check("dec.logits_raw.gen8", read_f32(sg.logits), tol);
  sonaro::causal_lm::kv_free(cache);
}

// The limit grows with the rounding of the weights, from 1e-3 for F32 to 6e-2 for Q8_0. The lambda
// turns the name into part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Paths, FunAsrReference,
                         ::testing::Values(Path{"F32", GGML_TYPE_F32, GGML_TYPE_F32, false, 1e-3},
                                           Path{"F32_flash", GGML_TYPE_F32, GGML_TYPE_F32, true, 1e-3},
                                           Path{"F16", GGML_TYPE_F16, GGML_TYPE_F16, true, 3e-2},
                                           Path{"Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, true, 6e-2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlivo::test
