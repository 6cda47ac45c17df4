#pragma once

// Whisper model files from a description: tiny models with seeded weights and the
// real token layout (the runs rely on fixed ids: end of text, start of transcript,
// the languages, the task tokens, start of previous text, no speech, no timestamps
// and one timestamp token per 20 ms), and files of the released models' shapes for
// the benchmark.
//
// Token layout from `text_vocab` (the number of text pieces, 50257 for multilingual
// files, 50256 for English-only ones): end of text, start of transcript, one piece
// per language of the full table, translate, transcribe, start of LM, start of
// previous text, no speech, no timestamps, then the timestamps <|0.00|> .. <|30.00|>.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_writer/file_desc.h"

namespace parlivo::tools {

struct WhisperDesc {
  // Encoder.
  int enc_layers = 2, enc_d = 32, enc_heads = 4, enc_ff = 64, n_mels = 80, n_audio_ctx = 1500;
  // Decoder.
  int dec_layers = 2, dec_heads = 4, dec_ff = 64, n_text_ctx = 448;
  // 99 languages (multilingual and English-only files) or 100 (large-v3).
  int n_table_languages = 99;
  bool english_only = false;
  // Text pieces before end of text; 0: the released files' 50257 (50256 English-only).
  // Fewer make small files of the same layout for reference checks.
  int text_pieces = 0;
  // Languages of "general.languages" (their pieces are part of the table).
  std::vector<std::string> languages = {"en", "ro", "de"};
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  float weight_scale = 0.08f;
  // Words (with a leading space where they start a word) that get pieces and merges,
  // so that the tokenizer encodes them to one id each.
  std::vector<std::string> words = {" hello", " world", " one", " two", " three"};
  // Scripted files: the decoder's attention and positions are switched off and its
  // feed-forward maps each listed token to its successor, so that decoding follows
  // the chains from whatever token ends the prompt. Tokens are named by their text
  // (" hello") or their piece ("<|transcribe|>", "<|1.00|>", "<|endoftext|>"). A
  // token without a successor predicts itself. `sot_language` (a piece such as
  // "<|ro|>") is raised beside <|nospeech|>, which follows the start of transcript:
  // language detection finds it and every window's no-speech probability is high.
  std::vector<std::pair<std::string, std::string>> successors;
  std::string sot_language;
};

using WhisperFile = FileDesc;

WhisperFile build_whisper(const WhisperDesc &desc);

// Ids of the layout of a description.
struct WhisperIds {
  int32_t eot, sot, first_language, translate, transcribe, startoflm, startofprev, nospeech, notimestamps,
      timestamp_begin, vocab;
  int32_t language(const std::string &code) const;  // -1 when not in the full table
  int n_languages = 0;
};
WhisperIds whisper_ids(const WhisperDesc &desc);

// The full language table in token order (the first `n` entries).
std::vector<std::string> whisper_language_table(int n);

// The shapes of whisper-large-v3-turbo with Q8_0 matrices (random weights).
WhisperDesc whisper_turbo_desc();

// The GPT-2 byte alphabet spelling of a byte string.
std::string byte_level_spelling(const std::string &bytes);

}  // namespace parlivo::tools
