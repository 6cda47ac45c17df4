/*
 * Checks parse_semver and compare_semver on accepted, refused and ordered version texts. Build
 * metadata takes part in the order here, so "0.1.14+2" ranks above "0.1.14".
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace parlivo {
namespace {

// When either text fails to parse, the result is 0 instead of a read of a missing value; the
// failed expectation is already recorded by then.
int cmp(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  return x && y ? compare_semver(*x, *y) : 0;
}

TEST(SemVer, ParsesTheParts) {
  auto v = parse_semver("1.20.3-rc.1.x-y+build.007");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
  EXPECT_TRUE(parse_semver("0.0.0"));
  EXPECT_TRUE(parse_semver("1.0.0+2"));
  // This is 2^64 - 1, the largest number a part can hold; the next test refuses the value one
  // higher.
  EXPECT_TRUE(parse_semver("18446744073709551615.0.0"));
}

TEST(SemVer, RefusesWhatIsNoVersion) {
  for (const char *bad :
       {"", "0.1", "0.1.", "V0.1.15", "v0.1.15", "0.1.14 ", " 0.1.14", "01.1.1", "1.02.3",
        "1.2.03", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b",
        "1.2.3.4", "1.2.x", "18446744073709551616.0.0", "1.2.3-rc+", "1.2.3+b+c"}) {
    auto v = parse_semver(bad);
    ASSERT_FALSE(v) << bad;
    // Only the prefix up to the colon is fixed; the reason after it may vary.
    EXPECT_EQ(v.error().to_string().rfind("Invalid version \"" + std::string(bad) + "\": ", 0), 0u)
        << v.error().to_string();
  }
}

TEST(SemVer, Order) {
  // Each version ranks strictly above the one before it.
  const char *ascending[] = {
      "0.1.13",           "0.1.14-alpha",     "0.1.14-alpha.1",   "0.1.14-alpha.beta",
      "0.1.14-beta",      "0.1.14-beta.2",    "0.1.14-beta.11",   "0.1.14-rc.1",
      "0.1.14",           "0.1.14+2",         "0.1.14+02",        "0.1.14+10",
      "0.1.14+10.1",      "0.1.14+a",         "0.1.15",           "0.2.0",
      "1.0.0",            "10.0.0",
  };
  // Each pair is compared in both directions, so a comparison that is not antisymmetric fails.
  // Among the pairs, beta.2 before beta.11 needs numeric order, as text order would reverse them.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(cmp(ascending[i], ascending[i + 1]), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(cmp(ascending[i + 1], ascending[i]), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(cmp("0.1.14", "0.1.14"), 0);
  EXPECT_EQ(cmp("1.0.0-rc.1+x", "1.0.0-rc.1+x"), 0);
  // Numeric identifiers beyond 64 bits still compare by value.
  EXPECT_LT(cmp("1.0.0-99999999999999999999", "1.0.0-100000000000000000000"), 0);
}

}  // namespace
}  // namespace parlivo
