// The diarizer's graphs against the float64 reference of one chunk: the full-recording
// forward through its dumps (encoder, transformer and speaker probabilities) and the
// streaming pass's subsampling and probabilities, with flash attention on and off.

#include <gtest/gtest.h>

#include "sortformer_helper.h"
#include "support/dump_switch.h"
#include "support/reference_fixture.h"

namespace sortformer_test {
namespace {

namespace sf = sonaro::sortformer;
using parlivo::test::FixtureArray;
using parlivo::test::rel_error;

TEST(SortformerReference, ChunkForwardMatches) {
  const auto fx = parlivo::test::load_reference_fixture("tests/engine/arch/sortformer/fixtures/sortformer_ref.bin");
  ASSERT_FALSE(fx.empty());
  const FixtureArray &mel = fx.at("in.mel");
  const int32_t frames = static_cast<int32_t>(mel.ne[0]), mels = static_cast<int32_t>(mel.ne[1]);
  struct Path {
    const char *no_flash;
    double tolerance;
  };
  for (const Path &p : {Path{"1", 1e-3}, Path{nullptr, 1e-2}}) {
    SCOPED_TRACE(p.no_flash ? "flash off" : "flash on");
    ScopedEnv flash("SONARO_NO_FLASH", p.no_flash);
    TempDir dir;
    parlivo::tools::FileDesc f = parlivo::tools::build_sortformer(parlivo::tools::SortformerDesc{});
    parlivo::test::use_fixture_weights(f, fx);
    ModelPtr m;
    ASSERT_EQ(load(dir, f, m), SONARO_OK);
    const sf::SortformerModel &model = model_of(m);
    DiarizePtr handle = open_diarize(m.get());
    auto &s = *static_cast<sf::SortformerSession *>(handle.get());

    // The full-recording forward, read back from its dumps.
    s.mel = mel.v;
    s.mel_frames = frames;
    {
      TempDir dumps;
      parlivo::test::DumpSwitch on(dumps.path().string());
      ASSERT_EQ(sf::offline_forward(s, model), SONARO_OK);
      const std::string d = dumps.path().string();
      EXPECT_LT(rel_error(parlivo::test::read_dump_f32(d, "enc.mel.in"), mel), 1e-6);
      EXPECT_LT(rel_error(parlivo::test::read_dump_f32(d, "enc.fastconformer.out"), fx.at("out.enc.fastconformer")),
                p.tolerance);
      EXPECT_LT(rel_error(parlivo::test::read_dump_f32(d, "enc.transformer.out"), fx.at("out.enc.transformer")),
                p.tolerance);
      EXPECT_LT(rel_error(parlivo::test::read_dump_f32(d, "diar.preds_offline"), fx.at("out.diar.probs")),
                p.tolerance);
    }
    sonaro::per_run_reset(s);

    // One streaming chunk over the whole input (no context, empty cache) is the same
    // computation.
    const sf::SortformerStreamConfig cfg = sf::resolve_stream_config(model.diar.hp, 0);
    ASSERT_EQ(sf::stream_pass(s, s.stream, model.diar, model.plan.backends, model.backend_name.c_str(), cfg,
                              mel.v.data(), mels, frames),
              SONARO_OK);
    EXPECT_LT(rel_error(s.stream.chunk_embs, fx.at("out.pre_encode")), p.tolerance);
    EXPECT_LT(rel_error(s.stream.chunk_preds, fx.at("out.diar.probs")), p.tolerance);
    EXPECT_EQ(s.stream.cache.out_preds, s.stream.chunk_preds);
    sonaro::per_run_reset(s);
  }
}

}  // namespace
}  // namespace sortformer_test
