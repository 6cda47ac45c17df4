/*
 * Turns a caught exception into a log line and, for calls that return a status, into a status
 * code. Each function rethrows the exception inside its own try block, so the order of the catch
 * clauses decides how it is classified.
 */
#include "api/guard.h"

#include <new>
#include <stdexcept>

#include "core/log.h"

namespace sonaro::api {

sonaro_status contained_status(const char *function) noexcept {
  try {
    // A bare rethrow needs an exception in flight; called outside a handler, it ends the process.
    throw;
  } catch (const std::bad_alloc &) {
    engine_log(SONARO_LOG_ERROR, "%s: out of memory", function);
    return SONARO_ERR_OUT_OF_MEMORY;
  } catch (const std::exception &e) {
    engine_log(SONARO_LOG_ERROR, "%s: caught backend exception: %s", function, e.what());
  } catch (...) {
    engine_log(SONARO_LOG_ERROR, "%s: caught unknown backend exception", function);
  }
  // Both backend handlers fall through to here; only out of memory returns earlier.
  return SONARO_ERR_BACKEND;
}

void log_contained_query(const char *function) noexcept {
  try {
    throw;
  } catch (const std::exception &e) {
    engine_log(SONARO_LOG_ERROR, "%s: caught backend exception: %s", function, e.what());
  } catch (...) {
    engine_log(SONARO_LOG_ERROR, "%s: caught unknown backend exception", function);
  }
}

void log_contained_teardown(const char *function, std::exception_ptr failure) noexcept {
  // Rethrowing a null exception_ptr is undefined, so an empty one is dropped unlogged.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &e) {
    engine_log(SONARO_LOG_WARN, "%s: caught backend exception during teardown: %s", function,
               e.what());
  } catch (...) {
    engine_log(SONARO_LOG_WARN, "%s: caught unknown backend exception during teardown", function);
  }
}

}  // namespace sonaro::api
