// The front-ends against the float64 reference of tools/reference/frontend_reference.py,
// whose outputs are committed under fixtures/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/fbank.h"
#include "frontend/fft.h"
#include "frontend/mel.h"

namespace {

namespace fs = std::filesystem;

// Built from the source directory given at compile time, so the tests find their data from any
// working directory.
const fs::path kFixtures = fs::path(PARLIVO_SOURCE_DIR) / "tests/engine/frontend/fixtures";

// A fixture: scalar fields by name, list fields by name, and the expected matrix.
struct Fixture {
  // Scalars stay as text until one of the accessors converts them. They look keys up with at(), so
  // a field the fixture lacks throws and fails the test instead of reading as 0.
  std::map<std::string, std::string> scalars;
  std::map<std::string, std::vector<float>> lists;
  int rows = 0, cols = 0;
  std::vector<double> expected;

  int integer(const std::string &key) const { return std::stoi(scalars.at(key)); }
  float real(const std::string &key) const { return std::stof(scalars.at(key)); }
  const std::string &text(const std::string &key) const { return scalars.at(key); }
};

// Keys whose value is a count followed by that many numbers.
const char *const kListKeys[] = {"mel_filterbank", "window_samples", "cmvn_shift", "cmvn_scale",
                                 "samples", "kept_frames"};

// Parses a stream of words in which each key decides how many words follow: one for a scalar, a
// count and that many numbers for a list, and two dimensions with rows * cols numbers for the
// expected matrix. Line breaks carry no meaning once the lines starting with # are dropped.
Fixture read_fixture(const fs::path &path) {
  std::ifstream in(path);
  // A fatal assertion cannot be used in a function that returns a value, so after an unreadable
  // file the parse goes on and returns an empty fixture.
  EXPECT_TRUE(in) << path;
  std::string body, line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    body += line + "\n";
  }
  std::istringstream words(body);
  Fixture f;
  std::string key;
  while (words >> key) {
    // A list key absent from kListKeys would be taken for a scalar: its count would become the
    // value and its numbers would be read as further keys. New list fields have to be added there.
    bool is_list = false;
    for (const char *k : kListKeys) is_list = is_list || key == k;
    if (is_list) {
      size_t n = 0;
      words >> n;
      std::vector<float> &v = f.lists[key];
      v.resize(n);
      for (auto &x : v) words >> x;
    } else if (key == "expected") {
      words >> f.rows >> f.cols;
      f.expected.resize(static_cast<size_t>(f.rows) * static_cast<size_t>(f.cols));
      for (auto &x : f.expected) words >> x;
    } else {
      words >> f.scalars[key];
    }
  }
  return f;
}

const std::vector<float> &signal() {
  // Read once, on the first call; later calls share the same vector, so callers that need more
  // samples must extend a copy.
  static const std::vector<float> samples = read_fixture(kFixtures / "signal.txt").lists.at("samples");
  return samples;
}

std::vector<std::string> fixtures_named(const std::string &prefix) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(kFixtures)) {
    const std::string name = entry.path().filename().string();
    // Searching from the end but only at position 0 makes this a test for the prefix.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  // Directory iteration has no defined order; sorting keeps the order of the generated tests the
  // same everywhere.
  std::sort(names.begin(), names.end());
  return names;
}

sonaro::MelFrontendConfig mel_config(const Fixture &f) {
  sonaro::MelFrontendConfig c;
  c.sample_rate = f.integer("sample_rate");
  c.n_mels = f.integer("n_mels");
  c.n_fft = f.integer("n_fft");
  c.win_length = f.integer("win_length");
  c.hop_length = f.integer("hop_length");
  c.pre_emphasis = f.real("pre_emphasis");
  c.f_min = f.real("f_min");
  c.f_max = f.real("f_max");
  c.pad_mode = f.text("pad_mode");
  c.window = f.text("window");
  c.normalize = f.text("normalize");
  c.global_log_mel_max = f.real("global_log_mel_max");
  c.log_floor = f.real("log_floor");
  c.top_db = f.real("top_db");
  c.ceil_frame_count = f.integer("ceil_frame_count") != 0;
  // These two lists are optional. Without them the vectors stay empty, and the front-end makes its
  // own filterbank and window from the other fields.
  if (f.lists.count("mel_filterbank")) c.mel_filterbank = f.lists.at("mel_filterbank");
  if (f.lists.count("window_samples")) c.window_samples = f.lists.at("window_samples");
  return c;
}

// Largest absolute difference between computed and expected values.
double worst_difference(const std::vector<float> &got, const std::vector<double> &want) {
  double worst = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = std::fabs(static_cast<double>(got[i]) - want[i]);
    if (!(d <= worst)) worst = d;  // NaN wins
  }
  return worst;
}

// One test per fixture; the parameter is the file name inside the fixtures directory.
class MelReference : public testing::TestWithParam<std::string> {};

// Tolerance, absolute, in the units of the output (natural or decimal logarithm or
// normalised values; ten times as much for decibels): 1e-5 for the double-precision
// power-of-two path, 1e-4 for the single-precision mixed-radix path.
TEST_P(MelReference, MatchesFloat64Reference) {
  const Fixture f = read_fixture(kFixtures / GetParam());
  const sonaro::MelFrontendConfig config = mel_config(f);
  const sonaro::MelFrontend frontend(config);
  const double tolerance = sonaro::fft::is_power_of_two(config.n_fft) ? 1e-5 : 1e-4;
  // Decibel outputs are ten times larger than natural-log ones.
  const double scale = config.normalize == "sentence_mean" ? 10.0 : 1.0;

  // Long cases repeat the signal; their fixture keeps a few frames of the output.
  const uint64_t n = static_cast<uint64_t>(f.integer("n_samples"));
  std::vector<float> input = signal();
  // The index is taken modulo the original signal length, so the copy continues periodically: the
  // first added sample repeats sample 0, the next sample 1.
  if (f.scalars.count("tile_signal") && f.integer("tile_signal") != 0)
    for (size_t i = input.size(); i < n; ++i) input.push_back(input[i % signal().size()]);
  // compute trusts the count it is given, so a fixture that asks for more samples than the input
  // holds has to stop here.
  ASSERT_LE(n, input.size());
  // Starts with two stray values, which a successful call must replace rather than append to.
  std::vector<float> out{1.0f, 2.0f};
  int32_t mels = -1, frames = -1;
  ASSERT_EQ(frontend.compute(input.data(), n, out, mels, frames, 1, f.integer("n_out_frames")), 0);
  ASSERT_EQ(mels, f.rows);
  std::vector<float> compared = out;
  if (f.lists.count("kept_frames")) {
    ASSERT_EQ(frames, f.integer("n_frames_out"));
    // Lists are stored as floats, so the frame numbers are converted back to indices below. The
    // chosen columns are gathered band by band, in the row order of the expected matrix; reading
    // out with the full frame count as stride is what picks the right cells.
    const std::vector<float> &kept = f.lists.at("kept_frames");
    compared.clear();
    for (int32_t m = 0; m < mels; ++m)
      for (float t : kept) compared.push_back(out[static_cast<size_t>(m) * frames + static_cast<size_t>(t)]);
  } else {
    ASSERT_EQ(frames, f.cols);
  }
  ASSERT_EQ(compared.size(), f.expected.size());
  EXPECT_LE(worst_difference(compared, f.expected), tolerance * scale);

  // The thread count never changes a single bit of the output.
  std::vector<float> threaded;
  int32_t mels8 = 0, frames8 = 0;
  ASSERT_EQ(frontend.compute(input.data(), n, threaded, mels8, frames8, 8, f.integer("n_out_frames")), 0);
  EXPECT_EQ(mels8, mels);
  EXPECT_EQ(frames8, frames);
  ASSERT_EQ(threaded.size(), out.size());
  EXPECT_EQ(0, std::memcmp(threaded.data(), out.data(), out.size() * sizeof(float)));
}

// The list of fixtures is taken when the tests are registered, so a new mel_ file adds a test
// without a change here. The test name drops the 4-character prefix and the 4-character extension:
// mel_abc.txt becomes abc. The rest must be letters, digits or underscores, as GoogleTest
// requires.
INSTANTIATE_TEST_SUITE_P(Fixtures, MelReference, testing::ValuesIn(fixtures_named("mel_")),
                         [](const auto &info) {
                           std::string n = info.param.substr(4);
                           return n.substr(0, n.size() - 4);
                         });

class FbankReference : public testing::TestWithParam<std::string> {};

// Tolerance, absolute: 1e-4 on the single-precision log energies, times the largest
// normalisation scale when that exceeds 1.
TEST_P(FbankReference, MatchesFloat64Reference) {
  const Fixture f = read_fixture(kFixtures / GetParam());
  sonaro::FbankFrontendConfig c;
  c.n_mels = f.integer("n_mels");
  c.sample_rate = f.integer("sample_rate");
  c.frame_length = f.integer("frame_length");
  c.frame_shift = f.integer("frame_shift");
  c.lfr_m = f.integer("lfr_m");
  c.lfr_n = f.integer("lfr_n");
  // Derived rather than read: a row holds lfr_m stacked frames of n_mels values, for example 7 *
  // 80 = 560, and the CMVN vectors must have that length.
  c.out_dim = c.lfr_m * c.n_mels;
  c.upscale_samples = f.integer("upscale_samples") != 0;
  c.apply_cmvn = f.integer("apply_cmvn") != 0;
  // Looked up with at(), so a fixture must contain both vectors even when it turns apply_cmvn off.
  c.cmvn_shift = f.lists.at("cmvn_shift");
  c.cmvn_scale = f.lists.at("cmvn_scale");
  double scale = 1.0;
  // Starting from 1 means small scales never tighten the tolerance. This has to be worked out
  // before c is moved into the front-end below.
  for (float s : c.cmvn_scale) scale = std::max(scale, static_cast<double>(std::fabs(s)));
  const sonaro::FbankFrontend frontend(std::move(c));

  std::vector<float> out;
  // Returns the number of rows directly, unlike the mel front-end, which returns a status and
  // reports its shape through arguments.
  const int32_t rows = frontend.compute(signal().data(), static_cast<uint64_t>(f.integer("n_samples")), out);
  ASSERT_EQ(rows, f.rows);
  ASSERT_EQ(out.size(), f.expected.size());
  EXPECT_LE(worst_difference(out, f.expected), 1e-4 * scale);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FbankReference, testing::ValuesIn(fixtures_named("fbank_")),
                         [](const auto &info) {
                           // Strips the 6 characters of fbank_ and then the 4 of the extension.
                           std::string n = info.param.substr(6);
                           return n.substr(0, n.size() - 4);
                         });

}  // namespace
