/*
 * Loads the one-pass speech model from a GGUF file, checks it, and creates and frees its models
 * and sessions through an operations table. Loading runs in a fixed order: tokenizer, sizes and
 * their checks, published limits, mel frontend, weights, and last the packed feed-forward
 * matrices. The sizes come first because the tensor shapes are computed from them, so a file whose
 * tensors disagree with its keys fails in binding and not while a graph runs. The address of the
 * operations table also serves to recognise a model of this kind.
 */
#include "arch/granite_speech_nar/model.h"

#include <cmath>
#include <utility>

#include "blocks/enc_dec_load.h"
#include "blocks/granite_load.h"
#include "config/switches.h"
#include "core/log.h"
#include "core/session_params.h"
#include "core/teardown.h"
#include "frontend/load.h"
#include "gguf/readers.h"

namespace sonaro::granite_nar {

namespace {

// Passed to the shared readers and loaders, which serve other models too, to tell them whose file
// they are working on.
constexpr const char *kOwner = "granite_nar";
constexpr const char *kDefaultVariant = "granite-speech-nar";

using enc_dec::load_fail;

// Starts from a zeroed table, so entries not assigned here stay null.
constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "granite_speech_nar";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  return ops;
}

// Sizes the graphs divide by, gather with or upload into, beyond the file's own two
// checks: 0, or 4 after a message.
int check_sizes(const GraniteNarHParams &hp) {
  // One size with its key name for the message and the least value it may have.
  struct AtLeast {
    const char *name;
    int32_t value;
    int32_t least;
  };
  // The minimum of 2 encoder layers matches build_encoder_graph, which needs a middle block ahead
  // of the last. The projector may have 0 layers, in which case load_tensors binds no projector
  // blocks.
  const AtLeast sizes[] = {
      {"encoder.n_layers", hp.enc_n_layers, 2},
      {"encoder.hidden", hp.enc_hidden, 1},
      {"encoder.n_heads", hp.enc_n_heads, 1},
      {"encoder.head_dim", hp.enc_head_dim, 1},
      {"encoder.input_dim", hp.enc_input_dim, 1},
      {"encoder.output_dim", hp.enc_output_dim, 1},
      {"encoder.feedforward_mult", hp.feedforward_mult, 1},
      {"encoder.conv_kernel_size", hp.conv_kernel_size, 1},
      {"encoder.conv_expansion", hp.conv_expansion, 1},
      {"encoder.max_pos_emb", hp.max_pos_emb, 1},
      {"encoder.context_size", hp.context_size, 1},
      {"projector.n_layers", hp.prj_n_layers, 0},
      {"projector.hidden", hp.prj_hidden, 1},
      {"projector.mlp_ratio", hp.prj_mlp_ratio, 1},
      {"projector.n_heads", hp.prj_n_heads, 1},
      {"projector.encoder_dim", hp.prj_encoder_dim, 1},
      {"projector.block_size", hp.prj_block_size, 1},
      {"projector.downsample_rate", hp.prj_downsample_rate, 1},
      {"projector.llm_dim", hp.prj_llm_dim, 1},
      {"text.n_layers", hp.dec_n_layers, 1},
      {"text.hidden", hp.dec_hidden, 1},
      {"text.intermediate", hp.dec_intermediate, 1},
      {"text.n_heads", hp.dec_n_heads, 1},
      {"text.n_kv_heads", hp.dec_n_kv_heads, 1},
      {"text.head_dim", hp.dec_head_dim, 1},
      {"text.max_position_embeddings", hp.max_position_embeddings, 1},
      {"text.vocab_size", hp.vocab_size, 1},
  };
  for (const AtLeast &s : sizes)
    if (s.value < s.least) return load_fail("granite_nar: %s must be at least %d, got %d", s.name, s.least, s.value);
  if (hp.layer_indices.empty()) return load_fail("granite_nar: encoder.layer_indices is empty");
  // Accepts -n to n for n blocks, the entries capture_block can map. With 16 blocks, 16 is the
  // last block and so is -1; 17 and -17 are refused here, before any weights are read.
  for (int32_t e : hp.layer_indices)
    if (e >= hp.enc_n_layers + 1 || e < -hp.enc_n_layers)
      return load_fail("granite_nar: encoder.layer_indices entry %d is outside the %d blocks", e, hp.enc_n_layers);
  if (hp.conv_kernel_size % 2 == 0)
    return load_fail("granite_nar: encoder.conv_kernel_size %d is even (the convolution needs an odd kernel)",
                     hp.conv_kernel_size);
  // Frames in one block lie at most context_size - 1 apart, and the position table reaches
  // max_pos_emb in both directions. With max_pos_emb 512 a context of 513 is still covered. The
  // sum is done in 64 bits, since max_pos_emb may be the largest 32-bit value.
  if (static_cast<int64_t>(hp.context_size) > static_cast<int64_t>(hp.max_pos_emb) + 1)
    return load_fail("granite_nar: encoder.context_size %d needs relative positions beyond max_pos_emb %d (at most %d)",
                     hp.context_size, hp.max_pos_emb, hp.max_pos_emb + 1);
  // Two neighbouring mel frames are stacked into one encoder input, so 80 mel bands need an input
  // of 160.
  if (static_cast<int64_t>(hp.enc_input_dim) != 2 * static_cast<int64_t>(hp.num_mels))
    return load_fail("granite_nar: encoder.input_dim %d is not 2 x num_mels (%d)", hp.enc_input_dim, hp.num_mels);
  // The projector reads the captured block outputs as they are, so the widths have to agree.
  if (hp.prj_encoder_dim != hp.enc_hidden)
    return load_fail("granite_nar: projector.encoder_dim %d differs from encoder.hidden %d", hp.prj_encoder_dim,
                     hp.enc_hidden);
  // A block must split evenly into groups of downsample_rate frames: 15 with 5 passes, 15 with 4
  // does not. The first test is covered by the second for positive sizes but states the bound
  // directly.
  if (hp.prj_downsample_rate > hp.prj_block_size || hp.prj_block_size % hp.prj_downsample_rate != 0)
    return load_fail("granite_nar: projector.downsample_rate %d does not divide projector.block_size %d",
                     hp.prj_downsample_rate, hp.prj_block_size);
  // The hidden width is divided among the heads, and a remainder would be lost in the split.
  if (hp.prj_hidden % hp.prj_n_heads != 0)
    return load_fail("granite_nar: projector.hidden %d is not a multiple of its %d heads", hp.prj_hidden,
                     hp.prj_n_heads);
  // Each key/value head serves the same number of query heads, for example 16 query heads over 4
  // key/value heads make groups of 4.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return load_fail("granite_nar: text.n_kv_heads %d does not divide text.n_heads %d", hp.dec_n_kv_heads,
                     hp.dec_n_heads);
  // Hypothesis ids index the token embedding: the ids the head can emit must lie inside
  // the vocabulary. With the blank at class 0 class c is token c - 1; with any other
  // blank the classes are the tokens, the blank excepted, so a blank in the last class
  // leaves one class more than the vocabulary as well.
  if (hp.bpe_output_dim < 0) return load_fail("granite_nar: encoder.bpe_output_dim %d is negative", hp.bpe_output_dim);
  if (hp.bpe_output_dim > 0) {
    // With 100 tokens and the blank at 0, 101 classes are allowed, as class 100 becomes token 99.
    // With the blank at 100 the classes 0 to 99 are the tokens. With the blank at 50, class 100
    // would be token 100, one past the embedding, so the limit stays at 100.
    const bool blank_outside = hp.bpe_blank_id == 0 || hp.bpe_blank_id == hp.bpe_output_dim - 1;
    const int64_t reach = blank_outside ? static_cast<int64_t>(hp.vocab_size) + 1 : hp.vocab_size;
    if (hp.bpe_output_dim > reach)
      return load_fail("granite_nar: encoder.bpe_output_dim %d has classes beyond the %d-token vocabulary",
                       hp.bpe_output_dim, hp.vocab_size);
    // A blank outside the classes could never be predicted, and the collapse would then take each
    // class for a token.
    if (hp.bpe_blank_id < 0 || hp.bpe_blank_id >= hp.bpe_output_dim)
      return load_fail("granite_nar: encoder.bpe_blank_id %d is outside the %d BPE classes", hp.bpe_blank_id,
                       hp.bpe_output_dim);
    if (hp.bpe_pool_window < 1)
      return load_fail("granite_nar: encoder.bpe_pool_window must be at least 1, got %d", hp.bpe_pool_window);
  }
  return enc_dec::check_sample_rate(kOwner, hp);
}

// The longest audio and the decoder context limits the model publishes.
void publish_limits(GraniteNarModel &m) {
  const GraniteNarHParams &hp = m.hparams;
  // The key/value factors multiply in 64 bits because the chain starts with 2ll. qpb() is asked
  // only for a downsample rate above 0.
  granite_load::publish_limits(
      m, {hp.prj_downsample_rate > 0 ? hp.qpb() : 3, hp.prj_block_size, hp.hop_length, hp.sample_rate},
      hp.max_position_embeddings, 256, 0, 2ll * hp.dec_n_layers * hp.dec_n_kv_heads * hp.dec_head_dim);
}

}  // namespace

// One constant object per program: open_model is given it for the new model, and init_context
// compares against its address.
constexpr ArchOps kGraniteNarOps = make_ops();

// Reads the sizes and switches from the file's keys. It returns at the first required key that
// fails, leaving hp partly filled, so hp may be used only after a return of 0. Checks between the
// groups come at the end, when both sides of each comparison have been read.
int load_hparams(const gguf_context *g, GraniteNarHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto u32 = [&](const char *key, int32_t &out) { return gguf_require_u32(g, key, kOwner, out); };
  auto f32 = [&](const char *key, float &out) { return gguf_require_f32(g, key, kOwner, out); };
  const std::string e = "stt.granite_nar.encoder.";
  if (int st = granite_load::read_encoder_sizes(g, kOwner, e, hp)) return st;
  if (int st = u32("stt.granite_nar.encoder.bpe_output_dim", hp.bpe_output_dim)) return st;
  if (int st = u32("stt.granite_nar.encoder.bpe_pool_window", hp.bpe_pool_window)) return st;
  // A missing blank id is logged and means 0.
  if (u32("stt.granite_nar.encoder.bpe_blank_id", hp.bpe_blank_id) != 0) hp.bpe_blank_id = 0;
  if (int st = u32("stt.granite_nar.encoder.self_cond_layer", hp.self_cond_layer)) return st;
  if (int st = granite_load::read_encoder_block_keys(g, kOwner, e, hp)) return st;
  std::vector<int32_t> indices;
  // A missing list falls back to the last block alone, which then requires num_encoder_layers to
  // be 1 in the check below. A list of the wrong type is an error and does not fall back.
  switch (gguf_read_i32_array(g, "stt.granite_nar.encoder.layer_indices", indices)) {
    case kGgufFound: hp.layer_indices = std::move(indices); break;
    case kGgufWrongType: return load_fail("granite_nar: encoder.layer_indices wrong type");
    default: hp.layer_indices = {-1};
  }
  const std::pair<const char *, int32_t *> projector[] = {
      {"stt.granite_nar.projector.n_layers", &hp.prj_n_layers},
      {"stt.granite_nar.projector.hidden", &hp.prj_hidden},
      {"stt.granite_nar.projector.mlp_ratio", &hp.prj_mlp_ratio},
      {"stt.granite_nar.projector.n_heads", &hp.prj_n_heads},
      {"stt.granite_nar.projector.encoder_dim", &hp.prj_encoder_dim},
      {"stt.granite_nar.projector.num_encoder_layers", &hp.prj_num_encoder_layers},
      {"stt.granite_nar.projector.block_size", &hp.prj_block_size},
      {"stt.granite_nar.projector.downsample_rate", &hp.prj_downsample_rate},
      {"stt.granite_nar.projector.llm_dim", &hp.prj_llm_dim},
  };
  // Each key is required, and each value goes straight into its field through the pointer in the
  // table.
  for (const auto &[key, out] : projector)
    if (int st = u32(key, *out)) return st;
  if (int st = f32("stt.granite_nar.projector.layernorm_eps", hp.prj_layernorm_eps)) return st;
  // These switches may be missing from the file and then count as true; a read that fails still
  // ends the load.
  if (int st = gguf_optional_bool(g, "stt.granite_nar.projector.attn_bias", kOwner, true, hp.prj_attn_bias)) return st;
  if (int st = gguf_optional_bool(g, "stt.granite_nar.projector.mlp_bias", kOwner, true, hp.prj_mlp_bias)) return st;
  if (int st = gguf_optional_bool(g, "stt.granite_nar.scale_projected_embeddings", kOwner, true,
                                  hp.scale_projected_embeddings))
    return st;
  if (int st =
          granite_load::read_decoder_keys(g, kOwner, {"stt.granite_nar.text.", "hidden", "intermediate", true}, hp))
    return st;
  // These ids are read as required keys, but load() replaces the bos and eos ids with the
  // tokenizer's afterwards.
  const std::pair<const char *, int32_t *> ids[] = {
      {"stt.granite_nar.text.bos_id", &hp.bos_id},
      {"stt.granite_nar.text.eos_id", &hp.eos_id},
      {"stt.granite_nar.text.pad_id", &hp.pad_id},
  };
  for (const auto &[key, out] : ids)
    if (int st = u32(key, *out)) return st;
  if (int st = granite_load::read_frontend_keys(g, kOwner, hp)) return st;
  std::vector<std::string> chars;
  // The character list is optional: without it the list is empty and loading goes on.
  switch (gguf_read_string_array(g, "stt.granite_nar.ctc_chars", chars)) {
    case kGgufFound: hp.ctc_chars = std::move(chars); break;
    case kGgufWrongType: return load_fail("granite_nar: ctc_chars wrong type");
    default: hp.ctc_chars.clear();
  }
  // load_tensors sizes the layer projector by the count, while the encoder graph joins one output
  // per entry of the list, so the two must match. A negative count becomes a huge size_t and fails
  // here as well.
  if (static_cast<size_t>(hp.prj_num_encoder_layers) != hp.layer_indices.size())
    return load_fail("granite_nar: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)",
                     hp.prj_num_encoder_layers, hp.layer_indices.size());
  // The decoder graph joins projected audio and token embeddings as columns of one tensor, so both
  // need the same width.
  if (hp.dec_hidden != hp.prj_llm_dim)
    return load_fail("granite_nar: dec_hidden (%d) != prj_llm_dim (%d)", hp.dec_hidden, hp.prj_llm_dim);
  return check_sizes(hp);
}

// Binds each weight by name with its expected types and shape. Shapes are in ggml order, so a
// matrix is {inputs, outputs}. A failure is kept in bind.ok, which ends the loops and decides the
// return value, so single calls need no check of their own.
int load_tensors(ggml_context *ctx, const GraniteNarHParams &hp, GraniteNarWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::vector<ggml_type> &V = enc_dec::kF32Types;
  const std::vector<ggml_type> &M = enc_dec::kMatrixTypes;
  // For the query and the window positions, which are learned inputs and not matrices to multiply
  // with; quantized types are left out.
  static const std::vector<ggml_type> E = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
  // P counts the relative distances from -max_pos_emb to max_pos_emb with 0 between them: 512
  // gives 1025 rows. The factors are widened to 64 bits before multiplying.
  const int64_t D = hp.enc_hidden, A = hp.enc_att(), C = hp.conv_dim(), F = hp.enc_ff(),
                P = 2 * static_cast<int64_t>(hp.max_pos_emb) + 1, H = hp.prj_hidden, DH = hp.dec_hidden;
  const enc_dec::GraniteBlockShape block{D, A, F, C, hp.conv_kernel_size, hp.enc_head_dim, P};
  enc_dec::TensorBinder bind{ctx, kOwner};
  granite_load::bind_encoder_io(bind, hp.enc_input_dim, D, hp.enc_output_dim, w);
  // Null marks a file without a BPE head, and build_encoder_graph tests ctc_bpe_w for it.
  w.ctc_bpe_w = w.ctc_bpe_b = nullptr;
  if (hp.bpe_output_dim > 0) {
    bind(w.ctc_bpe_w, "enc.ctc_bpe.weight", M, {D, hp.bpe_output_dim});
    bind(w.ctc_bpe_b, "enc.ctc_bpe.bias", V, {hp.bpe_output_dim});
  }
  // Lists grow entry by entry, so that a count the file's tensors do not back fails at
  // its first missing tensor instead of allocating for it.
  w.enc_blocks.clear();
  for (int32_t i = 0; i < hp.enc_n_layers && bind.ok; ++i) {
    enc_dec::bind_granite_block(bind, "enc.blocks." + std::to_string(i) + ".", '_', block, w.enc_blocks.emplace_back());
  }
  // The input width is that of the joined captures: 4 captured layers of width 1024 need 4096.
  bind(w.layer_projector_w, "prj.layer_projector.weight", M,
       {static_cast<int64_t>(hp.prj_num_encoder_layers) * hp.prj_encoder_dim, H});
  bind(w.layer_projector_b, "prj.layer_projector.bias", V, {H});
  bind(w.out_norm_w, "prj.out_norm.weight", V, {H});
  bind(w.out_norm_b, "prj.out_norm.bias", V, {H});
  bind(w.out_linear_w, "prj.out_linear.weight", M, {H, hp.prj_llm_dim});
  bind(w.out_linear_b, "prj.out_linear.bias", V, {hp.prj_llm_dim});
  bind(w.query, "prj.query", E, {H, hp.qpb(), 1});
  bind(w.window_positions, "prj.window_positions", E, {H, hp.prj_block_size, 1});
  w.prj_layer_norm_w.clear();
  w.prj_layer_norm_b.clear();
  // One norm per captured layer, in the order of layer_indices, and not one per encoder block.
  for (int32_t i = 0; i < hp.prj_num_encoder_layers && bind.ok; ++i) {
    const std::string p = "prj.layer_norms." + std::to_string(i) + ".";
    bind(w.prj_layer_norm_w.emplace_back(), p + "weight", V, {hp.prj_encoder_dim});
    bind(w.prj_layer_norm_b.emplace_back(), p + "bias", V, {hp.prj_encoder_dim});
  }
  w.prj_blocks.clear();
  for (int32_t i = 0; i < hp.prj_n_layers && bind.ok; ++i) {
    // The reference holds until the next emplace_back, which may move the list; it is used within
    // this round only.
    ProjectorBlockWeights &b = w.prj_blocks.emplace_back();
    const std::string p = "prj.blocks." + std::to_string(i) + ".";
    bind(b.norm_attn_w, p + "norm_attn.weight", V, {H});
    bind(b.norm_attn_b, p + "norm_attn.bias", V, {H});
    // The four attention projections are square with the same width, so a table of name and slots
    // covers them.
    const std::pair<const char *, std::pair<ggml_tensor **, ggml_tensor **>> attn[] = {
        {"q", {&b.q_w, &b.q_b}}, {"k", {&b.k_w, &b.k_b}}, {"v", {&b.v_w, &b.v_b}}, {"o", {&b.o_w, &b.o_b}}};
    for (const auto &[n, slots] : attn) {
      bind(*slots.first, p + "cross_attn_" + n + ".weight", M, {H, H});
      bind(*slots.second, p + "cross_attn_" + n + ".bias", V, {H});
    }
    bind(b.norm_ffn_w, p + "norm_ffn.weight", V, {H});
    bind(b.norm_ffn_b, p + "norm_ffn.bias", V, {H});
    bind(b.fc1_w, p + "ffn_fc1.weight", M, {H, hp.prj_ff()});
    bind(b.fc1_b, p + "ffn_fc1.bias", V, {hp.prj_ff()});
    bind(b.fc2_w, p + "ffn_fc2.weight", M, {hp.prj_ff(), H});
    bind(b.fc2_b, p + "ffn_fc2.bias", V, {H});
  }
  // Also serves as the output matrix of the decoder, which is why no separate head is bound.
  bind(w.token_embd, "dec.token_embd.weight", M, {DH, hp.vocab_size});
  w.dec_blocks.clear();
  for (int32_t i = 0; i < hp.dec_n_layers && bind.ok; ++i) {
    DecoderBlockWeights &b = w.dec_blocks.emplace_back();
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    bind(b.norm_attn, p + "norm_attn.weight", V, {DH});
    bind(b.norm_ffn, p + "norm_ffn.weight", V, {DH});
    bind(b.q, p + "attn.q.weight", M, {DH, hp.dec_q()});
    // Keys and values use the width of the key/value heads, which is smaller than that of the
    // queries when several query heads share one.
    bind(b.k, p + "attn.k.weight", M, {DH, hp.dec_kv()});
    bind(b.v, p + "attn.v.weight", M, {DH, hp.dec_kv()});
    bind(b.o, p + "attn.o.weight", M, {hp.dec_q(), DH});
    // Gate and up are bound as two tensors here; the gate_up field the decoder graph reads is
    // filled later in load().
    bind(b.gate, p + "ffn.gate.weight", M, {DH, hp.dec_intermediate});
    bind(b.up, p + "ffn.up.weight", M, {DH, hp.dec_intermediate});
    bind(b.down, p + "ffn.down.weight", M, {hp.dec_intermediate, DH});
  }
  bind(w.output_norm, "dec.output_norm.weight", V, {DH});
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// Handed to open_model by load(). The feature bit is or-ed in, so bits that are already set stay.
void set_model_defaults(sonaro_model &m) {
  m.features |= 1ull << 3;
  m.caps.sample_rate = 16000;
  m.caps.timestamps = 0;
  m.caps.translate = 0;
}

// gate_up was made on the model's primary backend and may be a view into its weights, so it is
// released before the rest of the model.
GraniteNarModel::~GraniteNarModel() {
  gate_up.release();
  granite_load::release_model(*this);
}

GraniteNarSession::~GraniteNarSession() = default;

// Each step relies on the ones before it and ends the load with its own status. The model is
// handed out before the first step, so it can be reached, and must be freed, after a failure too.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new GraniteNarModel;
  *out = m;  // the caller frees it when a step fails
  if (int st = granite_load::open_model(file, kGraniteNarOps, kDefaultVariant, set_model_defaults, *m))
    return static_cast<sonaro_status>(st);
  gguf_context *g = file.gguf;
  if (int st = read_model_languages(g, m)) return static_cast<sonaro_status>(st);
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  GraniteNarHParams &hp = m->hparams;
  if (int st = load_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // The tokenizer's ids replace the ones load_hparams read from the text keys, so that the
  // hyperparameters and the tokenizer cannot disagree. This has to follow load_hparams, which
  // would otherwise overwrite them.
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  if (hp.eos_id < 0) return static_cast<sonaro_status>(load_fail("granite_nar: tokenizer has no eos_token_id"));
  // Token ids index the embedding, whose row count is vocab_size. An equal number of pieces means
  // each tokenizer id has a row and each row has a piece to decode to.
  if (static_cast<int64_t>(m->tok.pieces.size()) != hp.vocab_size)
    return static_cast<sonaro_status>(load_fail("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)",
                                                static_cast<int>(m->tok.pieces.size()), hp.vocab_size));
  // Placed after the checks, since the limits are computed from sizes that must be valid by now.
  publish_limits(*m);

  MelFrontendConfig fc = enc_dec::granite_mel_config(hp);
  if (int st = granite_load::make_frontend(g, file, kOwner, fc, false, m->frontend))
    return static_cast<sonaro_status>(st);
  // load_tensors is passed as a function and gives the loader the names, types and shapes; the
  // weights must be in place before the packing below.
  if (int st = granite_load::load_weights(file, params, kOwner, *m, load_tensors, m->weights.enc_blocks))
    return static_cast<sonaro_status>(st);
  // The decoder's feed-forward reads gate and up as one matrix (a view where the file
  // stores them back to back).
  std::vector<causal_lm::GateUpEntry> entries;
  // The entries keep addresses inside dec_blocks, so the list must not grow or move before
  // pack_gate_up has filled the fields.
  for (DecoderBlockWeights &b : m->weights.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
  if (int st = causal_lm::pack_gate_up(m->plan.primary, hp.dec_hidden, hp.dec_intermediate, entries, m->gate_up,
                                       kOwner))
    return static_cast<sonaro_status>(st);
  // Covers the whole load, packing included; a failed load leaves the field unset.
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

// Creates a session for a model of this kind and hands its ownership to the caller. A model of
// another architecture is refused by comparing the address of its table, and out is not written on
// an error.
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  if (model == nullptr || model->arch != &kGraniteNarOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = new GraniteNarSession;
  apply_session_params(*s, model, params, true);
  // Attention defaults for the two graphs: off in the encoder, on in the decoder. The overrides
  // come after them, so that a configured switch wins over the default.
  s->encoder_flash = false;
  s->decoder_flash = true;
  apply_flash_overrides(&s->encoder_flash, &s->decoder_flash);
  *out = s;
  return SONARO_OK;
}

}  // namespace sonaro::granite_nar
