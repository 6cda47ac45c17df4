// RNNoise as the Windows build compiles it cleans a recording exactly as the Linux
// build does (tests/src/denoise checks the same digest there).
#include <gtest/gtest.h>

#include "support/rnnoise_digest.h"

namespace {

TEST(WindowsRnnoise, CleansAFixedRecordingAsOnLinux) {
  EXPECT_EQ(parlivo::test::rnnoise_digest(), parlivo::test::kRnnoiseDigest);
}

}  // namespace
