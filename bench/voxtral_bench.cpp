// voxtral on a file of voxtral-mini-3b-2507's shapes (Q8_0 matrices, random weights,
// about 5 GB), 8 threads: load time; encoder time per 30-s window, prefill and
// per-token times; the real-time factor of 5, 10 and 30 s of audio with 30 output
// tokens; and peak resident memory (the session's 4096-position cache included)
// against the file size. The file is written on demand into the build folder by a
// child process and deleted at the end unless VOXTRAL_BENCH_KEEP is set. A random model
// never ends its output, so every run decodes to a budget set through the session's
// context (448 tokens, the least a transcription keeps; the repetition guard off). The
// prefill and the per-token times are the run's own (its SONARO_PERF_DEBUG line: the
// prefill graph alone, and the mean of the first 30 steps), and the figure for 30
// tokens is mel + encoder + prefill + 30 x per-token. Arguments (optional): the thread
// count, then audio lengths in s.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/voxtral/model.h"
#include "arch/voxtral/prompt.h"
#include "bench_support.h"
#include "model_writer/voxtral_file.h"
#include "platform/system.h"
#include "sonaro.h"

namespace {

using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;
constexpr auto audio = parlivo::bench::sweep_audio;

struct Run {
  int status = 0;
  double total_s = 0, mel_ms = 0, encode_ms = 0, prefill_ms = 0, per_token_ms = 0, loop_per_token_ms = 0;
  int steps = 0;
};

// The figures of the last perf line the run logged.
Run g_perf;

void on_log(int level, const char *text, void *) {
  parlivo::bench::echo_log(text);
  if (level != 4 || std::strstr(text, "voxtral perf breakdown") == nullptr) return;
  const char *p = std::strstr(text, "mel ");
  if (p) g_perf.mel_ms = std::atof(p + 4);
  if ((p = std::strstr(text, "encoder "))) g_perf.encode_ms = std::atof(p + 8);
  if ((p = std::strstr(text, "prefill "))) g_perf.prefill_ms = std::atof(p + 8);
  if ((p = std::strstr(text, "step_loop "))) {
    double loop = 0;
    std::sscanf(p, "step_loop %lf ms (%d steps, %lf", &loop, &g_perf.steps, &g_perf.loop_per_token_ms);
  }
  if ((p = std::strstr(text, "first "))) {
    int first = 0;
    std::sscanf(p, "first %d steps %lf", &first, &g_perf.per_token_ms);
  }
}

Run run_once(sonaro_model *model, int threads, int32_t n_ctx, const std::vector<float> &pcm) {
  sonaro_session_params sp;
  sonaro_session_params_default(&sp);
  sp.n_threads = threads;
  sp.n_ctx = n_ctx;
  sonaro_session *s = nullptr;
  g_perf = Run{};
  if (sonaro_session_init(model, &sp, &s) != SONARO_OK) return g_perf;
  const double t0 = now_s();
  const int status = sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
  const double took = now_s() - t0;
  sonaro_session_free(s);
  Run r = g_perf;
  r.status = status;
  r.total_s = took;
  return r;
}

// The transcription prompt's length for `seconds` of audio.
int32_t prompt_length(const sonaro::voxtral::VoxtralModel &m, double seconds) {
  const auto w = sonaro::voxtral::window_geometry(m.hparams);
  const auto A = static_cast<int32_t>(sonaro::voxtral::window_count(static_cast<int64_t>(seconds * 16000), w) *
                                      w.tokens);
  sonaro::voxtral::Prompt p;
  sonaro::voxtral::build_transcription_prompt(m, nullptr, A, p);
  return static_cast<int32_t>(p.ids.size());
}

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench(
          "voxtral", "voxtral-shaped-Q8_0.gguf",
          [](const std::string &part) {
            parlivo::tools::build_voxtral(parlivo::tools::voxtral_release_desc()).write(part);
          },
          argc, argv, {5.0, 10.0, 30.0}, open, 0,
          [] {
            setenv("SONARO_NO_REPETITION_GUARD", "1", 1);
            setenv("SONARO_PERF_DEBUG", "1", 1);
          }))
    return 1;
  const int threads = open.threads;
  const std::vector<double> &lengths = open.lengths;
  const std::filesystem::path &path = open.path;
  parlivo::bench::BenchModel &bm = open.model;
  sonaro_log_set(on_log, nullptr);
  const auto &m = *static_cast<const sonaro::voxtral::VoxtralModel *>(bm.model);
  const double window_s = static_cast<double>(sonaro::voxtral::window_geometry(m.hparams).samples) / 16000.0;
  constexpr int32_t kBudget = 448;
  for (double seconds : lengths) {
    const int32_t P = prompt_length(m, seconds);
    const Run r = run_once(bm.model, threads, P + kBudget, audio(seconds));
    const int windows = static_cast<int>(std::ceil(seconds / window_s));
    const double with30 = (r.mel_ms + r.encode_ms + r.prefill_ms + 30 * r.per_token_ms) / 1000.0;
    std::printf("%4.0f s audio: status %d, run %.3f s (%d steps, %.2f ms each); mel %.1f ms, encoder %.1f ms (%d "
                "windows, %.1f ms each), prefill %.1f ms (%d rows), %.2f ms per token (first 30); with 30 tokens "
                "%.3f s, RTF %.3f\n",
                seconds, r.status, r.total_s, r.steps, r.loop_per_token_ms, r.mel_ms, r.encode_ms, windows,
                r.encode_ms / windows, r.prefill_ms, P, r.per_token_ms, with30, with30 / seconds);
    std::fflush(stdout);
  }
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0,
              peak * 1024.0 / static_cast<double>(bm.file_size));
  if (std::getenv("VOXTRAL_BENCH_KEEP") == nullptr) std::filesystem::remove(path);
  return 0;
}
