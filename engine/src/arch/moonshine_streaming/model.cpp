/*
 * Turns a GGUF file into a loaded model: reads the hyperparameters, checks them, binds the tensors
 * by name and shape, and then has the weights loaded onto the planned devices. load runs these
 * steps in order and stops at the first that fails; load_hparams applies the file's rules before
 * the limits the graphs and caches depend on. The small width, context and frame-count functions
 * are the shared arithmetic that the graph builders also call, so a change there affects checks,
 * graphs and cache layout together.
 */
#include "arch/moonshine_streaming/model.h"

#include <algorithm>
#include <climits>
#include <string>

#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "gguf/readers.h"

namespace sonaro::moonshine_streaming {

namespace {

constexpr const char *kOwner = "moonshine_streaming";
const std::string kPrefix = "stt.moonshine_streaming.";

using enc_dec::load_fail;
using moonshine::read_optional_f32;
using moonshine::read_optional_u32;
using moonshine::read_u32_array;

// Returns a temporary, so key(...).c_str() is valid only within the call it is passed to.
std::string key(const char *name) { return kPrefix + name; }

// The file's own rules, in the order they are reported.
int check_file_rules(const MoonshineStreamingHParams &hp) {
  // Positive sizes come first, because the later rules and the graphs multiply and divide by them.
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
      hp.enc_ffn_dim <= 0)
    return load_fail("moonshine_streaming: encoder hparams must be positive");
  // The encoder's heads together may be narrower than the model width, since the output projection
  // leads back to E. The product is taken in 64 bits.
  if (static_cast<int64_t>(hp.enc_d_model) < static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim)
    return load_fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                     hp.enc_n_heads, hp.enc_head_dim);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_head_dim <= 0 ||
      hp.dec_ffn_dim <= 0 || hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
    return load_fail("moonshine_streaming: decoder hparams must be positive");
  // The decoder needs equality: the cross-attention rows are made by splitting D values into
  // n_heads heads with nothing left over.
  if (static_cast<int64_t>(hp.dec_d_model) != static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim)
    return load_fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                     hp.dec_n_heads, hp.dec_head_dim);
  // encoder_layer applies GELU unconditionally, so another activation would be computed wrongly
  // without any error.
  if (hp.enc_activation != "gelu")
    return load_fail("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                     hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return load_fail("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                     hp.dec_activation.c_str());
  // load_tensors binds the output head as a tensor of its own and has no path that reuses the
  // token embedding.
  if (hp.tie_word_embeddings)
    return load_fail("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
                     "separate proj_out.weight)");
  // encoder_layer passes no bias to its query, key, value and output projections.
  if (hp.attention_bias) return load_fail("moonshine_streaming: attention_bias=true is not supported");
  // Written as a negated range so that NaN, which fails every comparison, is rejected too.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return load_fail("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                     hp.partial_rotary_factor);
  if (hp.frontend_type != "raw")
    return load_fail("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
  if (hp.sample_rate != 16000)
    return load_fail("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  if (hp.frame_len < 1) return load_fail("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
  // The list holds a (left, right) pair per layer; check_usable and the mask code index it by
  // layer without further tests.
  if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
    return load_fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                     hp.sliding_windows.size(), hp.enc_n_layers);
  // The value defaults to the encoder width when the key is absent, so this fails only for a file
  // that states a different one.
  if (hp.encoder_hidden_size != hp.enc_d_model)
    return load_fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                     hp.encoder_hidden_size, hp.enc_d_model);
  if (hp.bos_id < 0 || hp.eos_id < 0 || hp.pad_id < 0 || hp.decoder_start_id < 0)
    return load_fail("moonshine_streaming: special token IDs must be set");
  return 0;
}

// Beyond the file's own rules: what the graphs, the caches and the stream rely on.
int check_usable(const MoonshineStreamingHParams &hp) {
  // Needs the rules of check_file_rules to have passed already, since it indexes the windows by
  // layer and computes with positive sizes.
  if (int st = moonshine::check_special_ids(kOwner, {hp.bos_id, hp.eos_id, hp.pad_id, hp.decoder_start_id},
                                            hp.vocab_size))
    return st;
  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    const int32_t wl = hp.sliding_windows[2 * i], wr = hp.sliding_windows[2 * i + 1];
    // With a left window of 0 a frame does not see itself, and with a right one of 0 as well its
    // mask row is minus infinity throughout, for which softmax has no defined result. A right
    // window of 0 is allowed and acts like 1.
    if (wl < 1 || wr < 0)
      return load_fail("moonshine_streaming: encoder layer %d has sliding window (%d, %d); the left window must be at "
                       "least 1 and the right one at least 0",
                       i, wl, wr);
  }
  // Contexts add up over the layers, because each layer's outputs read outputs of the layer below
  // that have contexts of their own. The sum bounds how many frames around a position can
  // influence it.
  const int64_t lc = left_context(hp), rc = right_context(hp);
  if (lc + rc > kMaxWindowContext)
    return load_fail("moonshine_streaming: sliding windows give %lld past and %lld future context frames, above the "
                     "bound of %lld",
                     static_cast<long long>(lc), static_cast<long long>(rc), static_cast<long long>(kMaxWindowContext));
  // The decoder rotates with its own head width; both attentions pad by the same multiple.
  if (int st = moonshine::check_head_geometry(kOwner, hp.dec_head_dim, hp.partial_rotary_factor,
                                              hp.pad_head_dim_to_multiple_of))
    return st;
  // No rotation is applied in encoder_layer, so the full fraction 1.0 is passed and only the head
  // width and the padding multiple matter.
  if (int st = moonshine::check_head_geometry(kOwner, hp.enc_head_dim, 1.0f, hp.pad_head_dim_to_multiple_of))
    return st;
  // The same condition as in build_adapter_graph, found here at load time and not at the first
  // transcription.
  if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model)
    return load_fail("moonshine_streaming: encoder width %d differs from decoder width %d and the file has no adapter "
                     "projection",
                     hp.enc_d_model, hp.dec_d_model);
  // Samples of P encoder frames, and every cache, in 32 bits.
  const int64_t P = hp.max_position_embeddings;
  // With 4096 positions and frames of 80 samples this is 4096 * 320 = 1310720 samples; with a
  // decoder of width 320 and 6 layers the cache count is 7864320. Both are far below the limit.
  const int64_t samples = P * samples_per_encoder_frame(hp);
  const int64_t cache = P * hp.dec_d_model * hp.dec_n_layers;
  if (samples > INT32_MAX || cache > INT32_MAX)
    return load_fail("moonshine_streaming: %lld positions of %lld samples each and a key/value cache of %lld values "
                     "go beyond 32 bits",
                     static_cast<long long>(P), static_cast<long long>(samples_per_encoder_frame(hp)),
                     static_cast<long long>(cache));
  return 0;
}

}  // namespace

// Rotary embedding turns values in pairs, so the truncated product is made even by clearing its
// lowest bit: a head of 52 with fraction 0.8 gives 41.6, then 41, then 40.
int32_t rotary_dims(const MoonshineStreamingHParams &hp) {
  return static_cast<int32_t>(static_cast<float>(hp.dec_head_dim) * hp.partial_rotary_factor) & ~1;
}

// Rounds up to the next multiple: 40 with a multiple of 16 gives 55 / 16 * 16 = 48, and 48 stays
// 48. A multiple of 0 turns padding off. The result is never below head for the sizes the checks
// accept.
int32_t padded_head_dim(const MoonshineStreamingHParams &hp, int32_t head) {
  const int32_t p = hp.pad_head_dim_to_multiple_of;
  return p > 0 && head > 0 ? (head + p - 1) / p * p : head;
}

// The left window counts the frame itself, hence the - 1. Windows (16, 4) and (16, 1) give 15 + 15
// = 30 past frames. Testing i + 1 keeps an incomplete last pair from being read.
int64_t left_context(const MoonshineStreamingHParams &hp) {
  int64_t sum = 0;
  for (size_t i = 0; i + 1 < hp.sliding_windows.size(); i += 2) sum += std::max<int64_t>(hp.sliding_windows[i] - 1, 0);
  return sum;
}

// The right window counts the frame itself as well, so the same windows give 3 + 0 = 3 future
// frames. The lower bound of 0 makes right windows of 0 and 1 equal, as in the mask.
int64_t right_context(const MoonshineStreamingHParams &hp) {
  int64_t sum = 0;
  for (size_t i = 1; i < hp.sliding_windows.size(); i += 2) sum += std::max<int64_t>(hp.sliding_windows[i] - 1, 0);
  return sum;
}

// Each of the two stride-2 convolutions halves the frame rate, so one encoder frame stands for 4
// raw frames: 320 samples for a frame_len of 80.
int64_t samples_per_encoder_frame(const MoonshineStreamingHParams &hp) { return 4 * static_cast<int64_t>(hp.frame_len); }

// Rounds up once per convolution, as causal_conv does; samples short of a whole raw frame are
// dropped. With frames of 80 samples, 1000 samples are 12 raw frames, then 6, then 3; 13 raw
// frames would give 7, then 4.
int32_t expected_encoder_frames(const MoonshineStreamingHParams &hp, int64_t samples) {
  if (hp.frame_len <= 0 || samples <= 0) return 0;
  const int64_t n = samples / hp.frame_len;
  return static_cast<int32_t>(((n + 1) / 2 + 1) / 2);
}

// Returns at the first key that cannot be read, so hp may be partly filled after an error and
// should not be used then.
int load_hparams(const gguf_context *g, MoonshineStreamingHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const struct {
    const char *name;
    int32_t *out;
  } enc[] = {{"encoder.n_layers", &hp.enc_n_layers}, {"encoder.d_model", &hp.enc_d_model},
             {"encoder.n_heads", &hp.enc_n_heads}};
  for (const auto &k : enc)
    if (int st = gguf_require_u32(g, key(k.name).c_str(), kOwner, *k.out)) return st;
  // Falls back to the head count, so encoder.n_heads has to be read before this line; the
  // decoder's counterpart below depends on its own head count in the same way.
  if (int st = read_optional_u32(g, kOwner, key("encoder.n_kv_heads"), hp.enc_n_heads, hp.enc_n_kv_heads)) return st;
  if (int st = gguf_require_u32(g, key("encoder.head_dim").c_str(), kOwner, hp.enc_head_dim)) return st;
  if (int st = gguf_require_u32(g, key("encoder.ffn_dim").c_str(), kOwner, hp.enc_ffn_dim)) return st;
  if (int st = gguf_require_string(g, key("encoder.activation").c_str(), kOwner, hp.enc_activation)) return st;
  if (int st = gguf_require_f32(g, key("encoder.frame_ms").c_str(), kOwner, hp.frame_ms)) return st;
  if (int st = gguf_require_u32(g, key("encoder.frame_len").c_str(), kOwner, hp.frame_len)) return st;
  // Only read here; the length is compared with the layer count once all values are in.
  if (int st = read_u32_array(g, kOwner, key("encoder.sliding_windows"), hp.sliding_windows)) return st;
  const struct {
    const char *name;
    int32_t *out;
  } dec[] = {{"decoder.n_layers", &hp.dec_n_layers}, {"decoder.d_model", &hp.dec_d_model},
             {"decoder.n_heads", &hp.dec_n_heads}};
  for (const auto &k : dec)
    if (int st = gguf_require_u32(g, key(k.name).c_str(), kOwner, *k.out)) return st;
  if (int st = read_optional_u32(g, kOwner, key("decoder.n_kv_heads"), hp.dec_n_heads, hp.dec_n_kv_heads)) return st;
  const struct {
    const char *name;
    int32_t *out;
  } dec2[] = {{"decoder.head_dim", &hp.dec_head_dim}, {"decoder.ffn_dim", &hp.dec_ffn_dim}};
  for (const auto &k : dec2)
    if (int st = gguf_require_u32(g, key(k.name).c_str(), kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, key("decoder.activation").c_str(), kOwner, hp.dec_activation)) return st;
  const struct {
    const char *name;
    int32_t *out;
  } required[] = {{"decoder.vocab_size", &hp.vocab_size},
                  {"decoder.max_position_embeddings", &hp.max_position_embeddings}};
  for (const auto &k : required)
    if (int st = gguf_require_u32(g, key(k.name).c_str(), kOwner, *k.out)) return st;
  if (int st = gguf_optional_bool(g, key("decoder.tie_word_embeddings").c_str(), kOwner, false, hp.tie_word_embeddings))
    return st;
  const struct {
    const char *name;
    int32_t *out;
  } ids[] = {{"bos_token_id", &hp.bos_id},
             {"eos_token_id", &hp.eos_id},
             {"pad_token_id", &hp.pad_id},
             {"decoder_start_token_id", &hp.decoder_start_id}};
  for (const auto &k : ids)
    if (int st = gguf_require_u32(g, key(k.name).c_str(), kOwner, *k.out)) return st;
  // A file without this key gets 0.8, which rotary_dims multiplies with the decoder head width.
  if (int st = read_optional_f32(g, kOwner, key("partial_rotary_factor"), 0.8f, hp.partial_rotary_factor)) return st;
  if (int st = read_optional_f32(g, kOwner, key("rope_theta"), 10000.0f, hp.rope_theta)) return st;
  if (int st = gguf_optional_bool(g, key("attention_bias").c_str(), kOwner, false, hp.attention_bias)) return st;
  // Absent means 0, which padded_head_dim takes as no padding.
  if (int st = read_optional_u32(g, kOwner, key("pad_head_dim_to_multiple_of"), 0, hp.pad_head_dim_to_multiple_of))
    return st;
  if (int st = read_optional_f32(g, kOwner, key("cmvn_eps"), 1e-6f, hp.cmvn_eps)) return st;
  // Defaults to the encoder width read above, so an absent key satisfies the later comparison.
  if (int st = read_optional_u32(g, kOwner, key("encoder_hidden_size"), hp.enc_d_model, hp.encoder_hidden_size))
    return st;
  if (int st = gguf_optional_bool(g, key("adapter_has_proj").c_str(), kOwner, false, hp.adapter_has_proj)) return st;
  if (int st = gguf_require_string(g, "stt.frontend.type", kOwner, hp.frontend_type)) return st;
  if (int st = gguf_require_u32(g, "stt.frontend.sample_rate", kOwner, hp.sample_rate)) return st;
  // Streaming is the only capability assumed when the file does not mention it.
  const struct {
    const char *name;
    bool def;
    bool *out;
  } caps[] = {{"stt.capability.lang_detect", false, &hp.cap_lang_detect},
              {"stt.capability.translate", false, &hp.cap_translate},
              {"stt.capability.timestamps", false, &hp.cap_timestamps},
              {"stt.capability.streaming", true, &hp.cap_streaming}};
  for (const auto &c : caps)
    if (int st = gguf_optional_bool(g, c.name, kOwner, c.def, *c.out)) return st;
  // The order matters: check_usable reads two window entries per layer, and only the file rules
  // establish that they exist.
  if (int st = check_file_rules(hp)) return st;
  return check_usable(hp);
}

// Shapes are in ggml order, fastest dimension first, so a projection from E to D is {E, D}. A is
// the encoder's width over all heads, which may be smaller than E.
int load_tensors(ggml_context *ctx, const MoonshineStreamingHParams &hp, MoonshineStreamingWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::vector<ggml_type> &kF32 = enc_dec::kF32Types, &kF32F16 = enc_dec::kF32F16Types,
                               &kMatrix = enc_dec::kMatrixTypes;
  const int64_t E = hp.enc_d_model, A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim, Fe = hp.enc_ffn_dim;
  const int64_t D = hp.dec_d_model, Fd = hp.dec_ffn_dim, V = hp.vocab_size, P = hp.max_position_embeddings;
  enc_dec::TensorBinder bind{ctx, kOwner};
  bind(w.log_k, "enc.embedder.comp.log_k", kF32, {1});
  // One row of weights spans a whole raw frame, so frame_len fixes the input width of the
  // embedding.
  bind(w.linear_w, "enc.embedder.linear.weight", kMatrix, {hp.frame_len, E});
  // The width 5 belongs with the 4 padding frames in causal_conv; changing one alone would break
  // causality or the frame count. The channels go from E to 2E here and back to E in the second
  // kernel.
  bind(w.conv1_w, "enc.embedder.conv1.weight", kF32F16, {5, E, 2 * E});
  bind(w.conv1_b, "enc.embedder.conv1.bias", kF32, {2 * E});
  bind(w.conv2_w, "enc.embedder.conv2.weight", kF32F16, {5, 2 * E, E});
  bind(w.conv2_b, "enc.embedder.conv2.bias", kF32, {E});
  bind(w.enc_final_norm_w, "enc.final_norm.weight", kF32, {E});
  moonshine::bind_encoder_layers(bind, hp.enc_n_layers, E, A, Fe, w.enc_layers);
  // Has P rows, so P is also the largest number of encoder frames that can be given a position.
  bind(w.adapter_pos_emb, "adapter.pos_emb.weight", kMatrix, {E, P});
  // Cleared first because the adapter tests this pointer: null means that the frames go to the
  // decoder at their own width.
  w.adapter_proj = nullptr;
  if (hp.adapter_has_proj) bind(w.adapter_proj, "adapter.proj.weight", kMatrix, {E, D});
  bind(w.token_embedding, "dec.token_embd.weight", kMatrix, {D, V});
  bind(w.dec_final_norm_w, "dec.final_norm.weight", kF32, {D});
  bind(w.lm_head, "dec.lm_head.weight", kMatrix, {D, V});
  moonshine::bind_decoder_layers(bind, hp.dec_n_layers, D, Fd, w.dec_layers);
  // The binds above are not tested one by one; their combined result is read once here.
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// Also runs on a model whose load stopped halfway, hence the null test. The weight storage is
// released before the device plan it was loaded with is cleared.
MoonshineStreamingModel::~MoonshineStreamingModel() {
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  weight_ctx = nullptr;
  load_common::free_weight_storage(storage);
  plan.clear();
}

// Decided by the two numbers alone: the model is ignored, and both have to match.
bool accepts_ext(const sonaro_model *, int32_t context, uint32_t tag) {
  return context == 1 && tag == SONARO_EXT_TAG_MOONSHINE_STREAMING;
}

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new MoonshineStreamingModel;
  *out = m;  // the caller frees it when a step fails
  // These values are set before the file is read, so that read_capability_flags works on filled-in
  // defaults. The sample rate is the only one load_hparams accepts.
  m->arch = &kMoonshineStreamingOps;
  m->variant = file.variant.empty() ? "moonshine-streaming" : file.variant;
  m->caps.sample_rate = 16000;
  m->caps.translate = 0;
  m->caps.timestamps = 0;
  m->caps.streaming = 1;
  m->features = 1ull << 3;
  gguf_context *g = file.gguf;
  if (read_capability_flags(g, &m->caps) != 0) return SONARO_ERR_GGUF_LOAD;
  if (read_model_languages(g, m) != 0) return SONARO_ERR_GGUF_LOAD;
  // The tokenizer is loaded before the hyperparameters, and its piece count is then compared with
  // the vocabulary size.
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  MoonshineStreamingHParams &hp = m->hparams;
  if (int st = load_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // Token ids index both the pieces and the decoder's output, so the two sizes have to be the same
  // or some ids would have no text or no score.
  if (static_cast<int64_t>(m->tok.pieces.size()) != hp.vocab_size)
    return static_cast<sonaro_status>(
        load_fail("moonshine_streaming: tokenizer vocab (%zu) != decoder.vocab_size (%d)", m->tok.pieces.size(),
                  hp.vocab_size));
  const int64_t P = hp.max_position_embeddings, frame_len = hp.frame_len;
  // P encoder frames of 4 * frame_len samples at 16 samples per millisecond last P * frame_len / 4
  // ms. With P = 4096 and frame_len = 80 that is 81920 ms. The bound of 250 ms per position takes
  // over only for frames of more than 1000 samples.
  m->caps.max_audio_ms = P > 0 && frame_len > 0 ? std::min<int64_t>(250 * P, P * frame_len / 4) : 0;
  m->weight_ctx = open_weight_context(file, kOwner);
  if (m->weight_ctx == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Names, types and shapes are checked before devices are planned and weights loaded, so an
  // unsuitable file fails early.
  if (int st = load_tensors(m->weight_ctx, hp, m->weights)) return static_cast<sonaro_status>(st);
  if (int st = plan_model_devices(params.backend, to_ggml_device(params.device), kOwner, m->plan))
    return static_cast<sonaro_status>(st);
  // Taken from the plan, which the destructor clears, so this pointer should not be used beyond
  // the model's life.
  m->backend = m->plan.primary;
  m->backend_name = ggml_backend_name(m->plan.primary);
  if (int st = load_common::load_model_weights(g, m->weight_ctx, m->plan, file, &params, kOwner, m->storage))
    return static_cast<sonaro_status>(st);
  // Covers everything since the start of the function and is set only when all steps succeed.
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::moonshine_streaming
