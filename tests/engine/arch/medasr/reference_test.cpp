// The medasr front-end, encoder and CTC projection against a float64 reference
// (tools/reference/medasr_ref.py), through the names a run dumps: the features, the
// subsampling, block 0's four stages, every block output, the output norm and the
// logits. Tight with F32 weights and the explicit attention, looser with F16, Q8_0
// and flash attention.

#include <gtest/gtest.h>

#include <cstdlib>

#include "medasr_helper.h"
#include "support/dump_switch.h"
#include "support/reference_fixture.h"
#include "support/reference_paths.h"
#include "support/stage_compare.h"

namespace parlivo::test {
namespace {

class MedAsrReference : public ::testing::TestWithParam<ReferencePath> {};

TEST_P(MedAsrReference, EveryDumpedStage) {
  const ReferencePath &path = GetParam();
  const auto fx = load_reference_fixture("tests/engine/arch/medasr/fixtures/medasr_ref.bin");
  ASSERT_FALSE(fx.empty());
  tools::MedAsrDesc d;
  d.conv_w1 = 0.8f;
  d.matrix_type = path.matrix;
  d.conv_type = path.conv;
  tools::FileDesc f = tools::build_medasr(d);
  use_fixture_weights(f, fx);
  TempDir dir, dumps;
  ModelPtr model;
  ASSERT_EQ(load_medasr(dir, f, model), SONARO_OK);
  SessionPtr s = open_session(model.get());
  const FixtureArray &pcm = fx.at("in.A");
  {
    if (!path.flash) setenv("SONARO_NO_FLASH", "1", 1);
    DumpSwitch dump(dumps.path().string());
    const sonaro_status st = sonaro_run(s.get(), pcm.v.data(), static_cast<int>(pcm.v.size()), nullptr);
    unsetenv("SONARO_NO_FLASH");
    ASSERT_EQ(st, SONARO_OK);
  }
  const char *const names[] = {"mel.in",
                               "enc.subsampling.out",
                               "enc.block.0.post_ff1",
                               "enc.block.0.post_attn",
                               "enc.block.0.post_conv",
                               "enc.block.0.post_ff2",
                               "enc.block.0.out",
                               "enc.block.1.out",
                               "enc.out_norm.out",
                               "enc.ctc_logits"};
  expect_dumps_match(dumps.path().string(), fx,
                     named_stages(std::vector<std::string>(std::begin(names), std::end(names)), "A.", path.tolerance));
}

INSTANTIATE_TEST_SUITE_P(Weights, MedAsrReference, standard_reference_paths(), reference_path_lower_name);

}  // namespace
}  // namespace parlivo::test
