/*
 * Turns an opened GGUF file into a model ready to run. load drives the work in a fixed order:
 * tokenizer, hyperparameters, mel frontend, tensor binding, device planning, weight data, then the
 * derived copies of the output head and the feed-forward matrices. The numbers read_hparams
 * accepts give the shapes bind_tensors demands, and the tensor pointers bound there are what the
 * later loading steps work on. A step that fails ends the load with its status, and the half-built
 * model stays with the caller, so the destructor has to cope with a model stopped at any stage.
 */
#include "arch/voxtral_realtime/model.h"

#include <cstdio>
#include <string>

#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "frontend/load.h"
#include "gguf/readers.h"

namespace sonaro::voxtral_realtime {

namespace {

constexpr const char *kOwner = "voxtral_realtime";

using enc_dec::load_fail;
// Types a tensor may have, by its role in bind_tensors: norms, biases and the frequency table take
// kF32, convolution kernels kF32F16, and the other matrices kMatrix.
const std::vector<ggml_type> &kF32 = enc_dec::kF32Types;
const std::vector<ggml_type> &kF32F16 = enc_dec::kF32F16Types;
const std::vector<ggml_type> &kMatrix = enc_dec::kMatrixTypes;

// One metadata key and the field it fills. In this table type the key is the part after a prefix,
// which read_group joins on; the F32 and Str tables below hold full keys. The pointers reach into
// the caller's HParams, so a table must not outlive it.
struct U32 {
  const char *key;
  int32_t *out;
};
struct F32 {
  const char *key;
  float *out;
};
struct Str {
  const char *key;
  std::string *out;
};

// Stops at the first key that fails and returns its status; fields of earlier keys are already
// written by then, so the caller must drop the struct on a nonzero result.
int read_group(const gguf_context *g, const std::string &prefix, const U32 *u, size_t nu) {
  for (size_t i = 0; i < nu; ++i)
    if (int st = gguf_require_u32(g, (prefix + u[i].key).c_str(), kOwner, *u[i].out)) return st;
  return 0;
}

// Two names for one function, x * sigmoid(x), so files using either spelling run the same graph.
bool is_silu(const std::string &act) { return act == "silu" || act == "swish"; }

}  // namespace

// load calls this before read_capability_flags, so whatever that call writes into caps replaces
// the values set here. Calling it later would undo what came from the file.
void init_capabilities(Model &m) {
  m.features = 1ull << 3;
  m.caps.sample_rate = 16000;
  m.caps.timestamps = 0;
  m.caps.translate = 0;
  m.caps.streaming = 1;
  m.caps.pad0 = 1;
}

// Reads the keys first and checks them afterwards, because many checks compare values from
// different groups. On failure hp is left partly filled. The bos and eos ids and tokenizer_vocab
// are not set here: load copies them from the tokenizer.
int read_hparams(const gguf_context *g, HParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::string p = "stt.voxtral_realtime.";
  const U32 enc[] = {
      {"encoder.n_layers", &hp.enc_n_layers},         {"encoder.d_model", &hp.enc_d_model},
      {"encoder.n_heads", &hp.enc_n_heads},           {"encoder.n_kv_heads", &hp.enc_n_kv_heads},
      {"encoder.head_dim", &hp.enc_head_dim},         {"encoder.ffn_dim", &hp.enc_ffn_dim},
      {"encoder.num_mel_bins", &hp.num_mel_bins},     {"encoder.max_position_embeddings", &hp.enc_max_position},
      {"encoder.sliding_window", &hp.enc_window},
  };
  if (int st = read_group(g, p, enc, std::size(enc))) return st;
  if (int st = gguf_require_f32(g, (p + "encoder.rope_theta").c_str(), kOwner, hp.enc_rope_theta)) return st;
  if (int st = gguf_require_f32(g, (p + "encoder.rms_norm_eps").c_str(), kOwner, hp.enc_rms_norm_eps)) return st;
  if (int st = gguf_require_string(g, (p + "encoder.hidden_act").c_str(), kOwner, hp.enc_hidden_act)) return st;
  const U32 proj[] = {{"projector.downsample_factor", &hp.downsample_factor},
                      {"projector.input_dim", &hp.proj_input_dim}};
  if (int st = read_group(g, p, proj, std::size(proj))) return st;
  if (int st = gguf_require_string(g, (p + "projector.hidden_act").c_str(), kOwner, hp.proj_hidden_act)) return st;
  if (int st = gguf_require_u32(g, (p + "projector.audio_length_per_tok").c_str(), kOwner, hp.audio_length_per_tok))
    return st;
  const U32 dec[] = {
      {"decoder.n_layers", &hp.n_layers},   {"decoder.hidden_size", &hp.hidden_size},
      {"decoder.intermediate_size", &hp.intermediate_size}, {"decoder.n_heads", &hp.n_heads},
      {"decoder.n_kv_heads", &hp.n_kv_heads}, {"decoder.head_dim", &hp.head_dim},
  };
  if (int st = read_group(g, p, dec, std::size(dec))) return st;
  if (int st = gguf_require_string(g, (p + "decoder.hidden_act").c_str(), kOwner, hp.hidden_act)) return st;
  if (int st = gguf_require_f32(g, (p + "decoder.rms_norm_eps").c_str(), kOwner, hp.rms_norm_eps)) return st;
  if (int st = gguf_require_f32(g, (p + "decoder.rope_theta").c_str(), kOwner, hp.rope_theta)) return st;
  const U32 windows[] = {{"decoder.sliding_window", &hp.dec_window},
                         {"decoder.max_position_embeddings", &hp.dec_max_position}};
  if (int st = read_group(g, p, windows, std::size(windows))) return st;
  // A file without this key counts as tied, which is the one form accepted by the check further
  // down.
  if (int st = gguf_optional_bool(g, (p + "decoder.tie_word_embeddings").c_str(), kOwner, true,
                                  hp.tie_word_embeddings))
    return st;
  if (int st = gguf_require_u32(g, (p + "decoder.vocab_size").c_str(), kOwner, hp.vocab_size)) return st;
  if (int st = gguf_require_u32(g, (p + "time.default_num_delay_tokens").c_str(), kOwner, hp.default_delay))
    return st;
  if (int st = gguf_require_f32(g, (p + "time.embed_theta").c_str(), kOwner, hp.time_embed_theta)) return st;
  const U32 time[] = {{"time.embed_dim", &hp.time_embed_dim}, {"time.ada_hidden", &hp.ada_hidden}};
  if (int st = read_group(g, p, time, std::size(time))) return st;
  {
    // A missing key is no error at this point: the field keeps the value it had. The range check
    // has to wait for load, which compares the id with zero and with the vocabulary size.
    uint32_t pad = 0;
    const int found = gguf_try_u32(g, (p + "streaming_pad_token_id").c_str(), pad);
    if (found == kGgufWrongType) return load_fail("voxtral_realtime: streaming_pad_token_id wrong type");
    // Taken as a signed 32-bit value: one above 2^31 - 1 is a negative id, refused below.
    if (found == kGgufFound) hp.streaming_pad_token_id = static_cast<int32_t>(pad);
  }
  if (int st = gguf_require_string(g, "stt.frontend.type", kOwner, hp.frontend_type)) return st;
  const U32 fe[] = {{"num_mels", &hp.num_mels},     {"sample_rate", &hp.sample_rate}, {"n_fft", &hp.n_fft},
                    {"win_length", &hp.win_length}, {"hop_length", &hp.hop_length}};
  if (int st = read_group(g, "stt.frontend.", fe, std::size(fe))) return st;
  const Str fe_str[] = {{"stt.frontend.window", &hp.window}, {"stt.frontend.normalize", &hp.normalize}};
  for (const Str &k : fe_str)
    if (int st = gguf_require_string(g, k.key, kOwner, *k.out)) return st;
  const F32 fe_f32[] = {{"stt.frontend.global_log_mel_max", &hp.global_log_mel_max},
                        {"stt.frontend.dither", &hp.dither},
                        {"stt.frontend.pre_emphasis", &hp.pre_emphasis},
                        {"stt.frontend.f_min", &hp.f_min},
                        {"stt.frontend.f_max", &hp.f_max}};
  for (const F32 &k : fe_f32)
    if (int st = gguf_require_f32(g, k.key, kOwner, *k.out)) return st;
  // These three keys may be absent; the value passed in each call is then the one used.
  if (int st = gguf_optional_string(g, "stt.frontend.pad_mode", kOwner, "reflect", hp.pad_mode)) return st;
  if (int st = gguf_optional_string(g, "stt.frontend.mel_norm", kOwner, "slaney", hp.mel_norm)) return st;
  if (int st = gguf_optional_bool(g, "stt.frontend.center", kOwner, true, hp.center)) return st;

  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
      hp.enc_ffn_dim <= 0 || hp.num_mel_bins <= 0 || hp.enc_window <= 0)
    return load_fail("voxtral_realtime: encoder hparams must be positive");
  // bind_tensors gives the query, key and value matrices the same output width, enc_n_heads *
  // enc_head_dim. With fewer key/value heads the key and value tensors would be narrower than the
  // shapes it asks for.
  if (hp.enc_n_heads != hp.enc_n_kv_heads)
    return load_fail("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  if (hp.downsample_factor <= 0)
    return load_fail("voxtral_realtime: projector downsample_factor must be positive");
  // The projector's input is downsample_factor encoder frames laid end to end: with 1280 floats
  // per frame and a factor of 4 it must be 5120. The product is taken in 64 bits so that large
  // values from a file cannot overflow it and match by accident.
  if (int64_t(hp.proj_input_dim) != int64_t(hp.enc_d_model) * hp.downsample_factor)
    return load_fail("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                     static_cast<long long>(int64_t(hp.enc_d_model) * hp.downsample_factor));
  if (hp.n_layers <= 0 || hp.hidden_size <= 0 || hp.n_heads <= 0 || hp.n_kv_heads <= 0 || hp.head_dim <= 0 ||
      hp.intermediate_size <= 0)
    return load_fail("voxtral_realtime: decoder hparams must be positive");
  // n_kv_heads is above zero after the check before this one, so the remainder is defined; keep
  // that order. Each key/value head is shared by a whole number of query heads, for example 32
  // heads over 8 give groups of 4.
  if (hp.n_heads % hp.n_kv_heads != 0)
    return load_fail("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.n_heads, hp.n_kv_heads);
  // bind_tensors looks for no separate output matrix and takes the token embedding as the head, so
  // an untied file could not be run correctly.
  if (!hp.tie_word_embeddings) return load_fail("voxtral_realtime: decoder expects tied lm_head");
  if (!is_silu(hp.hidden_act))
    return load_fail("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.hidden_act.c_str());
  if (!is_silu(hp.enc_hidden_act))
    return load_fail("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
  if (hp.proj_hidden_act != "gelu")
    return load_fail("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
  if (hp.time_embed_dim != hp.hidden_size)
    return load_fail("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim, hp.hidden_size);
  if (hp.frontend_type != "mel")
    return load_fail("voxtral_realtime: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  // What the runs rely on beyond the checks above.
  if (int64_t(hp.audio_length_per_tok) != 2 * int64_t(hp.downsample_factor))
    return load_fail("voxtral_realtime: audio_length_per_tok (%d) != 2 x downsample_factor (%d): the silence lead "
                     "would not line up with the prompt",
                     hp.audio_length_per_tok, hp.downsample_factor);
  if (hp.enc_window > kMaxEncoderWindow)
    return load_fail("voxtral_realtime: encoder sliding_window (%d) above %d", hp.enc_window, kMaxEncoderWindow);
  if (hp.dec_window <= 0) return load_fail("voxtral_realtime: decoder sliding_window must be positive");
  // Rotary position embedding turns the values of a head in pairs, so an odd size would leave one
  // without a partner.
  if (hp.enc_head_dim % 2 != 0 || hp.head_dim % 2 != 0)
    return load_fail("voxtral_realtime: head_dim must be even (encoder %d, decoder %d)", hp.enc_head_dim,
                     hp.head_dim);
  if (hp.enc_n_layers > kMaxLayers || hp.n_layers > kMaxLayers)
    return load_fail("voxtral_realtime: %d encoder / %d decoder layers exceed the graphs' capacity (at most %d)",
                     hp.enc_n_layers, hp.n_layers, kMaxLayers);
  if (hp.ada_hidden <= 0) return load_fail("voxtral_realtime: time ada_hidden must be positive");
  if (hp.num_mels <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.win_length <= 0 || hp.n_fft <= 0)
    return load_fail("voxtral_realtime: frontend sizes must be positive");
  return 0;
}

// Looks up the tensors by name and checks type and shape. Shapes are in ggml order, fastest
// dimension first, so a matrix reads {inputs, outputs}. Needs an hp that passed read_hparams: the
// layer counts size the vectors below, and a negative one cast to size_t would ask for a huge
// allocation. Failures show in bind.ok, which is tested after each group.
int bind_tensors(ggml_context *ctx, const HParams &hp, Weights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  enc_dec::TensorBinder bind{ctx, kOwner};
  // Widths are kept in 64 bits, with one factor widened before each product. He need not equal d:
  // 32 heads of 64 give 2048 beside a d_model of 1280, which is why the output matrix maps He back
  // to d.
  const int64_t d = hp.enc_d_model, M = hp.num_mel_bins, He = int64_t(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t Fe = hp.enc_ffn_dim, I = hp.proj_input_dim, D = hp.hidden_size, A = hp.ada_hidden;
  // A kernel of width 3 with the mel bins as input channels and d as output channels; the second
  // convolution keeps d on both sides.
  bind(w.conv0_w, "enc.conv.0.weight", kF32F16, {3, M, d});
  bind(w.conv0_b, "enc.conv.0.bias", kF32, {d});
  bind(w.conv1_w, "enc.conv.1.weight", kF32F16, {3, d, d});
  bind(w.conv1_b, "enc.conv.1.bias", kF32, {d});
  bind(w.enc_final_norm, "enc.final_norm.weight", kF32, {d});
  if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
  w.enc.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    EncoderLayer &l = w.enc[static_cast<size_t>(i)];
    const std::string b = "enc.blocks." + std::to_string(i) + ".";
    bind(l.norm_attn, b + "norm_attn.weight", kF32, {d});
    bind(l.q_w, b + "attn.q.weight", kMatrix, {d, He});
    bind(l.q_b, b + "attn.q.bias", kF32, {He});
    // The key projection has no bias tensor, unlike the query, value and output projections, so a
    // graph must not expect one.
    bind(l.k_w, b + "attn.k.weight", kMatrix, {d, He});
    bind(l.v_w, b + "attn.v.weight", kMatrix, {d, He});
    bind(l.v_b, b + "attn.v.bias", kF32, {He});
    bind(l.out_w, b + "attn.out.weight", kMatrix, {He, d});
    bind(l.out_b, b + "attn.out.bias", kF32, {d});
    bind(l.norm_ffn, b + "norm_ffn.weight", kF32, {d});
    bind(l.gate, b + "ffn.gate.weight", kMatrix, {d, Fe});
    bind(l.up, b + "ffn.up.weight", kMatrix, {d, Fe});
    bind(l.down_w, b + "ffn.down.weight", kMatrix, {Fe, d});
    bind(l.down_b, b + "ffn.down.bias", kF32, {d});
    // Tested within the loop because the next statement dereferences gate and up, which cannot be
    // relied on after a failed bind.
    if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
    if (l.gate->type != l.up->type)
      return load_fail("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
  }
  // Maps the stacked frames straight to the decoder's hidden size, so an audio token has the same
  // width as a token embedding row.
  bind(w.proj_1, "proj.linear_1.weight", kMatrix, {I, D});
  bind(w.proj_2, "proj.linear_2.weight", kMatrix, {D, D});
  if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
  const causal_lm::DecoderShape shape{hp.hidden_size, hp.vocab_size, hp.n_heads, hp.n_kv_heads,
                                      hp.head_dim,    hp.intermediate_size, hp.n_layers};
  if (int st = causal_lm::bind_token_embedding(ctx, shape, w.token_embd, kOwner)) return st;
  // The head starts as the embedding tensor itself. load may later point it at a repacked copy,
  // while token_embd stays as it is for gathering rows.
  w.head = w.token_embd;
  w.dec.assign(static_cast<size_t>(hp.n_layers), {});
  // Query and key/value widths differ when heads are shared: 32 heads of 128 give Hq = 4096, and 8
  // key/value heads give Hkv = 1024. The output matrix takes Hq, since the attention result has
  // one slice per query head.
  const int64_t Hq = int64_t(hp.n_heads) * hp.head_dim, Hkv = int64_t(hp.n_kv_heads) * hp.head_dim;
  const int64_t Fd = hp.intermediate_size;
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    DecoderLayer &l = w.dec[static_cast<size_t>(i)];
    const std::string b = "dec.blocks." + std::to_string(i) + ".";
    bind(l.norm_attn, b + "norm_attn.weight", kF32, {D});
    bind(l.norm_ffn, b + "norm_ffn.weight", kF32, {D});
    bind(l.q, b + "attn.q.weight", kMatrix, {D, Hq});
    bind(l.k, b + "attn.k.weight", kMatrix, {D, Hkv});
    bind(l.v, b + "attn.v.weight", kMatrix, {D, Hkv});
    bind(l.o, b + "attn.o.weight", kMatrix, {Hq, D});
    bind(l.gate, b + "ffn.gate.weight", kMatrix, {D, Fd});
    bind(l.up, b + "ffn.up.weight", kMatrix, {D, Fd});
    bind(l.down, b + "ffn.down.weight", kMatrix, {Fd, D});
    // A narrow pair per layer, from the hidden size down to ada_hidden and back, so its result
    // again has one value per hidden unit.
    bind(l.ada_1, b + "ada.linear_1.weight", kMatrix, {D, A});
    bind(l.ada_2, b + "ada.linear_2.weight", kMatrix, {A, D});
    if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
    // The two are handed to pack_gate_up as one entry after loading, so a layer with mixed types
    // is refused here, before weight data is read.
    if (l.gate->type != l.up->type)
      return load_fail("voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", i);
  }
  bind(w.output_norm, "dec.output_norm.weight", kF32, {D});
  // Half as many entries as time_embed_dim, which read_hparams has held equal to hidden_size: 3072
  // gives 1536.
  bind(w.time_inv_freq, "dec.time_embed.inv_freq", kF32, {hp.time_embed_dim / 2});
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// Must run after bind_tensors, since it copies the bound pointers; it owns nothing. load passes
// the list to load_model_weights. A new weight matrix used in products has to be added here as
// well as bound.
std::vector<ggml_tensor *> product_weights(const Weights &w) {
  // Every matrix but the token embedding, whose rows the decoder also gathers.
  std::vector<ggml_tensor *> out;
  for (const EncoderLayer &l : w.enc)
    for (ggml_tensor *t : {l.q_w, l.k_w, l.v_w, l.out_w, l.gate, l.up, l.down_w}) out.push_back(t);
  out.push_back(w.proj_1);
  out.push_back(w.proj_2);
  for (const DecoderLayer &l : w.dec) {
    causal_lm::append_product_weights(l, out);
    out.push_back(l.ada_1);
    out.push_back(l.ada_2);
  }
  return out;
}

// Also runs for a model whose load stopped early, hence the null test on the context. The weight
// buffers are released before the plan is cleared, because they were made on the plan's backends;
// backend is just a copy of plan.primary and is not freed on its own.
Model::~Model() {
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  weight_ctx = nullptr;
  load_common::free_weight_storage(storage);
  gate_up_storage.release();
  plan.clear();
  mel_frontend.reset();
}

// Metadata and tensor shapes are checked before devices are planned and weight data is read, so a
// mismatched file fails early and cheaply. On failure *out still points at the partly loaded
// model, and load_us is written on success alone.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new Model;
  *out = m;  // the caller frees it when a step fails
  m->arch = &kVoxtralRealtimeOps;
  m->variant = file.variant.empty() ? "voxtral-mini-4b-realtime-2602" : file.variant;
  m->backend_name.clear();
  init_capabilities(*m);
  gguf_context *g = file.gguf;
  if (read_capability_flags(g, &m->caps) != 0) return SONARO_ERR_GGUF_LOAD;
  if (read_model_languages(g, m) != 0) return SONARO_ERR_GGUF_LOAD;
  // Comes before the hyperparameters are completed, because the bos and eos ids and the piece
  // count are copied from the tokenizer into hp.
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  HParams &hp = m->hparams;
  if (int st = read_hparams(g, hp)) return static_cast<sonaro_status>(st);
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  hp.tokenizer_vocab = static_cast<int32_t>(m->tok.pieces.size());
  // The decoder picks ids from 0 to vocab_size - 1 and the tokenizer turns them into text, so the
  // two must agree on the count or an id could have no piece.
  if (hp.tokenizer_vocab != hp.vocab_size)
    return static_cast<sonaro_status>(load_fail("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)",
                                                hp.tokenizer_vocab, hp.vocab_size));
  m->bos_id = hp.bos_id;
  m->streaming_pad_id = hp.streaming_pad_token_id;
  m->eos_id = hp.eos_id;
  if (m->bos_id < 0 || m->eos_id < 0)
    return static_cast<sonaro_status>(load_fail("voxtral_realtime: tokenizer missing bos/eos id"));
  // The embedding has vocab_size rows, so an id equal to vocab_size is already out of range: with
  // 1000 tokens the last valid id is 999.
  if (m->bos_id >= hp.vocab_size || m->eos_id >= hp.vocab_size)
    return static_cast<sonaro_status>(load_fail("voxtral_realtime: bos/eos id outside the vocabulary of %d", hp.vocab_size));
  if (m->streaming_pad_id < 0)
    return static_cast<sonaro_status>(load_fail("voxtral_realtime: invalid streaming_pad token id"));
  if (m->streaming_pad_id >= hp.vocab_size)
    return static_cast<sonaro_status>(load_fail("voxtral_realtime: invalid streaming_pad token id %d (vocabulary %d)",
                                                m->streaming_pad_id, hp.vocab_size));
  // No advertised limit: a stream runs on past the position cap (it stops decoding
  // there), and an offline run longer than the cap reports 17.
  m->caps.max_audio_ms = 0;

  // The settings after this call go on top of what mel_config took from hp, and must be in place
  // before fc reaches read_frontend_tables and build_mel_frontend.
  MelFrontendConfig fc = enc_dec::mel_config(hp);
  fc.window = hp.window;
  fc.normalize = hp.normalize;
  fc.global_log_mel_max = hp.global_log_mel_max;
  fc.log_floor = 0.0f;
  fc.top_db = 0.0f;
  fc.ceil_frame_count = false;
  if (int st = enc_dec::read_frontend_tables(g, file, kOwner, fc)) return static_cast<sonaro_status>(st);
  if (int st = build_mel_frontend(fc, kOwner, m->mel_frontend)) return static_cast<sonaro_status>(st);

  m->weight_ctx = open_weight_context(file, kOwner);
  if (m->weight_ctx == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (int st = bind_tensors(m->weight_ctx, hp, m->weights)) return static_cast<sonaro_status>(st);
  if (int st = plan_model_devices(params.backend, to_ggml_device(params.device), kOwner, m->plan))
    return static_cast<sonaro_status>(st);
  m->backend = m->plan.primary;
  m->backend_name = ggml_backend_name(m->plan.primary);
  // Built from the bound pointers, so it must follow bind_tensors, and it must precede the load
  // call that uses it.
  const std::vector<ggml_tensor *> products = product_weights(m->weights);
  if (int st = load_common::load_model_weights(file.gguf, m->weight_ctx, m->plan, file, &params, kOwner, m->storage,
                                               &products))
    return static_cast<sonaro_status>(st);
  int twin = 0;
  // The embedding serves two uses: rows are gathered from it, and as the head it is multiplied. A
  // twin replaces just the head. A null result can mean either that there is no twin or that
  // making one failed, so the status in twin decides below; with no twin and status 0 the head
  // stays the embedding.
  if (ggml_tensor *head = load_common::repacked_twin(file.gguf, file, m->plan, m->weights.token_embd, kOwner,
                                                     m->storage, &twin))
    m->weights.head = head;
  if (twin != 0) return static_cast<sonaro_status>(twin);
  std::vector<causal_lm::GateUpEntry> entries;
  // Each entry keeps the address of a gate_up field inside weights.dec, so that vector must not be
  // resized while the entries are in use. This follows the weight load because packing works on
  // the loaded gate and up tensors.
  for (DecoderLayer &l : m->weights.dec) entries.push_back({l.gate, l.up, &l.gate_up});
  if (int st = causal_lm::pack_gate_up(m->plan.primary, hp.hidden_size, hp.intermediate_size, entries,
                                       m->gate_up_storage, kOwner)) {
    // Gives back what was allocated before the failure at once. The destructor releases the same
    // storage again when the caller frees the model, so release has to accept a second call.
    m->gate_up_storage.release();
    return static_cast<sonaro_status>(st);
  }
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::voxtral_realtime
