// The moonshine graphs against a float64 reference (tools/reference/moonshine_ref.py):
// the encoder stage by stage under its dump names, then the first two decoder steps
// (position 0 and 1) over the reference encoder output. Tight with F32 weights and
// the soft-max attention, looser with flash attention, F16 caches and F16 / Q8_0
// weights. Beside it: the frame count and head geometry, padded heads equal to
// unpadded ones, flash equal to soft-max attention, the argmax graph picking the
// log-probability graph's token, position 0 left unrotated, and the joined query, key
// and value products (and cross keys and values) taken only for matrices stored back
// to back, with the bits of a product per matrix.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/model.h"
#include "arch/moonshine/session.h"
#include "moonshine_helper.h"
#include "run/enc_dec_run.h"
#include "support/reference_fixture.h"
#include "support/reference_paths.h"
#include "support/stage_compare.h"

namespace parlivo::test {
namespace {

using namespace sonaro::moonshine;
namespace enc_dec = sonaro::enc_dec;

tools::MoonshineDesc reference_desc(ggml_type matrix, ggml_type conv) {
  tools::MoonshineDesc d;
  d.enc_layers = 1;
  d.dec_layers = 2;
  d.d = 32;
  d.heads = 2;
  d.enc_ff = 32;
  d.dec_ff = 32;
  d.max_positions = 16;
  d.pad_head_multiple = 24;
  d.stem_channels = {32, 24, 32};
  d.vocab_size = 40;
  d.matrix_type = matrix;
  d.conv_type = conv;
  return d;
}

// A file of the fixture's weights with the given weight types.
tools::FileDesc reference_file(const std::map<std::string, FixtureArray> &fx, ggml_type matrix, ggml_type conv) {
  tools::FileDesc f = tools::build_moonshine(reference_desc(matrix, conv));
  use_fixture_weights(f, fx);
  return f;
}

// Owns a scheduler and a metadata context for one graph at a time.
struct Graphs : ReferenceGraphs {
  explicit Graphs(const MoonshineModel &m) : ReferenceGraphs(m.plan.backends) {}
};

// The encoder of the model over `audio`; its output and taps stay readable until the
// next graph of `gr`.
MoonshineEncoderGraph run_encoder(Graphs &gr, const MoonshineModel &m, const std::vector<float> &audio, bool flash) {
  MoonshineEncoderGraph eg = build_encoder_graph(gr.fresh(), m.weights, m.hparams, static_cast<int>(audio.size()), flash);
  if (eg.graph == nullptr) return eg;
  for (ggml_tensor *t : {eg.conv1, eg.groupnorm, eg.conv2, eg.conv3}) ggml_set_output(t);
  for (ggml_tensor *t : eg.blocks) ggml_set_output(t);
  if (!ggml_backend_sched_alloc_graph(gr.sched, eg.graph)) return MoonshineEncoderGraph{};
  ggml_backend_tensor_set(eg.audio_in, audio.data(), 0, audio.size() * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(eg.T));
  for (int32_t i = 0; i < eg.T; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(eg.pos_in, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (ggml_backend_sched_graph_compute(gr.sched, eg.graph) != GGML_STATUS_SUCCESS) return MoonshineEncoderGraph{};
  return eg;
}

// Decoder steps over a cache filled from `enc` ([D, T] values).
struct Decoder {
  Decoder(const MoonshineModel &m, const std::vector<float> &enc, int32_t T, int32_t kv_type)
      : m(m), gr(m), T(T), desc(decoder_desc(m.weights, m.hparams)) {
    ok = kv_cache_init(cache, m.backend, m.hparams, m.hparams.max_position_embeddings, T, 1, kv_type);
    if (!ok) return;
    DecoderGraph cg = enc_dec::build_cross_kv_graph(gr.fresh(), desc, cache, T);
    ok = cg.graph != nullptr && ggml_backend_sched_alloc_graph(gr.sched, cg.graph);
    if (!ok) return;
    ggml_backend_tensor_set(cg.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
    ok = ggml_backend_sched_graph_compute(gr.sched, cg.graph) == GGML_STATUS_SUCCESS;
  }
  ~Decoder() { kv_cache_free(cache); }
  // One token at n_past; the record stays readable until the next step.
  DecoderGraph step(int32_t token, int32_t n_past, bool argmax, bool flash) {
    DecoderGraph dg = enc_dec::build_decoder_graph_kv(gr.fresh(), desc, cache, 1, n_past, T, argmax, flash);
    if (dg.graph == nullptr || !ggml_backend_sched_alloc_graph(gr.sched, dg.graph)) return DecoderGraph{};
    ggml_backend_tensor_set(dg.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(dg.pos_ids, &n_past, 0, sizeof n_past);
    if (ggml_backend_sched_graph_compute(gr.sched, dg.graph) != GGML_STATUS_SUCCESS) return DecoderGraph{};
    return dg;
  }
  const MoonshineModel &m;
  Graphs gr;
  int32_t T;
  enc_dec::DecoderDesc desc;
  MoonshineKvCache cache;
  bool ok = false;
};

class MoonshineReference : public ::testing::TestWithParam<ReferencePath> {};

TEST_P(MoonshineReference, EncoderAndDecoderStageByStage) {
  const ReferencePath &path = GetParam();
  const auto fx = load_reference_fixture("tests/engine/arch/moonshine/fixtures/moonshine_ref.bin");
  ASSERT_FALSE(fx.empty());
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_moonshine(dir, reference_file(fx, path.matrix, path.conv), model), SONARO_OK);
  const auto &m = *static_cast<const MoonshineModel *>(model.get());
  Graphs gr(m);
  const MoonshineEncoderGraph eg = run_encoder(gr, m, fx.at("in.audio").v, path.flash);
  ASSERT_NE(eg.graph, nullptr);
  EXPECT_EQ(eg.T, 40);
  const std::pair<ggml_tensor *, const char *> taps[] = {
      {eg.conv1, "enc.conv1.out"}, {eg.groupnorm, "enc.groupnorm.out"}, {eg.conv2, "enc.conv2.out"},
      {eg.conv3, "enc.conv3.out"}, {eg.blocks.at(0), "enc.block.0.out"}, {eg.output, "enc.final"}};
  for (const auto &[t, name] : taps) {
    EXPECT_STREQ(ggml_get_name(t), name);
    EXPECT_LT(rel_error(read_f32(t), fx.at(name)), path.tolerance) << name;
  }

  // The decoder runs on the reference encoder output, so that its own error shows.
  Decoder dec(m, fx.at("enc.final").v, eg.T, path.kv_type);
  ASSERT_TRUE(dec.ok);
  const DecoderGraph first = dec.step(1, 0, false, path.flash);
  ASSERT_NE(first.graph, nullptr);
  const std::pair<ggml_tensor *, const char *> dtaps[] = {
      {first.tap_token_emb, "dec.token_emb"}, {first.tap_embed_sum, "dec.embed_sum"},
      {first.tap_block[0], "dec.block.0.out"}, {first.tap_block[1], "dec.block.1.out"},
      {first.out_before_head, "dec.out_before_head"}, {first.logits_raw, "dec.logits_raw"},
      {first.logits, "dec.logits"}};
  for (const auto &[t, name] : dtaps) {
    ASSERT_NE(t, nullptr) << name;
    EXPECT_STREQ(ggml_get_name(t), name);
    EXPECT_LT(rel_error(read_f32(t), fx.at(name)), path.tolerance) << name;
  }
  const DecoderGraph second = dec.step(7, 1, false, path.flash);
  ASSERT_NE(second.graph, nullptr);
  EXPECT_LT(rel_error(read_f32(second.logits_raw), fx.at("dec2.logits_raw")), path.tolerance);
  EXPECT_LT(rel_error(read_f32(second.logits), fx.at("dec2.logits")), path.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Paths, MoonshineReference,
                         standard_reference_paths(), reference_path_name);

TEST(MoonshineGeometry, FrameCountsAndRotatedWidths) {
  MoonshineHParams hp;
  hp.stem_kernels = {127, 7, 3};
  hp.stem_strides = {64, 3, 2};
  const struct {
    int64_t n;
    int32_t T;
  } frames[] = {{0, 0}, {126, 0}, {127, 0}, {16000, 40}, {480000, 1248}};
  for (const auto &c : frames) EXPECT_EQ(encoder_frame_count(hp, c.n), c.T) << c.n;
  const struct {
    int32_t d, heads, pad;
    float factor;
    int32_t rot, padded;
  } heads[] = {{288, 8, 8, 0.9f, 32, 40}, {512, 8, 0, 0.9f, 56, 64}, {288, 8, 0, 1.0f, 36, 36}, {96, 8, 8, 0.9f, 10, 16}};
  for (const auto &c : heads) {
    hp.dec_d_model = c.d;
    hp.dec_n_heads = c.heads;
    hp.pad_head_dim_to_multiple_of = c.pad;
    hp.partial_rotary_factor = c.factor;
    EXPECT_EQ(rotary_dims(hp), c.rot) << c.d;
    EXPECT_EQ(padded_head_dim(hp), c.padded) << c.d;
  }
}

// Last-column log-probabilities and raw logits of a step.
std::vector<float> values_of(const ggml_tensor *t) { return t != nullptr ? read_f32(t) : std::vector<float>{}; }

FixtureArray as_fixture(std::vector<float> v) {
  FixtureArray a;
  a.ne = {static_cast<int64_t>(v.size())};
  a.v = std::move(v);
  return a;
}

// Seeded models that differ only in the keys given: their encoder outputs and the
// logits of two decoder steps after the start token.
struct Outputs {
  std::vector<float> enc, first, second;
  int32_t first_argmax = -1;
};
Outputs outputs(const tools::FileDesc &f, bool flash, const std::vector<float> *enc = nullptr) {
  Outputs o;
  TempDir dir;
  ModelPtr model;
  if (load_moonshine(dir, f, model) != SONARO_OK) return o;
  const auto &m = *static_cast<const MoonshineModel *>(model.get());
  Graphs gr(m);
  const std::vector<float> audio = test_audio(0.8);
  const MoonshineEncoderGraph eg = run_encoder(gr, m, audio, flash);
  if (eg.graph == nullptr) return o;
  o.enc = read_f32(eg.output);
  Decoder dec(m, enc != nullptr ? *enc : o.enc, eg.T, 0);
  if (!dec.ok) return o;
  o.first = values_of(dec.step(1, 0, false, flash).logits_raw);
  o.second = values_of(dec.step(5, 1, false, flash).logits_raw);
  const DecoderGraph am = dec.step(1, 0, true, flash);
  if (am.argmax != nullptr) o.first_argmax = static_cast<int32_t>(enc_dec::read_i32(am.argmax));
  return o;
}

TEST(MoonshineGraphs, PaddedHeadsFlashAndRotaryInvariants) {
  tools::MoonshineDesc d;  // heads of 36
  d.d = 72;
  d.heads = 2;
  d.enc_layers = 1;
  d.dec_layers = 2;
  d.pad_head_multiple = 0;
  const tools::FileDesc plain = tools::build_moonshine(d);
  const Outputs base = outputs(plain, false);
  ASSERT_FALSE(base.enc.empty());
  ASSERT_FALSE(base.second.empty());
  // Heads padded 36 -> 40 and flash attention change no result.
  tools::FileDesc padded = plain;
  padded.set("stt.moonshine.pad_head_dim_to_multiple_of", 8u);
  using Variant = std::tuple<const char *, const tools::FileDesc *, bool>;
  for (const auto &[name, file, flash] : {Variant{"padded", &padded, false}, Variant{"padded flash", &padded, true},
                                          Variant{"flash", &plain, true}}) {
    SCOPED_TRACE(name);
    const Outputs o = outputs(*file, flash);
    EXPECT_LT(rel_error(o.enc, as_fixture(base.enc)), 1e-4);
    EXPECT_LT(rel_error(o.first, as_fixture(base.first)), 1e-4);
    EXPECT_LT(rel_error(o.second, as_fixture(base.second)), 1e-4);
  }
  // The argmax graph picks the log-probability graph's token.
  const auto best = std::max_element(base.first.begin(), base.first.end()) - base.first.begin();
  EXPECT_EQ(base.first_argmax, static_cast<int32_t>(best));
  // Position 0 is not rotated: on the same encoder output another rotary base changes
  // the second step only.
  tools::FileDesc theta = plain;
  theta.set("stt.moonshine.rope_theta", 500.0f);
  const Outputs t = outputs(theta, false, &base.enc);
  EXPECT_LT(rel_error(t.first, as_fixture(base.first)), 1e-6);
  EXPECT_GT(rel_error(t.second, as_fixture(base.second)), 1e-4);
}

// How many of the model's joined products exist: every encoder layer's query, key and
// value matrix and every decoder layer's cross key and value matrix (1), none (0),
// some (2); -1 when the load fails. Beside it, after one run over `audio`, the
// session's cross keys and values.
int joined_products(const tools::FileDesc &f, const std::vector<float> &audio, std::vector<uint8_t> &cross) {
  TempDir dir;
  ModelPtr model;
  if (load_moonshine(dir, f, model) != SONARO_OK) return -1;
  const auto &m = *static_cast<const MoonshineModel *>(model.get());
  size_t joined = 0, all = m.weights.enc_layers.size() + m.weights.dec_layers.size();
  for (const MoonshineEncoderLayer &l : m.weights.enc_layers) joined += l.qkv_w != nullptr ? 1 : 0;
  for (ggml_tensor *t : m.weights.cross_kv_w) joined += t != nullptr ? 1 : 0;
  SessionPtr session = open_session(model.get());
  const sonaro_status st = sonaro_run(session.get(), audio.data(), static_cast<int>(audio.size()), nullptr);
  if (st != SONARO_OK && st != SONARO_ERR_OUTPUT_TRUNCATED && st != SONARO_ERR_OUTPUT_REPETITION) return -1;
  const auto &s = *static_cast<const MoonshineSession *>(session.get());
  cross.clear();
  for (ggml_tensor *t : {s.cache.cross_k, s.cache.cross_v}) {
    const size_t at = cross.size();
    cross.resize(at + ggml_nbytes(t));
    ggml_backend_tensor_get(t, cross.data() + at, 0, ggml_nbytes(t));
  }
  return joined == 0 ? 0 : joined == all ? 1 : 2;
}

TEST(MoonshineGraphs, ProjectionsJoinedOnlyWhenBackToBackWithTheSameBits) {
  // Heads of 36 padded to 40 in the cache, and unpadded.
  for (int32_t pad : {8, 0}) {
    SCOPED_TRACE("heads padded to a multiple of " + std::to_string(pad));
    tools::MoonshineDesc d = scripted_moonshine({"a", "b"});
    d.d = 72;
    d.heads = 2;
    d.enc_layers = 2;
    d.dec_layers = 2;
    d.pad_head_multiple = pad;
    d.matrix_type = GGML_TYPE_Q8_0;
    const tools::FileDesc joined = tools::build_moonshine(d);
    // The same tensors with each layer's value matrices stored after its output matrices.
    tools::FileDesc apart = joined;
    auto move_after = [&](const std::string &what, const std::string &after) {
      auto at = [&](const std::string &name) {
        return std::find_if(apart.tensors.begin(), apart.tensors.end(),
                            [&](const tools::TensorDesc &t) { return t.name == name; });
      };
      ASSERT_NE(at(what), apart.tensors.end()) << what;
      const tools::TensorDesc t = *at(what);
      apart.tensors.erase(at(what));
      apart.tensors.insert(at(after) + 1, t);
    };
    for (int i = 0; i < d.enc_layers; ++i) {
      const std::string p = "enc.blocks." + std::to_string(i) + ".attn.";
      move_after(p + "v.weight", p + "out.weight");
    }
    for (int i = 0; i < d.dec_layers; ++i) {
      const std::string p = "dec.blocks." + std::to_string(i) + ".cross_attn.";
      move_after(p + "v.weight", p + "out.weight");
    }
    const std::vector<float> audio = test_audio(0.8);
    std::vector<uint8_t> cross_joined, cross_apart;
    EXPECT_EQ(joined_products(joined, audio, cross_joined), 1);
    EXPECT_EQ(joined_products(apart, audio, cross_apart), 0);
    ASSERT_FALSE(cross_joined.empty());
    EXPECT_TRUE(cross_joined == cross_apart);
    for (bool flash : {false, true}) {
      SCOPED_TRACE(flash ? "flash" : "soft-max");
      const Outputs a = outputs(joined, flash), b = outputs(apart, flash);
      ASSERT_FALSE(a.enc.empty());
      ASSERT_FALSE(a.second.empty());
      EXPECT_EQ(a.enc, b.enc);
      EXPECT_EQ(a.first, b.first);
      EXPECT_EQ(a.second, b.second);
    }
  }
}

}  // namespace
}  // namespace parlivo::test
