#pragma once

// The whisper encoder of a session: its graph over one window of log-mel frames
// (the shared audio encoder with whisper's names) and the run that computes it into
// the session's persistent encoder output.

#include <cstdint>

#include "arch/whisper/model.h"
#include "blocks/audio_encoder.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace sonaro::whisper {

class WhisperSession;

// The encoder's result, kept by the session across runs and remade only when its
// shape changes.
struct EncoderOutput {
  ggml_tensor *tensor = nullptr;  // F32 (E, T_enc), "enc_out"
  ggml_context *ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t d_model = 0;
  int32_t t_enc = 0;
};

using EncoderGraph = audio_encoder::EncoderGraph;

// Makes the session's graph-context slot hold a metadata context of at least `bytes`
// (reset when it already does).
bool ensure_compute_ctx(WhisperSession &session, size_t bytes);

// Frees the previous output and makes an (E, T_enc) one on the backend: false after
// a level-3 message.
bool enc_out_init(EncoderOutput &out, ggml_backend_t backend, int32_t E, int32_t T_enc);
void enc_out_free(EncoderOutput &out);

// Whisper's encoder graph over n_frames mel frames; a failed build logs under
// "whisper encoder" and returns a record without input, output or graph.
EncoderGraph build_encoder_graph(ggml_context *ctx, const WhisperTensors &t, const WhisperHParams &hp, int n_frames,
                                 bool flash);

// Encodes n_frames frame-major mel frames (n_mels each) into the session's encoder
// output; T_enc out. 0, 4 (no graph), 7 (memory) or 8 (backend).
sonaro_status run_encoder(WhisperSession &session, const WhisperModel &model, const float *mel, int n_mels,
                          int n_frames, bool dump, int32_t *t_enc);

}  // namespace sonaro::whisper
