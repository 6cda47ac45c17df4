// Semantic versions (SemVer 2.0.0) and their order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace parlivo {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // the identifiers after "-"
  std::vector<std::string> build;        // the identifiers after "+"
};

// MAJOR.MINOR.PATCH, each decimal without leading zeros, optionally followed by
// "-" and dot-separated pre-release identifiers and by "+" and build identifiers;
// nothing else, no white space.
Result<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a ranks below, equal to or above b: the numbers, then
// the pre-release by SemVer precedence (none ranks above any), then the build
// metadata (any ranks above none; identifier by identifier, numeric ones by value and
// at equal value the one with more leading zeros above, numeric below alphanumeric,
// alphanumeric in ASCII order, a shorter list below a longer one that it begins).
int compare_semver(const SemVer &a, const SemVer &b);

}  // namespace parlivo
