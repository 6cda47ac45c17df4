// Text to token ids: the pre-tokenizing BPE encoder of byte-level and raw-bytes
// vocabularies, and the lowest-id pair merger of sentencepiece vocabularies.

#include <algorithm>

#include "core/log.h"
#include "sonaro.h"
#include "tokenizer/pretokenize.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/unicode.h"

namespace sonaro {

namespace {

const std::string &word_marker() {
  static const std::string marker = "\xE2\x96\x81";  // U+2581
  return marker;
}

// One character (byte-level) or byte (raw bytes) of the pre-token being merged.
struct BpeSymbol {
  const char *text;
  size_t length;  // 0: merged into its left neighbour
  int32_t prev;
  int32_t next;
};

struct BpeBigram {
  int32_t left;
  int32_t right;
  std::string text;  // the two symbols' bytes as they were when queued
  int32_t rank;
  size_t size;
};

// Top of the heap: the lowest rank, then the lowest left index.
struct LaterBigram {
  bool operator()(const BpeBigram &a, const BpeBigram &b) const {
    return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
  }
};

class BpeMerger {
 public:
  BpeMerger(const Tokenizer &tok, bool raw_bytes) : tok_(tok), raw_bytes_(raw_bytes) { symbols_.reserve(64); }

  // The symbol vector and the queue are kept for the whole call and refilled per
  // pre-token; stale queue entries are skipped when they come up, not removed.

  // Appends the ids of one pre-token; status 0, or 4 when a fallback fails.
  int encode(const std::string &word, std::vector<int32_t> &ids) {
    symbols_.clear();
    queue_.clear();
    for (size_t pos = 0; pos < word.size();) {
      size_t len = raw_bytes_ ? 1
                              : std::min<size_t>(utf8_sequence_length(static_cast<uint8_t>(word[pos])),
                                                 word.size() - pos);
      const int32_t index = static_cast<int32_t>(symbols_.size());
      symbols_.push_back({word.data() + pos, len, index - 1, -1});
      if (index > 0) symbols_[index - 1].next = index;
      pos += len;
    }
    for (int32_t k = 1; k < static_cast<int32_t>(symbols_.size()); ++k) try_add_bigram(k - 1, k);

    while (!queue_.empty()) {
      std::pop_heap(queue_.begin(), queue_.end(), LaterBigram{});
      BpeBigram top = std::move(queue_.back());
      queue_.pop_back();
      BpeSymbol &left = symbols_[top.left];
      BpeSymbol &right = symbols_[top.right];
      if (left.length == 0 || right.length == 0 || left.length + right.length != top.size) continue;
      if (std::string_view(left.text, top.size) != top.text) continue;
      left.length += right.length;
      right.length = 0;
      left.next = right.next;
      if (right.next >= 0) symbols_[right.next].prev = top.left;
      try_add_bigram(left.prev, top.left);
      try_add_bigram(top.left, left.next);
    }

    for (int32_t k = symbols_.empty() ? -1 : 0; k >= 0; k = symbols_[k].next) {
      const BpeSymbol &s = symbols_[k];
      if (s.length == 0) continue;
      std::string_view text(s.text, s.length);
      if (auto it = tok_.piece_index.find(text); it != tok_.piece_index.end()) {
        ids.push_back(it->second);
      } else if (int st = fallback(text, ids)) {
        return st;
      }
    }
    return SONARO_OK;
  }

 private:
  void try_add_bigram(int32_t left, int32_t right) {
    if (left < 0 || right < 0) return;
    const BpeSymbol &l = symbols_[left];
    const BpeSymbol &r = symbols_[right];
    std::string joined(l.text, l.length);
    joined.append(r.text, r.length);
    int32_t rank = -1;
    if (raw_bytes_) {
      if (auto it = tok_.piece_index.find(joined); it != tok_.piece_index.end()) rank = it->second;
    } else {
      std::string key(l.text, l.length);
      key += kMergeSeparator;
      key.append(r.text, r.length);
      if (auto it = tok_.merge_ranks.find(key); it != tok_.merge_ranks.end()) rank = it->second;
    }
    if (rank < 0) return;
    const size_t size = joined.size();
    queue_.push_back({left, right, std::move(joined), rank, size});
    std::push_heap(queue_.begin(), queue_.end(), LaterBigram{});
  }

  int fallback(std::string_view text, std::vector<int32_t> &ids) const {
    for (size_t pos = 0; pos < text.size();) {
      size_t len = raw_bytes_ ? 1
                              : std::min<size_t>(utf8_sequence_length(static_cast<uint8_t>(text[pos])),
                                                 text.size() - pos);
      std::string_view part = text.substr(pos, len);
      auto it = tok_.piece_index.find(part);
      if (it == tok_.piece_index.end()) {
        if (raw_bytes_) {
          engine_log(SONARO_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab", static_cast<uint8_t>(part[0]));
        } else {
          engine_log(SONARO_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%.*s\")",
                     static_cast<int>(part.size()), part.data());
        }
        return SONARO_ERR_GGUF_LOAD;
      }
      ids.push_back(it->second);
      pos += len;
    }
    return SONARO_OK;
  }

  const Tokenizer &tok_;
  const bool raw_bytes_;
  std::vector<BpeSymbol> symbols_;
  std::vector<BpeBigram> queue_;  // a heap under LaterBigram
};

// The code point of a sequence of 2 to 4 bytes (a lead byte and continuation bytes),
// from the lead byte's low 5, 4 or 3 bits and six bits of each continuation byte.
uint32_t sequence_value(std::string_view seq) {
  static constexpr uint8_t kLeadMask[5] = {0, 0, 0x1F, 0x0F, 0x07};
  uint32_t cp = static_cast<uint8_t>(seq[0]) & kLeadMask[seq.size()];
  for (size_t k = 1; k < seq.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(seq[k]) & 0x3F);
  return cp;
}

bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// The normalisation of sentencepiece input: white space and a few compatibility
// characters folded to ASCII.
std::string normalise_for_sentencepiece(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const uint8_t b = static_cast<uint8_t>(text[pos]);
    if (b < 0x80) {
      out += (b == '\t' || b == '\n' || b == '\r') ? ' ' : static_cast<char>(b);
      ++pos;
      continue;
    }
    size_t end = pos + 1;
    while (end < text.size() && is_continuation(text[end])) ++end;
    const std::string_view seq = text.substr(pos, end - pos);
    pos = end;
    // A lone byte, or a run longer than any UTF-8 form, names no code point and is
    // kept as it is (so a long run of continuation bytes never shifts bits out).
    if (seq.size() < 2 || seq.size() > 4) {
      out.append(seq);
      continue;
    }
    const uint32_t cp = sequence_value(seq);
    if (cp == 0x00A0 || cp == 0x3000) {
      out += ' ';
    } else if (cp == 0x2026) {
      out += "...";
    } else if (cp >= 0xFB00 && cp <= 0xFB04) {
      static constexpr const char *kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
      out += kLigatures[cp - 0xFB00];
    } else if (cp >= 0xFF01 && cp <= 0xFF5E) {
      out += static_cast<char>(cp - 0xFEE0);
    } else {
      out.append(seq);
    }
  }
  return out;
}

std::string collapse_spaces(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

int Tokenizer::encode(std::string_view text, std::vector<int32_t> &ids) const {
  ids.clear();
  std::vector<std::string> words;
  bool raw = kind == kTokenizerRawBytes;
  if (raw) {
    if (pieces.empty()) return SONARO_ERR_GGUF_LOAD;
    if (text.empty()) return SONARO_OK;
    if (!pretokenizer.empty() && pretokenizer != "gpt2") {
      engine_log(SONARO_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                 pretokenizer.c_str());
      return SONARO_ERR_INVALID_ARGUMENT;
    }
    words = pretokenize_raw_bytes(text);
  } else {
    if (model_name != "gpt2") return SONARO_ERR_NOT_IMPLEMENTED;
    if (merge_ranks.empty()) {
      engine_log(SONARO_LOG_ERROR,
                 "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
      return SONARO_ERR_GGUF_LOAD;
    }
    if (text.empty()) return SONARO_OK;
    if (pretokenizer == "gpt2") {
      words = pretokenize_gpt2(text);
    } else if (pretokenizer == "granite") {
      words = pretokenize_granite(text);
    } else if (pretokenizer == "tekken") {
      words = pretokenize_tekken(text);
    } else {
      if (!pretokenizer.empty() && pretokenizer != "qwen2") {
        engine_log(SONARO_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                   pretokenizer.c_str());
      }
      words = pretokenize_qwen2(text);
    }
  }
  ids.reserve(words.size() * 2);
  BpeMerger merger(*this, raw);
  for (const std::string &word : words) {
    if (int st = merger.encode(word, ids)) return st;
  }
  return SONARO_OK;
}

int Tokenizer::encode_sentencepiece(std::string_view text, std::vector<int32_t> &ids, int32_t first, int32_t end,
                                    bool collapse) const {
  ids.clear();
  if (model_name != "unigram" && model_name != "bpe") return SONARO_ERR_NOT_IMPLEMENTED;
  const int32_t n_pieces = static_cast<int32_t>(pieces.size());
  if (first < 0) first = 0;
  if (end < 0 || end > n_pieces) end = n_pieces;

  std::string normal = normalise_for_sentencepiece(text);
  if (collapse) normal = collapse_spaces(normal);
  if (normal.empty()) return SONARO_OK;

  // The symbols as one string with a marker in front and every space spelled as the
  // marker; each symbol (and each pair of neighbours) is a range of it.
  std::string spelled = word_marker();
  std::vector<std::pair<size_t, size_t>> symbols{{0, word_marker().size()}};  // offset, length
  for (size_t pos = 0; pos < normal.size();) {
    size_t next = pos + 1;
    while (next < normal.size() && is_continuation(normal[next])) ++next;
    const size_t at = spelled.size();
    if (normal[pos] == ' ') spelled += word_marker();
    else spelled.append(normal, pos, next - pos);
    symbols.emplace_back(at, spelled.size() - at);
    pos = next;
  }

  TextIdMap table;
  int32_t unknown = -1;
  for (int32_t id = first; id < end; ++id) {
    const std::string &piece = pieces[id];
    if (has_type(id, kTokenTypeUnknown) || piece == "<unk>") {
      if (unknown < 0) unknown = id;
      continue;
    }
    if (has_type(id, kTokenTypeControl) || piece.empty()) continue;
    table.emplace(piece, id);
  }
  if (unknown < 0) unknown = unknown_id;
  if (unknown < 0) return SONARO_ERR_GGUF_LOAD;

  const std::string_view all(spelled);
  auto lookup = [&](size_t offset, size_t length) {
    auto it = table.find(all.substr(offset, length));
    return it == table.end() ? -1 : it->second;
  };
  while (symbols.size() > 1) {
    int32_t best_id = -1;
    size_t best = 0;
    for (size_t k = 0; k + 1 < symbols.size(); ++k) {
      int32_t id = lookup(symbols[k].first, symbols[k].second + symbols[k + 1].second);
      if (id >= 0 && (best_id < 0 || id < best_id)) {
        best_id = id;
        best = k;
      }
    }
    if (best_id < 0) break;
    symbols[best].second += symbols[best + 1].second;
    symbols.erase(symbols.begin() + static_cast<ptrdiff_t>(best) + 1);
  }

  for (const auto &[offset, length] : symbols) {
    int32_t id = lookup(offset, length);
    if (id < 0) {
      if (!ids.empty() && ids.back() == unknown) continue;
      id = unknown;
    }
    ids.push_back(id);
  }
  return SONARO_OK;
}

}  // namespace sonaro
