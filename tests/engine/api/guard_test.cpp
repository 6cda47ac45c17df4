// Containment of failures at the interface boundary.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "api/guard.h"
#include "sonaro.h"
#include "support/log_capture.h"

using parlivo::test::LogCapture;
using sonaro::api::guard_status;
using sonaro::api::guard_teardown;
using sonaro::api::guard_value;

namespace {

// Not derived from std::exception, so a handler for that type misses it and only a catch-all takes
// it.
struct NotAnException {};

// Throws what `kind` names: 0 out of memory, 1 a standard exception, 2 anything else.
[[noreturn]] void throw_kind(int kind) {
  if (kind == 0) throw std::bad_alloc();
  if (kind == 1) throw std::runtime_error("tensor shape mismatch");
  throw NotAnException{};
}

}  // namespace

// Each kind of throw has to give its own status and exactly one error line that starts with the
// entry point's name.
TEST(Guard, StatusEntryPoints) {
  const struct {
    int kind;
    sonaro_status status;
    std::string line;
  } cases[] = {
      {0, SONARO_ERR_OUT_OF_MEMORY, "sonaro_run: out of memory"},
      {1, SONARO_ERR_BACKEND, "sonaro_run: caught backend exception: tensor shape mismatch"},
      {2, SONARO_ERR_BACKEND, "sonaro_run: caught unknown backend exception"},
  };
  for (const auto &c : cases) {
    LogCapture log;
    int undone = 0;
    // Starts at 99, so that the check for 0 below fails if the undo step never ran.
    size_t lines_at_undo = 99;
    // The undo step throws as well. Its exception must change neither the status nor the log,
    // which still holds one line afterwards.
    sonaro_status st = guard_status(
        "sonaro_run", [&]() -> sonaro_status { throw_kind(c.kind); },
        [&] {
          ++undone;
          lines_at_undo = log.lines().size();
          throw std::runtime_error("undo failing is swallowed");
        });
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(undone, 1);
    EXPECT_EQ(lines_at_undo, 0u) << "undo runs before the failure is logged";
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].level, SONARO_LOG_ERROR);
    EXPECT_EQ(log.lines()[0].text, c.line);
  }
  LogCapture log;
  // An error status that is returned and not thrown is no caught failure: it passes through
  // unchanged and logs nothing.
  EXPECT_EQ(guard_status("sonaro_run", [] { return SONARO_ERR_ABORTED; }), SONARO_ERR_ABORTED);
  EXPECT_TRUE(log.lines().empty());
}

// When the callable throws, guard_value returns its second argument, here 1 and then 0; otherwise
// it returns the callable's own result, here 3.
TEST(Guard, QueriesReturnTheirFailureValue) {
  LogCapture log;
  EXPECT_EQ(guard_value("sonaro_allowed_backends", 1u, []() -> unsigned { throw_kind(0); }), 1u);
  EXPECT_EQ(guard_value("sonaro_device_count", 0, []() -> int { throw_kind(2); }), 0);
  EXPECT_EQ(guard_value("sonaro_device_count", 0, [] { return 3; }), 3);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.dump();
  // Out of memory is reported as a backend exception with its own message.
  EXPECT_EQ(lines[0].text, "sonaro_allowed_backends: caught backend exception: std::bad_alloc");
  EXPECT_EQ(lines[1].text, "sonaro_device_count: caught unknown backend exception");
  EXPECT_EQ(lines[0].level, SONARO_LOG_ERROR);
}

// Each call contains its own failure, so the next one still runs: steps reaches 3 although two of
// the three threw. Only those two leave a line.
TEST(Guard, TeardownLogsWarningsAndCarriesOn) {
  LogCapture log;
  int steps = 0;
  guard_teardown("sonaro_session_free", [&] {
    ++steps;
    throw_kind(1);
  });
  guard_teardown("sonaro_session_free", [&] {
    ++steps;
    throw_kind(2);
  });
  guard_teardown("sonaro_session_free", [&] { ++steps; });
  EXPECT_EQ(steps, 3);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.dump();
  EXPECT_EQ(lines[0].level, SONARO_LOG_WARN);
  EXPECT_EQ(lines[0].text,
            "sonaro_session_free: caught backend exception during teardown: tensor shape mismatch");
  EXPECT_EQ(lines[1].text, "sonaro_session_free: caught unknown backend exception during teardown");
  // A held failure, logged later.
  log.clear();
  // The exception_ptr keeps the exception alive after its catch block has ended, which lets it be
  // logged from outside.
  std::exception_ptr held;
  try {
    throw std::logic_error("held");
  } catch (...) {
    held = std::current_exception();
  }
  sonaro::api::log_contained_teardown("sonaro_stream_reset", held);
  // A null pointer holds no failure and must add no line, hence the single line expected below.
  sonaro::api::log_contained_teardown("sonaro_stream_reset", nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "sonaro_stream_reset: caught backend exception during teardown: held");
}
