#pragma once

// sensevoice model files from a description: tiny models with seeded weights for
// tests, the release shapes for the benchmark, and "scripted" models whose weights
// make the prefix positions emit chosen control tokens and the audio frames a chosen
// label sequence.
//
// A scripted model reduces the encoder to a per-frame map. Every layer but the first
// is an identity (zero attention and feed-forward), the first passes its normalised
// input straight through the attention's values, and the CTC head reads column c of
// the normalised input as token token_of[c]. The front-end's normalisation shapes the
// columns: column 0 is a near-constant "silence" column read as the blank, each
// label's column is the mel band of its tone, and every other column is silenced
// (scale 0). Prefix rows put a large value into the column of their control token, so
// audio of one tone per label, with silence between, yields the labels in order.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct SenseVoiceDesc {
  // Encoder.
  int n_blocks = 4, tp_blocks = 3, d_model = 32, n_heads = 4, d_ff = 48, kernel_size = 5;
  // Front-end: d_input = num_mels x lfr_m.
  int num_mels = 16, lfr_m = 7, lfr_n = 6, win_length = 400, hop_length = 160;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type fsmn_type = GGML_TYPE_F16;
  uint32_t seed = 1;
  float weight_scale = 0.3f;
  int vocab_size = 0;  // 0: as many pieces as needed; else padded with "tok<i>"
  std::string variant;  // stt.variant, none when empty
  // general.languages, none when empty (the engine then passes any language text on).
  std::vector<std::string> languages = {"zh", "en", "yue", "ja", "ko"};
  // Scripted: label pieces (their order is their tone order) and the control token
  // each prefix row emits (rows left out, or mapped to "", emit the blank).
  bool scripted = false;
  std::vector<std::string> labels;
  std::map<int, std::string> row_pieces;
};

FileDesc build_sensevoice(const SenseVoiceDesc &desc);

// Rows of the prefix table the files name.
inline constexpr int kSvLangAuto = 0, kSvLangZh = 3, kSvLangEn = 4, kSvLangYue = 7, kSvLangJa = 11, kSvLangKo = 12,
                     kSvLangNospeech = 13, kSvWithItn = 14, kSvWoItn = 15;

// A scripted description with `labels`: the language rows emit their language's
// token (automatic: "<|en|>"), the event and emotion rows "<|Speech|>" and
// "<|NEUTRAL|>", the normalisation rows "<|withitn|>" and "<|woitn|>". It declares no
// languages, so that runs may ask for "auto", "nospeech" or unknown codes.
SenseVoiceDesc scripted_sensevoice(std::vector<std::string> labels);

// The tone frequency in Hz of label i of a scripted description.
double sensevoice_tone_hz(const SenseVoiceDesc &desc, int label);

// Audio at 16 kHz for a scripted file: each entry `seconds` long, a tone of its label
// (amplitude 0.3), or silence for -1.
std::vector<float> sensevoice_tones(const SenseVoiceDesc &desc, const std::vector<int> &labels, double seconds);

// The release shapes of sensevoice-small: 80 mels, LFR 7 / 6, width 512, 4 heads,
// feed-forward 2048, kernel 11, 50 + 20 layers, 25055 pieces, Q8_0 matrices (F16
// where a row is not a whole number of Q8_0 blocks), F32 memory kernels.
SenseVoiceDesc sensevoice_small_desc();

// The smallest shapes a file loads with (fuzz seeds).
SenseVoiceDesc sensevoice_smallest_desc(uint32_t seed);

}  // namespace parlivo::tools
