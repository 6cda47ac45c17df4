# ggml's quantized x86 matrix kernels (tinyBLAS_Q0_AVX in llamafile/sgemm.cpp, which
# serve every Q8_0 product of a prompt or an encoder) hand each worker a fixed share
# of the output tiles. When another program takes a processor from one worker, every
# other worker waits for that share at the node's barrier, so a busy desktop slows
# the run by far more than the processor time it loses. We compile sgemm.cpp from a
# copy in the build tree whose quantized kernels claim their tiles in chunks from the
# thread pool's shared counter instead: a late worker simply takes fewer chunks. Each
# tile is computed exactly as before, so results keep their bits for any thread count
# or timing. The source under .deps is never changed; a ggml whose kernels no longer
# read as expected stops the configure step.
#
# On processors with 512-bit VNNI the same class gains wider tiles (8 rows, two rows
# per register, ggml_sgemm_wide.inc) for the rows that fill them; the rest keeps the
# 256-bit kernels. Both accumulate every element the same way, so the bits stay those
# of the 256-bit kernels. Calls of a few columns (a stream chunk of a few frames) go
# row by row instead, each row's blocks read in order, again with the same arithmetic
# per element.

set(_sgemm_src "${PARLIVO_DEPS_DIR}/ggml/src/ggml-cpu/llamafile/sgemm.cpp")
set(_sgemm_dir "${CMAKE_BINARY_DIR}/ggml-cpu-sgemm")
file(READ "${_sgemm_src}" _sgemm_text)
include(${CMAKE_CURRENT_LIST_DIR}/ggml_patch.cmake)

ggml_patch_find(_q0_begin sgemm.cpp "${_sgemm_text}" "template <typename TA, typename TB, typename TC>
class tinyBLAS_Q0_AVX {")
string(SUBSTRING "${_sgemm_text}" 0 ${_q0_begin} _sgemm_head)
string(SUBSTRING "${_sgemm_text}" ${_q0_begin} -1 _sgemm_rest)
# The class ends where the next kernel class begins.
string(LENGTH "template <typename TA, typename TB, typename TC>\nclass" _q0_skip)
string(SUBSTRING "${_sgemm_rest}" ${_q0_skip} -1 _q0_body)
ggml_patch_find(_q0_len sgemm.cpp "${_q0_body}" "\nclass ")
math(EXPR _q0_len "${_q0_len} + ${_q0_skip}")
string(SUBSTRING "${_sgemm_rest}" 0 ${_q0_len} _q0_text)
string(SUBSTRING "${_sgemm_rest}" ${_q0_len} -1 _sgemm_tail)

set(_sgemm_wide_src "${CMAKE_CURRENT_LIST_DIR}/ggml_sgemm_wide.inc")
file(READ "${_sgemm_wide_src}" _sgemm_wide)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_sgemm_wide_src}")
# OFF keeps the 256-bit kernels everywhere (for comparing the two builds).
option(PARLIVO_WIDE_Q0 "Use the 512-bit quantized product tiles where the processor has them" ON)
if(PARLIVO_WIDE_Q0)
  set(_q0_text "#if defined(__AVX512F__) && defined(__AVX512VNNI__) && defined(__F16C__)
#define SGEMM_Q0_WIDE 1
#endif
${_q0_text}")
endif()

ggml_patch_replace(_q0_text sgemm.cpp "    void matmul(int64_t m, int64_t n) {
        mnpack(0, m, 0, n);
    }
" "    void matmul(int64_t m, int64_t n, struct ggml_threadpool * pool = nullptr) {
        tp = pool;
        small_call = sgemm_small_call(m, n, k * QK8_0);
#if defined(SGEMM_Q0_WIDE)
        if (n <= ROW_COLS) {
            mnpack_rows(m, n);
            return;
        }
        const int64_t mw = m / WIDE_ROWS * WIDE_ROWS;
        if (mw > 0) {
            mnpack_wide(mw, n);
            mnpack(mw, m, 0, n);
            return;
        }
#endif
        mnpack(0, m, 0, n);
    }

  private:
    // The tiles of one kernel call, claimed in chunks from the pool's shared counter
    // (between two barriers) once there are enough of them to share; otherwise, for a
    // small call, or without a pool, a fixed share per thread. In claim mode
    // (ggml_claim.cmake) the same chunks or shares go to whichever workers run, with
    // no barrier.
    struct TileClaim {
        struct ggml_threadpool * pool;
        int64_t tiles, per, begin, end;
        bool shared, claiming;
        struct ggml_claim group;
        TileClaim(struct ggml_threadpool * tp, int ith, int nth, int64_t n, bool small) : pool(tp), tiles(n) {
            shared = tp != nullptr && nth > 1 && n >= 4 * (int64_t) nth && !small;
            claiming = ggml_threadpool_claiming(tp);
            per = shared ? MAX((int64_t) 1, n / (16 * (int64_t) nth)) : (n + nth - 1) / nth;
            begin = per * ith;
            end = MIN(begin + per, n);
            if (claiming) {
                ggml_claim_open(&group, per > 0 ? (int) ((n + per - 1) / per) : 0);
            } else if (shared) {
                if (ith == 0)
                    ggml_threadpool_chunk_set(tp, nth);
                ggml_barrier(tp);
            }
        }
        ~TileClaim() {
            if (claiming)
                ggml_claim_close(pool, &group);
            else if (shared)
                ggml_barrier(pool);
        }
        int64_t first() {
            if (claiming)
                return take();
            return begin < end ? begin : tiles;
        }
        int64_t take() {
            const int part = ggml_claim_next(pool, &group);
            if (part < 0)
                return tiles;
            begin = part * per;
            end = MIN(begin + per, tiles);
            return begin;
        }
        int64_t next(int64_t job) {
            if (++job < end)
                return job;
            if (claiming)
                return take();
            if (!shared)
                return tiles;
            begin = (int64_t) ggml_threadpool_chunk_add(pool, 1) * per;
            end = MIN(begin + per, tiles);
            return begin < end ? begin : tiles;
        }
    };
    struct ggml_threadpool * tp = nullptr;
    bool small_call = false;
${_sgemm_wide}" 1)

ggml_patch_replace(_q0_text sgemm.cpp "        int64_t duty = (tiles + nth - 1) / nth;
        int64_t start = duty * ith;
        int64_t end = start + duty;
        if (end > tiles)
            end = tiles;
        for (int64_t job = start; job < end; ++job) {
" "        TileClaim claim(tp, ith, nth, tiles, small_call);
        for (int64_t job = claim.first(); job < tiles; job = claim.next(job)) {
" 3)

# The claim groups of the patched ggml-cpu.c (ggml_claim.cmake), and the calls too
# small to share through the counter: a call of a few columns (a stream chunk, a
# decoding step) over a matrix of a few million elements takes some microseconds, and
# the counter's two barriers and the workers' claims on one cache line cost as much
# again. Such a call takes a fixed share per worker, with no barrier; the node's own
# barrier still follows it.
ggml_patch_replace(_sgemm_head sgemm.cpp "#include \"ggml-cpu-impl.h\"
" "#include \"ggml-cpu-impl.h\"

${GGML_CLAIM_DECLS}
// m rows of depth k against n columns: about 2^25 multiply-adds, the columns counted
// as 8 more for the reads of the rows.
static inline bool sgemm_small_call(int64_t m, int64_t n, int64_t k) {
    return m * k * (n + 8) <= (int64_t(1) << 25);
}
")

# ggml's float kernels (F32, F16, BF16 weights) already claim their jobs from the
# shared counter between two barriers; in claim mode the same jobs go to whichever
# workers run, and a small call deals them out in turn, with no barrier.
ggml_patch_replace(_sgemm_head sgemm.cpp "        if (params->ith == 0) {
            GGML_ASSERT( jj_BN * SIZE_BN + (NB_BN - jj_BN) * (SIZE_BN - 1) == xtiles);
            // Every thread starts at ith, so the first unprocessed chunk is nth.  This save a bit of coordination right at the start.
            ggml_threadpool_chunk_set(params->threadpool, params->nth);
        }

        ggml_barrier(params->threadpool);

        int64_t job = params->ith;
        while (job < nb_job) {
" "        const bool claim_mode = ggml_threadpool_claiming(params->threadpool);
        const bool fixed = !claim_mode && sgemm_small_call(m, n, k);
        struct ggml_claim claim;
        if (claim_mode) {
            ggml_claim_open(&claim, (int) nb_job);
        } else if (!fixed) {
            if (params->ith == 0) {
                GGML_ASSERT( jj_BN * SIZE_BN + (NB_BN - jj_BN) * (SIZE_BN - 1) == xtiles);
                // Every thread starts at ith, so the first unprocessed chunk is nth.  This save a bit of coordination right at the start.
                ggml_threadpool_chunk_set(params->threadpool, params->nth);
            }

            ggml_barrier(params->threadpool);
        }

        int64_t job = claim_mode ? ggml_claim_next(params->threadpool, &claim) : params->ith;
        while (job >= 0 && job < nb_job) {
")

ggml_patch_replace(_sgemm_head sgemm.cpp "            job = ggml_threadpool_chunk_add(params->threadpool, 1);
        }

        ggml_barrier(params->threadpool);
        return;
" "            job = claim_mode ? ggml_claim_next(params->threadpool, &claim)
                  : fixed    ? job + params->nth
                             : ggml_threadpool_chunk_add(params->threadpool, 1);
        }

        if (claim_mode)
            ggml_claim_close(params->threadpool, &claim);
        else if (!fixed)
            ggml_barrier(params->threadpool);
        return;
")

# Every construction of the x86 kernel passes the pool.
foreach(_q0_type q8_0 q4_0 q5_0 iq4_nl)
  ggml_patch_replace(_sgemm_tail sgemm.cpp "        tinyBLAS_Q0_AVX<block_${_q0_type}, block_q8_0, float> tb{
            k, (const block_${_q0_type} *)A, lda,
            (const block_q8_0 *)B, ldb,
            (float *)C, ldc,
            params->ith, params->nth};
        tb.matmul(m, n);" "        tinyBLAS_Q0_AVX<block_${_q0_type}, block_q8_0, float> tb{
            k, (const block_${_q0_type} *)A, lda,
            (const block_q8_0 *)B, ldb,
            (float *)C, ldc,
            params->ith, params->nth};
        tb.matmul(m, n, params->threadpool);" 1)
endforeach()

if(PARLIVO_WIDE_Q0)
  ggml_patch_replace(_sgemm_head sgemm.cpp "#include <array>
" "#include <array>
#include <vector>
" 1)
endif()
# F16 matrices read in F32 arithmetic (ggml_f16_rows.cmake).
set(_f16_rows_sgemm_pass 1)
include(${CMAKE_CURRENT_LIST_DIR}/ggml_f16_rows.cmake)
unset(_f16_rows_sgemm_pass)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ggml_f16_rows.cmake")
set(_sgemm_text "${_sgemm_head}${_q0_text}${_sgemm_tail}")
ggml_patch_use_copy(ggml-cpu/llamafile/sgemm.cpp "${_sgemm_dir}" _sgemm_text)
target_include_directories(ggml-cpu PRIVATE "${PARLIVO_DEPS_DIR}/ggml/src/ggml-cpu/llamafile")
