#pragma once

// The model record shared by the recognisers that hand audio rows to a decoder-only
// language model: the tokenizer, the weights' context and storage, the device plan and
// the fused gate/up tensors, released in that order when the record goes; and the
// steps every one of their loads opens with.

#include <cstdint>

#include "backend/backends.h"
#include "blocks/causal_lm.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/model_file.h"
#include "tokenizer/tokenizer.h"
#include "weights/weights.h"

namespace sonaro::lm_decode {

class LmModelRecord : public sonaro_model {
 public:
  ~LmModelRecord() override;
  const Tokenizer *tokenizer() const override { return &tok; }

  Tokenizer tok;
  ggml_context *weight_ctx = nullptr;
  DevicePlan plan;
  load_common::WeightStorage storage;
  causal_lm::GateUpStorage gate_up;
  uint64_t file_bytes = 0;  // size of the model file; the batch's cache budget scales with it
};

// The size of the model file in bytes, 0 when it cannot be read.
uint64_t file_bytes_of(const ModelFile &file);

// A new record's descriptor, variant (the file's, else `default_variant`) and file
// size, no backend named yet.
void name_record(LmModelRecord &model, const ModelFile &file, const ArchOps &ops, const char *default_variant);

// The file's capability flags and languages (4 at a mistyped key), then the tokenizer
// (its own status).
int read_record_header(const gguf_context *gguf, LmModelRecord &model);

// The tokenizer against the decoder: as many pieces as vocab_size and an end-of-text
// id inside the vocabulary. 0, or 4 after "<owner>: tokenizer vocab (%d) != decoder
// vocab_size (%d)" or "<owner>: GGUF tokenizer has no eos_token_id".
int check_tokenizer(const Tokenizer &tok, int32_t vocab_size, const char *owner);

// Ids of the chat format's pieces.
struct ChatPieces {
  int32_t im_start = -1, im_end = -1, newline = -1, system = -1, user = -1, assistant = -1;
};

// Looks up the six chat pieces ("<|im_start|>", "<|im_end|>", the byte-level line feed,
// "system", "user", "assistant"): 0, or 4 after "<owner>: chat-template piece \"%s\" not
// in tokenizer".
int find_chat_pieces(const Tokenizer &tok, const char *owner, ChatPieces &out);

}  // namespace sonaro::lm_decode
