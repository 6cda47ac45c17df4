# Runs of row-wise nodes computed as one node (part of the patched copy of ggml-cpu.c,
# included by ggml_barrier.cmake on its text).
#
# A graph of a few frames (a stream chunk) spends most of its nodes on row-wise steps
# of a few rows each (a layer norm's normalisation, weight and bias; a product's bias
# and SiLU; a scaled residual and the norm after it; a convolution's bias, folded batch
# norm and SiLU; the position scores' mask and sum), and every node ends at a barrier
# of all the workers. A run of such nodes, each read only by the next, is computed here
# as one node: each worker takes a block of whole rows and runs every step of the run
# over each of its rows with ggml's own row code for that step (the normalisation's
# sum, centred variance and scale, the vector sum and product, the scale, SiLU, ReLU),
# so every element keeps its bits. Only F32 rows: the run's input may be a view whose
# rows lie at any stride, its results lie contiguously; operands of the rows' shape,
# or broadcast over the rows as ggml's binary operations broadcast them (one row of
# the width, or one value per row); results that either are an input's own memory,
# row for row, or overlap nothing the run reads. GGML_CPU_DISABLE_FUSION=1 turns it
# off with ggml's other fusions.

ggml_patch_replace(_text ggml-cpu.c "static int ggml_cpu_try_fuse_ops(
        const struct ggml_cgraph * cgraph,
        const int node_n,
        const struct ggml_compute_params * params,
        const struct ggml_cplan * cplan) {
" "#if !defined(GGML_USE_ACCELERATE)
#define GGML_ROW_FUSION 1
#define GGML_ROW_RUN_MAX 8

static bool ggml_row_run_rows(const struct ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t);
}

// An operand of a step on rows of `node`'s shape: F32 with unit stride along the row,
// the rows' width or one value per row, broadcast over rows and planes.
static bool ggml_row_run_operand(const struct ggml_tensor * v, const struct ggml_tensor * node) {
    return v->type == GGML_TYPE_F32 && v->nb[0] == sizeof(float) && (v->ne[0] == node->ne[0] || v->ne[0] == 1) &&
           node->ne[1] % v->ne[1] == 0 && node->ne[2] % v->ne[2] == 0 && node->ne[3] % v->ne[3] == 0 &&
           v->data != NULL;
}

// Whether `w` may be written row by row while `r` is read: the same memory row for row,
// or none of it.
static bool ggml_row_run_apart(const struct ggml_tensor * w, const struct ggml_tensor * r) {
    const char * w0 = (const char *) w->data, * r0 = (const char *) r->data;
    if (w0 == r0 && ggml_are_same_shape(w, r) && ggml_is_contiguous(r)) {
        return true;
    }
    return w0 + ggml_nbytes(w) <= r0 || r0 + ggml_nbytes(r) <= w0;
}

static bool ggml_row_run_step(const struct ggml_tensor * t) {
    switch (t->op) {
        case GGML_OP_NORM:
        case GGML_OP_ADD:
        case GGML_OP_MUL:
            return true;
        case GGML_OP_SCALE:
            return ggml_get_op_params_f32(t, 1) == 0.0f;
        case GGML_OP_UNARY:
            return ggml_get_unary_op(t) == GGML_UNARY_OP_SILU || ggml_get_unary_op(t) == GGML_UNARY_OP_RELU;
        default:
            return false;
    }
}

// The source a step reads from outside the run (null for one-source steps), given the
// source that carries the rows (`in`).
static const struct ggml_tensor * ggml_row_run_other(const struct ggml_tensor * t, const struct ggml_tensor * in) {
    if (t->op != GGML_OP_ADD && t->op != GGML_OP_MUL) {
        return NULL;
    }
    return t->src[0] == in ? t->src[1] : t->src[0];
}

// The run's first node carries the rows of its first source (the same shape).
static const struct ggml_tensor * ggml_row_run_input(const struct ggml_tensor * t) {
    const struct ggml_tensor * a = t->src[0];
    if (a != NULL && ggml_are_same_shape(a, t)) {
        return a;
    }
    const struct ggml_tensor * b = t->src[1];
    return (t->op == GGML_OP_ADD || t->op == GGML_OP_MUL) && b != NULL && ggml_are_same_shape(b, t) ? b : NULL;
}

// The number of nodes of the run that begins at node `i` (0 or 1: none).
static int ggml_row_run_at(const struct ggml_cgraph * cgraph, int i) {
    const struct ggml_tensor * first = cgraph->nodes[i];
    if (!ggml_row_run_step(first) || !ggml_row_run_rows(first)) {
        return 0;
    }
    // The input's rows may lie at any stride (a view).
    const struct ggml_tensor * x = ggml_row_run_input(first);
    if (x == NULL || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->data == NULL) {
        return 0;
    }
    // Everything the run reads from outside: its input and the steps' operands.
    const struct ggml_tensor * reads[GGML_ROW_RUN_MAX + 1];
    int n_reads = 0;
    reads[n_reads++] = x;
    enum ggml_op ops[GGML_ROW_RUN_MAX];
    int n = 0;
    const struct ggml_tensor * in = x;
    for (int k = i; k < cgraph->n_nodes && n < GGML_ROW_RUN_MAX; k++) {
        const struct ggml_tensor * t = cgraph->nodes[k];
        if (!ggml_row_run_step(t)) {
            break;
        }
        if (!ggml_row_run_rows(t) || !ggml_are_same_shape(t, first)) {
            break;
        }
        const struct ggml_tensor * other = ggml_row_run_other(t, in);
        if (other != NULL && (other == in || !ggml_row_run_operand(other, t))) {
            break;
        }
        ops[n] = t->op;
        if (k > i && !ggml_can_fuse(cgraph, i, ops, n + 1)) {
            break;
        }
        // The step's result against everything read so far and every earlier result.
        bool apart = other == NULL || ggml_row_run_apart(t, other);
        for (int r = 0; r < n_reads && apart; r++) {
            apart = ggml_row_run_apart(t, reads[r]);
        }
        for (int r = i; r < k && apart; r++) {
            apart = ggml_row_run_apart(t, cgraph->nodes[r]);
        }
        // An operand read here must not have been written over by an earlier step.
        for (int r = i; r < k && apart && other != NULL; r++) {
            const struct ggml_tensor * w = cgraph->nodes[r];
            apart = (const char *) w->data + ggml_nbytes(w) <= (const char *) other->data ||
                    (const char *) other->data + ggml_nbytes(other) <= (const char *) w->data;
        }
        if (!apart) {
            break;
        }
        if (other != NULL) {
            reads[n_reads++] = other;
        }
        n++;
        in = t;
    }
    return n;
}

static const float * ggml_row_run_operand_row(const struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const float *) ((const char *) t->data + (i1 % t->ne[1]) * t->nb[1] + (i2 % t->ne[2]) * t->nb[2] +
                            (i3 % t->ne[3]) * t->nb[3]);
}

// Blocks of whole rows of the run's shape, every step on each row in turn.
static void ggml_row_run_compute(const struct ggml_compute_params * params, const struct ggml_cgraph * cgraph, int i,
                                 int count) {
    const struct ggml_tensor * first = cgraph->nodes[i];
    const struct ggml_tensor * x = ggml_row_run_input(first);
    const int n = (int) first->ne[0];
    const int64_t ne1 = first->ne[1], ne2 = first->ne[2], ne3 = first->ne[3];
    const int64_t rows = ne1 * ne2 * ne3;
    const int64_t per = (rows + params->nth - 1) / params->nth;
    const int64_t r0 = per * params->ith, r1 = MIN(r0 + per, rows);
    for (int64_t ir = r0; ir < r1; ir++) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        const struct ggml_tensor * src = x;
        const float * in = (const float *) ((const char *) x->data + i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3]);
        for (int k = i; k < i + count; k++) {
            struct ggml_tensor * t = cgraph->nodes[k];
            float * out = (float *) ((char *) t->data + ir * t->nb[1]);
            const struct ggml_tensor * other = ggml_row_run_other(t, src);
            switch (t->op) {
                case GGML_OP_NORM: {
                    // ggml_compute_forward_norm_f32 on one row.
                    float eps;
                    memcpy(&eps, t->op_params, sizeof(float));
                    float sum = 0.0;
                    ggml_vec_sum_f32(n, &sum, in);
                    float mean = sum/n;
                    float variance = ggml_vec_cvar_f32(n, out, in, mean);
                    const float scale = 1.0f/sqrtf(variance + eps);
                    ggml_vec_scale_f32(n, out, scale);
                } break;
                case GGML_OP_ADD: {
                    const float * v = ggml_row_run_operand_row(other, i1, i2, i3);
                    if (other->ne[0] == n) {
                        ggml_vec_add_f32(n, out, in, v);
                    } else {
                        for (int e = 0; e < n; e++) {
                            out[e] = in[e] + v[0];
                        }
                    }
                } break;
                case GGML_OP_MUL: {
                    const float * v = ggml_row_run_operand_row(other, i1, i2, i3);
                    if (other->ne[0] == n) {
                        ggml_vec_mul_f32(n, out, in, v);
                    } else {
                        for (int e = 0; e < n; e++) {
                            out[e] = in[e] * v[0];
                        }
                    }
                } break;
                case GGML_OP_SCALE: {
                    // ggml_compute_forward_scale_f32 without a bias.
                    if (out != in) {
                        memcpy(out, in, n * sizeof(float));
                    }
                    ggml_vec_scale_f32(n, out, ggml_get_op_params_f32(t, 0));
                } break;
                case GGML_OP_UNARY: {
                    if (ggml_get_unary_op(t) == GGML_UNARY_OP_SILU) {
                        ggml_vec_silu_f32(n, out, in);
                    } else {
                        ggml_vec_relu_f32(n, out, in);
                    }
                } break;
                default:
                    GGML_ABORT(\"row run: unexpected operation\");
            }
            src = t;
            in = out;
        }
    }
}
#endif

static int ggml_cpu_try_fuse_ops(
        const struct ggml_cgraph * cgraph,
        const int node_n,
        const struct ggml_compute_params * params,
        const struct ggml_cplan * cplan) {
")

ggml_patch_replace(_text ggml-cpu.c "    struct ggml_tensor * node = cgraph->nodes[node_n];

    if (node->op == GGML_OP_RMS_NORM) {
        // RMS_NORM + MUL fusion" "    struct ggml_tensor * node = cgraph->nodes[node_n];

#if defined(GGML_ROW_FUSION)
    {
        const int count = ggml_row_run_at(cgraph, node_n);
        if (count > 1) {
            if (params != NULL) {
                ggml_row_run_compute(params, cgraph, node_n, count);
            }
            return count - 1;
        }
    }
#endif

    if (node->op == GGML_OP_RMS_NORM) {
        // RMS_NORM + MUL fusion")
