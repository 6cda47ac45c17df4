#pragma once

// Runs one test of this very program in a fresh child process, for behaviour that
// depends on process-wide state the other tests have already changed.

#include <string>

namespace parlivo::test {

struct ChildResult {
  int exit_code = -1;
  std::string stderr_text;
};

// Name of the environment variable that marks the child (set to "1" in it).
inline constexpr const char *kChildMarker = "PARLIVO_TEST_CHILD";

// Runs this program with --gtest_filter=`test_name` and kChildMarker set.
ChildResult run_test_in_child(const std::string &test_name);

// True inside such a child.
bool in_child();

}  // namespace parlivo::test
