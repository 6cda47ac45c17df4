# Matrix products of a few columns (part of the patched copy of ggml-cpu.c, included by
# ggml_barrier.cmake on its text).
#
# A product of quantized (or F16) weights first converts its F32 columns to the
# weights' dot-product type, each worker a share of every column, and then waits at a
# barrier until all the shares are written before any worker reads a column; ggml's
# own kernel also starts its shared chunk counter at that barrier. A stream chunk's or
# a decoding step's product has one to a few columns: the conversion takes well under
# a microsecond, the wait for the slowest worker several. Where the columns hold at
# most 4096 values, each worker converts all of them into its own copy in the work
# buffer (the plan leaves room for one per worker) and starts at once: on the x86
# tiles (which take two columns or more) or, for a small call, on ggml's kernel with
# its chunks dealt out in turn instead of claimed from the counter (as for a small
# call whose columns need no conversion, which then also starts at once). The conversion is
# ggml's own, one column at a time, so every copy holds the bytes of the shared one,
# and every chunk is computed as before. A large call the tiles decline (one column
# of a vocabulary's rows) keeps the counter: the first worker's copy, at the front of
# the work buffer where the shared copy lies, serves it after the usual barrier.

ggml_patch_replace(_text ggml-cpu.c "static void ggml_compute_forward_mul_mat_one_chunk(
" "// The columns of a product that every worker converts for itself, and the room
// one worker's copy takes in the work buffer.
static inline bool ggml_mul_mat_own_columns(const struct ggml_tensor * src0, const struct ggml_tensor * src1) {
    return src1->type == GGML_TYPE_F32 && type_traits_cpu[src0->type].vec_dot_type != GGML_TYPE_F32 &&
           type_traits_cpu[type_traits_cpu[src0->type].vec_dot_type].from_float != NULL && ggml_nelements(src1) <= 4096;
}

static inline size_t ggml_mul_mat_own_columns_size(const struct ggml_tensor * src0, const struct ggml_tensor * src1) {
    const enum ggml_type vec_dot_type = type_traits_cpu[src0->type].vec_dot_type;
    return GGML_PAD(ggml_row_size(vec_dot_type, src1->ne[0]) * (size_t) (src1->ne[1] * src1->ne[2] * src1->ne[3]),
                    CACHE_LINE_SIZE);
}

static void ggml_compute_forward_mul_mat_one_chunk(
")

ggml_patch_replace(_text ggml-cpu.c "                        if (node->src[1]->type != vec_dot_type) {
                            cur = ggml_row_size(vec_dot_type, ggml_nelements(node->src[1]));
                        }
" "                        if (node->src[1]->type != vec_dot_type) {
                            cur = ggml_row_size(vec_dot_type, ggml_nelements(node->src[1]));
                            if (ggml_mul_mat_own_columns(node->src[0], node->src[1])) {
                                cur = MAX(cur, (size_t) n_tasks * ggml_mul_mat_own_columns_size(node->src[0], node->src[1]));
                            }
                        }
")

ggml_patch_replace(_text ggml-cpu.c "UseGgmlGemm1:;
#endif

    if (src1->type != vec_dot_type) {
        char * wdata = params->wdata;
" "UseGgmlGemm1:;
#endif

    // own_columns: this worker's copy of the converted columns is in own_params' work
    // buffer; own_static: its chunks are dealt out in turn, with no barrier.
    bool own_columns = false, own_static = false;
    struct ggml_compute_params own_params = *params;
    if (nth > 1 && ggml_mul_mat_own_columns(src0, src1) && !ggml_threadpool_claiming(params->threadpool) &&
        params->wsize >= (size_t) nth * ggml_mul_mat_own_columns_size(src0, src1)) {
        const size_t row_size = ggml_row_size(vec_dot_type, ne10);
        char * own = (char *) params->wdata + (size_t) ith * ggml_mul_mat_own_columns_size(src0, src1);
        for (int64_t i13 = 0; i13 < ne13; i13++)
            for (int64_t i12 = 0; i12 < ne12; i12++)
                for (int64_t i11 = 0; i11 < ne11; i11++)
                    from_float((const float *) ((const char *) src1->data + i13*nb13 + i12*nb12 + i11*nb11),
                               own + ((i13*ne12 + i12)*ne11 + i11)*row_size, ne10);
        own_columns = true;
        own_static = ne01 * ne00 * (ne11 * ne12 * ne13 + 8) <= ((int64_t) 1 << 25);
        own_params.wdata = own;
#if GGML_USE_LLAMAFILE
        // The tiles decline a call before computing anything, for every plane alike.
        bool tiled = true;
        for (int64_t i13 = 0; i13 < ne13 && tiled; i13++)
            for (int64_t i12 = 0; i12 < ne12 && tiled; i12++)
                tiled = llamafile_sgemm(params,
                                        ne01, ne11, ne00/ggml_blck_size(src0->type),
                                        (const char *)src0->data + i12/r2*nb02 + i13/r3*nb03,
                                        nb01/ggml_type_size(src0->type),
                                        own + (i12*ne11 + i13*ne12*ne11)*row_size,
                                        row_size/ggml_type_size(vec_dot_type),
                                        (char *)dst->data + i12*nb2 + i13*nb3,
                                        nb1/ggml_type_size(dst->type),
                                        src0->type,
                                        vec_dot_type,
                                        dst->type);
        if (tiled) {
            return;
        }
#endif
        if (!own_static) {
            own_params.wdata = params->wdata;
        }
    } else if (nth > 1 && src1->type == vec_dot_type && !ggml_threadpool_claiming(params->threadpool)) {
        // Nothing to convert (F32 weights, as the attention's products of a few
        // queries): a small call deals its chunks out in turn all the same.
        own_static = ne01 * ne00 * (ne11 * ne12 * ne13 + 8) <= ((int64_t) 1 << 25);
    }

    if (src1->type != vec_dot_type && !own_columns) {
        char * wdata = params->wdata;
")

ggml_patch_replace(_text ggml-cpu.c "#if GGML_USE_LLAMAFILE
    if (src1->type != vec_dot_type) {
        const void* wdata = (src1->type == vec_dot_type) ? src1->data : params->wdata;
" "#if GGML_USE_LLAMAFILE
    if (src1->type != vec_dot_type && !own_columns) {
        const void* wdata = (src1->type == vec_dot_type) ? src1->data : params->wdata;
")

ggml_patch_replace(_text ggml-cpu.c "    const bool claim_chunks = ggml_threadpool_claiming(params->threadpool);
    if (!claim_chunks) {
        if (ith == 0) {
            // Every thread starts at ith, so the first unprocessed chunk is nth.  This save a bit of coordination right at the start.
            atomic_store_explicit(&params->threadpool->current_chunk, nth, memory_order_relaxed);
        }

        ggml_barrier(params->threadpool);
    }
" "    const bool claim_chunks = ggml_threadpool_claiming(params->threadpool);
    if (!claim_chunks && !own_static) {
        if (ith == 0) {
            // Every thread starts at ith, so the first unprocessed chunk is nth.  This save a bit of coordination right at the start.
            atomic_store_explicit(&params->threadpool->current_chunk, nth, memory_order_relaxed);
        }

        ggml_barrier(params->threadpool);
    }
")

ggml_patch_replace(_text ggml-cpu.c "        ggml_compute_forward_mul_mat_one_chunk(params, dst, src0->type, num_rows_per_vec_dot, ir0_start, ir0_end, ir1_start, ir1_end);

        if (claim_chunks) {
            current_chunk = ggml_claim_next(params->threadpool, &chunks);
            continue;
        }
" "        ggml_compute_forward_mul_mat_one_chunk(own_columns ? &own_params : params, dst, src0->type, num_rows_per_vec_dot, ir0_start, ir0_end, ir1_start, ir1_end);

        if (claim_chunks) {
            current_chunk = ggml_claim_next(params->threadpool, &chunks);
            continue;
        }

        if (own_static) {
            current_chunk += nth;
            continue;
        }
")
