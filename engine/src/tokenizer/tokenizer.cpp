/*
 * Fills a vocabulary from GGUF metadata or from a list of pieces, and turns ids back into text.
 * The model name picks the kind, and the kind decides how decode reads a piece: as byte-level
 * characters, as plain bytes, or as sentencepiece text with markers and byte pieces. The position
 * of a piece in the list is its id, so the index, scores, types and special ids all depend on that
 * list and are read after it. Loading writes fields as it goes, so an error status can leave the
 * earlier ones already replaced.
 */
#include "tokenizer/tokenizer.h"

#include <cstring>

#include "core/log.h"
#include "gguf.h"
#include "gguf/readers.h"
#include "sonaro.h"
#include "tokenizer/unicode.h"

namespace sonaro {

namespace {

const std::string &empty_piece() {
  static const std::string empty;
  return empty;
}

// Because emplace does not overwrite, a piece that occurs twice maps to its lowest id, while both
// ids still decode to it.
void index_pieces(const std::vector<std::string> &pieces, TextIdMap &index) {
  index.clear();
  index.reserve(pieces.size() * 2);
  for (size_t id = 0; id < pieces.size(); ++id) index.emplace(pieces[id], static_cast<int32_t>(id));
}

// A numeric array key: absent leaves `out` empty; anything but an array of `type`
// whose data can be read, or of another length than the pieces, is status 4.
template <class T>
int read_numeric_array(const gguf_context *gguf, const char *key, gguf_type type, size_t n_pieces,
                       std::vector<T> &out) {
  const int64_t k = gguf_find_key(gguf, key);
  if (k < 0) {
    out.clear();
    return SONARO_OK;
  }
  if (gguf_get_kv_type(gguf, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, k) != type)
    return SONARO_ERR_GGUF_LOAD;
  const size_t n = gguf_get_arr_n(gguf, k);
  const void *data = n > 0 ? gguf_get_arr_data(gguf, k) : nullptr;
  if (n > 0 && data == nullptr) return SONARO_ERR_GGUF_LOAD;
  // The bytes are copied raw, so T must have the width of `type`. A present but empty array still
  // fails the length check below when there are pieces.
  out.resize(n);
  if (n > 0) std::memcpy(out.data(), data, n * sizeof(T));
  return n == n_pieces ? SONARO_OK : SONARO_ERR_GGUF_LOAD;
}

bool hex_digit(char c, int &value) {
  if (c >= '0' && c <= '9') value = c - '0';
  else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else return false;
  return true;
}

// "<0xNN>" with two hexadecimal digits: the byte it names.
bool byte_piece(const std::string &piece, uint8_t &byte) {
  int hi = 0, lo = 0;
  if (piece.size() != 6 || piece[0] != '<' || piece[1] != '0' || piece[2] != 'x' || piece[5] != '>') return false;
  if (!hex_digit(piece[3], hi) || !hex_digit(piece[4], lo)) return false;
  // For "<0xE2>", hi is 14 and lo is 2, giving 14 * 16 + 2 = 226.
  byte = static_cast<uint8_t>(hi * 16 + lo);
  return true;
}

}  // namespace

int Tokenizer::load(const gguf_context *gguf) {
  if (gguf == nullptr) return SONARO_ERR_INVALID_ARGUMENT;

  if (gguf_try_string(gguf, "tokenizer.ggml.model", model_name) != kGgufFound) return SONARO_ERR_GGUF_LOAD;
  if (model_name == "unigram" || model_name == "bpe") {
    kind = kTokenizerSentencepiece;
  } else if (model_name == "gpt2") {
    kind = kTokenizerByteLevel;
  } else if (model_name == "char") {
    kind = kTokenizerRawBytes;
  } else {
    return SONARO_ERR_NOT_IMPLEMENTED;
  }

  // Only an absent key selects the qwen2 default; a key that cannot be read as a string fails the
  // load.
  pretokenizer.clear();
  switch (gguf_try_string(gguf, "tokenizer.ggml.pre", pretokenizer)) {
    case kGgufAbsent: pretokenizer = "qwen2"; break;
    case kGgufFound: break;
    default: return SONARO_ERR_GGUF_LOAD;
  }

  if (gguf_read_string_array(gguf, "tokenizer.ggml.tokens", pieces) != kGgufFound || pieces.empty())
    return SONARO_ERR_GGUF_LOAD;
  index_pieces(pieces, piece_index);
  added_tokens.clear();

  if (int st = read_numeric_array(gguf, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, pieces.size(), scores)) return st;
  if (int st = read_numeric_array(gguf, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, pieces.size(), token_types))
    return st;

  merge_ranks.clear();
  std::vector<std::string> merges;
  int found = gguf_read_string_array(gguf, "tokenizer.ggml.merges", merges);
  if (found == kGgufWrongType) return SONARO_ERR_GGUF_LOAD;
  merge_ranks.reserve(merges.size() * 2);
  // An entry's position is its rank, and the encoder merges the lowest rank first, so file order
  // matters. Searching from byte 1 lets the left symbol itself start with a space. A repeated pair
  // keeps its earlier rank.
  for (size_t i = 0; i < merges.size(); ++i) {
    const std::string &m = merges[i];
    // The first space at or after the second byte divides the entry.
    const size_t space = m.size() > 1 ? m.find(' ', 1) : std::string::npos;
    if (space == std::string::npos) {
      engine_log(SONARO_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", i, m.c_str());
      return SONARO_ERR_GGUF_LOAD;
    }
    std::string key = m.substr(0, space);
    key += kMergeSeparator;
    key.append(m, space + 1);
    merge_ranks.emplace(std::move(key), static_cast<int32_t>(i));
  }

  struct {
    const char *key;
    int32_t *field;
  } specials[] = {{"tokenizer.ggml.unknown_token_id", &unknown_id},
                  {"tokenizer.ggml.bos_token_id", &bos_id},
                  {"tokenizer.ggml.eos_token_id", &eos_id},
                  {"tokenizer.ggml.blank_token_id", &blank_id}};
  for (const auto &s : specials) {
    if (gguf_try_i32(gguf, s.key, *s.field) == kGgufWrongType) return SONARO_ERR_GGUF_LOAD;
  }
  // Every caller indexes its tables with these ids: one that names no piece would
  // reach past their ends.
  for (const auto &s : specials) {
    // -1 passes as "no such token". The size is cast to a signed type because comparing -1 with a
    // size_t would turn it into a huge value and reject it.
    if (*s.field < -1 || *s.field >= static_cast<int64_t>(pieces.size())) {
      engine_log(SONARO_LOG_ERROR, "tokenizer.load: %s %d is outside the vocabulary of %zu pieces", s.key,
                 *s.field, pieces.size());
      return SONARO_ERR_GGUF_LOAD;
    }
  }
  return SONARO_OK;
}

void Tokenizer::install(std::vector<std::string> new_pieces) {
  pieces = std::move(new_pieces);
  index_pieces(pieces, piece_index);
}

// Replaces only the pieces and their index; kind, model name, scores, types, merges and special
// ids stay as they were.
void Tokenizer::set_vocabulary(std::vector<std::string> new_pieces) { install(std::move(new_pieces)); }

void Tokenizer::add_token(const std::string &piece, int32_t id) { added_tokens.insert_or_assign(piece, id); }

// Builds a vocabulary without GGUF metadata. Everything tied to the former pieces is cleared,
// since its ids would now name other pieces. With no model name or merges left, can_encode is
// false for the result, though decode works. An empty list is refused before anything changes.
int Tokenizer::assign_byte_level(std::vector<std::string> new_pieces, SpecialIds ids) {
  if (new_pieces.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  install(std::move(new_pieces));
  kind = kTokenizerByteLevel;
  model_name.clear();
  pretokenizer.clear();
  scores.clear();
  token_types.clear();
  merge_ranks.clear();
  added_tokens.clear();
  unknown_id = ids.unknown;
  bos_id = ids.bos;
  eos_id = ids.eos;
  blank_id = ids.blank;
  return SONARO_OK;
}

// Reuses the byte-level reset and then switches the kind. Unlike byte-level, this result can
// encode: raw-bytes merging ranks pairs by piece id instead of merge_ranks, and the cleared
// pretokenizer passes encode's check.
int Tokenizer::assign_raw_bytes(std::vector<std::string> new_pieces, SpecialIds ids) {
  int st = assign_byte_level(std::move(new_pieces), ids);
  if (st == SONARO_OK) kind = kTokenizerRawBytes;
  return st;
}

// Without a type array the answer is false for every id, so callers need no check of their own.
bool Tokenizer::has_type(int32_t id, int32_t type) const {
  return id >= 0 && static_cast<size_t>(id) < token_types.size() && token_types[id] == type;
}

bool Tokenizer::is_special(int32_t id) const {
  if (is_control(id) || is_unknown(id)) return true;
  // The sign test matters when unknown_id is -1: without it, an id of -1 would count as special.
  if (id >= 0 && id == unknown_id) return true;
  return id_to_piece(id) == "<unk>";
}

// Answers for encode only. Sentencepiece vocabularies give false here even though
// encode_sentencepiece handles them.
bool Tokenizer::can_encode() const {
  return (model_name == "gpt2" && !merge_ranks.empty()) || (kind == kTokenizerRawBytes && !pieces.empty());
}

// The vocabulary wins over added_tokens when both hold the piece; -1 means neither does.
int32_t Tokenizer::piece_to_id(std::string_view piece) const {
  if (auto it = piece_index.find(piece); it != piece_index.end()) return it->second;
  if (auto it = added_tokens.find(piece); it != added_tokens.end()) return it->second;
  return -1;
}

// The static empty string lets an invalid id return a reference that stays valid; a reference to a
// real piece lasts only until the pieces are replaced.
const std::string &Tokenizer::id_to_piece(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= pieces.size()) return empty_piece();
  return pieces[id];
}

std::string Tokenizer::decode(const int32_t *ids, int32_t count) const {
  std::string out;
  if (ids == nullptr || count < 1) return out;
  out.reserve(static_cast<size_t>(count) * (kind == kTokenizerByteLevel || kind == kTokenizerRawBytes ? 2 : 4));
  for (int32_t k = 0; k < count; ++k) {
    const int32_t id = ids[k];
    // Ids outside the list are skipped silently, which includes added tokens numbered past its
    // end, as those have no entry in pieces.
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) continue;
    const std::string &piece = pieces[id];
    if (kind == kTokenizerByteLevel) {
      // Each character stands for one original byte: U+0120, for instance, gives a space. A
      // character of the text may be spread over several tokens, so its bytes join up only in
      // `out`, and a partial id list can end in incomplete UTF-8. Characters outside the alphabet
      // are kept as they are.
      for (size_t pos = 0; pos < piece.size();) {
        size_t len = std::min<size_t>(utf8_sequence_length(static_cast<uint8_t>(piece[pos])), piece.size() - pos);
        std::string_view ch(piece.data() + pos, len);
        int b = unicode_to_byte(ch);
        if (b >= 0) out += static_cast<char>(b);
        else out.append(ch);
        pos += len;
      }
    } else if (kind == kTokenizerRawBytes) {
      out += piece;
    } else {
      uint8_t byte = 0;
      if (byte_piece(piece, byte)) {
        // The byte goes straight to the output, so three byte pieces that together spell the
        // marker do not become a space.
        out += static_cast<char>(byte);
        continue;
      }
      for (size_t pos = 0; pos < piece.size(); ++pos) {
        // Near the end, compare sees fewer than 3 bytes and reports a mismatch. On a match, the 2
        // added here and the loop's own step pass over the 3-byte marker. A leading marker also
        // becomes a space, which is not trimmed.
        if (piece.compare(pos, 3, "\xE2\x96\x81") == 0) {
          out += ' ';
          pos += 2;
        } else {
          out += piece[pos];
        }
      }
    }
  }
  return out;
}

}  // namespace sonaro
