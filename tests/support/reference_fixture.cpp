/*
 * Loads reference arrays from binary fixture files and measures how far computed values lie from
 * them. The map that load_reference_fixture returns feeds the lookups by name and the replacement
 * of model weights, while read_f32 and read_dump_f32 fetch the computed values for the error
 * functions.
 */
#include "support/reference_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "ggml-backend.h"
#if !defined(PARLIVO_NO_GTEST)
#include "support/stage_compare.h"
#endif

namespace parlivo::test {

// After the magic and a uint32 array count, each array is stored as name length, name, number of
// extents, int64 extents and float32 values, without padding and in the host's byte order.
std::map<std::string, FixtureArray> load_reference_fixture(const std::string &relative_path) {
  std::ifstream f(std::string(PARLIVO_SOURCE_DIR) + "/" + relative_path, std::ios::binary);
  std::map<std::string, FixtureArray> out;
  char magic[4];
  uint32_t n = 0;
  f.read(magic, 4).read(reinterpret_cast<char *>(&n), 4);
  if (!f || std::memcmp(magic, "SNFX", 4) != 0) return out;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t len = 0, dims = 0;
    f.read(reinterpret_cast<char *>(&len), 4);
    std::string name(len, '\0');
    f.read(name.data(), len).read(reinterpret_cast<char *>(&dims), 4);
    FixtureArray a;
    a.ne.resize(dims);
    f.read(reinterpret_cast<char *>(a.ne.data()), 8 * dims);
    // Extents 2 and 3 give 6 values, 24 bytes; an array without extents holds one value.
    int64_t count = 1;
    for (int64_t e : a.ne) count *= e;
    a.v.resize(static_cast<size_t>(count));
    f.read(reinterpret_cast<char *>(a.v.data()), 4 * count);
    // A short read drops the arrays already parsed too, so a cut file never passes as a smaller
    // fixture.
    if (!f) return {};
    out[name] = std::move(a);
  }
  return out;
}

#if !defined(PARLIVO_NO_GTEST)
void use_fixture_weights(tools::FileDesc &file, const std::map<std::string, FixtureArray> &fixture) {
  use_fixture_weights(file, fixture, "");
}

void use_fixture_weights(tools::FileDesc &file, const std::map<std::string, FixtureArray> &fixture,
                         const std::string &prefix) {
  for (tools::TensorDesc &t : file.tensors) {
    auto it = fixture.find(prefix + t.name);
    if (it == fixture.end()) continue;
    const std::vector<float> values = it->second.v;
    // The lambda owns a copy of the values, so it stays valid after the fixture map is gone.
    t.fill = [values](std::vector<float> &out) { out = values; };
  }
}
#endif

std::vector<float> fixture_values(const std::map<std::string, FixtureArray> &fixture, const std::string &name) {
  auto it = fixture.find(name);
  if (it == fixture.end()) throw std::runtime_error("fixture lacks " + name);
  return it->second.v;
}

std::string fixture_text(const std::map<std::string, FixtureArray> &fixture, const std::string &name) {
  std::string s;
  for (float b : fixture_values(fixture, name)) s.push_back(static_cast<char>(static_cast<int>(b)));
  return s;
}

std::vector<float> read_f32(const ggml_tensor *t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  // Goes through the backend because the data may lie outside host memory. The size assumes four
  // bytes per element, so the tensor has to be F32.
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

double rel_error(const std::vector<float> &got, const FixtureArray &want) {
  if (got.size() != want.v.size()) return 1e9;
  // The tiny starting scale avoids a division by zero for an all-zero reference. For got {1, 2.5}
  // and want {1, 2} the result is 0.5 / 2 = 0.25.
  double err = 0, scale = 1e-12;
  for (size_t i = 0; i < got.size(); ++i) {
    err = std::max(err, std::fabs(static_cast<double>(got[i]) - want.v[i]));
    scale = std::max(scale, std::fabs(static_cast<double>(want.v[i])));
  }
  return err / scale;
}

double product_error(const std::vector<float> &m, const std::vector<float> &x, const std::vector<float> &y) {
  if (x.empty() || y.empty() || m.size() != x.size() * y.size()) return 1e9;
  double worst = 0, scale = 1;
  for (size_t r = 0; r < y.size(); ++r) {
    double sum = 0;
    // With m {1, 2, 3, 4}, x {1, 1} and y {3, 8} the sums are 3 and 7, so the result is 1 / 7.
    for (size_t j = 0; j < x.size(); ++j) sum += static_cast<double>(m[r * x.size() + j]) * x[j];
    worst = std::max(worst, std::abs(sum - y[r]));
    scale = std::max(scale, std::abs(sum));
  }
  return worst / scale;
}

std::vector<float> read_dump_f32(const std::string &dir, const std::string &name) {
  std::ifstream f(dir + "/" + name + ".f32", std::ios::binary);
  std::vector<float> v;
  float x;
  while (f.read(reinterpret_cast<char *>(&x), sizeof x)) v.push_back(x);
  return v;
}

}  // namespace parlivo::test
