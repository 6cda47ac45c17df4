// Canary on a file of canary-1b-v2's shapes (Q8_0 matrices, random weights), 8 threads:
// load time, encoder time, per-token decode time, real-time factor for 5, 10, 30 and
// 60 s of audio, and peak resident memory. Per length the stages (front-end, encoder,
// decoder) are printed, with the encoder's cost per second of audio relative to the
// shortest length (1.00 = linear in the length). The file is written on demand into the build
// folder by a child process, so that writing it does not count towards the peak.
// Each run decodes exactly 30 tokens: the session's context leaves room for the
// prompt and 30 more positions. Arguments (all optional): the thread count, then the
// audio lengths in seconds. The CPU time of each run is printed beside its wall time,
// as other processes may share the machine. The encoder's rate (GFLOP/s, from the
// work of its products and attention) is printed beside the processor's FMA ceiling,
// measured in the same run on the same threads; SONARO_CPU_KERNELS=avx2 (make bench
// KERNELS=avx2) holds the run to the AVX2 kernels.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model_writer/canary_file.h"
#if !defined(_WIN32)
#include "platform/system.h"
#endif
#include "sonaro.h"

namespace {

using parlivo::bench::cpu_s;
using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;

using audio_fn = std::vector<float> (*)(double);
constexpr audio_fn audio = parlivo::bench::sweep_audio;

// The encoder's work for `samples` of 16 kHz audio: the subsampling (a 3 x 3
// convolution, then two depthwise and pointwise stages, each halving frames and bins,
// then the projection to the model width) and the conformer layers.
double encoder_flops(const parlivo::tools::CanaryDesc &d, size_t samples, int mels = 128, int hop = 160) {
  double t = static_cast<double>(samples / hop + 1), f = mels;
  auto halve = [](double e) { return std::floor((e - 1) / 2) + 1; };
  const double c = d.sub_channels;
  t = halve(t), f = halve(f);
  double flops = 2 * 9 * c * t * f;
  for (int stage = 0; stage < 2; ++stage) {
    t = halve(t), f = halve(f);
    flops += 2 * 9 * c * t * f + 2 * c * c * t * f;
  }
  flops += 2 * c * f * d.enc_d * t;
  return flops + d.enc_layers * parlivo::bench::conformer_layer_flops(t, d.enc_d, d.enc_ff, d.conv_kernel);
}

}  // namespace

int main(int argc, char **argv) {
#if !defined(_WIN32)
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
#endif
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench(
          "canary", "canary-1b-v2-shaped-Q8_0.gguf",
          [](const std::string &part) {
            parlivo::tools::build_canary(parlivo::tools::canary_1b_v2_desc()).write(part);
          },
          argc, argv, {5.0, 10.0, 30.0, 60.0}, open, 9 + 30))
    return 1;
  const std::vector<double> &lengths = open.lengths;
  parlivo::bench::BenchModel &bm = open.model;
  sonaro_session *session = bm.session;
  const auto file_size = bm.file_size;
  double ceiling = 0;
  parlivo::bench::print_kernels_and_ceiling(open.threads, ceiling);
  const parlivo::tools::CanaryDesc desc = parlivo::tools::canary_1b_v2_desc();
  // One warm-up run, then the measured ones.
  parlivo::bench::warm_up(session, audio);
  double enc_per_s0 = 0;
  for (double seconds : lengths) {
    // The best of three, as other processes share the machine.
    const std::vector<float> pcm = audio(seconds);
    const parlivo::bench::BestRun r = parlivo::bench::best_run(session, pcm);
    const double total = r.total, cpu = r.cpu;
    const sonaro_status st = r.status;
    const sonaro_timings &t = r.timings;
    std::printf("%4.0f s audio: status %d, total %.3f s (CPU %.3f s), RTF %.4f; mel %.1f ms, encoder %.1f ms, "
                "decode %.1f ms (%.2f ms per token for 30 tokens)\n",
                seconds, static_cast<int>(st), total, cpu, total / seconds, t.mel_ms, t.encode_ms, t.decode_ms,
                t.decode_ms / 30.0);
    if (enc_per_s0 <= 0) enc_per_s0 = t.encode_ms / seconds;
    std::printf("       encoder %.1f ms per second of audio = %.2f x the shortest length's\n", t.encode_ms / seconds,
                t.encode_ms / seconds / enc_per_s0);
    const double gflop = encoder_flops(desc, pcm.size()) / 1e9, rate = t.encode_ms > 0 ? gflop / (t.encode_ms / 1e3) : 0;
    std::printf("       encoder %.1f GFLOP at %.1f GFLOP/s = %.2f x the FMA ceiling (%.0f GFLOP/s)\n", gflop, rate,
                ceiling > 0 ? rate / ceiling : 0.0, ceiling);
    std::fflush(stdout);
  }
  std::printf("targets: encoder <= 0.7 x 373 / 806 / 2481 / 5207 ms at 5 / 10 / 30 / 60 s and within 1.10 of linear; "
              "10 s + 30 tokens <= 0.6 s; decode <= 5 ms per token; peak <= 1.25 x file size\n");
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0, peak * 1024.0 / static_cast<double>(file_size));
  return 0;
}
