#pragma once

// The voice-activity session of silero_vad and its role table.

#include <array>
#include <cstdint>
#include <vector>

#include "arch/silero_vad/model.h"

namespace sonaro::silero_vad {

struct Session : sonaro_vad_session {
  void release_scratch() override;

  std::vector<float> h, c;
  std::vector<float> context;
  std::vector<float> window;
  std::vector<float> batch_windows;
  std::vector<float> gates;
  std::vector<float> gate_scratch;
  ggml_cgraph *graph = nullptr;
  ggml_tensor *fe_windows = nullptr;
  ggml_tensor *fe_stft_mag = nullptr;
  std::array<ggml_tensor *, 4> enc_out{};
  ggml_tensor *gates_in = nullptr;
  int32_t graph_batch = 0;
  bool prepared = false;
  // Tensor dumps: every processed frame's magnitudes (F per analysis window), the four
  // layer outputs, h, c and probability, written out when the next stream is prepared.
  std::vector<float> dump_mag;
  std::array<std::vector<float>, 4> dump_enc;
  std::vector<float> dump_h, dump_c, dump_probs;
  int64_t dump_frames = 0;
};

int32_t frame_info(const sonaro_model *model);
sonaro_vad_session *new_session(sonaro_model *model, int32_t n_threads);
sonaro_status prepare_stream(sonaro_vad_session *session, int32_t n_frames);
// `n` whole frames of frame_samples samples; one probability per frame appended to `probs`.
sonaro_status process_frames(sonaro_vad_session *session, const float *pcm, int32_t n, std::vector<float> *probs);

}  // namespace sonaro::silero_vad
