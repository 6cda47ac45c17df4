// Quantized matrix products at the shapes of a canary-1b-v2-sized conformer encoder
// (width 1024, feed-forward 4096) over 5, 10, 30 and 60 s of audio (63 to 750 frames
// after 8x subsampling): Q8_0 weights times F32 activations on BENCH_THREADS threads
// (default 8), best of several rounds, in milliseconds and GOP/s. Rounds of every shape
// alternate, so a change in the machine's load touches all shapes alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

namespace {

const int kThreads = std::getenv("BENCH_THREADS") ? std::atoi(std::getenv("BENCH_THREADS")) : 8;
constexpr int kRounds = 15;

struct Case {
  int64_t rows, k, frames;
  const char *what;
  ggml_context *ctx = nullptr;
  ggml_cgraph *graph = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  double best_s = 1e30;
};

void build(Case &c, ggml_backend_t cpu, std::mt19937 &rng) {
  ggml_init_params ip{ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true};
  c.ctx = ggml_init(ip);
  ggml_tensor *w = ggml_new_tensor_2d(c.ctx, GGML_TYPE_Q8_0, c.k, c.rows);
  ggml_tensor *x = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, c.k, c.frames);
  ggml_tensor *y = ggml_mul_mat(c.ctx, w, x);
  c.graph = ggml_new_graph(c.ctx);
  ggml_build_forward_expand(c.graph, y);
  c.buf = ggml_backend_alloc_ctx_tensors(c.ctx, cpu);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> wf(static_cast<size_t>(c.rows * c.k)), xf(static_cast<size_t>(c.k * c.frames));
  for (float &v : wf) v = 0.03f * nd(rng);
  for (float &v : xf) v = nd(rng);
  std::vector<uint8_t> q(ggml_nbytes(w));
  ggml_quantize_chunk(GGML_TYPE_Q8_0, wf.data(), q.data(), 0, c.rows, c.k, nullptr);
  ggml_backend_tensor_set(w, q.data(), 0, q.size());
  ggml_backend_tensor_set(x, xf.data(), 0, ggml_nbytes(x));
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, kThreads);
  // One pool for every round, as a session keeps one: thread start-up is not measured.
  ggml_threadpool_params tpp = ggml_threadpool_params_default(kThreads);
  ggml_threadpool *pool = ggml_threadpool_new(&tpp);
  ggml_backend_cpu_set_threadpool(cpu, pool);
  std::mt19937 rng(7);
  std::vector<Case> cases;
  for (int64_t frames : {63, 125, 375, 750}) {
    cases.push_back({1024, 1024, frames, "q/k/v/out"});
    cases.push_back({4096, 1024, frames, "ff up"});
    cases.push_back({1024, 4096, frames, "ff down"});
  }
  for (Case &c : cases) build(c, cpu, rng);
  for (int round = 0; round < kRounds; ++round)
    for (Case &c : cases) {
      const double t0 = now_s();
      ggml_backend_graph_compute(cpu, c.graph);
      c.best_s = std::min(c.best_s, now_s() - t0);
    }
  std::printf("Q8_0 x F32 products, %d threads, best of %d rounds\n", kThreads, kRounds);
  std::printf("%-10s %6s %6s %6s %10s %9s\n", "product", "rows", "k", "frames", "ms", "GOP/s");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    const double ops = 2.0 * double(c.rows) * double(c.k) * double(c.frames);
    std::printf("%-10s %6lld %6lld %6lld %10.3f %9.1f\n", c.what, (long long)c.rows, (long long)c.k,
                (long long)c.frames, c.best_s * 1e3, ops / c.best_s * 1e-9);
  }
  // A layer's products: four projections and two feed-forward halves of two products.
  std::printf("per layer (4 projections + 2 feed-forward pairs), ms:");
  for (size_t i = 0; i + 2 < cases.size(); i += 3)
    std::printf(" %lld frames %.2f;", (long long)cases[i].frames,
                (4 * cases[i].best_s + 2 * cases[i + 1].best_s + 2 * cases[i + 2].best_s) * 1e3);
  std::printf("\n");
  for (Case &c : cases) {
    ggml_backend_buffer_free(c.buf);
    ggml_free(c.ctx);
  }
  ggml_backend_free(cpu);
  ggml_threadpool_free(pool);
  return 0;
}
