// Arbitrary bytes through the tokenizer's text paths: the pre-tokenizers, BPE and
// sentencepiece encoding, decoding and the prompt screening. Malformed text may be
// refused with std::invalid_argument; anything else (a crash, a sanitizer report,
// text that does not survive a round trip) is a finding.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "prompt/prompt.h"
#include "sonaro.h"
#include "tokenizer/pretokenize.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/unicode.h"

namespace {

using sonaro::Tokenizer;

// Traps instead of throwing, so a failed check inside the try blocks below cannot be caught as a
// refusal of malformed text.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string spell(const std::string &plain) {
  std::string out;
  // The cast keeps bytes from 0x80 up positive where char is signed; each then maps to its own
  // entry among the 256 byte pieces.
  for (char c : plain) out += sonaro::byte_to_unicode(static_cast<uint8_t>(c));
  return out;
}

// The first 256 pieces are the single bytes in order, so whatever bytes a text holds can be
// encoded without an unknown piece. The merged pieces follow from position 256.
Tokenizer make_byte_level(const char *pre) {
  Tokenizer t;
  t.model_name = "gpt2";
  t.kind = sonaro::kTokenizerByteLevel;
  t.pretokenizer = pre;
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.push_back(sonaro::byte_to_unicode(static_cast<uint8_t>(b)));
  // The order gives the rank. " t" and "he" come before the merge that joins them, and the fifth
  // pair joins the two UTF-8 bytes of one character.
  const char *merges[][2] = {{" ", "t"}, {"h", "e"}, {" t", "he"}, {"e", "r"}, {"\xC3", "\xA9"}, {"1", "2"}};
  int32_t rank = 0;
  for (const auto &m : merges) {
    // Each merge needs both entries: the joined piece in the vocabulary and the two halves, with
    // the separator between them, as the rank key. {"h", "e"} becomes piece 257 with rank 1.
    pieces.push_back(spell(std::string(m[0]) + m[1]));
    t.merge_ranks.emplace(spell(m[0]) + sonaro::kMergeSeparator + spell(m[1]), rank++);
  }
  t.set_vocabulary(std::move(pieces));
  return t;
}

Tokenizer make_sentencepiece() {
  Tokenizer t;
  t.model_name = "unigram";
  // The literal is split before the "a" because a hex escape takes in every hex digit that
  // follows, and "a" is one.
  t.set_vocabulary({"<unk>", "\xE2\x96\x81", "a", "b", "ab", "\xE2\x96\x81" "a", "<0x41>", "<|en|>", "<s>", "</s>"});
  // One entry for each piece, in the same order; the ids below are positions in that list, 8 for
  // "<s>" and 9 for "</s>".
  t.token_types = {2, 1, 1, 1, 1, 1, 6, 3, 3, 3};
  t.bos_id = 8;
  t.eos_id = 9;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool silenced = [] {
    sonaro_log_set(nullptr, nullptr);
    return true;
  }();
  (void)silenced;
  // Built on the first input and kept for the whole run, so later inputs pay only for the
  // encoding.
  static const Tokenizer byte_levels[] = {make_byte_level("gpt2"), make_byte_level("qwen2"),
                                          make_byte_level("granite"), make_byte_level("tekken")};
  static const Tokenizer sentencepiece = make_sentencepiece();
  static const Tokenizer raw = [] {
    Tokenizer t;
    std::vector<std::string> pieces;
    // The count-and-character constructor keeps byte 0 as a piece of length one; a C string would
    // make it empty.
    for (int b = 0; b < 256; ++b) pieces.push_back(std::string(1, static_cast<char>(b)));
    pieces.push_back("th");
    pieces.push_back("the");
    t.assign_raw_bytes(std::move(pieces), {});
    return t;
  }();

  const std::string text(reinterpret_cast<const char *>(data), size);

  // The text as the pre-tokenizers spell it back: shortest forms, or nothing when it
  // is not decodable at all.
  bool decodable = true;
  std::string canonical;
  try {
    for (uint32_t cp : sonaro::utf8_to_codepoints(text)) canonical += sonaro::utf8_encode(cp);
  } catch (const std::invalid_argument &) {
    decodable = false;
  }

  for (auto fn : {sonaro::pretokenize_gpt2, sonaro::pretokenize_qwen2, sonaro::pretokenize_granite,
                  sonaro::pretokenize_tekken}) {
    try {
      std::vector<std::string> pieces = fn(text);
      // Together with the catch below this ties the two verdicts: the function returns exactly
      // when the text is decodable and throws exactly when it is not.
      check(decodable);
      for (const std::string &p : pieces) check(!p.empty());
    } catch (const std::invalid_argument &) {
      check(!decodable);
    }
  }
  try {
    std::string joined;
    for (const std::string &p : sonaro::pretokenize_raw_bytes(text)) joined += p;
    check(decodable && joined == canonical);
  } catch (const std::invalid_argument &) {
    check(!decodable);
  }

  std::vector<int32_t> ids;
  for (const Tokenizer &t : byte_levels) {
    try {
      check(t.encode(text, ids) == 0);
      // Compared with the canonical spelling, not the input. ids is shared by all the tokenizers,
      // so this also fails if encode leaves ids from the call before.
      check(t.decode(ids.data(), static_cast<int32_t>(ids.size())) == canonical);
    } catch (const std::invalid_argument &) {
      check(!decodable);
    }
  }
  try {
    check(raw.encode(text, ids) == 0);
    check(raw.decode(ids.data(), static_cast<int32_t>(ids.size())) == canonical);
  } catch (const std::invalid_argument &) {
    check(!decodable);
  }

  // Sentencepiece merging is quadratic; it is meant for short texts.
  const std::string head = text.substr(0, 512);
  for (bool collapse : {false, true}) {
    // No try here: even malformed text, or a character cut in two at 512 bytes, must encode
    // without an exception.
    check(sentencepiece.encode_sentencepiece(head, ids, 0, -1, collapse) == 0);
    for (int32_t id : ids) check(id >= 0 && id < static_cast<int32_t>(sentencepiece.pieces.size()));
    sentencepiece.decode(ids.data(), static_cast<int32_t>(ids.size()));
  }

  // The bytes as token ids, in and out of range.
  std::vector<int32_t> as_ids;
  for (size_t k = 0; k + 4 <= size; k += 4) {
    int32_t v;
    __builtin_memcpy(&v, data + k, 4);
    // The remainder keeps its sign, so ids run from -15 to 15: for example -17 gives -1. Ids 10 to
    // 15 lie past the ten sentencepiece pieces but inside the raw vocabulary; negative ones are
    // outside both.
    as_ids.push_back(v % 16);
  }
  sentencepiece.decode(as_ids.data(), static_cast<int32_t>(as_ids.size()));
  raw.decode(as_ids.data(), static_cast<int32_t>(as_ids.size()));

  const int st = sonaro::check_control_tokens(sentencepiece, text, "prompt");
  check(st == 0 || st == SONARO_ERR_INVALID_ARGUMENT);
  return 0;
}
