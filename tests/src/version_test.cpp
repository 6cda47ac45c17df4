/*
 * Checks that program_version() returns exactly the PARLIVO_VERSION text of the build.
 */
#include <gtest/gtest.h>

#include "build_config.h"
#include "version.h"

TEST(Version, ProgramVersionIsTheBuiltOne) {
  EXPECT_STREQ(parlivo::program_version(), PARLIVO_VERSION);
}
