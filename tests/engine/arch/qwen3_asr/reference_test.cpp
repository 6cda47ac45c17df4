// The qwen3_asr graphs against a float64 reference (tools/reference/qwen3_asr_ref.py),
// stage by stage under their dump names: the stem over three chunks (the last one
// partial), the transformer encoder and its projection, then the decoder's prefill
// over a prompt whose placeholder rows carry the reference audio rows. Tight with F32
// weights and explicit attention, looser with flash attention, F16 caches and F16 /
// Q8_0 weights.
//
// The same model also proves the shared decoder-only layer builders as a whole model:
// a prefill followed by k steps gives the logits of one prefill of the whole sequence,
// a step graph built once and recomputed equals graphs built afresh for every token,
// and gate/up fused as a view or as a copy give identical logits.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/model.h"
#include "blocks/causal_lm.h"
#include "model_writer/qwen3_file.h"
#include "run/lm_decode.h"
#include "support/reference_fixture.h"
#include "support/reference_paths.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

using namespace sonaro::qwen3_asr;
namespace causal_lm = sonaro::causal_lm;

const std::map<std::string, FixtureArray> &fixture() {
  static const auto fx = load_reference_fixture("tests/engine/arch/qwen3_asr/fixtures/qwen3_asr_ref.bin");
  return fx;
}
const FixtureArray &fx(const std::string &name) { return fixture().at(name); }

std::vector<int32_t> ids_of(const FixtureArray &a) {
  std::vector<int32_t> ids;
  for (float v : a.v) ids.push_back(static_cast<int32_t>(std::lround(v)));
  return ids;
}

// Rows [first, first + n) of a [width, rows] array.
FixtureArray rows(const FixtureArray &a, int64_t first, int64_t n) {
  FixtureArray r;
  r.ne = {a.ne[0], n};
  r.v.assign(a.v.begin() + first * a.ne[0], a.v.begin() + (first + n) * a.ne[0]);
  return r;
}

// A model of the fixture's shapes and weights, loaded with the given weight types.
struct Loaded {
  Loaded(ggml_type matrix, ggml_type conv) {
    tools::Qwen3Desc d;
    d.vocab_size = 400;
    d.matrix_type = matrix;
    d.conv_type = conv;
    tools::FileDesc f = tools::build_qwen3(d);
    use_fixture_weights(f, fixture());
    const auto path = dir / "qwen3_ref.gguf";
    f.write(path);
    status = load_model_file(path, model);
  }
  const QwenAsrModel &m() const { return *static_cast<const QwenAsrModel *>(model.get()); }
  TempDir dir;
  ModelPtr model;
  sonaro_status status = SONARO_OK;
};

// A scheduler and one metadata context per graph.
struct Graphs {
  explicit Graphs(const QwenAsrModel &m) {
    std::vector<ggml_backend_t> b = m.plan.backends;
    sched = ggml_backend_sched_new(b.data(), nullptr, static_cast<int>(b.size()), 16384, false, true);
  }
  ~Graphs() {
    if (ctx != nullptr) ggml_free(ctx);
    ggml_backend_sched_free(sched);
  }
  ggml_context *fresh() {
    if (ctx != nullptr) ggml_free(ctx);
    ggml_backend_sched_reset(sched);
    ggml_init_params ip{32u << 20, nullptr, true};
    ctx = ggml_init(ip);
    return ctx;
  }
  bool alloc(ggml_cgraph *g, std::initializer_list<ggml_tensor *> outputs) {
    for (ggml_tensor *t : outputs)
      if (t != nullptr) ggml_set_output(t);
    return ggml_backend_sched_alloc_graph(sched, g);
  }
  bool compute(ggml_cgraph *g) { return ggml_backend_sched_graph_compute(sched, g) == GGML_STATUS_SUCCESS; }
  ggml_backend_sched_t sched = nullptr;
  ggml_context *ctx = nullptr;
};

void set(ggml_tensor *t, const void *data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

// The prompt's geometry and the decoder's inputs.
struct Prompt {
  std::vector<int32_t> ids = ids_of(fx("in.prompt_ids"));
  std::vector<int32_t> next = ids_of(fx("in.continue_ids"));
  int32_t prefix = ids_of(fx("in.prefix_len")).at(0);
  int32_t T_enc = static_cast<int32_t>(fx("enc.proj.out").ne[1]);
  int32_t T() const { return static_cast<int32_t>(ids.size()); }
};

struct Cache {
  causal_lm::KvCache c;
  ~Cache() { causal_lm::kv_free(c); }
};

// Prefill of `ids` (audio rows at prefix .. prefix + T_enc) into the cache: the graph,
// computed, with its dump points readable until the next graph.
PrefillGraph prefill(Graphs &gr, const QwenAsrModel &m, const causal_lm::KvCache &cache,
                     const std::vector<int32_t> &ids, const Prompt &p, bool flash, bool last_row_only) {
  const int32_t T = static_cast<int32_t>(ids.size());
  PrefillGraph g = build_prefill_graph(gr.fresh(), m.weights, m.hparams, cache, T, p.T_enc, p.prefix,
                                       T - p.prefix - p.T_enc, flash, last_row_only, 0, 1);
  if (g.graph == nullptr ||
      !gr.alloc(g.graph, {g.dump_token_emb, g.dump_injected, g.dump_block0, g.dump_block_last, g.dump_before_head}))
    return PrefillGraph{};
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  const std::vector<ggml_fp16_t> mask = sonaro::lm_decode::causal_mask(T);
  set(g.input_ids, ids.data());
  set(g.audio_in, fx("enc.proj.out").v.data());
  set(g.positions, pos.data());
  set(g.attn_mask, mask.data());
  return gr.compute(g.graph) ? g : PrefillGraph{};
}

// Inputs of one step at `position` over a window of max_n_kv rows.
void set_step(const StepGraph &g, int32_t token, int32_t position) {
  const int64_t row = position;
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(g.max_n_kv));
  for (int32_t c = 0; c < g.max_n_kv; ++c) mask[static_cast<size_t>(c)] = ggml_fp32_to_fp16(c <= position ? 0.0f : -INFINITY);
  set(g.input_id, &token);
  set(g.position, &position);
  set(g.kv_idx, &row);
  set(g.mask, mask.data());
}

class Qwen3Reference : public ::testing::TestWithParam<ReferencePath> {};

TEST_P(Qwen3Reference, EncoderAndDecoderStageByStage) {
  const ReferencePath &path = GetParam();
  ASSERT_FALSE(fixture().empty());
  Loaded L(path.matrix, path.conv);
  ASSERT_EQ(L.status, SONARO_OK);
  const QwenAsrModel &m = L.m();
  const QwenAsrHParams &hp = m.hparams;
  Graphs gr(m);

  // Stem over all chunks in one graph, then the encoder on its output.
  const FixtureArray &mel = fx("enc.mel.in");  // [frames, mels]
  const int32_t n_frames = static_cast<int32_t>(mel.ne[0]);
  const EncoderChunkPlan plan = plan_encoder_chunks(n_frames, hp);
  ASSERT_EQ(plan.n_chunks, 3);
  ASSERT_EQ(plan.T_enc, 5);
  std::vector<float> packed(static_cast<size_t>(plan.n_chunks) * hp.num_mel_bins * plan.chunk_frames);
  pack_chunks(mel.v.data(), n_frames, plan, hp, packed.data());
  SubsampleGraph sg = build_subsample_graph(gr.fresh(), m.weights, hp, plan.n_chunks);
  ASSERT_NE(sg.graph, nullptr);
  ASSERT_TRUE(gr.alloc(sg.graph, {}));
  set(sg.mel_in, packed.data());
  ASSERT_TRUE(gr.compute(sg.graph));
  const std::vector<float> stem = read_f32(sg.out);
  EXPECT_LT(rel_error(stem, fx("enc.subsample.out")), path.tolerance) << "enc.subsample.out";

  EncoderGraph eg = build_encoder_graph(gr.fresh(), m.weights, hp, plan, path.flash);
  ASSERT_NE(eg.graph, nullptr);
  ASSERT_TRUE(gr.alloc(eg.graph, {eg.dump_pos_add, eg.dump_block0, eg.dump_block_last, eg.dump_ln_post}));
  set(eg.subsample_in, fx("enc.subsample.out").v.data());
  const std::vector<float> pos = sinusoid_positions(hp.enc_d_model, plan.per_chunk_out, 10000.0);
  set(eg.pos_in, pos.data());
  ASSERT_TRUE(gr.compute(eg.graph));
  const std::pair<ggml_tensor *, const char *> enc_taps[] = {
      {eg.dump_pos_add, "enc.pos_add.out"}, {eg.dump_block0, "enc.block.0.out"}, {eg.dump_block_last, "enc.block.1.out"},
      {eg.dump_ln_post, "enc.ln_post.out"}, {eg.out, "enc.proj.out"}};
  for (const auto &[t, name] : enc_taps) {
    ASSERT_NE(t, nullptr) << name;
    EXPECT_STREQ(ggml_get_name(t), name);
    EXPECT_LT(rel_error(read_f32(t), fx(name)), path.tolerance) << name;
  }

  // Prefill on the reference audio rows, every row kept (as with dumping on).
  const Prompt p;
  Cache cache;
  ASSERT_TRUE(causal_lm::kv_init(cache.c, m.plan.primary, 64, hp.head_dim, hp.n_kv_heads, hp.n_layers, path.kv_type));
  const PrefillGraph pg = prefill(gr, m, cache.c, p.ids, p, path.flash, false);
  ASSERT_NE(pg.graph, nullptr);
  const std::pair<ggml_tensor *, const char *> dec_taps[] = {
      {pg.dump_token_emb, "dec.token_emb"},     {pg.dump_injected, "dec.audio_injected"},
      {pg.dump_block0, "dec.block.0.out"},      {pg.dump_block_last, "dec.block.1.out"},
      {pg.dump_before_head, "dec.out_before_head"}, {pg.logits, "dec.logits_raw"}};
  for (const auto &[t, name] : dec_taps) {
    ASSERT_NE(t, nullptr) << name;
    EXPECT_STREQ(ggml_get_name(t), name);
    EXPECT_LT(rel_error(read_f32(t), fx(name)), path.tolerance) << name;
  }

  // Last row only: the same logits.
  const PrefillGraph last = prefill(gr, m, cache.c, p.ids, p, path.flash, true);
  ASSERT_NE(last.graph, nullptr);
  EXPECT_LT(rel_error(read_f32(last.logits), fx("dec.logits_raw")), path.tolerance);

  // Then k steps over the cache: the logits of one prefill of the whole sequence.
  const FixtureArray &whole = fx("dec.whole.logits");
  StepGraph st = build_step_graph(gr.fresh(), m.weights, hp, cache.c, 16, path.flash);
  ASSERT_NE(st.graph, nullptr);
  ASSERT_TRUE(gr.alloc(st.graph, {st.logits}));
  for (size_t k = 0; k < p.next.size(); ++k) {
    set_step(st, p.next[k], p.T() + static_cast<int32_t>(k));
    ASSERT_TRUE(gr.compute(st.graph));
    EXPECT_LT(rel_error(read_f32(st.logits), rows(whole, static_cast<int64_t>(k) + 1, 1)), path.tolerance)
        << "step " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Qwen3Reference,
    ::testing::Values(ReferencePath{"F32", GGML_TYPE_F32, GGML_TYPE_F32, false, 0, 1e-3},
                      ReferencePath{"F32Flash", GGML_TYPE_F32, GGML_TYPE_F32, true, 0, 1e-3},
                      ReferencePath{"F16CacheExplicit", GGML_TYPE_F32, GGML_TYPE_F32, false, 1, 3e-2},
                      ReferencePath{"F16", GGML_TYPE_F16, GGML_TYPE_F16, true, 1, 3e-2},
                      ReferencePath{"Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, true, 1, 6e-2}),
    reference_path_name);

// The logits of the prompt's last row and of k steps after it, over a model of the
// given weight type, with the step graph built once (or afresh for every token).
std::vector<std::vector<float>> decode_logits(const QwenAsrModel &m, bool flash, bool one_step_graph) {
  const QwenAsrHParams &hp = m.hparams;
  Graphs gr(m);
  const Prompt p;
  Cache cache;
  std::vector<std::vector<float>> out;
  if (!causal_lm::kv_init(cache.c, m.plan.primary, 64, hp.head_dim, hp.n_kv_heads, hp.n_layers, 1)) return out;
  const PrefillGraph pg = prefill(gr, m, cache.c, p.ids, p, flash, true);
  if (pg.graph == nullptr) return out;
  out.push_back(read_f32(pg.logits));
  StepGraph st;
  for (size_t k = 0; k < p.next.size(); ++k) {
    if (k == 0 || !one_step_graph) {
      st = build_step_graph(gr.fresh(), m.weights, hp, cache.c, 16, flash);
      if (st.graph == nullptr || !gr.alloc(st.graph, {st.logits})) return {};
    }
    set_step(st, p.next[k], p.T() + static_cast<int32_t>(k));
    if (!gr.compute(st.graph)) return {};
    out.push_back(read_f32(st.logits));
  }
  return out;
}

class ScopedNoAlias {
 public:
  ScopedNoAlias() { setenv("SONARO_NO_GATE_UP_ALIAS", "1", 1); }
  ~ScopedNoAlias() { unsetenv("SONARO_NO_GATE_UP_ALIAS"); }
};

TEST(Qwen3DecoderBlocks, OneStepGraphRecomputedEqualsFreshGraphsAndGateUpViewEqualsCopy) {
  ASSERT_FALSE(fixture().empty());
  for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    Loaded viewed(type, GGML_TYPE_F16);
    ASSERT_EQ(viewed.status, SONARO_OK);
    // The writer lays gate and up back to back: the fused weight is a view of them.
    EXPECT_EQ(viewed.m().gate_up.buffer, nullptr);
    std::optional<Loaded> copied;
    {
      ScopedNoAlias no_alias;
      copied.emplace(type, GGML_TYPE_F16);
    }
    ASSERT_EQ(copied->status, SONARO_OK);
    EXPECT_NE(copied->m().gate_up.buffer, nullptr);
    for (bool flash : {false, true}) {
      SCOPED_TRACE(flash ? "flash" : "explicit");
      const auto once = decode_logits(viewed.m(), flash, true);
      ASSERT_EQ(once.size(), 4u);
      EXPECT_EQ(decode_logits(viewed.m(), flash, false), once);
      EXPECT_EQ(decode_logits(copied->m(), flash, true), once);
    }
  }
}

}  // namespace
}  // namespace parlivo::test
