// granite_speech on a file of the 2b release's shapes (a 16-layer encoder of width
// 1024, a two-layer query transformer, a 40-layer decoder of width 2048 with 32/8
// heads, Q8_0 matrices, random weights), 8 threads: load time; for 5, 10 and 30 s of
// audio the front-end, encoder-with-projector, prefill and per-token times and the
// real-time factor of a 30-token answer (front end + encoder + prefill + 30 x per
// token); a batch of 8 x 10 s; peak resident memory beside the file size. The prefill
// and per-token times come from the run's own profile lines (SONARO_PERF_DEBUG): a
// random model's answer soon repeats, so a run ends at the repetition guard, and the
// per-token time is that of the steps it took (the tokens it kept are fewer). The file
// (about 3.1 GB) is written on demand into the build folder by a child process, so
// that writing it does not count towards the peak, and deleted at the end unless
// GRANITE_SPEECH_BENCH_KEEP is set. Arguments (all optional): the thread count, then
// the audio lengths in seconds.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model_writer/granite_speech_file.h"
#include "platform/system.h"
#include "sonaro.h"

namespace {

using parlivo::bench::cpu_s;
using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;

// The decode phases of the last run.
parlivo::bench::DecodeProfile g_decode;

void on_log(int level, const char *text, void *) {
  parlivo::bench::echo_log(text);
  if (level == 4) parlivo::bench::read_decode_profile(text, g_decode);
}

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  auto write = [](const std::string &to) {
    parlivo::tools::build_granite_speech(parlivo::tools::granite_speech_release_desc()).write(to);
  };
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench("granite_speech", "granite-speech-4.1-2b-shaped-Q8_0.gguf", write, argc, argv,
                                  {5.0, 10.0, 30.0}, open, 0, [] { setenv("SONARO_PERF_DEBUG", "1", 1); }))
    return 1;
  const std::vector<double> &lengths = open.lengths;
  const std::filesystem::path &path = open.path;
  parlivo::bench::BenchModel &bench_model = open.model;
  // The runs' profile lines are read from the log.
  sonaro_log_set(on_log, nullptr);
  sonaro_session *const session = bench_model.session;
  parlivo::bench::warm_up(session, parlivo::bench::sweep_audio);
  for (double seconds : lengths) {
    const std::vector<float> pcm = parlivo::bench::sweep_audio(seconds);
    sonaro_status st = SONARO_OK;
    sonaro_timings t;
    sonaro_timings_default(&t);
    parlivo::bench::DecodeProfile decode;
    double total = 0, cpu = 0;
    parlivo::bench::best_of(
        2, [&] { st = sonaro_run(session, pcm.data(), static_cast<int>(pcm.size()), nullptr); },
        [&](double wall, double c) {
          total = wall;
          cpu = c;
          sonaro_get_timings(session, &t);
          decode = g_decode;
        });
    const double with30 = (t.mel_ms + t.encode_ms + decode.prefill_ms + 30.0 * decode.per_step_ms) / 1000.0;
    std::printf("%4.0f s audio: status %d, run %.3f s (CPU %.3f s, %d steps); front end %.1f ms, encoder+projector "
                "%.1f ms, prefill %.1f ms, %.2f ms per token; with 30 tokens %.3f s, RTF %.3f\n",
                seconds, static_cast<int>(st), total, cpu, decode.steps, t.mel_ms, t.encode_ms, decode.prefill_ms,
                decode.per_step_ms, with30, with30 / seconds);
    parlivo::bench::print_resident("after the run");
  }
  parlivo::bench::report_batch(session, 8, 10.0);
  parlivo::bench::print_resident("after the batch");
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0,
              peak * 1024.0 / static_cast<double>(bench_model.file_size));
  if (std::getenv("GRANITE_SPEECH_BENCH_KEEP") == nullptr) std::filesystem::remove(path);
  return 0;
}
