#include "denoise/suppressor.h"

#include <rnnoise.h>

#include <mutex>
#include <new>

namespace parlivo {
namespace {

// RNNoise fills its shared tables (the FFT's twiddles, the window, the DCT) the
// first time a frame is processed, without a lock: two states that start at once on
// two threads would both fill them (one set leaks, and they race). One frame of a
// throwaway state fills them before any state is handed out.
void fill_shared_tables() {
  static std::once_flag once;
  std::call_once(once, [] {
    DenoiseState *s = rnnoise_create(nullptr);
    if (s == nullptr) throw std::bad_alloc();
    float in[kSuppressorFrame] = {}, out[kSuppressorFrame];
    rnnoise_process_frame(s, out, in);
    rnnoise_destroy(s);
  });
}

class Rnnoise final : public FrameSuppressor {
 public:
  Rnnoise() : state_((fill_shared_tables(), rnnoise_create(nullptr))) {
    if (state_ == nullptr) throw std::bad_alloc();
  }
  ~Rnnoise() override { rnnoise_destroy(state_); }
  Rnnoise(const Rnnoise &) = delete;
  Rnnoise &operator=(const Rnnoise &) = delete;

  float process(float *out, const float *in) override {
    return rnnoise_process_frame(state_, out, in);
  }

 private:
  DenoiseState *state_;
};

}  // namespace

std::unique_ptr<FrameSuppressor> make_rnnoise_suppressor() { return std::make_unique<Rnnoise>(); }

}  // namespace parlivo
