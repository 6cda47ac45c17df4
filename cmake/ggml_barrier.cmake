# ggml's CPU workers meet at a barrier after every graph node, and the barrier spins
# until the last thread arrives. On a desktop whose processors are shared with the
# user's other programs, one descheduled worker keeps every other one spinning for a
# whole time slice at every node, and the spinning itself takes the processor from
# the worker that is late. We compile ggml-cpu.c from a copy in the build tree whose
# barrier spins for a short while and then sleeps on a futex until the last thread
# wakes it (Linux; elsewhere the barrier is ggml's). The source under .deps is never
# changed; a ggml whose barrier no longer reads as expected stops the configure step.

set(_ggml_cpu_src "${PARLIVO_DEPS_DIR}/ggml/src/ggml-cpu/ggml-cpu.c")
set(_ggml_cpu_dir "${CMAKE_BINARY_DIR}/ggml-cpu-barrier")
file(READ "${_ggml_cpu_src}" _text)
include(${CMAKE_CURRENT_LIST_DIR}/ggml_patch.cmake)


ggml_patch_replace(_text ggml-cpu.c "#if defined(__gnu_linux__)
#include <syscall.h>
#endif" "#if defined(__gnu_linux__)
#include <syscall.h>
#include <linux/futex.h>
#define GGML_BARRIER_FUTEX 1
#endif")

ggml_patch_replace(_text ggml-cpu.c "    atomic_int GGML_CACHE_ALIGN n_barrier_passed;
" "    atomic_int GGML_CACHE_ALIGN n_barrier_passed;
    atomic_int n_barrier_sleepers; // threads asleep in the barrier (futex)
")

# While other programs keep every processor busy, a waiting worker's spinning is taken
# from the processor share of the workers that still compute. The engine sets this
# flag for such runs: waiting workers then sleep almost at once in the barrier and do
# not poll for the next graph. Only the waiting changes, never what is computed.
ggml_patch_replace(_text ggml-cpu.c "struct ggml_threadpool {
" "static atomic_int ggml_crowded_processors;

void ggml_threadpool_set_crowded(int crowded) {
    atomic_store_explicit(&ggml_crowded_processors, crowded, memory_order_relaxed);
}

struct ggml_threadpool {
")

ggml_patch_replace(_text ggml-cpu.c "    const uint64_t n_rounds = 1024UL * 128 * threadpool->poll;
" "    const uint64_t n_rounds = atomic_load_explicit(&ggml_crowded_processors, memory_order_relaxed) ? 0 :
                              1024UL * 128 * threadpool->poll;
")

ggml_patch_replace(_text ggml-cpu.c "        threadpool->n_barrier_passed = 0;
" "        threadpool->n_barrier_passed = 0;
        threadpool->n_barrier_sleepers = 0;
")

ggml_patch_replace(_text ggml-cpu.c "        // exit barrier (full seq-cst fence)
        atomic_fetch_add_explicit(&tp->n_barrier_passed, 1, memory_order_seq_cst);
        return;
    }

    // wait for other threads
    while (atomic_load_explicit(&tp->n_barrier_passed, memory_order_relaxed) == n_passed) {
        ggml_thread_cpu_relax();
    }
" "        // exit barrier (full seq-cst fence)
        atomic_fetch_add_explicit(&tp->n_barrier_passed, 1, memory_order_seq_cst);
#ifdef GGML_BARRIER_FUTEX
        if (atomic_load_explicit(&tp->n_barrier_sleepers, memory_order_seq_cst) > 0) {
            syscall(SYS_futex, (int *) &tp->n_barrier_passed, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
        }
#endif
        return;
    }

    // wait for other threads: spin for about 100 microseconds (5 on crowded processors),
    // then sleep until the last thread arrives (a descheduled thread must not be waited
    // for by spinning)
#ifdef GGML_BARRIER_FUTEX
    int64_t spin_until = 0;
    for (int spins = 1; atomic_load_explicit(&tp->n_barrier_passed, memory_order_relaxed) == n_passed; spins++) {
        if ((spins & 63) != 0) {
            ggml_thread_cpu_relax();
            continue;
        }
        const int64_t now = ggml_time_us();
        if (spin_until == 0) spin_until = now + (atomic_load_explicit(&ggml_crowded_processors, memory_order_relaxed) ? 5 : 100);
        if (now < spin_until) {
            ggml_thread_cpu_relax();
            continue;
        }
        atomic_fetch_add_explicit(&tp->n_barrier_sleepers, 1, memory_order_seq_cst);
        if (atomic_load_explicit(&tp->n_barrier_passed, memory_order_seq_cst) == n_passed) {
            syscall(SYS_futex, (int *) &tp->n_barrier_passed, FUTEX_WAIT_PRIVATE, n_passed, NULL, NULL, 0);
        }
        atomic_fetch_sub_explicit(&tp->n_barrier_sleepers, 1, memory_order_seq_cst);
    }
#else
    while (atomic_load_explicit(&tp->n_barrier_passed, memory_order_relaxed) == n_passed) {
        ggml_thread_cpu_relax();
    }
#endif
")

# A vector product (one column, as in every decoding step) of a few thousand rows makes
# too few chunks of 64 rows to share, and ggml then gives each thread a fixed share of
# the rows: one late worker holds the step. Such products get chunks small enough to
# share out (at least 16 rows); every row is computed as before.
ggml_patch_replace(_text ggml-cpu.c "    // If the chunking is poor for the number of threads on this setup, scrap the whole plan.  Re-chunk it by thread.
" "    if ((nr0 == 1 || nr1 == 1) && nchunk0 * nchunk1 < nth * 4 && !ggml_is_numa()) {
        const int64_t rows = MAX(nr0, nr1);
        chunk_size = (int) MAX(16, (rows + nth * 4 - 1) / (nth * 4));
        nchunk0 = (nr0 + chunk_size - 1) / chunk_size;
        nchunk1 = (nr1 + chunk_size - 1) / chunk_size;
    }

    // If the chunking is poor for the number of threads on this setup, scrap the whole plan.  Re-chunk it by thread.
")

include(${CMAKE_CURRENT_LIST_DIR}/ggml_claim.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ggml_unary.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ggml_f16_rows.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ggml_row_fusion.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ggml_row_fusion_gelu.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ggml_own_columns.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ggml_own_columns.cmake")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ggml_row_fusion_gelu.cmake")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ggml_row_fusion.cmake")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ggml_f16_rows.cmake")

ggml_patch_use_copy(ggml-cpu/ggml-cpu.c "${_ggml_cpu_dir}" _text)
target_include_directories(ggml-cpu PRIVATE "${PARLIVO_DEPS_DIR}/ggml/src/ggml-cpu" "${PARLIVO_DEPS_DIR}/ggml/src")
