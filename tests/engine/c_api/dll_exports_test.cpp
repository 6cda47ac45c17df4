// sonaro.dll (the Windows build) exports exactly the functions sonaro.h declares.
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// Compares two sets of names: those in the loaded DLL's export directory and those a regular
// expression finds in the public header. Both differences must be empty, so a function declared
// but not exported fails just as a stray export does. The DLL is loaded first because the export
// reader walks the mapped image, and it stays loaded until the last lookup.
const std::string kDll = std::string(PARLIVO_BINARY_DIR) + "/sonaro.dll";
const std::string kHeader = std::string(PARLIVO_SOURCE_DIR) + "/engine/include/sonaro.h";

// The names in the export directory of a loaded module.
std::set<std::string> exported_names(HMODULE module) {
  std::set<std::string> names;
  const auto *base = reinterpret_cast<const unsigned char *>(module);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  // The PE headers start at the offset stored in the DOS header. The addresses that follow are
  // relative to the module's base, so base is added to each one.
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  // A zero address means the image has no export directory, which gives an empty set.
  if (dir.VirtualAddress == 0) return names;
  const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
  const auto *rvas = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.insert(reinterpret_cast<const char *>(base + rvas[i]));
  return names;
}

// The functions the header declares: "SONARO_API <type> <name>(".
std::set<std::string> declared_functions() {
  std::ifstream in(kHeader);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::set<std::string> names;
  // The class [^;(] keeps a match inside one declaration. For "SONARO_API const char
  // *sonaro_version(void);" the captured group is sonaro_version.
  const std::regex declaration(R"(SONARO_API[^;(]*?\b(sonaro_[A-Za-z0-9_]+)\s*\()");
  for (std::sregex_iterator it(all.begin(), all.end(), declaration), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

}  // namespace

TEST(DllExports, ExactlyTheFunctionsOfTheHeader) {
  const std::set<std::string> declared = declared_functions();
  // A header that could not be opened gives an empty set; stopping here names the path instead of
  // listing each export as foreign.
  ASSERT_GT(declared.size(), 100u) << "read " << kHeader;
  HMODULE dll = LoadLibraryA(kDll.c_str());
  ASSERT_NE(dll, nullptr) << kDll << ": error " << GetLastError();
  const std::set<std::string> exported = exported_names(dll);
  // Collecting the names first lets one failure show the full list for each direction.
  std::string missing, foreign;
  for (const std::string &name : declared)
    if (!exported.count(name)) missing += name + "\n";
  for (const std::string &name : exported)
    if (!declared.count(name)) foreign += name + "\n";
  EXPECT_EQ(missing, "");
  EXPECT_EQ(foreign, "");

  auto version = reinterpret_cast<const char *(*)()>(reinterpret_cast<void *>(GetProcAddress(dll, "sonaro_version")));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), "0.4.1");
  EXPECT_EQ(GetProcAddress(dll, "ggml_init"), nullptr);
  FreeLibrary(dll);
}

#endif  // _WIN32
