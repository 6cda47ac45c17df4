#pragma once

// The weight and cache types the graph reference tests run at, each with the relative
// error it allows against the float64 fixture.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "ggml.h"

namespace parlivo::test {

struct ReferencePath {
  const char *name;
  ggml_type matrix;
  ggml_type conv;
  bool flash;
  int32_t kv_type;  // cache element type: 0 F32, 1 F16
  double tolerance;
};

// F32 throughout (1e-3); F16 weights with flash attention and an F16 cache (3e-2);
// Q8_0 matrices with F16 convolutions, flash attention and an F16 cache (6e-2).
inline auto standard_reference_paths() {
  return ::testing::Values(ReferencePath{"F32", GGML_TYPE_F32, GGML_TYPE_F32, false, 0, 1e-3},
                           ReferencePath{"F16", GGML_TYPE_F16, GGML_TYPE_F16, true, 1, 3e-2},
                           ReferencePath{"Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, true, 1, 6e-2});
}

// The test name of a path: its own name.
inline std::string reference_path_name(const ::testing::TestParamInfo<ReferencePath> &info) {
  return info.param.name;
}

// The test name of a path in lower case ("q8_0").
inline std::string reference_path_lower_name(const ::testing::TestParamInfo<ReferencePath> &info) {
  std::string name = info.param.name;
  for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace parlivo::test
