# Part of the patched copy of ops.cpp (included by ggml_attention.cmake, which writes
# the copy): flash attention in claim mode (ggml_claim.cmake).
#
# A decoding step holds one flash attention node per layer for the tokens decoded so
# far and one for the encoder frames, each a few rows of one query per head; the
# encoder holds one per layer over tiles of many queries. ggml shares their rows in
# chunks from the pool's counter, set by the first worker behind a barrier that every
# worker has to reach, and the node ends at another: on crowded processors each such
# node waits for the worker that was taken off last. In claim mode the same chunks
# (their count and rows as before) are claimed by whichever workers run, and the node
# is complete when its chunks are. Each row is computed by the same code from the same
# inputs, into the worker's own scratch, so results keep their bits. A single query
# over a long cache is split across the workers and summed behind a barrier: that
# path keeps the plain mode.

ggml_patch_replace(_ops_text ops.cpp "#include \"ops.h\"
" "#include \"ops.h\"

${GGML_CLAIM_DECLS}")

ggml_patch_replace(_ops_text ops.cpp "        if (ith == 0) {
            ggml_threadpool_chunk_set(params->threadpool, nth);
        }

        ggml_barrier(params->threadpool);

        const int64_t dr = (nr + nchunk - 1) / nchunk;

        static constexpr int64_t Q_TILE_SZ  = ggml_fa_tile_config::Q;
" "        const bool claim_mode = ggml_threadpool_claiming(params->threadpool);
        if (!claim_mode) {
            if (ith == 0) {
                ggml_threadpool_chunk_set(params->threadpool, nth);
            }

            ggml_barrier(params->threadpool);
        }

        const int64_t dr = (nr + nchunk - 1) / nchunk;

        static constexpr int64_t Q_TILE_SZ  = ggml_fa_tile_config::Q;
")

ggml_patch_replace(_ops_text ops.cpp "        int current_chunk = ith;

        while (current_chunk < nchunk) {
            int64_t ir0 = dr * current_chunk;
" "        struct ggml_claim chunks;
        if (claim_mode) {
            ggml_claim_open(&chunks, (int) nchunk);
        }
        int current_chunk = claim_mode ? ggml_claim_next(params->threadpool, &chunks) : ith;

        while (current_chunk >= 0 && current_chunk < nchunk) {
            int64_t ir0 = dr * current_chunk;
")

ggml_patch_replace(_ops_text ops.cpp "            current_chunk = ggml_threadpool_chunk_add(params->threadpool, 1);
        }
    }
}
" "            current_chunk = claim_mode ? ggml_claim_next(params->threadpool, &chunks)
                                       : ggml_threadpool_chunk_add(params->threadpool, 1);
        }
        if (claim_mode) {
            ggml_claim_close(params->threadpool, &chunks);
        }
    }
}
")
