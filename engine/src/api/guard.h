#pragma once

// Containment of failures at the interface boundary: no exception leaves a sonaro_
// function. Every entry point that does work which can throw wraps its body in one
// of these guards, with its own interface name for the log line.

#include <exception>
#include <utility>

#include "sonaro.h"

namespace sonaro::api {

// To be called inside a catch handler: classifies the exception in flight and logs it
// at level 3. Out of memory gives 7 ("%s: out of memory"); an exception with a
// message 8 ("%s: caught backend exception: %s"); anything else 8 ("%s: caught
// unknown backend exception").
sonaro_status contained_status(const char *function) noexcept;

// The same for queries that return a failure value: logs only the two "caught"
// texts (out of memory counts as a backend exception with its own message).
void log_contained_query(const char *function) noexcept;

// Logs a failure caught during teardown at level 2 ("%s: caught backend exception
// during teardown: %s" or "%s: caught unknown backend exception during teardown").
void log_contained_teardown(const char *function, std::exception_ptr failure) noexcept;

// Runs `undo`, swallowing anything it throws.
template <class Undo>
void undo_quietly(Undo &&undo) noexcept {
  try {
    undo();
  } catch (...) {
  }
}

// Runs `body` (returning a status); a failure becomes 7 or 8, logged.
template <class Body>
sonaro_status guard_status(const char *function, Body &&body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return contained_status(function);
  }
}

// As above, but first undoes what the body had half done (frees a half-built object,
// clears the caller's out handle, releases per-run state) before logging.
template <class Body, class Undo>
sonaro_status guard_status(const char *function, Body &&body, Undo &&undo) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    undo_quietly(std::forward<Undo>(undo));
    return contained_status(function);
  }
}

// Runs a query; a failure is logged and `failure` returned.
template <class T, class Body>
T guard_value(const char *function, T failure, Body &&body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    log_contained_query(function);
    return failure;
  }
}

// Runs one step of a teardown; a failure is logged at level 2 and the caller goes on
// with the rest of its teardown.
template <class Body>
void guard_teardown(const char *function, Body &&body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    log_contained_teardown(function, std::current_exception());
  }
}

}  // namespace sonaro::api
