#pragma once

// The batch run of the encoder-decoder recognisers (canary and cohere_asr): every
// utterance's features in parallel, each utterance encoded on its own into host
// memory, then one decoder over all of them, a sequence each, with their cross keys
// and values made by one graph and one batched step graph per decoder step.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "blocks/enc_dec.h"
#include "core/handles.h"
#include "frontend/mel.h"
#include "run/enc_dec_run.h"
#include "sonaro.h"
#include "tokenizer/tokenizer.h"

namespace sonaro::enc_dec {

// What the batch run reads of a model.
struct BatchModel {
  const char *owner = "";  // the architecture's name in log lines
  const sonaro_model *model = nullptr;
  const MelFrontend *frontend = nullptr;
  const Tokenizer *tok = nullptr;
  const std::vector<ggml_backend_t> *backends = nullptr;  // the scheduler's
  DecoderDesc dec;
  int32_t enc_d_model = 0;
  int32_t subsampling_factor = 0;
  int32_t pos_emb_max_len = 0;  // below 1: no limit on encoder frames
  int32_t dec_n_layers = 0;
  int32_t eos_id = -1;
  bool keep_special = false;  // special tokens stay in the texts
  EncoderBuilder build_encoder;
};

// The batch view of a model whose records use the family's names (canary's and
// cohere_asr's), with its decoder and encoder builder.
template <class Model, class BuildEncoder>
BatchModel batch_model(const char *owner, const Model &m, const DecoderDesc &dec, BuildEncoder &&build_encoder) {
  BatchModel b;
  b.owner = owner;
  b.model = &m;
  b.frontend = &*m.frontend;
  b.tok = &m.tok;
  b.backends = &m.plan.backends;
  b.dec = dec;
  b.enc_d_model = m.hparams.enc_d_model;
  b.subsampling_factor = m.hparams.subsampling_factor;
  b.pos_emb_max_len = m.hparams.pos_emb_max_len;
  b.dec_n_layers = m.hparams.dec_n_layers;
  b.eos_id = m.hparams.eos_id;
  b.build_encoder = std::forward<BuildEncoder>(build_encoder);
  return b;
}

// True when a batch of `n` goes one utterance after the other: on the one-graph-per-step
// decode path, for a single utterance, without the flash decoder, or while dumping.
bool batch_runs_serially(EncDecSession &session, int32_t primary_kind, int n);

// Runs the `n` utterances as one batch after `prompt`, in a decoder context of `n_ctx`
// positions (at least the prompt's length), and appends one batch entry each: an
// utterance without samples, too long or that failed to encode gets its status
// alone. 13 on abort, other errors when the batch itself fails, else 0.
sonaro_status run_batch_decoded(EncDecSession &session, const BatchModel &model, const std::vector<int32_t> &prompt,
                                int32_t n_ctx, const float *const *pcm, const int *n_samples, int n);

}  // namespace sonaro::enc_dec
