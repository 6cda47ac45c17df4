/*
 * Checks that context added to an error is printed before its cause, and that results pass values
 * through or carry the wrapped error.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "error.h"

using parlivo::Error;
using parlivo::Result;

TEST(Error, ChainPrintsOnOneLineTopFirst) {
  Error e = Error("invalid type: string, expected u64 at line 1 column 9")
                .context("Failed to parse settings file")
                .context("Cannot start");
  EXPECT_EQ(e.to_string(),
            "Cannot start: Failed to parse settings file: invalid type: string, expected u64 at "
            "line 1 column 9");
  EXPECT_EQ(e.message(), "Cannot start");
  EXPECT_EQ(e.chain().size(), 3u);
}

TEST(Error, ResultCarriesValueOrContextualisedError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  // Context on a success changes nothing: the value 5 comes through and the text is dropped.
  EXPECT_EQ(*std::move(good).context("unused"), 5);

  Result<int> bad = Error("cause");
  Result<int> wrapped = std::move(bad).context("top");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().to_string(), "top: cause");

  // A default-constructed status means success.
  parlivo::Status done;
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(parlivo::os_error(ENOENT).to_string(), "No such file or directory (os error 2)");
}
