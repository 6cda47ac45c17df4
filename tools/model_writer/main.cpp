// model_writer: writes a canary model file.
//   model_writer tiny <path> [seed]      seeded weights, F32 (tests)
//   model_writer canary-1b-v2 <path>     the shipped model's shapes, Q8_0 (benchmark)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "model_writer/canary_file.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: model_writer tiny|canary-1b-v2 <path> [seed]\n");
    return 2;
  }
  const std::string kind = argv[1];
  try {
    parlivo::tools::CanaryDesc d;
    if (kind == "canary-1b-v2") {
      d = parlivo::tools::canary_1b_v2_desc();
    } else if (kind != "tiny") {
      std::fprintf(stderr, "model_writer: unknown kind %s\n", kind.c_str());
      return 2;
    }
    if (argc > 3) d.seed = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const parlivo::tools::CanaryFile f = parlivo::tools::build_canary(d);
    f.write(argv[2]);
    std::printf("%s: %llu bytes\n", argv[2], static_cast<unsigned long long>(f.file_size()));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "model_writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
