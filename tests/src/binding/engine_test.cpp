/*
 * Checks how raw engine values become the binding's own types: status numbers become errors,
 * version strings a match or a mismatch, log lines cleaned text with a level, and file paths
 * either a load or an error. The tests call free functions directly and need no fixture. Most
 * expected texts are compared in full or by their start, so a change of wording in the binding
 * shows up here.
 */
#include <gtest/gtest.h>

#include <variant>

#include "binding/engine.h"
#include "support/temp_dir.h"

namespace parlivo::binding {
namespace {

// Several statuses may share a kind: 1 and 9 are both InvalidArgument, 4 and 6 both ModelLoad.
// Numbers without a kind of their own, such as 22 and the negative -3, fall to Other instead of
// failing.
TEST(EngineErrors, StatusesBecomeKindsWithFixedTexts) {
  struct Case {
    int32_t status;
    EngineErrorKind kind;
    std::string prefix;
  } cases[] = {
      {1, EngineErrorKind::InvalidArgument, "invalid argument: "},
      {9, EngineErrorKind::InvalidArgument, "invalid argument: "},
      {2, EngineErrorKind::NotImplemented, "not implemented by this model: "},
      {3, EngineErrorKind::ModelFileNotFound, "model file not found: "},
      {4, EngineErrorKind::ModelLoad, "model load failed: "},
      {6, EngineErrorKind::ModelLoad, "model load failed: "},
      {7, EngineErrorKind::OutOfMemory, "out of memory: "},
      {8, EngineErrorKind::Backend, "backend error: "},
      {15, EngineErrorKind::Unsupported, "unsupported request: "},
      {16, EngineErrorKind::Unsupported, "unsupported request: "},
      {14, EngineErrorKind::BadStructSize, "ABI struct-size mismatch: "},
      {17, EngineErrorKind::InputTooLong, "input too long: "},
      {13, EngineErrorKind::Aborted, "operation aborted: "},
      {18, EngineErrorKind::OutputTruncated, "output truncated before end-of-stream: "},
      {19, EngineErrorKind::OutputRepetition, "output began repeating before end-of-stream: "},
      {20, EngineErrorKind::UnsupportedRole, "unsupported role: "},
      {21, EngineErrorKind::InputTooShort, "input too short: "},
      {22, EngineErrorKind::Other, ""},
      {-3, EngineErrorKind::Other, ""},
  };
  for (const Case &c : cases) {
    EngineError e = error_from_status(c.status, "run");
    EXPECT_EQ(e.kind, c.kind) << c.status;
    EXPECT_EQ(e.display().rfind(c.prefix, 0), 0u) << e.display();
    // The three stopped statuses carry a partial even here, where no session has run, so code
    // handling them can count on it being present.
    EXPECT_EQ(e.partial.has_value(), c.status == 13 || c.status == 18 || c.status == 19);
  }
  // The display is built from three parts: the prefix of the kind, the context given by the
  // caller, then the status text with its number. The message field holds the same without the
  // prefix.
  EXPECT_EQ(error_from_status(8, "run").display(), "backend error: run: backend error (status 8)");
  EXPECT_EQ(error_from_status(8, "").message, "backend error (status 8)");
  EXPECT_EQ(nul_error(3).display(),
            "string contains an interior NUL byte: nul byte found in provided data at position: 3");
}

TEST(EngineVersion, BaseVersionsMustMatch) {
  // The base is the run of digits and dots at the front, without a trailing dot, so a suffix such
  // as -rc2 or -beta plays no part in the comparison.
  EXPECT_EQ(base_version("0.4.1-rc2"), "0.4.1");
  EXPECT_EQ(base_version("0.4.1."), "0.4.1");
  EXPECT_EQ(base_version("v0.4.1"), "");
  EXPECT_FALSE(compare_library_version("0.4.1"));
  EXPECT_FALSE(compare_library_version("0.4.1-beta"));
  // 0.4.10 starts with the characters of 0.4.1, so the whole base must be compared; a prefix test
  // would let it through.
  for (const char *bad : {"0.4.10", "0.5.0", "beta", ""}) {
    std::optional<EngineError> e = compare_library_version(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e->kind, EngineErrorKind::VersionMismatch);
  }
  // The loop above has already asserted that this version yields an error, so the optional is
  // filled here.
  EXPECT_EQ(compare_library_version("0.4.10")->display(),
            "native library version mismatch: loaded sonaro library is 0.4.10, but these bindings "
            "were generated for 0.4.1 (base versions must match pre-1.0)");
  EXPECT_FALSE(check_library_version());  // the engine built with us
  // A repeated check must give the same answer as the first.
  EXPECT_FALSE(check_library_version());
}

TEST(EngineLog, LinesAreMappedAndTrimmed) {
  // All trailing newlines are removed, but a carriage return before them stays. An invalid byte
  // becomes U+FFFD, as in the transcripts.
  EXPECT_EQ(forwarded_text("line\n\n"), "line");
  EXPECT_EQ(forwarded_text("line\r\n"), "line\r");
  EXPECT_EQ(forwarded_text("bad \xff byte"), "bad \xEF\xBF\xBD byte");
  // The engine's numbers are not in order of severity: 3 is Error but 4 is Debug. 5 counts as
  // Info, and 0 and 6, just outside the range, have no level.
  EXPECT_EQ(map_engine_level(1), LogLevel::Info);
  EXPECT_EQ(map_engine_level(2), LogLevel::Warning);
  EXPECT_EQ(map_engine_level(3), LogLevel::Error);
  EXPECT_EQ(map_engine_level(4), LogLevel::Debug);
  EXPECT_EQ(map_engine_level(5), LogLevel::Info);
  EXPECT_FALSE(map_engine_level(0));
  EXPECT_FALSE(map_engine_level(6));
  forward_engine_log(2, nullptr, nullptr);  // ignored, never throws
  forward_engine_log(2, "a line\n", nullptr);
}

TEST(EngineLoad, BadPathsNeverReachTheEngine) {
#if defined(_WIN32)
  // A Windows path has no bytes: its text without UTF-8 is a lone surrogate.
  auto bad_utf8 = load_model(std::filesystem::path(std::wstring(L"/tmp/\xD800.gguf")), {});
#else
  // The byte FF cannot occur in UTF-8, so the path has no valid text form.
  auto bad_utf8 = load_model(std::filesystem::path(std::string("/tmp/\xff.gguf")), {});
#endif
  ASSERT_TRUE(std::holds_alternative<EngineError>(bad_utf8));
  EXPECT_EQ(std::get<EngineError>(bad_utf8).kind, EngineErrorKind::InvalidArgument);
  EXPECT_EQ(std::get<EngineError>(bad_utf8).message.rfind("non-UTF-8 path: ", 0), 0u);

  // The 8 counts the six characters of /tmp/a, the NUL and the b.
  auto nul = load_model(std::filesystem::path(std::string("/tmp/a\0b", 8)), {});
  ASSERT_TRUE(std::holds_alternative<EngineError>(nul));
  EXPECT_EQ(std::get<EngineError>(nul).kind, EngineErrorKind::Nul);

  // This path converts without trouble and fails only because the new directory holds no such
  // file.
  test::TempDir dir;
  auto missing = load_model(dir / "missing.gguf", {});
  ASSERT_TRUE(std::holds_alternative<EngineError>(missing));
  const EngineError &e = std::get<EngineError>(missing);
  EXPECT_EQ(e.kind, EngineErrorKind::ModelFileNotFound);
  // The path has to appear in the message, after the context word load, so a user can tell which
  // file was missing.
  EXPECT_NE(e.message.find("load " + (dir / "missing.gguf").string()), std::string::npos)
      << e.message;
}

}  // namespace
}  // namespace parlivo::binding
