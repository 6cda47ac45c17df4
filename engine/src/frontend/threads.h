// Fan-out of one piece of work over a few short-lived threads.
#pragma once

#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace sonaro {

// Runs body(w) for every worker w in 0 .. workers - 1. Worker 0 runs on the calling
// thread, the others on threads started here; with one worker no thread is started.
// The call returns after every started thread has been joined. An exception in a
// worker is kept and the others carry on; a thread that cannot be started stops the
// starting and worker 0's share is skipped. After the joins the start failure, else
// the first kept worker exception in worker order, is thrown again.
template <class Body>
void run_on_threads(int workers, Body &&body) {
  if (workers <= 1) {
    body(0);
    return;
  }
  std::vector<std::exception_ptr> failures(static_cast<size_t>(workers));
  std::exception_ptr start_failure;
  std::vector<std::thread> threads;
  try {
    threads.reserve(static_cast<size_t>(workers - 1));
    for (int w = 1; w < workers; ++w) {
      threads.emplace_back([&body, &failures, w] {
        try {
          body(w);
        } catch (...) {
          failures[static_cast<size_t>(w)] = std::current_exception();
        }
      });
    }
  } catch (...) {
    start_failure = std::current_exception();
  }
  if (!start_failure) {
    try {
      body(0);
    } catch (...) {
      failures[0] = std::current_exception();
    }
  }
  for (auto &t : threads) t.join();
  if (start_failure) std::rethrow_exception(start_failure);
  for (auto &f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

}  // namespace sonaro
