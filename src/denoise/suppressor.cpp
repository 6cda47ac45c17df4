#include "denoise/suppressor.h"

#include <rnnoise.h>

#include <new>

namespace parlivo {
namespace {

class Rnnoise final : public FrameSuppressor {
 public:
  Rnnoise() : state_(rnnoise_create(nullptr)) {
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
