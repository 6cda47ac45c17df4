# Part of the patched copy of ggml-cpu.c (included by ggml_barrier.cmake, which
# writes the copy): shares that go to whichever workers run.
#
# ggml splits each graph node into one fixed share per worker and then waits at a
# barrier for every worker. When other programs keep every processor busy, the
# scheduler takes some worker off its processor at almost every node, and the others
# wait for it there: the graph moves only while all workers happen to run at once.
# While the processors are crowded (the flag the engine sets, read once per graph),
# a graph is computed in claim mode instead: each node's shares are claimed from a
# counter by the workers that run, and the node is complete when all its shares are
# done, whether or not every worker came by. A descheduled worker that holds no share
# holds nobody up; when it runs again it walks on to the node the others reached. Every
# share is computed exactly as the worker of that index computes it in the plain mode,
# so results keep their bits for a given thread count.
#
# Nodes whose operation meets its own barriers or shares a chunk counter inside (the
# 2-D convolutions, ...) keep the plain mode, every worker meeting at their barriers.
# Matrix products take claim mode in every step: the conversion of their activations,
# ggml's chunked kernel and the x86 tile kernels of sgemm.cpp (ggml_sgemm.cmake) claim
# their pieces the same way. Flash attention claims its chunks of rows
# (ggml_claim_attention.cmake, on the copy of ops.cpp) except where it splits one query
# across the workers.

# The claim groups as the other patched sources (sgemm.cpp, ops.cpp) declare them.
set(GGML_CLAIM_DECLS "extern \"C\" {
struct ggml_claim {
    int base, end, held;
};
bool ggml_threadpool_claiming(const struct ggml_threadpool * tp);
void ggml_claim_open(struct ggml_claim * c, int parts);
int  ggml_claim_next(struct ggml_threadpool * tp, struct ggml_claim * c);
void ggml_claim_close(struct ggml_threadpool * tp, struct ggml_claim * c);
}
")

# The claim counters live in the thread pool; a graph resets them before its workers
# start.
ggml_patch_replace(_text ggml-cpu.c "    atomic_int n_barrier_sleepers; // threads asleep in the barrier (futex)
" "    atomic_int n_barrier_sleepers; // threads asleep in the barrier (futex)
    atomic_int GGML_CACHE_ALIGN claim_next; // next share to claim (claim mode)
    atomic_int GGML_CACHE_ALIGN claim_done; // shares computed so far in this graph
    atomic_int claim_sleepers;              // workers asleep until a group is complete
    int claiming;                           // this graph is computed in claim mode
")

ggml_patch_replace(_text ggml-cpu.c "        threadpool->n_barrier_sleepers = 0;
" "        threadpool->n_barrier_sleepers = 0;
        threadpool->claim_next = 0;
        threadpool->claim_done = 0;
        threadpool->claim_sleepers = 0;
        threadpool->claiming = 0;
")

ggml_patch_replace(_text ggml-cpu.c "        threadpool->abort            = -1;
        threadpool->ec               = GGML_STATUS_SUCCESS;
    }
" "        threadpool->abort            = -1;
        threadpool->ec               = GGML_STATUS_SUCCESS;
        threadpool->claim_next       = 0;
        threadpool->claim_done       = 0;
        threadpool->claiming         = cplan->n_threads > 1 &&
                                       atomic_load_explicit(&ggml_crowded_processors, memory_order_relaxed);
    }
")

# The groups. Shares are numbered across the graph by two counters that only grow: a
# group of n shares takes the next n numbers, and every worker keeps where its next
# group begins (the same in all workers, since all walk the same nodes and groups).
# A worker reaches a group only after the previous one is complete, so every number
# before the group is taken by then.
ggml_patch_replace(_text ggml-cpu.c "void ggml_threadpool_chunk_set(struct ggml_threadpool * tp, int value) {
" "struct ggml_claim {
    int base, end, held;
};

bool ggml_threadpool_claiming(const struct ggml_threadpool * tp);
void ggml_claim_open(struct ggml_claim * c, int parts);
int  ggml_claim_next(struct ggml_threadpool * tp, struct ggml_claim * c);
void ggml_claim_close(struct ggml_threadpool * tp, struct ggml_claim * c);

static _Thread_local int  ggml_claim_seq;    // where this worker's next group begins
static _Thread_local bool ggml_claim_closed; // a group was completed since the flag was cleared

bool ggml_threadpool_claiming(const struct ggml_threadpool * tp) {
    return tp != NULL && tp->claiming != 0;
}

// A group of `parts` shares (0 to parts - 1).
void ggml_claim_open(struct ggml_claim * c, int parts) {
    c->base = ggml_claim_seq;
    c->end  = ggml_claim_seq + parts;
    c->held = 0;
}

static void ggml_claim_release(struct ggml_threadpool * tp, struct ggml_claim * c) {
    if (!c->held) {
        return;
    }
    c->held = 0;
    if (atomic_fetch_add_explicit(&tp->claim_done, 1, memory_order_seq_cst) + 1 == c->end) {
#ifdef GGML_BARRIER_FUTEX
        if (atomic_load_explicit(&tp->claim_sleepers, memory_order_seq_cst) > 0) {
            syscall(SYS_futex, (int *) &tp->claim_done, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
        }
#endif
    }
}

// Marks the share taken last as done and takes the next one not yet taken: its index
// in the group, or -1 when every share is taken.
int ggml_claim_next(struct ggml_threadpool * tp, struct ggml_claim * c) {
    ggml_claim_release(tp, c);
    int next = atomic_load_explicit(&tp->claim_next, memory_order_relaxed);
    while (next < c->end) {
        if (atomic_compare_exchange_weak_explicit(&tp->claim_next, &next, next + 1,
                                                  memory_order_relaxed, memory_order_relaxed)) {
            c->held = 1;
            return next - c->base;
        }
    }
    return -1;
}

// Marks the share taken last as done and waits until every share of the group is
// done: a short spin, then asleep until the worker finishing the last share wakes it.
void ggml_claim_close(struct ggml_threadpool * tp, struct ggml_claim * c) {
    ggml_claim_release(tp, c);
    int64_t spin_until = 0;
    for (int spins = 1; atomic_load_explicit(&tp->claim_done, memory_order_acquire) < c->end; spins++) {
        if ((spins & 63) != 0) {
            ggml_thread_cpu_relax();
            continue;
        }
        const int64_t now = ggml_time_us();
        if (spin_until == 0) spin_until = now + 5;
        if (now < spin_until) {
            ggml_thread_cpu_relax();
            continue;
        }
#ifdef GGML_BARRIER_FUTEX
        atomic_fetch_add_explicit(&tp->claim_sleepers, 1, memory_order_seq_cst);
        const int done = atomic_load_explicit(&tp->claim_done, memory_order_seq_cst);
        if (done < c->end) {
            syscall(SYS_futex, (int *) &tp->claim_done, FUTEX_WAIT_PRIVATE, done, NULL, NULL, 0);
        }
        atomic_fetch_sub_explicit(&tp->claim_sleepers, 1, memory_order_seq_cst);
#else
        ggml_thread_cpu_relax();
#endif
    }
    ggml_claim_seq    = c->end;
    ggml_claim_closed = true;
}

// Operations whose shares meet no barrier and share no counter inside: any worker may
// compute any share.
static bool ggml_claim_node_op(const struct ggml_tensor * node) {
    switch (node->op) {
        case GGML_OP_DUP: case GGML_OP_ADD: case GGML_OP_ADD1: case GGML_OP_SUB: case GGML_OP_MUL:
        case GGML_OP_DIV: case GGML_OP_SQR: case GGML_OP_SQRT: case GGML_OP_LOG: case GGML_OP_SIN:
        case GGML_OP_COS: case GGML_OP_SUM_ROWS: case GGML_OP_MEAN: case GGML_OP_ARGMAX:
        case GGML_OP_REPEAT: case GGML_OP_CONCAT: case GGML_OP_NORM: case GGML_OP_RMS_NORM:
        case GGML_OP_GROUP_NORM: case GGML_OP_L2_NORM: case GGML_OP_SCALE: case GGML_OP_CPY:
        case GGML_OP_CONT: case GGML_OP_GET_ROWS: case GGML_OP_SET_ROWS: case GGML_OP_SOFT_MAX:
        case GGML_OP_ROPE: case GGML_OP_CLAMP: case GGML_OP_IM2COL: case GGML_OP_CONV_2D_DW:
        case GGML_OP_POOL_1D: case GGML_OP_POOL_2D: case GGML_OP_UPSCALE: case GGML_OP_PAD:
        case GGML_OP_PAD_REFLECT_1D: case GGML_OP_ARGSORT: case GGML_OP_LEAKY_RELU:
        case GGML_OP_SSM_CONV: case GGML_OP_UNARY: case GGML_OP_GLU: case GGML_OP_CUSTOM:
            return true;
        default:
            return false;
    }
}

void ggml_threadpool_chunk_set(struct ggml_threadpool * tp, int value) {
")

# The fusion check can be asked without computing (params NULL).
ggml_patch_replace(_text ggml-cpu.c "                ggml_compute_forward_rms_norm_mul_fused(params, node, mul_node);
                return 1;" "                if (params != NULL) {
                    ggml_compute_forward_rms_norm_mul_fused(params, node, mul_node);
                }
                return 1;")

ggml_patch_replace(_text ggml-cpu.c "    struct ggml_compute_params params = {
        /*.ith        =*/ state->ith,
" "    ggml_claim_seq = 0;

    struct ggml_compute_params params = {
        /*.ith        =*/ state->ith,
")

# The node loop in claim mode. A product or a flash attention ends with a completed
# group whatever kernel computed it; one that did not (an extra buffer type's kernel,
# the split single query) gets the barrier.
ggml_patch_replace(_text ggml-cpu.c "        // TODO: move fused-op detection into ggml_graph_plan so fusion decisions are made once at planning time
" "        if (tp->claiming && ggml_claim_node_op(node)) {
            const int n_fused = ggml_cpu_try_fuse_ops(cgraph, node_n, NULL, cplan);
            struct ggml_claim claim;
            ggml_claim_open(&claim, params.nth);
            for (int share; (share = ggml_claim_next(tp, &claim)) >= 0; ) {
                params.ith = share;
                if (n_fused == 0 || ggml_cpu_try_fuse_ops(cgraph, node_n, &params, cplan) == 0) {
                    ggml_compute_forward(&params, node);
                }
            }
            params.ith = state->ith;
            ggml_claim_close(tp, &claim);
            node_n += n_fused;
            continue;
        }
        if (tp->claiming && (node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_FLASH_ATTN_EXT)) {
            ggml_claim_closed = false;
            ggml_compute_forward(&params, node);
            if (!ggml_claim_closed && node_n + 1 < cgraph->n_nodes) {
                ggml_barrier(state->threadpool);
            }
            continue;
        }

        // TODO: move fused-op detection into ggml_graph_plan so fusion decisions are made once at planning time
")

# Products: the activations' conversion, then ggml's chunked kernel.
ggml_patch_replace(_text ggml-cpu.c "    #else
        for (int64_t i13 = 0; i13 < ne13; ++i13) {
            for (int64_t i12 = 0; i12 < ne12; ++i12) {
                for (int64_t i11 = 0; i11 < ne11; ++i11) {
                    size_t bs = ggml_blck_size(vec_dot_type);
                    int64_t ne10_block_start = (ith * ne10/bs) / nth;
                    int64_t ne10_block_end   = ((ith + 1) * ne10/bs) / nth;
" "    #else
        const bool claim_mode = ggml_threadpool_claiming(params->threadpool);
        struct ggml_claim claim;
        if (claim_mode) {
            ggml_claim_open(&claim, nth);
        }
        for (int share = claim_mode ? ggml_claim_next(params->threadpool, &claim) : ith; share >= 0;
             share = claim_mode ? ggml_claim_next(params->threadpool, &claim) : -1)
        for (int64_t i13 = 0; i13 < ne13; ++i13) {
            for (int64_t i12 = 0; i12 < ne12; ++i12) {
                for (int64_t i11 = 0; i11 < ne11; ++i11) {
                    size_t bs = ggml_blck_size(vec_dot_type);
                    int64_t ne10_block_start = (share * ne10/bs) / nth;
                    int64_t ne10_block_end   = ((share + 1) * ne10/bs) / nth;
")

ggml_patch_replace(_text ggml-cpu.c "                               (ne10_block_end - ne10_block_start) * bs);
                }
            }
        }
    #endif
    }

    if (ith == 0) {
        // Every thread starts at ith, so the first unprocessed chunk is nth.  This save a bit of coordination right at the start.
        atomic_store_explicit(&params->threadpool->current_chunk, nth, memory_order_relaxed);
    }

    ggml_barrier(params->threadpool);
" "                               (ne10_block_end - ne10_block_start) * bs);
                }
            }
        }
        if (claim_mode) {
            ggml_claim_close(params->threadpool, &claim);
        }
    #endif
    }

    const bool claim_chunks = ggml_threadpool_claiming(params->threadpool);
    if (!claim_chunks) {
        if (ith == 0) {
            // Every thread starts at ith, so the first unprocessed chunk is nth.  This save a bit of coordination right at the start.
            atomic_store_explicit(&params->threadpool->current_chunk, nth, memory_order_relaxed);
        }

        ggml_barrier(params->threadpool);
    }
")

ggml_patch_replace(_text ggml-cpu.c "    // The first chunk comes from our thread_id, the rest will get auto-assigned.
    int current_chunk = ith;

    while (current_chunk < nchunk0 * nchunk1) {
" "    // The first chunk comes from our thread_id, the rest will get auto-assigned.
    struct ggml_claim chunks;
    if (claim_chunks) {
        ggml_claim_open(&chunks, (int) (nchunk0 * nchunk1));
    }
    int current_chunk = claim_chunks ? ggml_claim_next(params->threadpool, &chunks) : ith;

    while (current_chunk >= 0 && current_chunk < nchunk0 * nchunk1) {
")

ggml_patch_replace(_text ggml-cpu.c "        ggml_compute_forward_mul_mat_one_chunk(params, dst, src0->type, num_rows_per_vec_dot, ir0_start, ir0_end, ir1_start, ir1_end);

        if (nth >= nchunk0 * nchunk1) {
            break;
        }

        current_chunk = atomic_fetch_add_explicit(&params->threadpool->current_chunk, 1, memory_order_relaxed);
    }
" "        ggml_compute_forward_mul_mat_one_chunk(params, dst, src0->type, num_rows_per_vec_dot, ir0_start, ir0_end, ir1_start, ir1_end);

        if (claim_chunks) {
            current_chunk = ggml_claim_next(params->threadpool, &chunks);
            continue;
        }

        if (nth >= nchunk0 * nchunk1) {
            break;
        }

        current_chunk = atomic_fetch_add_explicit(&params->threadpool->current_chunk, 1, memory_order_relaxed);
    }
    if (claim_chunks) {
        ggml_claim_close(params->threadpool, &chunks);
    }
")
