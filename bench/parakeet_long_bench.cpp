// Parakeet long-form and batch runs on a file of tdt-0.6b-v2's shapes with a
// voice-activity head of width 256 (Q8_0 matrices, F16 convolutions, random weights;
// the head hears loudness, so the pieces follow the recording's pauses), 8 threads:
// - a recording of tone "speech" with pauses (default 10 minutes): the scan's time and
//   piece count, the whole run's time and real-time factor, and the peak resident
//   memory against a 30-s run's peak plus the recording's samples;
// - a batch of 4 x 10 s against four single runs of the same utterances.
// The file is written on demand into the build folder by a child process. Arguments
// (all optional): the thread count, then the recording's length in seconds.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/parakeet/longform.h"
#include "arch/parakeet/session.h"
#include "bench_support.h"
#include "model_writer/parakeet_file.h"
#include "platform/system.h"
#include "sonaro.h"

using parlivo::bench::cpu_s;
using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;

namespace {

// Utterances of 6 to 14 s of sweeping tone separated by pauses of 0.6 to 1.4 s.
std::vector<float> speech_with_pauses(double seconds) {
  std::vector<float> pcm;
  const size_t total = static_cast<size_t>(seconds * 16000);
  for (int k = 0; pcm.size() < total; ++k) {
    const std::vector<float> utterance = parlivo::bench::sweep_audio(6.0 + (k * 37 % 9));
    pcm.insert(pcm.end(), utterance.begin(), utterance.end());
    pcm.insert(pcm.end(), static_cast<size_t>((0.6 + 0.1 * (k * 5 % 9)) * 16000), 0.0f);
  }
  pcm.resize(total);
  return pcm;
}

// FNV-1a over bytes: outputs of two builds compared without keeping them.
uint64_t fingerprint(const void *data, size_t bytes) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < bytes; ++i) h = (h ^ static_cast<const unsigned char *>(data)[i]) * 1099511628211ull;
  return h;
}

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 600.0;
  const std::filesystem::path path =
      std::filesystem::path(PARLIVO_BINARY_DIR) / "parakeet-tdt-0.6b-v2-vad-shaped-Q8_0.gguf";
  const auto write = [](const std::string &p) {
    parlivo::tools::build_parakeet(parlivo::tools::parakeet_tdt_0_6b_v2_vad_desc()).write(p);
  };
  if (!parlivo::bench::ensure_model_file(path, write)) {
    std::fprintf(stderr, "parakeet_long bench: writing the model failed\n");
    return 1;
  }
  parlivo::bench::BenchModel bench_model;
  if (!parlivo::bench::open_bench_model(path, threads, 0, bench_model)) {
    std::fprintf(stderr, "parakeet_long bench: load failed\n");
    return 1;
  }
  sonaro_session *const session = bench_model.session;
  // A third argument "scan": the scan alone, three times over (to profile it).
  const bool scan_only = argc > 3 && std::string(argv[3]) == "scan";
  // The scan alone, through the run's own block scan: its status and time.
  auto &ps = *static_cast<sonaro::parakeet::ParakeetSession *>(session);
  const auto &pm = *static_cast<const sonaro::parakeet::ParakeetModel *>(bench_model.model);
  const sonaro::parakeet::LongformConfig cfg = sonaro::parakeet::longform_config(pm.hparams);
  auto timed_scan = [&](const std::vector<float> &pcm, int &blocks,
                        std::vector<sonaro::parakeet::LongformSegment> &pieces, double &took,
                        std::vector<float> &probs) {
    const sonaro::parakeet::ScanBlock scan{ps, pm, pcm.data(), cfg, blocks, probs};
    const double s0 = now_s();
    const sonaro_status st = sonaro::parakeet::longform_segment(static_cast<int64_t>(pcm.size()), cfg, scan, pieces);
    took = now_s() - s0;
    return st;
  };
  for (int rep = 0; scan_only && rep < 3; ++rep) {
    int blocks = 0;
    std::vector<sonaro::parakeet::LongformSegment> pieces;
    double took = 0;
    std::vector<float> probs;
    timed_scan(speech_with_pauses(seconds), blocks, pieces, took, probs);
    std::printf("scan %d: %.3f s, %zu pieces\n", rep, took, pieces.size());
  }
  if (scan_only) return 0;
  parlivo::bench::warm_up(session, parlivo::bench::sweep_audio);
  // A 30-s run: the peak the long recording is compared with.
  {
    const std::vector<float> pcm = parlivo::bench::sweep_audio(30.0);
    const double r0 = now_s();
    const sonaro_status st = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    std::printf("30 s audio: status %d, total %.3f s\n", static_cast<int>(st), now_s() - r0);
  }
  const long peak30 = peak_rss_kb();

  const std::vector<float> pcm = speech_with_pauses(seconds);
  int blocks = 0;
  std::vector<sonaro::parakeet::LongformSegment> pieces;
  double scan_s = 0;
  std::vector<float> probs;
  const sonaro_status sst = timed_scan(pcm, blocks, pieces, scan_s, probs);
  double longest = 0;
  for (const auto &p : pieces) longest = std::max(longest, p.count / 16000.0);
  std::printf("scan of %.0f s: status %d, %.3f s in %d blocks, %zu pieces (longest %.2f s)\n", seconds,
              static_cast<int>(sst), scan_s, blocks, pieces.size(), longest);
  std::printf("pieces (first sample, samples):");
  for (const auto &p : pieces) std::printf(" %lld+%lld", static_cast<long long>(p.start), static_cast<long long>(p.count));
  std::printf("\n");
  std::printf("speech probabilities: %zu, fingerprint %016llx\n", probs.size(),
              static_cast<unsigned long long>(fingerprint(probs.data(), probs.size() * sizeof(float))));
  std::fflush(stdout);

  const double r0 = now_s(), c0 = cpu_s();
  const sonaro_status st = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
  const double total = now_s() - r0, cpu = cpu_s() - c0;
  sonaro_timings t;
  sonaro_timings_default(&t);
  sonaro_get_timings(session, &t);
  const long peak = peak_rss_kb();
  const std::string text = sonaro_full_text(session) != nullptr ? sonaro_full_text(session) : "";
  std::printf("text: %zu bytes, fingerprint %016llx\n", text.size(),
              static_cast<unsigned long long>(fingerprint(text.data(), text.size())));
  std::printf("%.0f s long-form: status %d, %d segments, total %.3f s (CPU %.3f s), RTF %.4f (target 0.06); scan "
              "%.1f %% of the total (target 3 %%); mel %.1f ms, encoder (with the scan) %.1f ms, decode %.1f ms\n",
              seconds, static_cast<int>(st), sonaro_n_segments(session), total, cpu, total / seconds,
              100.0 * scan_s / total, t.mel_ms, t.encode_ms, t.decode_ms);
  const double samples_mb = pcm.size() * sizeof(float) / 1048576.0;
  std::printf("peak RSS %.1f MB after the long run, %.1f MB after 30 s; bound 30-s peak + samples + 10 %% = %.1f MB\n",
              peak / 1024.0, peak30 / 1024.0, (peak30 / 1024.0 + samples_mb) * 1.1);
  std::fflush(stdout);

  // A batch of 4 x 10 s against four single runs.
  std::vector<std::vector<float>> utterances;
  for (int i = 0; i < 4; ++i) {
    std::vector<float> u = parlivo::bench::sweep_audio(10.0 + 0.01 * i);
    utterances.push_back(std::move(u));
  }
  std::vector<const float *> ptrs;
  std::vector<int> lens;
  for (const auto &u : utterances) {
    ptrs.push_back(u.data());
    lens.push_back(static_cast<int>(u.size()));
  }
  double single = 1e30, batch = 1e30;
  sonaro_status bst = SONARO_OK;
  for (int rep = 0; rep < 2; ++rep) {
    double sum = 0;
    for (const auto &u : utterances) {
      const double u0 = now_s();
      sonaro_run(session, u.data(), static_cast<int>(u.size()), nullptr);
      sum += now_s() - u0;
    }
    single = std::min(single, sum);
    const double b0 = now_s();
    bst = sonaro_run_batch(session, ptrs.data(), lens.data(), 4, nullptr);
    batch = std::min(batch, now_s() - b0);
  }
  std::printf("batch of 4 x 10 s: status %d, %.3f s against %.3f s for four single runs (target: at most the sum, "
              "<= 2.0 s)\n",
              static_cast<int>(bst), batch, single);
  return 0;
}
