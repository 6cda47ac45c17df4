// The thread governor of decoding steps: its rule, and equal results at every count.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "config/switches.h"
#include "core/cpu_pool.h"
#include "core/handles.h"
#include "core/step_governor.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

using sonaro::StepGovernor;

// Step times fed to a governor capped at `max` (which it starts at), and the count it
// picks after each one.
struct RuleCase {
  const char *what;
  int max;
  std::vector<int64_t> steps;
  std::vector<int> counts;
};

std::vector<int64_t> repeat(int64_t us, int n) { return std::vector<int64_t>(static_cast<size_t>(n), us); }

std::vector<int> counts_of(int count, int n) { return std::vector<int>(static_cast<size_t>(n), count); }

template <typename T>
std::vector<T> join(std::vector<std::vector<T>> parts) {
  std::vector<T> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(StepGovernor, StepTimesGiveTheseCounts) {
  const RuleCase cases[] = {
      {"steady steps keep the count; a probe down whose two steps are slower goes back", 8,
       join<int64_t>({repeat(100, 16), {150, 150}, repeat(100, 3)}),
       join<int>({counts_of(8, 15), {4, 4}, counts_of(8, 4)})},
      {"two steps in a row over twice the best halve the count; one alone or twice exactly does not", 8,
       {100, 200, 201, 100, 201, 202, 50, 101, 101}, {8, 8, 8, 8, 8, 4, 4, 4, 2}},
      {"halving stops at one thread", 2, {100, 300, 300, 900, 5000, 9000}, {2, 2, 1, 1, 1, 1}},
      {"a probe down is kept when the faster of its steps beats the stay", 4,
       join<int64_t>({repeat(400, 16), {300, 150}, repeat(150, 2)}), join<int>({counts_of(4, 15), counts_of(2, 5)})},
      {"after a probe down, the next probe goes up and is kept when faster", 4,
       join<int64_t>({repeat(400, 16), repeat(150, 16), {100, 100, 100}}),
       join<int>({counts_of(4, 15), counts_of(2, 16), counts_of(4, 4)})},
      {"never above the session's count: at the top every probe goes down", 2,
       join<int64_t>({repeat(100, 16), {120, 120}, repeat(100, 16), {120, 120}}),
       join<int>({counts_of(2, 15), {1, 1}, counts_of(2, 16), {1, 1}, {2}})},
      {"odd counts halve and double within the cap", 7, join<int64_t>({{100, 300, 300}, repeat(100, 16), {10, 10}}),
       join<int>({{7, 7, 3}, counts_of(3, 15), {6, 6, 6}})},
      {"one thread only: nothing to change", 1, repeat(100, 40), counts_of(1, 40)},
  };

  for (const RuleCase &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.steps.size(), c.counts.size());
    StepGovernor g;
    g.set_max(c.max);
    EXPECT_EQ(g.threads(), c.max);
    std::vector<int> seen;
    for (int64_t us : c.steps) {
      g.record(us);
      seen.push_back(g.threads());
    }
    EXPECT_EQ(seen, c.counts);
  }
}

TEST(StepGovernor, ACrowdedStartBeginsAtItsShareAndMovesOnFromThere) {
  StepGovernor g;
  g.set_max(8, 2);
  EXPECT_EQ(g.threads(), 2);
  std::vector<int> seen;
  // Steady steps, then a probe up whose steps are faster: kept; the next probe goes
  // down, is slower and goes back.
  for (int64_t us : join<int64_t>({repeat(400, 16), {200, 200}, repeat(200, 14), {300, 300}, {200}})) {
    g.record(us);
    seen.push_back(g.threads());
  }
  EXPECT_EQ(seen, join<int>({counts_of(2, 15), counts_of(4, 16), {2, 2}, {4, 4}}));
  g.set_max(8, 2);  // the same cap and start keep the state
  EXPECT_EQ(g.threads(), 4);
  g.set_max(8, 0);  // no longer crowded: afresh at the cap
  EXPECT_EQ(g.threads(), 8);
  for (int start : {8, 9, -1}) {
    g.set_max(8, 2);
    g.set_max(8, start);  // a start that is not under the cap is the cap
    EXPECT_EQ(g.threads(), 8) << start;
  }
}

TEST(StepGovernor, ANewCapStartsAfreshAtIt) {
  StepGovernor g;
  g.set_max(8);
  g.record(10);
  g.record(100);
  g.record(100);
  EXPECT_EQ(g.threads(), 4);
  g.set_max(8);  // the same cap keeps the state
  EXPECT_EQ(g.threads(), 4);
  g.set_max(3);
  EXPECT_EQ(g.threads(), 3);
  g.set_max(0);
  EXPECT_EQ(g.threads(), 1);
}

// A decoding step's shape: one query row attends over a cache, then a product over
// the vocabulary. `cache` positions.
struct StepGraph {
  static constexpr int64_t D = 64, H = 4, V = 300;
  ggml_context *ctx = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *w = nullptr, *out = nullptr;
  ggml_cgraph *graph = nullptr;

  explicit StepGraph(int64_t cache) {
    ggml_init_params ip{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ctx = ggml_init(ip);
    q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, 1, H, 1);
    k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, D, cache, H, 1);
    v = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, D, cache, H, 1);
    w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D * H, V);
    for (ggml_tensor *t : {q, k, v, w}) ggml_set_input(t);
    ggml_tensor *a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
    out = ggml_soft_max(ctx, ggml_mul_mat(ctx, w, ggml_reshape_2d(ctx, a, D * H, 1)));
    ggml_set_output(out);
    graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
  }
  ~StepGraph() { ggml_free(ctx); }

  void fill() {
    for (ggml_tensor *t : {q, k, v, w}) {
      const int64_t n = ggml_nelements(t);
      if (t->type == GGML_TYPE_F32) {
        std::vector<float> x(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) x[size_t(i)] = float((i * 7919) % 211) / 105.0f - 1.0f;
        ggml_backend_tensor_set(t, x.data(), 0, ggml_nbytes(t));
      } else {
        std::vector<ggml_fp16_t> x(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) x[size_t(i)] = ggml_fp32_to_fp16(float((i * 104729) % 197) / 98.0f - 1.0f);
        ggml_backend_tensor_set(t, x.data(), 0, ggml_nbytes(t));
      }
    }
  }
};

TEST(StepGovernor, StepsGiveTheSameBitsWhateverCountTheGovernorPicks) {
  constexpr int kThreads = 4;
  ggml_backend_t model_cpu = ggml_backend_cpu_init();
  sonaro_session session;
  session.n_threads = kThreads;
  const std::vector<ggml_backend_t> plan{model_cpu};
  session.sched = sonaro::new_session_sched(session, plan, 64, "test");
  ASSERT_NE(session.sched, nullptr);
  for (int64_t cache : {int64_t(40), int64_t(600)}) {
    SCOPED_TRACE(cache);
    StepGraph g(cache);
    ggml_backend_sched_reset(session.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(session.sched, g.graph));
    g.fill();
    sonaro::set_backend_threads(session.sched, kThreads);
    ASSERT_EQ(ggml_backend_sched_graph_compute(session.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> expected(static_cast<size_t>(ggml_nelements(g.out))), got(expected.size());
    ggml_backend_tensor_get(g.out, expected.data(), 0, ggml_nbytes(g.out));

    // Slow steps drive the session's governor down through every count, and a run of
    // fast ones back up; each step's result must keep the full count's bits.
    StepGovernor &gov = session.step_governor;
    gov.set_max(kThreads);
    std::set<int> used;
    for (int step = 0; step < 3 * StepGovernor::kProbeEvery; ++step) {
      if (step == 1 || step == 2) {
        gov.record(1);
        gov.record(int64_t(1) << 40);
      }
      used.insert(gov.threads());
      g.fill();  // a decoding loop sets its inputs before every step
      ASSERT_EQ(sonaro::compute_decode_step(session, session.sched, g.graph), GGML_STATUS_SUCCESS);
      ggml_backend_tensor_get(g.out, got.data(), 0, ggml_nbytes(g.out));
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0) << "step " << step;
    }
    if (sonaro::step_count_is_free(g.graph)) {
      EXPECT_GE(used.size(), 3u);
    }
  }
  EXPECT_TRUE(sonaro::step_count_is_free(StepGraph(511).graph));
  EXPECT_FALSE(sonaro::step_count_is_free(StepGraph(512).graph));
  ggml_backend_sched_free(session.sched);
  session.sched = nullptr;
  ggml_backend_free(model_cpu);
}

}  // namespace
