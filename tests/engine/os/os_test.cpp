// The engine's operating-system layer, the same cases on Linux and on Windows.
#include "os/os.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using parlivo::test::TempDir;

// A folder and file name outside ASCII (Romanian letters): on Windows every call must
// pass the UTF-8 text on as UTF-16, never through the ANSI code page.
const std::string kFolder = "modele-\xC4\x83\xC3\xAE\xC8\x99";  // "modele-ăîș"
// The letter a is written as \x61 because a hex escape takes in every hex digit that follows:
// "\x9Ba" would be read as one escape that is too large.
const std::string kFile = "\xC8\x9B\x61r\xC4\x83.bin";          // "țară.bin"

// Returns the path as UTF-8, the form that the tested calls take. The stream closes on return, so
// the bytes are in the file before the caller opens it.
std::string make_file(const TempDir &dir, const std::vector<unsigned char> &bytes) {
  namespace fs = std::filesystem;
  const std::string folder = sonaro::os::path_to_utf8(dir.path()) + "/" + kFolder;
  fs::create_directory(sonaro::os::path_from_utf8(folder));
  const std::string path = folder + "/" + kFile;
  std::ofstream out(sonaro::os::path_from_utf8(path), std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Byte i is (7 * i + 3) mod 256: 3, 10, 17 and so on, with 255 at i = 36 followed by 6. The
// pattern repeats only after 256 bytes, so a read at a slightly wrong offset is noticed.
std::vector<unsigned char> counting(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
  return v;
}

}  // namespace

// Reads one file in three ways, through a mapping, a positioned read and a C stream, and compares
// each with the bytes written.
TEST(OsFiles, AFileWithANonAsciiNameIsMappedReadAndSought) {
  TempDir dir;
  const std::vector<unsigned char> bytes = counting(70000);
  const std::string path = make_file(dir, bytes);

  void *base = nullptr;
  size_t size = 0;
  std::string error;
  ASSERT_TRUE(sonaro::os::map_read_only(path.c_str(), &base, &size, &error)) << error;
  ASSERT_EQ(size, bytes.size());
  EXPECT_EQ(std::memcmp(base, bytes.data(), size), 0);
  // Page requests on the mapping change nothing that is read.
  sonaro::os::populate_mapped_pages(static_cast<char *>(base) + 10, 30000);
  // Neither the start nor the length is a multiple of the page size. Released pages must come back
  // with the file's content, which the next comparison checks.
  sonaro::os::release_mapped_pages(static_cast<char *>(base) + 10, 30000);
  EXPECT_EQ(std::memcmp(base, bytes.data(), size), 0);
  sonaro::os::unmap(base, size);

  sonaro::os::ReadFile file;
  ASSERT_TRUE(file.open(path.c_str()));
  unsigned char part[100];
  // Covers bytes 65530 to 65629 and so crosses the 65536 boundary.
  ASSERT_TRUE(file.read_at(65530, part, sizeof part));
  EXPECT_EQ(std::memcmp(part, bytes.data() + 65530, sizeof part), 0);
  // Only 50 bytes remain from here in a file of 70000, and a partial read counts as a failure.
  EXPECT_FALSE(file.read_at(69950, part, sizeof part));  // past the end
  file.close();
  EXPECT_FALSE(file.is_open());

  FILE *f = sonaro::os::fopen_utf8(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(sonaro::os::seek(f, 40000));
  EXPECT_EQ(std::fread(part, 1, 10, f), 10u);
  EXPECT_EQ(std::memcmp(part, bytes.data() + 40000, 10), 0);
  std::fclose(f);
}

TEST(OsFiles, MappingFailsWithTheCallAndItsReason) {
  TempDir dir;
  const std::string path = make_file(dir, {});
  void *base = nullptr;
  size_t size = 0;
  std::string error;
  // An empty file has nothing to map, so it gets a message of its own instead of a system error.
  EXPECT_FALSE(sonaro::os::map_read_only(path.c_str(), &base, &size, &error));
  EXPECT_EQ(error, "empty file");
  EXPECT_FALSE(sonaro::os::map_read_only((path + ".missing").c_str(), &base, &size, &error));
#if defined(_WIN32)
  EXPECT_EQ(error, "CreateFileW failed: error 2");
#else
  // Error 2 means "no such file" on both systems; only the name of the failing call differs.
  EXPECT_EQ(error, "open failed: error 2");
#endif
  sonaro::os::ReadFile file;
  EXPECT_FALSE(file.open((path + ".missing").c_str()));
}

TEST(OsFiles, APrivateFileIsWrittenWholeAndReplacesAnOldOne) {
  TempDir dir;
  const std::string path = make_file(dir, counting(5000));
  // Shorter than the 5000 bytes already there, so any remainder of the old content would make the
  // comparison fail.
  const std::vector<unsigned char> bytes = counting(300);
  bool opened = false;
  ASSERT_TRUE(sonaro::os::write_private_file(path, bytes.data(), bytes.size(), opened));
  EXPECT_TRUE(opened);
  std::ifstream in(sonaro::os::path_from_utf8(path), std::ios::binary);
  const std::vector<unsigned char> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, bytes);
  // The parent of this path is a regular file, so nothing can be created below it. opened is still
  // true from the first call and has to be set back.
  EXPECT_FALSE(sonaro::os::write_private_file(path + "/below-a-file", bytes.data(), bytes.size(), opened));
  EXPECT_FALSE(opened);
}

TEST(OsMemory, DiscardedPrivatePagesReadAsZeros) {
  const size_t page = sonaro::os::page_size();
  ASSERT_GE(page, 4096u);
  // A power of two has a single bit set, so clearing the lowest one leaves 0: 4096 & 4095 = 0.
  ASSERT_EQ(page & (page - 1), 0u);
  // The range starts 5 bytes in and its length is no whole number of pages, so the bytes in partly
  // covered pages must become zero as well.
  std::vector<unsigned char> buffer(9 * page + 123, 0xab);
  if (!sonaro::os::discard_private_pages(buffer.data() + 5, buffer.size() - 5))
    GTEST_SKIP() << "the system does not discard pages here (callers clear the memory)";
  // The byte just before the range shares a page with it and must keep its value.
  EXPECT_EQ(buffer[4], 0xab);
  for (size_t i = 5; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0) << i;
}

TEST(OsProcessors, CountsAreConsistent) {
  const int processors = sonaro::os::affinity_processors();
  ASSERT_GE(processors, 1);
  const int cores = sonaro::os::affinity_cores();
  // Zero cores is accepted as an answer, unlike zero processors.
  EXPECT_GE(cores, 0);
  EXPECT_LE(cores, processors);
#if defined(_WIN32)
  for (int i = 0; i < 3; ++i) EXPECT_GE(sonaro::os::busy_processors_elsewhere(), 0);
#endif
}

TEST(OsEnvironment, UnsetSetAndEmptyVariables) {
  const char *name = "PARLIVO_OS_TEST_VARIABLE";
  unsetenv(name);
  EXPECT_EQ(sonaro::os::getenv_utf8(name), nullptr);
  setenv(name, "C:/models", 1);
  ASSERT_NE(sonaro::os::getenv_utf8(name), nullptr);
  EXPECT_STREQ(sonaro::os::getenv_utf8(name), "C:/models");
  unsetenv(name);
  // The variable was found a moment ago, so this also shows that an earlier answer is not
  // remembered.
  EXPECT_EQ(sonaro::os::getenv_utf8(name), nullptr);
}
