// The gigaam front-end, encoder and CTC head against a float64 reference
// (tools/reference/gigaam_ref.py), through the names a run dumps: the features, the
// subsampling, block 0's stages, the first, middle and last block outputs, the encoder
// output, the raw logits and the log-probabilities. Tight with F32 weights and the
// explicit attention, looser with F16 and Q8_0.

#include <gtest/gtest.h>


#include "gigaam_helper.h"
#include "support/dump_switch.h"
#include "support/reference_fixture.h"
#include "support/reference_paths.h"
#include "support/stage_compare.h"

namespace parlivo::test {
namespace {

class GigaamReference : public ::testing::TestWithParam<ReferencePath> {};

TEST_P(GigaamReference, EveryDumpedStage) {
  const ReferencePath &path = GetParam();
  const auto fx = load_reference_fixture("tests/engine/arch/gigaam/fixtures/gigaam_ref.bin");
  ASSERT_FALSE(fx.empty());
  tools::GigaamDesc d;
  d.layers = 4;
  d.matrix_type = path.matrix;
  d.conv_type = path.conv;
  tools::FileDesc f = tools::build_gigaam(d);
  use_fixture_weights(f, fx);
  TempDir dir, dumps;
  ModelPtr model;
  ASSERT_EQ(load_gigaam(dir, f, model), SONARO_OK);
  SessionPtr s = open_session(model.get());
  const FixtureArray &pcm = fx.at("in.A");
  {
    DumpSwitch dump(dumps.path().string());
    ASSERT_EQ(sonaro_run(s.get(), pcm.v.data(), static_cast<int>(pcm.v.size()), nullptr), SONARO_OK);
  }
  const char *const names[] = {"frontend.mel.out",       "enc.subsample.out", "enc.block.0.after_attn",
                               "enc.block.0.after_conv", "enc.block.0.out",   "enc.block.1.out",
                               "enc.block.3.out",        "enc.out",           "ctc.logits.raw",
                               "ctc.log_probs"};
  expect_dumps_match(dumps.path().string(), fx,
                     named_stages(std::vector<std::string>(std::begin(names), std::end(names)), "A.", path.tolerance));
}

INSTANTIATE_TEST_SUITE_P(Weights, GigaamReference, standard_reference_paths(), reference_path_lower_name);

}  // namespace
}  // namespace parlivo::test
