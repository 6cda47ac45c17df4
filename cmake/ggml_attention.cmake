# ggml's CPU flash attention over many queries computes tiles of 64 query rows of one
# head at a time, and a tile cut short costs as much as a full one. ggml hands its
# workers chunks of about a quarter of their share of the rows (104 rows for 415
# frames of 8 heads on 8 threads), which neither start nor end on the tiles: every
# chunk computes two or three tiles for fewer than two tiles' rows, about a third more
# work than the whole tiles of every head. We compile ops.cpp from a copy in the build
# tree whose tiled path hands out single tiles of one head from the shared counter
# instead. Each query row is computed as before (its dot products, its running
# maximum and sum, in the same order), so results keep their bits. The one-row path
# (few queries, other types) keeps ggml's chunks. The source under .deps is never
# changed; a ggml whose attention no longer reads as expected stops the configure
# step.

set(_ggml_ops_src "${PARLIVO_DEPS_DIR}/ggml/src/ggml-cpu/ops.cpp")
set(_ggml_ops_dir "${CMAKE_BINARY_DIR}/ggml-cpu-attention")
file(READ "${_ggml_ops_src}" _ops_text)
include(${CMAKE_CURRENT_LIST_DIR}/ggml_patch.cmake)

ggml_patch_replace(_ops_text ops.cpp "        int current_chunk = ith;

        while (current_chunk < nchunk) {
            const int64_t ir0 = dr * current_chunk;
            const int64_t ir1 = MIN(ir0 + dr, nr);

            if (use_tiled) {
                ggml_compute_forward_flash_attn_ext_tiled(params, dst, ir0, ir1);
" "        // The tiled kernel's chunks are its tiles: Q_TILE_SZ rows of one head (fewer at
        // the head's end), never cut by a chunk boundary.
        const bool whole_tiles = use_tiled && !disable_chunking;
        // So are the one-row form's groups of 16 rows where it takes them
        // (ggml_attention_rows.inc).
        const bool whole_groups = !use_tiled && !disable_chunking && ggml_fattn_rows_apply(dst);
        const int64_t tile_rows = whole_tiles ? (int64_t) Q_TILE_SZ : 16;
        const int64_t head_tiles = (neq1 + tile_rows - 1) / tile_rows;
        if (whole_tiles || whole_groups) {
            nchunk = head_tiles * neq2 * neq3;
        }

        int current_chunk = ith;

        while (current_chunk < nchunk) {
            int64_t ir0 = dr * current_chunk;
            int64_t ir1 = MIN(ir0 + dr, nr);
            if (whole_tiles || whole_groups) {
                const int64_t head = current_chunk / head_tiles;
                ir0 = head * neq1 + (current_chunk % head_tiles) * tile_rows;
                ir1 = MIN(ir0 + tile_rows, (head + 1) * neq1);
            }

            if (use_tiled) {
                ggml_compute_forward_flash_attn_ext_tiled(params, dst, ir0, ir1);
")

include(${CMAKE_CURRENT_LIST_DIR}/ggml_claim_attention.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ggml_claim_attention.cmake")

# The tiled kernel's products (simd-gemm.h, which only ops.cpp includes, inlined into
# the copy) go over the output columns in blocks of GEMM_RN vectors and then one vector
# at a time, each pass reading the whole left operand again: with values 48 wide (three
# vectors of sixteen) every V product took three one-vector passes. Here the vectors
# left after the wide blocks are taken in one pass of two or three. Every output keeps
# its multiply-adds in the same order, so results keep their bits.
set(_simd_gemm_src "${PARLIVO_DEPS_DIR}/ggml/src/ggml-cpu/simd-gemm.h")
file(READ "${_simd_gemm_src}" _simd_gemm_text)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_simd_gemm_src}")
ggml_patch_replace(_simd_gemm_text simd-gemm.h "        for (; jj + GEMM_RN * KN <= N; jj += GEMM_RN * KN) {
            simd_gemm_ukernel<GEMM_RM, GEMM_RN>(C + jj, A, B + jj, K, N);
        }
        for (; jj + KN <= N; jj += KN) {
            simd_gemm_ukernel<GEMM_RM, 1>(C + jj, A, B + jj, K, N);
        }
" "        for (; jj + GEMM_RN * KN <= N; jj += GEMM_RN * KN) {
            simd_gemm_ukernel<GEMM_RM, GEMM_RN>(C + jj, A, B + jj, K, N);
        }
        if constexpr (GEMM_RN > 3) {
            if (jj + 3 * KN <= N) {
                simd_gemm_ukernel<GEMM_RM, 3>(C + jj, A, B + jj, K, N);
                jj += 3 * KN;
            }
        }
        if constexpr (GEMM_RN > 2) {
            if (jj + 2 * KN <= N) {
                simd_gemm_ukernel<GEMM_RM, 2>(C + jj, A, B + jj, K, N);
                jj += 2 * KN;
            }
        }
        for (; jj + KN <= N; jj += KN) {
            simd_gemm_ukernel<GEMM_RM, 1>(C + jj, A, B + jj, K, N);
        }
")
# Pasted in place of its include: its include guard means nothing in the copy.
string(REPLACE "#pragma once" "" _simd_gemm_text "${_simd_gemm_text}")
ggml_patch_replace(_ops_text ops.cpp "#include \"simd-gemm.h\"
" "${_simd_gemm_text}
")

# The tiled attention computes only the rows and columns that hold queries and keys.
include(${CMAKE_CURRENT_LIST_DIR}/ggml_attention_tiles.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ggml_attention_tiles.cmake")

# It multiplies F32 keys laid out transposed where they lie.
include(${CMAKE_CURRENT_LIST_DIR}/ggml_attention_keys.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ggml_attention_keys.cmake")

# GELU's error function sixteen values at a time (and tanh, in a copy of unary-ops.cpp).
include(${CMAKE_CURRENT_LIST_DIR}/ggml_vec_math.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ggml_vec_math.cmake")

# The one-row form sixteen query rows at a time (ggml_attention_rows.inc, which says how
# each row keeps its bits), for the rows a chunk hands it over every key.
set(_fattn_rows_src "${CMAKE_CURRENT_LIST_DIR}/ggml_attention_rows.inc")
file(READ "${_fattn_rows_src}" _fattn_rows)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_fattn_rows_src}")
set(_one_chunk_head "static void ggml_compute_forward_flash_attn_ext_f16_one_chunk(
        const ggml_compute_params * params,
        ggml_tensor * dst,
        int ir0, int ir1,
        int64_t ic_start, int64_t ic_end,
        float * partials, int64_t partial_stride) {
")
ggml_patch_replace(_ops_text ops.cpp "${_one_chunk_head}" "${_fattn_rows}
${_one_chunk_head}#if defined(GGML_FATTN_ROWS)
    if (partials == nullptr && ic_start == 0 && ic_end == dst->src[1]->ne[1] && ggml_fattn_rows(params, dst, ir0, ir1)) {
        return;
    }
#endif
")

ggml_patch_use_copy(ggml-cpu/ops.cpp "${_ggml_ops_dir}" _ops_text)
target_include_directories(ggml-cpu PRIVATE "${PARLIVO_DEPS_DIR}/ggml/src/ggml-cpu" "${PARLIVO_DEPS_DIR}/ggml/src")
