// gigaam on a file of gigaam-v3-e2e-rnnt's shapes (16 layers of width 768, an LSTM
// predictor of 320, Q8_0 matrices and F16 convolutions), 8 threads: load time;
// front-end, encoder and decode times and the real-time factor for 5, 10 and 30 s of
// audio and 60 s encoded in windows; a batch of eight 5 s utterances; peak resident
// memory beside the file size. Targets: 10 s within 0.36 s with the decoder within
// 30 ms, 60 s within 2.7 s, peak memory within the file size + 100 MB at 10 s.
// The file is written on demand into the build folder by a child process. Arguments
// (all optional): the thread count, then the audio lengths in seconds.
//
// The decoder's time follows the symbols it emits (the tokens printed beside it). The
// file's transducer reads tones (gigaam_file.h) and the audio changes tone every
// 160 ms, four encoder frames: one symbol every four frames, about a trained model's
// rate on speech. A last 10 s run takes the transducer's memory of its last symbol off
// the loaded model's host copy of the joint, so that every frame that holds a tone
// emits its 10 symbols: the decoder's worst case (1870 emissions in 10 s; the random
// weights of earlier files gave 2500, with more distinct symbols).

#include <cstdio>
#include <string>

#include "arch/gigaam/model.h"
#include "bench_support.h"
#include "model_writer/gigaam_file.h"
#include "platform/system.h"

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  const parlivo::tools::GigaamDesc desc = parlivo::tools::gigaam_release_desc();
  auto write = [&](const std::string &to) { parlivo::tools::build_gigaam(desc).write(to); };
  auto notes = [&](double seconds) { return parlivo::tools::gigaam_notes(desc, seconds, 0.16); };
  auto worst_case = [&](sonaro_model *model, sonaro_session *session) {
    auto &m = *static_cast<sonaro::gigaam::GigaamModel *>(model);
    const int64_t M = m.hparams.n_mels, J = m.hparams.joint_hidden;
    std::vector<float> &out_w = m.host.joint_out_w;
    const std::vector<float> kept = out_w;
    for (int64_t k = 0; k < M; ++k) out_w[static_cast<size_t>(k * J + M + k)] = 0.0f;
    std::printf("worst case, the last symbol not held down (up to 10 symbols a frame):\n");
    parlivo::bench::report_runs(session, {10.0}, 3, notes);
    out_w = kept;
  };
  return parlivo::bench::recogniser_bench("gigaam", "gigaam-v3-e2e-rnnt-shaped-Q8_0-notes.gguf", write,
                                          {5.0, 10.0, 30.0, 60.0}, argc, argv, notes, worst_case);
}
