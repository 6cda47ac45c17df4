// ggml's fused attention on the CPU (patches/ggml/0008-attention-whole-tiles.patch
// hands its tiled form whole tiles of 64 query rows of one head) against a soft-max
// attention in double precision written here: query counts that end in a short tile,
// heads fewer than the workers, masks that skip whole key tiles, key counts whose last
// block is cut short or ends on whole vectors, F16 keys and values, a width that keeps
// the one-row form; each on 1, 3 and 8 threads, which must give the same bits. The
// one-row form's groups of sixteen query rows against the form row by row.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "graph_helper.h"

// In the patched ggml CPU code (patches/ggml/0017-attention-rows.patch): 0 computes
// the one-row form row by row.
extern "C" void ggml_cpu_set_attention_rows(int on);

namespace blocks_test {
namespace {

struct Case {
  const char *name;
  int64_t queries, keys, heads, width;
  bool mask;       // key j visible from query i when j <= i (and query i sees key 0 at least)
  ggml_type kv;    // keys and values
};

std::vector<float> values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float &x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
  return v;
}

std::vector<float> as_f16(std::vector<float> v) {
  for (float &x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
  return v;
}

bool visible(int64_t i, int64_t j) { return j <= i; }

// A case's queries, keys, values (rounded through F16 where the case's are F16) and
// mask (-inf where a key is hidden), from three consecutive seeds.
struct Inputs {
  std::vector<float> q, k, v, mask;
};

Inputs inputs(const Case &c, uint32_t seed) {
  Inputs in;
  in.q = values(static_cast<size_t>(c.width * c.queries * c.heads), seed);
  in.k = values(static_cast<size_t>(c.width * c.keys * c.heads), seed + 1);
  in.v = values(static_cast<size_t>(c.width * c.keys * c.heads), seed + 2);
  if (c.kv == GGML_TYPE_F16) {
    in.k = as_f16(in.k);
    in.v = as_f16(in.v);
  }
  if (c.mask) {
    in.mask.assign(static_cast<size_t>(c.keys * c.queries), 0.0f);
    for (int64_t i = 0; i < c.queries; ++i)
      for (int64_t j = 0; j < c.keys; ++j)
        if (!visible(i, j)) in.mask[i * c.keys + j] = -std::numeric_limits<float>::infinity();
  }
  return in;
}

// Attention of q [width, queries, heads] over k, v [width, keys, heads]: [width, heads, queries].
std::vector<float> reference(const Case &c, const std::vector<float> &q, const std::vector<float> &k,
                             const std::vector<float> &v, float scale) {
  const int64_t W = c.width, Q = c.queries, K = c.keys, H = c.heads;
  std::vector<float> out(static_cast<size_t>(W * H * Q));
  std::vector<double> p(static_cast<size_t>(K));
  for (int64_t h = 0; h < H; ++h) {
    for (int64_t i = 0; i < Q; ++i) {
      double top = -std::numeric_limits<double>::infinity();
      for (int64_t j = 0; j < K; ++j) {
        double s = -std::numeric_limits<double>::infinity();
        if (!c.mask || visible(i, j)) {
          s = 0.0;
          for (int64_t d = 0; d < W; ++d) s += double(q[(h * Q + i) * W + d]) * k[(h * K + j) * W + d];
          s *= scale;
        }
        p[j] = s;
        top = std::max(top, s);
      }
      double sum = 0.0;
      for (double &x : p) sum += (x = std::exp(x - top));
      for (int64_t d = 0; d < W; ++d) {
        double acc = 0.0;
        for (int64_t j = 0; j < K; ++j) acc += p[j] * v[(h * K + j) * W + d];
        out[(i * H + h) * W + d] = static_cast<float>(acc / sum);
      }
    }
  }
  return out;
}

TEST(FlashAttention, TiledAndOneRowFormsMatchTheReferenceWithTheSameBitsOnAnyThreadCount) {
  const Case cases[] = {
      {"415 frames of 8 heads of 48", 415, 415, 8, 48, false, GGML_TYPE_F32},
      {"one tile and one row", 65, 65, 3, 16, false, GGML_TYPE_F32},
      {"two whole tiles per head", 128, 128, 2, 32, false, GGML_TYPE_F32},
      {"a last key block of whole vectors, shorter than a tile", 112, 112, 2, 32, false, GGML_TYPE_F32},
      {"one head, fewer tiles than workers", 100, 100, 1, 16, false, GGML_TYPE_F32},
      {"mask skipping key tiles, fewer keys than queries", 200, 150, 4, 64, true, GGML_TYPE_F32},
      {"F16 keys and values", 300, 300, 5, 48, false, GGML_TYPE_F16},
      {"heads of 36 (one-row form)", 150, 150, 3, 36, false, GGML_TYPE_F32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.width));
    const Inputs in = inputs(c, 1);
    const std::vector<float> &q = in.q, &k = in.k, &v = in.v, &mask = in.mask;
    const std::vector<float> want = reference(c, q, k, v, scale);
    std::vector<float> first;
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      GraphRun run;
      ggml_tensor *tq = run.input_f32(q, {c.width, c.queries, c.heads});
      const std::vector<int64_t> kv_ne = {c.width, c.keys, c.heads};
      ggml_tensor *tk = c.kv == GGML_TYPE_F16 ? run.input_f16(k, kv_ne) : run.input_f32(k, kv_ne);
      ggml_tensor *tv = c.kv == GGML_TYPE_F16 ? run.input_f16(v, kv_ne) : run.input_f32(v, kv_ne);
      ggml_tensor *tm = c.mask ? run.input_f16(mask, {c.keys, c.queries}) : nullptr;
      ggml_tensor *out = ggml_flash_attn_ext(run.ctx(), tq, tk, tv, tm, scale, 0.0f, 0.0f);
      ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
      ASSERT_TRUE(run.compute({out}, threads));
      const std::vector<float> got = run.read(out);
      expect_close(got, want, 2e-5, "attention");
      if (first.empty()) {
        first = got;
      } else {
        ASSERT_EQ(got.size(), first.size());
        EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0) << "bits differ from 1 thread";
      }
    }
  }
}

// Keys given as F32 laid out transposed ([keys, width] per head behind a [width, keys,
// heads] view, rows padded to whole vectors of 16 or not) give the very bits of the
// same keys given plainly, as F32 or F16 (with F32 values of the same values beside
// the transposed keys), on 1 and 8 threads.
TEST(FlashAttention, KeysLaidOutTransposedGiveTheBitsOfPlainKeys) {
  struct Transposed {
    Case c;
    bool padded;
  };
  const Transposed cases[] = {
      {{"415 frames of 8 heads of 48, padded rows", 415, 415, 8, 48, false, GGML_TYPE_F32}, true},
      {{"415 frames, rows ending at the last key", 415, 415, 8, 48, false, GGML_TYPE_F32}, false},
      {{"a last key block of whole vectors", 112, 112, 2, 32, false, GGML_TYPE_F32}, false},
      {{"mask skipping key tiles, fewer keys than queries", 200, 150, 4, 64, true, GGML_TYPE_F32}, true},
      {{"F16 keys and values, padded rows", 300, 300, 5, 48, false, GGML_TYPE_F16}, true},
  };
  for (const Transposed &t : cases) {
    const Case &c = t.c;
    SCOPED_TRACE(c.name);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.width));
    const Inputs in = inputs(c, 4);
    const std::vector<float> &q = in.q, &k = in.k, &v = in.v, &mask = in.mask;
    for (int threads : {1, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      std::vector<float> outs[2];
      for (int transposed = 0; transposed < 2; ++transposed) {
        GraphRun run;
        ggml_context *ctx = run.ctx();
        ggml_tensor *tq = run.input_f32(q, {c.width, c.queries, c.heads});
        const std::vector<int64_t> kv_ne = {c.width, c.keys, c.heads};
        ggml_tensor *tk, *tv;
        if (transposed) {
          tv = run.input_f32(v, kv_ne);
          ggml_tensor *kt = ggml_cont(ctx, ggml_permute(ctx, run.input_f32(k, kv_ne), 1, 0, 2, 3));
          const int64_t rows = (c.keys + 15) / 16 * 16;
          if (t.padded && rows > c.keys) kt = ggml_pad(ctx, kt, int(rows - c.keys), 0, 0, 0);
          tk = ggml_permute(ctx, ggml_view_3d(ctx, kt, c.keys, c.width, c.heads, kt->nb[1], kt->nb[2], 0), 1, 0, 2,
                            3);
        } else {
          tk = c.kv == GGML_TYPE_F16 ? run.input_f16(k, kv_ne) : run.input_f32(k, kv_ne);
          tv = c.kv == GGML_TYPE_F16 ? run.input_f16(v, kv_ne) : run.input_f32(v, kv_ne);
        }
        ggml_tensor *tm = c.mask ? run.input_f16(mask, {c.keys, c.queries}) : nullptr;
        ggml_tensor *out = ggml_flash_attn_ext(ctx, tq, tk, tv, tm, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        ASSERT_TRUE(run.compute({out}, threads));
        outs[transposed] = run.read(out);
      }
      ASSERT_EQ(outs[0].size(), outs[1].size());
      EXPECT_EQ(std::memcmp(outs[0].data(), outs[1].data(), outs[0].size() * sizeof(float)), 0)
          << "transposed keys' bits differ";
    }
  }
}

// The one-row form (fewer than 64 queries) over F16 keys, values and mask, computed
// sixteen query rows at a time, against the same form row by row: every output keeps
// its bits, on any thread count. Masks of position-score-like values (whose maxima
// move as the keys are walked), keys hidden from some queries (-inf) or from all of a
// group, queries that fill no group or leave a group short at a head's end, and scores
// far enough apart that their exponentials leave the fast range.
TEST(FlashAttention, OneRowFormInGroupsOfSixteenQueriesKeepsTheBitsOfTheRowByRowForm) {
  struct RowCase {
    const char *name;
    int64_t queries, keys, heads, width;
    float spread;     // mask values lie in [-spread, spread]
    int hidden;       // 0 none, 1 key j hidden from query i when (i + j) % 7 == 0, 2 keys 3 .. 9 from all
  };
  const RowCase cases[] = {
      {"49 queries of 8 heads over 609 keys", 49, 609, 8, 64, 4.0f, 0},
      {"one query (row by row either way)", 1, 300, 2, 64, 4.0f, 0},
      {"8 queries", 8, 300, 2, 64, 4.0f, 0},
      {"13 queries, some keys hidden", 13, 257, 3, 64, 2.0f, 1},
      {"63 queries, keys hidden from every query", 63, 120, 2, 128, 4.0f, 2},
      {"heads of 128 (a scale that rounds the scores)", 20, 120, 2, 128, 4.0f, 0},
      {"scores 200 apart", 20, 64, 2, 64, 200.0f, 0},
      {"a single key", 17, 1, 4, 64, 1.0f, 0},
  };
  for (const RowCase &c : cases) {
    SCOPED_TRACE(c.name);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.width));
    const std::vector<float> q = values(static_cast<size_t>(c.width * c.queries * c.heads), 11);
    const std::vector<float> k = as_f16(values(static_cast<size_t>(c.width * c.keys * c.heads), 12));
    const std::vector<float> v = as_f16(values(static_cast<size_t>(c.width * c.keys * c.heads), 13));
    std::vector<float> mask = values(static_cast<size_t>(c.keys * c.queries * c.heads), 14);
    for (int64_t h = 0; h < c.heads; ++h)
      for (int64_t i = 0; i < c.queries; ++i)
        for (int64_t j = 0; j < c.keys; ++j) {
          float &m = mask[(h * c.queries + i) * c.keys + j];
          m *= c.spread;
          if ((c.hidden == 1 && (i + j) % 7 == 0) || (c.hidden == 2 && j >= 3 && j <= 9))
            m = -std::numeric_limits<float>::infinity();
        }
    std::vector<float> by_row;
    for (int grouped : {0, 1}) {
      for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(std::string(grouped ? "groups of sixteen, " : "row by row, ") + std::to_string(threads) +
                     " threads");
        ggml_cpu_set_attention_rows(grouped);
        GraphRun run;
        ggml_tensor *tq = run.input_f32(q, {c.width, c.queries, c.heads});
        ggml_tensor *tk = run.input_f16(k, {c.width, c.keys, c.heads});
        ggml_tensor *tv = run.input_f16(v, {c.width, c.keys, c.heads});
        ggml_tensor *tm = run.input_f16(mask, {c.keys, c.queries, c.heads});
        ggml_tensor *out = ggml_flash_attn_ext(run.ctx(), tq, tk, tv, tm, scale, 0.0f, 0.0f);
        const bool ok = run.compute({out}, threads);
        ggml_cpu_set_attention_rows(1);
        ASSERT_TRUE(ok);
        const std::vector<float> got = run.read(out);
        if (by_row.empty()) {
          by_row = got;
          continue;
        }
        ASSERT_EQ(got.size(), by_row.size());
        size_t differ = 0;
        for (size_t i = 0; i < got.size(); ++i)
          differ += std::memcmp(&got[i], &by_row[i], sizeof(float)) != 0 ? 1 : 0;
        EXPECT_EQ(differ, 0u) << "of " << got.size() << " values differ from the row-by-row form on 1 thread";
      }
    }
  }
}

}  // namespace
}  // namespace blocks_test
