#pragma once

// The parakeet FastConformer encoder as one graph: the shared subsampling front and
// conformer layers, given the attention geometry the model's contexts call for
// (full, banded, blocked windows or chunks), its masks and relative positions,
// speaker injection and the language-prompt adapter. The other parakeet runs (batch,
// buffered streaming, the diarizer's forward) build on the same graph.

#include <cstdint>
#include <vector>

#include "arch/parakeet/model.h"
#include "blocks/conformer.h"
#include "ggml.h"

namespace sonaro::parakeet {

// How the layers attend over T subsampled frames.
struct AttentionGeometry {
  enum Kind : int32_t { kFull = 0, kSquareChunks = 1, kBlocked = 2, kBanded = 3 };
  Kind kind = kFull;
  bool chunked = false;         // blocks of chunked_limited (else sliding windows)
  int32_t chunk = 0;            // block size (queries per block)
  int32_t chunk_left = 0;       // keys before a block: left chunks x chunk, or the left context
  int32_t window = 0;           // keys a block sees
  int32_t positions = 0;        // rows of the position table
  int32_t first_position = 0;   // the relative position of row 0
  int32_t left = -1, right = -1;  // what the layers are told
  bool full_attention = false;  // a local window that covers the whole sequence
};

// The geometry for T frames (T >= 1); `window_descriptor`: buffered streaming's window.
AttentionGeometry choose_geometry(const ParakeetHParams &hp, int64_t T, bool window_descriptor);

// Additive masks (0 open, -inf closed) of ceil(T / n) blocks of n query rows. Valid
// queries of a window mask see keys q - b .. q + c inside [0, V); of a chunked mask
// their own chunk and the m chunks before it, inside [0, V). A padding row (q >= V)
// has only its first column open.
void fill_window_mask(float *mask, int V, int T, int n, int b, int c);
void fill_chunked_mask(float *mask, int V, int T, int n, int m);
// The square mask of chunks of `chunk` frames seeing `left_chunks` chunks back: T x T.
void fill_square_chunk_mask(std::vector<float> &mask, int T, int chunk, int left_chunks);

// The speaker inputs of one multi-talker speaker pass.
struct MultitalkerSpeakerContext {
  bool inject = false;  // drive the speaker kernels; else mask the features
  float activity_threshold = 0.5f;
  float mask_fill = 0.0f;
  std::vector<float> target, background;  // one value per encoder frame
  std::vector<int32_t> kept_frames;
};

// x + W3 relu(W0 (x * spk) + b0) + b3 for every speaker kernel of layer 0, plus the
// background kernels on the background mask (without masks: on a zero input).
ggml_tensor *inject_speaker_kernels(ggml_context *ctx, ggml_tensor *x, const ParakeetWeights &w, ggml_tensor *spk,
                                    ggml_tensor *bg);

struct EncoderGraph {
  ggml_tensor *mel_in = nullptr;   // "mel.in" [frames, mels, 1, batch]
  ggml_tensor *pos_emb = nullptr;  // "pos_emb.in" [d, positions]
  ggml_tensor *att_mask = nullptr;  // "attn.chunked_mask.in"
  AttentionGeometry geometry;
  ggml_tensor *conv_mask = nullptr;
  ggml_tensor *pad_mask = nullptr;
  ggml_tensor *prompt_one_hot = nullptr;
  conformer::PreEncodeMasks pre_masks;
  ggml_tensor *spk_mask = nullptr, *bg_mask = nullptr;
  ggml_tensor *keep = nullptr;
  ggml_tensor *out = nullptr;  // what the decoders read
  ggml_tensor *pre_encode_out = nullptr;
  ggml_tensor *block0[5] = {};  // after ff1, attention, conv, ff2; block output
  ggml_tensor *mid_out = nullptr, *last_out = nullptr;
  int32_t mid_index = -1, last_index = -1;
  ggml_tensor *final = nullptr;
  ggml_tensor *prompted = nullptr;
  ggml_cgraph *graph = nullptr;
};

// The subsampling's convolution switches for a backend (the environment can force
// the direct depthwise path on or off).
conformer::PreEncodeConfig pre_encode_switches(const ParakeetHParams &hp, const char *backend_name);

// kv_kind: GGML_TYPE_F32, GGML_TYPE_F16 or conformer::kAutoKvType. On failure the
// record's graph (and perhaps mel_in or out) is null after a level-3 message.
EncoderGraph build_encoder_graph(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp, int frames,
                                 int32_t kv_kind, const char *backend_name, const int32_t *window_descriptor,
                                 int batch, bool batch_masks, bool speaker, int kept);

// The layer settings every parakeet encoder graph shares: widths, heads, kernel, the
// attention key/value type and flash switch, the convolution switches, contexts and
// norm. The caller adds the attention geometry and the masks.
conformer::LayerConfig base_layer_config(const ParakeetHParams &hp, int32_t kv_kind,
                                         const conformer::PreEncodeConfig &switches);

// Fills the prompt one-hot input with the language's prompt in every frame: 0, 10
// for a language outside the dictionary, 4 for a prompt index the input cannot hold
// (each after a level-3 message beginning with `owner`).
int upload_prompt(ggml_tensor *one_hot, const ParakeetHParams &hp, const char *language, const char *owner);

// Fills the position table and the attention mask of a built graph (the host vectors
// keep their capacity between runs); `lengths`: each utterance's valid frames.
void upload_encoder_inputs(const EncoderGraph &g, const ParakeetHParams &hp, std::vector<float> &pos_table,
                           std::vector<float> &inv_freq, std::vector<float> &mask,
                           const std::vector<int32_t> *lengths = nullptr);

// The valid lengths of m mel frames after each subsampling stage.
struct StageLengths {
  int32_t l1 = 0, l2 = 0, l3 = 0;
};
StageLengths stage_lengths(int32_t mel_frames, bool causal);

// Fills the subsampling stages' masks of utterances of valid_mel[b] frames padded to
// `mel_frames` (the last length serves any further utterance): their stage lengths.
std::vector<StageLengths> upload_stage_masks(const conformer::PreEncodeMasks &masks,
                                             const std::vector<int32_t> &valid_mel, int32_t mel_frames, bool causal);
// The same plus the attention and convolution padding masks: each utterance's encoder
// length, at most `encoder_frames`.
std::vector<int32_t> upload_length_masks(const EncoderGraph &g, const std::vector<int32_t> &valid_mel,
                                         int32_t mel_frames, int32_t encoder_frames, bool causal);
// One utterance of `mel_frames` frames (n valid): its encoder length.
int32_t upload_length_masks(const EncoderGraph &g, int32_t valid_mel, int32_t mel_frames, int32_t encoder_frames,
                            bool causal);

}  // namespace sonaro::parakeet
