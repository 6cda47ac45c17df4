// write_silero_vad gguf|gguf-tiny|legacy|legacy-f16 <path>: a silero_vad model file with
// the deterministic weights of the default layout (gguf-tiny: the smallest layout with
// hidden width 8, a few hundred bytes of weights).

#include <cstdio>
#include <cstring>
#include <exception>

#include "silero_vad/silero_vad_file.h"

int main(int argc, char **argv) {
  namespace sv = parlivo::tools::silero_vad;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s gguf|gguf-tiny|legacy|legacy-f16 <path>\n", argv[0]);
    return 2;
  }
  try {
    sv::Layout layout;
    if (std::strcmp(argv[1], "gguf-tiny") == 0) {
      layout = {2, 1, 1, 0, 1, {2, 8, 8, 8, 8}, {1, 1, 1, 1}, 8};
      sv::write_gguf(argv[2], layout, sv::make_weights(layout));
      return 0;
    }
    const auto weights = sv::make_weights(layout);
    if (std::strcmp(argv[1], "gguf") == 0) {
      sv::write_gguf(argv[2], layout, weights);
    } else if (std::strcmp(argv[1], "legacy") == 0 || std::strcmp(argv[1], "legacy-f16") == 0) {
      sv::LegacyOptions options;
      options.f16 = std::strcmp(argv[1], "legacy-f16") == 0;
      sv::write_legacy(argv[2], weights, options);
    } else {
      std::fprintf(stderr, "unknown kind %s\n", argv[1]);
      return 2;
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
