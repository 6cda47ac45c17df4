#pragma once

// Sortformer diarizer files from a description: tiny models with seeded weights (tests
// and fuzz seeds), "scripted" ones whose network hears two tones as two speakers, and
// files of diar_streaming_sortformer_4spk-v2.1's shapes for the benchmark.
//
// A scripted diarizer: its subsampling measures the mean log-mel level of a low and a
// high band, less the level of silence; every
// conformer and transformer layer adds nothing (their output norms keep the sign of
// each component); the head gives speaker 1 the lower band and speaker 2 the upper
// one, and the other slots stay silent. So a low tone is speaker 1, a high tone
// speaker 2, both at once an overlap, and silence nobody.

#include <cstdint>
#include <string>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct SortformerDesc {
  int enc_layers = 2, enc_d = 32, enc_heads = 4, enc_ff = 64, conv_kernel = 9, sub_channels = 4, num_mels = 128;
  int tf_layers = 2, tf_d = 16, tf_heads = 4, tf_ff = 32;
  int speakers = 4, frame_hop = 1280;
  // The streaming keys (chunk, cache, FIFO, update period).
  int chunk_len = 124, spkcache_len = 124, fifo_len = 188, update_period = 124;
  std::string normalize = "per_feature";
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.08f;
  bool scripted = false;
  // Scripted: the lift added to every averaged log-mel value; the two bands
  // (subsampled bins [from, to)), each heard as (mean - mid) / span: the mids lie
  // between the lifted levels of silence and of the tests' tones, the spans are their
  // distances, so that both bands answer their tone alike.
  float scripted_lift = 30.0f;
  int band[2][2] = {{1, 5}, {10, 14}};
  float band_mid[2] = {16.4f, 14.55f}, band_span[2] = {6.1f, 2.4f};
};

FileDesc build_sortformer(const SortformerDesc &desc);

// The smallest shapes a sortformer file loads with (fuzz seeds).
SortformerDesc sortformer_smallest_desc();

// diar_streaming_sortformer_4spk-v2.1's shapes with Q8_0 matrices and F16 convolutions.
SortformerDesc sortformer_4spk_v2_1_desc();

// Puts a diarizer file inside a parakeet file: its stt.sortformer.* keys, every
// tensor under `prefix` (the key naming the prefix is written only when it is not
// the default) and "stt.parakeet.diarizer.embedded". The front-end keys are the
// parakeet file's.
void embed_diarizer(FileDesc &parakeet, const FileDesc &diarizer, const std::string &prefix = "sortformer.");

// The multi-talker file of the benchmark: a 24-layer, 1024-wide chunked_limited RNN-T
// parakeet (context menu (70,13), 128 mels) with speaker and background kernels of
// layer 0, embedding a diarizer of diar_streaming_sortformer_4spk-v2.1's shapes.
FileDesc build_multitalker_bench();

}  // namespace parlivo::tools
