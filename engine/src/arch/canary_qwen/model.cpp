/*
 * Turns an opened model file into a usable CanaryQwenModel. The load function reads and checks the
 * settings first, derives limits from them and prompt ids from the tokenizer, then binds the
 * tensors, widens some of them and packs the feed-forward pairs. Helpers return 0 or an error
 * code, and the first error ends loading with the partly filled model already in the caller's
 * hands. The decoder view comes last because it copies tensor pointers that earlier steps can
 * replace.
 */
#include "arch/canary_qwen/model.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "core/teardown.h"
#include "frontend/load.h"
#include "gguf/readers.h"

namespace sonaro::canary_qwen {

namespace {

constexpr const char *kOwner = "canary_qwen";
// Encoded at load time into prompt_prefix, whose length sets where the audio rows start. Longer
// text also uses up more of kPromptReserve.
constexpr const char *kPrefixText = "user\nTranscribe the following: ";

const std::vector<ggml_type> &kF32 = enc_dec::kF32Types;
const std::vector<ggml_type> &kMatrix = enc_dec::kMatrixTypes;
using enc_dec::load_fail;

// Pairs a file key with the member it fills, so one loop can serve both the decoder and the
// front-end tables.
struct U32Key {
  const char *key;
  int32_t CanaryQwenHParams::*field;
};

// Stops at the first key that fails, leaving the fields of later entries as they were.
int read_u32_keys(const gguf_context *g, const U32Key *keys, size_t n, CanaryQwenHParams &hp) {
  for (size_t i = 0; i < n; ++i)
    if (int st = gguf_require_u32(g, keys[i].key, kOwner, hp.*keys[i].field)) return st;
  return 0;
}

// The decoder's geometry and ids, in the order the messages name them.
int check_hparams(const CanaryQwenHParams &hp) {
  // Rejecting values below 1 here lets the later checks divide and multiply without meeting zero
  // or negative sizes.
  if (hp.n_layers < 1 || hp.hidden_size < 1 || hp.intermediate_size < 1 || hp.n_heads < 1 || hp.head_dim < 1 ||
      hp.vocab_size < 1 || hp.max_position_embeddings < 1)
    return load_fail("%s: decoder hparams must be positive", kOwner);
  // Must come before the remainder below, which would otherwise divide by zero.
  if (hp.n_kv_heads < 1) return load_fail("%s: dec.n_kv_heads (%d) must be at least 1", kOwner, hp.n_kv_heads);
  if (hp.n_heads % hp.n_kv_heads != 0)
    return load_fail("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kOwner, hp.n_heads,
                     hp.n_kv_heads);
  // The product is taken in 64 bits because both factors come straight from the file. For example,
  // 16 heads of 128 require a hidden size of 2048.
  if (int64_t(hp.n_heads) * hp.head_dim != hp.hidden_size)
    return load_fail("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kOwner, hp.n_heads, hp.head_dim,
                     hp.hidden_size);
  if (hp.head_dim % 2 != 0) return load_fail("%s: dec.head_dim (%d) must be even for rotary positions", kOwner, hp.head_dim);
  // A 32-bit product is enough here: the check above has shown that it equals hidden_size, which
  // is itself an int32_t.
  if (hp.output_dim != hp.n_heads * hp.head_dim)
    return load_fail("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding "
                     "stream",
                     kOwner, hp.output_dim, hp.n_heads * hp.head_dim);
  if (hp.audio_locator_id < 0) return load_fail("%s: audio_locator_id must be >= 0", kOwner);
  // The prefill gathers an embedding row for every prompt id, placeholders included.
  if (hp.audio_locator_id >= hp.vocab_size)
    return load_fail("%s: audio_locator_id %d is outside the vocabulary of %d", kOwner, hp.audio_locator_id,
                     hp.vocab_size);
  if (hp.subsampling_factor != 8 || hp.num_mels != 128)
    return load_fail("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kOwner,
                     hp.subsampling_factor, hp.num_mels);
  if (int st = enc_dec::check_encoder_keys(kOwner, hp)) return st;
  // The graphs have fixed node capacities, so a deeper model is refused at load time and not while
  // a graph is being built.
  if (hp.enc_n_layers > kMaxEncoderLayers || hp.n_layers > kMaxDecoderLayers)
    return load_fail("%s: %d encoder / %d decoder layers exceed the graphs' capacity (%d / %d)", kOwner,
                     hp.enc_n_layers, hp.n_layers, kMaxEncoderLayers, kMaxDecoderLayers);
  // A file without this key passes, since load_hparams defaults it to true; only an explicit false
  // is refused.
  if (!hp.tie_word_embeddings)
    return load_fail("%s: tie_word_embeddings is false, but the file format has no output head of its own", kOwner);
  return enc_dec::check_sample_rate(kOwner, hp);
}

// Runs before any key is read, so these values are constants and do not depend on the file.
void init_capabilities(CanaryQwenModel &m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamps = 0;
  m.caps.translate = 0;
  m.features = 1ull << 3;
}

// Derives the published audio limit from the positions left after both reserves. With 4096
// positions, 3808 remain; if the position table allows as many, a factor of 8, a hop of 160 and a
// rate of 16000 make each frame 80 ms and the limit 304640 ms.
void publish_limits(CanaryQwenModel &m) {
  const CanaryQwenHParams &hp = m.hparams;
  const int64_t S = hp.subsampling_factor, P = hp.max_position_embeddings, hop = hp.hop_length, rate = hp.sample_rate;
  if (S < 1 || P < 1 || hop < 1 || rate < 1) return;
  // The encoder's relative position table bounds the frames too.
  const int64_t frames = std::min<int64_t>(P - kPromptReserve - kOutputReserve, hp.pos_emb_max_len);
  // Multiplying before dividing keeps precision and needs 64 bits: the example's product is
  // 4874240000, beyond the int32_t range. No frames left gives a limit of 0.
  m.caps.max_audio_ms = frames >= 1 ? S * frames * hop * 1000 / rate : 0;
  m.limits.has_decoder_context = true;
  m.limits.audio_limit_fixed = false;
  m.limits.max_n_ctx = hp.max_position_embeddings;
  m.limits.prompt_tokens_reserved = kPromptReserve;
  m.limits.output_tokens_reserved = kOutputReserve;
  m.limits.frame_ms = static_cast<double>(S) * hop * 1000.0 / static_cast<double>(rate);
  // The factor 2 counts keys and values. With 4 key/value heads of 128 and 28 layers, each token
  // takes 28672 elements.
  m.limits.kv_elements_per_token = 2ll * hp.n_kv_heads * hp.head_dim * hp.n_layers;
}

// Builds the fixed token runs placed around the audio. The prefix is im_start followed by the
// encoded instruction; the suffix closes that turn with im_end and a newline, then opens the
// assistant's turn for the model to continue.
int build_prompt_pieces(CanaryQwenModel &m) {
  const std::pair<const char *, int32_t *> pieces[] = {
      {"<|im_start|>", &m.im_start}, {"<|im_end|>", &m.im_end}, {"user", &m.user}, {"assistant", &m.assistant}};
  for (const auto &[piece, slot] : pieces) {
    *slot = m.tok.piece_to_id(piece);
    // Every piece is required, even user and assistant, whose ids are stored but not inserted
    // directly below.
    if (*slot < 0) return load_fail("%s: chat-template piece \"%s\" not in tokenizer", kOwner, piece);
  }
  if (!m.tok.can_encode())
    return load_fail("%s: tokenizer has no BPE encoder — cannot tokenize chat template at load time", kOwner);
  // One vector serves all three encode calls without being cleared, so encode has to replace its
  // contents; appended ids would repeat earlier text in the suffix.
  std::vector<int32_t> ids;
  // The turn markers are inserted by id and not encoded as text, which keeps each of them a single
  // token.
  m.prompt_prefix.assign(1, m.im_start);
  if (int st = m.tok.encode(kPrefixText, ids)) {
    engine_log(3, "%s: prefix BPE encode failed", kOwner);
    return st;
  }
  m.prompt_prefix.insert(m.prompt_prefix.end(), ids.begin(), ids.end());
  m.prompt_suffix.assign(1, m.im_end);
  if (int st = m.tok.encode("\n", ids)) return st;
  m.prompt_suffix.insert(m.prompt_suffix.end(), ids.begin(), ids.end());
  m.prompt_suffix.push_back(m.im_start);
  if (int st = m.tok.encode("assistant\n", ids)) return st;
  m.prompt_suffix.insert(m.prompt_suffix.end(), ids.begin(), ids.end());
  return 0;
}

// Starts from the shared mel settings, applies this model's window and normalization, then adds
// the tables read from the file before building. Any earlier front-end is dropped first.
int make_frontend(gguf_context *g, const ModelFile &file, CanaryQwenModel &m) {
  MelFrontendConfig fc = enc_dec::mel_config(m.hparams);
  fc.window = "hann_symmetric";
  fc.normalize = m.hparams.normalize;
  fc.global_log_mel_max = 1.5f;
  if (int st = enc_dec::read_frontend_tables(g, file, kOwner, fc)) return st;
  m.frontend.reset();
  return build_mel_frontend(fc, kOwner, m.frontend);
}

// F16 convolution weights of the blocks, and BF16 matrices on a CPU primary, widened
// to F32 copies owned by the model.
int promote_weights(CanaryQwenModel &m) {
  CanaryQwenWeights &w = m.weights;
  // Each entry holds the address of a weight slot and the tensor now in it, so that the slot can
  // be pointed at the widened copy.
  std::vector<std::pair<ggml_tensor **, ggml_tensor *>> conv, linear;
  // The slot is taken by reference because its address is stored; a by-value parameter would leave
  // a dangling pointer. Null slots and tensors of other types are passed over.
  auto take = [](std::vector<std::pair<ggml_tensor **, ggml_tensor *>> &list, ggml_tensor *&slot, ggml_type type) {
    if (slot != nullptr && slot->type == type) list.emplace_back(&slot, slot);
  };
  for (EncoderBlockWeights &b : w.blocks)
    for (ggml_tensor **t : {&b.pointwise1_w, &b.depthwise_w, &b.pointwise2_w}) take(conv, *t, GGML_TYPE_F16);
  for (EncoderBlockWeights &b : w.blocks)
    for (ggml_tensor **t : {&b.ff1_linear1_w, &b.ff1_linear2_w, &b.linear_q_w, &b.linear_k_w, &b.linear_v_w,
                            &b.linear_out_w, &b.linear_pos_w, &b.ff2_linear1_w, &b.ff2_linear2_w})
      take(linear, *t, GGML_TYPE_BF16);
  take(linear, w.proj_w, GGML_TYPE_BF16);
  // The output head is tied to this tensor, so widening it serves both embedding lookup and
  // logits.
  take(linear, w.token_embd, GGML_TYPE_BF16);
  for (DecoderBlockWeights &l : w.layers)
    for (ggml_tensor **t : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down}) take(linear, *t, GGML_TYPE_BF16);
  // The originals' pages of the mapped file are not read again.
  if (int st = load_common::promote_conv_pw_f32(m.plan, conv, kOwner, &m.conv_ctx, &m.conv_buffer, &m.storage))
    return st;
  // The two groups get separate contexts and buffers, which the destructor releases pair by pair.
  // If this call fails, the convolution copies already belong to the model.
  return load_common::promote_conv_pw_f32(m.plan, linear, kOwner, &m.linear_ctx, &m.linear_buffer, &m.storage);
}

// Copies pointers and sizes into the form the shared decoder graphs use. Replacing a weight tensor
// afterwards would leave this view on the old one, so it has to be filled again after such a
// change.
void fill_decoder_view(CanaryQwenModel &m) {
  const CanaryQwenHParams &hp = m.hparams;
  lm_decode::LmDecoder &d = m.decoder;
  d.owner = kOwner;
  d.profile_step_graph = true;
  d.audio_label = "T_audio";
  d.audio_input = "dec.audio_in";
  d.logits_name = "dec.logits_raw.gen0";
  d.middle_tap = true;
  d.audio_optional = true;
  d.token_embd = m.weights.token_embd;
  d.output_norm = m.weights.output_norm;
  d.layers.clear();
  for (const DecoderBlockWeights &l : m.weights.layers) d.layers.push_back(causal_lm::as_layer_weights(l));
  d.params.n_head = hp.n_heads;
  d.params.n_head_kv = hp.n_kv_heads;
  d.params.head_dim = hp.head_dim;
  d.params.n_ctx_orig = hp.max_position_embeddings;
  d.params.rms_norm_eps = hp.rms_norm_eps;
  d.params.rope_theta = hp.rope_theta;
  d.hidden = hp.hidden_size;
  d.vocab = hp.vocab_size;
  d.audio_width = hp.output_dim;
}

}  // namespace

// Reads all settings before judging them, because check_hparams compares values across the
// encoder, decoder and front-end groups. On failure hp may be partly filled.
int load_hparams(const gguf_context *g, CanaryQwenHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::string c = "stt.canary_qwen.";
  if (int st = enc_dec::read_encoder_keys(g, c, kOwner, true, hp)) return st;
  // A missing output width is logged by the reader and means the decoder's width.
  if (gguf_require_u32(g, (c + "perception.output_dim").c_str(), kOwner, hp.output_dim) != 0) hp.output_dim = 0;
  const std::string locator = c + "perception.audio_locator_id";
  // The locator has no fallback: a file without a readable value is refused here, and a negative
  // one later in check_hparams.
  if (gguf_try_i32(g, locator.c_str(), hp.audio_locator_id) != kGgufFound)
    return load_fail("%s: missing or invalid %s", kOwner, locator.c_str());
  const U32Key dec[] = {
      {"stt.canary_qwen.decoder.n_layers", &CanaryQwenHParams::n_layers},
      {"stt.canary_qwen.decoder.hidden_size", &CanaryQwenHParams::hidden_size},
      {"stt.canary_qwen.decoder.intermediate_size", &CanaryQwenHParams::intermediate_size},
      {"stt.canary_qwen.decoder.n_heads", &CanaryQwenHParams::n_heads},
      {"stt.canary_qwen.decoder.n_kv_heads", &CanaryQwenHParams::n_kv_heads},
      {"stt.canary_qwen.decoder.head_dim", &CanaryQwenHParams::head_dim},
      {"stt.canary_qwen.decoder.max_position_embeddings", &CanaryQwenHParams::max_position_embeddings},
      {"stt.canary_qwen.decoder.vocab_size", &CanaryQwenHParams::vocab_size},
  };
  if (int st = read_u32_keys(g, dec, std::size(dec), hp)) return st;
  if (int st = gguf_require_f32(g, "stt.canary_qwen.decoder.rms_norm_eps", kOwner, hp.rms_norm_eps)) return st;
  if (int st = gguf_require_f32(g, "stt.canary_qwen.decoder.rope_theta", kOwner, hp.rope_theta)) return st;
  if (int st = gguf_optional_bool(g, "stt.canary_qwen.decoder.tie_word_embeddings", kOwner, true,
                                  hp.tie_word_embeddings))
    return st;
  const U32Key fe[] = {
      {"stt.frontend.sample_rate", &CanaryQwenHParams::sample_rate},
      {"stt.frontend.num_mels", &CanaryQwenHParams::num_mels},
      {"stt.frontend.n_fft", &CanaryQwenHParams::n_fft},
      {"stt.frontend.win_length", &CanaryQwenHParams::win_length},
      {"stt.frontend.hop_length", &CanaryQwenHParams::hop_length},
  };
  if (int st = read_u32_keys(g, fe, std::size(fe), hp)) return st;
  const std::pair<const char *, float *> f32[] = {{"stt.frontend.pre_emphasis", &hp.pre_emphasis},
                                                  {"stt.frontend.f_min", &hp.f_min},
                                                  {"stt.frontend.f_max", &hp.f_max}};
  for (const auto &[key, out] : f32)
    if (int st = gguf_require_f32(g, key, kOwner, *out)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.pad_mode", kOwner, hp.pad_mode)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.normalize", kOwner, hp.normalize)) return st;
  // Has to wait until hidden_size is read. A missing or zero width becomes, say, 2048 for a
  // 2048-wide decoder, which then passes the equality check.
  if (hp.output_dim == 0) hp.output_dim = hp.hidden_size;
  return check_hparams(hp);
}

// Binds tensors by name with their accepted types and expected shapes. Shapes list the input width
// first, as ggml does, so {D, P} maps encoder width D to projection width P.
int load_tensors(ggml_context *ctx, const CanaryQwenHParams &hp, CanaryQwenWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  enc_dec::TensorBinder bind{ctx, kOwner};
  const int64_t D = hp.enc_d_model, P = hp.output_dim, H = hp.hidden_size, V = hp.vocab_size;
  enc_dec::bind_encoder_blocks(bind,
                               {D, hp.enc_n_heads, hp.enc_d_ff, hp.conv_kernel, hp.subsampling_channels, hp.num_mels,
                                hp.subsampling_factor, hp.enc_n_layers},
                               w.pre, w.blocks);
  bind(w.proj_w, "enc.proj.weight", kMatrix, {D, P});
  bind(w.proj_b, "enc.proj.bias", kF32, {P});
  bind(w.token_embd, "dec.token_embd.weight", kMatrix, {H, V});
  bind(w.output_norm, "dec.output_norm.weight", kF32, {H});
  // Keys and values can be narrower than queries: 4 heads of 128 give 512, beside 2048 for 16
  // query heads.
  const int64_t KV = int64_t(hp.n_kv_heads) * hp.head_dim, I = hp.intermediate_size;
  if (!enc_dec::layers_backed(ctx, hp.n_layers, kOwner)) return SONARO_ERR_GGUF_LOAD;
  w.layers.assign(static_cast<size_t>(hp.n_layers), {});
  // A failed bind clears bind.ok, which ends the loop before the next layer and is turned into the
  // load error at the end.
  for (int32_t i = 0; i < hp.n_layers && bind.ok; ++i) {
    DecoderBlockWeights &l = w.layers[static_cast<size_t>(i)];
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    bind(l.norm_attn, p + "norm_attn.weight", kF32, {H});
    bind(l.norm_ffn, p + "norm_ffn.weight", kF32, {H});
    // Square because check_hparams has made n_heads * head_dim equal to hidden_size.
    bind(l.q, p + "attn.q.weight", kMatrix, {H, H});
    bind(l.k, p + "attn.k.weight", kMatrix, {H, KV});
    bind(l.v, p + "attn.v.weight", kMatrix, {H, KV});
    bind(l.o, p + "attn.o.weight", kMatrix, {H, H});
    // Sized by a single head, so the same scale vector applies to every head.
    bind(l.q_norm, p + "attn.q_norm.weight", kF32, {hp.head_dim});
    bind(l.k_norm, p + "attn.k_norm.weight", kF32, {hp.head_dim});
    bind(l.gate, p + "ffn.gate.weight", kMatrix, {H, I});
    bind(l.up, p + "ffn.up.weight", kMatrix, {H, I});
    bind(l.down, p + "ffn.down.weight", kMatrix, {I, H});
  }
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// Frees each buffer before the context whose tensors live in it. The table holds the members'
// addresses, so the nulls are written to the members themselves.
CanaryQwenModel::~CanaryQwenModel() {
  const std::pair<ggml_backend_buffer_t *, ggml_context **> owned[] = {
      {&bn_buffer, &bn_ctx}, {&conv_buffer, &conv_ctx}, {&linear_buffer, &linear_ctx}};
  for (const auto &[buffer, ctx] : owned) {
    free_buffer_contained(*buffer);
    *buffer = nullptr;
    if (*ctx != nullptr) ggml_free(*ctx);
    *ctx = nullptr;
  }
}

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new CanaryQwenModel;
  *out = m;  // the caller frees it when a step fails
  lm_decode::name_record(*m, file, kCanaryQwenOps, "canary-qwen-2.5b");
  init_capabilities(*m);
  gguf_context *g = file.gguf;
  // Comes before the steps below that read the tokenizer's pieces and ids.
  if (int st = lm_decode::read_record_header(g, *m)) return static_cast<sonaro_status>(st);
  CanaryQwenHParams &hp = m->hparams;
  if (int st = load_hparams(g, hp)) return static_cast<sonaro_status>(st);
  publish_limits(*m);
  hp.tokenizer_vocab = static_cast<int32_t>(m->tok.pieces.size());
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  if (int st = lm_decode::check_tokenizer(m->tok, hp.vocab_size, kOwner)) return static_cast<sonaro_status>(st);
  if (int st = build_prompt_pieces(*m)) return static_cast<sonaro_status>(st);
  if (int st = make_frontend(g, file, *m)) return static_cast<sonaro_status>(st);
  if (int st = enc_dec::load_weights(file, params, kOwner, *m, load_tensors)) return static_cast<sonaro_status>(st);
  // Must precede packing and the decoder view, as both take the tensor pointers current at that
  // moment.
  if (int st = promote_weights(*m)) return static_cast<sonaro_status>(st);
  std::vector<causal_lm::GateUpEntry> entries;
  // Gathers each layer's gate and up matrices with the address of its gate_up slot, where the
  // packed tensor can be stored.
  for (DecoderBlockWeights &l : m->weights.layers) entries.push_back({l.gate, l.up, &l.gate_up});
  if (int st = causal_lm::pack_gate_up(m->plan.primary, hp.hidden_size, hp.intermediate_size, entries, m->gate_up,
                                       kOwner)) {
    m->gate_up.release();
    return static_cast<sonaro_status>(st);
  }
  fill_decoder_view(*m);
  // Set only on success, and covers everything from opening the record to filling the decoder
  // view.
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::canary_qwen
