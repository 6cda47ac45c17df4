// ecapa_model: writes an ecapa_tdnn model file.
//   ecapa_model tiny <path> [seed]        the small test file, F32
//   ecapa_model padding <path> [dilation] the tiny file whose last dilation (51) meets the
//                                         padding check on half a second of audio
//   ecapa_model voxlingua107 <path>       the shipped model's shapes, F16 (benchmark)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ecapa_writer/ecapa_file.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ecapa_model tiny|padding|voxlingua107 <path> [seed|dilation]\n");
    return 2;
  }
  const std::string kind = argv[1];
  try {
    parlivo::tools::EcapaDesc d;
    if (kind == "voxlingua107") {
      d = parlivo::tools::ecapa_voxlingua107_desc();
    } else if (kind == "tiny") {
      d = parlivo::tools::ecapa_tiny_desc();
    } else if (kind == "padding") {
      d = parlivo::tools::ecapa_padding_desc(argc > 3 ? std::atoi(argv[3]) : 51);
    } else {
      std::fprintf(stderr, "ecapa_model: unknown kind %s\n", kind.c_str());
      return 2;
    }
    if (argc > 3 && kind != "padding") d.seed = std::strtoull(argv[3], nullptr, 10);
    parlivo::tools::EcapaFile f(d);
    f.write(argv[2]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "ecapa_model: %s\n", e.what());
    return 1;
  }
  return 0;
}
