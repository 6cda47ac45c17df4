// Moonshine on a file of the public release's shapes (width 288, 6 + 6 layers, Q8_0
// matrices, F16 stem, random encoder weights), 8 threads: load time, encoder time,
// per-token decode time, real-time factor for 5, 10 and 30 s of audio, and peak
// resident memory beside the file size and its budget. The file is written on demand
// into the build folder by a child process, so that writing it does not count towards
// the peak. Its decoder is scripted to stop after exactly 30 tokens. Arguments (all
// optional): the thread count, then the audio lengths in seconds. Each length runs
// seven times: the fastest run is printed with its CPU time beside its wall time, as
// other processes may share the machine, then the best, median and slowest encoder
// and total times. "profile [threads] [seconds]" shows where the encoder's time goes.

#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/model.h"
#include "model_writer/moonshine_file.h"
#include "bench_support.h"
#include "platform/system.h"
#include "sonaro.h"

namespace {

using parlivo::bench::cpu_s;
using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;
constexpr auto audio = parlivo::bench::sweep_audio;

constexpr int kTokens = 30;
constexpr int kRuns = 7;

// Where the encoder's time goes ("profile"): the encoder graph of one length (with the
// cross keys and values the run appends), computed whole several times (best and
// median), then node by node on the same thread pool, each node's best over the rounds
// summed per stage (stem, each layer, final norm and cross keys and values) and per
// kind of node. Node-by-node figures carry one thread-pool wake-up per node: only
// their shares hold. On one thread the nodes are timed by the thread's own processor
// time, which other programs on the machine do not inflate: the work itself.
namespace profile {

using sonaro::moonshine::MoonshineModel;

struct Kind {
  double ms = 0;
  int count = 0;
};

std::string kind_of(const ggml_tensor *t) {
  std::string k = ggml_op_desc(t);
  if (t->op == GGML_OP_MUL_MAT) {
    k += std::string(" ") + ggml_type_name(t->src[0]->type) + " " + std::to_string(t->src[0]->ne[1]) + "x" +
         std::to_string(t->src[0]->ne[0]);
  }
  return k;
}

int run(sonaro_model *model, int threads, double seconds, int rounds) {
  const auto *m = dynamic_cast<const MoonshineModel *>(model);
  if (m == nullptr) return 1;
  ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
  tp.poll = 1;
  ggml_threadpool_t pool = ggml_threadpool_new(&tp);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  ggml_backend_cpu_set_threadpool(cpu, pool);
  const std::vector<float> pcm = audio(seconds);
  const int n = static_cast<int>(pcm.size());
  ggml_init_params ip{8u << 20, nullptr, true};
  ggml_context *ctx = ggml_init(ip);
  const sonaro::moonshine::MoonshineEncoderGraph g =
      sonaro::moonshine::build_encoder_graph(ctx, m->weights, m->hparams, n, true);
  if (g.graph == nullptr) return 1;
  const sonaro::enc_dec::DecoderDesc desc = sonaro::moonshine::decoder_desc(m->weights, m->hparams);
  sonaro::moonshine::MoonshineKvCache cache;
  if (!sonaro::moonshine::kv_cache_init(cache, cpu, m->hparams, m->hparams.max_position_embeddings, g.T, 1, 0) ||
      !sonaro::moonshine::append_cross_kv(ctx, g.graph, m->weights, desc, cache, g.output, g.T))
    return 1;
  if (std::getenv("BENCH_DUMP") != nullptr)  // kept to the end of the graph
    for (ggml_tensor *t : {g.conv1->src[0], g.conv1, g.conv2, g.conv3, g.blocks.front()}) ggml_set_output(t);
  ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  if (!ggml_gallocr_alloc_graph(galloc, g.graph)) return 1;
  // The inputs go up before every computation: the allocator may place later results
  // over them.
  std::vector<int32_t> pos(static_cast<size_t>(g.T));
  for (int32_t i = 0; i < g.T; ++i) pos[static_cast<size_t>(i)] = i;
  auto upload = [&] {
    ggml_backend_tensor_set(g.audio_in, pcm.data(), 0, pcm.size() * sizeof(float));
    ggml_backend_tensor_set(g.pos_in, pos.data(), 0, pos.size() * sizeof(int32_t));
  };

  std::vector<double> whole;
  for (int r = 0; r < rounds; ++r) {
    upload();
    const double t0 = now_s();
    ggml_backend_graph_compute(cpu, g.graph);
    whole.push_back((now_s() - t0) * 1e3);
  }
  std::sort(whole.begin(), whole.end());
  // The encoder's output as one hash, to tell whether two builds give the same bits.
  std::vector<uint8_t> bytes(ggml_nbytes(g.output));
  ggml_backend_tensor_get(g.output, bytes.data(), 0, bytes.size());
  uint64_t hash = 1469598103934665603ull;
  for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  std::printf("encoder output hash %016llx\n", static_cast<unsigned long long>(hash));
  if (const char *dump = std::getenv("BENCH_DUMP")) {
    // The output, and beside it the stem's stages, as raw F32.
    std::ofstream(dump, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    for (const auto &[t, suffix] : {std::pair<ggml_tensor *, const char *>{g.conv1->src[0], ".tanh_in"}, {g.conv1, ".conv1"}, {g.conv2, ".conv2"},
                                    {g.conv3, ".conv3"}, {g.blocks.front(), ".block0"}}) {
      std::vector<char> v(ggml_nbytes(t));
      ggml_backend_tensor_get(t, v.data(), 0, v.size());
      std::ofstream(std::string(dump) + suffix, std::ios::binary).write(v.data(), static_cast<std::streamsize>(v.size()));
    }
  }
  const int nodes = ggml_graph_n_nodes(g.graph);
  std::printf("encoder graph of %.0f s (T %d, %d nodes, %d threads): whole graph best %.2f ms, median %.2f ms\n",
              seconds, g.T, nodes, threads, whole.front(), whole[whole.size() / 2]);

  // Stage of each node: the stem up to conv3, then one per layer, then the rest.
  std::vector<int> stage(static_cast<size_t>(nodes));
  const size_t layers = g.blocks.size();
  int s = 0;
  for (int i = 0; i < nodes; ++i) {
    stage[static_cast<size_t>(i)] = s;
    const ggml_tensor *t = ggml_graph_node(g.graph, i);
    if (s == 0 && t == g.conv3) s = 1;
    else if (s >= 1 && static_cast<size_t>(s) <= layers && t == g.blocks[static_cast<size_t>(s - 1)]) ++s;
  }
  ggml_init_params gp{ggml_graph_overhead_custom(4, false) + 1024, nullptr, true};
  ggml_context *gctx = ggml_init(gp);
  ggml_cgraph *one = ggml_new_graph_custom(gctx, 4, false);
  std::vector<double> best(static_cast<size_t>(nodes), 1e30);
  auto clock = [threads] {
    if (threads > 1) return now_s();
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
  };
  for (int r = 0; r < rounds; ++r) {
    upload();
    for (int i = 0; i < nodes; ++i) {
      ggml_tensor *t = ggml_graph_node(g.graph, i);
      if (ggml_is_empty(t) || t->op == GGML_OP_NONE || t->op == GGML_OP_VIEW || t->op == GGML_OP_RESHAPE ||
          t->op == GGML_OP_PERMUTE || t->op == GGML_OP_TRANSPOSE) {
        best[static_cast<size_t>(i)] = 0;
        continue;
      }
      ggml_graph_clear(one);
      ggml_graph_add_node(one, t);
      const double t0 = clock();
      ggml_backend_graph_compute(cpu, one);
      best[static_cast<size_t>(i)] = std::min(best[static_cast<size_t>(i)], (clock() - t0) * 1e3);
    }
  }
  std::vector<double> per_stage(layers + 2, 0.0);
  std::vector<int> counted(layers + 2, 0);
  std::vector<std::pair<std::string, Kind>> kinds;
  double sum = 0;
  for (int i = 0; i < nodes; ++i) {
    const ggml_tensor *t = ggml_graph_node(g.graph, i);
    const double v = best[static_cast<size_t>(i)];
    sum += v;
    per_stage[static_cast<size_t>(stage[static_cast<size_t>(i)])] += v;
    if (v > 0) ++counted[static_cast<size_t>(stage[static_cast<size_t>(i)])];
    if (v == 0) continue;
    const std::string k = kind_of(t);
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto &e) { return e.first == k; });
    if (it == kinds.end()) {
      kinds.push_back({k, {}});
      it = kinds.end() - 1;
    }
    it->second.ms += v;
    ++it->second.count;
  }
  std::printf("node by node (best of %d rounds each, %s): %.2f ms in all\n", rounds,
              threads > 1 ? "wall time" : "the thread's processor time", sum);
  for (size_t i = 0; i < per_stage.size(); ++i) {
    const std::string name = i == 0 ? "stem" : i <= layers ? "layer " + std::to_string(i - 1) : "final norm, cross K/V";
    std::printf("  %-22s %7.2f ms  %3d nodes\n", name.c_str(), per_stage[i], counted[i]);
  }
  if (std::getenv("BENCH_NODES") != nullptr)
    for (int i = 0; i < nodes; ++i) {
      const ggml_tensor *t = ggml_graph_node(g.graph, i);
      std::printf("  %3d stage %d %-14s %-24s [%lld %lld %lld] %7.3f ms\n", i, stage[static_cast<size_t>(i)],
                  ggml_op_desc(t), t->name, static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                  static_cast<long long>(t->ne[2]), best[static_cast<size_t>(i)]);
    }
  std::sort(kinds.begin(), kinds.end(), [](const auto &a, const auto &b) { return a.second.ms > b.second.ms; });
  for (const auto &[k, v] : kinds)
    std::printf("  %-34s %7.2f ms  %5.1f %%  x%d\n", k.c_str(), v.ms, 100 * v.ms / sum, v.count);
  ggml_free(gctx);
  ggml_gallocr_free(galloc);
  sonaro::moonshine::kv_cache_free(cache);
  ggml_free(ctx);
  ggml_backend_free(cpu);
  ggml_threadpool_free(pool);
  return 0;
}

}  // namespace profile

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  const bool profiling = argc > 1 && std::string(argv[1]) == "profile";
  if (profiling) {
    --argc;
    ++argv;
  }
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench(
          "moonshine", "moonshine-release-shaped-Q8_0.gguf",
          [](const std::string &part) {
            parlivo::tools::build_moonshine(parlivo::tools::moonshine_release_desc(kTokens)).write(part);
          },
          argc, argv, profiling ? std::vector<double>{10.0} : std::vector<double>{5.0, 10.0, 30.0}, open))
    return 1;
  const int threads = open.threads;
  const std::vector<double> &lengths = open.lengths;
  parlivo::bench::BenchModel &bench_model = open.model;
  if (profiling) return profile::run(bench_model.model, threads, lengths[0], 15);
  sonaro_session *const session = bench_model.session;
  const uint64_t file_size = bench_model.file_size;
  parlivo::bench::warm_up(session, audio);
  for (double seconds : lengths) {
    // Several runs, as other processes share the machine: the fastest in full, then the
    // spread of the encoder and of the whole run.
    const std::vector<float> pcm = audio(seconds);
    double total = 1e30, cpu = 0;
    sonaro_status st = SONARO_OK;
    sonaro_timings t;
    sonaro_timings_default(&t);
    std::vector<double> encoder, whole;
    for (int rep = 0; rep < kRuns; ++rep) {
      const double r0 = now_s(), c0 = cpu_s();
      const sonaro_status s = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
      const double took = now_s() - r0;
      sonaro_timings run_t;
      sonaro_timings_default(&run_t);
      sonaro_get_timings(session, &run_t);
      encoder.push_back(run_t.encode_ms);
      whole.push_back(took * 1e3);
      if (took < total) {
        total = took;
        cpu = cpu_s() - c0;
        st = s;
        t = run_t;
      }
    }
    std::printf("%4.0f s audio: status %d, total %.3f s (CPU %.3f s), RTF %.4f; encoder %.1f ms, decode %.1f ms "
                "(%.2f ms per token for %d tokens)\n",
                seconds, static_cast<int>(st), total, cpu, total / seconds, t.encode_ms, t.decode_ms,
                t.decode_ms / kTokens, kTokens);
    std::sort(encoder.begin(), encoder.end());
    std::sort(whole.begin(), whole.end());
    std::printf("       %d runs: encoder best %.1f / median %.1f / worst %.1f ms; total best %.1f / median %.1f / "
                "worst %.1f ms\n",
                kRuns, encoder.front(), encoder[kRuns / 2], encoder.back(), whole.front(), whole[kRuns / 2],
                whole.back());
    std::fflush(stdout);
  }
  const long peak = peak_rss_kb();
  const double budget = static_cast<double>(file_size) + std::max(0.25 * static_cast<double>(file_size), 64.0 * 1048576.0);
  std::printf("peak RSS %.1f MB = %.3f x file size (budget %.1f MB: file + max(a quarter of it, 64 MiB))\n",
              peak / 1024.0, peak * 1024.0 / static_cast<double>(file_size), budget / 1048576.0);
  return 0;
}
