# Patches the copy of ggml-cpu.c that ggml_barrier.cmake writes (included from there,
# on the same text). Small graphs of few frames (a stream chunk, a decoding step) are
# mostly runs of row-wise operations on a few rows each (the bias, scale and residual
# adds around a product, a layer norm's normalisation, weight and bias, gates), and
# every node of such a run ends at a barrier of all the workers. A run whose inner
# results nothing else reads is computed here as one node: each worker takes its share
# of the rows and runs every operation of the run over them, a block of rows at a
# time, with ggml's own code for each operation on the block (so every row gets the
# same bits as in separate nodes). Only F32 contiguous tensors of one shape, with
# operands of that shape or single rows that broadcast; a run whose result overlaps an
# operand it still has to read is left as it is. GGML_CPU_DISABLE_FUSION=1 turns it
# off with ggml's other fusions.

ggml_patch_replace(_text ggml-cpu.c "static int ggml_cpu_try_fuse_ops(
        const struct ggml_cgraph * cgraph,
        const int node_n,
        const struct ggml_compute_params * params,
        const struct ggml_cplan * cplan) {
" "#define PARLIVO_CHAIN_MAX 8
#define PARLIVO_CHAIN_SCRATCH 4096

static bool parlivo_chain_op(const struct ggml_tensor * t) {
    if (t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t) || (t->flags & GGML_TENSOR_FLAG_COMPUTE) == 0) {
        return false;
    }
    switch (t->op) {
        case GGML_OP_NORM:
        case GGML_OP_SCALE:
        case GGML_OP_ADD:
        case GGML_OP_MUL:
            return true;
        case GGML_OP_UNARY: {
            const enum ggml_unary_op u = ggml_get_unary_op(t);
            return u == GGML_UNARY_OP_SILU || u == GGML_UNARY_OP_SIGMOID;
        }
        default:
            return false;
    }
}

// Whether the operand has the node's rows (its shape, or one value per row).
static bool parlivo_rows_follow(const struct ggml_tensor * src, const struct ggml_tensor * node) {
    return (src->ne[0] == node->ne[0] || src->ne[0] == 1) && src->ne[1] == node->ne[1] && src->ne[2] == node->ne[2] &&
           src->ne[3] == node->ne[3];
}

// An operand from outside the run: F32, contiguous, of the node's shape; or, as the
// second operand of an add or a product, one value per row or one row for all.
static bool parlivo_chain_operand(const struct ggml_tensor * src, const struct ggml_tensor * node) {
    if (src->type != GGML_TYPE_F32 || !ggml_is_contiguous(src) || src->data == NULL) {
        return false;
    }
    if (ggml_are_same_shape(src, node)) {
        return true;
    }
    if ((node->op != GGML_OP_ADD && node->op != GGML_OP_MUL) || src != node->src[1]) {
        return false;
    }
    return parlivo_rows_follow(src, node) ||
           (src->ne[0] == node->ne[0] && src->ne[1] == 1 && src->ne[2] == 1 && src->ne[3] == 1);
}

static bool parlivo_overlap(const struct ggml_tensor * a, const struct ggml_tensor * b) {
    const char * a0 = (const char *) a->data, * b0 = (const char *) b->data;
    return a0 < b0 + ggml_nbytes(b) && b0 < a0 + ggml_nbytes(a);
}

// Whether the run's result (its last node) may be written while the run computes:
// only an operand of the last node that is exactly the result (in place) may share
// its memory.
static bool parlivo_chain_safe(const struct ggml_cgraph * cgraph, int node_n, int n) {
    const struct ggml_tensor * last = cgraph->nodes[node_n + n - 1];
    for (int i = 0; i < n; ++i) {
        const struct ggml_tensor * node = cgraph->nodes[node_n + i];
        for (int s = 0; s < 2; ++s) {
            const struct ggml_tensor * src = node->src[s];
            if (src == NULL || (i > 0 && src == cgraph->nodes[node_n + i - 1]) || !parlivo_overlap(src, last)) {
                continue;
            }
            if (i != n - 1 || src->data != last->data || !ggml_are_same_shape(src, last)) {
                return false;
            }
        }
    }
    return true;
}

static void parlivo_block_of(struct ggml_tensor * t, const struct ggml_tensor * like, int64_t row0, int64_t rows) {
    *t = *like;
    t->ne[1] = rows;
    t->ne[2] = 1;
    t->ne[3] = 1;
    t->nb[1] = t->ne[0] * sizeof(float);
    t->nb[2] = t->nb[1] * rows;
    t->nb[3] = t->nb[2];
    t->data = (char *) like->data + row0 * t->nb[1];
}

// The run of row-wise nodes starting at node_n, computed as one: the number of nodes
// after the first that it took (0: none fused).
static int parlivo_fuse_rows(const struct ggml_cgraph * cgraph, int node_n, const struct ggml_compute_params * params) {
    const struct ggml_tensor * first = cgraph->nodes[node_n];
    if (!parlivo_chain_op(first) || first->ne[0] < 1 || first->ne[0] > PARLIVO_CHAIN_SCRATCH) {
        return 0;
    }
    for (int s = 0; s < 2; ++s) {
        if (first->src[s] != NULL && !parlivo_chain_operand(first->src[s], first)) {
            return 0;
        }
    }
    int n = 1;
    while (n < PARLIVO_CHAIN_MAX && node_n + n < cgraph->n_nodes) {
        const struct ggml_tensor * prev = cgraph->nodes[node_n + n - 1];
        const struct ggml_tensor * next = cgraph->nodes[node_n + n];
        if (!parlivo_chain_op(next) || !ggml_are_same_shape(next, prev) || !ggml_node_has_n_uses(cgraph, node_n + n - 1, 1)) {
            break;
        }
        if (next->src[0] != prev && next->src[1] != prev) {
            break;
        }
        const struct ggml_tensor * other = next->src[next->src[0] == prev ? 1 : 0];
        if (other != NULL && (other == prev || !parlivo_chain_operand(other, next))) {
            break;
        }
        n++;
    }
    while (n >= 2 && !parlivo_chain_safe(cgraph, node_n, n)) {
        n--;
    }
    if (n < 2) {
        return 0;
    }
    const int64_t ne0 = first->ne[0];
    const int64_t rows = ggml_nrows(first);
    const int64_t per_block = MAX(1, PARLIVO_CHAIN_SCRATCH / ne0);
    const int64_t r0 = rows * params->ith / params->nth, r1 = rows * (params->ith + 1) / params->nth;
    struct ggml_compute_params one = *params;
    one.ith = 0;
    one.nth = 1;
    float scratch[2][PARLIVO_CHAIN_SCRATCH];
    struct ggml_tensor blk[PARLIVO_CHAIN_MAX], ext[PARLIVO_CHAIN_MAX][2];
    for (int64_t b0 = r0; b0 < r1; b0 += per_block) {
        const int64_t nb = MIN(per_block, r1 - b0);
        for (int i = 0; i < n; ++i) {
            const struct ggml_tensor * node = cgraph->nodes[node_n + i];
            parlivo_block_of(&blk[i], node, b0, nb);
            if (i < n - 1) {
                blk[i].data = scratch[i % 2];
            }
            for (int s = 0; s < 2; ++s) {
                struct ggml_tensor * src = node->src[s];
                if (src == NULL) {
                    continue;
                }
                if (i > 0 && src == cgraph->nodes[node_n + i - 1]) {
                    blk[i].src[s] = &blk[i - 1];
                } else if (parlivo_rows_follow(src, node)) {
                    parlivo_block_of(&ext[i][s], src, b0, nb);
                    blk[i].src[s] = &ext[i][s];
                }
            }
            ggml_compute_forward(&one, &blk[i]);
        }
    }
    return n - 1;
}

static int ggml_cpu_try_fuse_ops(
        const struct ggml_cgraph * cgraph,
        const int node_n,
        const struct ggml_compute_params * params,
        const struct ggml_cplan * cplan) {
")

ggml_patch_replace(_text ggml-cpu.c "                ggml_compute_forward_rms_norm_mul_fused(params, node, mul_node);
                return 1;
            }
        }
    }

    return 0;
}" "                ggml_compute_forward_rms_norm_mul_fused(params, node, mul_node);
                return 1;
            }
        }
    }

    return parlivo_fuse_rows(cgraph, node_n, params);
}")
