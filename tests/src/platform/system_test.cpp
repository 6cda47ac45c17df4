/*
 * Checks the platform layer against the real system: the instance lock, the place and mode of the
 * data folder, and the random source. The lock is tried both from a second handle in the same
 * process and against a forked child that holds it. The folder tests change environment variables
 * or file modes and then look at the outcome.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "platform/system.h"
#include "support/temp_dir.h"

using namespace parlivo;

namespace {

TEST(InstanceLock, OneHolderAtATime) {
  test::TempDir dir;
  auto first = platform::InstanceLock::open(dir / "instance.lock");
  ASSERT_TRUE(first.ok());
  // Taking the lock is a separate step from opening the file: a lock held elsewhere is a false
  // result, not an error.
  EXPECT_TRUE(*first->try_lock());
  {
    auto second = platform::InstanceLock::open(dir / "instance.lock");
    ASSERT_TRUE(second.ok());
    // Both handles belong to one process here, a conflict that POSIX record locks alone do not
    // report.
    EXPECT_FALSE(*second->try_lock());
  }
  // Opening does not create missing parent folders.
  auto missing = platform::InstanceLock::open(dir / "no" / "instance.lock");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

// Record locks belong to the process, so the holder here is a child process: one
// that holds the lock for a transcription is seen as such, an instance is not.
TEST(InstanceLock, AHolderForATranscriptionIsSeen) {
  test::TempDir dir;
  for (bool transcription : {true, false}) {
    // The child writes to the first pipe once it holds the lock; the parent writes to the second
    // when the child may exit.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      auto lock = platform::InstanceLock::open(dir / "instance.lock");
      // The child leaves through _exit, so it skips the parent's destructors and the rest of the
      // test run. The exit code tells which step failed.
      if (!lock || !*lock->try_lock()) _exit(1);
      if (transcription && !lock->mark_transcription()) _exit(2);
      char one = 1;
      (void)!::write(ready[1], &one, 1);
      (void)!::read(done[0], &one, 1);
      _exit(0);
    }
    char byte = 0;
    // Blocks until the child has the lock, so the checks below cannot run too early.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    auto other = platform::InstanceLock::open(dir / "instance.lock");
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(*other->try_lock());
    EXPECT_EQ(other->held_by_transcription(), transcription);
    ASSERT_EQ(::write(done[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    EXPECT_FALSE(other->held_by_transcription());  // gone with its holder
  }
}

TEST(DataFolder, FollowsXdgThenHome) {
  const char *xdg = std::getenv("XDG_DATA_HOME");
  const char *home = std::getenv("HOME");
  // Copied now, because setenv may invalidate what getenv returned. The pointers serve later only
  // to tell whether a variable was set.
  std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(platform::data_folder(), std::filesystem::path("/x/data/parlivo"));
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(platform::data_folder(), std::filesystem::path("/home/u/.local/share/parlivo"));
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(platform::data_folder());
  // Both variables are unset at this point, so one that was absent at the start stays absent.
  if (xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (home) setenv("HOME", saved_home.c_str(), 1);
}

TEST(DataFolder, CreatedPrivate) {
  test::TempDir dir;
  // The parent folder "a" does not exist yet and is created on the way.
  ASSERT_TRUE(platform::create_data_folder(dir / "a" / "parlivo").ok());
  struct stat st {};
  ASSERT_EQ(stat((dir / "a" / "parlivo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(platform::create_data_folder(dir / "a" / "parlivo").ok());  // already there

  // A folder that exists already, made by hand or by an older version, is made
  // private too: it holds recordings, the vocabulary and the command token.
  for (unsigned mode : {0755u, 0777u, 0711u}) {
    ASSERT_EQ(chmod((dir / "a" / "parlivo").c_str(), mode), 0);
    ASSERT_TRUE(platform::create_data_folder(dir / "a" / "parlivo").ok());
    ASSERT_EQ(stat((dir / "a" / "parlivo").c_str(), &st), 0);
    // The wider mask also covers the set-id and sticky bits, which must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << mode;
  }
}

TEST(RandomSource, FillsBytes) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(platform::random_bytes(a).ok());
  ASSERT_TRUE(platform::random_bytes(b).ok());
  // Both arrays start as zeros, so a source that writes nothing fails here; two real draws of 32
  // bytes practically never match.
  EXPECT_NE(a, b);
}

}  // namespace
