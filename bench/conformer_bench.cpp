// One FastConformer layer at canary-1b-v2's size (width 1024, 8 heads, feed-forward
// 4096, convolution kernel 9) over 10 s of audio (125 frames after 8x subsampling),
// with F16 and Q8_0 matrices on 8 CPU threads: milliseconds per layer and the
// achieved GFLOP/s next to a plain estimate of the machine's peak.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "blocks/conformer.h"

namespace {

constexpr int64_t kD = 1024, kHeads = 8, kFF = 4096, kKernel = 9, kT = 125;
// Read once at start-up, so the peak estimate and the backend of each run use the same thread
// count; 8 when BENCH_THREADS is unset.
const int kThreads = std::getenv("BENCH_THREADS") ? std::atoi(std::getenv("BENCH_THREADS")) : 8;
constexpr int kWarmup = 2, kRuns = 10;

// A weight tensor waiting for its values. The tensors are declared before they have memory, so
// each is noted here with the standard deviation of its random values and filled once the buffer
// exists.
struct Fill {
  ggml_tensor* t;
  float scale;
};

// Work of one whole layer, each multiply-add counted as two. With the constants above: 4.19 G for
// the feed-forward halves, 1.57 G for the projections, 0.13 G for the scores and 0.79 G for the
// convolutions, about 6.68 GFLOP in all.
double layer_flops() {
  // p counts the relative offsets between two frames, +124 down to -124 for 125 frames, so 249.
  const double t = kT, d = kD, f = kFF, p = 2 * kT - 1;
  const double ff = 2 * 2 * (2 * t * d * f);       // two halves, two products each
  const double proj = 4 * 2 * t * d * d + 2 * p * d * d;  // q, k, v, out and positions
  const double scores = 2 * t * t * d + 2 * t * p * d + 2 * t * t * d;  // content, position, values
  const double conv = 2 * t * d * 2 * d + 2 * t * d * d + 2 * t * d * kKernel;
  return ff + proj + scores + conv;
}

// Peak from the clock in /proc/cpuinfo and the widest FMA the flags show.
std::string peak_estimate(double* gflops) {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  double mhz = 0;
  bool avx512 = false, avx2 = false, fma = false;
  while (std::getline(f, line)) {
    // Only the first clock listed is taken. If there is none, mhz stays 0, the estimate is 0 and
    // run() prints 0% of it.
    if (mhz == 0 && line.rfind("cpu MHz", 0) == 0) mhz = std::stod(line.substr(line.find(':') + 1));
    if (line.rfind("flags", 0) == 0) {
      avx512 = line.find(" avx512f") != std::string::npos;
      avx2 = line.find(" avx2") != std::string::npos;
      fma = line.find(" fma") != std::string::npos;
    }
  }
  // Lanes x 2 operations x 2 pipes: 16 x 2 x 2 = 64 or 8 x 2 x 2 = 32. Eight threads at 3 GHz with
  // AVX2 and FMA would give 768 GFLOP/s.
  const int per_cycle = avx512 ? 64 : (avx2 && fma ? 32 : 8);  // FP32 FLOPs per cycle per core, two FMA pipes
  *gflops = kThreads * mhz / 1000.0 * per_cycle;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%d threads x %.2f GHz x %d FP32 FLOP/cycle (%s, two FMA pipes assumed)", kThreads,
                mhz / 1000.0, per_cycle, avx512 ? "AVX-512" : (avx2 ? "AVX2" : "scalar"));
  return buf;
}

enum class Part { layer, ff, attention, conv };
const char* part_name(Part p) {
  switch (p) {
    case Part::layer: return "layer";
    case Part::ff: return "feed-forward half";
    case Part::attention: return "attention";
    case Part::conv: return "convolution module";
  }
  return "";
}

// Builds random weights and a graph for the whole layer or one part of it, times the graph and
// prints one line. Returns the mean milliseconds per computation, or -1 when the graph could not
// be built or allocated.
double run(ggml_type matrix_type, bool flash, double peak, Part part = Part::layer) {
  ggml_backend_t backend = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(backend, kThreads);
  // The last field is no_alloc: the context holds tensor headers only, and the data gets its own
  // buffer later. Room for 64 headers covers the 37 weights declared below; raise it if many more
  // are added.
  ggml_init_params wp = {ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* wctx = ggml_init(wp);
  std::vector<Fill> fills;
  // ggml puts the input width first. A deviation of 1/sqrt(in), 0.03125 for 1024 inputs, keeps the
  // products at about the scale of their input.
  auto mat = [&](int64_t in, int64_t out) {
    ggml_tensor* t = ggml_new_tensor_2d(wctx, matrix_type, in, out);
    fills.push_back({t, 1.0f / std::sqrt(float(in))});
    return t;
  };
  auto vec = [&](int64_t n, float scale) {
    ggml_tensor* t = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, n);
    fills.push_back({t, scale});
    return t;
  };
  // Kernels are laid out as taps, input channels, output channels, so b is the input count; it is
  // 1 for the depthwise kernel.
  auto f32 = [&](int64_t a, int64_t b, int64_t c) {
    ggml_tensor* t = ggml_new_tensor_3d(wctx, GGML_TYPE_F32, a, b, c);
    fills.push_back({t, 1.0f / std::sqrt(float(b))});
    return t;
  };
  sonaro::conformer::LayerWeights w;
  w.ff1_norm_w = vec(kD, 1), w.ff1_norm_b = vec(kD, 0.1f), w.ff1_w1 = mat(kD, kFF), w.ff1_b1 = vec(kFF, 0.1f);
  w.ff1_w2 = mat(kFF, kD), w.ff1_b2 = vec(kD, 0.1f);
  w.att_norm_w = vec(kD, 1), w.att_norm_b = vec(kD, 0.1f);
  w.q_w = mat(kD, kD), w.q_b = vec(kD, 0.1f), w.k_w = mat(kD, kD), w.k_b = vec(kD, 0.1f);
  w.v_w = mat(kD, kD), w.v_b = vec(kD, 0.1f), w.out_w = mat(kD, kD), w.out_b = vec(kD, 0.1f);
  w.pos_w = mat(kD, kD), w.pos_bias_u = vec(kD, 0.1f), w.pos_bias_v = vec(kD, 0.1f);
  w.conv_norm_w = vec(kD, 1), w.conv_norm_b = vec(kD, 0.1f);
  w.pw1_w = f32(1, kD, 2 * kD), w.pw1_b = vec(2 * kD, 0.1f);  // pointwise kernels stay F32 (promoted at load)
  w.dw_w = f32(kKernel, 1, kD), w.dw_b = vec(kD, 0.1f);
  w.pw2_w = f32(1, kD, kD), w.pw2_b = vec(kD, 0.1f);
  w.bn_scale = vec(kD, 1), w.bn_shift = vec(kD, 0.1f);
  w.ff2_norm_w = vec(kD, 1), w.ff2_norm_b = vec(kD, 0.1f), w.ff2_w1 = mat(kD, kFF), w.ff2_b1 = vec(kFF, 0.1f);
  w.ff2_w2 = mat(kFF, kD), w.ff2_b2 = vec(kD, 0.1f);
  w.out_norm_w = vec(kD, 1), w.out_norm_b = vec(kD, 0.1f);
  // Gives memory to the tensors declared in wctx so far, so it has to follow the last declaration
  // and precede the filling.
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, backend);
  // The fixed seed gives each run of the same matrix type the same weights.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  for (const Fill& f : fills) {
    std::vector<float> v(size_t(ggml_nelements(f.t)));
    for (auto& x : v) x = f.scale * normal(rng);
    if (f.t->type == GGML_TYPE_F32) {
      ggml_backend_tensor_set(f.t, v.data(), 0, v.size() * 4);
    } else {
      std::vector<uint8_t> q(ggml_nbytes(f.t));
      // Converts ne[1] rows of ne[0] values each; F16 matrices take this path as well as Q8_0.
      ggml_quantize_chunk(f.t->type, v.data(), q.data(), 0, f.t->ne[1], f.t->ne[0], nullptr);
      ggml_backend_tensor_set(f.t, q.data(), 0, q.size());
    }
  }
  const size_t nodes = 4096;
  ggml_init_params gp = {ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true};
  ggml_context* gctx = ggml_init(gp);
  ggml_tensor* x = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, kD, kT);
  ggml_tensor* pos = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, kD, 2 * kT - 1);
  ggml_set_input(x);
  ggml_set_input(pos);
  sonaro::conformer::LayerConfig c;
  c.d_model = kD;
  c.n_heads = kHeads;
  c.conv_kernel = kKernel;
  c.flash = flash;
  c.switches.direct_pointwise = true;
  c.switches.direct_depthwise = true;
  ggml_tensor* out = nullptr;
  switch (part) {
    case Part::layer: out = sonaro::conformer::build_layer(gctx, x, pos, w, c); break;
    case Part::ff: out = sonaro::conformer::feed_forward_half(gctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1,
                                                              w.ff1_w2, w.ff1_b2); break;
    case Part::attention: out = sonaro::conformer::rel_pos_mhsa(gctx, x, pos, w, c); break;
    case Part::conv: out = sonaro::conformer::conv_module(gctx, x, w, c); break;
  }
  double ms = -1;
  if (out) {
    ggml_cgraph* graph = ggml_new_graph_custom(gctx, nodes, false);
    ggml_build_forward_expand(graph, out);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    // Only tensors the graph reaches get memory here, so the inputs can be set only after this
    // succeeds.
    if (ggml_gallocr_alloc_graph(galloc, graph)) {
      std::vector<float> xin(size_t(kD * kT)), pin(size_t(kD * (2 * kT - 1)));
      for (auto& v : xin) v = normal(rng);
      for (size_t r = 0; r < size_t(2 * kT - 1); ++r)
        for (size_t k = 0; k < size_t(kD / 2); ++k) {
          // Sinusoidal position table: row 0 stands for offset +124, row 124 for 0 and row 248 for
          // -124. 9.2103405 is ln(10000), so the frequency falls from 1 towards 1/10000 as k
          // grows.
          const double p = double(kT - 1) - double(r), f = std::exp(2.0 * double(k) * (-9.2103405 / double(kD)));
          pin[r * kD + 2 * k] = float(std::sin(p * f));
          pin[r * kD + 2 * k + 1] = float(std::cos(p * f));
        }
      ggml_backend_tensor_set(x, xin.data(), 0, xin.size() * 4);
      // The feed-forward and convolution graphs do not use pos, which then has no buffer to write
      // to.
      if (pos->buffer) ggml_backend_tensor_set(pos, pin.data(), 0, pin.size() * 4);
      // Untimed runs first, so that first-use costs such as touching new memory stay out of the
      // mean.
      for (int i = 0; i < kWarmup; ++i) ggml_backend_graph_compute(backend, graph);
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kRuns; ++i) ggml_backend_graph_compute(backend, graph);
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kRuns;
    }
    ggml_gallocr_free(galloc);
  }
  if (part != Part::layer) {
    std::printf("      %-18s %8.2f ms\n", part_name(part), ms);
  } else {
  // FLOPs / (ms x 1e6) is GFLOP/s: 6.68 GFLOP in 10 ms gives 668. The parts print no rate, because
  // layer_flops() covers the whole layer only.
  const double gflops = ms > 0 ? layer_flops() / (ms * 1e6) : 0;
  std::printf("%-5s weights, flash %-3s: %8.2f ms per layer, %7.1f GFLOP/s (%.1f%% of the peak estimate)\n",
              ggml_type_name(matrix_type), flash ? "on" : "off", ms, gflops, peak > 0 ? 100 * gflops / peak : 0);
  }
  ggml_free(gctx);
  ggml_backend_buffer_free(wbuf);
  ggml_free(wctx);
  // The backend goes last, after the buffers allocated through it.
  ggml_backend_free(backend);
  return ms;
}

}  // namespace

int main() {
  double peak = 0;
  const std::string how = peak_estimate(&peak);
  std::printf("conformer layer: d_model %lld, %lld heads, feed-forward %lld, kernel %lld, %lld frames (10 s)\n",
              (long long)kD, (long long)kHeads, (long long)kFF, (long long)kKernel, (long long)kT);
  std::printf("work per layer: %.2f GFLOP; peak estimate %.0f GFLOP/s = %s\n", layer_flops() / 1e9, peak,
              how.c_str());
  // Sixteen runs: two matrix types, flash on and off, and for each pair the whole layer followed
  // by its three parts. Each run builds and frees its own weights, so only one set is in memory at
  // a time.
  for (ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    for (bool flash : {true, false}) {
      run(t, flash, peak);
      for (Part p : {Part::ff, Part::attention, Part::conv}) run(t, flash, peak, p);
    }
  }
  return 0;
}
