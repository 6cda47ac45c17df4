// The WAV reader on arbitrary bytes: any input gives samples or an error, never a
// crash, a hang or an allocation beyond what the bytes can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audio/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const parlivo::Result<std::vector<float>> r = parlivo::load_wav_bytes({data, size});
  if (!r.ok() && r.error().message().empty()) std::abort();  // every refusal says why
  return 0;
}
