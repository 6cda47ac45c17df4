// Debug tensor dumps: the file pair, refusals, and the switch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dump/dump.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "sonaro.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace parlivo::test;
namespace fs = std::filesystem;

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Dumping switched on into a fresh folder for one test.
class Dumps : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SONARO_DUMP_DIR", dir_.path().string().c_str(), 1);
    sonaro::dump_reset_for_testing();
    ASSERT_TRUE(sonaro::dump_init());
    ggml_init_params ip{ggml_tensor_overhead() * 8 + 4096, nullptr, false};
    ctx_ = ggml_init(ip);
  }
  void TearDown() override {
    ggml_free(ctx_);
    sonaro::dump_reset_for_testing();
    unsetenv("SONARO_DUMP_DIR");
  }
  ggml_tensor *filled(std::vector<int64_t> ne, std::vector<float> values) {
    ggml_tensor *t = ggml_new_tensor(ctx_, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    std::memcpy(t->data, values.data(), values.size() * sizeof(float));
    return t;
  }

  TempDir dir_;
  LogCapture log_;
  ggml_context *ctx_ = nullptr;
};

TEST_F(Dumps, AStagedBackendTensorMatchesTheGoldenFiles) {
  ggml_backend_t backend = ggml_backend_cpu_init();
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context *c = ggml_init(ip);
  ggml_tensor *t = ggml_new_tensor_2d(c, GGML_TYPE_F32, 3, 2);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c, backend);
  const float values[] = {1, 2, 3, 4, 5, 6};
  ggml_backend_tensor_set(t, values, 0, sizeof values);

  sonaro::dump_push_stage("mt.diar");
  sonaro::dump_tensor("enc.final", t, "mt.diar");
  sonaro::dump_pop_stage();
  const std::string golden = read_file(fs::path(PARLIVO_SOURCE_DIR) / "tests/engine/dump/fixtures/enc_final.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(read_file(dir_ / "mt.diarenc.final.json"), golden);
  const std::string raw = read_file(dir_ / "mt.diarenc.final.f32");
  ASSERT_EQ(raw.size(), 24u);
  EXPECT_EQ(std::memcmp(raw.data(), values, 24), 0);

  // Without a stage the stem is the name, and the "stage" line is left out.
  sonaro::dump_tensor("enc.final", t, nullptr);
  EXPECT_EQ(read_file(dir_ / "enc.final.json").find("stage"), std::string::npos);
  ggml_backend_buffer_free(buf);
  ggml_free(c);
  ggml_backend_free(backend);
}

TEST_F(Dumps, ShapesAndStatistics) {
  sonaro::dump_tensor("five", filled({5, 1, 1}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}), nullptr);
  const std::string five = read_file(dir_ / "five.json");
  EXPECT_NE(five.find("\"shape\": [5],"), std::string::npos) << five;
  EXPECT_NE(five.find("\"min\": 0.100000001,"), std::string::npos) << five;
  sonaro::dump_tensor("middle", filled({2, 1, 3}, {1, 2, 3, 4, 5, 6}), nullptr);
  EXPECT_NE(read_file(dir_ / "middle.json").find("\"shape\": [3, 1, 2],"), std::string::npos);

  // NaN never wins a comparison but makes the mean null; all-NaN gives three nulls.
  sonaro::dump_tensor("some_nan", filled({3}, {NAN, -2.0f, 7.0f}), nullptr);
  const std::string some = read_file(dir_ / "some_nan.json");
  EXPECT_NE(some.find("\"min\": -2,\n  \"max\": 7,\n  \"mean\": null,"), std::string::npos) << some;
  sonaro::dump_tensor("all_nan", filled({2}, {NAN, NAN}), nullptr);
  const std::string all = read_file(dir_ / "all_nan.json");
  EXPECT_NE(all.find("\"min\": null,\n  \"max\": null,\n  \"mean\": null,"), std::string::npos) << all;

  const int64_t shape[] = {2, 2};
  const float host[] = {1e-20f, 3, 4, 1e20f};
  sonaro::dump_host_f32("host", host, 4, shape, 2, "st");
  const std::string h = read_file(dir_ / "host.json");
  EXPECT_NE(h.find("\"shape\": [2, 2],"), std::string::npos);
  EXPECT_NE(h.find("\"min\": 9.99999968e-21,"), std::string::npos) << h;
  EXPECT_NE(h.find("\"stage\": \"st\","), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "host.f32").size(), 16u);
}

TEST_F(Dumps, RefusalsWriteNothingAndSaySo) {
  ggml_tensor *t = filled({2}, {1, 2});
  ggml_tensor *half = ggml_new_tensor_1d(ctx_, GGML_TYPE_F16, 2);
  const float host[] = {1, 2};
  const int64_t shape2[] = {2};
  const int64_t shape_bad[] = {3};
  const int64_t shape_zero[] = {0, 2};
  StderrCapture err;
  sonaro::dump_tensor("a/b", t, nullptr);
  sonaro::dump_tensor("a\\b", t, nullptr);
  sonaro::dump_tensor("tab\there", t, nullptr);
  sonaro::dump_tensor("", t, nullptr);
  sonaro::dump_tensor(nullptr, t, nullptr);
  sonaro::dump_tensor("missing", nullptr, nullptr);
  sonaro::dump_tensor("half", half, nullptr);
  sonaro::dump_host_f32("h", nullptr, 2, shape2, 1, nullptr);
  sonaro::dump_host_f32("h", host, 0, shape2, 1, nullptr);
  sonaro::dump_host_f32("../h", host, 2, shape2, 1, nullptr);
  sonaro::dump_host_f32("h", host, 2, nullptr, 1, nullptr);
  sonaro::dump_host_f32("h", host, 2, shape_zero, 2, nullptr);
  sonaro::dump_host_f32("h", host, 2, shape_bad, 1, nullptr);
  // A stage that would lead out of the folder.
  sonaro::dump_push_stage("../");
  sonaro::dump_tensor("up", t, nullptr);
  sonaro::dump_host_f32("up", host, 2, shape2, 1, nullptr);
  sonaro::dump_pop_stage();
#if defined(_WIN32)
  // Bytes Windows takes in no file name (':' would name a stream of another file).
  std::vector<std::string> windows_lines;
  for (const char *name : {"a:b", "say\"hi\"", "a<b", "a>b", "a|b", "a?b", "a*b"}) {
    sonaro::dump_tensor(name, t, nullptr);
    windows_lines.push_back(std::string("sonaro-debug: dump_tensor: rejecting unsafe name \"") + name + "\"\n");
  }
  sonaro::dump_push_stage("s:");
  sonaro::dump_host_f32("h", host, 2, shape2, 1, nullptr);
  sonaro::dump_pop_stage();
  windows_lines.push_back("sonaro-debug: dump_host_f32: rejecting unsafe stage \"s:\"\n");
  // Names whose file would be a device (CON.f32 is the console, whatever follows the dot).
  for (const char *name : {"CON", "nul", "Com1", "lpt9", "aux ", "PRN.x"}) {
    sonaro::dump_tensor(name, t, nullptr);
    windows_lines.push_back(std::string("sonaro-debug: dump_tensor: rejecting unsafe name \"") + name + "\"\n");
  }
  // The stage goes in front of the name: "CO" + "N" is the console too.
  sonaro::dump_push_stage("CO");
  sonaro::dump_host_f32("N", host, 2, shape2, 1, nullptr);
  sonaro::dump_pop_stage();
  windows_lines.push_back("sonaro-debug: dump_host_f32: rejecting unsafe name \"N\"\n");
#endif
  const std::string text = err.text();
#if defined(_WIN32)
  for (const std::string &line : windows_lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
#endif
  for (const char *line : {
           "sonaro-debug: dump_tensor: rejecting unsafe name \"a/b\"\n",
           "sonaro-debug: dump_tensor: rejecting unsafe name \"a\\b\"\n",
           "sonaro-debug: dump_tensor: rejecting unsafe name \"\"\n",
           "sonaro-debug: dump_tensor: rejecting unsafe name \"(null)\"\n",
           "sonaro-debug: dump_tensor(\"missing\"): null tensor\n",
           "sonaro-debug: dump_tensor(\"half\"): only fp32 supported, got f16\n",
           "sonaro-debug: dump_host_f32(\"h\"): null data or zero elements\n",
           "sonaro-debug: dump_host_f32: rejecting unsafe name \"../h\"\n",
           "sonaro-debug: dump_host_f32(\"h\"): missing shape\n",
           "sonaro-debug: dump_host_f32(\"h\"): non-positive shape[0]=0\n",
           "sonaro-debug: dump_host_f32(\"h\"): shape product 3 != n_elem 2\n",
           "sonaro-debug: dump_tensor: rejecting unsafe stage \"../\"\n",
           "sonaro-debug: dump_host_f32: rejecting unsafe stage \"../\"\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "up.json"));
  EXPECT_FALSE(log_.contains("rejecting")) << log_.dump();  // not through the log sink
}

TEST_F(Dumps, NamesNearDeviceNamesAreFiles) {
  // Only a whole device name is refused (on Windows; Linux has none).
  std::vector<std::string> names = {"CONX", "COM0", "COM10", "console", "nul_mask", "LPT"};
#if !defined(_WIN32)
  names.push_back("CON");
#endif
  for (const std::string &name : names) {
    sonaro::dump_tensor(name.c_str(), filled({1}, {1}), nullptr);
    EXPECT_TRUE(fs::exists(dir_ / (name + ".json"))) << name;
    EXPECT_EQ(read_file(dir_ / (name + ".f32")).size(), 4u) << name;
  }
}

TEST_F(Dumps, SymbolicLinksAreNotFollowed) {
  TempDir outside;
  const fs::path target = outside / "target";
  std::ofstream(target) << "keep";
  const bool linked = make_file_symlink(target, dir_ / "linked.f32");
#if defined(_WIN32)
  if (!linked)
    GTEST_SKIP() << "no symbolic link could be made here: wine's CreateSymbolicLinkW does nothing, and Windows makes "
                    "them only with a privilege or in developer mode";
#endif
  ASSERT_TRUE(linked);
  StderrCapture err;
  sonaro::dump_tensor("linked", filled({2}, {1, 2}), nullptr);
  EXPECT_EQ(read_file(target), "keep");
  // The engine joins the folder it was given and the file's name with '/' (Windows
  // takes it as a separator too).
  EXPECT_NE(err.text().find("dump_tensor(\"linked\"): cannot open " + dir_.path().string() + "/linked.f32 for write"),
            std::string::npos)
      << err.text();
  EXPECT_FALSE(fs::exists(dir_ / "linked.json"));
}

TEST_F(Dumps, TextsAreEscapedAndFilesArePrivate) {
  // A quote in the name is escaped; Windows takes no quote in a file name (the name is
  // refused there, see the refusals), so there only the stage's text carries one.
#if defined(_WIN32)
  const std::string name = "say hi", name_line = "\"name\": \"say hi\",";
#else
  const std::string name = "say\"hi\"", name_line = "\"name\": \"say\\\"hi\\\"\",";
#endif
  sonaro::dump_tensor(name.c_str(), filled({1}, {1}), "stage \"x\"\\y");
  const std::string json = read_file(dir_ / (name + ".json"));
  EXPECT_NE(json.find(name_line), std::string::npos) << json;
  EXPECT_NE(json.find("\"stage\": \"stage \\\"x\\\"\\\\y\","), std::string::npos) << json;
  // Files are private to the user.
  EXPECT_TRUE(private_to_user(dir_ / (name + ".f32")));
  EXPECT_TRUE(private_to_user(dir_ / (name + ".json")));
}

TEST(DumpSwitch, AnEmptyDirectoryLeavesDumpingOff) {
  setenv("SONARO_DUMP_DIR", "", 1);
  sonaro::dump_reset_for_testing();
  LogCapture log;
  StderrCapture err;
  EXPECT_FALSE(sonaro::dump_init());
  EXPECT_FALSE(sonaro::dump_enabled());
  EXPECT_EQ(sonaro::dump_dir(), nullptr);
  const float host[] = {1};
  const int64_t shape[] = {1};
  sonaro::dump_host_f32("x", host, 1, shape, 1, nullptr);
  sonaro::dump_push_stage("s");
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(log.lines().empty());
  unsetenv("SONARO_DUMP_DIR");
  sonaro::dump_reset_for_testing();
}

// Runs in its own process with SONARO_DUMP_DIR set (tests.cmake): the first decision
// says once, through the log and on standard error, that recordings go to disk; later
// changes of the environment have no effect.
TEST(DumpSwitch, TheFirstDecisionIsAnnouncedOnce) {
  const char *dir = std::getenv("SONARO_DUMP_DIR");
  if (dir == nullptr || std::getenv("PARLIVO_DUMP_CASE") == nullptr) GTEST_SKIP() << "needs its own process";
  LogCapture log;
  StderrCapture err;
  EXPECT_TRUE(sonaro::dump_init());
  unsetenv("SONARO_DUMP_DIR");
  EXPECT_TRUE(sonaro::dump_init());
  EXPECT_TRUE(sonaro::dump_enabled());
  EXPECT_STREQ(sonaro::dump_dir(), "/nonexistent/parlivo-dumps");
  const auto lines = log.matching("recordings of the user's voice");
  ASSERT_EQ(lines.size(), 1u) << log.dump();
  EXPECT_EQ(lines[0].level, SONARO_LOG_WARN);
  EXPECT_NE(lines[0].text.find("/nonexistent/parlivo-dumps"), std::string::npos);
  EXPECT_EQ(err.text(), "sonaro-debug: dumping tensors to /nonexistent/parlivo-dumps\n");
  // The directory is not created; a dump into it is reported, not fatal.
  const float host[] = {1};
  const int64_t shape[] = {1};
  sonaro::dump_host_f32("x", host, 1, shape, 1, nullptr);
  EXPECT_NE(err.text().find("cannot open /nonexistent/parlivo-dumps/x.f32 for write"), std::string::npos);
}

}  // namespace
