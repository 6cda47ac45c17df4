// Decoder-only layer helpers against the float64 reference of tools/reference/causal_lm_ref.py.
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cmath>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include "blocks/causal_lm.h"
#include "blocks/causal_lm_load.h"
#include "run/lm_decode.h"
#include "graph_helper.h"
#include "support/log_capture.h"

namespace {

using blocks_test::Array;
using blocks_test::expect_close;
using blocks_test::GraphRun;
using namespace sonaro::causal_lm;

// Queries are 4 heads of 4, 16 values wide; keys and values have 2 heads and are 8 wide, so each
// key/value head serves two query heads.
constexpr int kHidden = 16, kHeads = 4, kKvHeads = 2, kHead = 4;

const std::map<std::string, Array>& fixture() {
  // The file is read on first use and then shared by the tests of the process. They must treat it
  // as read-only.
  static const auto f = blocks_test::load_fixture("causal_lm.bin");
  return f;
}
// at() throws on an unknown name, so a misspelt key fails the test instead of comparing against an
// empty array.
const Array& fx(const std::string& k) { return fixture().at(k); }

LayerParams params() {
  LayerParams p;
  p.n_head = kHeads;
  p.n_head_kv = kKvHeads;
  p.head_dim = kHead;
  p.n_ctx_orig = 4096;
  p.rms_norm_eps = 1e-6f;
  p.rope_theta = 10000.0f;
  return p;
}

// The weights belong to the given run, so each new GraphRun loads them again while a KvCache lives
// on across runs. With optional unset, the Q and K norms and the FFN input scale keep their
// defaults, and the results are compared with the "plain" fixtures instead of the "normed" ones.
LayerWeights load(GraphRun& run, bool optional) {
  auto g = [&](const char* k) { return run.weight(fx(std::string("w.") + k)); };
  LayerWeights w;
  w.attn_norm = g("attn_norm"), w.ffn_norm = g("ffn_norm");
  w.wq = g("wq"), w.wk = g("wk"), w.wv = g("wv"), w.wo = g("wo");
  w.gate_up = g("gate_up"), w.down = g("down");
  if (optional) w.q_norm = g("q_norm"), w.k_norm = g("k_norm"), w.ffn_in_scale = g("ffn_in_scale");
  return w;
}

// Rows [first, first + n) of a (T, hidden) fixture array.
std::vector<float> rows(const Array& a, int first, int n) {
  return std::vector<float>(a.data.begin() + first * kHidden, a.data.begin() + (first + n) * kHidden);
}

// One mask row per entry of last_open, whose value is the last visible column, itself included.
// With n_kv 8 and an entry of 2, columns 0 to 2 are 0 and columns 3 to 7 are minus infinity.
std::vector<float> mask_open_to(int n_kv, const std::vector<int>& last_open) {
  std::vector<float> m;
  for (int last : last_open)
    for (int c = 0; c < n_kv; ++c) m.push_back(c <= last ? 0.0f : -INFINITY);
  return m;
}

// [t, t] mask: row r sees columns 0 .. r.
std::vector<float> causal_mask(int t) {
  std::vector<float> m;
  for (int r = 0; r < t; ++r)
    for (int c = 0; c < t; ++c) m.push_back(c <= r ? 0.0f : -INFINITY);
  return m;
}

std::vector<int32_t> iota(int first, int n) {
  std::vector<int32_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = first + i;
  return v;
}

std::vector<int64_t> iota64(int first, int n) {
  std::vector<int64_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = first + i;
  return v;
}

// Declared ahead of any Cache in a test, so that reverse destruction order frees the cache's
// buffer before the backend.
struct Backend {
  ggml_backend_t b = ggml_backend_cpu_init();
  ~Backend() { ggml_backend_free(b); }
};

// Frees the cache on every way out of a test, including the early return of a failed ASSERT.
// Freeing an empty cache does nothing, so a test may also free it by hand.
struct Cache {
  KvCache c;
  ~Cache() { kv_free(c); }
};

// One way of running the layer: flash or explicit attention, with or without the optional weights,
// and the cache type, 0 for F32 and 1 for F16. The tolerance goes with the cache type, because
// half floats keep only about three decimal digits of the stored keys and values.
struct Variant {
  bool flash, optional;
  int kv_type;
  double tol;
};

const Variant kVariants[] = {
    {false, false, 0, 1e-5}, {true, false, 0, 1e-5}, {false, true, 0, 1e-5}, {true, true, 0, 1e-5},
    {false, true, 1, 5e-3},  {true, true, 1, 5e-3},
};

std::string name(const Variant& v) {
  return std::string(v.flash ? "flash" : "explicit") + (v.optional ? ", with Q/K norms" : "") +
         (v.kv_type ? ", F16 cache" : ", F32 cache");
}

// The tests work on layer 1 of 2, so that a wrong layer offset into the cache would show; at layer
// 0 the offset is zero. The prefill length of 6 leaves two of the 8 rows free for later tokens.
constexpr int kLayers = 2, kLayer = 1, kCtx = 8, kT = 6;

TEST(CausalLmLayer, PrefillMatchesReferenceAndLastRowOnlyKeepsTheLastRow) {
  Backend be;
  for (const auto& v : kVariants) {
    for (bool last_only : {false, true}) {
      SCOPED_TRACE(name(v) + (last_only ? ", last row only" : ""));
      Cache cache;
      // A fresh cache for each combination keeps rows written by one variant from hiding a fault
      // in the next.
      ASSERT_TRUE(kv_init(cache.c, be.b, kCtx, kHead, kKvHeads, kLayers, v.kv_type));
      GraphRun run;
      LayerWeights w = load(run, v.optional);
      const std::vector<float> mask = causal_mask(kT);
      PrefillOptions o;
      o.flash = v.flash;
      o.last_row_only = last_only;
      ggml_tensor* out = block_prefill(run.ctx(), run.graph(), run.input_f32(rows(fx("x.a"), 0, kT), {kHidden, kT}),
                                       w, params(), cache.c, kLayer, kT, run.input_f16(mask, {kT, kT}),
                                       run.input_i32(iota(0, kT), {kT}), o);
      ASSERT_NE(out, nullptr);
      ASSERT_TRUE(run.compute({out}));
      // The reference has no separate last-row output. The short form must equal row 5 of the full
      // result, although all six tokens still go through attention.
      const Array& want = fx(v.optional ? "normed.a" : "plain.a");
      expect_close(run.read(out), last_only ? rows(want, kT - 1, 1) : rows(want, 0, kT), v.tol, "prefill");
    }
  }
}

// The full-sequence form attends in both directions: its last row sees what the last
// row of a causal prefill sees. With the multipliers set it agrees with the cached
// forms, and a residual multiplier of 0 leaves the input as it is.
TEST(CausalLmLayer, FullPassAgreesWithThePrefillAndTakesTheMultipliers) {
  Backend be;
  for (const auto& v : kVariants) {
    // The full pass uses no cache, so the F16 variants would only repeat the F32 ones.
    if (v.kv_type != 0) continue;
    SCOPED_TRACE(name(v));
    struct Scales {
      float attn, residual;
    };
    // An attention scale of 0 selects the normal scaling, as the comparison with the reference
    // below shows. The second pair, 0.3 and 0.5, has no reference values, so there the two forms
    // are only held against each other.
    for (const Scales sc : {Scales{0.0f, 1.0f}, Scales{0.3f, 0.5f}}) {
      LayerParams p = params();
      p.attn_scale = sc.attn;
      p.residual_scale = sc.residual;
      Cache cache;
      ASSERT_TRUE(kv_init(cache.c, be.b, kCtx, kHead, kKvHeads, kLayers, 0));
      GraphRun run;
      LayerWeights w = load(run, v.optional);
      const std::vector<float> x = rows(fx("x.a"), 0, kT);
      PrefillOptions o;
      o.flash = v.flash;
      o.last_row_only = true;
      ggml_tensor* prefill = block_prefill(run.ctx(), run.graph(), run.input_f32(x, {kHidden, kT}), w, p, cache.c,
                                           kLayer, kT, run.input_f16(causal_mask(kT), {kT, kT}),
                                           run.input_i32(iota(0, kT), {kT}), o);
      // block_full takes no graph because it has no cache writes to add to one. Its output joins
      // the prefill's in a single compute.
      ggml_tensor* full = block_full(run.ctx(), run.input_f32(x, {kHidden, kT}), w, p,
                                     run.input_i32(iota(0, kT), {kT}), v.flash);
      ASSERT_NE(prefill, nullptr);
      ASSERT_NE(full, nullptr);
      ASSERT_TRUE(run.compute({prefill, full}));
      const std::vector<float> all = run.read(full);
      // Only the last row can be compared. Earlier rows of the full pass also see the tokens after
      // them, which the causal mask hides from the prefill.
      expect_close(std::vector<float>(all.end() - kHidden, all.end()), run.read(prefill), 1e-5, "last row");
      if (sc.attn == 0.0f)
        expect_close(std::vector<float>(all.end() - kHidden, all.end()), rows(fx(v.optional ? "normed.a" : "plain.a"),
                                                                              kT - 1, 1), v.tol, "reference");
    }
    GraphRun run;
    LayerWeights w = load(run, v.optional);
    LayerParams p = params();
    p.residual_scale = 0.0f;
    const std::vector<float> x = rows(fx("x.a"), 0, kT);
    ggml_tensor* out = block_full(run.ctx(), run.input_f32(x, {kHidden, kT}), w, p, run.input_i32(iota(0, kT), {kT}),
                                  v.flash);
    ASSERT_TRUE(run.compute({out}));
    // The tolerance is zero on purpose: with both branches multiplied by 0 the input must come
    // back bit for bit, with no rounding allowed.
    expect_close(run.read(out), x, 0.0, "no residual");
  }
  GraphRun run;
  LayerWeights w = load(run, false);
  parlivo::test::LogCapture log;
  // Six tokens with five positions. The call has to refuse while building, with a null result and
  // a message, since nothing is computed here.
  EXPECT_EQ(block_full(run.ctx(), run.input_f32(rows(fx("x.a"), 0, kT), {kHidden, kT}), w, params(),
                       run.input_i32(iota(0, kT - 1), {kT - 1}), false),
            nullptr);
  EXPECT_TRUE(log.contains("causal_lm block_full: positions must be I32, one per token"));
}

TEST(CausalLmLayer, StepsOverTheCacheMatchReferenceTokenByToken) {
  Backend be;
  for (const auto& v : kVariants) {
    SCOPED_TRACE(name(v));
    Cache cache;
    ASSERT_TRUE(kv_init(cache.c, be.b, kCtx, kHead, kKvHeads, kLayers, v.kv_type));
    const Array& want = fx(v.optional ? "normed.a" : "plain.a");
    // Seven single-token steps share one cache but each builds its own graph, so tokens reach each
    // other only through the rows earlier steps stored. Skipping a step or changing the order
    // would leave rows unwritten that a later mask opens.
    for (int t = 0; t < 7; ++t) {
      SCOPED_TRACE("position " + std::to_string(t));
      GraphRun run;
      LayerWeights w = load(run, v.optional);
      // The value t plays three parts that have to agree: the last column the mask opens, the
      // rotary position and the cache row written. The view is always the full kCtx rows wide, and
      // the mask alone hides those not yet filled.
      ggml_tensor* out = block_step(run.ctx(), run.graph(), run.input_f32(rows(fx("x.a"), t, 1), {kHidden, 1}), w,
                                    params(), cache.c, kLayer, kCtx, run.input_f16(mask_open_to(kCtx, {t}), {kCtx, 1}),
                                    run.input_i32({t}, {1}), run.input_i64({t}, {1}), v.flash);
      ASSERT_NE(out, nullptr);
      ASSERT_TRUE(run.compute({out}));
      expect_close(run.read(out), rows(want, t, 1), v.tol, "step");
    }
  }
}

TEST(CausalLmLayer, ChunkAfterAPrefillMatchesReference) {
  Backend be;
  for (const auto& v : kVariants) {
    SCOPED_TRACE(name(v));
    Cache cache;
    ASSERT_TRUE(kv_init(cache.c, be.b, kCtx, kHead, kKvHeads, kLayers, v.kv_type));
    const Array& want = fx(v.optional ? "normed.a" : "plain.a");
    {
      // The inner scope ends the prefill's run before the chunk builds its own. The two rows it
      // wrote stay in the cache, which is all the chunk needs from it.
      GraphRun run;
      LayerWeights w = load(run, v.optional);
      PrefillOptions o;
      o.flash = v.flash;
      ggml_tensor* out = block_prefill(run.ctx(), run.graph(), run.input_f32(rows(fx("x.a"), 0, 2), {kHidden, 2}), w,
                                       params(), cache.c, kLayer, 2,
                                       run.input_f16({0, -INFINITY, 0, 0}, {2, 2}), run.input_i32({0, 1}, {2}), o);
      ASSERT_TRUE(run.compute({out}));
    }
    GraphRun run;
    LayerWeights w = load(run, v.optional);
    std::vector<ggml_fp16_t> mask(kCtx * 4);
    // Four rows with two tokens already cached: the first chunk row sees columns 0 to 2, the last
    // sees 0 to 5. The function writes half floats directly, which is why the mask goes in as raw
    // bytes and not through input_f16.
    fill_prefill_mask(mask.data(), kCtx, 4, 2);
    ggml_tensor* m = run.input_empty(GGML_TYPE_F16, {kCtx, 4});
    run.set(m, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    // Positions and cache rows both start at 2, where the prefill stopped. Starting at 0 would
    // overwrite the prompt's rows and turn the rotary angles back.
    ggml_tensor* out = block_chunk(run.ctx(), run.graph(), run.input_f32(rows(fx("x.a"), 2, 4), {kHidden, 4}), w,
                                   params(), cache.c, kLayer, 4, kCtx, m, run.input_i32(iota(2, 4), {4}),
                                   run.input_i64(iota64(2, 4), {4}), v.flash);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(run.compute({out}));
    expect_close(run.read(out), rows(want, 2, 4), v.tol, "chunk");
  }
}

// A batched cache made without clearing holds whatever its memory held: here
// every row is NaN before the prefill, and the rows past each sequence's
// position must never be read (the steps' masks close them), so the results
// equal the cleared cache's.
TEST(CausalLmLayer, BatchedPrefillAndStepKeepEachSequenceInItsOwnBlock) {
  Backend be;
  for (int kv_type : {0, 1})
    for (bool poisoned : {false, true}) {
      SCOPED_TRACE(kv_type ? "F16 cache" : "F32 cache");
      SCOPED_TRACE(poisoned ? "uncleared rows of NaN" : "cleared");
      // Both cleared and poisoned runs use the same tolerance, so leftover memory may not cost any
      // accuracy.
      const double tol = kv_type ? 5e-3 : 1e-5;
      Cache cache;
      ASSERT_TRUE(kv_init_batched(cache.c, be.b, kCtx, kHead, kKvHeads, kLayers,
                                  2, kv_type, !poisoned));
      if (poisoned)
        ggml_backend_buffer_clear(cache.c.buffer, 0xFF);
      EXPECT_STREQ(cache.c.k->name, "kv_self_k_batched");
      EXPECT_EQ(ggml_nelements(cache.c.k),
                int64_t(kCtx) * kHead * kKvHeads * kLayers * 2);
      {
        GraphRun run;
        LayerWeights w = load(run, true);
        std::vector<float> x = rows(fx("x.a"), 0, kT),
                           xb = rows(fx("x.b"), 0, kT);
        x.insert(x.end(), xb.begin(), xb.end());
        const std::vector<float> mask = causal_mask(kT);
        // Both sequences use rows 0 to 5. Indices are local to a sequence's block, and the batch
        // dimension picks the block, so no offset is added for the second one.
        std::vector<int64_t> idx = iota64(0, kT), idx_b = iota64(0, kT);
        idx.insert(idx.end(), idx_b.begin(), idx_b.end());
        // Sequence b follows a in the third dimension. One causal mask and one list of positions
        // serve both, which works because the sequences have the same length here.
        ggml_tensor *out = block_prefill_batched(
            run.ctx(), run.graph(), run.input_f32(x, {kHidden, kT, 2}), w,
            params(), cache.c, kLayer, kT, 2, run.input_f16(mask, {kT, kT}),
            run.input_i32(iota(0, kT), {kT}), run.input_i64(idx, {kT, 2}),
            true);
        ASSERT_NE(out, nullptr);
        ASSERT_TRUE(run.compute({out}));
        std::vector<float> want = rows(fx("normed.a"), 0, kT),
                           want_b = rows(fx("normed.b"), 0, kT);
        want.insert(want.end(), want_b.begin(), want_b.end());
        expect_close(run.read(out), want, tol, "batched prefill");
      }
      GraphRun run;
      LayerWeights w = load(run, true);
      std::vector<float> x = rows(fx("x.a"), kT, 1),
                         xb = rows(fx("x.b"), kT, 1);
      x.insert(x.end(), xb.begin(), xb.end());
      // A step feeds one token per sequence, so mask, position and row index each get an entry per
      // sequence. Both open columns 0 to 6 and write row 6, which leaves row 7 as the one that may
      // still hold NaN.
      ggml_tensor *out = block_step_batched(
          run.ctx(), run.graph(), run.input_f32(x, {kHidden, 2}), w, params(),
          cache.c, kLayer, kCtx, 2,
          run.input_f16(mask_open_to(kCtx, {kT, kT}), {kCtx, 1, 1, 2}),
          run.input_i32({kT, kT}, {2}), run.input_i64({kT, kT}, {1, 2}), true);
      ASSERT_NE(out, nullptr);
      ASSERT_TRUE(run.compute({out}));
      std::vector<float> want = rows(fx("normed.a"), kT, 1),
                         want_b = rows(fx("normed.b"), kT, 1);
      want.insert(want.end(), want_b.begin(), want_b.end());
      expect_close(run.read(out), want, tol, "batched step");
    }
}

TEST(CausalLmLayer, BatchedFormsNeedFlashAndBadGeometryIsRefused) {
  Backend be;
  Cache cache;
  // The shapes below fit this two-sequence cache, so that the missing flash flag is the only
  // reason left for a refusal.
  ASSERT_TRUE(kv_init_batched(cache.c, be.b, kCtx, kHead, kKvHeads, kLayers, 2, 0));
  Cache single;
  ASSERT_TRUE(kv_init(single.c, be.b, kCtx, kHead, kKvHeads, kLayers, 0));
  GraphRun run;
  LayerWeights w = load(run, false);
  parlivo::test::LogCapture log;
  ggml_tensor* x2 = run.input_f32(std::vector<float>(kHidden * 2), {kHidden, 2});
  ggml_tensor* m = run.input_empty(GGML_TYPE_F16, {kCtx, 1, 1, 2});
  ggml_tensor* pos = run.input_empty(GGML_TYPE_I32, {2});
  ggml_tensor* idx = run.input_empty(GGML_TYPE_I64, {1, 2});
  EXPECT_EQ(block_step_batched(run.ctx(), run.graph(), x2, w, params(), cache.c, 0, kCtx, 2, m, pos, idx, false),
            nullptr);
  EXPECT_TRUE(log.contains("causal_lm block_step_batched: non-flash path unsupported"));
  ggml_tensor* x3 = run.input_empty(GGML_TYPE_F32, {kHidden, 2, 2});
  EXPECT_EQ(block_prefill_batched(run.ctx(), run.graph(), x3, w, params(), cache.c, 0, 2, 2,
                                  run.input_empty(GGML_TYPE_F16, {2, 2}), pos,
                                  run.input_empty(GGML_TYPE_I64, {2, 2}), false),
            nullptr);
  EXPECT_TRUE(log.contains("causal_lm block_prefill_batched: non-flash unsupported"));
  // Refusals that would otherwise reach a ggml assertion.
  ggml_tensor* x1 = run.input_empty(GGML_TYPE_F32, {kHidden, 1});
  // These four inputs are valid for a single step on the second cache. Each case then changes one
  // thing, so a refusal can be traced to that change.
  ggml_tensor* p1 = run.input_empty(GGML_TYPE_I32, {1});
  ggml_tensor* i1 = run.input_empty(GGML_TYPE_I64, {1});
  ggml_tensor* m8 = run.input_empty(GGML_TYPE_F16, {kCtx, 1});
  struct Case {
    const char* name;
    int layer, n_kv;
    ggml_tensor* mask;
    LayerParams p;
  };
  LayerParams odd_groups = params();
  odd_groups.n_head_kv = 3;
  // The cache has layers 0 and 1 and 8 rows, so layer 2 and a view of 9 rows lie outside it. A
  // view of 7 rows does not fit a mask 8 wide, and 4 query heads cannot be shared out evenly over
  // 3 key/value heads.
  const Case cases[] = {
      {"layer beyond the cache", kLayers, kCtx, m8, params()},
      {"more rows than the cache holds", 0, kCtx + 1, run.input_empty(GGML_TYPE_F16, {kCtx + 1, 1}), params()},
      {"mask of the wrong width", 0, kCtx - 1, m8, params()},
      {"heads that do not group", 0, kCtx, m8, odd_groups},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clearing the log first makes the check for a message count for this case alone, not for one
    // left by an earlier refusal.
    log.clear();
    EXPECT_EQ(block_step(run.ctx(), run.graph(), x1, w, tc.p, single.c, tc.layer, tc.n_kv, tc.mask, p1, i1, true),
              nullptr);
    EXPECT_FALSE(log.lines().empty());
  }
}

// The size doubles from 1024 until it holds n, and the maximum then caps it. For 4097 that gives
// 8192, not the next multiple of 1024; 5000 would also reach 8192 but is held to 6000. A maximum
// of 0 gives 0.
TEST(CausalLmCache, CapacityRule) {
  const struct {
    int n, max, want;
  } cases[] = {{1, 100000, 1024},   {1025, 100000, 2048}, {4096, 100000, 4096}, {4097, 100000, 8192},
               {5000, 6000, 6000},  {3000, 8192, 4096},   {4097, 16384, 8192},  {100, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(kv_capacity(c.n, c.max), c.want) << c.n << " / " << c.max;
}

TEST(CausalLmCache, InitRefusesBadTypesAndSizesAndFreeKeepsTheGeometry) {
  Backend be;
  parlivo::test::LogCapture log;
  Cache cache;
  EXPECT_FALSE(kv_init(cache.c, be.b, 16, 4, 2, 2, 2));
  EXPECT_TRUE(log.contains("causal_lm kv_init: unsupported kv_type=2"));
  EXPECT_FALSE(kv_init_batched(cache.c, be.b, 16, 4, 2, 2, 3, 5));
  EXPECT_TRUE(log.contains("causal_lm kv_init_batched: unsupported kv_type=5"));
  // Element counts are taken in 64 bits: a product beyond 63 bits is refused, not wrapped.
  EXPECT_FALSE(kv_init(cache.c, be.b, 1 << 30, 1 << 30, 1 << 30, 1 << 10, 1));
  // None of the refused calls may leave a tensor behind, and the same cache object must still be
  // usable for the valid init that follows.
  EXPECT_EQ(cache.c.k, nullptr);
  ASSERT_TRUE(kv_init(cache.c, be.b, 16, 4, 2, 2, 1));
  EXPECT_EQ(ggml_nelements(cache.c.k), 16 * 4 * 2 * 2);
  EXPECT_EQ(cache.c.k->type, GGML_TYPE_F16);
  cache.c.n_past = 5;
  cache.c.n_past2 = 3;
  kv_free(cache.c);
  EXPECT_EQ(cache.c.k, nullptr);
  EXPECT_EQ(cache.c.n_past + cache.c.n_past2, 0);
  // Only the tensors and the two fill counts are reset. A nonzero n_ctx therefore does not mean
  // that the cache holds memory; test the buffer or tensor pointer for that.
  EXPECT_EQ(cache.c.n_ctx, 16);
  kv_free(cache.c);  // harmless when empty
}

// A run's cache has exactly the positions it asked for (a bigger one from an earlier
// run is replaced, not kept resident), starts cleared, and the other path's cache is
// freed so that the single and the batched caches never live together.
TEST(CausalLmCache, EachRunGetsAClearedCacheOfItsSizeAndTheOtherPathsIsFreed) {
  Backend be;
  Cache single, batched;
  const int head = 4, kvh = 2, layers = 2;
  // Reads both tensors as floats, so it holds for F32 caches only. The fill with ones below makes
  // the same assumption, and takes k and v to be of equal size.
  auto all_zero = [](const KvCache& c) {
    for (ggml_tensor* t : {c.k, c.v}) {
      std::vector<float> got(size_t(ggml_nelements(t)));
      ggml_backend_tensor_get(t, got.data(), 0, got.size() * sizeof(float));
      for (float x : got)
        if (x != 0.0f) return false;
    }
    return true;
  };
  auto dirty = [](const KvCache& c) {
    const std::vector<float> ones(size_t(ggml_nelements(c.k)), 1.0f);
    ggml_backend_tensor_set(c.k, ones.data(), 0, ones.size() * sizeof(float));
    ggml_backend_tensor_set(c.v, ones.data(), 0, ones.size() * sizeof(float));
  };
  // Starts far larger than any size asked for later, so a cache that is merely big enough would be
  // noticed as not replaced.
  ASSERT_TRUE(kv_reserve(single.c, be.b, 2048, head, kvh, layers, 0));
  EXPECT_EQ(single.c.n_ctx, 2048);
  EXPECT_EQ(ggml_nelements(single.c.k), int64_t(2048) * head * kvh * layers);
  // What a cache made afresh for a size holds: a cache of another size kept resident
  // would hold more. (A replaced buffer may come back at the freed one's address, so
  // addresses tell only that a buffer was kept.)
  auto fresh_bytes = [&](int32_t size) {
    Cache fresh;
    EXPECT_TRUE(kv_init(fresh.c, be.b, size, head, kvh, layers, 0));
    return ggml_backend_buffer_get_size(fresh.c.buffer);
  };
  struct Case {
    int32_t size;
    bool same_buffer;
  } cases[] = {{64, false}, {64, true}, {128, false}, {64, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Filling with ones and setting n_past makes the reset visible even where the buffer is
    // reused; otherwise a cache still zero from its creation would pass.
    dirty(single.c);
    const ggml_backend_buffer_t before = single.c.buffer;
    single.c.n_past = 9;
    // The key/value head count comes before the head width here, the reverse of kv_init and
    // kv_reserve. The element count checked below is the same product either way, so it would not
    // reveal a swap.
    ASSERT_TRUE(sonaro::lm_decode::ensure_cache(single.c, be.b, c.size, kvh, head, layers, 1));
    EXPECT_EQ(single.c.n_ctx, c.size);
    EXPECT_EQ(single.c.n_past, 0);
    EXPECT_EQ(ggml_nelements(single.c.k), int64_t(c.size) * head * kvh * layers);
    // The byte size is compared with a newly made cache because buffer sizes may include padding
    // that the element count does not show.
    EXPECT_EQ(ggml_backend_buffer_get_size(single.c.buffer), fresh_bytes(c.size));
    if (c.same_buffer) {
      EXPECT_EQ(single.c.buffer, before);
    }
    EXPECT_TRUE(all_zero(single.c));
  }
  int32_t seqs = 0, size = 0;
  // The last argument names the other path's cache, which must be gone once this call returns. The
  // mirrored call below does the same to the batched one.
  ASSERT_TRUE(sonaro::lm_decode::ensure_batched_cache(batched.c, seqs, size, be.b, 64, 3, kvh, head, layers, 1,
                                                      &single.c));
  EXPECT_EQ(single.c.buffer, nullptr);
  EXPECT_EQ(batched.c.n_seq, 3);
  EXPECT_TRUE(all_zero(batched.c));
  ASSERT_TRUE(sonaro::lm_decode::ensure_cache(single.c, be.b, 64, kvh, head, layers, 1, &batched.c));
  EXPECT_EQ(batched.c.buffer, nullptr);
  EXPECT_TRUE(all_zero(single.c));
}

// Clearing hands whole pages back instead of writing them; every byte still reads as
// zero afterwards, the partial pages at either end of the buffer included, and the
// buffer stays usable.
TEST(CausalLmCache, ClearZeroesEveryByteOfBuffersOfAnySize) {
  Backend be;
#if defined(_WIN32)
  const size_t page = 4096;
#else
  // The page size is asked from the system because it differs between machines, and the sizes
  // below are built around its boundaries.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
#endif
  // Less than a page, one byte short of a page, just over one, several pages with a tail, and a
  // large whole number of pages. Between them they cover buffers with no full page inside and
  // buffers with partial pages to be zeroed by hand.
  for (size_t size : {size_t(100), page - 1, page + 3, 5 * page + 17, 64 * page}) {
    SCOPED_TRACE(size);
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(be.b), size);
    ASSERT_NE(buffer, nullptr);
    auto *base = static_cast<unsigned char *>(ggml_backend_buffer_get_base(buffer));
    // The second round writes to the memory again after it was cleared, so pages that were handed
    // back must still take new data and clear once more.
    for (int round = 0; round < 2; ++round) {
      std::memset(base, 0xab, size);
      sonaro::causal_lm::kv_clear(buffer);
      // Counting first gives one failure per round instead of one for every byte that was left.
      size_t nonzero = 0;
      for (size_t i = 0; i < size; ++i) nonzero += base[i] != 0;
      EXPECT_EQ(nonzero, 0u) << "round " << round;
    }
    ggml_backend_buffer_free(buffer);
  }
  // A batched cache reused at the same geometry comes back cleared as well.
  Cache batched;
  int32_t seqs = 0, made = 0;
  ASSERT_TRUE(sonaro::lm_decode::ensure_batched_cache(batched.c, seqs, made, be.b, 256, 3, 2, 64, 2, 1));
  const std::vector<float> ones(size_t(ggml_nelements(batched.c.k)), 1.0f);
  ggml_backend_tensor_set(batched.c.v, ones.data(), 0, ones.size() * sizeof(float));
  const ggml_backend_buffer_t before = batched.c.buffer;
  // The arguments are exactly those of the first call, so the buffer has to be kept and only its
  // contents reset.
  ASSERT_TRUE(sonaro::lm_decode::ensure_batched_cache(batched.c, seqs, made, be.b, 256, 3, 2, 64, 2, 1));
  EXPECT_EQ(batched.c.buffer, before);
  // Starts at ones, so the zeros compared below can come only from the cache itself.
  std::vector<float> got(ones.size(), 1.0f);
  ggml_backend_tensor_get(batched.c.v, got.data(), 0, got.size() * sizeof(float));
  EXPECT_EQ(got, std::vector<float>(ones.size(), 0.0f));
}

// Growing is more than copying the start of the buffer. Layers lie one after another, each n_ctx
// rows long, so layer 1 moves from float 2048 to float 8192 when the rows, 2 floats each, go from
// 1024 to 4096.
TEST(CausalLmCache, GrowCopiesTheUsedRowsOfEveryLayer) {
  Backend be;
  Cache cache;
  const int head = 2, kvh = 1, layers = 2, row = head * kvh;
  ASSERT_TRUE(kv_init(cache.c, be.b, 1024, head, kvh, layers, 0));
  std::vector<float> values(size_t(1024) * row * layers);
  // Counting from 1 makes every element distinct and nonzero, and V gets the negated values. A row
  // from the wrong layer, an uncopied row and a swap of K and V each show up as a different wrong
  // number.
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i + 1);
  ggml_backend_tensor_set(cache.c.k, values.data(), 0, values.size() * 4);
  for (auto& x : values) x = -x;
  ggml_backend_tensor_set(cache.c.v, values.data(), 0, values.size() * 4);
  // All 1024 old rows hold data but only 700 count as used, so rows 700 to 1023 must come out as
  // zero, not as their old contents.
  cache.c.n_past = 700;
  cache.c.n_past2 = 9;
  // A refused grow returns false and leaves the cache usable, which the successful call right
  // after relies on.
  EXPECT_FALSE(kv_grow(cache.c, be.b, 1024, head, kvh, layers));  // not larger: nothing happens
  ASSERT_TRUE(kv_grow(cache.c, be.b, 4096, head, kvh, layers));
  EXPECT_EQ(cache.c.n_ctx, 4096);
  EXPECT_EQ(cache.c.n_past, 700);
  EXPECT_EQ(cache.c.n_past2, 9);
  std::vector<float> k(size_t(4096) * row * layers), v(k.size());
  ggml_backend_tensor_get(cache.c.k, k.data(), 0, k.size() * 4);
  ggml_backend_tensor_get(cache.c.v, v.data(), 0, v.size() * 4);
  for (int l = 0; l < layers; ++l) {
    for (int r = 0; r < 4096; ++r) {
      for (int e = 0; e < row; ++e) {
        // The same layer, row and element are found with a stride of 4096 rows in the new cache
        // and 1024 in the old. Row 0 of layer 1 is float 8192 now and was float 2048, so it must
        // hold 2049.
        const size_t at = (size_t(l) * 4096 + r) * row + e;
        const float old = float((size_t(l) * 1024 + r) * row + e + 1);
        // Fatal checks stop at the first wrong element; with 16384 of them, a shifted layer would
        // otherwise flood the output.
        ASSERT_EQ(k[at], r < 700 ? old : 0.0f) << "layer " << l << " row " << r;
        ASSERT_EQ(v[at], r < 700 ? -old : 0.0f) << "layer " << l << " row " << r;
      }
    }
  }
}

TEST(CausalLmPrefill, ChunkSizeSwitch) {
  // Both ends of the range count as valid. A value out of range, or one with anything but digits
  // such as "12x", falls back to 2048 with a warning, while an unset variable gives the default
  // silently.
  const struct {
    const char* value;
    int want;
    bool warns;
  } cases[] = {{nullptr, 2048, false}, {"", 2048, false},     {"512", 512, false}, {"32768", 32768, false},
               {"0", 2048, true},      {"40000", 2048, true}, {"word", 2048, true}, {"-3", 2048, true},
               {"12x", 2048, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The variable changes between cases in one process, so prefill_chunk_size has to read it at
    // every call and may not remember its first answer.
    c.value ? setenv("SONARO_PREFILL_CHUNK", c.value, 1) : unsetenv("SONARO_PREFILL_CHUNK");
    parlivo::test::LogCapture log;
    EXPECT_EQ(prefill_chunk_size(), c.want);
    EXPECT_EQ(log.contains("out of range (1..32768) — using 2048"), c.warns) << log.dump();
  }
  // Later tests in this process would otherwise run with the last, invalid value.
  unsetenv("SONARO_PREFILL_CHUNK");
}

// With two cached tokens and a chunk of three, row 0 opens columns 0 to 2 and row 2 opens 0 to 4;
// columns 5 to 7 stay closed in every row.
TEST(CausalLmPrefill, MaskOpensThePastAndEachRowsOwnPrefix) {
  std::vector<ggml_fp16_t> m(8 * 3);
  fill_prefill_mask(m.data(), 8, 3, 2);
  for (int j = 0; j < 3; ++j)
    for (int c = 0; c < 8; ++c) {
      const float want = c <= 2 + j ? 0.0f : -INFINITY;
      EXPECT_EQ(ggml_fp16_to_fp32(m[j * 8 + c]), want) << "row " << j << " column " << c;
    }
  parlivo::test::LogCapture log;
  // Two cached tokens and three new ones need 5 columns, but only 4 exist. The buffer starts at 7,
  // a value the mask never contains, so an untouched buffer can be told from a partly filled one.
  std::vector<ggml_fp16_t> small(4 * 3, ggml_fp32_to_fp16(7.0f));
  fill_prefill_mask(small.data(), 4, 3, 2);
  EXPECT_TRUE(log.contains("causal_lm prefill mask: bad geometry (max_n_kv=4 T_chunk=3 n_past=2)"));
  for (auto h : small) EXPECT_EQ(ggml_fp16_to_fp32(h), 7.0f);
}

}  // namespace

namespace {

// Gate and up weights of `layers` layers in one backend buffer, created in the given order.
struct GateUpWeights {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  std::vector<GateUpEntry> entries;
  std::vector<ggml_tensor*> slots;
  // The creation order decides whether the weights are adjacent, because the backend lays tensors
  // out in the order they were created. Each one takes 16 * 12 * 4 = 768 bytes. The context has
  // room for 16 tensors, enough for 8 layers.
  GateUpWeights(ggml_backend_t be, int layers, bool up_first, ggml_type up_type = GGML_TYPE_F32) {
    ggml_init_params p = {ggml_tensor_overhead() * 16, nullptr, true};
    ctx = ggml_init(p);
    // Sized before the loop because each entry keeps a pointer to its slot; growing the vector
    // afterwards would leave those pointers dangling. For the same reason an object of this type
    // must not be copied.
    slots.resize(layers);
    for (int l = 0; l < layers; ++l) {
      GateUpEntry e;
      if (up_first) e.up = ggml_new_tensor_2d(ctx, up_type, 16, 12);
      e.gate = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 12);
      if (!up_first) e.up = ggml_new_tensor_2d(ctx, up_type, 16, 12);
      e.slot = &slots[l];
      entries.push_back(e);
    }
    // The context was made without data memory, so the tensors have no storage until this call,
    // and values can be set only after it.
    buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    for (int l = 0; l < layers; ++l) {
      std::vector<float> g(16 * 12), u(16 * 12);
      // Gate values are positive and up values negative, and layers are 1000 apart while a weight
      // has only 192 elements, so no two layers share a range.
      for (size_t i = 0; i < g.size(); ++i) g[i] = float(l * 1000 + i), u[i] = -float(l * 1000 + i);
      ggml_backend_tensor_set(entries[l].gate, g.data(), 0, g.size() * 4);
      // The float data would not fit an F16 tensor's size. The F16 variant serves only the type
      // mismatch case, which never reads its values.
      if (up_type == GGML_TYPE_F32) ggml_backend_tensor_set(entries[l].up, u.data(), 0, u.size() * 4);
    }
  }
  ~GateUpWeights() {
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
  }
};

// A fused weight is 16 x 24 with the gate's 12 rows first, so the up values begin at element 192.
// The same check serves aliased and copied weights, since users of the slot must not notice the
// difference.
void expect_fused_values(const GateUpWeights& w) {
  for (size_t l = 0; l < w.slots.size(); ++l) {
    std::vector<float> f(16 * 24);
    ggml_backend_tensor_get(w.slots[l], f.data(), 0, f.size() * 4);
    for (size_t i = 0; i < 16 * 12; ++i) {
      ASSERT_EQ(f[i], float(l * 1000 + i));
      ASSERT_EQ(f[16 * 12 + i], -float(l * 1000 + i));
    }
  }
}

TEST(CausalLmGateUp, AdjacentWeightsAliasAndTheSwitchForcesCopies) {
  Backend be;
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "aliasing disabled" : "aliasing allowed");
    // The variable is set before packing, and each round uses its own weights and storage, so
    // neither round sees the other's slots.
    disabled ? setenv("SONARO_NO_GATE_UP_ALIAS", "1", 1) : unsetenv("SONARO_NO_GATE_UP_ALIAS");
    GateUpWeights w(be.b, 2, false);
    GateUpStorage storage;
    parlivo::test::LogCapture log;
    ASSERT_EQ(pack_gate_up(be.b, 16, 12, w.entries, storage, "lm"), 0) << log.dump();
    ASSERT_NE(w.slots[0], nullptr);
    EXPECT_EQ(w.slots[0]->ne[1], 24);
    // Sharing the gate's address is what tells an alias from a copy. It works only because up
    // starts right where gate ends, which makes the two already one tensor in memory.
    EXPECT_EQ(w.slots[0]->data == w.entries[0].gate->data, !disabled);
    if (disabled) {
      EXPECT_TRUE(log.contains("lm: gate+up packed by copying (2 blocks; disabled by SONARO_NO_GATE_UP_ALIAS x2)"))
          << log.dump();
    } else {
      EXPECT_TRUE(log.contains("lm: gate+up aliased for 2/2 blocks (0.0 MiB not duplicated)")) << log.dump();
      // With every block aliased there is nothing to copy, so no second buffer may be allocated.
      EXPECT_EQ(storage.buffer, nullptr);
    }
    // The values are read before the release, because copied weights live in the storage's buffer.
    expect_fused_values(w);
    storage.release();
    storage.release();  // harmless when empty
  }
  unsetenv("SONARO_NO_GATE_UP_ALIAS");
}

TEST(CausalLmGateUp, UpBeforeGateIsCopiedWithItsReason) {
  Backend be;
  // The two weights touch here as well, but in the wrong order: the fused tensor needs gate first,
  // so an alias would swap the halves. A copy puts them right, and the log gives the reason.
  GateUpWeights w(be.b, 1, true);
  GateUpStorage storage;
  parlivo::test::LogCapture log;
  ASSERT_EQ(pack_gate_up(be.b, 16, 12, w.entries, storage, "lm"), 0);
  EXPECT_TRUE(log.contains("lm: gate+up packed by copying (1 blocks; up does not follow gate x1)")) << log.dump();
  expect_fused_values(w);
  storage.release();
}

TEST(CausalLmGateUp, InconsistentWeightsAreRefusedWithStatus4) {
  Backend be;
  GateUpWeights w(be.b, 1, false);
  GateUpWeights mixed(be.b, 1, false, GGML_TYPE_F16);
  // A copy of the entries, so that clearing one member leaves the valid set intact for the other
  // cases.
  std::vector<GateUpEntry> null_member = w.entries;
  null_member[0].up = nullptr;
  struct Case {
    const char* name;
    int hidden, inter;
    std::vector<GateUpEntry> entries;
    const char* text;
  };
  // Each case breaks one condition. In the last, 16 * (10 + 10) * 4 = 1280 bytes are expected
  // while the two tensors hold 768 each. The types are printed as ggml numbers, 0 for F32 and 1
  // for F16.
  const Case cases[] = {
      {"no hidden width", 0, 12, w.entries, "lm: pack_gate_up invalid args (hidden=0 intermediate=12 n=1)"},
      {"no entries", 16, 12, {}, "lm: pack_gate_up invalid args (hidden=16 intermediate=12 n=0)"},
      {"null member", 16, 12, null_member, "lm: pack_gate_up entry 0 has null member"},
      {"type mismatch", 16, 12, mixed.entries, "lm: pack_gate_up entry 0 gate/up type mismatch (0 vs 1)"},
      {"size mismatch", 16, 10, w.entries, "lm: pack_gate_up entry 0 size mismatch (1280 vs 768 + 768)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateUpStorage storage;
    parlivo::test::LogCapture log;
    // The return value is 4 in every case, so only the message tells the causes apart, and callers
    // can rely on the code alone to detect bad weights.
    EXPECT_EQ(pack_gate_up(be.b, c.hidden, c.inter, c.entries, storage, "lm"), 4);
    EXPECT_TRUE(log.contains(c.text)) << log.dump();
    storage.release();
  }
}

}  // namespace

namespace {

// A weights context holding two decoder layers under "dec.blocks.%d" (F32 throughout;
// `with_qk_norm` adds the per-head norms); `edit` changes the tensor list first.
struct LayerFile {
  ggml_context* ctx = nullptr;
  using List = std::vector<std::pair<std::string, std::vector<int64_t>>>;
  explicit LayerFile(bool with_qk_norm, const std::function<void(List&, std::string&)>& edit = nullptr) {
    // Shapes are given as input width, then output width, so the output projection reverses the
    // query's pair. The query is 4 * 4 = 16 wide, key and value 2 * 4 = 8.
    const int64_t H = kHidden, QW = kHeads * kHead, KW = kKvHeads * kHead, I = 24;
    List list;
    for (int i = 0; i < 2; ++i) {
      const std::string p = "dec.blocks." + std::to_string(i) + ".";
      list.push_back({p + "norm_attn.weight", {H}});
      list.push_back({p + "norm_ffn.weight", {H}});
      list.push_back({p + "attn.q.weight", {H, QW}});
      list.push_back({p + "attn.k.weight", {H, KW}});
      list.push_back({p + "attn.v.weight", {H, KW}});
      list.push_back({p + "attn.o.weight", {QW, H}});
      if (with_qk_norm) {
        list.push_back({p + "attn.q_norm.weight", {kHead}});
        list.push_back({p + "attn.k_norm.weight", {kHead}});
      }
      list.push_back({p + "ffn.gate.weight", {H, I}});
      list.push_back({p + "ffn.up.weight", {H, I}});
      list.push_back({p + "ffn.down.weight", {I, H}});
    }
    std::string f16;  // a tensor stored as F16
    // The edit runs before any tensor exists. It can drop or reshape entries in the list, or name
    // one tensor to be stored as F16.
    if (edit) edit(list, f16);
    // Only names, types and shapes are needed for binding, so the context allocates no tensor
    // data. It has room for 64 tensors; two layers with norms use 22.
    ggml_init_params ip{64 * ggml_tensor_overhead(), nullptr, true};
    ctx = ggml_init(ip);
    for (const auto& [name, ne] : list) {
      const ggml_type type = name == f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
      ggml_tensor* t = ne.size() == 1 ? ggml_new_tensor_1d(ctx, type, ne[0]) : ggml_new_tensor_2d(ctx, type, ne[0], ne[1]);
      ggml_set_name(t, name.c_str());
    }
  }
  ~LayerFile() { ggml_free(ctx); }
};

// Has to agree with the shapes LayerFile creates, down to the FFN width of 24 and the two layers,
// or binding would be refused for the wrong reason.
DecoderShape layer_shape(bool qk_norm) {
  DecoderShape s{kHidden, 32, kHeads, kKvHeads, kHead, 24, 2};
  s.qk_norm = qk_norm;
  return s;
}

}  // namespace

TEST(CausalLmLoad, LayerWeightsAreBoundWithTheirGateAndUpBesideThem) {
  for (bool qk_norm : {true, false}) {
    SCOPED_TRACE(qk_norm ? "with Q/K norms" : "without Q/K norms");
    LayerFile file(qk_norm);
    std::vector<LayerWeights> layers;
    std::vector<GateUpEntry> gate_up;
    ASSERT_EQ(bind_layer_weights(file.ctx, "dec.blocks.%d", layer_shape(qk_norm), layers, gate_up, "test"), 0);
    ASSERT_EQ(layers.size(), 2u);
    ASSERT_EQ(gate_up.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const std::string p = "dec.blocks." + std::to_string(i) + ".";
      // Tensors are compared by address, so the binding must hand out the context's own tensors,
      // not copies of them.
      auto at = [&](const char* n) { return ggml_get_tensor(file.ctx, (p + n).c_str()); };
      const LayerWeights& l = layers[static_cast<size_t>(i)];
      EXPECT_EQ(l.attn_norm, at("norm_attn.weight"));
      EXPECT_EQ(l.ffn_norm, at("norm_ffn.weight"));
      EXPECT_EQ(l.wq, at("attn.q.weight"));
      EXPECT_EQ(l.wk, at("attn.k.weight"));
      EXPECT_EQ(l.wv, at("attn.v.weight"));
      EXPECT_EQ(l.wo, at("attn.o.weight"));
      EXPECT_EQ(l.down, at("ffn.down.weight"));
      // A model without the norms binds successfully and leaves both pointers null, instead of
      // reporting the tensors as missing.
      EXPECT_EQ(l.q_norm, qk_norm ? at("attn.q_norm.weight") : nullptr);
      EXPECT_EQ(l.k_norm, qk_norm ? at("attn.k_norm.weight") : nullptr);
      EXPECT_EQ(l.gate_up, nullptr);  // filled when gate and up are fused
      EXPECT_EQ(gate_up[static_cast<size_t>(i)].gate, at("ffn.gate.weight"));
      EXPECT_EQ(gate_up[static_cast<size_t>(i)].up, at("ffn.up.weight"));
      // The slot points into the layers vector, so the vector must not be resized or copied
      // elsewhere between binding and fusing, or the fused weight would be stored through a stale
      // pointer.
      EXPECT_EQ(gate_up[static_cast<size_t>(i)].slot, &layers[static_cast<size_t>(i)].gate_up);
    }
  }
}

TEST(CausalLmLoad, LayerWeightsRefuseMissingMisshapenAndMixedTensors) {
  using List = LayerFile::List;
  struct Case {
    const char* what;
    std::function<void(List&, std::string&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a missing Q norm",
       [](List& l, std::string&) {
         // Only layer 1 loses its norm while layer 0 stays complete, so the check has to run for
         // every layer and not just the first.
         std::erase_if(l, [](const auto& e) { return e.first == "dec.blocks.1.attn.q_norm.weight"; });
       },
       "dec.blocks.1.attn.q_norm.weight"},
      {"a key projection of the wrong width",
       [](List& l, std::string&) {
         // The key projection becomes 16 wide instead of 8, the width it would have if every query
         // head had its own key head.
         for (auto& e : l)
           if (e.first == "dec.blocks.0.attn.k.weight") e.second = {kHidden, kHeads * kHead};
       },
       "dec.blocks.0.attn.k.weight"},
      {"gate and up of two types", [](List&, std::string& f16) { f16 = "dec.blocks.1.ffn.up.weight"; },
       "ffn gate/up dtype mismatch at layer 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file has the norms and the shape asks for them, which makes the removed Q norm an error;
    // with qk_norm unset its absence would be accepted.
    LayerFile file(true, c.edit);
    std::vector<LayerWeights> layers;
    std::vector<GateUpEntry> gate_up;
    parlivo::test::LogCapture log;
    // All three refusals return the same status, so the message must name the tensor or the layer
    // at fault.
    EXPECT_EQ(bind_layer_weights(file.ctx, "dec.blocks.%d", layer_shape(true), layers, gate_up, "test"), 4);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}
