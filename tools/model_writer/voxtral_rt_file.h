#pragma once

// voxtral_realtime model files from a description: tiny models with seeded weights for
// tests (encoder and decoder windows shorter than the test streams), the smallest
// shapes for the fuzz seed, and the public release's shapes for the benchmark.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct VoxtralRtDesc {
  // Encoder.
  int enc_layers = 2, enc_d = 16, enc_heads = 2, enc_head_dim = 8, enc_ff = 32, mel_bins = 16, enc_window = 24;
  int downsample = 4;
  // Decoder.
  int dec_layers = 2, hidden = 32, inter = 64, heads = 4, kv_heads = 2, head_dim = 8, ada_hidden = 16;
  int dec_window = 48, max_pos = 4096, default_delay = 6;
  float rope_theta = 10000.0f;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.08f;
  int vocab_size = 0;  // 0: as many pieces as needed
  // Scripted weights (below) instead of seeded ones.
  bool scripted = false;
  bool script_loops = false;  // after the script: padding (so speech starts it again), not end of text
};

// The control pieces come first ("<unk>", "<s>", "</s>", fillers, "[STREAMING_PAD]" at
// id 32, "[STREAMING_WORD]"), then the 256 byte pieces, then text.
inline constexpr int kVoxtralRtPadId = 32;

// A scripted model writes kVoxtralRtScript ("Hello world.") once its decoder meets
// speech: the encoder marks audio tokens whose mean log-mel lies well above silence's
// (a stem that averages the bins, blocks that pass their input through, a projector
// that writes the mark into one decoder dimension); the decoder's attention is off and
// its first feed-forward maps the padding token with a speech mark to the script's
// first piece and each piece to the next, the last to end of text (or, looping, to
// padding). So the text appears at the first decoded position whose audio is speech:
// after the delay, once 1 + delay audio tokens of speech exist.
inline constexpr const char *kVoxtralRtScript = "Hello world.";

FileDesc build_voxtral_rt(const VoxtralRtDesc &desc);

// The smallest shapes every check accepts (fuzz seed).
VoxtralRtDesc voxtral_rt_smallest_desc(uint32_t seed);

// voxtral-mini-4b-realtime-2602's shapes, seeded, with the matrices of `type`.
VoxtralRtDesc voxtral_rt_release_desc(ggml_type type);

}  // namespace parlivo::tools
