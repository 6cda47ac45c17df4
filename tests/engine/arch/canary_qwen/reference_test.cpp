// The canary_qwen graphs against a float64 reference (tools/reference/canary_qwen_ref.py):
// the encoder pass through its dumps (pre-encode, first and last block, the last
// block's output and the projection), then the prefill over the fixed prompt with the
// reference's projected rows in place of the placeholders and one step after it.
// Tight with F32 weights and explicit attention, looser with flash attention, F16
// caches and F16 / Q8_0 weights.

#include <gtest/gtest.h>

#include <string>

#include <cmath>
#include <fstream>

#include "arch/canary_qwen/session.h"
#include "model_writer/canary_qwen_file.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"
#include "run/lm_graphs.h"
#include "support/dump_switch.h"
#include "support/reference_fixture.h"
#include "support/reference_paths.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

using namespace sonaro::canary_qwen;
namespace lm_decode = sonaro::lm_decode;

const std::map<std::string, FixtureArray> &fixture() {
  static const auto fx = load_reference_fixture("tests/engine/arch/canary_qwen/fixtures/canary_qwen_ref.bin");
  return fx;
}
const FixtureArray &fx(const std::string &name) { return fixture().at(name); }

std::vector<int32_t> ids_of(const FixtureArray &a) {
  std::vector<int32_t> ids;
  for (float v : a.v) ids.push_back(static_cast<int32_t>(std::lround(v)));
  return ids;
}

// The values of one dump file.
std::vector<float> dumped(const TempDir &dir, const std::string &name) {
  std::ifstream in(dir / (name + ".f32"), std::ios::binary);
  std::vector<float> v;
  float x;
  while (in.read(reinterpret_cast<char *>(&x), sizeof x)) v.push_back(x);
  return v;
}

void set(ggml_tensor *t, const void *data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

class CanaryQwenReference : public ::testing::TestWithParam<ReferencePath> {};

TEST_P(CanaryQwenReference, EncoderAndDecoderStageByStage) {
  const ReferencePath &path = GetParam();
  ASSERT_FALSE(fixture().empty());
  tools::CanaryQwenDesc d;
  d.vocab_size = 400;
  d.matrix_type = path.matrix;
  d.conv_type = path.conv;
  tools::FileDesc file = tools::build_canary_qwen(d);
  use_fixture_weights(file, fixture());
  TempDir dir;
  file.write(dir / "ref.gguf");
  ModelPtr model;
  ASSERT_EQ(load_model_file(dir / "ref.gguf", model), SONARO_OK);
  const auto &m = *static_cast<const CanaryQwenModel *>(model.get());
  SessionPtr session = open_session(model.get(), 0, path.kv_type == 0 ? 1 : 0);
  auto &s = *static_cast<CanaryQwenSession *>(session.get());
  s.enc_flash = s.dec_flash = path.flash;

  // The encoder pass over the reference features, checked through its dumps.
  const FixtureArray &mel = fx("enc.mel.in");
  s.mel = mel.v;
  TempDir dumps;
  int32_t T_audio = 0;
  {
    DumpSwitch on(dumps.path().string());
    ASSERT_EQ(encode(s, m, static_cast<int32_t>(mel.ne[0]), &T_audio), SONARO_OK);
  }
  const std::pair<const char *, const char *> stages[] = {{"enc.pre_encode.out", "out.enc.pre_encode"},
                                                          {"enc.block.0.out", "out.enc.block.0"},
                                                          {"enc.block.1.out", "out.enc.block.1"},
                                                          {"enc.final", "enc.final"},
                                                          {"perception.proj.out", "perception.proj.out"}};
  for (const auto &[dump, ref] : stages) {
    FixtureArray want = fx(ref);
    if (std::string(dump) == "enc.final") {  // dumped as [T, d]: the last block's output transposed
      FixtureArray t;
      t.ne = {want.ne[1], want.ne[0]};
      t.v.resize(want.v.size());
      for (int64_t r = 0; r < want.ne[1]; ++r)
        for (int64_t c = 0; c < want.ne[0]; ++c) t.v[c * want.ne[1] + r] = want.v[r * want.ne[0] + c];
      want = t;
    }
    EXPECT_LT(rel_error(dumped(dumps, dump), want), path.tolerance) << dump;
  }
  EXPECT_LT(rel_error(s.enc_host, fx("perception.proj.out")), path.tolerance);
  ASSERT_EQ(T_audio, fx("perception.proj.out").ne[1]);

  // The prefill on the reference rows, every row kept, then one step.
  const std::vector<int32_t> ids = ids_of(fx("in.prompt_ids"));
  const int32_t T = static_cast<int32_t>(ids.size()), prefix = ids_of(fx("in.prefix_len")).at(0);
  ASSERT_TRUE(sonaro::enc_dec::ensure_compute_ctx(s, 32u << 20));
  DumpSwitch on(dumps.path().string());  // keeps the taps as graph outputs
  const lm_decode::PrefillGraph pg = lm_decode::build_prefill_graph(s.graph_ctx, m.decoder, s.kv_cache, T, T_audio,
                                                                    prefix, T - prefix - T_audio, path.flash, false);
  ASSERT_NE(pg.graph, nullptr);
  ASSERT_TRUE(sonaro::enc_dec::sched_alloc(s, pg.graph, "test", __LINE__));
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  const std::vector<ggml_fp16_t> mask = lm_decode::causal_mask(T);
  set(pg.input_ids, ids.data());
  set(pg.audio_in, fx("perception.proj.out").v.data());
  set(pg.positions, pos.data());
  set(pg.attn_mask, mask.data());
  ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, pg.graph), GGML_STATUS_SUCCESS);
  const std::pair<ggml_tensor *, const char *> taps[] = {
      {pg.dump_token_emb, "dec.token_emb"},  {pg.dump_injected, "dec.audio_injected"},
      {pg.dump_block0, "dec.block.0.out"},   {pg.dump_block_mid, "dec.block.1.out"},
      {pg.dump_before_head, "dec.out_before_head"}, {pg.logits, "dec.logits_raw.gen0"}};
  for (const auto &[t, name] : taps) {
    ASSERT_NE(t, nullptr) << name;
    EXPECT_STREQ(ggml_get_name(t), name);
    EXPECT_LT(rel_error(read_f32(t), fx(name)), path.tolerance) << name;
  }
  EXPECT_EQ(pg.dump_block_last, nullptr);  // with two blocks the second is the middle one

  ASSERT_TRUE(sonaro::enc_dec::ensure_compute_ctx(s, 16u << 20));
  const lm_decode::StepGraph sg = lm_decode::build_step_graph(s.graph_ctx, m.decoder, s.kv_cache, 64, path.flash);
  ASSERT_NE(sg.graph, nullptr);
  ASSERT_TRUE(sonaro::enc_dec::sched_alloc(s, sg.graph, "test", __LINE__));
  const int32_t next = ids_of(fx("in.next_id")).at(0);
  const int64_t row = T;
  std::vector<ggml_fp16_t> step_mask(64);
  for (int c = 0; c < 64; ++c) step_mask[static_cast<size_t>(c)] = ggml_fp32_to_fp16(c <= T ? 0.0f : -INFINITY);
  set(sg.input_id, &next);
  set(sg.position, &T);
  set(sg.kv_idx, &row);
  set(sg.mask, step_mask.data());
  ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, sg.graph), GGML_STATUS_SUCCESS);
  EXPECT_LT(rel_error(read_f32(sg.logits), fx("step.logits")), path.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Paths, CanaryQwenReference,
                         standard_reference_paths(), reference_path_name);

}  // namespace
}  // namespace parlivo::test
