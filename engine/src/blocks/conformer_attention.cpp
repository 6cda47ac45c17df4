// Relative-position self-attention of the conformer layers and the Shaw block
// attention of the granite encoders.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "blocks/support.h"
#include "ggml-cpu.h"

namespace sonaro::conformer {

using namespace sonaro::graph_detail;
using blocks::engine_log;

namespace {

// Projection checks shared by every form; logs and answers false on a mismatch.
bool check_projections(const LayerWeights& w, const LayerConfig& c, bool need_kv, bool need_pos) {
  const int64_t d = c.d_model;
  const bool ok = is_matrix(w.q_w, d, d) && is_matrix(w.out_w, d, d) && has_elements(w.q_b, d, false) &&
                  has_elements(w.out_b, d, false) && (!need_kv || (is_matrix(w.k_w, d, d) && is_matrix(w.v_w, d, d))) &&
                  has_elements(w.k_b, d, false) && has_elements(w.v_b, d, false) && w.pos_bias_u && w.pos_bias_v &&
                  ggml_nelements(w.pos_bias_u) == d && ggml_nelements(w.pos_bias_v) == d &&
                  (!need_pos || is_matrix(w.pos_w, d, d));
  if (!ok) engine_log(3, "conformer attention: projection weights do not match d_model=%d", c.d_model);
  return ok;
}

// The frames [d, T] (src 0, contiguous F32) as dst [T, d]: each worker writes its own
// rows of dst, in blocks of frames so that the reads stay near each other.
void transpose_frames(ggml_tensor* dst, int ith, int nth, void*) {
  const int64_t t = dst->ne[0], d = dst->ne[1] * dst->ne[2];
  transpose_columns(static_cast<const char*>(dst->src[0]->data), size_t(d) * sizeof(float), t, d * ith / nth,
                    d * (ith + 1) / nth, static_cast<float*>(dst->data));
}

// The queries' product (src 0, [d, T] contiguous) plus their bias (src 1), then plus
// each position bias (src 2, 3; [d] each), head-major: dst [h, T, H, 2] holds the
// queries with the first bias in its first half and with the second in its other, as
// two additions after the first would give them. Each worker takes whole rows of a
// head.
void biased_queries(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* prod = dst->src[0];
  const float *qb = static_cast<const float*>(dst->src[1]->data), *u = static_cast<const float*>(dst->src[2]->data),
              *v = static_cast<const float*>(dst->src[3]->data);
  const int64_t h = dst->ne[0], t = dst->ne[1], heads = dst->ne[2], rows = t * heads;
  float* out_u = static_cast<float*>(dst->data);
  float* out_v = out_u + h * rows;
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const int64_t head = r / t, i = r % t, c0 = head * h;
    const float* in = reinterpret_cast<const float*>(static_cast<const char*>(prod->data) + i * prod->nb[1]);
    float *ou = out_u + r * h, *ov = out_v + r * h;
    for (int64_t e = 0; e < h; ++e) {
      const float q = in[c0 + e] + qb[c0 + e];
      ou[e] = q + u[c0 + e];
      ov[e] = q + v[c0 + e];
    }
  }
}

bool f32_values(const ggml_tensor* t, int64_t n) {
  return t && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

// Cast of K or V for flash attention.
ggml_tensor* flash_kv_cast(ggml_context* ctx, ggml_tensor* t, const LayerConfig& c, const LayerWeights& w) {
  ggml_type target;
  if (c.flash_kv_type == kAutoKvType) {
    target = (w.k_w && w.k_w->type == GGML_TYPE_F32) ? GGML_TYPE_F32 : GGML_TYPE_F16;
  } else if (c.flash_kv_type >= 0 && c.flash_kv_type < GGML_TYPE_COUNT) {
    target = ggml_type(c.flash_kv_type);
  } else {
    target = GGML_TYPE_F16;
  }
  if (target == GGML_TYPE_F32) return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
  return ggml_cast(ctx, t, target);
}

// Keys for flash attention over many queries: the cast keys' very values, as F32 laid
// out transposed ([T_kv, h] per head, rows padded with zeros to whole blocks of 16)
// behind a [h, T_kv, H, B] view. The tiled kernel multiplies them where they lie
// instead of converting and transposing every block of keys for every tile of queries.
// Other key types, and queries too few for the tiled kernel, take the cast keys.
ggml_tensor* flash_keys(ggml_context* ctx, ggml_tensor* k_p, int64_t t_q, const LayerConfig& c,
                        const LayerWeights& w) {
  constexpr int64_t kTiledQueries = 64;
  ggml_tensor* kf = flash_kv_cast(ctx, k_p, c, w);
  if (t_q < kTiledQueries || kf->ne[0] % 16 != 0 || (kf->type != GGML_TYPE_F32 && kf->type != GGML_TYPE_F16)) return kf;
  const int64_t h = kf->ne[0], t_kv = kf->ne[1], heads = kf->ne[2], batch = kf->ne[3];
  ggml_tensor* kt = ggml_cast(ctx, ggml_permute(ctx, kf, 1, 0, 2, 3), GGML_TYPE_F32);  // [T_kv, h, H, B]
  if (whole_blocks(t_kv) > t_kv) kt = ggml_pad(ctx, kt, int(whole_blocks(t_kv) - t_kv), 0, 0, 0);
  ggml_tensor* rows = ggml_view_4d(ctx, kt, t_kv, h, heads, batch, kt->nb[1], kt->nb[2], kt->nb[3], 0);
  return ggml_permute(ctx, rows, 1, 0, 2, 3);  // [h, T_kv, H, B], one key to the next 4 bytes
}

// Values for flash attention over many queries: the cast values' very values as
// contiguous F32 (read in place by the tiled kernel), beside keys from flash_keys.
ggml_tensor* flash_values(ggml_context* ctx, ggml_tensor* v_p, const ggml_tensor* keys, const LayerConfig& c,
                          const LayerWeights& w) {
  ggml_tensor* vf = flash_kv_cast(ctx, v_p, c, w);
  if (keys->type != GGML_TYPE_F32 || vf->type == GGML_TYPE_F32) return vf;
  return ggml_cast(ctx, vf, GGML_TYPE_F32);
}

bool windows_in_f16(const LayerConfig& c, const LayerWeights& w) {
  if (!c.flash) return false;
  if (c.flash_kv_type == GGML_TYPE_F16) return true;
  return c.flash_kv_type == kAutoKvType && !(w.k_w && w.k_w->type == GGML_TYPE_F32);
}

// Strided view BD[k, t] = BD'[rows - 1 - t + k] (k < cols) over a contiguous
// [P, rows, H, B] tensor; the caller has checked that P >= rows - 1 + cols.
ggml_tensor* shifted_view(ggml_context* ctx, ggml_tensor* bd, int64_t cols, int64_t rows) {
  const size_t es = ggml_element_size(bd);
  return ggml_view_4d(ctx, bd, cols, rows, bd->ne[2], bd->ne[3], bd->nb[1] - es, bd->nb[2], bd->nb[3],
                      size_t(rows - 1) * es);
}

// Position scores of a long input are taken a block of queries at a time: queries
// [q0, q0 + n) meet only the n + T_kv - 1 position rows from T_q - q0 - n on, where one
// product over every row computes 2T - 1 rows per query and the shift reads half of
// them. At most kPositionBlocks blocks (one node joins them), none under
// kMinPositionBlock queries; shorter inputs take all queries in one product.
constexpr int64_t kPositionBlocks = 8;
constexpr int64_t kMinPositionBlock = 64;

// dst [T_kv, T_q, H, B]: row (t, head, seq) of the shifted scores of the block holding
// query t (src 0 .. n - 1, each [rows, queries, H, B] with its queries' columns from
// the block's first position row on), in dst's type (F32 or F16), with the same row of
// the last source added when `with_addend`.
template <bool with_addend>
void join_position_blocks_fn(ggml_tensor* dst, int ith, int nth, void*) {
  int n_src = 0;
  while (n_src < GGML_MAX_SRC && dst->src[n_src] != nullptr) ++n_src;
  const ggml_tensor* addend = with_addend ? dst->src[n_src - 1] : nullptr;
  const int n_blocks = with_addend ? n_src - 1 : n_src;
  const int64_t t_kv = dst->ne[0], t_q = dst->ne[1], heads = dst->ne[2];
  const int64_t rows = t_q * heads * dst->ne[3], per = (rows + nth - 1) / nth;
  const int64_t first = std::min(rows, per * ith), last = std::min(rows, first + per);
  int b = 0;
  int64_t q0 = 0;
  for (int64_t r = first; r < last; ++r) {
    const int64_t t = r % t_q, head = (r / t_q) % heads, seq = r / (t_q * heads);
    if (t < q0) b = 0, q0 = 0;
    while (b + 1 < n_blocks && t >= q0 + dst->src[b]->ne[1]) q0 += dst->src[b++]->ne[1];
    const ggml_tensor* bd = dst->src[b];
    const int64_t i = t - q0;
    const float* from = reinterpret_cast<const float*>(static_cast<const char*>(bd->data) + i * bd->nb[1] +
                                                       head * bd->nb[2] + seq * bd->nb[3]) +
                        (bd->ne[1] - 1 - i);
    char* to = static_cast<char*>(dst->data) + t * dst->nb[1] + head * dst->nb[2] + seq * dst->nb[3];
    if (with_addend) {
      const float* a = reinterpret_cast<const float*>(static_cast<const char*>(addend->data) + t * addend->nb[1] +
                                                      head * addend->nb[2] + seq * addend->nb[3]);
      float* out = reinterpret_cast<float*>(to);
      for (int64_t k = 0; k < t_kv; ++k) out[k] = a[k] + from[k];
    } else if (dst->type == GGML_TYPE_F16) {
      ggml_cpu_fp32_to_fp16(from, reinterpret_cast<ggml_fp16_t*>(to), t_kv);
    } else {
      std::memcpy(to, from, size_t(t_kv) * sizeof(float));
    }
  }
}

// Queries per position block for `t_q` queries, or 0 for one product over all of them.
int64_t position_block(int64_t t_q) {
  if (t_q <= kMinPositionBlock) return 0;
  return std::max(kMinPositionBlock, whole_blocks((t_q + kPositionBlocks - 1) / kPositionBlocks));
}

// The shifted position scores BD[k, t] = (rr row T_q - 1 - t + k) . (query t) of every
// query against every key, [T_kv, T_q, H, B] of `type` (F16, or F32 with `addend` added
// when given), computed a block of queries at a time. rr is [h, P, H] with P >=
// T_q + T_kv - 1 and q [h, H, T_q, B]. Each element is the very product the whole
// product would give it.
ggml_tensor* blocked_position_scores(ggml_context* ctx, ggml_tensor* rr, ggml_tensor* q, int64_t t_kv, int64_t block,
                                     ggml_type type, ggml_tensor* addend) {
  const int64_t h = q->ne[0], heads = q->ne[1], t_q = q->ne[2], batch = q->ne[3];
  // Every block's rows, whole blocks of 16 for the blocked product, within the rows.
  int64_t need = rr->ne[1];
  for (int64_t q0 = 0; q0 < t_q; q0 += block) {
    const int64_t n = std::min(block, t_q - q0);
    need = std::max(need, t_q - q0 - n + whole_blocks(n + t_kv - 1));
  }
  if (need > rr->ne[1]) rr = ggml_pad(ctx, rr, 0, int(need - rr->ne[1]), 0, 0);
  ggml_tensor* args[GGML_MAX_SRC] = {};
  int n_args = 0;
  for (int64_t q0 = 0; q0 < t_q; q0 += block) {
    const int64_t n = std::min(block, t_q - q0);
    ggml_tensor* rows = ggml_view_3d(ctx, rr, h, whole_blocks(n + t_kv - 1), heads, rr->nb[1], rr->nb[2],
                                     size_t(t_q - q0 - n) * rr->nb[1]);
    ggml_tensor* qb = ggml_cont(
        ctx, ggml_permute(ctx, ggml_view_4d(ctx, q, h, heads, n, batch, q->nb[1], q->nb[2], q->nb[3], q0 * q->nb[2]),
                          0, 2, 1, 3));  // [h, n, H, B]
    args[n_args++] = ggml_mul_mat(ctx, rows, qb);  // [rows, n, H, B]
  }
  if (addend != nullptr) {
    args[n_args++] = addend;
    return ggml_custom_4d(ctx, GGML_TYPE_F32, t_kv, t_q, heads, batch, args, n_args, join_position_blocks_fn<true>,
                          GGML_N_TASKS_MAX, nullptr);
  }
  return ggml_custom_4d(ctx, type, t_kv, t_q, heads, batch, args, n_args, join_position_blocks_fn<false>,
                        GGML_N_TASKS_MAX, nullptr);
}

bool mask_fits(const ggml_tensor* m, int64_t t_kv, int64_t t_q, int64_t heads, int64_t batch) {
  return m && m->type == GGML_TYPE_F32 && m->ne[0] == t_kv && t_q % m->ne[1] == 0 && heads % m->ne[2] == 0 &&
         batch % m->ne[3] == 0;
}

// Windowed attention over chunks (self-attention only). q/k/v arrive as
// [h, H, T, B]; qu and qv with their position biases added.
ggml_tensor* windowed_attention(ggml_context* ctx, ggml_tensor* qu, ggml_tensor* qv, ggml_tensor* k,
                                ggml_tensor* v, ggml_tensor* r, const LayerWeights& w, const LayerConfig& c,
                                float scale) {
  const int64_t h = qu->ne[0], heads = qu->ne[1], t = qu->ne[2], batch = qu->ne[3];
  const int64_t chunk = c.att_chunk, win = c.att_window, pad = c.att_window_pad;
  const int64_t n = chunk > 0 ? (t + chunk - 1) / chunk : 0;
  const int64_t p = r->ne[1];
  const ggml_tensor* m = c.att_mask;
  if (n <= 0 || win <= 0 || pad < 0 || p != chunk + win - 1 || !m || m->type != GGML_TYPE_F32 || m->ne[0] != win ||
      m->ne[1] != chunk || m->ne[2] != 1 || m->ne[3] != batch * n) {
    std::fprintf(stderr,
                 "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld N=%lld "
                 "pos=%lld)\n",
                 (long long)t, (long long)batch, (long long)chunk, (long long)win, (long long)n, (long long)p);
    return nullptr;
  }
  const int64_t padded = n * chunk;
  const int64_t windows = conv_out_size(padded, win, int(chunk), int(pad), 1);
  if (windows < n) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
    return nullptr;
  }
  // Queries: [h, H, T, B] -> [h, c, H, n*B] (chunk index fastest, then sequence).
  auto chunk_queries = [&](ggml_tensor* q) {
    ggml_tensor* y = ggml_pad(ctx, q, 0, 0, int(padded - t), 0);
    y = ggml_reshape_4d(ctx, y, h, heads, chunk, n * batch);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
  };
  ggml_tensor* qu_c = chunk_queries(qu);
  ggml_tensor* qv_c = chunk_queries(qv);
  const ggml_type win_type = windows_in_f16(c, w) ? GGML_TYPE_F16 : GGML_TYPE_F32;
  ggml_tensor* shape = ggml_new_tensor_2d(ctx, win_type, win, h);
  // Windows of win frames starting at j*chunk - pad, as [win, h, n, H*B].
  auto gather = [&](ggml_tensor* src) {
    ggml_tensor* y = ggml_cont(ctx, ggml_permute(ctx, src, 1, 2, 0, 3));  // [T, h, H, B]
    y = ggml_reshape_3d(ctx, y, t, h, heads * batch);
    y = ggml_pad(ctx, y, int(padded - t), 0, 0, 0);
    y = ggml_im2col(ctx, shape, y, int(chunk), 0, int(pad), 0, 1, 0, false, win_type);  // [h*win, windows, H*B]
    y = ggml_reshape_4d(ctx, y, win, h, windows, heads * batch);
    return ggml_view_4d(ctx, y, win, h, n, heads * batch, y->nb[1], y->nb[2], y->nb[3], 0);
  };
  // [win, h, n, H*B] -> [a, b, H, n*B] with (a, b) = (h, win) or (win, h).
  auto arrange = [&](ggml_tensor* g, bool head_first) {
    ggml_tensor* y = head_first ? ggml_cont(ctx, ggml_permute(ctx, g, 1, 0, 2, 3)) : ggml_cont(ctx, g);
    y = ggml_reshape_4d(ctx, y, win * h, n, heads, batch);
    y = ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [win*h, H, n, B]
    return head_first ? ggml_reshape_4d(ctx, y, h, win, heads, n * batch)
                      : ggml_reshape_4d(ctx, y, win, h, heads, n * batch);
  };
  ggml_tensor* k_win = arrange(gather(k), true);   // [h, W, H, nB]
  ggml_tensor* v_gather = gather(v);
  // Position scores per chunk, shifted to the window's keys.
  ggml_tensor* bd_raw = ggml_mul_mat(ctx, r, qv_c);  // [P, c, H, nB]
  ggml_tensor* bd = shifted_view(ctx, bd_raw, win, chunk);
  ggml_tensor* att;
  if (c.flash) {
    ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, ggml_add(ctx, ggml_cont(ctx, bd), c.att_mask), scale),
                                  GGML_TYPE_F16);
    ggml_tensor* v_win = arrange(v_gather, true);
    att = ggml_flash_attn_ext(ctx, qu_c, k_win, v_win, mask, scale, 0.0f, 0.0f);  // [h, H, c, nB]
    att = ggml_reshape_3d(ctx, att, h * heads, chunk * n, batch);
  } else {
    ggml_tensor* ac = ggml_mul_mat(ctx, k_win, qu_c);  // [W, c, H, nB]
    ggml_tensor* scores = ggml_add(ctx, ggml_add(ctx, ac, bd), c.att_mask);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* v_t = arrange(v_gather, false);  // [W, h, H, nB]
    att = ggml_mul_mat(ctx, v_t, probs);           // [h, c, H, nB]
    att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));  // [h, H, c, nB]
    att = ggml_reshape_3d(ctx, att, h * heads, chunk * n, batch);
  }
  if (padded != t) att = ggml_cont(ctx, ggml_view_3d(ctx, att, att->ne[0], t, batch, att->nb[1], att->nb[2], 0));
  return linear(ctx, att, w.out_w, w.out_b);
}

}  // namespace

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const LayerWeights& w,
                          const LayerConfig& c, ggml_tensor* q_input, ggml_tensor* k_in, ggml_tensor* v_in,
                          ggml_tensor* v_t_in) {
  if (!ctx || !x) return nullptr;
  const int64_t d = c.d_model, heads = c.n_heads;
  if (d < 1 || heads < 1 || d % heads != 0 || x->ne[0] != d || x->ne[3] != 1) {
    engine_log(3, "conformer attention: d_model=%d n_heads=%d does not fit input [%lld, %lld, %lld]", c.d_model, c.n_heads,
        (long long)x->ne[0], (long long)x->ne[1], (long long)x->ne[2]);
    return nullptr;
  }
  const int64_t h = d / heads;
  const bool given_kv = k_in && v_in;
  const bool separate_q = !given_kv && q_input && q_input != x;
  if (!check_projections(w, c, !given_kv, c.pos_proj == nullptr)) return nullptr;
  const int64_t batch = x->ne[2];
  ggml_tensor* q_src = separate_q ? q_input : x;
  if (q_src->ne[0] != d || q_src->ne[2] != batch || q_src->ne[3] != 1) {
    engine_log(3, "conformer attention: query input does not match the key input");
    return nullptr;
  }
  if (given_kv && (k_in->ne[0] != d || v_in->ne[0] != d || k_in->ne[1] != v_in->ne[1] || k_in->ne[2] != batch ||
                   v_in->ne[2] != batch || k_in->ne[3] != 1 || v_in->ne[3] != 1)) {
    engine_log(3, "conformer attention: given keys/values do not match d_model=%d", c.d_model);
    return nullptr;
  }
  const int64_t t_q = given_kv ? x->ne[1] : q_src->ne[1];
  const int64_t t_kv = given_kv ? k_in->ne[1] : x->ne[1];
  // Position rows.
  ggml_tensor* r;  // [h, P, H]
  ggml_tensor* r_rows = nullptr;  // the projection as computed, [d, P], when made here
  if (c.pos_proj) {
    r = c.pos_proj;
    if (r->ne[0] != h || r->ne[2] != heads || r->ne[3] != 1) {
      engine_log(3, "conformer attention: projected positions [%lld, %lld, %lld] do not fit %lld heads of %lld",
          (long long)r->ne[0], (long long)r->ne[1], (long long)r->ne[2], (long long)heads, (long long)h);
      return nullptr;
    }
  } else {
    if (!pos_emb || pos_emb->ne[0] != d || pos_emb->ne[2] != 1 || pos_emb->ne[3] != 1) {
      engine_log(3, "conformer attention: position embeddings missing or not %d wide", c.d_model);
      return nullptr;
    }
    r_rows = matmul(ctx, w.pos_w, pos_emb);  // [d, P]
    r = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, r_rows, h, heads, r_rows->ne[1]), 0, 2, 1, 3));
  }
  const int64_t p = r->ne[1];
  if ((given_kv || separate_q) && p != t_q + t_kv - 1) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                 (long long)p, (long long)(t_q + t_kv - 1));
    return nullptr;
  }
  const float scale = 1.0f / std::sqrt(float(h));

  ggml_tensor* q = linear(ctx, q_src, w.q_w, w.q_b);  // [d, T_q, B]
  ggml_tensor* k = given_kv ? k_in : linear(ctx, x, w.k_w, w.k_b);
  ggml_tensor* v = given_kv ? v_in : linear(ctx, x, w.v_w, w.v_b);
  q = ggml_reshape_4d(ctx, q, h, heads, t_q, batch);
  k = ggml_reshape_4d(ctx, ggml_is_contiguous(k) ? k : ggml_cont(ctx, k), h, heads, t_kv, batch);
  v = ggml_reshape_4d(ctx, ggml_is_contiguous(v) ? v : ggml_cont(ctx, v), h, heads, t_kv, batch);
  ggml_tensor* qu = ggml_add(ctx, q, ggml_reshape_4d(ctx, w.pos_bias_u, h, heads, 1, 1));
  ggml_tensor* qv = ggml_add(ctx, q, ggml_reshape_4d(ctx, w.pos_bias_v, h, heads, 1, 1));

  if (c.att_chunk > 0) {
    if (given_kv || separate_q) {
      engine_log(3, "conformer attention: windowed attention needs the self-attention form");
      return nullptr;
    }
    return windowed_attention(ctx, qu, qv, k, v, r, w, c, scale);
  }

  // [h, T, H, B] layouts.
  ggml_tensor* qu_p = ggml_permute(ctx, qu, 0, 2, 1, 3);
  ggml_tensor* qv_p = ggml_cont(ctx, ggml_permute(ctx, qv, 0, 2, 1, 3));
  ggml_tensor* k_p = ggml_permute(ctx, k, 0, 2, 1, 3);
  ggml_tensor* v_p = ggml_permute(ctx, v, 0, 2, 1, 3);

  const bool banded = c.att_context_style != 1 && c.att_left >= 0 && c.att_right >= 0;
  if (banded && p != int64_t(c.att_left) + c.att_right + 1) {
    engine_log(3, "conformer attention: banded pos_emb length %lld != att_left + att_right + 1 = %lld", (long long)p,
        (long long)c.att_left + c.att_right + 1);
    return nullptr;
  }
  const int64_t u = t_q - 1;
  const int64_t front = banded ? u - c.att_left : 0;  // negative: columns dropped
  const int64_t back = banded ? u - c.att_right : 0;
  const int64_t width = p + front + back;
  if (width < t_q + t_kv - 1 || p + std::min<int64_t>(front, 0) + std::min<int64_t>(back, 0) < 1) {
    engine_log(3, "conformer attention: %lld position rows cover %lld distances, %lld needed for %lld queries x %lld keys",
        (long long)p, (long long)width, (long long)(t_q + t_kv - 1), (long long)t_q, (long long)t_kv);
    return nullptr;
  }
  ggml_tensor* pad_mask = c.pad_mask;
  ggml_tensor* att_mask = c.att_context_style == 1 ? c.att_mask : nullptr;
  if ((pad_mask && !mask_fits(pad_mask, t_kv, t_q, heads, batch)) ||
      (att_mask && !mask_fits(att_mask, t_kv, t_q, heads, batch))) {
    engine_log(3, "conformer attention: mask does not fit [%lld keys, %lld queries, %lld heads, %lld sequences]",
        (long long)t_kv, (long long)t_q, (long long)heads, (long long)batch);
    return nullptr;
  }

  // Padding to whole blocks pays only where the products have rows enough to run
  // blocked; a chunk of a few queries (streams) would just gain pad copies.
  const bool pad_blocks = t_q >= whole_blocks(1);

  // Position scores over the rows, banded and shifted to keys.
  auto position_scores = [&](ggml_tensor* rr, ggml_tensor* qq) {
    // Unbanded scores are read only through the shifted view, which never reaches
    // the padded rows.
    ggml_tensor* bd = ggml_mul_mat(ctx, banded || !pad_blocks ? rr : pad_to_blocks(ctx, rr, 1), qq);  // [P, T_q, H', B]
    if (banded) {
      if (front < 0 || back < 0) {
        const int64_t drop_front = front < 0 ? -front : 0;
        const int64_t keep = p - drop_front - (back < 0 ? -back : 0);
        bd = ggml_cont(ctx, ggml_view_4d(ctx, bd, keep, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2],
                                         bd->nb[3], size_t(drop_front) * ggml_element_size(bd)));
      }
      const float ninf = -INFINITY;
      if (front > 0) bd = ggml_concat(ctx, filled(ctx, ninf, front, bd->ne[1], bd->ne[2], bd->ne[3]), bd, 0);
      if (back > 0) bd = ggml_concat(ctx, bd, filled(ctx, ninf, back, bd->ne[1], bd->ne[2], bd->ne[3]), 0);
    }
    ggml_tensor* s = shifted_view(ctx, bd, t_kv, t_q);
    if (att_mask) s = ggml_add(ctx, s, att_mask);
    if (pad_mask) s = ggml_add(ctx, s, pad_mask);
    return s;
  };

  ggml_tensor* att;  // [d, T_q, B]
  if (c.att_query_block > 0 && c.att_query_block < t_q && !banded && !given_kv && !separate_q && !att_mask &&
      !pad_mask) {
    // Blocks of queries: rows [q0, q0 + n) of the queries against every key.
    auto rows = [&](ggml_tensor* t, int64_t q0, int64_t n) {  // [h, H, T, B] -> [h, n, H, B]
      return ggml_permute(ctx, ggml_view_4d(ctx, t, h, heads, n, batch, t->nb[1], t->nb[2], t->nb[3], q0 * t->nb[2]),
                          0, 2, 1, 3);
    };
    // The scaled projection is read in place through a head-major view: the products
    // take its rows at any stride, so no second copy of the rows is made beside it.
    ggml_tensor* rs =
        r_rows ? ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_scale(ctx, r_rows, scale), h, heads, p), 0, 2, 1, 3)
               : ggml_scale(ctx, ggml_is_contiguous(r) ? r : ggml_cont(ctx, r), scale);
    // A block multiplies only the position rows its queries meet, whole blocks of 16
    // of them (rows padded with zeros where the last block's reach past the end).
    int64_t need = p;
    for (int64_t q0 = 0; q0 < t_q; q0 += c.att_query_block) {
      const int64_t n = std::min<int64_t>(c.att_query_block, t_q - q0);
      need = std::max(need, t_q - q0 - n + whole_blocks(n + t_kv - 1));
    }
    if (need > p) rs = ggml_pad(ctx, rs, 0, int(need - p), 0, 0);
    ggml_tensor* kf = c.flash ? flash_kv_cast(ctx, k_p, c, w) : nullptr;
    ggml_tensor* vf = c.flash ? flash_kv_cast(ctx, v_p, c, w) : nullptr;
    ggml_tensor* k_c = c.flash ? nullptr : ggml_cont(ctx, k_p);
    ggml_tensor* v_t = c.flash ? nullptr : ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T_kv, h, H, B]
    // Each block adds the position biases to its own queries: only the plain queries
    // are held whole beside the blocks.
    ggml_tensor* bias_u = ggml_reshape_4d(ctx, w.pos_bias_u, h, 1, heads, 1);
    ggml_tensor* bias_v = ggml_reshape_4d(ctx, w.pos_bias_v, h, 1, heads, 1);
    att = nullptr;
    for (int64_t q0 = 0; q0 < t_q; q0 += c.att_query_block) {
      const int64_t n = std::min<int64_t>(c.att_query_block, t_q - q0);
      ggml_tensor* qb = ggml_cont(ctx, rows(q, q0, n));                      // [h, n, H, B]
      ggml_tensor* rows_b = ggml_view_3d(ctx, rs, h, whole_blocks(n + t_kv - 1), heads, rs->nb[1], rs->nb[2],
                                         size_t(t_q - q0 - n) * rs->nb[1]);
      ggml_tensor* bd = ggml_mul_mat(ctx, rows_b, ggml_add(ctx, qb, bias_v));  // [rows, n, H, B], scaled
      ggml_tensor* pos_scores = shifted_view(ctx, bd, t_kv, n);
      ggml_tensor* part;
      if (c.flash) {
        part = ggml_flash_attn_ext(ctx, ggml_add(ctx, qb, bias_u), kf, vf, ggml_cast(ctx, pos_scores, GGML_TYPE_F16),
                                   scale, 0.0f, 0.0f);  // [h, H, n, B]
      } else {
        ggml_tensor* ac = ggml_scale(ctx, ggml_mul_mat(ctx, k_c, rows(qu, q0, n)), scale);  // [T_kv, n, H, B]
        ggml_tensor* probs = ggml_soft_max(ctx, ggml_add(ctx, ac, pos_scores));
        part = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v_t, probs), 0, 2, 1, 3));  // [h, H, n, B]
      }
      part = ggml_reshape_3d(ctx, part, d, n, batch);
      att = place_rows(ctx, att, part, q0, t_q);
    }
  } else if (c.flash && !given_kv && !separate_q) {
    ggml_tensor* kf = flash_keys(ctx, k_p, t_q, c, w);
    ggml_tensor* vf = flash_values(ctx, v_p, kf, c, w);
    ggml_tensor* mask;
    const bool per_head = !banded && c.att_context_style != 1 && !pad_mask;
    if (per_head) {
      // The scale goes into the position rows (linear in the length), so that the
      // scores come out scaled and their shifted view is copied once, straight into
      // the F16 mask of every head: no pass over the T x T scores is spent on
      // scaling, making them contiguous or joining the heads.
      ggml_tensor* rs = ggml_scale(ctx, ggml_is_contiguous(r) ? r : ggml_cont(ctx, r), scale);
      const int64_t block = position_block(t_q);
      mask = block > 0 ? blocked_position_scores(ctx, rs, qv, t_kv, block, GGML_TYPE_F16, nullptr)
                       : ggml_cast(ctx, position_scores(rs, qv_p), GGML_TYPE_F16);  // [T_kv, T_q, H, B]
    } else {
      ggml_tensor* bd = position_scores(r, qv_p);
      if (!ggml_is_contiguous(bd)) bd = ggml_cont(ctx, bd);
      mask = ggml_cast(ctx, ggml_scale(ctx, bd, scale), GGML_TYPE_F16);
    }
    att = ggml_flash_attn_ext(ctx, ggml_cont(ctx, qu_p), kf, vf, mask, scale, 0.0f, 0.0f);  // [h, H, T_q, B]
    att = ggml_reshape_3d(ctx, att, d, t_q, batch);
  } else {
    // Keys padded with zero frames to whole blocks give scores of padded columns that
    // are left out; probabilities and value frames padded alike add only zeros to the
    // weighted sum. Every product then runs blocked.
    // The products read the keys' rows at any stride; the queries with their position
    // biases come out of the additions already head-major and contiguous.
    ggml_tensor* keys = pad_blocks ? pad_to_blocks(ctx, k_p, 1) : k_p;
    ggml_tensor *qu_c, *qv_c;
    if (given_kv && batch == 1 && f32_values(w.q_b, d) && f32_values(w.pos_bias_u, d) &&
        f32_values(w.pos_bias_v, d)) {
      // A chunk's few queries: their bias and both position biases in one node.
      ggml_tensor* args[] = {matmul(ctx, w.q_w, q_src), w.q_b, w.pos_bias_u, w.pos_bias_v};
      ggml_tensor* both = ggml_custom_4d(ctx, GGML_TYPE_F32, h, t_q, heads, 2, args, 4, biased_queries,
                                         GGML_N_TASKS_MAX, nullptr);
      qu_c = ggml_view_4d(ctx, both, h, t_q, heads, 1, both->nb[1], both->nb[2], both->nb[3], 0);
      qv_c = ggml_view_4d(ctx, both, h, t_q, heads, 1, both->nb[1], both->nb[2], both->nb[3], both->nb[3]);
    } else {
      ggml_tensor* q_p = ggml_permute(ctx, q, 0, 2, 1, 3);  // [h, T_q, H, B]
      qu_c = ggml_add(ctx, q_p, ggml_reshape_4d(ctx, w.pos_bias_u, h, 1, heads, 1));
      qv_c = ggml_add(ctx, q_p, ggml_reshape_4d(ctx, w.pos_bias_v, h, 1, heads, 1));
    }
    ggml_tensor* ac = ggml_mul_mat(ctx, keys, qu_c);  // [T', T_q, H, B]
    if (ac->ne[0] != t_kv) ac = ggml_view_4d(ctx, ac, t_kv, t_q, heads, batch, ac->nb[1], ac->nb[2], ac->nb[3], 0);
    const int64_t block = banded || att_mask || pad_mask ? 0 : position_block(t_q);
    ggml_tensor* scores = block > 0 ? blocked_position_scores(ctx, r, qv, t_kv, block, GGML_TYPE_F32, ac)
                                    : ggml_add(ctx, ac, position_scores(r, qv_c));
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* v_t = ggml_permute(ctx, v, 1, 2, 0, 3);  // [T_kv, h, H, B]
    if (pad_blocks && v->type == GGML_TYPE_F32 && whole_blocks(t_kv) != t_kv) {
      if (v_t_in) {
        engine_log(3, "conformer attention: transposed values given where the values are padded to whole blocks");
        return nullptr;
      }
      probs = pad_to_blocks(ctx, probs, 0);
      v_t = pad_to_blocks(ctx, v_t, 0);
    } else if (given_kv && v_t_in && v_t_in->ne[0] == t_kv && v_t_in->ne[1] == h && v_t_in->ne[2] == heads &&
               v_t_in->ne[3] == batch) {
      v_t = v_t_in;
    } else if (given_kv && batch == 1 && v->type == GGML_TYPE_F32 && ggml_is_contiguous(v)) {
      ggml_tensor* args[] = {v};
      v_t = ggml_custom_4d(ctx, GGML_TYPE_F32, t_kv, h, heads, 1, args, 1, transpose_frames, GGML_N_TASKS_MAX, nullptr);
    } else {
      v_t = ggml_cont(ctx, v_t);
    }
    att = ggml_mul_mat(ctx, v_t, probs);  // [h, T_q, H, B]
    att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));               // [h, H, T_q, B]
    att = ggml_reshape_3d(ctx, att, d, t_q, batch);
  }
  return linear(ctx, att, w.out_w, w.out_b);
}

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* x) {
  if (!ctx || !x) return nullptr;
  const int64_t a = x->ne[0], b = x->ne[1], c = x->ne[2], d = x->ne[3];
  ggml_tensor* y = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);  // [a + 1, b, c, d]
  y = ggml_reshape_4d(ctx, y, b, a + 1, c, d);
  y = ggml_view_4d(ctx, y, b, a, c, d, y->nb[1], y->nb[2], y->nb[3], y->nb[1]);
  return ggml_reshape_4d(ctx, ggml_cont(ctx, y), a, b, c, d);
}

}  // namespace sonaro::conformer

namespace sonaro::granite_conformer {

using namespace sonaro::graph_detail;
using blocks::engine_log;

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* pair_index,
                             ggml_tensor* mask, const ShawAttnWeights& w, int n_heads, int head_dim, int block,
                             int n_blocks, int t_enc, float norm_eps, ggml_tensor* row_index) {
  if (!ctx || !x) return nullptr;
  const int64_t heads = n_heads, h = head_dim, len = block, nb = n_blocks;
  const int64_t inner = heads * h;
  const int64_t hidden = x->ne[0], batch = x->ne[2];
  const int64_t t_pad = len * nb;
  if (heads < 1 || h < 1 || len < 1 || nb < 1 || t_enc < 1 || x->ne[1] != t_enc || x->ne[3] != 1 || t_pad < t_enc ||
      !w.q_w || w.q_w->ne[0] != hidden || w.q_w->ne[1] != inner || !w.kv_w || w.kv_w->ne[0] != hidden ||
      w.kv_w->ne[1] != 2 * inner || !w.out_w || w.out_w->ne[0] != inner || !w.rel_pos || w.rel_pos->ne[0] != h ||
      (w.norm_w && ggml_nelements(w.norm_w) != hidden) || (w.norm_b && ggml_nelements(w.norm_b) != hidden)) {
    engine_log(3, "granite_conformer::shaw_block_attn: geometry mismatch (hidden=%lld heads=%lld head=%lld block=%lld "
        "blocks=%lld T=%d)", (long long)hidden, (long long)heads, (long long)h, (long long)len, (long long)nb, t_enc);
    return nullptr;
  }
  if (!mask || mask->type != GGML_TYPE_F32 || ggml_nelements(mask) != len * len * nb * batch) {
    engine_log(3, "granite_conformer::shaw_block_attn: block mask must hold %lld x %lld x %lld values",
        (long long)len, (long long)len, (long long)(nb * batch));
    return nullptr;
  }
  ggml_tensor* a = ggml_norm(ctx, x, norm_eps);
  if (w.norm_w) a = ggml_mul(ctx, a, w.norm_w);
  a = add_bias(ctx, a, w.norm_b);
  if (t_enc < t_pad) {
    if (!zero_pad) {
      engine_log(3, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
      return nullptr;
    }
    if (zero_pad->ne[0] != hidden || zero_pad->ne[1] != t_pad - t_enc || zero_pad->ne[2] != batch) {
      engine_log(3, "granite_conformer::shaw_block_attn: zero_pad must be [%lld, %lld, %lld]", (long long)hidden,
          (long long)(t_pad - t_enc), (long long)batch);
      return nullptr;
    }
    a = ggml_concat(ctx, a, zero_pad, 1);
  }
  ggml_tensor* q = matmul(ctx, w.q_w, a);  // [inner, T_pad, B]
  // Keys and values from the two halves of the joint projection's rows, each its own
  // product, so that neither is copied out of a joint result.
  auto half = [&](int64_t i) {
    return ggml_view_2d(ctx, w.kv_w, hidden, inner, w.kv_w->nb[1], size_t(i * inner) * w.kv_w->nb[1]);
  };
  ggml_tensor* k = matmul(ctx, half(0), a);
  ggml_tensor* v = matmul(ctx, half(1), a);
  // [h, H, L, nb*B] -> [h, L, H, nb*B]
  auto blocks_of = [&](ggml_tensor* t) {
    return ggml_permute(ctx, ggml_reshape_4d(ctx, t, h, heads, len, nb * batch), 0, 2, 1, 3);
  };
  ggml_tensor* qb = ggml_cont(ctx, blocks_of(q));
  ggml_tensor* kb = ggml_cont(ctx, blocks_of(k));
  ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, h, heads, len, nb * batch), 1, 2, 0, 3));
  ggml_tensor* mask4 = ggml_reshape_4d(ctx, mask, len, len, 1, nb * batch);
  // Scores, softmax and weighted values of blocks [b0, b0 + n): [h, L, H, n].
  auto attend = [&](ggml_tensor* bd, int64_t b0, int64_t n) {
    auto part = [&](ggml_tensor* t) {
      return ggml_view_4d(ctx, t, t->ne[0], t->ne[1], t->ne[2], n, t->nb[1], t->nb[2], t->nb[3], b0 * t->nb[3]);
    };
    ggml_tensor* ac = ggml_mul_mat(ctx, part(kb), part(qb));  // [L keys, L queries, H, n]
    ggml_tensor* scores = ggml_scale(ctx, ggml_add(ctx, ac, bd), 1.0f / std::sqrt(float(h)));
    scores = ggml_add(ctx, scores, part(mask4));
    return ggml_mul_mat(ctx, part(v_t), ggml_soft_max(ctx, scores));
  };
  ggml_tensor* out = nullptr;
  if (row_index) {
    if (row_index->type != GGML_TYPE_I32 || row_index->ne[1] != 1) {
      engine_log(3, "granite_conformer::shaw_block_attn: row index must be I32 [R]");
      return nullptr;
    }
    const int64_t rows = row_index->ne[0];
    if (rows < len) {
      engine_log(3, "granite_conformer::shaw_block_attn: row index of %lld entries for blocks of %lld", (long long)rows,
          (long long)len);
      return nullptr;
    }
    ggml_tensor* e = ggml_get_rows(ctx, w.rel_pos, row_index);  // [h, R]
    // A few blocks at a time, so that only their position scores (R x L per head and
    // block) are held at once; every block is computed as it would be in one product.
    constexpr int64_t kGroupBytes = 8ll << 20;
    const int64_t per = std::max<int64_t>(1, kGroupBytes / (rows * len * heads * int64_t(sizeof(float))));
    // Each group's weighted values [h, L, H, n] overwrite the queries of its own blocks,
    // which only that group reads (and has read by then): the groups' results are joined
    // in place, with no growing chain of joined copies. ggml places such a write at most
    // 1 GiB into a tensor; longer inputs join their groups by concatenation.
    const bool join_in_place = ggml_nbytes(qb) < (size_t(1) << 30);
    for (int64_t b0 = 0; b0 < nb * batch; b0 += per) {
      const int64_t n = std::min(per, nb * batch - b0);
      ggml_tensor* qg = ggml_view_4d(ctx, qb, h, len, heads, n, qb->nb[1], qb->nb[2], qb->nb[3], b0 * qb->nb[3]);
      ggml_tensor* s = ggml_mul_mat(ctx, e, qg);  // [R, L, H, n]
      ggml_tensor* bd;
      if (rows >= 2 * len - 1) {
        // The shifted square, read in place: key k of query q is row L - 1 - q + k of
        // that query's scores, so each query's keys start one row earlier than the
        // previous query's. No shifted copy of the scores is made.
        const size_t f = ggml_element_size(s);
        bd = ggml_view_4d(ctx, s, len, len, heads, n, (rows - 1) * f, s->nb[2], s->nb[3], (len - 1) * f);
      } else {
        s = conformer::rel_shift(ctx, s);
        bd = ggml_cont(ctx, ggml_view_4d(ctx, s, len, len, heads, n, s->nb[1], s->nb[2], s->nb[3], 0));
      }
      ggml_tensor* o = attend(bd, b0, n);
      if (join_in_place)
        out = ggml_set_inplace(ctx, out ? out : qb, o, qb->nb[1], qb->nb[2], qb->nb[3], size_t(b0) * qb->nb[3]);
      else
        out = out ? ggml_concat(ctx, out, o, 3) : o;
    }
  } else {
    if (!pair_index || pair_index->type != GGML_TYPE_I32 || ggml_nelements(pair_index) != len * len) {
      engine_log(3, "granite_conformer::shaw_block_attn: pair index must be I32 [%lld x %lld]", (long long)len,
          (long long)len);
      return nullptr;
    }
    // E[index(q, k)] for every pair: [h, L keys, L queries].
    ggml_tensor* e = ggml_get_rows(ctx, w.rel_pos, ggml_reshape_1d(ctx, pair_index, len * len));
    e = ggml_reshape_3d(ctx, e, h, len, len);
    // BD[k, q] = Q_q . E[q, k]: one product per query over its own key rows.
    ggml_tensor* qr = ggml_cont(ctx, ggml_permute(ctx, qb, 0, 3, 1, 2));  // [h, H, nb*B, L queries]
    qr = ggml_reshape_4d(ctx, qr, h, heads * nb * batch, 1, len);
    ggml_tensor* e4 = ggml_reshape_4d(ctx, e, h, len, 1, len);
    ggml_tensor* s = ggml_mul_mat(ctx, e4, qr);  // [L keys, H*nb*B, 1, L queries]
    s = ggml_reshape_4d(ctx, s, len, heads, nb * batch, len);
    out = attend(ggml_cont(ctx, ggml_permute(ctx, s, 0, 2, 3, 1)), 0, nb * batch);  // BD [L keys, L queries, H, nbB]
  }
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [h, H, L, nbB]
  out = ggml_reshape_3d(ctx, out, inner, t_pad, batch);
  if (t_enc < t_pad) out = ggml_cont(ctx, ggml_view_3d(ctx, out, inner, t_enc, batch, out->nb[1], out->nb[2], 0));
  return linear(ctx, out, w.out_w, w.out_b);
}

}  // namespace sonaro::granite_conformer
