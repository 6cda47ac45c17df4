/*
 * Fills the common part of a model record at load time and frees it at the end. Name and file size
 * come from the ModelFile, flags, languages and tokenizer from the GGUF header. The two tokenizer
 * checks read what read_record_header loaded, so they must run after it.
 */
#include "run/lm_model.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "blocks/enc_dec_load.h"
#include "gguf/readers.h"

namespace sonaro::lm_decode {

LmModelRecord::~LmModelRecord() {
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  weight_ctx = nullptr;
  load_common::free_weight_storage(storage);
  // Released explicitly because implicit member destruction, in reverse declaration order, would
  // drop gate_up before storage.
  gate_up.release();
  plan.clear();
}

void name_record(LmModelRecord &m, const ModelFile &file, const ArchOps &ops, const char *default_variant) {
  m.arch = &ops;
  m.variant = file.variant.empty() ? default_variant : file.variant;
  m.backend_name.clear();
  m.file_bytes = file_bytes_of(file);
}

uint64_t file_bytes_of(const ModelFile &file) {
  // With an error code, file_size reports a missing file through ec instead of throwing.
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::u8path(file.path), ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

int read_record_header(const gguf_context *g, LmModelRecord &m) {
  if (read_capability_flags(g, &m.caps) != 0) return SONARO_ERR_GGUF_LOAD;
  if (read_model_languages(g, &m) != 0) return SONARO_ERR_GGUF_LOAD;
  return m.tok.load(g);
}

int check_tokenizer(const Tokenizer &tok, int32_t vocab_size, const char *owner) {
  const int32_t pieces = static_cast<int32_t>(tok.pieces.size());
  if (pieces != vocab_size)
    return enc_dec::load_fail("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", owner, pieces, vocab_size);
  // Valid ids run from 0 to vocab_size - 1: with 100 pieces, 99 passes and 100 fails.
  if (tok.eos_id < 0 || tok.eos_id >= vocab_size) return enc_dec::load_fail("%s: GGUF tokenizer has no eos_token_id", owner);
  return 0;
}

int find_chat_pieces(const Tokenizer &tok, const char *owner, ChatPieces &out) {
  const std::pair<const char *, int32_t *> pieces[] = {
      {"<|im_start|>", &out.im_start}, {"<|im_end|>", &out.im_end}, {"\xC4\x8A", &out.newline},
      {"system", &out.system},         {"user", &out.user},         {"assistant", &out.assistant},
  };
  for (const auto &[piece, slot] : pieces) {
    *slot = tok.piece_to_id(piece);
    // Stops at the first missing piece, leaving its slot negative and later slots untouched.
    if (*slot < 0) return enc_dec::load_fail("%s: chat-template piece \"%s\" not in tokenizer", owner, piece);
  }
  return 0;
}

}  // namespace sonaro::lm_decode
