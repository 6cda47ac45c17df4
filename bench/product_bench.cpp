// Quantized matrix products on BENCH_THREADS threads (default 8), best of several
// rounds, in milliseconds and GOP/s. Rounds of every shape alternate, so a change in
// the machine's load touches all shapes alike.
//
// "q8": Q8_0 weights times F32 activations at the shapes of a canary-1b-v2-sized
// conformer encoder (width 1024, feed-forward 4096) over 5, 10, 30 and 60 s of audio
// (63 to 750 frames after 8x subsampling).
// "q4k": Q4_K weights at the shapes of voxtral-mini-4b-realtime-2602 (decoder width
// 3072, encoder width 1280) times 1 and 32 columns, stored as the file holds them and
// repacked by the CPU backend's repack buffer type (row groups of 8 with Q8_K
// activations). Each product reads its own copies of the weights, enough of them to
// exceed the processor's caches, so the figures are those of a model whose weights
// stream from memory; the time given is per product.
// "q8-shapes": see q8_shape_products.
// "stream": the products of a parakeet stream chunk (17 layers, width 512, feed-forward
// 2048; Q8_0 projections and feed-forward, F16 pointwise convolutions multiplied in F32)
// times 2 and 14 columns, every layer's own copy of the weights, so that they stream
// from memory as a chunk's do; beside them the time of reading the same bytes alone
// (the workers summing them), the floor a product of so few columns can approach.
// "decode": Q8_0 weights times one F32 column (a decoding step's products) at the
// shapes of canary-1b-v2's decoder (width 1024, feed-forward 4096, 16,384 tokens) and
// whisper-large-v3-turbo's (width 1280, feed-forward 5120, the tied 51,866-token output
// layer), each product with its own copies of the weights, enough of them to exceed the
// caches; beside each, the time of reading the same bytes on the same pool threads (a
// custom operation whose workers sum their share of each copy), the machine's read rate
// in this run, and a hash of the output bits (to compare kernel sets and builds).
// No argument runs "q8" and "q4k".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

extern "C" void ggml_cpu_mark_f32_rows(struct ggml_tensor* t);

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

double cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void q8_products(ggml_backend_t cpu) {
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
}

// The CPU backend's repack buffer type, or null when this ggml has none.
ggml_backend_buffer_type_t repack_buffer_type() {
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
  auto get = reg ? reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
                       ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"))
                 : nullptr;
  for (ggml_backend_buffer_type_t *b = get ? get(dev) : nullptr; b != nullptr && *b != nullptr; ++b)
    if (std::strcmp(ggml_backend_buft_name(*b), "CPU_REPACK") == 0) return *b;
  return nullptr;
}

constexpr size_t kColdBytes = size_t(192) << 20;  // well beyond the last-level cache

struct Q4Case {
  int64_t rows, k, cols;
  const char *what;
  bool repacked;
  int copies = 1;
  ggml_context *ctx = nullptr;
  ggml_cgraph *graph = nullptr;
  ggml_backend_buffer_t wbuf = nullptr, abuf = nullptr;
  double best_s = 1e30;
};

// Q4_K rows of one seeded matrix, quantized a slab at a time (the largest matrix would
// need 1.6 GB of floats at once).
std::vector<uint8_t> q4k_matrix(int64_t rows, int64_t k, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const size_t row_bytes = ggml_row_size(GGML_TYPE_Q4_K, k);
  std::vector<uint8_t> q(row_bytes * static_cast<size_t>(rows));
  constexpr int64_t kSlab = 1024;
  std::vector<float> f(static_cast<size_t>(kSlab * k));
  for (int64_t r = 0; r < rows; r += kSlab) {
    const int64_t n = std::min(kSlab, rows - r);
    for (size_t i = 0; i < static_cast<size_t>(n * k); ++i) f[i] = 0.03f * nd(rng);
    ggml_quantize_chunk(GGML_TYPE_Q4_K, f.data(), q.data() + row_bytes * static_cast<size_t>(r), 0, n, k, nullptr);
  }
  return q;
}

bool build_q4(Q4Case &c, ggml_backend_t cpu, ggml_backend_buffer_type_t repack, const std::vector<uint8_t> &q,
              std::mt19937 &rng) {
  const size_t bytes = ggml_row_size(GGML_TYPE_Q4_K, c.k) * static_cast<size_t>(c.rows);
  c.copies = static_cast<int>(std::max<size_t>(1, (kColdBytes + bytes - 1) / bytes));
  ggml_init_params ip{ggml_tensor_overhead() * (2 * c.copies + 2) + ggml_graph_overhead(), nullptr, true};
  c.ctx = ggml_init(ip);
  std::vector<ggml_tensor *> w(c.copies);
  for (ggml_tensor *&t : w) t = ggml_new_tensor_2d(c.ctx, GGML_TYPE_Q4_K, c.k, c.rows);
  c.wbuf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, c.repacked ? repack : ggml_backend_cpu_buffer_type());
  if (c.wbuf == nullptr) return false;
  ggml_tensor *x = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, c.k, c.cols);
  c.graph = ggml_new_graph(c.ctx);
  for (ggml_tensor *t : w) ggml_build_forward_expand(c.graph, ggml_mul_mat(c.ctx, t, x));
  c.abuf = ggml_backend_alloc_ctx_tensors(c.ctx, cpu);
  for (ggml_tensor *t : w) ggml_backend_tensor_set(t, q.data(), 0, q.size());
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> xf(static_cast<size_t>(c.k * c.cols));
  for (float &v : xf) v = nd(rng);
  ggml_backend_tensor_set(x, xf.data(), 0, ggml_nbytes(x));
  return true;
}

void q4k_products(ggml_backend_t cpu) {
  ggml_backend_buffer_type_t repack = repack_buffer_type();
  if (repack == nullptr) {
    std::printf("Q4_K: this ggml has no CPU repack buffer type\n");
    return;
  }
  struct Shape {
    int64_t rows, k;
    const char *what;
  };
  const Shape shapes[] = {
      {4096, 3072, "dec q"},       {1024, 3072, "dec k/v"},     {3072, 4096, "dec o"},
      {18432, 3072, "dec gate+up"}, {3072, 9216, "dec down"},   {131072, 3072, "dec head"},
      {1280, 1280, "enc q/k/v/o"}, {5120, 1280, "enc gate/up"}, {1280, 5120, "enc down"},
      {3072, 5120, "proj 1"},      {3072, 3072, "proj 2"},
  };
  std::mt19937 rng(11);
  const int rounds = 7;
  std::printf("Q4_K x F32 products, %d threads, best of %d rounds, weights from memory\n", kThreads, rounds);
  std::printf("%-12s %6s %6s %4s %11s %11s %8s %9s\n", "product", "rows", "k", "cols", "plain ms", "repacked ms",
              "ratio", "GB/s rep");
  // One shape at a time (its copies of the weights are large); its four cases alternate.
  for (const Shape &s : shapes) {
    const std::vector<uint8_t> q = q4k_matrix(s.rows, s.k, static_cast<uint32_t>(s.rows * 7 + s.k));
    std::vector<Q4Case> cases;
    for (int64_t cols : {1, 32})
      for (bool repacked : {false, true}) cases.push_back({s.rows, s.k, cols, s.what, repacked});
    bool built = true;
    for (Q4Case &c : cases) built = built && build_q4(c, cpu, repack, q, rng);
    if (built) {
      for (int round = 0; round < rounds; ++round)
        for (Q4Case &c : cases) {
          const double t0 = now_s();
          ggml_backend_graph_compute(cpu, c.graph);
          c.best_s = std::min(c.best_s, (now_s() - t0) / c.copies);
        }
      for (size_t i = 0; i + 1 < cases.size(); i += 2) {
        const Q4Case &a = cases[i], &b = cases[i + 1];
        const double bytes = double(ggml_row_size(GGML_TYPE_Q4_K, a.k)) * double(a.rows);
        std::printf("%-12s %6lld %6lld %4lld %11.3f %11.3f %8.2f %9.1f\n", a.what, (long long)a.rows,
                    (long long)a.k, (long long)a.cols, a.best_s * 1e3, b.best_s * 1e3, a.best_s / b.best_s,
                    bytes / b.best_s * 1e-9);
      }
      std::fflush(stdout);
    } else {
      std::printf("Q4_K: allocating %s failed\n", s.what);
    }
    for (Q4Case &c : cases) {
      if (c.abuf) ggml_backend_buffer_free(c.abuf);
      if (c.wbuf) ggml_backend_buffer_free(c.wbuf);
      if (c.ctx) ggml_free(c.ctx);
    }
  }
}


// "q8-shapes": Q8_0 products at the moonshine encoder's shapes (width 288, feed-forward
// 1152, 10 s = 415 frames), at a 512/2048-wide conformer's (10 s = 125 frames) and at a
// 1024/4096-wide one's over a stream's chunks of 12 and 24 frames, each
// with a hash of its output bits, so that two builds of the kernels can be compared for
// both speed and bits.
void q8_shape_products(ggml_backend_t cpu) {
  std::mt19937 rng(11);
  std::vector<Case> cases = {
      {864, 288, 415, "moon qkv"},  {576, 288, 415, "moon kv"},     {288, 288, 415, "moon out"},
      {1152, 288, 415, "moon fc1"}, {288, 1152, 415, "moon fc2"},   {512, 512, 125, "conf proj"},
      {2048, 512, 125, "conf up"},  {512, 2048, 125, "conf down"},  {1536, 512, 125, "conf qkv"},
      // A stream's chunks: few column tiles, each job a whole row of them.
      {1024, 1024, 12, "chunk proj"}, {4096, 1024, 24, "chunk up"}, {1024, 4096, 24, "chunk down"},
  };
  for (Case &c : cases) build(c, cpu, rng);
  // The processor time of the whole process beside the wall time: on one thread it is
  // the product's own work, which the machine's other load does not lengthen.
  std::vector<double> best_cpu(cases.size(), 1e30);
  for (int round = 0; round < kRounds; ++round)
    for (size_t i = 0; i < cases.size(); ++i) {
      Case &c = cases[i];
      const double t0 = now_s(), c0 = cpu_s();
      ggml_backend_graph_compute(cpu, c.graph);
      best_cpu[i] = std::min(best_cpu[i], cpu_s() - c0);
      c.best_s = std::min(c.best_s, now_s() - t0);
    }
  std::printf("Q8_0 x F32 products, %d threads, best of %d rounds\n", kThreads, kRounds);
  std::printf("%-10s %6s %6s %6s %10s %9s %10s %18s\n", "product", "rows", "k", "frames", "ms", "GOP/s", "cpu ms",
              "output hash");
  for (size_t i = 0; i < cases.size(); ++i) {
    Case &c = cases[i];
    ggml_tensor *y = ggml_graph_node(c.graph, -1);
    std::vector<uint8_t> out(ggml_nbytes(y));
    ggml_backend_tensor_get(y, out.data(), 0, out.size());
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : out) h = (h ^ b) * 1099511628211ull;
    const double ops = 2.0 * double(c.rows) * double(c.k) * double(c.frames);
    std::printf("%-10s %6lld %6lld %6lld %10.3f %9.1f %10.3f %18llx\n", c.what, (long long)c.rows, (long long)c.k,
                (long long)c.frames, c.best_s * 1e3, ops / c.best_s * 1e-9, best_cpu[i] * 1e3, (unsigned long long)h);
    ggml_backend_buffer_free(c.buf);
    ggml_free(c.ctx);
  }
}

// The chunk's products by shape: 17 layers' copies of each matrix.
struct StreamShape {
  int64_t rows, k;
  ggml_type type;
  int per_layer;
  const char *what;
};

void stream_products(ggml_backend_t cpu) {
  constexpr int kLayers = 17;
  const StreamShape shapes[] = {
      {512, 512, GGML_TYPE_Q8_0, 4, "q/k/v/out"},  {2048, 512, GGML_TYPE_Q8_0, 2, "ff up"},
      {512, 2048, GGML_TYPE_Q8_0, 2, "ff down"},  {1024, 512, GGML_TYPE_F16, 1, "pointwise 1"},
      {512, 512, GGML_TYPE_F16, 1, "pointwise 2"},
  };
  const int rounds = 9;
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::printf("parakeet stream chunk products, %d threads, best of %d rounds, %d layers' weights from memory\n",
              kThreads, rounds, kLayers);
  std::printf("%-12s %5s %5s %5s %4s %10s %8s %10s %8s %6s\n", "product", "type", "rows", "k", "cols", "us each",
              "GB/s", "read us", "GB/s", "ratio");
  for (int64_t cols : {2, 14}) {
    double chunk_us = 0, chunk_read_us = 0;
    for (const StreamShape &sh : shapes) {
      const int copies = kLayers * sh.per_layer;
      ggml_init_params ip{ggml_tensor_overhead() * (2 * copies + 2) + ggml_graph_overhead(), nullptr, true};
      ggml_context *ctx = ggml_init(ip);
      std::vector<ggml_tensor *> w(static_cast<size_t>(copies));
      for (ggml_tensor *&t : w) t = ggml_new_tensor_2d(ctx, sh.type, sh.k, sh.rows);
      ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, sh.k, cols);
      ggml_cgraph *graph = ggml_new_graph(ctx);
      for (ggml_tensor *t : w) {
        ggml_tensor *y = ggml_mul_mat(ctx, t, x);
        if (sh.type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        ggml_build_forward_expand(graph, y);
      }
      ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
      std::vector<float> wf(static_cast<size_t>(sh.rows * sh.k)), xf(static_cast<size_t>(sh.k * cols));
      for (float &v : wf) v = 0.03f * nd(rng);
      for (float &v : xf) v = nd(rng);
      std::vector<uint8_t> q(ggml_nbytes(w[0]));
      if (sh.type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(wf.data(), reinterpret_cast<ggml_fp16_t *>(q.data()), static_cast<int64_t>(wf.size()));
      } else {
        ggml_quantize_chunk(sh.type, wf.data(), q.data(), 0, sh.rows, sh.k, nullptr);
      }
      for (ggml_tensor *t : w) {
        ggml_backend_tensor_set(t, q.data(), 0, q.size());
        if (sh.type == GGML_TYPE_F16) ggml_cpu_mark_f32_rows(t);
      }
      ggml_backend_tensor_set(x, xf.data(), 0, ggml_nbytes(x));
      // The plain read: every worker sums its share of each matrix's 64-bit words, one
      // matrix after another as the products take them.
      auto read_all = [&]() {
        std::vector<std::thread> workers;
        std::vector<uint64_t> sums(static_cast<size_t>(kThreads), 0);
        for (int i = 0; i < kThreads; ++i)
          workers.emplace_back([&, i]() {
            uint64_t acc = 0;
            for (ggml_tensor *t : w) {
              const size_t words = ggml_nbytes(t) / 8;
              const uint64_t *p = static_cast<const uint64_t *>(t->data);
              for (size_t j = words * i / kThreads; j < words * (i + 1) / kThreads; ++j) acc += p[j];
            }
            sums[static_cast<size_t>(i)] = acc;
          });
        for (std::thread &t : workers) t.join();
        return sums[0];
      };
      double best = 1e30, best_read = 1e30;
      volatile uint64_t sink = 0;
      for (int round = 0; round < rounds; ++round) {
        double t0 = now_s();
        ggml_backend_graph_compute(cpu, graph);
        best = std::min(best, now_s() - t0);
        t0 = now_s();
        sink = sink + read_all();
        best_read = std::min(best_read, now_s() - t0);
      }
      const double bytes = double(ggml_nbytes(w[0]));
      const double each = best / copies, each_read = best_read / copies;
      std::printf("%-12s %5s %5lld %5lld %4lld %10.1f %8.1f %10.1f %8.1f %6.2f\n", sh.what, ggml_type_name(sh.type),
                  (long long)sh.rows, (long long)sh.k, (long long)cols, each * 1e6, bytes / each * 1e-9,
                  each_read * 1e6, bytes / each_read * 1e-9, each / each_read);
      chunk_us += best * 1e6;
      chunk_read_us += best_read * 1e6;
      ggml_backend_buffer_free(buf);
      ggml_free(ctx);
    }
    std::printf("a chunk's products at %lld columns: %.0f us (reading their weights alone: %.0f us)\n",
                (long long)cols, chunk_us, chunk_read_us);
    std::fflush(stdout);
  }
}

// The read of a decoding step's weights: every worker of the pool sums the 64-bit
// words of its share of each source, one source after another as the products take
// them; the sum lands in the worker's slot of the output.
void read_share(ggml_tensor *dst, int ith, int nth, void *) {
  uint64_t acc = 0;
  for (int s = 0; s < GGML_MAX_SRC && dst->src[s] != nullptr; ++s) {
    const size_t words = ggml_nbytes(dst->src[s]) / 8;
    const uint64_t *p = static_cast<const uint64_t *>(dst->src[s]->data);
    const size_t a = words * static_cast<size_t>(ith) / static_cast<size_t>(nth);
    const size_t b = words * static_cast<size_t>(ith + 1) / static_cast<size_t>(nth);
    for (size_t j = a; j < b; ++j) acc += p[j];
  }
  if (ith < dst->ne[0]) static_cast<uint64_t *>(dst->data)[ith] = acc;
}

void decode_products(ggml_backend_t cpu) {
  struct Shape {
    int64_t rows, k;
    const char *what;
  };
  const Shape shapes[] = {
      {1024, 1024, "canary q/k/v/o"}, {4096, 1024, "canary ff up"},  {1024, 4096, "canary ff down"},
      {16384, 1024, "canary head"},   {1280, 1280, "whisper q/k/v/o"}, {5120, 1280, "whisper ff up"},
      {1280, 5120, "whisper ff down"}, {51866, 1280, "whisper head"},
  };
  const int rounds = 25;
  std::mt19937 rng(13);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::printf("Q8_0 x one F32 column (decoding step), %d threads, best of %d rounds, weights from memory\n", kThreads,
              rounds);
  std::printf("%-16s %6s %5s %6s %10s %8s %10s %8s %6s %10s %18s\n", "product", "rows", "k", "copies", "us each",
              "GB/s", "read us", "GB/s", "ratio", "cpu us", "output hash");
  double all_bytes = 0, all_read = 0;
  for (const Shape &sh : shapes) {
    const size_t bytes = ggml_row_size(GGML_TYPE_Q8_0, sh.k) * static_cast<size_t>(sh.rows);
    const int copies = static_cast<int>(std::max<size_t>(2, (kColdBytes + bytes - 1) / bytes));
    ggml_init_params ip{ggml_tensor_overhead() * (3 * copies + 16) + 2 * ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    std::vector<ggml_tensor *> w(static_cast<size_t>(copies));
    for (ggml_tensor *&t : w) t = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, sh.k, sh.rows);
    ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.k);
    ggml_cgraph *graph = ggml_new_graph(ctx);
    std::vector<ggml_tensor *> y;
    for (ggml_tensor *t : w) {
      y.push_back(ggml_mul_mat(ctx, t, x));
      ggml_build_forward_expand(graph, y.back());
    }
    // The read: one operation per few sources (a custom node takes fewer than GGML_MAX_SRC).
    ggml_cgraph *read_graph = ggml_new_graph(ctx);
    for (size_t i = 0; i < w.size(); i += GGML_MAX_SRC - 1) {
      const int n = static_cast<int>(std::min<size_t>(GGML_MAX_SRC - 1, w.size() - i));
      ggml_tensor *r = ggml_custom_4d(ctx, GGML_TYPE_I64, 64, 1, 1, 1, &w[i], n, read_share, GGML_N_TASKS_MAX, nullptr);
      ggml_build_forward_expand(read_graph, r);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    // The matrix a slab of rows at a time (the output layer's floats would take 265 MB).
    std::vector<uint8_t> q(bytes);
    {
      constexpr int64_t kSlab = 1024;
      std::vector<float> f(static_cast<size_t>(kSlab * sh.k));
      for (int64_t r = 0; r < sh.rows; r += kSlab) {
        const int64_t n = std::min(kSlab, sh.rows - r);
        for (size_t i = 0; i < static_cast<size_t>(n * sh.k); ++i) f[i] = 0.03f * nd(rng);
        ggml_quantize_chunk(GGML_TYPE_Q8_0, f.data(), q.data() + ggml_row_size(GGML_TYPE_Q8_0, sh.k) * r, 0, n, sh.k,
                            nullptr);
      }
    }
    for (ggml_tensor *t : w) ggml_backend_tensor_set(t, q.data(), 0, q.size());
    std::vector<float> xf(static_cast<size_t>(sh.k));
    for (float &v : xf) v = nd(rng);
    ggml_backend_tensor_set(x, xf.data(), 0, ggml_nbytes(x));
    // The processor time of the whole process beside the wall time: on one thread it
    // is the product's own work, which the machine's other load does not lengthen.
    double best = 1e30, best_read = 1e30, best_cpu = 1e30;
    for (int round = 0; round < rounds; ++round) {
      double t0 = now_s();
      const double c0 = cpu_s();
      ggml_backend_graph_compute(cpu, graph);
      best_cpu = std::min(best_cpu, cpu_s() - c0);
      best = std::min(best, now_s() - t0);
      t0 = now_s();
      ggml_backend_graph_compute(cpu, read_graph);
      best_read = std::min(best_read, now_s() - t0);
    }
    std::vector<uint8_t> out(ggml_nbytes(y[0]));
    ggml_backend_tensor_get(y[0], out.data(), 0, out.size());
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : out) h = (h ^ b) * 1099511628211ull;
    const double each = best / copies, each_read = best_read / copies;
    std::printf("%-16s %6lld %5lld %6d %10.1f %8.1f %10.1f %8.1f %6.2f %10.1f %18llx\n", sh.what, (long long)sh.rows,
                (long long)sh.k, copies, each * 1e6, double(bytes) / each * 1e-9, each_read * 1e6,
                double(bytes) / each_read * 1e-9, each / each_read, best_cpu / copies * 1e6, (unsigned long long)h);
    std::fflush(stdout);
    all_bytes += double(bytes) * copies;
    all_read += best_read;
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
  }
  std::printf("read rate (the reads above together): %.1f GB/s\n", all_bytes / all_read * 1e-9);
}

}  // namespace

int main(int argc, char **argv) {
  const char *which = argc > 1 ? argv[1] : "";
  // The repack buffer reports every tensor it repacks.
  ggml_log_set([](ggml_log_level level, const char *text, void *) {
    if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
  }, nullptr);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, kThreads);
  // One pool for every round, as a session keeps one: thread start-up is not measured.
  ggml_threadpool_params tpp = ggml_threadpool_params_default(kThreads);
  ggml_threadpool *pool = ggml_threadpool_new(&tpp);
  ggml_backend_cpu_set_threadpool(cpu, pool);
  if (*which == 0 || std::strcmp(which, "q8") == 0) q8_products(cpu);
  if (*which == 0 || std::strcmp(which, "q4k") == 0) q4k_products(cpu);
  if (std::strcmp(which, "q8-shapes") == 0) q8_shape_products(cpu);
  if (std::strcmp(which, "stream") == 0) stream_products(cpu);
  if (std::strcmp(which, "decode") == 0) decode_products(cpu);
  ggml_backend_free(cpu);
  ggml_threadpool_free(pool);
  return 0;
}
