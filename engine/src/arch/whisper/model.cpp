/*
 * Turns an opened GGUF model file into a ready WhisperModel. load drives the steps: the file's
 * key-value pairs become a WhisperHParams, the tokenizer and its special ids are checked against
 * it, the mel frontend is built, and tensor names are bound to struct fields by shape and type.
 * Languages, devices and finally the weight payloads follow. The hparams are the shared state:
 * they size the tensors, the filterbank and the id ranges, so they are read and checked before
 * anything else uses them. Helpers return 0 or a status code, and the first non-zero one ends the
 * load.
 */
#include "arch/whisper/model.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "frontend/load.h"
#include "gguf/readers.h"

namespace sonaro::whisper {

namespace {

// Passed to the shared helpers as the name of the model family that is loading; the optional
// readers below also put it in front of their messages.
constexpr const char *kOwner = "whisper";

using enc_dec::load_fail;
// These three lists name the element types a tensor may have in the file. bind_tensors picks one
// per tensor, so a type outside the list is a load error and not a surprise in the graph.
const std::vector<ggml_type> &kF32 = enc_dec::kF32Types;
const std::vector<ggml_type> &kF32F16 = enc_dec::kF32F16Types;
const std::vector<ggml_type> &kMatrix = enc_dec::kMatrixTypes;

// An absent key gives `def`, while a key of another type is an error: a mistyped setting must not
// quietly turn into the default.
int read_optional_f32(const gguf_context *g, const char *key, float def, float &out) {
  float v = def;
  const int found = gguf_try_f32(g, key, v);
  if (found == kGgufWrongType) return load_fail("%s: KV %s has wrong type", kOwner, key);
  out = found == kGgufFound ? v : def;
  return 0;
}

// Unlike the float reader, this one takes no default: when the key is absent `out` keeps what it
// held, so the caller has to preset it. read_hparams does so by resetting the whole struct first.
int read_optional_u32(const gguf_context *g, const char *key, int32_t &out) {
  uint32_t v = 0;
  const int found = gguf_try_u32(g, key, v);
  if (found == kGgufWrongType) return load_fail("%s: KV %s has wrong type", kOwner, key);
  if (found == kGgufFound) {
    // 2147483647 still fits; 2147483648 would turn negative in the cast, and a negative id means
    // "not set" to the code that uses these fields.
    if (v > 0x7FFFFFFFu) return load_fail("%s: KV %s value %u does not fit a signed 32-bit integer", kOwner, key, v);
    out = static_cast<int32_t>(v);
  }
  return 0;
}

// Reads a list of token ids. A key that is missing passes both checks and returns 0, so an absent
// list is no error.
int read_optional_i32_array(const gguf_context *g, const char *key, std::vector<int32_t> &out) {
  const gguf_context *gc = g;
  const int64_t id = gguf_find_key(gc, key);
  // The order of the tests matters: the element type may be asked only of a KV that is an array,
  // and a KV may be asked only when the key was found (id 0 is a valid find).
  if (id >= 0 && (gguf_get_kv_type(gc, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gc, id) != GGUF_TYPE_INT32))
    return load_fail("%s: KV %s has wrong type (expected int32 array)", kOwner, key);
  if (gguf_read_i32_array(g, key, out) == kGgufWrongType)
    return load_fail("%s: KV %s has wrong type (expected int32 array)", kOwner, key);
  return 0;
}

bool is_zero(float v) { return v == 0.0f; }  // NaN fails, -0.0 passes

// Refuses a geometry or a frontend that the graphs and the mel code here do not handle. The
// positive checks come before the divisibility checks, because a head count of 0 would otherwise
// divide by zero in the `%`. The first rule broken is the one reported.
int check_hparams(const WhisperHParams &h) {
  if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_ffn_dim < 1 || h.num_mel_bins < 1 ||
      h.max_source_positions < 1)
    return load_fail("whisper: encoder hparams must be positive");
  // The heads split the width evenly: a width of 512 with 8 heads gives 64 per head, while 512
  // with 7 leaves a remainder of 1 and is refused.
  if (h.enc_d_model % h.enc_n_heads != 0)
    return load_fail("whisper: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
  if (h.dec_n_layers < 1 || h.dec_d_model < 1 || h.dec_n_heads < 1 || h.dec_ffn_dim < 1 || h.max_target_positions < 1 ||
      h.vocab_size < 1)
    return load_fail("whisper: decoder hparams must be positive");
  if (h.dec_d_model % h.dec_n_heads != 0)
    return load_fail("whisper: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
  // bind_tensors gives the cross-attention key and value matrices the shape D by D although they
  // take the encoder's output, which is E wide. That holds only while E equals D.
  if (h.enc_d_model != h.dec_d_model)
    return load_fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                     h.enc_d_model, h.dec_d_model);
  if (h.enc_activation != "gelu" || h.dec_activation != "gelu")
    return load_fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", h.enc_activation.c_str(),
                     h.dec_activation.c_str());
  if (!h.tie_word_embeddings)
    return load_fail(
        "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
        "catalog)");
  if (h.scale_embedding)
    return load_fail(
        "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
        "sqrt(d_model) embed scale)");
  if (h.decoder_start_id < 0 || h.no_timestamps_id < 0)
    return load_fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  if (h.num_mels < 1 || h.sample_rate < 1 || h.n_fft < 1 || h.win_length < 1 || h.hop_length < 1)
    return load_fail("whisper: frontend dimensions must be positive");
  // The window tensor is bound, and its samples are read, with n_fft entries. A shorter window
  // would not match that length.
  if (h.win_length != h.n_fft)
    return load_fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                     h.win_length, h.n_fft);
  // The two counts come from separate keys but describe one filterbank: load sizes the read by
  // num_mels and bind_tensors shapes the tensor by num_mel_bins. Their equality lets either be
  // used.
  if (h.num_mels != h.num_mel_bins)
    return load_fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", h.num_mels, h.num_mel_bins);
  if (h.fe_type != "mel") return load_fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", h.fe_type.c_str());
  if (h.window != "hann" && h.window != "hann_periodic")
    return load_fail("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                     h.window.c_str());
  if (h.normalize != "whisper_logmel")
    return load_fail("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                     h.normalize.c_str());
  if (h.mel_norm != "slaney")
    return load_fail("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)", h.mel_norm.c_str());
  if (h.pad_mode != "reflect")
    return load_fail("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)", h.pad_mode.c_str());
  if (!h.center) return load_fail("whisper: non-centered STFT is not supported");
  if (!is_zero(h.dither))
    return load_fail("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                     static_cast<double>(h.dither));
  // The runs cut 16-kHz input into 30-second windows.
  if (h.sample_rate != 16000)
    return load_fail("whisper: frontend sample_rate %d is not supported (input is 16 kHz)", h.sample_rate);
  return 0;
}

}  // namespace

// Fills `h` from the file, required keys and optional ones alike, and ends with check_hparams, so
// a return of 0 means that the values are also consistent with each other. On an error `h` may be
// partly filled and must not be used.
int read_hparams(const gguf_context *g, WhisperHParams &h) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  // The reset is needed for the optional integers: their reader leaves the field alone when the
  // key is missing, so a value from an earlier call would survive without it.
  h = WhisperHParams{};
  const std::string w = "stt.whisper.";
  // Pairs a key with the field it fills. The encoder and decoder tables hold suffixes that get the
  // "stt.whisper." prefix; the frontend table further down holds full keys and is read without it.
  struct U32 {
    const char *key;
    int32_t *out;
  };
  const U32 enc[] = {{"encoder.n_layers", &h.enc_n_layers},     {"encoder.d_model", &h.enc_d_model},
                     {"encoder.n_heads", &h.enc_n_heads},       {"encoder.ffn_dim", &h.enc_ffn_dim},
                     {"encoder.num_mel_bins", &h.num_mel_bins}, {"encoder.max_source_positions", &h.max_source_positions}};
  for (const U32 &k : enc)
    if (int st = gguf_require_u32(g, (w + k.key).c_str(), kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, (w + "encoder.activation").c_str(), kOwner, h.enc_activation)) return st;
  const U32 dec[] = {{"decoder.n_layers", &h.dec_n_layers},
                     {"decoder.d_model", &h.dec_d_model},
                     {"decoder.n_heads", &h.dec_n_heads},
                     {"decoder.ffn_dim", &h.dec_ffn_dim},
                     {"decoder.max_target_positions", &h.max_target_positions},
                     {"decoder.vocab_size", &h.vocab_size}};
  for (const U32 &k : dec)
    if (int st = gguf_require_u32(g, (w + k.key).c_str(), kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, (w + "decoder.activation").c_str(), kOwner, h.dec_activation)) return st;
  if (int st = gguf_optional_bool(g, (w + "decoder.tie_word_embeddings").c_str(), kOwner, true, h.tie_word_embeddings))
    return st;
  if (int st = gguf_optional_bool(g, (w + "decoder.scale_embedding").c_str(), kOwner, false, h.scale_embedding))
    return st;
  if (int st = gguf_require_u32(g, (w + "decoder_start_token_id").c_str(), kOwner, h.decoder_start_id)) return st;
  if (int st = gguf_require_u32(g, (w + "no_timestamps_token_id").c_str(), kOwner, h.no_timestamps_id)) return st;
  if (int st = read_optional_u32(g, (w + "sot_token_id").c_str(), h.sot_id)) return st;
  if (int st = read_optional_u32(g, (w + "transcribe_token_id").c_str(), h.task_transcribe)) return st;
  if (int st = read_optional_u32(g, (w + "translate_token_id").c_str(), h.task_translate)) return st;
  if (int st = read_optional_u32(g, (w + "prev_sot_token_id").c_str(), h.prev_sot_id)) return st;
  if (int st = read_optional_i32_array(g, (w + "suppress_tokens").c_str(), h.suppress_tokens)) return st;
  if (int st = read_optional_i32_array(g, (w + "begin_suppress_tokens").c_str(), h.begin_suppress_tokens)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.type", kOwner, h.fe_type)) return st;
  const U32 fe[] = {{"stt.frontend.num_mels", &h.num_mels},
                    {"stt.frontend.sample_rate", &h.sample_rate},
                    {"stt.frontend.n_fft", &h.n_fft},
                    {"stt.frontend.win_length", &h.win_length},
                    {"stt.frontend.hop_length", &h.hop_length}};
  for (const U32 &k : fe)
    if (int st = gguf_require_u32(g, k.key, kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.window", kOwner, h.window)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.normalize", kOwner, h.normalize)) return st;
  if (int st = read_optional_f32(g, "stt.frontend.dither", 0.0f, h.dither)) return st;
  if (int st = read_optional_f32(g, "stt.frontend.pre_emphasis", 0.0f, h.pre_emphasis)) return st;
  if (int st = read_optional_f32(g, "stt.frontend.f_min", 0.0f, h.f_min)) return st;
  // 8000 Hz is half of the 16000 Hz sample rate that check_hparams insists on, the highest
  // frequency such a signal can carry.
  if (int st = read_optional_f32(g, "stt.frontend.f_max", 8000.0f, h.f_max)) return st;
  if (int st = gguf_optional_string(g, "stt.frontend.pad_mode", kOwner, "reflect", h.pad_mode)) return st;
  if (int st = gguf_optional_bool(g, "stt.frontend.center", kOwner, true, h.center)) return st;
  if (int st = gguf_optional_string(g, "stt.frontend.mel_norm", kOwner, "slaney", h.mel_norm)) return st;
  if (int st = read_optional_u32(g, "stt.frontend.chunk_length", h.chunk_length)) return st;
  if (int st = read_optional_u32(g, "stt.frontend.n_samples", h.n_samples)) return st;
  if (int st = read_optional_u32(g, "stt.frontend.nb_max_frames", h.nb_max_frames)) return st;
  if (int st = gguf_optional_bool(g, "stt.capability.lang_detect", kOwner, false, h.cap_lang_detect)) return st;
  if (int st = gguf_optional_bool(g, "stt.capability.translate", kOwner, false, h.cap_translate)) return st;
  if (int st = gguf_optional_bool(g, "stt.capability.timestamps", kOwner, false, h.cap_timestamps)) return st;
  // A file without its own start-of-transcript id uses the decoder start id for it. With a start
  // id of 50258 and a negative sot_id, both become 50258. check_token_ids treats sot_id as
  // required, so this has to happen before it.
  if (h.sot_id < 0) h.sot_id = h.decoder_start_id;
  return check_hparams(h);
}

// Finds each catalogue tensor in `ctx` by name, with its allowed types and its shape, and stores
// the pointer in `t`. The tensors belong to `ctx`, so `t` is usable only while that context lives.
// A failure is kept in bind.ok, which stops the block loops and decides the status at the end; no
// payload is read here.
int bind_tensors(ggml_context *ctx, const WhisperHParams &h, WhisperTensors &t) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  // Widened to 64 bits because ggml dimensions are int64_t. Shapes below follow ggml's order, with
  // the fastest-varying dimension first.
  const int64_t E = h.enc_d_model, Fe = h.enc_ffn_dim, D = h.dec_d_model, Fd = h.dec_ffn_dim, M = h.num_mel_bins,
                S = h.max_source_positions, P = h.max_target_positions, V = h.vocab_size, N = h.n_fft;
  enc_dec::TensorBinder bind{ctx, kOwner};
  // A real FFT of N points has N / 2 + 1 distinct bins: n_fft 400 gives 201, so with 80 mels the
  // shape is {201, 80}, one run of 201 weights per mel band.
  bind(t.mel_filterbank, "frontend.mel_filterbank", kF32, {N / 2 + 1, M});
  bind(t.window, "frontend.window", kF32, {N});
  // Convolution kernels are shaped as kernel width, input channels, output channels: the first
  // takes the M mel bands to width E, the second keeps E.
  bind(t.conv1_w, "enc.conv.0.weight", kF32F16, {3, M, E});
  bind(t.conv1_b, "enc.conv.0.bias", kF32, {E});
  bind(t.conv2_w, "enc.conv.1.weight", kF32F16, {3, E, E});
  bind(t.conv2_b, "enc.conv.1.bias", kF32, {E});
  bind(t.enc_pos_emb, "enc.pos_emb.weight", kF32, {E, S});
  bind(t.enc_final_norm_w, "enc.final_norm.weight", kF32, {E});
  bind(t.enc_final_norm_b, "enc.final_norm.bias", kF32, {E});
  // Grown block by block, so that a layer count the file does not back fails at its
  // first missing tensor instead of allocating for it.
  t.enc_blocks.clear();
  char name[128];
  // The buffer is shared by all calls, but the result is a std::string copy, so the next call can
  // overwrite it without harm.
  auto nm = [&](const char *fmt, int i) -> std::string {
    std::snprintf(name, sizeof name, fmt, i);
    return name;
  };
  for (int i = 0; i < h.enc_n_layers && bind.ok; ++i) {
    // Growing the vector can move the blocks, so this reference is good only within its own
    // iteration.
    WhisperEncoderBlock &b = t.enc_blocks.emplace_back();
    bind(b.norm_attn_w, nm("enc.blocks.%d.norm_attn.weight", i), kF32, {E});
    bind(b.norm_attn_b, nm("enc.blocks.%d.norm_attn.bias", i), kF32, {E});
    bind(b.q_w, nm("enc.blocks.%d.attn.q.weight", i), kMatrix, {E, E});
    bind(b.q_b, nm("enc.blocks.%d.attn.q.bias", i), kF32, {E});
    // The key projection has a weight but no bias, in the encoder and in both decoder attentions.
    // The query, value and output projections have both.
    bind(b.k_w, nm("enc.blocks.%d.attn.k.weight", i), kMatrix, {E, E});
    bind(b.v_w, nm("enc.blocks.%d.attn.v.weight", i), kMatrix, {E, E});
    bind(b.v_b, nm("enc.blocks.%d.attn.v.bias", i), kF32, {E});
    bind(b.out_w, nm("enc.blocks.%d.attn.out.weight", i), kMatrix, {E, E});
    bind(b.out_b, nm("enc.blocks.%d.attn.out.bias", i), kF32, {E});
    bind(b.norm_ffn_w, nm("enc.blocks.%d.norm_ffn.weight", i), kF32, {E});
    bind(b.norm_ffn_b, nm("enc.blocks.%d.norm_ffn.bias", i), kF32, {E});
    // The input width comes first, as ggml_mul_mat expects: with E 512 and Fe 2048, fc1 is {512,
    // 2048} and fc2 is {2048, 512}, which brings the block back to its own width.
    bind(b.fc1_w, nm("enc.blocks.%d.ffn.fc1.weight", i), kMatrix, {E, Fe});
    bind(b.fc1_b, nm("enc.blocks.%d.ffn.fc1.bias", i), kF32, {Fe});
    bind(b.fc2_w, nm("enc.blocks.%d.ffn.fc2.weight", i), kMatrix, {Fe, E});
    bind(b.fc2_b, nm("enc.blocks.%d.ffn.fc2.bias", i), kF32, {E});
  }
  // One row of D values per token id. check_hparams accepts only tied embeddings, so there is no
  // separate output matrix to bind.
  bind(t.token_embd, "dec.token_embd.weight", kMatrix, {D, V});
  bind(t.dec_pos_emb, "dec.pos_emb.weight", kF32, {D, P});
  bind(t.dec_final_norm_w, "dec.final_norm.weight", kF32, {D});
  bind(t.dec_final_norm_b, "dec.final_norm.bias", kF32, {D});
  t.dec_blocks.clear();
  for (int i = 0; i < h.dec_n_layers && bind.ok; ++i) {
    WhisperDecoderBlock &b = t.dec_blocks.emplace_back();
    // The table holds addresses inside this very block, so it is rebuilt in each iteration and
    // must not outlive it. `matrix` selects both the type list and the shape.
    const struct {
      ggml_tensor **slot;
      const char *fmt;
      bool matrix;
    } entries[] = {
        {&b.norm_self_w, "dec.blocks.%d.norm_self.weight", false},
        {&b.norm_self_b, "dec.blocks.%d.norm_self.bias", false},
        {&b.self_q_w, "dec.blocks.%d.self_attn.q.weight", true},
        {&b.self_q_b, "dec.blocks.%d.self_attn.q.bias", false},
        {&b.self_k_w, "dec.blocks.%d.self_attn.k.weight", true},
        {&b.self_v_w, "dec.blocks.%d.self_attn.v.weight", true},
        {&b.self_v_b, "dec.blocks.%d.self_attn.v.bias", false},
        {&b.self_out_w, "dec.blocks.%d.self_attn.out.weight", true},
        {&b.self_out_b, "dec.blocks.%d.self_attn.out.bias", false},
        {&b.norm_cross_w, "dec.blocks.%d.norm_cross.weight", false},
        {&b.norm_cross_b, "dec.blocks.%d.norm_cross.bias", false},
        {&b.cross_q_w, "dec.blocks.%d.cross_attn.q.weight", true},
        {&b.cross_q_b, "dec.blocks.%d.cross_attn.q.bias", false},
        {&b.cross_k_w, "dec.blocks.%d.cross_attn.k.weight", true},
        {&b.cross_v_w, "dec.blocks.%d.cross_attn.v.weight", true},
        {&b.cross_v_b, "dec.blocks.%d.cross_attn.v.bias", false},
        {&b.cross_out_w, "dec.blocks.%d.cross_attn.out.weight", true},
        {&b.cross_out_b, "dec.blocks.%d.cross_attn.out.bias", false},
        {&b.norm_ffn_w, "dec.blocks.%d.norm_ffn.weight", false},
        {&b.norm_ffn_b, "dec.blocks.%d.norm_ffn.bias", false},
    };
    for (const auto &e : entries) {
      // Decoder attention weights are square, D by D; the norms and the biases are vectors of D.
      // The feed-forward tensors have Fd as one dimension and are therefore bound outside the
      // table.
      if (e.matrix) bind(*e.slot, nm(e.fmt, i), kMatrix, {D, D});
      else bind(*e.slot, nm(e.fmt, i), kF32, {D});
    }
    bind(b.fc1_w, nm("dec.blocks.%d.ffn.fc1.weight", i), kMatrix, {D, Fd});
    bind(b.fc1_b, nm("dec.blocks.%d.ffn.fc1.bias", i), kF32, {Fd});
    bind(b.fc2_w, nm("dec.blocks.%d.ffn.fc2.weight", i), kMatrix, {Fd, D});
    bind(b.fc2_b, nm("dec.blocks.%d.ffn.fc2.bias", i), kF32, {D});
  }
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// Copies the hparams into the mel frontend's configuration and builds `out` from it. Both vectors
// are taken by value and moved on, so a caller that moves them in pays for no copy of the samples.
int init_frontend(const WhisperHParams &h, std::vector<float> filterbank, std::vector<float> window,
                  std::optional<MelFrontend> &out) {
  MelFrontendConfig fc;
  fc.sample_rate = h.sample_rate;
  fc.n_mels = h.num_mels;
  fc.n_fft = h.n_fft;
  fc.win_length = h.win_length;
  fc.hop_length = h.hop_length;
  fc.pre_emphasis = h.pre_emphasis;
  fc.f_min = h.f_min;
  fc.f_max = h.f_max;
  fc.pad_mode = h.pad_mode;
  fc.window = h.window;
  // Either name selects the builder's "per_utterance" mode; after read_hparams it is
  // "whisper_logmel" that arrives. Another name returns before out.reset(), leaving an earlier
  // frontend in place.
  if (h.normalize == "whisper_logmel" || h.normalize == "per_utterance") {
    fc.normalize = "per_utterance";
  } else {
    return load_fail("whisper: unsupported fe_normalize='%s'", h.normalize.c_str());
  }
  // This value, the two after it and ceil_frame_count are fixed for the family; no key of the file
  // changes them.
  fc.global_log_mel_max = 1.5f;
  fc.log_floor = 0.0f;
  fc.top_db = 0.0f;
  fc.mel_filterbank = std::move(filterbank);
  fc.window_samples = std::move(window);
  fc.ceil_frame_count = false;
  out.reset();
  return build_mel_frontend(fc, kOwner, out);
}

// Sets what a whisper model offers by default. load calls it before read_capability_flags, which
// works on the same `caps`; the other way round these values would overwrite the file's. The
// feature bits are OR-ed in, so bits set earlier stay.
void set_capabilities(WhisperModel &m) {
  m.caps.sample_rate = 16000;
  m.caps.lang_detect = 1;
  m.caps.translate = 1;
  m.caps.timestamps = 2;
  m.features |= 0x58Full;
}

// Checks the special ids against two limits, the decoder's vocabulary and the tokenizer's pieces,
// since the two sizes come from different data. It needs tok, eot_id and startofprev_id, so load
// sets those first. With a vocabulary of 51865 the highest valid id is 51864, yet no_timestamps_id
// may not be 51864, because the first timestamp is the id after it. The loop has by then proved
// that id below V, so adding 1 cannot overflow.
int check_token_ids(const WhisperModel &m) {
  const WhisperHParams &h = m.hparams;
  const int32_t V = h.vocab_size;
  const int64_t n_pieces = static_cast<int64_t>(m.tok.pieces.size());
  struct Id {
    const char *what;
    int32_t id;
    bool required;
  };
  // The last entry takes its id from the model and not from the hparams, because load may have
  // found it by its text in the tokenizer.
  const Id ids[] = {
      {"decoder_start_token_id", h.decoder_start_id, true}, {"no_timestamps_token_id", h.no_timestamps_id, true},
      {"sot_token_id", h.sot_id, true},                     {"end-of-text id", m.eot_id, true},
      {"transcribe_token_id", h.task_transcribe, false},    {"translate_token_id", h.task_translate, false},
      {"prev_sot_token_id", m.startofprev_id, false},
  };
  for (const Id &e : ids) {
    // A negative optional id means the model has no such token and is skipped; a negative required
    // one falls through to the range error.
    if (e.id < 0 && !e.required) continue;
    if (e.id < 0 || e.id >= V)
      return load_fail("whisper: %s %d is outside the vocabulary of %d", e.what, e.id, V);
    if (e.id >= n_pieces)
      return load_fail("whisper: the tokenizer has %lld pieces; %s %d has none", static_cast<long long>(n_pieces), e.what,
                       e.id);
  }
  // The first timestamp follows no-timestamps; no-speech precedes it.
  if (h.no_timestamps_id + 1 >= V)
    return load_fail("whisper: no_timestamps_token_id %d leaves no timestamp tokens in the vocabulary of %d",
                     h.no_timestamps_id, V);
  return 0;
}

// Tests just the upper bound, as load stores no negative id. Using one index for both vectors
// relies on load adding a code and its id together when detection is on; when it is off the id
// list is empty and the loop does not run.
int check_language_ids(const WhisperModel &m) {
  const int32_t V = m.hparams.vocab_size;
  for (size_t i = 0; i < m.language_token_ids.size(); ++i)
    if (m.language_token_ids[i] >= V)
      return load_fail("whisper: language token of '%s' (id %d) is outside the vocabulary of %d",
                       m.language_codes[i].c_str(), m.language_token_ids[i], V);
  return 0;
}

WhisperModel::WhisperModel() = default;

// ggml_free releases the context with its tensor descriptors, after which the pointers in
// `tensors` dangle. The weight storage goes before the device plan, since its buffers were made
// for the devices of that plan.
WhisperModel::~WhisperModel() {
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  weight_ctx = nullptr;
  load_common::free_weight_storage(weights);
  device_plan.clear();
  frontend.reset();
}

// Runs the load in dependency order, with the checks that need no device ahead of device planning
// and the weight payloads, so a malformed header fails early. `out` must not be null, and it
// receives the model before the first step that can fail: on an error it holds a partly built
// model that the caller still has to free.
sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new WhisperModel;
  *out = m;  // the caller frees it when a step fails
  m->arch = &kWhisperOps;
  m->variant = file.variant.empty() ? "whisper" : file.variant;
  gguf_context *g = file.gguf;
  WhisperHParams &h = m->hparams;
  if (int st = read_hparams(g, h)) return static_cast<sonaro_status>(st);
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  // Set after tok.load so that it replaces whatever pretokenizer the load chose.
  m->tok.pretokenizer = "gpt2";
  // A tokenizer without an end id gets 50257. The fallback is not taken on faith: check_token_ids
  // refuses it when the vocabulary or the piece list is too small.
  m->eot_id = m->tok.eos_id >= 0 ? m->tok.eos_id : 50257;
  // The file's own key wins, then the token's text is looked up. If neither gives an id the value
  // stays negative, which check_token_ids accepts for this token.
  m->startofprev_id = h.prev_sot_id >= 0 ? h.prev_sot_id : m->tok.piece_to_id("<|startofprev|>");
  if (int st = check_token_ids(*m)) return static_cast<sonaro_status>(st);

  std::vector<float> bank, window;
  // Both factors are widened before the multiplication, so the product is not formed in 32 bits.
  // For 80 mels and n_fft 400 it is 80 * 201 = 16080 floats.
  const size_t n_bank = static_cast<size_t>(h.num_mels) * static_cast<size_t>(h.n_fft / 2 + 1);
  int rd = load_common::read_f32_tensor(g, file, "frontend.mel_filterbank", n_bank, kOwner, bank);
  // Absence is let through here, whereas a tensor that is present but cannot be read as expected
  // ends the load. bind_tensors asks for both names again later.
  if (rd != load_common::kReadF32Ok && rd != load_common::kReadF32Absent) return SONARO_ERR_GGUF_LOAD;
  rd = load_common::read_f32_tensor(g, file, "frontend.window", static_cast<size_t>(h.n_fft), kOwner, window);
  if (rd != load_common::kReadF32Ok && rd != load_common::kReadF32Absent) return SONARO_ERR_GGUF_LOAD;
  if (int st = init_frontend(h, std::move(bank), std::move(window), m->frontend)) return static_cast<sonaro_status>(st);

  // The model owns this context from here on, and its destructor frees it, including after a
  // failure in a later step.
  m->weight_ctx = open_weight_context(file, kOwner);
  if (m->weight_ctx == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (int st = bind_tensors(m->weight_ctx, h, m->tensors)) return static_cast<sonaro_status>(st);

  set_capabilities(*m);
  // Must come before the language loop, which decides by caps.lang_detect whether language tokens
  // are needed.
  if (read_capability_flags(g, &m->caps) != 0) return SONARO_ERR_GGUF_LOAD;
  if (read_model_languages(g, m) != 0) return SONARO_ERR_GGUF_LOAD;
  m->language_codes.clear();
  m->language_token_ids.clear();
  // Builds the parallel tables of codes and token ids. The code "en" is looked up as the piece
  // "<|en|>"; when detection is on, a listed language without such a piece fails the load. When
  // detection is off, codes are kept but no ids are stored.
  for (const std::string &code : m->languages) {
    if (code.empty()) continue;
    m->language_codes.push_back(code);
    if (m->caps.lang_detect) {
      const std::string piece = "<|" + code + "|>";
      const int32_t id = m->tok.piece_to_id(piece);
      if (id < 0)
        return static_cast<sonaro_status>(
            load_fail("whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(), piece.c_str()));
      m->language_token_ids.push_back(id);
    }
  }
  // A detecting model whose file lists no languages loads with empty tables; its runs
  // then refuse to detect a language, or to use a named one, with their own messages.
  if (int st = check_language_ids(*m)) return static_cast<sonaro_status>(st);

  if (int st = plan_model_devices(params.backend, to_ggml_device(params.device), kOwner, m->device_plan))
    return static_cast<sonaro_status>(st);
  // Taken from the plan, which stays in the model, so the two must be replaced or cleared
  // together.
  m->backend = m->device_plan.primary;
  m->backend_name = ggml_backend_name(m->device_plan.primary);
  // Fills the tensors that bind_tensors has already checked by name, type and shape. It needs the
  // device plan made just above, which says where the weights go.
  if (int st = load_common::load_model_weights(g, m->weight_ctx, m->device_plan, file, &params, kOwner, m->weights))
    return static_cast<sonaro_status>(st);
  // Microseconds for the whole load, from header to weights; set only when all steps succeeded.
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::whisper
