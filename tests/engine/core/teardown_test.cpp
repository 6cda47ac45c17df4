// Contained frees of ggml objects, with the fault-injection switch.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/handles.h"
#include "core/teardown.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/log_capture.h"

using parlivo::test::LogCapture;

namespace {

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    // The text is copied because a later setenv may invalidate the pointer getenv gave. had_ tells
    // a variable that was set to "" from one that was absent, so the destructor can put either
    // state back.
    if (const char *old = std::getenv(name)) old_ = old, had_ = true;
    // Null removes the variable for the scope, whereas "" leaves it set but empty.
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Frees one object of each kind plus a session's graph state.
void free_one_of_each() {
  ggml_backend_t backend = ggml_backend_cpu_init();
  ASSERT_NE(backend, nullptr);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(backend, 256);
  ASSERT_NE(buffer, nullptr);
  sonaro_session session;
  // The scheduler is built on this backend and the session does not own it, so the backend must
  // outlive per_run_reset and is freed last. The same order, scheduler, buffer, backend, is the
  // order of warnings the fault test expects.
  session.sched = ggml_backend_sched_new(&backend, nullptr, 1, 64, false, false);
  ggml_init_params params{4096, nullptr, true};
  session.graph_ctx = ggml_init(params);
  sonaro::per_run_reset(session);
  EXPECT_EQ(session.sched, nullptr);
  EXPECT_EQ(session.graph_ctx, nullptr);
  sonaro::free_buffer_contained(buffer);
  sonaro::free_backend_contained(backend);
  // Null handles must pass without a fault or a log line: with the switch on, the caller counts
  // three warnings, not six.
  sonaro::free_buffer_contained(nullptr);
  sonaro::free_backend_contained(nullptr);
  sonaro::free_sched_contained(nullptr);
}

}  // namespace

TEST(Teardown, InjectedFaultsAreContainedOnePerObject) {
  ScopedEnv env("SONARO_TEST_TEARDOWN_THROW", "1");
  LogCapture log;
  free_one_of_each();
  const char *functions[] = {"ggml_backend_sched_free", "ggml_backend_buffer_free", "ggml_backend_free"};
  auto lines = log.lines();
  // Stops the test before lines[i] could read past the end. The session's graph context is cleared
  // as well but adds no line.
  ASSERT_EQ(lines.size(), 3u) << log.dump();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].level, SONARO_LOG_WARN);
    EXPECT_EQ(lines[i].text, std::string(functions[i]) +
                                 " threw during teardown (contained; resource may leak): "
                                 "SONARO_TEST_TEARDOWN_THROW fault injection");
  }
}

TEST(Teardown, NothingIsLoggedWithoutTheSwitch) {
  // The cast gives both list elements one type; a bare nullptr beside "" would not deduce.
  for (const char *value : {static_cast<const char *>(nullptr), ""}) {
    ScopedEnv env("SONARO_TEST_TEARDOWN_THROW", value);
    LogCapture log;
    free_one_of_each();
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
}

TEST(Teardown, ReleaseSessionGraphOnEmptySlots) {
  LogCapture log;
  ggml_backend_sched_t sched = nullptr;
  ggml_context *ctx = nullptr;
  sonaro::release_session_graph(sched, ctx);
  EXPECT_EQ(sched, nullptr);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_TRUE(log.lines().empty());
}
