/*
 * Turns an opened GGUF file into a model the engine can run, and creates sessions on it. The ops
 * table leads callers to load, which reads capability flags, the tokenizer, hyperparameters, the
 * front end and weights in that order: the vocabulary is compared with the tokenizer, and tensor
 * shapes are computed from hyperparameters that have already been checked. The first failing step
 * ends the load with its status. Afterwards decoder_view hands the shared decoder code borrowed
 * tensors and scales from the model, so the model must outlive its sessions and views.
 */
#include "arch/granite_speech/model.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "blocks/enc_dec_load.h"
#include "blocks/granite_load.h"
#include "config/switches.h"
#include "core/log.h"
#include "core/session_params.h"
#include "core/teardown.h"
#include "frontend/load.h"
#include "gguf/readers.h"
#include "run/lm_model.h"

namespace sonaro::granite {

namespace {

// Passed to the shared loaders as the name of the model family they are working for.
constexpr const char *kOwner = "granite";
constexpr const char *kDefaultVariant = "granite-speech";

using enc_dec::load_fail;

// Entries not set here keep their zero value. Being constexpr, the table exists before any code
// runs, so its use does not depend on the order of static initialisation.
constexpr ArchOps make_ops() {
  ArchOps ops{};
  ops.name = "granite_speech";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  ops.run_batch = run_batch;
  ops.validate_run_params = validate_run_params;
  return ops;
}

// The file's own checks, in order.
int check_hparams(const GraniteHParams &hp) {
  // Positive values are established first, because the products and comparisons that follow would
  // mean nothing with zero or negative sizes.
  const int32_t encoder[] = {hp.enc_n_layers,     hp.enc_hidden,       hp.enc_n_heads,      hp.enc_head_dim,
                             hp.enc_input_dim,    hp.enc_output_dim,   hp.feedforward_mult, hp.conv_kernel_size,
                             hp.conv_expansion,   hp.max_pos_emb,      hp.context_size};
  for (int32_t v : encoder)
    if (v < 1) return load_fail("granite: encoder hparams must be positive");
  // The attention output is added back to the hidden state, so both widths must agree: 8 heads of
  // 128 need a hidden size of 1024.
  if (hp.enc_att() != hp.enc_hidden)
    return load_fail("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads, hp.enc_head_dim,
                     hp.enc_hidden);
  // Frames in one attention block lie at most context_size - 1 apart, and this bound keeps those
  // distances within the relative-position table.
  if (hp.context_size > hp.max_pos_emb)
    return load_fail("granite: context_size (%d) > max_pos_emb (%d)", hp.context_size, hp.max_pos_emb);
  // The projector reads the final state joined with each listed one. Hidden 1024 with one listed
  // block requires 2048; an empty list requires 1024. The product is taken in 64 bits so that
  // large values in a file cannot wrap into a match.
  const int64_t n_cat = static_cast<int64_t>(hp.cat_hidden_layers.size());
  const int64_t expect = static_cast<int64_t>(hp.enc_hidden) * (1 + n_cat);
  if (hp.prj_encoder_hidden != expect)
    return load_fail("granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + "
                     "%d) = %lld",
                     hp.prj_encoder_hidden, hp.enc_hidden, static_cast<int>(n_cat), static_cast<long long>(expect));
  // The block count itself is out of range, since the last block's output is joined in any case.
  // Entry 0 passes here and is refused by check_graph_limits.
  for (int32_t e : hp.cat_hidden_layers)
    if (e < 0 || e >= hp.enc_n_layers)
      return load_fail("granite: cat_hidden_layers entry %d out of range [0, %d)", e, hp.enc_n_layers);
  const int32_t projector[] = {hp.prj_n_layers, hp.prj_hidden, hp.prj_intermediate, hp.prj_encoder_hidden,
                               hp.prj_n_heads};
  for (int32_t v : projector)
    if (v < 1) return load_fail("granite: projector hparams must be positive");
  // Safe to divide only because the loop above has refused a head count of 0.
  if (hp.prj_hidden % hp.prj_n_heads != 0)
    return load_fail("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden, hp.prj_n_heads);
  // build_projector_graph applies GELU without consulting this setting, so a file that asks for
  // another activation would run but give wrong tokens.
  if (hp.prj_hidden_act != "gelu")
    return load_fail("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
  // The projector graph adds no relative-position term to its attention, so other kinds cannot be
  // honoured.
  if (hp.prj_position_embedding_type != "absolute")
    return load_fail("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                     hp.prj_position_embedding_type.c_str());
  const int32_t dec[] = {hp.dec_n_layers, hp.dec_hidden,   hp.dec_n_heads,
                         hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_intermediate};
  for (int32_t v : dec)
    if (v < 1) return load_fail("granite: decoder hparams must be positive");
  // Each key/value head serves an equal group of query heads: 16 query heads over 4 key/value
  // heads makes groups of 4.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return load_fail("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  if (hp.dec_q() != hp.dec_hidden)
    return load_fail("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.dec_head_dim,
                     hp.dec_hidden);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return load_fail("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  // Written as a negated comparison so that NaN is refused too; a plain test for <= 0 would let it
  // through.
  if (!(hp.embedding_multiplier > 0.0f) || !(hp.logits_scaling > 0.0f) || !(hp.attention_multiplier > 0.0f) ||
      !(hp.residual_multiplier > 0.0f))
    return load_fail("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                     static_cast<double>(hp.embedding_multiplier), static_cast<double>(hp.logits_scaling),
                     static_cast<double>(hp.attention_multiplier), static_cast<double>(hp.residual_multiplier));
  if (hp.frontend_type != "mel") return load_fail("granite: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  if (int st = granite_load::check_normalize(kOwner, hp)) return st;
  return granite_load::check_mel_norm(kOwner, hp);
}

// What the graphs need beyond the file's own checks: a file that breaks these would
// make ggml abort (or read out of bounds) at run time.
int check_graph_limits(const GraniteHParams &hp) {
  // An odd kernel has a centre frame, so equal padding keeps the length: 15 pads 7 on each side.
  if (hp.conv_kernel_size % 2 == 0)
    return load_fail("granite: conv_kernel_size %d is even (the convolution needs an odd kernel)",
                     hp.conv_kernel_size);
  std::vector<int32_t> seen;
  // build_encoder_graph compares entries with i + 1 and keeps a matching state once. Entry 0 would
  // match no block, and a list of 3, 3 would call for three hidden widths while the graph yields
  // two.
  for (int32_t e : hp.cat_hidden_layers) {
    if (e == 0) return load_fail("granite: cat_hidden_layers entry 0 names no encoder block (entries count from 1)");
    if (std::find(seen.begin(), seen.end(), e) != seen.end())
      return load_fail("granite: cat_hidden_layers entry %d is repeated", e);
    seen.push_back(e);
  }
  // The front end stacks two mel frames into one encoder frame: 80 mels need an input width of
  // 160.
  if (static_cast<int64_t>(hp.enc_input_dim) != 2 * static_cast<int64_t>(hp.num_mels))
    return load_fail("granite: encoder input_dim %d is not 2 x num_mels (%d)", hp.enc_input_dim, hp.num_mels);
  // Must come before the division that follows.
  if (hp.downsample_rate < 1 || hp.window_size < 1)
    return load_fail("granite: downsample_rate (%d) and window_size (%d) must be at least 1", hp.downsample_rate,
                     hp.window_size);
  // Integer division, the same as in the projector graph: 15 / 5 gives 3 and is accepted, 12 / 5
  // gives 2 and is refused.
  const int32_t q = hp.window_size / hp.downsample_rate;
  if (q < 3 || q % 3 != 0)
    return load_fail("granite: window_size / downsample_rate = %d / %d = %d audio tokens per window, not a positive "
                     "multiple of the 3 queries",
                     hp.window_size, hp.downsample_rate, q);
  // The graphs have fixed node capacities, so a file with too many layers has to be turned away at
  // load rather than abort while a graph is being built.
  const std::tuple<const char *, int32_t, int32_t> layers[] = {
      {"encoder", hp.enc_n_layers, kMaxEncoderLayers},
      {"projector", hp.prj_n_layers, kMaxProjectorLayers},
      {"decoder", hp.dec_n_layers, kMaxDecoderLayers},
  };
  for (const auto &[what, n, most] : layers)
    if (n > most) return load_fail("granite: %s n_layers %d is more than one graph holds (at most %d)", what, n, most);
  return enc_dec::check_sample_rate(kOwner, hp);
}

// The longest audio and the decoder context limits the model publishes.
void publish_limits(GraniteModel &m) {
  const GraniteHParams &hp = m.hparams;
  // The last argument counts the cache elements for one context position, keys plus values: 40
  // layers, 4 key/value heads and a head width of 128 give 40960. Starting with 2ll makes the
  // whole product 64-bit.
  granite_load::publish_limits(m, {hp.tokens_per_window(), hp.window_size, hp.hop_length, hp.sample_rate},
                               hp.max_position_embeddings, 320, 64,
                               2ll * hp.dec_n_layers * hp.dec_n_kv_heads * hp.dec_head_dim);
}

}  // namespace

// The address of this table also identifies the architecture: init_context compares a model's arch
// pointer with it.
constexpr ArchOps kGraniteOps = make_ops();

// Fills hp from the file's keys and accepts it only after both checks have passed. On failure hp
// may be partly filled and must not be used. The token ids and the piece count are not read here;
// load copies them from the tokenizer.
int load_hparams(const gguf_context *g, GraniteHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto u32 = [&](const char *key, int32_t &out) { return gguf_require_u32(g, key, kOwner, out); };
  auto f32 = [&](const char *key, float &out) { return gguf_require_f32(g, key, kOwner, out); };
  auto str = [&](const char *key, std::string &out) { return gguf_require_string(g, key, kOwner, out); };
  if (int st = gguf_optional_string(g, "stt.variant", kOwner, "", hp.variant)) return st;
  const std::string e = "stt.granite.encoder.";
  if (int st = granite_load::read_encoder_sizes(g, kOwner, e, hp)) return st;
  if (int st = granite_load::read_encoder_block_keys(g, kOwner, e, hp)) return st;
  std::vector<int32_t> cat;
  // A list of the wrong type is an error, but a missing one is not: it is cleared, and the encoder
  // then passes on its final state alone.
  switch (gguf_read_i32_array(g, "stt.granite.encoder.cat_hidden_layers", cat)) {
    case kGgufFound: hp.cat_hidden_layers = std::move(cat); break;
    case kGgufWrongType: return load_fail("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
    default: hp.cat_hidden_layers.clear();
  }
  // Each key is paired with the field it fills, and all of them are required. A new required
  // integer needs only a new row.
  const std::pair<const char *, int32_t *> projector[] = {
      {"stt.granite.projector.n_layers", &hp.prj_n_layers},
      {"stt.granite.projector.hidden", &hp.prj_hidden},
      {"stt.granite.projector.intermediate", &hp.prj_intermediate},
      {"stt.granite.projector.n_heads", &hp.prj_n_heads},
      {"stt.granite.projector.encoder_hidden_size", &hp.prj_encoder_hidden},
      {"stt.granite.projector.cross_attn_frequency", &hp.prj_cross_attn_frequency},
  };
  for (const auto &[key, out] : projector)
    if (int st = u32(key, *out)) return st;
  if (int st = str("stt.granite.projector.hidden_act", hp.prj_hidden_act)) return st;
  if (int st = f32("stt.granite.projector.layer_norm_eps", hp.prj_layer_norm_eps)) return st;
  if (int st = u32("stt.granite.projector.max_pos_emb", hp.prj_max_pos_emb)) return st;
  if (int st = str("stt.granite.projector.position_embedding_type", hp.prj_position_embedding_type)) return st;
  if (int st = granite_load::read_decoder_keys(g, kOwner,
                                               {"stt.granite.decoder.", "hidden_size", "intermediate_size", false}, hp))
    return st;
  const std::pair<const char *, int32_t *> audio[] = {
      {"stt.granite.audio_token_id", &hp.audio_token_id},
      {"stt.granite.downsample_rate", &hp.downsample_rate},
      {"stt.granite.window_size", &hp.window_size},
  };
  for (const auto &[key, out] : audio)
    if (int st = u32(key, *out)) return st;
  if (int st = granite_load::read_frontend_keys(g, kOwner, hp)) return st;
  const std::pair<const char *, float *> floats[] = {
      {"stt.frontend.dither", &hp.dither},
      {"stt.frontend.pre_emphasis", &hp.pre_emphasis},
      {"stt.frontend.f_min", &hp.f_min},
      {"stt.frontend.f_max", &hp.f_max},
  };
  for (const auto &[key, out] : floats)
    if (int st = f32(key, *out)) return st;
  // A file without this key counts as centred.
  if (int st = gguf_optional_bool(g, "stt.frontend.center", kOwner, true, hp.center)) return st;
  // The order matters: check_graph_limits relies on layer counts and sizes that check_hparams has
  // found to be in range.
  if (int st = check_hparams(hp)) return st;
  return check_graph_limits(hp);
}

// Binds each field to the file's tensor by name, allowed types and shape. The pointers refer to
// tensors of ctx, so w is valid only as long as that context. On failure w may be partly bound.
int load_tensors(ggml_context *ctx, const GraniteHParams &hp, GraniteWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::vector<ggml_type> &V = enc_dec::kF32Types;
  const std::vector<ggml_type> &M = enc_dec::kMatrixTypes;
  // Kept in 64 bits because shapes are products of file values. P is the number of rows for
  // relative distances from -max_pos_emb to +max_pos_emb: 512 gives 1025.
  const int64_t E = hp.enc_hidden, A = hp.enc_att(), G = hp.conv_dim(), F = hp.enc_ff(),
                P = 2 * static_cast<int64_t>(hp.max_pos_emb) + 1, O = hp.enc_output_dim, Q = hp.prj_hidden,
                I = hp.prj_intermediate, S = hp.prj_encoder_hidden, D = hp.dec_hidden;
  const enc_dec::GraniteBlockShape block{E, A, F, G, hp.conv_kernel_size, hp.enc_head_dim, P};
  enc_dec::TensorBinder bind{ctx, kOwner};
  granite_load::bind_encoder_io(bind, hp.enc_input_dim, E, O, w);
  // Lists grow entry by entry, so that a count the file's tensors do not back fails at
  // its first missing tensor instead of allocating for it.
  w.enc_blocks.clear();
  // The loop ends as soon as a binding has failed, so a wrong layer count does not go on growing
  // the list.
  for (int32_t i = 0; i < hp.enc_n_layers && bind.ok; ++i) {
    enc_dec::bind_granite_block(bind, "enc.blocks." + std::to_string(i) + ".", '.', block, w.enc_blocks.emplace_back());
  }
  // Three learned queries of projector width, the same 3 that check_graph_limits demands as a
  // divisor of the tokens per window.
  bind(w.query, "proj.query", M, {Q, 3, 1});
  bind(w.proj_linear_w, "proj.linear.weight", M, {Q, D});
  bind(w.proj_linear_b, "proj.linear.bias", V, {D});
  bind(w.qformer_norm_w, "proj.qformer.final_norm.weight", V, {Q});
  bind(w.qformer_norm_b, "proj.qformer.final_norm.bias", V, {Q});
  w.qformer_blocks.clear();
  for (int32_t i = 0; i < hp.prj_n_layers && bind.ok; ++i) {
    // The reference holds only until the next emplace_back, which may move the list; the lambdas
    // below capture it and must not outlive this pass.
    GraniteQFormerBlock &b = w.qformer_blocks.emplace_back();
    const std::string p = "proj.qformer.blocks." + std::to_string(i) + ".";
    // Shapes follow ggml's order, with the input width first, so a matrix that maps S to Q is
    // written {S, Q}.
    auto linear = [&](const std::string &n, ggml_tensor *&lw, ggml_tensor *&lb, int64_t in, int64_t out) {
      bind(lw, p + n + ".weight", M, {in, out});
      bind(lb, p + n + ".bias", V, {out});
    };
    auto norm = [&](const std::string &n, ggml_tensor *&nw, ggml_tensor *&nb) {
      bind(nw, p + n + ".weight", V, {Q});
      bind(nb, p + n + ".bias", V, {Q});
    };
    linear("self_attn.q", b.sa_q_w, b.sa_q_b, Q, Q);
    linear("self_attn.k", b.sa_k_w, b.sa_k_b, Q, Q);
    linear("self_attn.v", b.sa_v_w, b.sa_v_b, Q, Q);
    linear("self_attn.out", b.sa_out_w, b.sa_out_b, Q, Q);
    norm("norm_self_attn", b.norm_sa_w, b.norm_sa_b);
    linear("cross_attn.q", b.ca_q_w, b.ca_q_b, Q, Q);
    // Keys and values come from the encoder's joined states, hence the input width S; the queries
    // and the output stay at Q.
    linear("cross_attn.k", b.ca_k_w, b.ca_k_b, S, Q);
    linear("cross_attn.v", b.ca_v_w, b.ca_v_b, S, Q);
    linear("cross_attn.out", b.ca_out_w, b.ca_out_b, Q, Q);
    norm("norm_cross_attn", b.norm_ca_w, b.norm_ca_b);
    linear("ffn.up", b.ffn_up_w, b.ffn_up_b, Q, I);
    linear("ffn.down", b.ffn_down_w, b.ffn_down_b, I, Q);
    norm("norm_ffn", b.norm_ffn_w, b.norm_ffn_b);
  }
  // Checked before the decoder part, so that a broken encoder or projector is reported without
  // going through the decoder layers.
  if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
  causal_lm::DecoderShape shape;
  shape.hidden = D;
  shape.vocab = hp.vocab_size;
  shape.n_heads = hp.dec_n_heads;
  shape.n_kv_heads = hp.dec_n_kv_heads;
  shape.head_dim = hp.dec_head_dim;
  shape.intermediate = hp.dec_intermediate;
  shape.n_layers = hp.dec_n_layers;
  shape.qk_norm = false;
  bind(w.token_embd, "dec.token_embd.weight", M, {D, hp.vocab_size});
  if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
  if (int st = causal_lm::bind_decoder_layers(ctx, "dec.blocks.%d", shape, w.dec_layers, kOwner, false, "dec layer"))
    return st;
  bind(w.output_norm, "dec.output_norm.weight", V, {D});
  // Null when the embeddings are tied, in which case no separate output matrix is looked for.
  // Clearing it first keeps an old pointer from surviving in a reused w.
  w.output = nullptr;
  if (!hp.tie_word_embeddings) bind(w.output, "dec.output.weight", M, {D, hp.vocab_size});
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// Starting values handed to open_model. The file's own flags are applied afterwards in load and
// may take word timestamps away again.
void set_base_capabilities(sonaro_model &m) {
  m.features |= 1ull << 3;
  m.caps.sample_rate = 16000;
  m.caps.timestamps = SONARO_TIMESTAMPS_WORD;
  m.caps.translate = 1;
}

// The packed decoder tensors go first, before the rest of the model they were made from is
// released.
GraniteModel::~GraniteModel() {
  gate_up.release();
  granite_load::release_model(*this);
}

// The model is published through out before the first step that can fail, so the caller owns it on
// failure as well as on success and must free it in both cases.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new GraniteModel;
  *out = m;  // the caller frees it when a step fails
  // Kept for later: run_batch passes it along with the batched cache's description.
  m->file_bytes = lm_decode::file_bytes_of(file);
  if (int st = granite_load::open_model(file, kGraniteOps, kDefaultVariant, set_base_capabilities, *m))
    return static_cast<sonaro_status>(st);
  gguf_context *g = file.gguf;
  bool flag = false;
  // A missing flag counts as false, so word timestamps are offered only when the file declares
  // them.
  if (int st = gguf_optional_bool(g, "stt.capability.word_timestamps", kOwner, false, flag))
    return static_cast<sonaro_status>(st);
  if (!flag) m->caps.timestamps = 0;
  // Each listed feature bit is set or cleared outright, so whatever the base capabilities held for
  // these three is replaced by what the file says.
  const std::pair<const char *, uint64_t> feature_flags[] = {
      {"stt.capability.speaker_diarization", SONARO_FEATURE_DIARIZATION},
      {"stt.capability.vocabulary", SONARO_FEATURE_VOCABULARY},
      {"stt.capability.transcript_prefix", SONARO_FEATURE_TRANSCRIPT_PREFIX},
  };
  for (const auto &[key, bit] : feature_flags) {
    if (int st = gguf_optional_bool(g, key, kOwner, false, flag)) return static_cast<sonaro_status>(st);
    if (flag) m->features |= 1ull << bit;
    else m->features &= ~(1ull << bit);
  }
  if (int st = read_model_languages(g, m)) return static_cast<sonaro_status>(st);
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  if (int st = gguf_optional_string(g, "tokenizer.chat_template", kOwner, "", m->chat_template))
    return static_cast<sonaro_status>(st);
  // The order is part of the logic: the loop below treats the first three as required and lets the
  // two role markers be missing with a negative id. A further required piece must go among the
  // first and the limit of 3 be raised.
  const std::pair<const char *, int32_t *> pieces[] = {
      {"<|audio|>", &m->audio_id},
      {"<|end_of_text|>", &m->end_of_text_id},
      {"<|pad|>", &m->pad_piece_id},
      {"<|start_of_role|>", &m->start_of_role_id},
      {"<|end_of_role|>", &m->end_of_role_id},
  };
  for (size_t k = 0; k < std::size(pieces); ++k) {
    *pieces[k].second = m->tok.piece_to_id(pieces[k].first);
    if (k < 3 && *pieces[k].second < 0)
      return static_cast<sonaro_status>(load_fail("granite: tokenizer missing required piece \"%s\"", pieces[k].first));
  }
  GraniteHParams &hp = m->hparams;
  if (int st = load_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // Needs the checked hyperparameters, since the limits are worked out from tokens per window,
  // window size and hop length.
  publish_limits(*m);
  // Taken from the tokenizer, not from the hyperparameter keys. The pad id is the one of the pad
  // piece looked up above.
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  hp.pad_id = m->pad_piece_id;
  hp.n_pieces = static_cast<int32_t>(m->tok.pieces.size());
  // Token ids index both the embedding rows and the logits, so the two counts must be equal;
  // otherwise an id could fall outside the matrix or have no piece to print.
  if (hp.vocab_size != hp.n_pieces)
    return static_cast<sonaro_status>(
        load_fail("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_pieces, hp.vocab_size));
  // The decode stops on this id and run_batch strips it from the end of the tokens, so a model
  // without one is refused.
  if (hp.eos_id < 0) return static_cast<sonaro_status>(load_fail("granite: tokenizer has no eos_token_id"));

  // The shared config covers the common settings; these three come from keys that only this loader
  // reads, so they are filled in by hand.
  MelFrontendConfig fc = enc_dec::granite_mel_config(hp);
  fc.pre_emphasis = hp.pre_emphasis;
  fc.f_min = hp.f_min;
  fc.f_max = hp.f_max;
  if (int st = granite_load::make_frontend(g, file, kOwner, fc, false, m->frontend))
    return static_cast<sonaro_status>(st);
  // load_tensors is passed as a callback, so the binding runs inside the shared loader, with the
  // hyperparameters already checked.
  if (int st = granite_load::load_weights(file, params, kOwner, *m, load_tensors, m->weights.enc_blocks))
    return static_cast<sonaro_status>(st);
  // Only the two widths the packing step needs are set; the full shape was used when the layers
  // were bound.
  causal_lm::DecoderShape shape;
  shape.hidden = hp.dec_hidden;
  shape.intermediate = hp.dec_intermediate;
  // Has to follow load_weights, because it packs the decoder layers' loaded tensors. The result
  // lives in gate_up, which the destructor releases.
  if (int st = causal_lm::pack_decoder_gate_up(m->plan.primary, shape, m->weights.dec_layers, m->gate_up, kOwner))
    return static_cast<sonaro_status>(st);
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

// Built anew on each call and returned by value, but its tensors still belong to the model, so a
// view must not be kept beyond it.
lm_decode::LmDecoder decoder_view(const GraniteModel &m) {
  const GraniteHParams &hp = m.hparams;
  lm_decode::LmDecoder d;
  d.owner = "granite";
  d.audio_label = "n_audio";
  d.audio_input = "dec.audio_features";
  d.middle_tap = true;
  // The budget stop looks at the token after the last one it keeps: the end of text there
  // is a complete transcript.
  d.peek_at_budget = true;
  d.token_embd = m.weights.token_embd;
  d.output_norm = m.weights.output_norm;
  // Null for tied embeddings, as load_tensors leaves it.
  d.output = m.weights.output;
  d.emb_scale = hp.embedding_multiplier;
  // The file stores a divisor while the decoder multiplies: 8 becomes 0.125. The test keeps a zero
  // from producing an infinite scale.
  d.logits_scale = hp.logits_scaling > 0.0f ? 1.0f / hp.logits_scaling : 1.0f;
  for (const causal_lm::DecoderLayerTensors &l : m.weights.dec_layers) d.layers.push_back(causal_lm::as_layer_weights(l));
  d.params.n_head = hp.dec_n_heads;
  d.params.n_head_kv = hp.dec_n_kv_heads;
  d.params.head_dim = hp.dec_head_dim;
  d.params.n_ctx_orig = hp.max_position_embeddings;
  d.params.rms_norm_eps = hp.rms_norm_eps;
  d.params.rope_theta = hp.rope_theta;
  // This factor comes from the file, unlike the projector's attention, which derives its own from
  // the head width.
  d.params.attn_scale = hp.attention_multiplier;
  d.params.residual_scale = hp.residual_multiplier;
  d.hidden = hp.dec_hidden;
  d.vocab = hp.vocab_size;
  // The projector already ends at the decoder's hidden width, so audio rows can take the place of
  // token embeddings without another projection.
  d.audio_width = hp.dec_hidden;
  return d;
}

// The session owns two separate caches, one for single runs and one for batches, and both have to
// be freed here.
GraniteSession::~GraniteSession() {
  causal_lm::kv_free(kv_cache);
  causal_lm::kv_free(kv_cache_batched);
}

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // Comparing the table's address refuses a model of another architecture before a session is tied
  // to it. On this path out is left untouched.
  if (model == nullptr || model->arch != &kGraniteOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = new GraniteSession;
  apply_session_params(*s, model, params, true);
  bool encoder_flash = false;
  // The default has to be set before the overrides are applied, or it would undo them. Only the
  // decoder's choice is kept in the session, and run_batch reads it to decide whether batching is
  // possible.
  s->decoder_flash = true;
  apply_flash_overrides(&encoder_flash, &s->decoder_flash);
  *out = s;
  return SONARO_OK;
}

}  // namespace sonaro::granite
