#pragma once

// A model file held as a description: its keys, its tensors with the fillers that
// produce their values, and its vocabulary. Callers edit it before writing, so that a
// test can break exactly one thing of an otherwise valid file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "ggml.h"
#include "model_writer/gguf_out.h"

namespace parlivo::tools {

// One key of the file.
using KeyValue = std::variant<uint32_t, int32_t, float, bool, std::string, std::vector<std::string>, std::vector<int32_t>,
                              std::vector<float>>;
struct Key {
  std::string name;
  KeyValue value;
};
struct TensorDesc {
  std::string name;
  ggml_type type;
  std::vector<int64_t> shape;
  Filler fill;
};

// Everything the file will hold, for a caller to edit before writing.
struct FileDesc {
  std::vector<Key> keys;
  std::vector<TensorDesc> tensors;
  std::vector<std::string> pieces;  // the vocabulary, id = index

  Key *key(const std::string &name);
  TensorDesc *tensor(const std::string &name);
  void set(const std::string &name, KeyValue value);  // replaces or appends
  void erase_key(const std::string &name);
  void erase_tensor(const std::string &name);
  int32_t id(const std::string &piece) const;  // -1 when absent
  // Bytes the written file takes.
  uint64_t file_size() const;
  void write(const std::filesystem::path &path) const;
};

// Uniform values in [offset - scale, offset + scale], the same for a name and seed.
Filler uniform(uint32_t seed, const std::string &name, float scale, float offset = 0.0f);
Filler constant(float c);
Filler values(std::vector<float> data);

// The UTF-8 character prefixes of a piece, shortest first.
std::vector<std::string> prefixes(const std::string &s);

// The stt.frontend.* keys of a 128-bin log-mel front-end at 16 kHz.
void set_frontend_keys(FileDesc &f);

// The stt.frontend.* keys of a whisper-style front-end: set_frontend_keys's with
// `num_mels` bins, a 400-point FFT, a periodic Hann window, `normalize`, no
// pre-emphasis and reflected padding.
void set_whisper_frontend_keys(FileDesc &f, int num_mels, const std::string &normalize);

// The keys of a byte-level BPE vocabulary: model "gpt2", the pre-tokenizer `pre`,
// f.pieces with their types, and the merges.
void set_byte_level_tokenizer_keys(FileDesc &f, const std::string &pre, const std::vector<int32_t> &types,
                                   const std::vector<std::string> &merges);

// A decoder-only language model's keys below `prefix` ("stt.moss."): its sizes, the
// SiLU activation, the RMS norm's epsilon and the rotary base ...
struct LmDecoderKeys {
  int layers, hidden, inter, heads, kv_heads, head_dim;
  float rms_norm_eps, rope_theta;
};
void set_lm_decoder_keys(FileDesc &f, const std::string &prefix, const LmDecoderKeys &k);
// ... and, after any keys of the model's own, the positions, the tied head and the
// vocabulary size.
void set_lm_head_keys(FileDesc &f, const std::string &prefix, int max_pos, bool tied, int64_t vocab);

// The merges that build each text piece from its character prefixes, each once.
std::vector<std::string> prefix_merges(const std::vector<std::string> &text);

// A vocabulary being built into f.pieces: each piece once, with its type.
struct VocabularyBuilder {
  FileDesc &f;
  std::vector<int32_t> types;
  void add(const std::string &piece, int32_t type);
  // Text pieces with every character prefix (so that the encoder can reach them),
  // then "tok<i>" pieces until there are `size`.
  void add_text(const std::vector<std::string> &pieces, int size);
};

// Adds tensors to a file: as given, or seeded matrices of `matrix_type` (uniform
// within weight_scale * 3 / sqrt(in)) and seeded F32 vectors.
struct TensorAdder {
  FileDesc &f;
  uint32_t seed;
  float weight_scale;
  ggml_type matrix_type;
  void operator()(const std::string &name, ggml_type type, std::vector<int64_t> shape, Filler fill) const;
  Filler random(const std::string &name, float scale, float offset = 0.0f) const;
  void matrix(const std::string &name, int64_t in, int64_t out) const;
  void vector(const std::string &name, int64_t n, float scale, float offset = 0.0f) const;
};

// The whisper-style audio encoder's tensors (seeded): two 3-wide convolutions from M mel
// bins to width E, a position table of S rows, the final norm (named `final_norm`) and
// `layers` blocks with a feed-forward of F (no key bias).
void add_audio_encoder_tensors(const TensorAdder &add, ggml_type conv_type, int64_t M, int64_t E, int64_t F,
                               int64_t S, int layers, const std::string &final_norm = "enc.final_norm");

// The pre-encode and conformer block tensors (seeded) of the canary family's encoder.
struct EncoderShape {
  int layers, d, heads, ff, conv_kernel, sub_channels;
  ggml_type matrix_type, conv_type;
  uint32_t seed;
  float weight_scale;
  int freq_bins = 16;      // frequency bins after subsampling
  bool biases = true;      // the blocks' linear and convolution biases
  bool batch_norm = true;  // running statistics (else conv.bn is a layer norm)
};
void add_encoder_tensors(FileDesc &f, const EncoderShape &e);
// Its keys below `prefix` ("stt.canary."): the shape, eightfold subsampling and the
// position table's length.
void set_encoder_keys(FileDesc &f, const std::string &prefix, const EncoderShape &e, int pos_emb_max_len);

// The names of one decoder layer's tensors after its prefix and index.
struct DecoderLayout {
  std::string layer;  // "dec.layer." or "dec.blocks."
  std::string norm[3];
  std::string self_attn[4], cross_attn[4];
  std::string ff_in, ff_out;
};
// Adds (through the callbacks) every decoder layer's tensors in file order: matrices
// [in, out] and vectors of n values (norm: a norm's weight).
using MatrixAdd = std::function<void(const std::string &name, int64_t in, int64_t out)>;
using VectorAdd = std::function<void(const std::string &name, int64_t n, bool norm)>;
void add_decoder_layers(const DecoderLayout &layout, int layers, int64_t d, int64_t ff, const MatrixAdd &matrix,
                        const VectorAdd &vector);
// A seeded decoder up to its head: token embedding [d, vocab], positions [d, positions],
// embedding norm, the layers and the final norm "<final_norm>.weight" / ".bias".
void add_seeded_decoder(const TensorAdder &add, const DecoderLayout &layout, const std::string &final_norm,
                        int layers, int64_t d, int64_t ff, int64_t vocab, int64_t positions);

// The seeded layers of a decoder-only language model, "dec.blocks.<l>.": the two norms,
// the q, k, v and o projections (widths `q_width` and `kv_width`), the per-head q and
// k norms of `head_dim` values (none for 0), and the gated feed-forward of `ff`.
void add_seeded_lm_blocks(const TensorAdder &add, int layers, int64_t d, int64_t q_width, int64_t kv_width,
                          int64_t head_dim, int64_t ff);

// The id of the piece `s` of the file's vocabulary; throws std::invalid_argument when
// there is none.
int32_t require_piece(const FileDesc &f, const std::string &s);

}  // namespace parlivo::tools
