// The voxtral_realtime graphs against a float64 reference
// (tools/reference/voxtral_realtime_ref.py): the chunked causal encoder through the
// projector on 81 mel frames (40 encoder frames, a window of 24, 10 audio tokens), the
// time conditioning of delay 30, and the teacher-forced decoder over the audio rows,
// all logits. Tight with F32 weights, F32 caches and explicit attention; looser with
// flash attention and F16 caches.

#include <gtest/gtest.h>

#include <cmath>

#include "arch/voxtral_realtime/session.h"
#include "model_writer/voxtral_rt_file.h"
#include "support/reference_fixture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

namespace vr = sonaro::voxtral_realtime;

const std::map<std::string, FixtureArray> &fixture() {
  static const auto fx =
      load_reference_fixture("tests/engine/arch/voxtral_realtime/fixtures/voxtral_realtime_ref.bin");
  return fx;
}
const FixtureArray &fx(const std::string &name) { return fixture().at(name); }

std::vector<float> read(ggml_tensor *t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

struct Path {
  const char *name;
  bool flash;
  int32_t kv_type;  // 1: F32 caches
  double tolerance;
};

class VoxtralRtReference : public ::testing::TestWithParam<Path> {};

TEST_P(VoxtralRtReference, EncoderTimeConditioningAndDecoder) {
  const Path &path = GetParam();
  TempDir dir;
  tools::FileDesc f = tools::build_voxtral_rt({});
  ASSERT_EQ(f.pieces.size(), 304u);
  use_fixture_weights(f, fixture());
  f.write(dir / "ref.gguf");
  ModelPtr model;
  ASSERT_EQ(load_model_file(dir / "ref.gguf", model), SONARO_OK);
  SessionPtr sp = open_session(model.get(), 0, path.kv_type);
  auto &s = *static_cast<vr::Session *>(sp.get());
  const auto &m = *static_cast<const vr::Model *>(model.get());
  s.encoder_use_flash = s.decoder_use_flash = path.flash;

  const FixtureArray &mel = fx("enc.mel.in");
  const int64_t frames = mel.ne[0];
  std::vector<float> tokens;
  ASSERT_EQ(vr::encoder_begin(s.encoder, m), SONARO_OK);
  ASSERT_EQ(vr::encode_mel(s, m, path.flash, s.encoder, mel.v.data(), frames, 0, 80, tokens, nullptr), SONARO_OK);
  EXPECT_LT(rel_error(tokens, fx("proj.out")), path.tolerance) << "proj.out";

  ASSERT_EQ(vr::compute_ada_scale(s, m, s.ada, 30), SONARO_OK);
  EXPECT_LT(rel_error(read(s.ada.scale), fx("ada.scale_all")), 1e-5) << "ada.scale_all";

  // Teacher-forced decoder over the reference audio rows.
  const FixtureArray &ids_f = fx("in.ids");
  std::vector<int32_t> ids;
  for (float v : ids_f.v) ids.push_back(static_cast<int32_t>(std::lround(v)));
  const int32_t T = static_cast<int32_t>(ids.size());
  ASSERT_EQ(vr::new_compute_ctx(s, 64), SONARO_OK);
  const vr::DecGraph g = vr::build_decoder_graph(s.graph_ctx, m, s.kv_cache, s.ada.scale, vr::DecForm::prefill, T, T,
                                                 path.flash, true);
  ASSERT_NE(g.graph, nullptr);
  for (ggml_tensor *t : {g.audio_injected, g.blocks[0], g.blocks[1], g.before_head}) ggml_set_output(t);
  std::vector<int32_t> pos(static_cast<size_t>(T));
  std::vector<ggml_fp16_t> mask(size_t(T) * T, vr::mask_closed());
  for (int32_t r = 0; r < T; ++r) {
    pos[size_t(r)] = r;
    for (int32_t c = 0; c <= r; ++c) mask[size_t(r) * T + c] = vr::mask_open();
  }
  const std::vector<float> &audio = fx("proj.out").v;
  auto set = [&] {
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  };
  ASSERT_EQ(vr::compute_graph(s, m, g.graph, set), SONARO_OK);
  EXPECT_STREQ(ggml_get_name(g.blocks[1]), "dec.block.1.out");
  const std::pair<ggml_tensor *, const char *> taps[] = {{g.audio_injected, "dec.audio_injected"},
                                                         {g.blocks[0], "dec.block.0.out"},
                                                         {g.blocks[1], "dec.block.1.out"},
                                                         {g.before_head, "dec.out_before_head"},
                                                         {g.logits, "dec.logits_all"}};
  for (const auto &[t, name] : taps) EXPECT_LT(rel_error(read(t), fx(name)), path.tolerance) << name;
}

INSTANTIATE_TEST_SUITE_P(Paths, VoxtralRtReference,
                         ::testing::Values(Path{"exact", false, 1, 2e-5}, Path{"flash_f16_cache", true, 0, 5e-3}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlivo::test
