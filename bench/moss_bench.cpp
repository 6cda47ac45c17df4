// moss on a file of the public release's shapes (Q8_0 matrices, random weights, about
// 1 GB), 8 threads: load time; encoder time per 30-s chunk, prefill and per-token
// times; the real-time factor of 5, 10 and 30 s of audio with 30 output tokens; a batch
// of 8 x 10 s; and peak resident memory against the file size. The file is written on
// demand into the build folder by a child process and deleted at the end unless
// MOSS_BENCH_KEEP is set. A random model never ends its output, so every run decodes to
// a budget set through the session's context (256 tokens, the repetition guard off).
// The prefill time and the steps a run took come from the run's own "[profile_decode]"
// line (SONARO_PERF_DEBUG); the per-token time is the rest of the decode phase over the
// steps, and the figure for 30 tokens is mel + encoder + prefill + 30 x per-token.
// Arguments (optional): the thread count, then audio lengths in s. MOSS_BENCH_MEMORY=1
// stops every single run a few steps into its decoding (through the abort callback);
// a cache takes memory only for the rows a run writes, so their memory understates
// theirs by the rows of the budget, and the batch (the peak) runs in full. Its times do
// not hold. The batch prints how many groups its cache budget split it into.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/moss/model.h"
#include "arch/moss/prompt.h"
#include "bench_support.h"
#include "model_writer/moss_file.h"
#include "platform/system.h"
#include "sonaro.h"

namespace {

using parlivo::bench::now_s;
using parlivo::bench::peak_rss_kb;
constexpr auto audio = parlivo::bench::sweep_audio;

struct Run {
  int status = 0;
  double total_s = 0, mel_ms = 0, encode_ms = 0, decode_ms = 0;
  parlivo::bench::DecodeProfile profile;  // the prefill and the steps taken
  // The decode phase less the prefill, per step taken.
  double per_token_ms() const {
    return profile.steps > 0 ? (decode_ms - profile.prefill_ms) / profile.steps : 0.0;
  }
};

// Polls of the abort callback a run may make before it is stopped; 0: never stopped.
int g_poll_limit = 0, g_polls = 0;
bool stop_early(void *) { return g_poll_limit > 0 && ++g_polls > g_poll_limit; }
void watch(sonaro_session *s, int limit) {
  g_polls = 0;
  g_poll_limit = limit;
  sonaro_set_abort_callback(s, stop_early, nullptr);
}
bool memory_only() { return std::getenv("MOSS_BENCH_MEMORY") != nullptr; }

// The group count and size of the last batch, from its log line; the last single
// run's decode profile.
int g_groups = 0, g_group_size = 0;
parlivo::bench::DecodeProfile g_profile;
void on_log(int, const char *text, void *) {
  parlivo::bench::echo_log(text);
  parlivo::bench::read_decode_profile(text, g_profile);
  if (const char *p = std::strstr(text, "decoded in ")) std::sscanf(p, "decoded in %d groups of at most %d", &g_groups, &g_group_size);
}

Run run_once(sonaro_model *model, int threads, int32_t n_ctx, const std::vector<float> &pcm) {
  sonaro_session_params sp;
  sonaro_session_params_default(&sp);
  sp.n_threads = threads;
  sp.n_ctx = n_ctx;
  sonaro_session *s = nullptr;
  Run r;
  if (sonaro_session_init(model, &sp, &s) != SONARO_OK) return r;
  watch(s, memory_only() ? 4 : 0);
  g_profile = parlivo::bench::DecodeProfile{};
  const double t0 = now_s();
  r.status = sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
  r.total_s = now_s() - t0;
  sonaro_timings t;
  sonaro_timings_default(&t);
  sonaro_get_timings(s, &t);
  r.mel_ms = t.mel_ms;
  r.encode_ms = t.encode_ms;
  r.decode_ms = t.decode_ms;
  r.profile = g_profile;
  sonaro_session_free(s);
  return r;
}

// The prompt length of `seconds` of audio.
int32_t prompt_length(const sonaro::moss::MossModel &m, double seconds) {
  const auto T = static_cast<int32_t>(sonaro::moss::recording_token_count(static_cast<int64_t>(seconds * 16000),
                                                                          m.hparams));
  std::vector<int32_t> ids, pos;
  sonaro::moss::build_prompt_tokens(m.hparams, T, ids, pos, nullptr);
  return static_cast<int32_t>(ids.size());
}

}  // namespace

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();
  parlivo::bench::BenchOpening open;
  if (!parlivo::bench::open_bench(
          "moss", "moss-shaped-Q8_0.gguf",
          [](const std::string &part) { parlivo::tools::build_moss(parlivo::tools::moss_release_desc()).write(part); },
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
  const auto &m = *static_cast<const sonaro::moss::MossModel *>(bm.model);
  const double chunk_s = static_cast<double>(sonaro::moss::chunk_samples(m.hparams)) / m.hparams.sample_rate;

  double one_10s = 0;
  for (double seconds : lengths) {
    const int32_t P = prompt_length(m, seconds);
    const Run r = run_once(bm.model, threads, P + 256, audio(seconds));
    const int chunks = static_cast<int>(std::ceil(seconds / chunk_s));
    const double prefill = r.profile.prefill_ms, per_token = r.per_token_ms();
    const double with30 = (r.mel_ms + r.encode_ms + prefill + 30 * per_token) / 1000.0;
    if (seconds == 10.0) one_10s = r.total_s;
    std::printf("%4.0f s audio: status %d, run %.3f s (%d steps); mel %.1f ms, encoder %.1f ms (%d chunks, %.1f ms "
                "each), prefill %.1f ms (%d rows), %.2f ms per token; with 30 tokens %.3f s, RTF %.3f\n",
                seconds, r.status, r.total_s, r.profile.steps, r.mel_ms, r.encode_ms, chunks, r.encode_ms / chunks,
                prefill, P, per_token, with30, with30 / seconds);
    parlivo::bench::print_resident("after it");
    std::fflush(stdout);
  }
  {
    const std::vector<float> pcm = audio(10.0);
    sonaro_session_params sp;
    sonaro_session_params_default(&sp);
    sp.n_threads = threads;
    sp.n_ctx = prompt_length(m, 10.0) + 256;
    sonaro_session *s = nullptr;
    if (sonaro_session_init(bm.model, &sp, &s) == SONARO_OK) {
      // Not stopped in the memory mode: its cache takes memory only for the rows its
      // sequences write, so it runs to the budget for the figure to hold.
      watch(s, 0);
      std::vector<const float *> batch(8, pcm.data());
      std::vector<int> counts(8, static_cast<int>(pcm.size()));
      const double b0 = now_s();
      const sonaro_status st = sonaro_run_batch(s, batch.data(), counts.data(), 8, nullptr);
      const double took = now_s() - b0;
      std::printf("batch of 8 x 10 s: status %d, %.3f s to 256 tokens each (%.2f x one utterance), decoded in %d "
                  "groups of at most %d\n",
                  static_cast<int>(st), took, one_10s > 0 ? took / one_10s : 0.0, g_groups, g_group_size);
      parlivo::bench::print_resident("after the batch");
      sonaro_session_free(s);
    }
  }
  const long peak = peak_rss_kb();
  std::printf("peak RSS %.1f MB = %.3f x file size\n", peak / 1024.0,
              peak * 1024.0 / static_cast<double>(bm.file_size));
  if (std::getenv("MOSS_BENCH_KEEP") == nullptr) std::filesystem::remove(path);
  return 0;
}
