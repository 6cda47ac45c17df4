// medasr on a file of about 105 M parameters (17 layers of width 512, kernel 32, 128
// mels, Q8_0 matrices and F16 convolutions, random weights), 8 threads: load time;
// front-end, encoder and decode times and the real-time factor for 5, 10 and 30 s of
// audio and 200 s in one graph; a batch of eight 5 s utterances; peak resident memory
// beside the file size. Targets: 10 s within 0.17 s, 200 s within 6 s, peak memory
// within the file size + 100 MB at 10 s.
// The file is written on demand into the build folder by a child process. Arguments
// (all optional): the thread count, then the audio lengths in seconds.

#include <string>

#include "bench_support.h"
#include "model_writer/medasr_file.h"
#include "platform/system.h"

int main(int argc, char **argv) {
  parlivo::platform::return_large_blocks_to_system();  // as the application runs
  auto write = [](const std::string &to) {
    parlivo::tools::build_medasr(parlivo::tools::medasr_release_desc()).write(to);
  };
  return parlivo::bench::recogniser_bench("medasr", "medasr-105m-shaped-Q8_0.gguf", write,
                                          {5.0, 10.0, 30.0, 200.0}, argc, argv);
}
