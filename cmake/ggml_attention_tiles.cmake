# The tiled attention (on the text of ops.cpp in _ops_text, from ggml_attention.cmake)
# computes only the rows and columns that hold queries and keys. ggml's kernel works
# on whole 64 x 64 blocks: a head's last query tile (31 queries of 415 frames) and
# its last key tile were computed in full over zero queries and padded keys, and every
# row's maximum was taken one value at a time. Here a tile's products cover its queries
# rounded up to four rows and its keys rounded up to whole vectors of sixteen (the
# block of scores takes that width as its row length), and a row's maximum is taken
# sixteen values at a time; F32 values are read in place rather than copied for every
# block of keys. Every score is the same dot product, every soft-max the
# same sum (the dropped keys' weights were zeros), every output the same multiply-adds
# in the same order, so results keep their bits.

# Rows of a tile that the products compute.
ggml_patch_replace(_ops_text ops.cpp "        const int tile_rows = MIN(Q_TILE_SZ, MIN((int)(ir1 - ir), (int)(neq1 - iq1)));
        GGML_ASSERT(tile_rows > 0);
" "        const int tile_rows = MIN(Q_TILE_SZ, MIN((int)(ir1 - ir), (int)(neq1 - iq1)));
        GGML_ASSERT(tile_rows > 0);
        const int q_rows = MIN(Q_TILE_SZ, (tile_rows + 3) & ~3);
")

# Keys of a block, rounded up to whole vectors: the row length of its scores.
ggml_patch_replace(_ops_text ops.cpp "            const int kv_tile = (int)std::min((int64_t)KV_TILE_SZ, nek1 - ic);
" "            const int kv_tile = (int)std::min((int64_t)KV_TILE_SZ, nek1 - ic);
            const int kv_w = MIN((int) KV_TILE_SZ, (kv_tile + 15) & ~15);
")
ggml_patch_replace(_ops_text ops.cpp "                        mask32[tq * KV_TILE_SZ + tk] = slope * GGML_CPU_FP16_TO_FP32(mp_row[ic + tk]);
                        if (mask32[tq * KV_TILE_SZ + tk] != -INFINITY) {
" "                        mask32[tq * kv_w + tk] = slope * GGML_CPU_FP16_TO_FP32(mp_row[ic + tk]);
                        if (mask32[tq * kv_w + tk] != -INFINITY) {
")
ggml_patch_replace(_ops_text ops.cpp "                    for (int tk = kv_tile; tk < KV_TILE_SZ; tk++) {
                        mask32[tq * KV_TILE_SZ + tk] = -INFINITY;
" "                    for (int tk = kv_tile; tk < kv_w; tk++) {
                        mask32[tq * kv_w + tk] = -INFINITY;
")
ggml_patch_replace(_ops_text ops.cpp "                        K_f32[dk * KV_TILE_SZ + tk] = " "                        K_f32[dk * kv_w + tk] = " 2)
ggml_patch_replace(_ops_text ops.cpp "            memset(KQ, 0, Q_TILE_SZ * KV_TILE_SZ * sizeof(float));
            simd_gemm(KQ, (const float *)Q_q, K_f32, Q_TILE_SZ, DK, KV_TILE_SZ);
            ggml_vec_scale_f32(Q_TILE_SZ * KV_TILE_SZ, KQ, scale);

            // Set padded KQ entries to -inf so softmax gives them zero weight
            if (kv_tile < KV_TILE_SZ) {
                for (int tq = 0; tq < Q_TILE_SZ; tq++) {
                    for (int tk = kv_tile; tk < KV_TILE_SZ; tk++) {
                        KQ[tq * KV_TILE_SZ + tk] = -INFINITY;
                    }
                }
            }

            if (logit_softcap != 0.0f) {
                ggml_vec_tanh_f32(Q_TILE_SZ * KV_TILE_SZ, KQ, KQ);
                ggml_vec_scale_f32(Q_TILE_SZ * KV_TILE_SZ, KQ, logit_softcap);
            }

            if (mask) {
                ggml_vec_add_f32(tile_rows * KV_TILE_SZ, KQ, KQ, mask32);
            }
" "            memset(KQ, 0, q_rows * kv_w * sizeof(float));
            simd_gemm(KQ, (const float *)Q_q, K_f32, q_rows, DK, kv_w);
            ggml_vec_scale_f32(q_rows * kv_w, KQ, scale);

            // Set padded KQ entries to -inf so softmax gives them zero weight
            if (kv_tile < kv_w) {
                for (int tq = 0; tq < q_rows; tq++) {
                    for (int tk = kv_tile; tk < kv_w; tk++) {
                        KQ[tq * kv_w + tk] = -INFINITY;
                    }
                }
            }

            if (logit_softcap != 0.0f) {
                ggml_vec_tanh_f32(q_rows * kv_w, KQ, KQ);
                ggml_vec_scale_f32(q_rows * kv_w, KQ, logit_softcap);
            }

            if (mask) {
                ggml_vec_add_f32(tile_rows * kv_w, KQ, KQ, mask32);
            }
")
ggml_patch_replace(_ops_text ops.cpp "            for (int tq = 0; tq < Q_TILE_SZ; tq++) {
                float * kq_row = KQ + tq * KV_TILE_SZ;

                float tile_max;
                ggml_vec_max_f32(KV_TILE_SZ, &tile_max, kq_row);
" "            for (int tq = 0; tq < q_rows; tq++) {
                float * kq_row = KQ + tq * kv_w;

                const float tile_max = ggml_fa_row_max(kv_w, kq_row);
")
ggml_patch_replace(_ops_text ops.cpp "                S[tq] += ggml_vec_soft_max_f32(KV_TILE_SZ, kq_row, kq_row, Mnew);
" "                S[tq] += ggml_vec_soft_max_f32(kv_w, kq_row, kq_row, Mnew);
")
ggml_patch_replace(_ops_text ops.cpp "            for (int tq = 0; tq < Q_TILE_SZ; tq++) {
                if (skip[tq]) {
                    memset(KQ + tq * KV_TILE_SZ, 0, KV_TILE_SZ * sizeof(float));
                }
            }
            simd_gemm(VKQ32, KQ, V32, Q_TILE_SZ, KV_TILE_SZ, DV);
" "            for (int tq = 0; tq < q_rows; tq++) {
                if (skip[tq]) {
                    memset(KQ + tq * kv_w, 0, kv_w * sizeof(float));
                }
            }
            simd_gemm(VKQ32, KQ, V_tile, q_rows, kv_w, DV);
")
ggml_patch_replace(_ops_text ops.cpp "            // V accumulation: VKQ32 += softmax(KQ) * V
            // Pack V tile to contiguous F32, zero-padded
            for (int tk = 0; tk < kv_tile; tk++) {
" "            // V accumulation: VKQ32 += softmax(KQ) * V
            // F32 values whose rows lie end to end are read in place for a whole block;
            // others are packed to contiguous F32, zero-padded
            const float * V_tile = V32;
            const bool v_in_place = kv_type == GGML_TYPE_F32 && nbv1 == DV * sizeof(float) && kv_tile == kv_w;
            if (v_in_place) {
                V_tile = (const float *) ((const char *) v->data + ic*nbv1 + iv2*nbv2 + iv3*nbv3);
            }
            for (int tk = 0; tk < kv_tile && !v_in_place; tk++) {
")

# A row's maximum, sixteen (or eight) values at a time: the same value as one at a time.
ggml_patch_replace(_ops_text ops.cpp "static void ggml_compute_forward_flash_attn_ext_tiled(
" "static inline float ggml_fa_row_max(const int n, const float * x) {
    int i = 0;
    float max = -INFINITY;
#if defined(__AVX512F__)
    if (n >= 16) {
        __m512 m = _mm512_loadu_ps(x);
        for (i = 16; i + 16 <= n; i += 16) {
            m = _mm512_max_ps(m, _mm512_loadu_ps(x + i));
        }
        max = _mm512_reduce_max_ps(m);
    }
#elif defined(__AVX__)
    if (n >= 8) {
        __m256 m = _mm256_loadu_ps(x);
        for (i = 8; i + 8 <= n; i += 8) {
            m = _mm256_max_ps(m, _mm256_loadu_ps(x + i));
        }
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        h = _mm_max_ss(h, _mm_movehdup_ps(h));
        max = _mm_cvtss_f32(h);
    }
#endif
    for (; i < n; ++i) {
        max = MAX(max, x[i]);
    }
    return max;
}

static void ggml_compute_forward_flash_attn_ext_tiled(
")
