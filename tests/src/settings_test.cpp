/*
 * Tests reading, parsing and saving the settings file, including what happens when its place is
 * taken by something else or a save is interrupted. Parsing cases work on strings and compare
 * exact error texts; the others use a temporary folder and go through load_settings and
 * save_settings. Together they pin down the save contract: new content is built in settings.tmp,
 * and settings.json holds either the old or the new version in full. Tests that depend on POSIX
 * signals, limits, links or pipes are left out on Windows.
 */
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "platform/files.h"
#include "settings.h"
#include "support/temp_dir.h"

using namespace parlivo;

namespace {

// Success maps to "ok", so input that is wrongly accepted shows up as a plain text mismatch and
// error() is not called on a good result.
std::string error_of(const Result<Settings> &r) { return r.ok() ? "ok" : r.error().to_string(); }

void write(const std::filesystem::path &p, std::string_view bytes) {
  // A failing ASSERT returns from this helper alone; the calling test is marked failed but runs
  // on.
  ASSERT_TRUE(platform::write_file(p, bytes, 0600).ok());
}

TEST(Settings, MissingFileGivesDefaultsAndCreatesNothing) {
  test::TempDir dir;
  auto s = load_settings(dir.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, default_settings());
  EXPECT_EQ(s->shortcut, "Control+Shift+Space");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  // A missing folder reads the same way.
  EXPECT_TRUE(load_settings(dir / "nowhere").ok());
}

TEST(Settings, ReadsMembersAndDefaults) {
  // Unknown members are skipped, however deeply nested, and absent ones keep their defaults.
  auto s = parse_settings(R"({"microphone":null,"input_channel":2,"extra":{"a":[{"b":1}]}})");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->microphone);
  EXPECT_EQ(s->input_channel, 2);
  EXPECT_EQ(s->shortcut, "Control+Shift+Space");

  // Settings may also come as an array, matched by position; a short array leaves the remaining
  // fields at their defaults.
  auto arr = parse_settings(R"(["Alt+F9"])");
  ASSERT_TRUE(arr.ok());
  Settings expected;
  expected.shortcut = "Alt+F9";
  EXPECT_EQ(*arr, expected);

  auto full = parse_settings(R"({"shortcut":"A","vocabulary":"x -> y\nz","microphone":"pulse:mic","input_channel":null,
      "release_tail_seconds":5,"filter_speech":false,"noise_suppression":false,"start_at_login":true,
      "press_enter":true,"show_tray":false})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (Settings{"A", "x -> y\nz", "pulse:mic", std::nullopt, 5, false, false, true, true, false}));
}

TEST(Settings, RefusesWhatIsNotSettings) {
  // Columns count from 1 and point at the last character read: in the first row the second
  // "show_tray" ends at column 29, and the number 300 in the next ends at column 27. The numeric
  // rows step outside 0 to 255 and 0 to 65535. The long array has ten valid entries, so its
  // eleventh, at column 48, is the trailing one.
  struct Case {
    std::string input, expected;
  } cases[] = {
      {R"({"show_tray":true,"show_tray":false})", "duplicate field `show_tray` at line 1 column 29"},
      {R"({"release_tail_seconds":300})", "invalid value: integer `300`, expected u8 at line 1 column 27"},
      {R"({"release_tail_seconds":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 26"},
      {R"({"release_tail_seconds":2.5})", "invalid type: floating point `2.5`, expected u8 at line 1 column 27"},
      {R"({"shortcut":null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"input_channel":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 22"},
      {R"({"filter_speech":1})", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {R"({"press_enter":null})", "invalid type: null, expected a boolean at line 1 column 19"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {R"(["a","",null,null,0,true,true,false,false,true,1])", "trailing characters at line 1 column 48"},
      {R"(true)", "invalid type: boolean `true`, expected struct Settings at line 1 column 4"},
      {"{\n  \"shortcut\": \"a\",\n  \"show_tray\": 3\n}", "invalid type: integer `3`, expected a boolean at line 3 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto &c : cases) EXPECT_EQ(error_of(parse_settings(c.input)), c.expected) << c.input;
}

TEST(Settings, UnparsableFileIsAnErrorAndStaysUnchanged) {
  test::TempDir dir;
  write(dir / "settings.json", "{\"show_tray\": maybe}");
  auto s = load_settings(dir.path());
  ASSERT_FALSE(s.ok());
  // The file is named before the reader's own words.
  EXPECT_EQ(s.error().to_string(),
            "Invalid settings file " + (dir / "settings.json").string() + ": expected value at line 1 column 15");
  // The broken file must not be replaced by defaults, so the user can still repair it by hand.
  EXPECT_EQ(*platform::read_file(dir / "settings.json"), "{\"show_tray\": maybe}");
}

TEST(Settings, UnreadableFileIsAnError) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "settings.json");  // a folder cannot be read as a file
  auto s = load_settings(dir.path());
  ASSERT_FALSE(s.ok());
#if defined(_WIN32)
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(s.error().to_string().rfind("Cannot read " + (dir / "settings.json").string() + ": ", 0), 0u)
      << s.error().to_string();  // then the system's own text
#else
  EXPECT_EQ(s.error().to_string(), "Cannot read " + (dir / "settings.json").string() + ": Is a directory (os error 21)");
#endif
}

// What stands in the file's place but is no ordinary file is refused at once: a link
// to a device that never ends, a named pipe nobody writes to.
TEST(Settings, OnlyARegularFileOfBoundedSizeIsRead) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "settings.json";
  // Opening a pipe for reading normally blocks until a writer appears, and /dev/zero has no end,
  // so the kind of file has to be settled before its content is read. In the last case "{}" plus
  // kSettingsMaxBytes - 1 spaces is one byte over the bound; the padding is valid JSON whitespace,
  // so size alone causes the refusal.
  struct Case {
    const char *what;
    std::function<void()> make;
    std::string error;
  } cases[] = {
#if !defined(_WIN32)  // POSIX's devices and named pipes
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       "Cannot read " + file.string() + ": Not a regular file"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "Cannot read " + file.string() + ": Not a regular file"},
#endif
      {"over the size bound",
       [&] { write(file, "{}" + std::string(kSettingsMaxBytes - 1, ' ')); },
       "Cannot read " + file.string() + ": Settings file is too large"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the entry left by the previous case; for a link this deletes the link, not its
    // target. On the first pass there is nothing to remove, which is no error.
    std::filesystem::remove(file);
    c.make();
    const auto start = std::chrono::steady_clock::now();
    auto s = load_settings(dir.path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), c.error);
  }
  // Right at the bound the file is read.
  std::filesystem::remove(file);
  write(file, "{}" + std::string(kSettingsMaxBytes - 2, ' '));
  EXPECT_TRUE(load_settings(dir.path()).ok());
}

// Saving goes through a fresh temporary file: one left behind as a pipe or a link is
// replaced, not waited on or written through.
// POSIX's named pipes and symbolic links; RLIMIT_FSIZE.
#if !defined(_WIN32)
TEST(Settings, SaveReplacesWhateverStandsAtTheTemporaryName) {
  test::TempDir dir;
  const std::filesystem::path tmp = dir / "settings.tmp", elsewhere = dir / "elsewhere";
  write(elsewhere, "keep");
  for (bool pipe : {true, false}) {
    std::filesystem::remove(tmp);
    if (pipe) {
      ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(elsewhere, tmp);
    }
    Settings s = default_settings();
    // The saved value differs between the rounds, so reading it back proves that this round's save
    // took effect.
    s.press_enter = pipe;
    ASSERT_TRUE(save_settings(dir.path(), s).ok());
    EXPECT_EQ(load_settings(dir.path())->press_enter, pipe);
    // symlink_status looks at the link itself; following it would report a dangling link as
    // absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
  }
  EXPECT_EQ(*platform::read_file(elsewhere), "keep");
}

// A save cut short by a full disk names the file, leaves the saved settings as they
// were and no temporary file behind.
TEST(Settings, AFailedSaveLeavesNoTemporaryFile) {
  test::TempDir dir;
  ASSERT_TRUE(save_settings(dir.path(), default_settings()).ok());
  const std::string before = *platform::read_file(dir / "settings.json");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with an error code instead.
  auto *handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops to 8 bytes. The hard limit stays, because an unprivileged process
  // could not raise it again afterwards.
  const rlimit tiny{8, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Settings changed = default_settings();
  changed.press_enter = true;
  Status saved = save_settings(dir.path(), changed);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are both back in place before the first check on the result, as a failing
  // ASSERT would skip the restore and affect later tests.
  std::signal(SIGXFSZ, handler);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(),
            "Cannot write " + (dir / "settings.tmp").string() + ": File too large (os error 27)");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.tmp"));
  EXPECT_EQ(*platform::read_file(dir / "settings.json"), before);
}
#endif

TEST(Settings, SavedFileHasTheFixedLayoutAndReadsBack) {
  test::TempDir dir;
  // Neither a nor b exists yet, so saving has to create the whole folder path.
  ASSERT_TRUE(save_settings(dir / "a" / "b", default_settings()).ok());
  EXPECT_EQ(*platform::read_file(dir / "a" / "b" / "settings.json"),
            "{\n"
            "  \"shortcut\": \"Control+Shift+Space\",\n"
            "  \"vocabulary\": \"\",\n"
            "  \"microphone\": null,\n"
            "  \"input_channel\": null,\n"
            "  \"release_tail_seconds\": 0,\n"
            "  \"filter_speech\": true,\n"
            "  \"noise_suppression\": true,\n"
            "  \"start_at_login\": false,\n"
            "  \"press_enter\": false,\n"
            "  \"show_tray\": true\n"
            "}");
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "settings.tmp"));
#if !defined(_WIN32)
  // Private whatever the file mode creation mask, and also over a file that was not.
  struct stat st {};
  ASSERT_EQ(stat((dir / "a" / "b" / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  // Quotes, a line break and a two-byte UTF-8 letter exercise the escaping, and 255 is the largest
  // release tail that can be read back.
  Settings s{"Ctrl+\"Q\"", "Bucure\xc8\x99ti\nx -> y", "pulse:usb", 3, 255, false, true, true, false, false};
  write(dir / "settings.json", R"({"extra":{"nested":[1]}})");
#if !defined(_WIN32)
  // Widens the mode on purpose: the save must end with 0600 rather than keep the permissions of
  // the file it replaces.
  ASSERT_EQ(chmod((dir / "settings.json").c_str(), 0644), 0);
#endif
  ASSERT_TRUE(save_settings(dir.path(), s).ok());
#if !defined(_WIN32)
  ASSERT_EQ(stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto back = load_settings(dir.path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  // Unknown members do not survive a save, since the file is written anew from the known fields.
  EXPECT_EQ(platform::read_file(dir / "settings.json")->find("extra"), std::string::npos);
}

// A process that saves over and over is killed at random moments: the file must
// always hold one complete version, never nothing or a mix (a fork()ed saver).
#if !defined(_WIN32)
TEST(Settings, KilledSaveLeavesTheOldOrTheNewFile) {
  test::TempDir dir;
  Settings a = default_settings();
  Settings b = default_settings();
  b.vocabulary = std::string(200000, 'v');  // large enough to be cut mid-write
  b.shortcut = "Alt+B";
  ASSERT_TRUE(save_settings(dir.path(), a).ok());
  const std::string text_a = settings_to_json(a), text_b = settings_to_json(b);
  // The fixed seed repeats the same series of delays on each run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot return into the test framework and run the
      // remaining tests a second time. It starts with b and alternates, so successive saves change
      // the content.
      for (int i = 0;; ++i) (void)save_settings(dir.path(), i % 2 ? a : b);
    }
    // Waits between 200 and 20199 microseconds, to spread the kills over different stages of a
    // save.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child and guarantees that it has ended before the file is read, so no save is
    // still running during the checks.
    waitpid(pid, &status, 0);
    auto text = platform::read_file(dir / "settings.json");
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    // Compares the full text, because a cut or mixed file could differ anywhere; the message gives
    // the size instead of 200000 characters.
    ASSERT_TRUE(*text == text_a || *text == text_b) << "round " << round << ": " << text->size() << " bytes";
    auto s = load_settings(dir.path());
    ASSERT_TRUE(s.ok());
  }
}
#endif

}  // namespace
