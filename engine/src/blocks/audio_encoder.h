#pragma once

// The audio transformer encoder of whisper-style recognisers: two 3-wide convolutions
// over log-mel frames (the second of stride 2) with exact GELU, a position table added
// to the frames, pre-norm self-attention blocks with a GELU feed-forward, and a final
// layer norm. The position table is a weight (learned, or a fixed sinusoid stored as
// one) or a graph input the caller fills. Tensor names of the graph are the caller's,
// so that each architecture keeps its own dump names.

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace sonaro::enc_dec {
struct TensorBinder;
}

namespace sonaro::audio_encoder {

// One block; the key projection may lack its bias.
struct EncoderBlock {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr;
  ggml_tensor *k_w = nullptr, *k_b = nullptr;
  ggml_tensor *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
  ggml_tensor *fc2_w = nullptr, *fc2_b = nullptr;
};

// What the graph reads of a model. The loader has checked every shape: conv1 (3, M,
// E), conv2 (3, E, E), biases (E), the position table (E, S), the blocks' matrices.
struct EncoderWeights {
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *pos_emb = nullptr;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
  const std::vector<EncoderBlock> *blocks = nullptr;
  int32_t n_mels = 0, d_model = 0, n_heads = 0, max_positions = 0;
};

// The graph's names and the first word of its log lines.
struct EncoderNames {
  const char *owner = "encoder";  // "whisper encoder"
  const char *mel_in = "enc.mel.in";
  const char *conv1 = "enc.conv1.out";
  const char *conv2 = "enc.conv2.out";
  const char *pos_emb = "enc.pos_emb";
  const char *embed = "enc.embed.out";
  const char *block = "enc.block.%d.out";  // one %d: the block index
  const char *final_out = "enc.final";
};

struct EncoderGraph {
  ggml_tensor *mel_in = nullptr;  // F32 (M, n_frames)
  ggml_tensor *out = nullptr;     // F32 (E, n_frames / 2)
  ggml_tensor *conv1_out = nullptr, *conv2_out = nullptr, *pos_emb = nullptr, *embed_out = nullptr;
  ggml_tensor *first_block = nullptr, *last_block = nullptr, *final_out = nullptr;
  std::vector<ggml_tensor *> block_outs;
  ggml_cgraph *graph = nullptr;
};

// The encoder over n_frames mel frames (even, at most twice the position count);
// flash chooses ggml's fused attention. With n_windows > 1 the input holds that many
// windows of n_frames each (M, n_frames, n_windows) and every window is encoded on its
// own, all in one graph: the output is (E, n_frames / 2, n_windows). A failed build
// logs under the owner and returns a record without input, output or graph.
EncoderGraph build_encoder_graph(ggml_context *ctx, const EncoderWeights &w, const EncoderNames &names, int n_frames,
                                 bool flash, int n_windows = 1);

// Binds the encoder tensors of a model file ("enc.conv.0.weight" ... the final norm's
// "<final_norm>.weight" / ".bias", "enc.blocks.%d.*" without a key bias) for w's n_mels, d_model and max_positions, a
// feed-forward of ffn_dim and n_layers blocks into `blocks` (grown block by block, so
// that a layer count the file does not back stops at its first missing tensor); w.blocks
// points at them. false after the binder's message.
bool bind_encoder(enc_dec::TensorBinder &bind, EncoderWeights &w, std::vector<EncoderBlock> &blocks, int64_t ffn_dim,
                  int32_t n_layers, const char *final_norm = "enc.final_norm");

// Self-attention of x (E, T) or (E, T, N) with H heads (no mask; each of the N
// sequences attends within itself): flash or soft-max form.
ggml_tensor *self_attention(ggml_context *ctx, ggml_tensor *x, const EncoderBlock &b, int n_heads, bool flash);

}  // namespace sonaro::audio_encoder
