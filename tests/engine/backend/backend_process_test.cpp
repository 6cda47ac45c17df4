// Tests that need a process of their own: each runs as its own CTest entry with its
// environment (tests.cmake) and skips itself anywhere else.
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "backend/backends.h"
#include "sonaro.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_arch.h"

namespace {

using namespace parlivo::test;
namespace fs = std::filesystem;

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body, before
// any call into the library: the backend mask is decided once per process, and a test running in
// the wrong process would find it already settled. The name must be a string literal, because it
// is joined to "runs as ".
#define REQUIRE_CASE(name)                                                         \
  do {                                                                             \
    const char *c = std::getenv("PARLIVO_BACKEND_CASE");                           \
    if (c == nullptr || std::string(c) != (name)) GTEST_SKIP() << "runs as " name; \
  } while (0)

// SONARO_BACKENDS is parsed at the first use; the message goes to the callback.
void expect_env_mask(uint32_t mask, const char *message) {
  // The capture has to exist before the first query, since that query does the parsing and logs
  // the message. The CPU bit is added to whatever the variable names: 0xC is reported as 0xD.
  LogCapture log;
  EXPECT_EQ(sonaro_allowed_backends(), mask | 1u);
  if (message == nullptr) {
    EXPECT_FALSE(log.contains("SONARO_BACKENDS")) << log.dump();
  } else {
    EXPECT_TRUE(log.contains(message)) << log.dump();
    EXPECT_EQ(log.matching("SONARO_BACKENDS")[0].level, SONARO_LOG_ERROR);
  }
  // Cached: a later change of the variable has no effect.
  setenv("SONARO_BACKENDS", "metal", 1);
  EXPECT_EQ(sonaro_allowed_backends(), mask | 1u);
}

TEST(BackendProcess, NamesInCapitals) {
  REQUIRE_CASE("capitals");
  expect_env_mask(0xC, nullptr);
}

TEST(BackendProcess, AnUnknownName) {
  REQUIRE_CASE("unknown");
  expect_env_mask(0x1, "SONARO_BACKENDS='gpu': unknown backend name(s) ignored; it now allows: cpu (valid: cpu, metal, "
                       "vulkan, cuda, rocm, other, all)");
}

// The unknown name is still reported as an error, although "all" already allows every family.
TEST(BackendProcess, AllAndAnUnknownName) {
  REQUIRE_CASE("all_unknown");
  expect_env_mask(0xFFFFFFFF, "SONARO_BACKENDS='all,gpu': unknown backend name(s) ignored; it now allows: all (");
}

// A list of separators names nothing and leaves only the CPU, without a message. An empty value,
// tested next, allows everything instead.
TEST(BackendProcess, OnlySeparators) {
  REQUIRE_CASE("separators");
  expect_env_mask(0x1, nullptr);
}

TEST(BackendProcess, EmptyAllowsEverything) {
  REQUIRE_CASE("empty");
  expect_env_mask(0xFFFFFFFF, nullptr);
}

// The order of calls is the test: the mask may be set until the registry is built, and after that
// only a request with the same effect succeeds. With the CPU bit added, 0x2 becomes 0x3 and 0x4
// becomes 0x5, so the second request conflicts, while 0x2 and 0x3 both still match.
TEST(BackendProcess, TheFirstDecisionFixesTheMask) {
  REQUIRE_CASE("fixing");
  LogCapture log;
  sonaro_backend_init_params p;
  sonaro_backend_init_params_default(&p);
  p.allowed_mask = 0x2;
  ASSERT_EQ(sonaro_init_backends_ex(&p), SONARO_OK);  // not fixed yet
  EXPECT_EQ(sonaro_allowed_backends(), 0x3u);
  EXPECT_EQ(sonaro_device_count(), 1);  // builds the registry: the mask is now fixed
  p.allowed_mask = 0x4;
  EXPECT_EQ(sonaro_init_backends_ex(&p), SONARO_ERR_BACKEND);
  EXPECT_TRUE(log.contains("sonaro_init_backends_ex: allowed-backend mask is already fixed at 0x00000003 (backends "
                           "were registered earlier in this process); cannot change it to 0x00000005"))
      << log.dump();
  p.allowed_mask = 0x2;
  EXPECT_EQ(sonaro_init_backends_ex(&p), SONARO_OK);
  p.allowed_mask = 0x3;  // the same effective mask
  EXPECT_EQ(sonaro_init_backends_ex(&p), SONARO_OK);
  EXPECT_EQ(sonaro_allowed_backends(), 0x3u);
}

// A folder of stand-in modules under the names a scan looks for.
struct ModuleDir {
  // Declared before marker, whose initialiser uses it.
  TempDir dir;
  fs::path marker = dir / "loaded.txt";
  // The named copies go into mods, the folder given to the scan. external.so lies outside it and
  // can be reached only through GGML_BACKEND_PATH, which each test sets itself. The marker
  // variable must be set before a module is loaded, because the module reads it in its load-time
  // constructor.
  explicit ModuleDir(const std::vector<std::string> &names) {
    fs::create_directory(dir / "mods");
    for (const std::string &n : names) fs::copy_file(PARLIVO_FAKE_BACKEND, dir / "mods" / n);
    fs::copy_file(PARLIVO_FAKE_BACKEND, dir / "external.so");
    setenv("PARLIVO_FAKE_BACKEND_MARKER", marker.c_str(), 1);
  }
  // Gives the file names without folders, in no load order and with repeated loads merged. If no
  // module was loaded the marker file does not exist, the stream fails to open and the set is
  // empty.
  std::set<std::string> loaded() const {
    std::set<std::string> out;
    std::ifstream in(marker);
    for (std::string line; std::getline(in, line);) out.insert(fs::path(line).filename().string());
    return out;
  }
};

TEST(BackendProcess, AScanLoadsOnlyAllowedFamilies) {
  REQUIRE_CASE("scan_mask");
  ModuleDir mods({"libggml-cuda-a.so", "libggml-cuda.so", "libggml-vulkan-b.so", "libggml-hip.so",
                  "libggml-blas-c.so", "libggml-sycl.so"});
  setenv("GGML_BACKEND_PATH", (mods.dir / "external.so").c_str(), 1);
  LogCapture log;
  ASSERT_EQ(sonaro_init_backends((mods.dir / "mods").c_str()), SONARO_OK);
  EXPECT_EQ(mods.loaded(), (std::set<std::string>{"libggml-vulkan-b.so", "libggml-blas-c.so"}));
  // Exactly one note per name is expected: cuda has two files in the folder but is noted once, and
  // metal is noted although it has no file there. external is the module named by
  // GGML_BACKEND_PATH, so that route obeys the mask too.
  for (const char *refused : {"cuda", "hip", "sycl", "external", "metal"}) {
    const auto notes = log.matching(std::string("backend '") + refused + "' not registered: excluded by allowed-backend mask");
    ASSERT_EQ(notes.size(), 1u) << refused << "\n" << log.dump();
    EXPECT_EQ(notes[0].level, SONARO_LOG_DEBUG);
  }
  EXPECT_EQ(sonaro_device_count(), 1);  // the stand-ins never register
}

TEST(BackendProcess, AScanLoadsAllowedModules) {
  REQUIRE_CASE("scan_all");
  ModuleDir mods({"libggml-cuda-a.so", "libggml-metal.so", "notggml-cuda-x.so", "libggml-cuda-b.txt"});
  setenv("GGML_BACKEND_PATH", (mods.dir / "external.so").c_str(), 1);
  LogCapture log;
  ASSERT_EQ(sonaro_init_backends((mods.dir / "mods").c_str()), SONARO_OK);
  // notggml-cuda-x.so has the wrong prefix and libggml-cuda-b.txt the wrong extension, so neither
  // is loaded even with its family allowed.
  EXPECT_EQ(mods.loaded(), (std::set<std::string>{"libggml-cuda-a.so", "libggml-metal.so", "external.so"}));
  EXPECT_FALSE(log.contains("excluded by allowed-backend mask")) << log.dump();
}

// dl_iterate_phdr calls the function once for each loaded object, the program itself included, and
// goes on as long as it returns 0. The lambda captures nothing so that it converts to a C function
// pointer; the counter travels through the data argument.
int count_loaded_objects() {
  int n = 0;
  dl_iterate_phdr([](dl_phdr_info *, size_t, void *data) {
    ++*static_cast<int *>(data);
    return 0;
  }, &n);
  return n;
}

// The application's start-up: install the log callback, initialise the backends the
// default way, list the devices and load its models with the default parameters. With
// stand-in modules in the current folder and GGML_BACKEND_PATH pointing at one, no
// code is loaded from disk.
TEST(BackendProcess, TheStartUpPathLoadsNoCode) {
  REQUIRE_CASE("startup");
  ModuleDir mods({});
  // These lie in the folder itself, not in mods, because it becomes the current folder below.
  for (const char *n : {"libggml-cpu.so", "libggml-cuda.so", "libggml-vulkan-x.so", "libggml-blas.so"})
    fs::copy_file(PARLIVO_FAKE_BACKEND, mods.dir / n);
  setenv("GGML_BACKEND_PATH", (mods.dir / "external.so").c_str(), 1);
  const fs::path cwd = fs::current_path();
  fs::current_path(mods.dir.path());
  TestArchRegistration arch;
  test_arch_file().write(mods.dir / "model.gguf");

  // Counted after the set-up and before the first backend call, so that a difference at the end
  // can come only from the start-up path.
  const int before = count_loaded_objects();
  LogCapture log;
  ASSERT_EQ(sonaro_init_backends_default(), SONARO_OK);
  EXPECT_EQ(sonaro_device_count(), 1);
  sonaro_model *model = nullptr;
  ASSERT_EQ(sonaro_model_load_file("model.gguf", nullptr, &model), SONARO_OK) << log.dump();
  sonaro_session *session = nullptr;
  ASSERT_EQ(sonaro_session_init(model, nullptr, &session), SONARO_OK);
  sonaro_session_free(session);
  sonaro_model_free(model);
  fs::current_path(cwd);

  // The count would show any library that stayed loaded, while the marker shows a fake module even
  // if it was unloaded again.
  EXPECT_EQ(count_loaded_objects(), before);
  EXPECT_TRUE(mods.loaded().empty());
  EXPECT_FALSE(fs::exists(mods.marker));
}

}  // namespace
