#pragma once

// Fixtures written by the float64 reference scripts of tools/reference (fixture.py):
// named arrays with their extents in ggml order, and the comparison the graph tests
// make against them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#if !defined(PARLIVO_NO_GTEST)
#include "model_writer/file_desc.h"
#endif

namespace parlivo::test {

struct FixtureArray {
  std::vector<int64_t> ne;
  std::vector<float> v;
};

// The arrays of a fixture below the source tree (empty when the file is missing or
// not a fixture).
std::map<std::string, FixtureArray> load_reference_fixture(const std::string &relative_path);

#if !defined(PARLIVO_NO_GTEST)
// The file's tensors that the fixture names take the fixture's values.
void use_fixture_weights(tools::FileDesc &file, const std::map<std::string, FixtureArray> &fixture);
#endif

// The values of the fixture's array `name`; throws std::runtime_error when it has none.
std::vector<float> fixture_values(const std::map<std::string, FixtureArray> &fixture, const std::string &name);
// An array of byte values (a text the reference wrote) as the text.
std::string fixture_text(const std::map<std::string, FixtureArray> &fixture, const std::string &name);

// The values a run dumped under `name` into `dir` (empty when there is no dump).
std::vector<float> read_dump_f32(const std::string &dir, const std::string &name);

// How far y is from the product of m (y.size() rows of x.size() values, row after
// row) with x: the largest difference over the product's largest magnitude (at least
// 1); 1e9 for sizes that do not match.
double product_error(const std::vector<float> &m, const std::vector<float> &x, const std::vector<float> &y);

// A backend tensor's F32 values.
std::vector<float> read_f32(const ggml_tensor *t);

// Largest difference relative to the reference's largest magnitude (1e9 for a size
// mismatch).
double rel_error(const std::vector<float> &got, const FixtureArray &want);

}  // namespace parlivo::test
