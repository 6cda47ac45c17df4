#pragma once

// A model's text vocabulary: loading from GGUF metadata, decoding token ids back to
// text and encoding text into ids. Every model that produces text embeds one as a
// plain member; it is filled while the model is built and only read afterwards, so
// the const operations may run on several threads at once.
//
// Three kinds of vocabulary, chosen by the model file ("tokenizer.ggml.model"):
// - sentencepiece ("unigram", "bpe"): U+2581 marks a word start; pieces "<0xNN>"
//   stand for one byte. Encoded only with encode_sentencepiece.
// - byte_level ("gpt2"): every byte is spelled as one character of GPT-2's byte
//   alphabet. Encoded with encode when the file has merges.
// - raw_bytes ("char", and the older whisper format): pieces are plain bytes.
//
// Statuses are the engine's: 0 ok, 1 invalid argument, 2 not implemented, 4 gguf
// load error. Text that is not UTF-8 makes encode (and decode of a byte-level
// vocabulary holding such a piece) throw std::invalid_argument.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct gguf_context;

namespace sonaro {

enum TokenizerKind : int32_t {
  kTokenizerSentencepiece = 0,
  kTokenizerByteLevel = 1,
  kTokenizerRawBytes = 2,
};

// GGUF token types with a meaning here.
inline constexpr int32_t kTokenTypeUnknown = 2;
inline constexpr int32_t kTokenTypeControl = 3;

// The unknown, beginning-of-sequence, end-of-sequence and blank ids; -1 for none.
struct SpecialIds {
  int32_t unknown = -1;
  int32_t bos = -1;
  int32_t eos = -1;
  int32_t blank = -1;
};

// Hash of texts that also looks up string views without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextIdMap = std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>>;

// The left and right parts of a merge, as a key of merge_ranks.
inline constexpr char kMergeSeparator = '\x1F';

class Tokenizer {
 public:
  std::string model_name;   // "tokenizer.ggml.model" as read; empty after an assign
  std::string pretokenizer; // "tokenizer.ggml.pre", "qwen2" when absent; empty after an assign
  int32_t kind = kTokenizerSentencepiece;
  std::vector<std::string> pieces;  // id = index
  std::vector<float> scores;        // one per piece, or empty; kept, not used
  std::vector<int32_t> token_types; // one per piece, or empty
  TextIdMap piece_index;            // text -> lowest id with that text
  TextIdMap added_tokens;           // extra entries, consulted after piece_index
  TextIdMap merge_ranks;            // left + 0x1F + right -> rank (lowest wins)
  int32_t unknown_id = -1;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t blank_id = -1;

  // Fills the tokenizer from the model file's "tokenizer.ggml." keys. 1 for a null
  // context, 2 for an unknown tokenizer model, 4 for a missing or ill-typed key, a
  // malformed merge or a special id outside the vocabulary. Stops at the first
  // failure; the caller then discards the model.
  int load(const gguf_context *gguf);

  // Replaces the pieces and rebuilds piece_index; nothing else changes.
  void set_vocabulary(std::vector<std::string> new_pieces);
  // Inserts or overwrites an added-token entry.
  void add_token(const std::string &piece, int32_t id);
  // Install a whole vocabulary of that kind with these ids (used by loaders of formats
  // without GGUF tokenizer keys). 1 for an empty list, which changes nothing.
  int assign_byte_level(std::vector<std::string> new_pieces, SpecialIds ids);
  int assign_raw_bytes(std::vector<std::string> new_pieces, SpecialIds ids);

  bool is_control(int32_t id) const { return has_type(id, kTokenTypeControl); }
  bool is_unknown(int32_t id) const { return has_type(id, kTokenTypeUnknown); }
  bool has_type(int32_t id, int32_t type) const;
  // Control or unknown type, the unknown id, or the piece "<unk>".
  bool is_special(int32_t id) const;
  // Whether encode can work: a "gpt2" vocabulary with merges, or raw bytes with pieces.
  bool can_encode() const;

  // The id of exactly this piece (vocabulary first, then added tokens), or -1.
  int32_t piece_to_id(std::string_view piece) const;
  // The piece of an id; a shared empty text for an id that names none.
  const std::string &id_to_piece(int32_t id) const;

  // The bytes the ids spell (UTF-8 for a well-formed vocabulary). Ids that name no
  // piece are skipped; every other id, special ones included, contributes its text.
  std::string decode(const int32_t *ids, int32_t count) const;

  // Byte-level and raw-bytes vocabularies: pre-tokenize, then merge each pre-token
  // bottom-up, lowest rank first. Clears `ids` first. Status 0, 1, 2 or 4 (see the
  // file's comment); control pieces written out in the text are ordinary text.
  int encode(std::string_view text, std::vector<int32_t> &ids) const;

  // Sentencepiece vocabularies: light normalisation, U+2581 word markers, then
  // repeated merging of the adjacent pair whose joined text is the piece with the
  // lowest id, using only pieces with ids in [first, end) (a negative first means 0;
  // a negative end, or one beyond the vocabulary, means its size). With
  // `collapse_spaces` leading and trailing spaces are dropped and runs of spaces
  // become one. Status 0, 2 (not a sentencepiece vocabulary) or 4 (no unknown id to
  // fall back on). Malformed bytes are kept as symbols of their own.
  int encode_sentencepiece(std::string_view text, std::vector<int32_t> &ids, int32_t first, int32_t end,
                           bool collapse_spaces) const;

 private:
  void install(std::vector<std::string> new_pieces);
};

}  // namespace sonaro
