/*
 * Keeps exceptions thrown while ggml objects are freed from leaving the teardown path, by routing
 * each typed wrapper through one template that catches and logs them.
 */
#include "core/teardown.h"

#include <exception>
#include <stdexcept>

#include "core/log.h"
#include "os/os.h"
#include "sonaro.h"

namespace sonaro {
namespace {

// Fault injection for tests: every contained free throws after freeing.
void maybe_inject_fault() {
  const char *value = os::getenv_utf8("SONARO_TEST_TEARDOWN_THROW");
  if (value != nullptr && value[0] != '\0')
    throw std::runtime_error("SONARO_TEST_TEARDOWN_THROW fault injection");
}

template <class Object, class Free>
void free_contained(const char *function, Object object, Free free) noexcept {
  // A null handle returns before the try block, so neither the free function nor the fault
  // injection runs for it.
  if (object == nullptr) return;
  try {
    free(object);
    // Injected only after the real free, so a test exercises the catch path without leaving the
    // object allocated.
    maybe_inject_fault();
  } catch (const std::exception &e) {
    engine_log(SONARO_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s",
               function, e.what());
  } catch (...) {
    engine_log(SONARO_LOG_WARN,
               "%s threw an unknown exception during teardown (contained; resource may leak)",
               function);
  }
}

}  // namespace

void free_buffer_contained(ggml_backend_buffer_t buffer) noexcept {
  free_contained("ggml_backend_buffer_free", buffer, ggml_backend_buffer_free);
}

void free_backend_contained(ggml_backend_t backend) noexcept {
  free_contained("ggml_backend_free", backend, ggml_backend_free);
}

void free_sched_contained(ggml_backend_sched_t sched) noexcept {
  free_contained("ggml_backend_sched_free", sched, ggml_backend_sched_free);
}

void release_session_graph(ggml_backend_sched_t &sched, ggml_context *&graph_ctx) noexcept {
  free_sched_contained(sched);
  // Cleared even when the free threw and was contained, so a repeated call finds null instead of
  // freeing the same scheduler twice.
  sched = nullptr;
  if (graph_ctx != nullptr) {
    ggml_free(graph_ctx);
    graph_ctx = nullptr;
  }
}

}  // namespace sonaro
