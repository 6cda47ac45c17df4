# The tiled attention (on the text of ops.cpp in _ops_text, after ggml_attention_rows)
# reads F32 keys laid out transposed in place. Its score product wants every block of
# keys as [DK][keys] rows of F32, and ggml's kernel builds that block for every tile of
# 64 queries again, converting and transposing one value at a time: over a long input
# that is a fifth of the kernel, and it grows with the square of the length. Keys given
# as a view of F32 rows [keys][DK] of each head (dimension stride nb[0], one key to the
# next sizeof(float)), whose rows reach past the keys to whole vectors of sixteen, are
# multiplied where they lie. The values are the same, the product the same
# multiply-adds in the same order, so results keep their bits. Only the tiled kernel
# reads such keys: the one-row paths stop on them.

# The product reading its right operand at a row stride of its own.
ggml_patch_replace(_ops_text ops.cpp "static void ggml_compute_forward_flash_attn_ext_tiled(
" "#if defined(GGML_SIMD) && !defined(__ARM_FEATURE_SVE) && !defined(__riscv_v_intrinsic)
#define GGML_FA_KEYS_IN_PLACE 1
template <int RM, int RN>
static inline void simd_gemm_ldb_ukernel(
    float       * GGML_RESTRICT C,
    const float * GGML_RESTRICT A,
    const float * GGML_RESTRICT B,
    int K, int N, int64_t ldb)
{
    static constexpr int KN = GGML_F32_EPR;

    GGML_F32_VEC acc[RM][RN];
    for (int64_t i = 0; i < RM; i++) {
        for (int r = 0; r < RN; r++) {
            acc[i][r] = GGML_F32_VEC_LOAD(C + i * N + r * KN);
        }
    }

    for (int64_t kk = 0; kk < K; kk++) {
        GGML_F32_VEC Bv[RN];
        for (int r = 0; r < RN; r++) {
            Bv[r] = GGML_F32_VEC_LOAD(B + kk * ldb + r * KN);
        }
        for (int64_t i = 0; i < RM; i++) {
            GGML_F32_VEC p = GGML_F32_VEC_SET1(A[i * K + kk]);
            for (int r = 0; r < RN; r++) {
                acc[i][r] = GGML_F32_VEC_FMA(acc[i][r], Bv[r], p);
            }
        }
    }

    for (int64_t i = 0; i < RM; i++) {
        for (int r = 0; r < RN; r++) {
            GGML_F32_VEC_STORE(C + i * N + r * KN, acc[i][r]);
        }
    }
}

// C[M x N] += A[M x K] * B[K x N], B's rows ldb apart; N whole vectors.
static void simd_gemm_ldb(
    float       * GGML_RESTRICT C,
    const float * GGML_RESTRICT A,
    const float * GGML_RESTRICT B,
    int M, int K, int N, int64_t ldb)
{
    static constexpr int KN = GGML_F32_EPR;
    GGML_ASSERT(N % KN == 0);

    int64_t ii = 0;
    for (; ii + GEMM_RM <= M; ii += GEMM_RM) {
        int64_t jj = 0;
        for (; jj + GEMM_RN * KN <= N; jj += GEMM_RN * KN) {
            simd_gemm_ldb_ukernel<GEMM_RM, GEMM_RN>(C + jj, A, B + jj, K, N, ldb);
        }
        if constexpr (GEMM_RN > 3) {
            if (jj + 3 * KN <= N) {
                simd_gemm_ldb_ukernel<GEMM_RM, 3>(C + jj, A, B + jj, K, N, ldb);
                jj += 3 * KN;
            }
        }
        if constexpr (GEMM_RN > 2) {
            if (jj + 2 * KN <= N) {
                simd_gemm_ldb_ukernel<GEMM_RM, 2>(C + jj, A, B + jj, K, N, ldb);
                jj += 2 * KN;
            }
        }
        for (; jj + KN <= N; jj += KN) {
            simd_gemm_ldb_ukernel<GEMM_RM, 1>(C + jj, A, B + jj, K, N, ldb);
        }
        A += GEMM_RM * K;
        C += GEMM_RM * N;
    }
    for (; ii < M; ii++) {
        for (int64_t jj = 0; jj < N; jj += KN) {
            simd_gemm_ldb_ukernel<1, 1>(C + jj, A, B + jj, K, N, ldb);
        }
        A += K;
        C += N;
    }
}
#else
#define GGML_FA_KEYS_IN_PLACE 0
#endif

static void ggml_compute_forward_flash_attn_ext_tiled(
")

# Keys laid out transposed: F32, one key to the next sizeof(float).
ggml_patch_replace(_ops_text ops.cpp "    // input tensor rows must be contiguous
    GGML_ASSERT(nbq0 == ggml_type_size(q->type));
    GGML_ASSERT(nbk0 == ggml_type_size(k->type));
" "    // input tensor rows must be contiguous (but for keys laid out transposed)
    const bool k_transposed = k->type == GGML_TYPE_F32 && nbk1 == sizeof(float) && nbk0 >= nek1*sizeof(float);
    GGML_ASSERT(nbq0 == ggml_type_size(q->type));
    GGML_ASSERT(nbk0 == ggml_type_size(k->type) || k_transposed);
" 3)
ggml_patch_replace(_ops_text ops.cpp "    const bool use_split_kv_path = !use_ref && (neq1 == 1 && neq3 == 1) && kv_is_f32_or_f16 && (k->type == v->type) && q->type == GGML_TYPE_F32 && nek1 >= 512;
" "    const bool use_split_kv_path = !use_ref && (neq1 == 1 && neq3 == 1) && kv_is_f32_or_f16 && (k->type == v->type) && q->type == GGML_TYPE_F32 && nek1 >= 512;
    GGML_ASSERT(!k_transposed || !use_split_kv_path);
")
ggml_patch_replace(_ops_text ops.cpp "        use_tiled &= (DV % f32_epr == 0);
#endif
" "        use_tiled &= (DV % f32_epr == 0);
#endif
        // Keys laid out transposed are read by the tiled kernel alone.
        GGML_ASSERT(use_tiled || !k_transposed);
")

# A block of such keys is multiplied in place when its rows reach its whole vectors;
# otherwise (and for other keys) it is packed as before, read at its strides.
ggml_patch_replace(_ops_text ops.cpp "            for (int tk = 0; tk < kv_tile; tk++) {
                const char * k_data = (const char *)k->data + (ic + tk)*nbk1 + ik2*nbk2 + ik3*nbk3;
" "            const bool k_in_place = GGML_FA_KEYS_IN_PLACE && k_transposed && (ic + kv_w)*sizeof(float) <= nbk0;
            const float * K_tile = K_f32;
            int64_t ldk = kv_w;
            if (k_in_place) {
                K_tile = (const float *) ((const char *) k->data + ic*nbk1 + ik2*nbk2 + ik3*nbk3);
                ldk = (int64_t) (nbk0 / sizeof(float));
            }
            for (int tk = 0; tk < kv_tile && !k_in_place; tk++) {
                const char * k_data = (const char *)k->data + (ic + tk)*nbk1 + ik2*nbk2 + ik3*nbk3;
")
ggml_patch_replace(_ops_text ops.cpp "                    const float * k_f32_src = (const float *)k_data;
                    for (int64_t dk = 0; dk < DK; dk++) {
                        K_f32[dk * kv_w + tk] = k_f32_src[dk];
                    }
" "                    for (int64_t dk = 0; dk < DK; dk++) {
                        K_f32[dk * kv_w + tk] = *(const float *)(k_data + dk*nbk0);
                    }
")
ggml_patch_replace(_ops_text ops.cpp "            simd_gemm(KQ, (const float *)Q_q, K_f32, q_rows, DK, kv_w);
" "#if GGML_FA_KEYS_IN_PLACE
            simd_gemm_ldb(KQ, (const float *)Q_q, K_tile, q_rows, DK, kv_w, ldk);
#else
            simd_gemm(KQ, (const float *)Q_q, K_tile, q_rows, DK, kv_w);
#endif
")
