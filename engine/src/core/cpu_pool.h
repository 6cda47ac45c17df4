#pragma once

// Every session computes its graphs on the CPU through one ggml CPU backend and one
// ggml thread pool of its own, made on the session's first scheduler and kept until
// the session is freed. Every graph of every run reuses the pool's workers, so the
// decode loop's many small graphs pay no thread start-up, and a worker that finds no
// work after a short spin sleeps instead of burning the processor: dictation runs
// beside the user's browser, editor and builds.
//
// How an architecture gets the pool: make the session's schedulers with
// new_session_sched (enc_dec::ensure_sched calls it), then set the thread count of
// each run with set_backend_threads as before (its default is session_thread_count). Never hand the model's own CPU backend
// (the last one of its device plan) to a scheduler directly.

#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace sonaro {

class SessionCore;

// `backends` (a model's scheduler list) with every CPU backend replaced by the
// session's own CPU backend, whose graphs run on the session's pool of
// configured_thread_count(session.n_threads) workers; both are made on first use. Empty
// when they cannot be made.
std::vector<ggml_backend_t> session_backends(SessionCore &session, const std::vector<ggml_backend_t> &backends);

// A scheduler over session_backends(session, backends) of `graph_size` nodes, or null
// (logged as "<owner> run: ggml_backend_sched_new failed" when `owner` is not null).
ggml_backend_sched_t new_session_sched(SessionCore &session, const std::vector<ggml_backend_t> &backends,
                                       size_t graph_size, const char *owner);

// Runs body(ith, nth) once for every worker ith of the nth the session's pool is set
// to, as one graph of one node on the session's CPU backend: host work of some
// hundred microseconds is shared among workers that already run, with no thread
// started for it. False (body not run) where the session has no CPU backend yet or
// the graph fails.
bool run_on_cpu_pool(SessionCore &session, const std::function<void(int ith, int nth)> &body);

// Frees the session's CPU backend and then its pool (after every scheduler using them).
void release_cpu_pool(SessionCore &session) noexcept;

// Whether the processors are crowded, for every pool of the process: while they are,
// a waiting worker sleeps after about 5 microseconds in a barrier (instead of 100) and
// does not poll for the next graph, so that it leaves its processor to the workers
// that compute. Only waiting changes, never a result.
void set_crowded_processors(bool crowded);
// Whether `threads` workers would share processors with other busy programs: fewer
// processors are free than there are workers.
bool processors_crowded(int threads, int processors, int busy_elsewhere);

}  // namespace sonaro
