// Each session's persistent CPU thread pool and the default thread count.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/switches.h"
#include "core/cpu_pool.h"
#include "core/handles.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/threads.h"

namespace {

using parlivo::test::process_threads;

// Allocates `graph` on the scheduler, lets `set_inputs` write its inputs and computes it
// on `threads`.
void compute(ggml_backend_sched_t sched, ggml_cgraph *graph, int threads, const std::function<void()> &set_inputs) {
  ggml_backend_sched_reset(sched);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
  set_inputs();
  sonaro::set_backend_threads(sched, threads);
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
}

// A matrix product big enough to be split across every thread, through a scheduler.
struct Product {
  static constexpr int64_t K = 256, M = 192, N = 64;
  ggml_context *ctx = nullptr;
  ggml_tensor *a = nullptr, *b = nullptr, *out = nullptr;
  ggml_cgraph *graph = nullptr;
  std::vector<float> av, bv;

  Product() {
    ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ctx = ggml_init(ip);
    a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
    b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
    ggml_set_input(a);
    ggml_set_input(b);
    out = ggml_soft_max(ctx, ggml_mul_mat(ctx, a, b));
    ggml_set_output(out);
    graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    av.resize(K * M);
    bv.resize(K * N);
    for (size_t i = 0; i < av.size(); ++i) av[i] = static_cast<float>((i * 7919) % 201) / 100.0f - 1.0f;
    for (size_t i = 0; i < bv.size(); ++i) bv[i] = static_cast<float>((i * 104729) % 199) / 100.0f - 1.0f;
  }
  ~Product() { ggml_free(ctx); }

  std::vector<float> run(ggml_backend_sched_t sched, int threads) {
    compute(sched, graph, threads, [&] {
      ggml_backend_tensor_set(a, av.data(), 0, ggml_nbytes(a));
      ggml_backend_tensor_set(b, bv.data(), 0, ggml_nbytes(b));
    });
    std::vector<float> r(ggml_nelements(out));
    ggml_backend_tensor_get(out, r.data(), 0, ggml_nbytes(out));
    return r;
  }
};

TEST(SessionCpuPool, OneBackendAndPoolServeEveryRunWithSleepingWorkersAndEqualResults) {
  constexpr int kThreads = 4;
  ggml_backend_t model_cpu = ggml_backend_cpu_init();
  ggml_backend_sched_t plain = ggml_backend_sched_new(&model_cpu, nullptr, 1, 64, false, true);
  Product p;
  const std::vector<float> expected = p.run(plain, kThreads);

  const std::set<std::string> before = process_threads();
  {
    sonaro_session session;
    session.n_threads = kThreads;
    const std::vector<ggml_backend_t> plan{model_cpu};
    std::set<std::string> workers;
    for (int run = 0; run < 3; ++run) {
      session.sched = sonaro::new_session_sched(session, plan, 64, "test");
      ASSERT_NE(session.sched, nullptr);
      ASSERT_NE(session.cpu_backend, nullptr);
      EXPECT_NE(session.cpu_backend, model_cpu);  // the model's backend is never handed out
      EXPECT_EQ(ggml_backend_sched_get_backend(session.sched, 0), session.cpu_backend);
      const ggml_backend_t kept_backend = session.cpu_backend;
      ggml_threadpool *kept_pool = session.cpu_pool;
      for (int graph = 0; graph < 4; ++graph) {
        // Equal bits to a plain backend's at the same thread count, and at fewer threads.
        EXPECT_EQ(p.run(session.sched, graph % 2 == 0 ? kThreads : 2), expected);
        std::set<std::string> now = process_threads();
        for (const std::string &t : before) now.erase(t);
        if (workers.empty()) workers = now;
        EXPECT_EQ(now, workers) << "every graph of every run uses the same worker threads";
      }
      EXPECT_EQ(workers.size(), static_cast<size_t>(kThreads - 1));
      sonaro::per_run_reset(session);
      EXPECT_EQ(session.cpu_backend, kept_backend);
      EXPECT_EQ(session.cpu_pool, kept_pool);
    }
    // Out of work, the workers go to sleep instead of spinning.
    parlivo::test::SleepWatch watch(workers);
    bool asleep = false;
    for (int i = 0; i < 500 && !asleep; ++i) {
      asleep = watch.all_asleep();
      if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(asleep);
  }
  // Freeing the session ends its workers.
  std::set<std::string> after = process_threads();
  for (const std::string &t : before) after.erase(t);
  EXPECT_TRUE(after.empty());
  ggml_backend_sched_free(plain);
  ggml_backend_free(model_cpu);
}

TEST(SessionCpuPool, CrowdedProcessorsChangeOnlyHowWorkersWait) {
  struct Case {
    int threads, processors, busy;
    bool crowded;
  } cases[] = {
      {8, 8, 0, false}, {4, 8, 4, false}, {4, 8, 5, true}, {4, 8, 8, true},  // free processors against workers
      {1, 8, 7, false}, {1, 8, 8, true},  {2, 1, 0, true},                   // one worker; more workers than processors
      {4, 8, -3, false}, {0, 8, 8, true}, {3, 0, 0, true},                   // out-of-range counts
  };
  for (const Case &c : cases)
    EXPECT_EQ(sonaro::processors_crowded(c.threads, c.processors, c.busy), c.crowded)
        << c.threads << " threads, " << c.processors << " processors, " << c.busy << " busy";

  // Workers that barely spin and never poll give the same bits, at any count, and stay
  // the same workers.
  constexpr int kThreads = 4;
  ggml_backend_t model_cpu = ggml_backend_cpu_init();
  ggml_backend_sched_t plain = ggml_backend_sched_new(&model_cpu, nullptr, 1, 64, false, true);
  Product p;
  const std::vector<float> expected = p.run(plain, kThreads);
  {
    sonaro_session session;
    session.n_threads = kThreads;
    const std::vector<ggml_backend_t> plan{model_cpu};
    session.sched = sonaro::new_session_sched(session, plan, 64, "test");
    ASSERT_NE(session.sched, nullptr);
    for (int graph = 0; graph < 6; ++graph) {
      sonaro::set_crowded_processors(graph < 4);
      EXPECT_EQ(p.run(session.sched, graph % 2 == 0 ? kThreads : 3), expected) << "graph " << graph;
    }
    sonaro::per_run_reset(session);
  }
  sonaro::set_crowded_processors(false);
  ggml_backend_sched_free(plain);
  ggml_backend_free(model_cpu);
}

// A graph through every way the CPU code computes a node: fused and plain row
// operations, products on each kernel (quantized tiles over many columns, one column,
// F16 and K-quant weights on ggml's chunked kernel, F32 on the float tiles), a
// masking node that meets barriers of its own, and flash attention over tiles of many
// queries, over one query per head (a decoding step) and over one query and a cache
// long enough to be split across the workers.
struct MixedGraph {
  static constexpr int64_t K = 256, M = 96, R = 40, N = 24, kHead = 64, kHeads = 4;
  ggml_context *ctx = nullptr;
  ggml_cgraph *graph = nullptr;
  struct Input {
    ggml_tensor *t;
    std::vector<uint8_t> bytes;
  };
  std::vector<Input> inputs;
  std::vector<ggml_tensor *> outputs;

  ggml_tensor *input(ggml_type type, int64_t ne0, int64_t ne1, uint64_t seed) {
    ggml_tensor *t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_set_input(t);
    std::vector<float> v(static_cast<size_t>(ne0 * ne1));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * seed) % 211) / 105.0f - 1.0f;
    std::vector<uint8_t> bytes(ggml_row_size(type, ne0) * static_cast<size_t>(ne1));
    if (type == GGML_TYPE_F32)
      std::memcpy(bytes.data(), v.data(), bytes.size());
    else if (type == GGML_TYPE_F16)
      ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t *>(bytes.data()), ne0 * ne1);
    else
      ggml_quantize_chunk(type, v.data(), bytes.data(), 0, ne1, ne0, nullptr);
    inputs.push_back({t, std::move(bytes)});
    return t;
  }
  ggml_tensor *output(ggml_tensor *t) {
    ggml_set_output(t);
    outputs.push_back(t);
    return t;
  }

  MixedGraph() {
    ggml_init_params ip{ggml_tensor_overhead() * 128 + ggml_graph_overhead(), nullptr, true};
    ctx = ggml_init(ip);
    ggml_tensor *x = input(GGML_TYPE_F32, K, N, 7919);
    ggml_tensor *norm_w = input(GGML_TYPE_F32, K, 1, 31);
    ggml_tensor *w8 = input(GGML_TYPE_Q8_0, K, M, 104729);
    ggml_tensor *w16 = input(GGML_TYPE_F16, M, M, 1299709);
    ggml_tensor *wk = input(GGML_TYPE_Q4_K, K, R, 15485863);
    ggml_tensor *h = ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-6f), norm_w);
    ggml_tensor *a = output(ggml_mul_mat(ctx, w8, h));
    ggml_tensor *b = output(ggml_mul_mat(ctx, w16, ggml_gelu(ctx, a)));
    output(ggml_mul_mat(ctx, wk, h));
    output(ggml_mul_mat(ctx, w8, ggml_view_2d(ctx, h, K, 1, h->nb[1], 0)));
    ggml_tensor *scores = ggml_mul_mat(ctx, b, ggml_scale(ctx, b, 0.125f));
    output(ggml_soft_max(ctx, ggml_diag_mask_inf(ctx, scores, 0)));
    // Queries, keys and values [D, rows, heads]: keys and values in F16.
    auto heads = [&](ggml_type type, int64_t rows, uint64_t seed) {
      return ggml_reshape_4d(ctx, input(type, kHead, rows * kHeads, seed), kHead, rows, kHeads, 1);
    };
    for (const int64_t queries : {int64_t(80), int64_t(1)})
      for (const int64_t keys : {int64_t(96), int64_t(600)}) {
        if (queries > 1 && keys > 96) continue;
        output(ggml_flash_attn_ext(ctx, heads(GGML_TYPE_F32, queries, 7 + keys), heads(GGML_TYPE_F16, keys, 7907),
                                   heads(GGML_TYPE_F16, keys, 7877), nullptr, 0.125f, 0.0f, 0.0f));
      }
    graph = ggml_new_graph(ctx);
    for (ggml_tensor *t : outputs) ggml_build_forward_expand(graph, t);
  }
  ~MixedGraph() { ggml_free(ctx); }

  // Every output's bytes, in order.
  std::vector<uint8_t> run(ggml_backend_sched_t sched, int threads) {
    compute(sched, graph, threads, [&] {
      for (const Input &in : inputs) ggml_backend_tensor_set(in.t, in.bytes.data(), 0, in.bytes.size());
      // Every node starts as NaN: a share left out must not pass on an earlier graph's values.
      for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor *t = ggml_graph_node(graph, i);
        if (t->view_src != nullptr) continue;
        const std::vector<uint8_t> stale(ggml_nbytes(t), 0xff);
        ggml_backend_tensor_set(t, stale.data(), 0, stale.size());
      }
    });
    std::vector<uint8_t> all;
    for (ggml_tensor *t : outputs) {
      std::vector<uint8_t> r(ggml_nbytes(t));
      ggml_backend_tensor_get(t, r.data(), 0, r.size());
      all.insert(all.end(), r.begin(), r.end());
    }
    return all;
  }
};

// On crowded processors the workers that run take every node's shares between them,
// and a node is complete when its shares are: the bits are those of the plain mode at
// the same thread count, on every kernel, graph after graph.
TEST(SessionCpuPool, CrowdedGraphsGiveThePlainBitsOnEveryKernel) {
  constexpr int kThreads = 4;
  ggml_backend_t model_cpu = ggml_backend_cpu_init();
  ggml_backend_sched_t plain = ggml_backend_sched_new(&model_cpu, nullptr, 1, 128, false, true);
  MixedGraph g;
  std::vector<std::vector<uint8_t>> expected;
  for (int threads = 1; threads <= kThreads; ++threads) expected.push_back(g.run(plain, threads));
  {
    sonaro_session session;
    session.n_threads = kThreads;
    const std::vector<ggml_backend_t> plan{model_cpu};
    session.sched = sonaro::new_session_sched(session, plan, 128, "test");
    ASSERT_NE(session.sched, nullptr);
    for (int round = 0; round < 3; ++round)
      for (int threads = 1; threads <= kThreads; ++threads) {
        sonaro::set_crowded_processors(round != 1);
        EXPECT_EQ(g.run(session.sched, threads), expected[size_t(threads - 1)])
            << threads << " threads, round " << round;
      }
    sonaro::per_run_reset(session);
  }
  sonaro::set_crowded_processors(false);
  ggml_backend_sched_free(plain);
  ggml_backend_free(model_cpu);
}

TEST(SessionCpuPool, TheDefaultThreadCountLeavesRoomWithinTheAffinityMask) {
  struct Case {
    int logical, physical, threads;
  } cases[] = {
      {1, 1, 1},   {2, 2, 2},  {4, 4, 4},   {6, 6, 5},   {8, 8, 7},  {16, 16, 8},  // one thread per core
      {8, 4, 4},   {16, 8, 8}, {32, 16, 8}, {4, 2, 2},                           // two threads per core
      {0, 0, 1},   {3, 0, 3},  {6, 0, 5},  {3, 9, 3},                            // unreadable topology
  };
  for (const Case &c : cases)
    EXPECT_EQ(sonaro::default_threads_for(c.logical, c.physical), c.threads) << c.logical << "/" << c.physical;
  const int cores = sonaro::affinity_core_count();
  EXPECT_GE(cores, 1);
  EXPECT_LE(cores, sonaro::available_processor_count());
  EXPECT_EQ(sonaro::session_thread_count(0), sonaro::default_threads_for(sonaro::available_processor_count(), cores));
  EXPECT_EQ(sonaro::session_thread_count(3), 3);
}

}  // namespace
