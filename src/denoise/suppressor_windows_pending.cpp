// The Windows build has no RNNoise yet: the suppressor fails when it is asked for.
#include <stdexcept>

#include "denoise/suppressor.h"

namespace parlivo {

std::unique_ptr<FrameSuppressor> make_rnnoise_suppressor() {
  throw std::runtime_error("The noise suppressor is not available on this system yet");
}

}  // namespace parlivo
