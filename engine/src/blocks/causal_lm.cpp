/*
 * Manages the key/value cache of a decoder and adds one transformer layer at a time to a ggml
 * graph. The cache is two flat tensors of rows of head_dim * n_head_kv elements, n_ctx rows per
 * sequence, with sequences grouped inside their layer. The builders that use it pack their
 * arguments into Args and go through build(), which validates with check(), adds the cache writes
 * to the graph and then reads the rows back through views; block_full() works without a cache. A
 * refused build logs and returns null. No builder computes anything or advances n_past: that is
 * left to the caller.
 */
#include "blocks/causal_lm.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blocks/graph_ops.h"
#include "blocks/support.h"
#include "core/teardown.h"
#include "os/os.h"

namespace sonaro::causal_lm {

using blocks::engine_log;
using graph_detail::has_elements;
using graph_detail::is_matrix;
using graph_detail::matmul;

void GateUpStorage::release() {
  if (buffer) free_buffer_contained(buffer);
  buffer = nullptr;
  if (ctx) ggml_free(ctx);
  ctx = nullptr;
}

void kv_clear(ggml_backend_buffer_t buffer) {
  if (buffer == nullptr) return;
  void *base = ggml_backend_buffer_get_base(buffer);
  const size_t size = ggml_backend_buffer_get_size(buffer);
  // Cache buffers are private memory: where the system can drop their pages so that
  // they come back zero-filled, that is cheaper than writing zeros over all of them.
  if (base != nullptr && size > 0 && ggml_backend_buffer_is_host(buffer) && os::discard_private_pages(base, size))
    return;
  // Reached for memory that is not host memory, or when the pages could not be dropped.
  ggml_backend_buffer_clear(buffer, 0);
}

namespace {

// Elements of one K (or V) tensor, in 64 bits; -1 when a factor is not positive or
// the byte size would not fit.
int64_t cache_elements(int n_ctx, int head_dim, int n_head_kv, int n_layers, int n_seq) {
  // A row is head_dim * n_head_kv elements: 64 * 8, with 1024 positions, 2 layers and one
  // sequence, gives 1048576 elements, 4 MiB as F32.
  if (n_ctx < 1 || head_dim < 1 || n_head_kv < 1 || n_layers < 1 || n_seq < 1) return -1;
  const int64_t row = int64_t(head_dim) * n_head_kv;
  int64_t n = row;
  for (int64_t f : {int64_t(n_ctx), int64_t(n_layers), int64_t(n_seq)}) {
    // Testing by division cannot overflow. The 4 is the size of an F32 element, the larger of the
    // two cache types, so a count that passes also fits in bytes.
    if (n > INT64_MAX / 4 / f) return -1;
    n *= f;
  }
  return n;
}

// Fills cache only once everything has succeeded, so a failure leaves it as it was. It does not
// free what cache held before; that must happen first.
bool init_cache(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_head_kv, int n_layers,
                int n_seq, int kv_type, const char* who, const char* k_name, const char* v_name, bool clear = true) {
  if (kv_type < 0 || kv_type > 1) {
    engine_log(3, "causal_lm %s: unsupported kv_type=%d", who, kv_type);
    return false;
  }
  const int64_t n = cache_elements(n_ctx, head_dim, n_head_kv, n_layers, n_seq);
  if (n < 0 || !backend) {
    engine_log(3, "causal_lm %s: invalid geometry (n_ctx=%d head_dim=%d n_head_kv=%d n_layers=%d n_seq=%d)", who,
               n_ctx, head_dim, n_head_kv, n_layers, n_seq);
    return false;
  }
  ggml_init_params params = {2 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (!ctx) {
    engine_log(3, "causal_lm %s: ggml_init failed", who);
    return false;
  }
  const ggml_type type = kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  ggml_tensor* k = ggml_new_tensor_1d(ctx, type, n);
  ggml_tensor* v = ggml_new_tensor_1d(ctx, type, n);
  ggml_set_name(k, k_name);
  ggml_set_name(v, v_name);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (!buffer) {
    engine_log(3, "causal_lm %s: buffer alloc failed", who);
    ggml_free(ctx);
    return false;
  }
  // Without the clear, rows hold arbitrary data until written, so a graph must not attend to a row
  // before it is filled.
  if (clear) kv_clear(buffer);
  cache.k = k;
  cache.v = v;
  cache.ctx = ctx;
  cache.buffer = buffer;
  cache.n_ctx = n_ctx;
  cache.n_past = 0;
  cache.n_past2 = 0;
  cache.n_seq = n_seq;
  return true;
}

}  // namespace

bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_head_kv, int n_layers,
             int kv_type) {
  return init_cache(cache, backend, n_ctx, head_dim, n_head_kv, n_layers, 1, kv_type, "kv_init", "kv_self_k",
                    "kv_self_v");
}

bool kv_reserve(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_head_kv, int n_layers,
                int kv_type) {
  return init_cache(cache, backend, n_ctx, head_dim, n_head_kv, n_layers, 1, kv_type, "kv_init", "kv_self_k",
                    "kv_self_v", false);
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_head_kv, int n_layers,
                     int n_seq, int kv_type, bool clear) {
  // A count below 2, zero included, gives a plain one-sequence cache under the single-sequence
  // tensor names.
  if (n_seq < 2)
    return clear ? kv_init(cache, backend, n_ctx, head_dim, n_head_kv, n_layers, kv_type)
                 : kv_reserve(cache, backend, n_ctx, head_dim, n_head_kv, n_layers, kv_type);
  return init_cache(cache, backend, n_ctx, head_dim, n_head_kv, n_layers, n_seq, kv_type, "kv_init_batched",
                    "kv_self_k_batched", "kv_self_v_batched", clear);
}

// Also fine on an empty or already freed cache. n_ctx and n_seq keep their old values, so a null k
// is what marks the cache as gone.
void kv_free(KvCache& cache) {
  if (cache.buffer) free_buffer_contained(cache.buffer);
  if (cache.ctx) ggml_free(cache.ctx);
  cache.buffer = nullptr;
  cache.ctx = nullptr;
  cache.k = cache.v = nullptr;
  cache.n_past = 0;
  cache.n_past2 = 0;
}

// Moves the filled rows into a larger cache of the same type. A false return leaves the old cache
// untouched, also when it is already large enough or holds several sequences. On success the old k
// and v are gone, so graphs built on them must be built again.
bool kv_grow(KvCache& cache, ggml_backend_t backend, int new_n_ctx, int head_dim, int n_head_kv, int n_layers) {
  if (!cache.k || !cache.v || cache.n_seq != 1 || cache.n_ctx >= new_n_ctx) return false;
  const int64_t old_elements = cache_elements(cache.n_ctx, head_dim, n_head_kv, n_layers, 1);
  if (old_elements != ggml_nelements(cache.k)) {
    engine_log(3, "causal_lm kv_grow: cache does not hold %d layers of %d x %d", n_layers, head_dim, n_head_kv);
    return false;
  }
  KvCache grown;
  const int kv_type = cache.k->type == GGML_TYPE_F32 ? 0 : 1;
  if (!kv_init(grown, backend, new_n_ctx, head_dim, n_head_kv, n_layers, kv_type)) return false;
  const size_t row_bytes = ggml_row_size(cache.k->type, int64_t(head_dim) * n_head_kv);
  // Only rows below n_past are carried over; a negative n_past copies none.
  const int64_t rows = std::min(cache.n_ctx, std::max(cache.n_past, 0));
  std::vector<uint8_t> staging(size_t(rows) * row_bytes);
  for (int which = 0; which < 2; ++which) {
    ggml_tensor* src = which == 0 ? cache.k : cache.v;
    ggml_tensor* dst = which == 0 ? grown.k : grown.v;
    for (int l = 0; l < n_layers && rows > 0; ++l) {
      // A layer starts at l * n_ctx rows, so one copy of the whole tensor would misplace it: going
      // from 1024 to 2048 positions, layer 1 moves from row 1024 to row 2048. Passing through host
      // memory works for a device buffer too.
      ggml_backend_tensor_get(src, staging.data(), size_t(l) * size_t(cache.n_ctx) * row_bytes, staging.size());
      ggml_backend_tensor_set(dst, staging.data(), size_t(l) * size_t(new_n_ctx) * row_bytes, staging.size());
    }
  }
  // Saved first, because kv_free() zeroes both counters.
  const int32_t n_past = cache.n_past, n_past2 = cache.n_past2;
  kv_free(cache);
  cache = grown;
  cache.n_past = n_past;
  cache.n_past2 = n_past2;
  cache.n_seq = 1;
  return true;
}

// Rounds up so that a growing sequence need not reallocate at each step: 1500 gives 2048, 5000
// gives 8192. The maximum wins over the rounding and over needed itself: with maximum=3000, both
// 2500 and 5000 give 3000.
int kv_capacity(int needed, int maximum) {
  if (maximum < 1) return 0;
  int64_t cap;
  if (needed <= 4096) {
    cap = 1024;
    while (cap < needed) cap *= 2;
  } else {
    cap = (int64_t(needed) + 4095) / 4096 * 4096;
  }
  return int(std::min<int64_t>(cap, maximum));
}

namespace {

// step and chunk are built alike, for one sequence at rows named by an index; prefill writes from
// row 0 with a plain copy. step_batched takes one token from each sequence, prefill_batched the
// same number of tokens from each.
enum class Form { step, chunk, prefill, step_batched, prefill_batched };

const char* form_name(Form f) {
  switch (f) {
    case Form::step: return "block_step";
    case Form::chunk: return "block_chunk";
    case Form::prefill: return "block_prefill";
    case Form::step_batched: return "block_step_batched";
    case Form::prefill_batched: return "block_prefill_batched";
  }
  return "block";
}

// Sizes that check() derives for build(), in 64 bits so that products of int fields do not
// overflow. width is one cache row, n_kv the number of rows attended to.
struct Geometry {
  int64_t hidden, tokens, seqs, n_kv, width, layers, inter;
};

ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Whether the layer's weights fit a width of `hidden` and the head counts of p.
bool weights_fit(const LayerWeights& w, const LayerParams& p, int64_t hidden) {
  // Query width follows n_head, key and value width n_head_kv. gate_up holds both halves of the
  // gated unit in one matrix, so its output must be even and down takes half of it: 8192 out of
  // gate_up means 4096 into down.
  const int64_t width = int64_t(p.head_dim) * p.n_head_kv, q_width = int64_t(p.head_dim) * p.n_head;
  return is_matrix(w.wq, hidden, q_width) && is_matrix(w.wk, hidden, width) && is_matrix(w.wv, hidden, width) &&
         is_matrix(w.wo, q_width, hidden) && has_elements(w.attn_norm, hidden, true) &&
         has_elements(w.ffn_norm, hidden, true) && has_elements(w.q_norm, p.head_dim, false) &&
         has_elements(w.k_norm, p.head_dim, false) && has_elements(w.ffn_in_scale, hidden, false) && w.gate_up &&
         w.gate_up->ne[0] == hidden && w.gate_up->ne[1] % 2 == 0 && w.down &&
         is_matrix(w.down, w.gate_up->ne[1] / 2, hidden);
}

// 0 selects the usual 1 / sqrt(head_dim), e.g. 0.125 for head_dim 64.
float score_scale(const LayerParams& p) {
  return p.attn_scale != 0.0f ? p.attn_scale : 1.0f / std::sqrt(float(p.head_dim));
}

// x + y, y scaled by the residual multiplier first.
ggml_tensor* residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, const LayerParams& p) {
  return ggml_add(ctx, x, p.residual_scale != 1.0f ? ggml_scale(ctx, y, p.residual_scale) : y);
}

// Queries [head, t, heads, s] against keys and values [head, n_kv, kv heads, s]
// (mask optional): [head x heads, t, s].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* qp, ggml_tensor* kc, ggml_tensor* vc, ggml_tensor* mask,
                    const LayerParams& p, int64_t t, int64_t s, bool flash) {
  const float scale = score_scale(p);
  const int64_t n_kv = kc->ne[1];
  if (flash) {
    // The fused attention pairs grouped query heads with their key/value head itself, so the
    // repeat below is not needed here.
    ggml_tensor* att = ggml_flash_attn_ext(ctx, ggml_cont(ctx, qp), kc, vc, mask, scale, 0.0f, 0.0f);
    return ggml_reshape_3d(ctx, att, int64_t(p.head_dim) * p.n_head, t, s);  // from [head, heads, t, s]
  }
  // The cache views are strided, and ggml_reshape needs contiguous data.
  ggml_tensor* kk = ggml_cont(ctx, kc);
  ggml_tensor* vv = ggml_cont(ctx, vc);
  // With 8 query heads and 2 key/value heads, group is 4: the inserted axis of 1 is repeated to 4
  // and folded back, so copies of a head lie side by side and query heads 0..3 read head 0. The
  // last axis is fixed to 1, so this path handles a single sequence.
  const int64_t group = p.n_head / p.n_head_kv;
  if (group > 1) {
    // Query head i reads KV head i / group.
    kk = ggml_reshape_4d(ctx, ggml_repeat_4d(ctx, ggml_reshape_4d(ctx, kk, p.head_dim, n_kv, 1, p.n_head_kv),
                                             p.head_dim, n_kv, group, p.n_head_kv),
                         p.head_dim, n_kv, p.n_head, 1);
    vv = ggml_reshape_4d(ctx, ggml_repeat_4d(ctx, ggml_reshape_4d(ctx, vv, p.head_dim, n_kv, 1, p.n_head_kv),
                                             p.head_dim, n_kv, group, p.n_head_kv),
                         p.head_dim, n_kv, p.n_head, 1);
  }
  ggml_tensor* scores = ggml_mul_mat(ctx, kk, qp);  // [n_kv, t, heads]
  // The scores are multiplied by scale, the mask is added, then the soft-max runs over n_kv; a
  // -inf entry gets weight 0.
  scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vv, 1, 0, 2, 3));  // [n_kv, head, heads]
  ggml_tensor* att = ggml_mul_mat(ctx, vt, scores);                     // [head, t, heads]
  att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));             // [head, heads, t]
  return ggml_reshape_3d(ctx, att, int64_t(p.head_dim) * p.n_head, t, 1);
}

// The feed-forward half of a layer after its attention residual r.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* r, const LayerWeights& w, const LayerParams& p) {
  ggml_tensor* f = rms(ctx, r, w.ffn_norm, p.rms_norm_eps);
  if (w.ffn_in_scale) f = ggml_mul(ctx, f, w.ffn_in_scale);
  // ggml_swiglu multiplies one half of the first axis by the SiLU of the other, which leaves the
  // width down expects.
  ggml_tensor* gu = matmul(ctx, w.gate_up, f);
  return residual(ctx, r, matmul(ctx, w.down, ggml_swiglu(ctx, gu)), p);
}

// Views of one layer's K or V: [head_dim, n_rows, n_head_kv, n_seqs] starting at row
// `first_row` of the layer's region (sequence stride n_ctx rows).
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* c, const LayerParams& p, int64_t n_ctx, int64_t base_row,
                        int64_t n_rows, int64_t n_seqs) {
  // Memory holds the heads of a row side by side; the strides present rows as axis 1 and heads as
  // axis 2 without copying. For F16 with head_dim 64 and 8 heads, a row is 1024 bytes and heads
  // lie 128 bytes apart.
  const size_t es = ggml_element_size(c);
  const size_t row = size_t(p.head_dim) * size_t(p.n_head_kv) * es;
  return ggml_view_4d(ctx, c, p.head_dim, n_rows, p.n_head_kv, n_seqs, row, size_t(p.head_dim) * es,
                      size_t(n_ctx) * row, size_t(base_row) * row);
}

// Arguments of all forms in one record, initialised by position, so the field order must match the
// block_* callers. The fields with defaults are read for Form::prefill alone.
struct Args {
  Form form;
  ggml_context* ctx;
  ggml_cgraph* graph;
  ggml_tensor* x;
  const LayerWeights* w;
  const LayerParams* p;
  const KvCache* cache;
  int layer;
  int n_tokens;  // per sequence
  int n_seqs;
  int n_kv;
  ggml_tensor* mask;
  ggml_tensor* positions;
  ggml_tensor* kv_index;
  bool flash;
  bool last_row_only = false;
  int seq_index = 0;
  int seqs_per_layer = 1;
};

// Runs before any node is made: ggml aborts the process on mismatched shapes, while a refusal here
// gives a log line and a null result.
bool check(const Args& a, Geometry& g) {
  const char* who = form_name(a.form);
  const LayerParams& p = *a.p;
  const LayerWeights& w = *a.w;
  const KvCache& c = *a.cache;
  auto fail = [&](const char* what) {
    engine_log(3, "causal_lm %s: %s", who, what);
    return false;
  };
  if (!a.ctx || !a.graph || !a.x) return fail("missing context, graph or input");
  if (p.n_head < 1 || p.n_head_kv < 1 || p.head_dim < 1 || p.n_head % p.n_head_kv != 0)
    return fail("head counts do not group (n_head must be a multiple of n_head_kv)");
  g.hidden = a.x->ne[0];
  g.width = int64_t(p.head_dim) * p.n_head_kv;
  if (!weights_fit(w, p, g.hidden)) return fail("weights do not match the layer parameters");
  g.inter = w.gate_up->ne[1] / 2;
  if (!c.k || !c.v || c.n_ctx < 1 || c.n_seq < 1) return fail("no key/value cache");
  // The layer count is worked back from the tensor size, which must therefore divide evenly by one
  // layer's rows.
  const int64_t per_layer = int64_t(c.n_ctx) * c.n_seq * g.width;
  if (ggml_nelements(c.k) % per_layer != 0 || ggml_nelements(c.v) != ggml_nelements(c.k))
    return fail("cache size does not match the layer parameters");
  g.layers = ggml_nelements(c.k) / per_layer;
  if (a.layer < 0 || a.layer >= g.layers) return fail("layer index outside the cache");
  g.tokens = a.n_tokens;
  g.seqs = a.n_seqs;
  g.n_kv = a.n_kv;
  if (g.tokens < 1 || g.seqs < 1) return fail("no tokens");
  const bool batched = a.form == Form::step_batched || a.form == Form::prefill_batched;
  // build() steps from layer to layer by g.seqs * n_ctx rows, which is right only if g.seqs is the
  // cache's own count.
  if (batched && g.seqs != c.n_seq) return fail("sequence count differs from the cache's");
  if (a.form == Form::prefill) {
    // Here the caller gives the sequences per layer, so the end of the target region is tested
    // against the whole tensor. Layer 1, 4 sequences per layer, index 2 and n_ctx 1024 start at
    // row 6144 and need 7168 rows to exist.
    const int64_t seqs = a.seqs_per_layer;
    if (seqs < 1 || a.seq_index < 0 || a.seq_index >= seqs ||
        (int64_t(a.layer) * seqs + a.seq_index + 1) * c.n_ctx * g.width > ggml_nelements(c.k))
      return fail("sequence placement outside the cache");
    // A prefill attends just to the rows it writes, so n_kv is the token count.
    g.n_kv = g.tokens;
  }
  if (a.form == Form::prefill_batched) g.n_kv = g.tokens;
  if (g.n_kv < 1 || g.n_kv > c.n_ctx || g.tokens > c.n_ctx) return fail("rows beyond the cache's n_ctx");
  // The input.
  const int64_t x_tokens = a.form == Form::step_batched ? g.seqs : g.tokens;
  const int64_t x_seqs = a.form == Form::prefill_batched ? g.seqs : 1;
  if (a.x->ne[1] != x_tokens || a.x->ne[2] != x_seqs || a.x->ne[3] != 1 || a.x->type != GGML_TYPE_F32)
    return fail("input has the wrong extents");
  // Positions: one per new token (per sequence for the batched step).
  if (!a.positions || a.positions->type != GGML_TYPE_I32 || ggml_nelements(a.positions) != x_tokens)
    return fail("positions must be I32, one per token");
  // Row indices.
  if (a.form != Form::prefill) {
    const int64_t want = a.form == Form::prefill_batched ? g.tokens * g.seqs
                                                         : (a.form == Form::step_batched ? g.seqs : g.tokens);
    if (!a.kv_index || a.kv_index->type != GGML_TYPE_I64 || ggml_nelements(a.kv_index) != want)
      return fail("kv index must be I64, one row per new token");
  }
  // The mask.
  const int64_t mask_rows = a.form == Form::step_batched ? 1 : g.tokens;
  const int64_t mask_seqs = a.form == Form::step_batched ? g.seqs : 1;
  if (!a.mask || a.mask->type != GGML_TYPE_F16 || a.mask->ne[0] != g.n_kv || a.mask->ne[1] != mask_rows ||
      a.mask->ne[2] != 1 || a.mask->ne[3] != mask_seqs || !ggml_is_contiguous(a.mask))
    return fail("mask must be F16 [n_kv, tokens] and contiguous");
  return true;
}

// Adds one layer: norm, projections, rope, cache write, attention over the cached rows, then the
// feed-forward, each half with its residual. Only the cache writes are expanded into the graph
// here; the returned output still has to be expanded by the caller.
ggml_tensor* build(const Args& a) {
  Geometry g{};
  if (!check(a, g)) return nullptr;
  ggml_context* ctx = a.ctx;
  const LayerParams& p = *a.p;
  const LayerWeights& w = *a.w;
  const KvCache& c = *a.cache;
  const bool batched_step = a.form == Form::step_batched;
  const int64_t t = batched_step ? 1 : g.tokens;   // tokens per sequence
  const int64_t s = a.form == Form::prefill || a.form == Form::step || a.form == Form::chunk ? 1 : g.seqs;
  // ggml_rope_ext wants one position per entry of axis 2, so the batched step gives each sequence
  // its own position, while in a batched prefill the sequences share one list of positions.
  const int64_t rows_total = batched_step ? g.seqs : g.tokens;  // rope axis extent

  // The batched prefill's rows [hidden, tokens, seqs] go through every product as one
  // matrix of tokens x seqs columns: one kernel call per product instead of one per
  // sequence (each column is computed as before).
  const bool batched_prefill = a.form == Form::prefill_batched;
  ggml_tensor* x = batched_prefill ? ggml_reshape_2d(ctx, a.x, g.hidden, t * s) : a.x;
  ggml_tensor* h = rms(ctx, x, w.attn_norm, p.rms_norm_eps);
  // [head, heads, tokens, seqs]; the batched step lays its sequences on the token axis for rope.
  ggml_tensor* q = ggml_reshape_4d(ctx, matmul(ctx, w.wq, h), p.head_dim, p.n_head, rows_total,
                                   batched_step ? 1 : s);
  ggml_tensor* k = ggml_reshape_4d(ctx, matmul(ctx, w.wk, h), p.head_dim, p.n_head_kv, rows_total,
                                   batched_step ? 1 : s);
  ggml_tensor* v = ggml_reshape_4d(ctx, matmul(ctx, w.wv, h), p.head_dim, p.n_head_kv, rows_total,
                                   batched_step ? 1 : s);
  if (w.q_norm) q = rms(ctx, q, w.q_norm, p.rms_norm_eps);
  if (w.k_norm) k = rms(ctx, k, w.k_norm, p.rms_norm_eps);
  // Queries and keys are rotated, values are not. Keys go into the cache already rotated, so a
  // cached row stays bound to the position it was written with.
  q = ggml_rope_ext(ctx, q, a.positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.n_ctx_orig, p.rope_theta, 1.0f,
                    0.0f, 1.0f, 32.0f, 1.0f);
  k = ggml_rope_ext(ctx, k, a.positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.n_ctx_orig, p.rope_theta, 1.0f,
                    0.0f, 1.0f, 32.0f, 1.0f);

  // Cache writes.
  const int64_t width = g.width;
  const size_t es = ggml_element_size(c.k);
  const size_t row_bytes = size_t(width) * es;
  int64_t base_row = 0;  // first row of this layer's region (or of the prefilled sequence)
  ggml_tensor* k_rows = ggml_reshape_3d(ctx, k, width, t, s);
  ggml_tensor* v_rows = ggml_reshape_3d(ctx, v, width, t, s);
  for (int which = 0; which < 2; ++which) {
    ggml_tensor* dst = which == 0 ? c.k : c.v;
    ggml_tensor* src = which == 0 ? k_rows : v_rows;
    ggml_tensor* write;
    switch (a.form) {
      case Form::step:
      case Form::chunk: {
        // Starts at the first sequence of the layer, so on a cache of several sequences step and
        // chunk work on sequence 0.
        base_row = int64_t(a.layer) * c.n_seq * c.n_ctx;
        ggml_tensor* view = ggml_view_2d(ctx, dst, width, c.n_ctx, row_bytes, size_t(base_row) * row_bytes);
        // The row comes from an input tensor and not from a view offset, so a built graph can be
        // run again for another position.
        write = ggml_set_rows(ctx, view, ggml_reshape_2d(ctx, src, width, t), a.kv_index);
        break;
      }
      case Form::prefill: {
        base_row = (int64_t(a.layer) * a.seqs_per_layer + a.seq_index) * c.n_ctx;
        ggml_tensor* view = ggml_view_1d(ctx, dst, width * t, size_t(base_row) * row_bytes);
        write = ggml_cpy(ctx, src, view);
        break;
      }
      default: {
        base_row = int64_t(a.layer) * g.seqs * c.n_ctx;
        ggml_tensor* view = ggml_view_3d(ctx, dst, width, c.n_ctx, g.seqs, row_bytes, size_t(c.n_ctx) * row_bytes,
                                         size_t(base_row) * row_bytes);
        // Indices count within a sequence's own n_ctx rows: position 7 of sequence 3 is passed as
        // 7, since axis 2 of the view already selects the sequence.
        ggml_tensor* idx = ggml_reshape_2d(ctx, a.kv_index, t, g.seqs);
        write = ggml_set_rows(ctx, view, ggml_reshape_3d(ctx, src, width, t, g.seqs), idx);
        break;
      }
    }
    // The views read below have no graph edge to these writes. Adding the writes first puts them
    // earlier in the node order, so the attention sees the new rows.
    ggml_build_forward_expand(a.graph, write);
  }

  // Attention.
  const int64_t n_kv = g.n_kv;
  const int64_t seqs_read = s;
  ggml_tensor* kc = cache_view(ctx, c.k, p, c.n_ctx, base_row, n_kv, seqs_read);
  ggml_tensor* vc = cache_view(ctx, c.v, p, c.n_ctx, base_row, n_kv, seqs_read);
  // Queries [head, tokens, heads, seqs].
  ggml_tensor* qp = batched_step
                        ? ggml_permute(ctx, ggml_reshape_4d(ctx, q, p.head_dim, p.n_head, 1, g.seqs), 0, 2, 1, 3)
                        : ggml_permute(ctx, q, 0, 2, 1, 3);
  ggml_tensor* att = attend(ctx, qp, kc, vc, a.mask, p, t, s, a.flash);
  // Brings the result back to one column per token, or per sequence in the batched step, so that
  // it lines up with x in the residual.
  if (batched_step) att = ggml_reshape_2d(ctx, att, att->ne[0], g.seqs);
  else if (s == 1 || batched_prefill) att = ggml_reshape_2d(ctx, att, att->ne[0], t * s);
  ggml_tensor* r = residual(ctx, x, matmul(ctx, w.wo, att), p);
  // The cache writes cover all rows regardless, so the feed-forward can run on the last token
  // alone: with t=512 it handles 1 row in place of 512, and the output is [hidden, 1]. This fits
  // the last layer only, as a next one would need all rows.
  if (a.form == Form::prefill && a.last_row_only && t > 1)
    r = ggml_cont(ctx, ggml_view_2d(ctx, r, r->ne[0], 1, r->nb[1], size_t(t - 1) * r->nb[1]));
  ggml_tensor* out = feed_forward(ctx, r, w, p);
  return batched_prefill ? ggml_reshape_3d(ctx, out, g.hidden, t, s) : out;
}

}  // namespace

// n_kv may exceed the rows filled so far, provided the mask closes the rest.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                        const LayerParams& p, const KvCache& cache, int layer, int n_kv, ggml_tensor* mask,
                        ggml_tensor* positions, ggml_tensor* kv_index, bool flash) {
  return build(Args{Form::step, ctx, graph, x, &w, &p, &cache, layer, 1, 1, n_kv, mask, positions, kv_index, flash});
}

ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                         const LayerParams& p, const KvCache& cache, int layer, int n_tokens, int n_kv,
                         ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_index, bool flash) {
  return build(
      Args{Form::chunk, ctx, graph, x, &w, &p, &cache, layer, n_tokens, 1, n_kv, mask, positions, kv_index, flash});
}

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                           const LayerParams& p, const KvCache& cache, int layer, int n_tokens, ggml_tensor* mask,
                           ggml_tensor* positions, const PrefillOptions& o) {
  Args a{Form::prefill, ctx, graph, x, &w, &p, &cache, layer, n_tokens, 1, n_tokens, mask, positions, nullptr,
         o.flash};
  a.last_row_only = o.last_row_only;
  a.seq_index = o.seq_index;
  a.seqs_per_layer = o.seqs_per_layer;
  return build(a);
}

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                                const LayerParams& p, const KvCache& cache, int layer, int n_kv, int n_batch,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_index, bool flash) {
  // The soft-max path of attend() has no sequence axis.
  if (!flash) {
    engine_log(3, "causal_lm block_step_batched: non-flash path unsupported");
    return nullptr;
  }
  return build(Args{Form::step_batched, ctx, graph, x, &w, &p, &cache, layer, 1, n_batch, n_kv, mask, positions,
                    kv_index, true});
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                                   const LayerParams& p, const KvCache& cache, int layer, int n_tokens, int n_batch,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_index, bool flash) {
  if (!flash) {
    engine_log(3, "causal_lm block_prefill_batched: non-flash unsupported");
    return nullptr;
  }
  return build(Args{Form::prefill_batched, ctx, graph, x, &w, &p, &cache, layer, n_tokens, n_batch, n_tokens, mask,
                    positions, kv_index, true});
}

// Runs a layer with no cache and no mask, so each position sees all others, later ones included.
// It repeats the tests of check() that apply, since check() insists on a cache.
ggml_tensor* block_full(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const LayerParams& p,
                        ggml_tensor* positions, bool flash) {
  auto fail = [](const char* what) -> ggml_tensor* {
    engine_log(3, "causal_lm block_full: %s", what);
    return nullptr;
  };
  if (!ctx || !x) return fail("missing context or input");
  if (p.n_head < 1 || p.n_head_kv < 1 || p.head_dim < 1 || p.n_head % p.n_head_kv != 0)
    return fail("head counts do not group (n_head must be a multiple of n_head_kv)");
  const int64_t hidden = x->ne[0], n = x->ne[1];
  if (n < 1 || x->ne[2] != 1 || x->ne[3] != 1 || x->type != GGML_TYPE_F32) return fail("input has the wrong extents");
  if (!weights_fit(w, p, hidden)) return fail("weights do not match the layer parameters");
  if (!positions || positions->type != GGML_TYPE_I32 || ggml_nelements(positions) != n)
    return fail("positions must be I32, one per token");
  ggml_tensor* h = rms(ctx, x, w.attn_norm, p.rms_norm_eps);
  ggml_tensor* q = ggml_reshape_3d(ctx, matmul(ctx, w.wq, h), p.head_dim, p.n_head, n);
  ggml_tensor* k = ggml_reshape_3d(ctx, matmul(ctx, w.wk, h), p.head_dim, p.n_head_kv, n);
  ggml_tensor* v = ggml_reshape_3d(ctx, matmul(ctx, w.wv, h), p.head_dim, p.n_head_kv, n);
  if (w.q_norm) q = rms(ctx, q, w.q_norm, p.rms_norm_eps);
  if (w.k_norm) k = rms(ctx, k, w.k_norm, p.rms_norm_eps);
  q = ggml_rope_ext(ctx, q, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.n_ctx_orig, p.rope_theta, 1.0f,
                    0.0f, 1.0f, 32.0f, 1.0f);
  k = ggml_rope_ext(ctx, k, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.n_ctx_orig, p.rope_theta, 1.0f,
                    0.0f, 1.0f, 32.0f, 1.0f);
  // [head, n, heads]: every position against every position, no mask.
  ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);
  ggml_tensor* kp = ggml_permute(ctx, k, 0, 2, 1, 3);
  ggml_tensor* vp = ggml_permute(ctx, v, 0, 2, 1, 3);
  // On the other path attend() makes keys and values contiguous itself, so it is done here just
  // for flash.
  if (flash) {
    kp = ggml_cont(ctx, kp);
    vp = ggml_cont(ctx, vp);
  }
  ggml_tensor* att = attend(ctx, qp, kp, vp, nullptr, p, n, 1, flash);
  att = ggml_reshape_2d(ctx, att, att->ne[0], n);
  return feed_forward(ctx, residual(ctx, x, matmul(ctx, w.wo, att), p), w, p);
}

int prefill_chunk_size() {
  constexpr int kDefault = 2048, kMax = 32768;
  const char* v = sonaro::env_value("SONARO_PREFILL_CHUNK");
  if (!v) return kDefault;
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // The whole string must be a number within range: 512 is taken, while 512k, 0 and 40000 give a
  // warning and the default.
  if (errno == 0 && end != v && *end == '\0' && n >= 1 && n <= kMax) return int(n);
  engine_log(2, "SONARO_PREFILL_CHUNK=%s out of range (1..%d) — using %d", v, kMax, kDefault);
  return kDefault;
}

// Writes t_chunk rows of max_n_kv entries, so the buffer must hold their product. Bad arguments
// are logged and leave it unchanged.
void fill_prefill_mask(ggml_fp16_t* buffer, int max_n_kv, int t_chunk, int n_past) {
  if (!buffer || max_n_kv < 1 || t_chunk < 1 || n_past < 0 || int64_t(n_past) + t_chunk > max_n_kv) {
    engine_log(3, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv, t_chunk,
               n_past);
    return;
  }
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
  for (int j = 0; j < t_chunk; ++j) {
    ggml_fp16_t* row = buffer + size_t(j) * size_t(max_n_kv);
    // Row j belongs to position n_past + j. With max_n_kv=8, n_past=2 and t_chunk=3, the rows open
    // columns 0..2, 0..3 and 0..4; columns 5..7 stay closed, which hides cache rows beyond the
    // chunk.
    for (int c = 0; c < max_n_kv; ++c) row[c] = c <= n_past + j ? zero : ninf;
  }
}

}  // namespace sonaro::causal_lm
