// The engine's log sink: standard error before a callback, silence after a null
// callback, containment of a throwing callback, ggml's lines, and installing and
// logging from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/guard.h"
#include "core/log.h"
#include "engine/api/child_process.h"
#include "ggml.h"
#include "gguf.h"
#include "sonaro.h"
#include "support/log_capture.h"

using parlivo::test::LogCapture;
using parlivo::test::StderrCapture;

namespace {

// Makes ggml log one error line of its own.
void provoke_ggml_error() {
  // The path must not exist: the failed open makes ggml log the error itself and return null, so
  // there is no context to free.
  gguf_init_params params{true, nullptr};
  gguf_context *ctx = gguf_init_from_file("/nonexistent/parlivo/model.gguf", params);
  EXPECT_EQ(ctx, nullptr);
}

}  // namespace

// Runs only inside a child started by the test below: nothing has installed a callback.
TEST(LogSinkChild, FreshProcessWritesToStandardError) {
  // Skipped in a normal run, where another test may already have installed a callback.
  if (!parlivo::test::in_child()) GTEST_SKIP() << "runs in a child process";
  sonaro::engine_log(SONARO_LOG_ERROR, "engine error %d", 42);
  // Without a callback this note goes nowhere, so the parent test expects the error line alone.
  sonaro::engine_log_callback_only(SONARO_LOG_DEBUG, "callback-only note");
}

TEST(LogSink, StandardErrorBeforeAnyCallback) {
  auto child = parlivo::test::run_test_in_child("LogSinkChild.FreshProcessWritesToStandardError");
  EXPECT_EQ(child.exit_code, 0);
  // The text proves that the child ran the test: a skipped one would also exit with 0.
  EXPECT_EQ(child.stderr_text, "engine error 42\n");
}

TEST(LogSink, LongMessageIsCutTo1023Bytes) {
  LogCapture log;
  std::string long_text(2000, 'a');
  // Index 1022 is the last of the first 1023 bytes, so finding the 'b' at the end shows that the
  // cut falls right behind it.
  long_text[1022] = 'b';
  sonaro::engine_log(SONARO_LOG_INFO, "%s", long_text.c_str());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.size(), 1023u);
  EXPECT_EQ(lines[0].text.back(), 'b');
  EXPECT_EQ(lines[0].level, SONARO_LOG_INFO);
}

// The first block shows that ggml's error does reach a callback; without that, the silence in the
// second part would prove nothing.
TEST(LogSink, NullCallbackSilencesEngineAndGgml) {
  {
    LogCapture log;
    provoke_ggml_error();
    auto lines = log.matching("failed to open GGUF file");
    ASSERT_EQ(lines.size(), 1u) << log.dump();
    EXPECT_EQ(lines[0].level, SONARO_LOG_ERROR);
    EXPECT_EQ(lines[0].text.back(), ')');  // its newline removed
  }
  // Capturing starts before the callback is removed, so a fallback to standard error would be
  // seen.
  StderrCapture err;
  sonaro_log_set(nullptr, nullptr);
  sonaro::engine_log(SONARO_LOG_ERROR, "must not appear");
  sonaro::engine_log_callback_only(SONARO_LOG_DEBUG, "must not appear either");
  provoke_ggml_error();
  EXPECT_EQ(err.text(), "");
}

// The callback's exception must not reach the code that logs. The message goes to standard error
// with a prefix instead, and this holds for callback-only notes too.
TEST(LogSink, ThrowingCallbackCostsOnlyTheMessage) {
  sonaro_log_set([](int, const char *, void *) { throw std::runtime_error("callback failed"); },
                 nullptr);
  StderrCapture err;
  sonaro::engine_log(SONARO_LOG_WARN, "first %s", "line");
  sonaro::engine_log_callback_only(SONARO_LOG_DEBUG, "a note");
  // An entry point whose failure is logged through the throwing callback still
  // returns its status.
  sonaro_status st = sonaro::api::guard_status("sonaro_run", []() -> sonaro_status {
    throw std::runtime_error("inner");
  });
  EXPECT_EQ(st, SONARO_ERR_BACKEND);
  EXPECT_EQ(err.text(),
            "sonaro: log callback threw; message dropped: first line\n"
            "sonaro: log callback threw; message dropped: a note\n"
            "sonaro: log callback threw; message dropped: sonaro_run: caught backend exception: inner\n");
  // The sink is shared by the whole process, so the throwing callback must not stay installed for
  // later tests.
  sonaro_log_set(nullptr, nullptr);
}

TEST(LogSink, GgmlLinesAreMappedAndLoseOneNewline) {
  LogCapture log;
  // Levels that ggml does not define, 99 and -1, become INFO. One newline at most is removed:
  // "two\n\n" keeps its first, and a lone "\n" is still delivered as an empty line.
  const struct {
    int ggml_level;
    const char *text;
    int level;
    const char *want;
  } cases[] = {
      {GGML_LOG_LEVEL_NONE, "none\n", SONARO_LOG_NONE, "none"},
      {GGML_LOG_LEVEL_DEBUG, "debug\n", SONARO_LOG_DEBUG, "debug"},
      {GGML_LOG_LEVEL_INFO, "info", SONARO_LOG_INFO, "info"},
      {GGML_LOG_LEVEL_WARN, "warn\n", SONARO_LOG_WARN, "warn"},
      {GGML_LOG_LEVEL_ERROR, "error\n", SONARO_LOG_ERROR, "error"},
      {GGML_LOG_LEVEL_CONT, ".", SONARO_LOG_CONT, "."},
      {99, "odd level", SONARO_LOG_INFO, "odd level"},
      {-1, "negative level", SONARO_LOG_INFO, "negative level"},
      {GGML_LOG_LEVEL_INFO, "two\n\n", SONARO_LOG_INFO, "two\n"},
      {GGML_LOG_LEVEL_INFO, "\n", SONARO_LOG_INFO, ""},
      {GGML_LOG_LEVEL_INFO, "", SONARO_LOG_INFO, ""},
  };
  for (const auto &c : cases) sonaro::route_ggml_log(c.ggml_level, c.text, nullptr);
  // Null text adds no line, so the count below still equals the number of cases.
  sonaro::route_ggml_log(GGML_LOG_LEVEL_ERROR, nullptr, nullptr);  // ignored
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, cases[i].level) << i;
    EXPECT_EQ(lines[i].text, cases[i].want) << i;
  }
  log.clear();
  // The 1500 letters are cut to 1023 like the engine's own messages, and the newline lies beyond
  // the cut.
  std::string long_line(1500, 'g');
  long_line += "\n";
  sonaro::route_ggml_log(GGML_LOG_LEVEL_WARN, long_line.c_str(), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, std::string(1023, 'g'));
}

TEST(LogSink, CallbackOnlyNotesReachAnInstalledCallback) {
  LogCapture log;
  sonaro::engine_log_callback_only(SONARO_LOG_DEBUG, "backend note");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, SONARO_LOG_DEBUG);
  EXPECT_EQ(log.lines()[0].text, "backend note");
}

namespace {

// Atomic because several logging threads may be inside the callbacks at once.
struct Counter {
  std::atomic<long> delivered{0};
  std::atomic<long> mismatched{0};
};
Counter g_a, g_b;

// A line delivered with the other callback's user data counts as mismatched, which would show that
// function and data were not swapped together. The rfind at position 0 tests for the prefix "msg
// ".
void count_a(int, const char *text, void *user) {
  if (user != &g_a || text == nullptr || std::string(text).rfind("msg ", 0) != 0) ++g_a.mismatched;
  ++g_a.delivered;
}
void count_b(int, const char *text, void *user) {
  if (user != &g_b || text == nullptr || std::string(text).rfind("msg ", 0) != 0) ++g_b.mismatched;
  ++g_b.delivered;
}

}  // namespace

// Each line reaches exactly one callback, always with that callback's own user data,
// while other threads keep installing callbacks.
TEST(LogSink, InstallingAndLoggingFromSeveralThreads) {
  // Installed before the threads start, so the first message already finds a counting callback.
  sonaro_log_set(count_a, &g_a);
  constexpr int kLoggers = 6, kMessages = 3000, kInstallers = 2;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstallers; ++i)
    threads.emplace_back([&stop, i] {
      // Adding i shifts the turn: installer 0 begins with count_a and installer 1 with count_b.
      // The loop ends at stop or after 5000 rounds.
      for (int n = 0; !stop.load() && n < 5000; ++n) {
        if ((n + i) % 2 == 0)
          sonaro_log_set(count_a, &g_a);
        else
          sonaro_log_set(count_b, &g_b);
      }
    });
  std::vector<std::thread> loggers;
  for (int i = 0; i < kLoggers; ++i)
    loggers.emplace_back([i] {
      for (int n = 0; n < kMessages; ++n) {
        // Every third message takes ggml's route, 1000 of each logger's 3000, so both routes run
        // against the changing callbacks.
        if (n % 3 == 0)
          sonaro::route_ggml_log(GGML_LOG_LEVEL_INFO, "msg from ggml\n", nullptr);
        else
          sonaro::engine_log(SONARO_LOG_INFO, "msg %d/%d", i, n);
      }
    });
  // The loggers are joined first, so that the installers can go on swapping until the last message
  // is out.
  for (auto &t : loggers) t.join();
  stop = true;
  for (auto &t : threads) t.join();
  sonaro_log_set(nullptr, nullptr);
  EXPECT_EQ(g_a.mismatched.load() + g_b.mismatched.load(), 0);
  // 6 loggers with 3000 messages make 18000 deliveries, split between the two counters in any
  // proportion. Fewer would mean a lost line, more a line delivered twice.
  EXPECT_EQ(g_a.delivered.load() + g_b.delivered.load(), long(kLoggers) * kMessages);
}
