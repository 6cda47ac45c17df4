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
