# Products of F16 matrices computed in F32 arithmetic (part of the patched copies of
# ggml-cpu.c and sgemm.cpp, included by ggml_barrier.cmake and ggml_sgemm.cmake on
# their texts).
#
# Some models keep F16 matrices whose products must come out exactly as those of the
# same matrices widened to F32 (F16 to F32 is exact): ggml's own F16 product rounds the
# activations to F16 first. Widened copies give those bits but cost twice the memory
# and twice the bytes read by every product. A matrix marked with
# ggml_cpu_mark_f32_rows is kept in F16 and its products read each F16 element as the
# F32 value it stands for, then follow the F32 product's arithmetic: sgemm.cpp's F32
# tiles (the same vector width, the same multiply-adds in the same order, the same
# final sum), or, where those decline (a single column, a depth the vector width does
# not divide, fewer than four rows), ggml's F32 dot product on rows widened one at a
# time. Results keep the bits of the widened copies for any thread count.

if(DEFINED _f16_rows_sgemm_pass)
  # sgemm.cpp: the F32 tiles on F16 rows, for the machine's vector width.
  ggml_patch_replace(_sgemm_tail sgemm.cpp "bool llamafile_sgemm(const struct ggml_compute_params * params, int64_t m, int64_t n, int64_t k,
                     const void *A, int64_t lda, const void *B, int64_t ldb, void *C,
                     int64_t ldc, int Atype, int Btype, int Ctype) {
" "extern \"C\" bool ggml_sgemm_f16_rows(const struct ggml_compute_params * params, int64_t m, int64_t n, int64_t k,
                                    const void *A, int64_t lda, const void *B, int64_t ldb, void *C, int64_t ldc);

// The F32 product's tiles (the branch of llamafile_sgemm below for F32 matrices) on a
// matrix of F16 rows: only the loads of A differ, each F16 element widened exactly.
bool ggml_sgemm_f16_rows(const struct ggml_compute_params * params, int64_t m, int64_t n, int64_t k,
                         const void *A, int64_t lda, const void *B, int64_t ldb, void *C, int64_t ldc) {
#if !defined(__MMA__)
    if (n < 2)
        return false;
#endif
#if defined(__AVX512F__)
    tinyBLAS<16, __m512, __m512, ggml_fp16_t, float, float> tb{ params,
        k, (const ggml_fp16_t *)A, lda,
        (const float *)B, ldb,
        (float *)C, ldc};
    return tb.matmul(m, n);
#elif (defined(__AVX__) || defined(__AVX2__)) && defined(__F16C__)
    tinyBLAS<8, __m256, __m256, ggml_fp16_t, float, float> tb{ params,
        k, (const ggml_fp16_t *)A, lda,
        (const float *)B, ldb,
        (float *)C, ldc};
    return tb.matmul(m, n);
#else
    (void) params; (void) m; (void) k; (void) A; (void) lda; (void) B; (void) ldb; (void) C; (void) ldc;
    return false;
#endif
}

bool llamafile_sgemm(const struct ggml_compute_params * params, int64_t m, int64_t n, int64_t k,
                     const void *A, int64_t lda, const void *B, int64_t ldb, void *C,
                     int64_t ldc, int Atype, int Btype, int Ctype) {
")
  return()
endif()

# ggml-cpu.c: the mark, and the products of marked matrices.
ggml_patch_replace(_text ggml-cpu.c "void ggml_threadpool_chunk_set(struct ggml_threadpool * tp, int value) {
" "// The mark sits in the last operation parameter of the matrix itself: a leaf of the
// graph, whose parameters nothing else reads.
#define GGML_F32_ROWS_MARK 0x32334631 // \"1F32\"
#define GGML_F32_ROWS_SLOT (GGML_MAX_OP_PARAMS / sizeof(int32_t) - 1)

void ggml_cpu_mark_f32_rows(struct ggml_tensor * t) {
    if (t != NULL && t->type == GGML_TYPE_F16 && t->view_src == NULL) {
        t->op_params[GGML_F32_ROWS_SLOT] = GGML_F32_ROWS_MARK;
    }
}

bool ggml_cpu_f32_rows_marked(const struct ggml_tensor * t) {
    if (t == NULL) {
        return false;
    }
    const struct ggml_tensor * root = t->view_src != NULL ? t->view_src : t;
    return root->type == GGML_TYPE_F16 && root->op_params[GGML_F32_ROWS_SLOT] == GGML_F32_ROWS_MARK;
}

bool ggml_sgemm_f16_rows(const struct ggml_compute_params * params, int64_t m, int64_t n, int64_t k,
                         const void *A, int64_t lda, const void *B, int64_t ldb, void *C, int64_t ldc);

// dst = src0 x src1 for a marked F16 src0 and an F32 src1, with the F32 product's bits.
static void ggml_compute_forward_mul_mat_f16_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];

    GGML_TENSOR_BINARY_OP_LOCALS

    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

#if GGML_USE_LLAMAFILE
    if (ggml_is_contiguous(src1) && nb01 % sizeof(ggml_fp16_t) == 0) {
        bool tiled = true;
        for (int64_t i13 = 0; i13 < ne13 && tiled; i13++)
            for (int64_t i12 = 0; i12 < ne12 && tiled; i12++)
                tiled = ggml_sgemm_f16_rows(params, ne01, ne11, ne00,
                                            (const char *)src0->data + i12/r2*nb02 + i13/r3*nb03,
                                            nb01/sizeof(ggml_fp16_t),
                                            (const char *)src1->data + i12*nb12 + i13*nb13,
                                            nb11/sizeof(float),
                                            (char *)dst->data + i12*nb2 + i13*nb3,
                                            nb1/sizeof(float));
        // The tiles decline before computing anything, for every plane alike.
        if (tiled) {
            return;
        }
    }
#endif

    // Row by row: each row of src0 widened once, then ggml's F32 dot product with
    // every column. Shares are runs of rows of one plane.
    const int64_t rows  = ne01 * ne02 * ne03;
    const int     nth   = params->nth;
    const bool    claim = ggml_threadpool_claiming(params->threadpool);
    struct ggml_claim group;
    if (claim) {
        ggml_claim_open(&group, nth);
    }
    float   stack_row[1024];
    float * row = ne00 <= 1024 ? stack_row : (float *) malloc(ne00 * sizeof(float));
    GGML_ASSERT(row != NULL);
    for (int share = claim ? ggml_claim_next(params->threadpool, &group) : params->ith; share >= 0;
         share = claim ? ggml_claim_next(params->threadpool, &group) : -1) {
        const int64_t first = rows * share / nth;
        const int64_t last  = rows * (share + 1) / nth;
        for (int64_t ir = first; ir < last; ir++) {
            const int64_t i03 = ir / (ne01 * ne02);
            const int64_t i02 = (ir - i03 * ne01 * ne02) / ne01;
            const int64_t i01 = ir - i03 * ne01 * ne02 - i02 * ne01;
            ggml_cpu_fp16_to_fp32((const ggml_fp16_t *)((const char *)src0->data + i01*nb01 + i02*nb02 + i03*nb03), row, ne00);
            for (int64_t i13 = i03 * r3; i13 < (i03 + 1) * r3; i13++)
                for (int64_t i12 = i02 * r2; i12 < (i02 + 1) * r2; i12++)
                    for (int64_t i11 = 0; i11 < ne11; i11++) {
                        const float * col = (const float *)((const char *)src1->data + i11*nb11 + i12*nb12 + i13*nb13);
                        float * out = (float *)((char *)dst->data + i01*nb0 + i11*nb1 + i12*nb2 + i13*nb3);
                        ggml_vec_dot_f32((int) ne00, out, 0, row, 0, col, 0, 1);
                    }
        }
    }
    if (row != stack_row) {
        free(row);
    }
    if (claim) {
        ggml_claim_close(params->threadpool, &group);
    }
}

void ggml_threadpool_chunk_set(struct ggml_threadpool * tp, int value) {
")

ggml_patch_replace(_text ggml-cpu.c "    if (hint == GGML_HINT_SRC0_IS_HADAMARD && !params->use_ref) {
        ggml_compute_forward_fwht(params, dst);
        return;
    }
" "    if (hint == GGML_HINT_SRC0_IS_HADAMARD && !params->use_ref) {
        ggml_compute_forward_fwht(params, dst);
        return;
    }

    if (src0->type == GGML_TYPE_F16 && src1->type == GGML_TYPE_F32 && ggml_cpu_f32_rows_marked(src0)) {
        ggml_compute_forward_mul_mat_f16_rows(params, dst);
        return;
    }
")
