// The public header from C, and the shared library's exported symbols.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/c_api/c_api_helper.h"
#include "sonaro.h"

// Runs the C program's checks from GoogleTest, then, outside Windows, inspects the built shared
// library from two sides. The nm listing shows that each defined dynamic symbol carries the
// sonaro_ prefix, and dlopen shows that chosen functions can be found while internal ones cannot.
TEST(CApi, CProgramUsesTheHeader) {
  char failure[256] = "";
  EXPECT_EQ(c_api_check(failure, sizeof failure), 1) << failure;
}

// The Windows build's sonaro.dll has its own test (dll_exports_test.cpp).
#if !defined(_WIN32)
#include <dlfcn.h>

namespace {

const std::string kLibrary = std::string(PARLIVO_BINARY_DIR) + "/libsonaro.so";

}  // namespace

TEST(CApi, SharedLibraryExportsOnlySonaroSymbols) {
  // With stderr joined in, an error message from nm fails the three-field parse below and ends up
  // in foreign, where the test reports it.
  FILE *nm = popen(("nm -D --defined-only '" + kLibrary + "' 2>&1").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  char line[1024];
  int exported = 0;
  std::string foreign;
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    char type = 0;
    char name[900] = "";
    unsigned long long addr = 0;
    if (std::sscanf(line, "%llx %c %899s", &addr, &type, name) != 3) {
      foreign += line;
      continue;
    }
    ++exported;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    if (std::string(name).rfind("sonaro_", 0) != 0) foreign += std::string(name) + "\n";
  }
  EXPECT_EQ(pclose(nm), 0);
  // An empty listing would leave foreign empty too, so at least one symbol is required.
  EXPECT_GT(exported, 0);
  EXPECT_EQ(foreign, "");

  void *lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto version = reinterpret_cast<const char *(*)()>(dlsym(lib, "sonaro_version"));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), "0.4.1");
  EXPECT_NE(dlsym(lib, "sonaro_log_set"), nullptr);
  EXPECT_NE(dlsym(lib, "sonaro_run_params_default"), nullptr);
  EXPECT_EQ(dlsym(lib, "ggml_init"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN6sonaro10engine_logEiPKcz"), nullptr);
  dlclose(lib);
}

#endif  // !_WIN32
