/*
 * Turns a parsed GGUF file into a ready parakeet model: keys become hyperparameters, tensors are
 * bound by name and extents, and the output head's weights are copied to host floats. The order in
 * load matters, since each step reads what an earlier one left in the model: hyperparameters,
 * front-end, weights, prepared convolution kernels, decoder copy, then the embedded diarizer's
 * batch norm and front-end. Tensor binding runs as a callback of the weight loader, and the
 * decoder copy needs the data loaded there. The helpers at the end choose a prompt index, hide tag
 * pieces and tidy text.
 */
#include "arch/parakeet/model.h"
#include "arch/parakeet/stream.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/parakeet/longform.h"
#include "arch/parakeet/multitalker.h"
#include "arch/sortformer/model.h"
#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "core/teardown.h"
#include "frontend/load.h"
#include "gguf/readers.h"
#include "run/host_math.h"

namespace sonaro::parakeet {

namespace {

constexpr const char *kOwner = "parakeet";
const std::vector<ggml_type> &kF32 = enc_dec::kF32Types;
const std::vector<ggml_type> &kConv = enc_dec::kF32F16Types;
const std::vector<ggml_type> &kMatrix = enc_dec::kMatrixTypes;
using enc_dec::load_fail;

// The frequency bins left after three stride-2 stages (one more bin with the causal
// padding of chunked-limited models).
int64_t subsampled_bins(int64_t mels, bool causal) {
  // Without causal padding 80 mels go to 39, 19, 9 and end as 10 bins; with it they go to 40, 20,
  // 10 and end as 11.
  const int64_t c = causal ? 1 : 0;
  return (c + (c + (mels + c - 1) / 2) / 2) / 2 + 1;
}

// The multi-talker runs take a diarizer frame for an encoder frame (speaker targets,
// masks and kept frames are indexed alike), and their time mapping counts whole
// milliseconds per frame: a diarizer of another frame length, or of one under 1 ms,
// cannot serve this model.
int check_diarizer_frame(const ParakeetHParams &hp, const sortformer::SortformerHParams &d) {
  // A factor below 1 counts as eightfold subsampling.
  const int64_t sub = hp.subsampling_factor < 1 ? 8 : hp.subsampling_factor;
  const int64_t enc_hop = sub * hp.hop_length;
  // The two frame lengths are compared by cross-multiplying hop and rate in 64 bits, so no
  // division can round a difference away. A hop of 160 with factor 8 gives 1280 samples, which
  // matches a diarizer hop of 1280 at the same rate.
  if (hp.sample_rate < 1 || static_cast<int64_t>(d.frame_hop) * hp.sample_rate != enc_hop * d.sample_rate)
    return load_fail("parakeet: the embedded diarizer's frame (%d samples at %d Hz) differs from the encoder frame "
                     "(%lld samples at %d Hz)",
                     d.frame_hop, d.sample_rate, static_cast<long long>(enc_hop), hp.sample_rate);
  // The offline multi-talker pass divides times by the frame length cut to whole milliseconds, and
  // below 1 ms that divisor would be 0. A frame of 1280 samples at 16000 Hz gives 80.
  if (static_cast<int64_t>(d.frame_hop) * 1000 < d.sample_rate)
    return load_fail("parakeet: the embedded diarizer's frame (%d samples at %d Hz) is shorter than 1 ms", d.frame_hop,
                     d.sample_rate);
  return 0;
}

}  // namespace

// Extents are given in ggml order, the fastest-varying first, so {Hp, Vp} means Vp rows of Hp
// floats. Failures gather in bind.ok, which the loops test before going on and the last line turns
// into the return code. hp is not const because the CTC class count is known only from its tensor.
int bind_weights(ggml_context *ctx, ParakeetHParams &hp, ParakeetWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const int64_t D = hp.enc_d_model;
  enc_dec::TensorBinder bind{ctx, kOwner};
  enc_dec::EncoderDims dims{D, hp.enc_n_heads, hp.enc_d_ff, hp.conv_kernel, hp.subsampling_channels, hp.num_mels,
                            hp.subsampling_factor, hp.enc_n_layers};
  // The causal padding adds a bin, so the style has to be known before the subsampling tensors are
  // bound.
  dims.freq_bins = subsampled_bins(hp.num_mels, hp.att_context_style == kStyleChunkedLimited);
  dims.biases = hp.use_bias;
  dims.batch_norm = hp.conv_norm_type == 0;
  enc_dec::bind_encoder_blocks(bind, dims, w.pre, w.blocks);
  if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
  if (hp.head_kind == kHeadCtc) {
    ggml_tensor *t = ggml_get_tensor(ctx, "head.ctc.weight");
    if (t == nullptr) return load_fail("parakeet: missing tensor \"head.ctc.weight\"");
    // The class count is the output extent of a kernel of width 1, {1, D, V1}. It is read from the
    // tensor itself before the binder checks the other extents against the configuration.
    const int64_t V1 = t->ne[2];
    // The head needs the blank and at least one token, and the count has to fit the int32_t field
    // it is stored in below.
    if (V1 < 2 || V1 > INT32_MAX) return load_fail("parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", (long long)V1);
    bind(w.ctc_w, "head.ctc.weight", kMatrix, {1, D, V1});
    bind(w.ctc_b, "head.ctc.bias", kF32, {V1});
    hp.ctc_classes = static_cast<int32_t>(V1);
  } else {
    const int64_t Hp = hp.predictor_hidden, Vp = hp.predictor_vocab, Hj = hp.joint_hidden, E = hp.num_extra_outputs;
    bind(w.pred_embed, "pred.embed.weight", kMatrix, {Hp, Vp});
    // Cleared first, so that binding into a used record does not append a second set of layers.
    w.lstm.clear();
    for (int32_t i = 0; i < hp.predictor_n_layers && bind.ok; ++i) {
      LstmLayerWeights &l = w.lstm.emplace_back();
      const std::string p = "pred.lstm." + std::to_string(i) + ".";
      // The four gates of a layer are stacked in one matrix: a width of 640 gives 2560 rows of 640
      // floats, with 2560 biases.
      bind(l.wx, p + "Wx", kMatrix, {Hp, 4 * Hp});
      bind(l.wh, p + "Wh", kMatrix, {Hp, 4 * Hp});
      bind(l.bias, p + "bias", kF32, {4 * Hp});
    }
    bind(w.joint_enc_w, "joint.enc.weight", kMatrix, {D, Hj});
    bind(w.joint_enc_b, "joint.enc.bias", kF32, {Hj});
    bind(w.joint_pred_w, "joint.pred.weight", kMatrix, {Hp, Hj});
    bind(w.joint_pred_b, "joint.pred.bias", kF32, {Hj});
    // The joint scores the vocabulary, blank included, and the extra outputs in one row: a
    // vocabulary of 1025 with 5 extra outputs makes 1030.
    bind(w.joint_out_w, "joint.out.weight", kMatrix, {Hj, Vp + E});
    bind(w.joint_out_b, "joint.out.bias", kF32, {Vp + E});
  }
  if (hp.has_prompt) {
    const int64_t P = hp.num_prompts, Hq = hp.prompt_hidden;
    // The adapter's input is an encoder frame's width plus one value per prompt, and its second
    // layer returns to the encoder width, so later stages see frames of unchanged size.
    bind(w.prompt_w0, "prompt.mlp.0.weight", kMatrix, {D + P, Hq});
    bind(w.prompt_b0, "prompt.mlp.0.bias", kF32, {Hq});
    bind(w.prompt_w2, "prompt.mlp.2.weight", kMatrix, {Hq, D});
    bind(w.prompt_b2, "prompt.mlp.2.bias", kF32, {D});
  }
  if (hp.has_spk_kernel) {
    w.spk_kernels.clear();
    for (int32_t L : hp.spk_kernel_layers) {
      if (!bind.ok) break;
      // The record is filled completely before it is copied into the list; it keeps its layer
      // number because the kernels may belong to just some of the encoder layers.
      SpeakerKernelWeights k;
      k.layer = L;
      k.has_bg = hp.add_bg_spk_kernel;
      const std::string s = std::to_string(L);
      bind(k.w0, "enc.spk_kernel." + s + ".0.weight", kMatrix, {D, D});
      bind(k.b0, "enc.spk_kernel." + s + ".0.bias", kF32, {D});
      bind(k.w3, "enc.spk_kernel." + s + ".3.weight", kMatrix, {D, D});
      bind(k.b3, "enc.spk_kernel." + s + ".3.bias", kF32, {D});
      if (k.has_bg) {
        bind(k.bg_w0, "enc.bg_spk_kernel." + s + ".0.weight", kMatrix, {D, D});
        bind(k.bg_b0, "enc.bg_spk_kernel." + s + ".0.bias", kF32, {D});
        bind(k.bg_w3, "enc.bg_spk_kernel." + s + ".3.weight", kMatrix, {D, D});
        bind(k.bg_b3, "enc.bg_spk_kernel." + s + ".3.bias", kF32, {D});
      }
      w.spk_kernels.push_back(k);
    }
  }
  if (hp.has_vad) {
    const int64_t Hv = hp.vad_hidden, Kv = hp.vad_context_kernel;
    // These are one-dimensional convolution kernels, {width, in, out}: widths 1 and Kv, then an
    // output of a single channel, one value per frame.
    bind(w.vad_proj_w, "vad.proj.weight", kConv, {1, D, Hv});
    bind(w.vad_proj_b, "vad.proj.bias", kF32, {Hv});
    bind(w.vad_ctx_w, "vad.ctx.weight", kConv, {Kv, Hv, Hv});
    bind(w.vad_ctx_b, "vad.ctx.bias", kF32, {Hv});
    bind(w.vad_out_w, "vad.out.weight", kConv, {1, Hv, 1});
    bind(w.vad_out_b, "vad.out.bias", kF32, {1});
  }
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

bool read_tensor_to_f32(const ggml_tensor *t, std::vector<float> &out) {
  if (!tensor_to_f32(t, out, "parakeet decoder")) return false;
  // An empty tensor is a failure here, so the decoder never has to deal with a matrix without
  // elements.
  if (out.empty()) {
    engine_log(3, "parakeet decoder: tensor \"%s\" has no elements", t->name);
    return false;
  }
  return true;
}

// Copies just the active head's weights and rechecks their sizes, because the decoder indexes
// plain float vectors that carry no extents. The tensors' data must be loaded by now. A failure
// leaves the record partly filled.
int build_host_decoder_weights(const ParakeetModel &m, HostDecoderWeights &d) {
  const ParakeetHParams &hp = m.hparams;
  const ParakeetWeights &w = m.weights;
  // Starting from a fresh record drops the LSTM layers of an earlier call, since the loop below
  // appends.
  d = HostDecoderWeights{};
  d.kind = hp.head_kind;
  // The host decoder works on its own F32 copies: the originals' pages of the mapped
  // file are not read again.
  auto read = [&m](const ggml_tensor *t, std::vector<float> &out) {
    // The pages are let go only after the copy has succeeded.
    if (!read_tensor_to_f32(t, out)) return false;
    m.storage.release_pages(t);
    return true;
  };
  if (hp.head_kind == kHeadCtc) {
    const int32_t V1 = hp.ctc_classes, D = hp.enc_d_model;
    d.n_classes = V1;
    d.ctc_d = D;
    if (!read(w.ctc_w, d.ctc_w) || !read(w.ctc_b, d.ctc_b)) return SONARO_ERR_GGUF_LOAD;
    if (d.ctc_w.size() != static_cast<size_t>(V1) * D)
      return load_fail("parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", d.ctc_w.size(),
                       static_cast<size_t>(V1) * D);
    if (d.ctc_b.size() != static_cast<size_t>(V1))
      return load_fail("parakeet decoder: head.ctc.bias size %zu != n_classes %d", d.ctc_b.size(), V1);
    // The blank is the last class, so its index is also the number of real tokens: 1025 classes
    // give blank 1024 and tokens 0 to 1023.
    d.blank_id = d.n_tokens = V1 - 1;
    return 0;
  }
  const int32_t H = hp.predictor_hidden, V = hp.predictor_vocab;
  d.H = H;
  d.V = V;
  if (!read(w.pred_embed, d.embed)) return SONARO_ERR_GGUF_LOAD;
  if (d.embed.size() != static_cast<size_t>(V) * H)
    return load_fail("parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu", d.embed.size(),
                     static_cast<size_t>(V) * H);
  // The product is taken in size_t, as are the size checks, so large widths do not overflow 32
  // bits.
  const size_t gates = static_cast<size_t>(4) * H;
  for (size_t i = 0; i < w.lstm.size(); ++i) {
    HostDecoderWeights::Lstm &l = d.lstm.emplace_back();
    if (!read(w.lstm[i].wx, l.wx) || !read(w.lstm[i].wh, l.wh) || !read(w.lstm[i].bias, l.bias))
      return SONARO_ERR_GGUF_LOAD;
    if (l.wx.size() != gates * H || l.wh.size() != gates * H)
      return load_fail("parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", i);
    if (l.bias.size() != gates) return load_fail("parakeet decoder: pred.lstm.%zu bias wrong size", i);
  }
  d.d_enc = hp.enc_d_model;
  d.J = hp.joint_hidden;
  d.n_out = V + hp.num_extra_outputs;
  d.activation = hp.joint_activation;
  if (!read(w.joint_enc_w, d.enc_w) || !read(w.joint_enc_b, d.enc_b) || !read(w.joint_pred_w, d.pred_w) ||
      !read(w.joint_pred_b, d.pred_b) || !read(w.joint_out_b, d.out_b))
    return SONARO_ERR_GGUF_LOAD;
  // This tensor's extents are looked at before it is read, so it needs its own null check.
  // Comparing both extents also catches a transposed matrix, which has the right element count and
  // would pass a check on size alone.
  if (w.joint_out_w == nullptr) return load_fail("parakeet decoder: joint out_w missing");
  if (w.joint_out_w->ne[0] != d.J || w.joint_out_w->ne[1] != d.n_out)
    return load_fail("parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]", (int)w.joint_out_w->ne[0],
                     (int)w.joint_out_w->ne[1], d.J, d.n_out);
  if (!read(w.joint_out_w, d.out_w)) return SONARO_ERR_GGUF_LOAD;
  d.durations = hp.durations;
  d.max_symbols = hp.max_symbols;
  d.symbol_budget_global = hp.symbol_budget_global;
  // The blank is the last vocabulary entry and the extra outputs come after it: with V = 1025 the
  // blank is 1024 and the extra outputs start at index 1025.
  d.blank_id = d.n_tokens = V - 1;
  return 0;
}

void set_capabilities(sonaro_model &m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamps = SONARO_TIMESTAMPS_TOKEN;
  m.caps.translate = 0;
  m.features |= 1ull << 3;
}

ParakeetModel::ParakeetModel() = default;

// Runs for partly loaded models too, so contexts are tested for null. The buffers go before
// plan.clear(), because the plan holds the backends they were allocated on.
ParakeetModel::~ParakeetModel() {
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  free_buffer_contained(bn_buffer);
  if (pw_ctx != nullptr) ggml_free(pw_ctx);
  free_buffer_contained(pw_buffer);
  if (vad_ctx != nullptr) ggml_free(vad_ctx);
  free_buffer_contained(vad_buffer);
  if (diar_bn_ctx != nullptr) ggml_free(diar_bn_ctx);
  free_buffer_contained(diar_bn_buffer);
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  load_common::free_weight_storage(storage);
  plan.clear();
  frontend.reset();
  diar_frontend.reset();
}

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  // The members start out null or empty, so the caller can delete the model after a failure at any
  // step below, and the early returns need no cleanup of their own.
  auto *m = new ParakeetModel;
  *out = m;  // the caller frees it when a step fails
  m->arch = &kParakeetOps;
  m->variant = file.variant.empty() ? "tdt-0.6b-v2" : file.variant;
  // The defaults go in before read_capability_flags is handed the same caps.
  set_capabilities(*m);
  gguf_context *g = file.gguf;
  if (read_capability_flags(g, &m->caps) != 0) return SONARO_ERR_GGUF_LOAD;
  if (read_model_languages(g, m) != 0) return SONARO_ERR_GGUF_LOAD;
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  ParakeetHParams &hp = m->hparams;
  // The front-end, the tensor shapes and the feature bits below all depend on these keys.
  if (int st = read_hparams(g, hp)) return static_cast<sonaro_status>(st);
  if (hp.has_vad) m->features |= 1ull << 2;
  // The capability follows the style; whether a stream can run is decided when it
  // begins (stream.h).
  if (streaming_style(hp)) m->caps.streaming = 1;
  MelFrontendConfig fc = enc_dec::mel_config(hp);  // pad_mode "constant"
  // These fields are set on top of the shared configuration, so the window is this one whatever
  // the file's window key says.
  fc.window = "hann_symmetric";
  fc.normalize = hp.normalize;
  fc.global_log_mel_max = 1.5f;
  if (int st = build_mel_frontend(fc, kOwner, m->frontend)) return static_cast<sonaro_status>(st);
  // An embedded diarizer is bound with parakeet's tensors, so that its data loads
  // with them.
  bool &embedded = m->diarizer_embedded;
  if (gguf_optional_bool(g, "stt.parakeet.diarizer.embedded", kOwner, false, embedded) != 0) return SONARO_ERR_GGUF_LOAD;
  std::string prefix;
  if (embedded) {
    if (gguf_optional_string(g, "stt.parakeet.diarizer.tensor_prefix", kOwner, "sortformer.", prefix) != 0)
      return SONARO_ERR_GGUF_LOAD;
    // The record has to exist before the weights are loaded, as bind_all takes a null pointer to
    // mean that there is no diarizer.
    m->diarizer = std::make_unique<sortformer::DiarizerRecord>();
  }
  // The frame check comes last because load_with_prefix is what fills the diarizer's own
  // hyperparameters.
  auto bind_all = [&](ggml_context *ctx, ParakeetHParams &h, ParakeetWeights &w) -> int {
    if (int st = bind_weights(ctx, h, w)) return st;
    if (!m->diarizer) return 0;
    if (int st = sortformer::load_with_prefix(g, ctx, prefix, *m->diarizer)) return st;
    return check_diarizer_frame(h, m->diarizer->hp);
  };
  if (int st = enc_dec::load_weights(file, params, kOwner, *m, bind_all)) return static_cast<sonaro_status>(st);
  // The diarizer's own tensors are those under its prefix; without one they cannot be
  // told from parakeet's, and none is listed.
  if (m->diarizer && !prefix.empty())
    for (ggml_tensor *t = ggml_get_first_tensor(m->weight_ctx); t != nullptr; t = ggml_get_next_tensor(m->weight_ctx, t))
      if (std::strncmp(ggml_get_name(t), prefix.c_str(), prefix.size()) == 0) m->diarizer_tensors.push_back(t);
  if (int st = enc_dec::prepare_conv_weights(m->plan, m->backend_name.c_str(), m->weights.blocks, m->storage, kOwner,
                                               m->pw_ctx, m->pw_buffer))
    return static_cast<sonaro_status>(st);
  // The scan's projection is a product of loaded weights, so it can be made only once their data
  // is there.
  if (hp.has_vad)
    if (int st = build_vad_scan_weights(*m)) return static_cast<sonaro_status>(st);
  // Comes after the weights are loaded, and before the piece check, which needs the token count
  // set here.
  if (int st = build_host_decoder_weights(*m, m->decoder)) return static_cast<sonaro_status>(st);
  // Every class the head can emit needs a piece to decode to.
  const int64_t pieces = static_cast<int64_t>(m->tok.pieces.size());
  // The blank needs no piece, so 1024 tokens are served by 1024 pieces; a larger tokenizer is
  // accepted.
  if (pieces < m->decoder.n_tokens)
    return static_cast<sonaro_status>(load_fail("parakeet: tokenizer has %lld pieces but the %s head emits %d tokens",
                                                (long long)pieces, hp.head_kind == kHeadCtc ? "CTC" : "transducer",
                                                m->decoder.n_tokens));
  if (m->diarizer) {
    sortformer::DiarizerRecord &d = *m->diarizer;
    if (int st = enc_dec::fuse_batch_norm(d.weights.blocks, d.hp.d_model, m->plan.backends.back(), kOwner,
                                          m->diar_bn_ctx, m->diar_bn_buffer))
      return static_cast<sonaro_status>(st);
    if (int st = build_mel_frontend(sortformer::frontend_config(d.hp), kOwner, m->diar_frontend))
      return static_cast<sonaro_status>(st);
    // Speakers stream where the model streams cache-aware; other models transcribe
    // them offline. Diarization is offered only where the diarizer's chunk (the
    // encoder's attention chunk) exists.
    m->multitalker_streams = hp.att_context_style == kStyleChunkedLimited && hp.head_kind == kHeadRnnt &&
                             stream_refusal(hp, hp.att_context_left, hp.att_context_right).empty();
    // The test requires both front-ends, so it has to follow the building of the diarizer's.
    if (multitalker_available(*m)) m->features |= 1ull << SONARO_FEATURE_DIARIZATION;
  }
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

bool longform_applies(const ParakeetModel &m, int n) {
  // A recording of exactly the limit still takes the ordinary path.
  return m.hparams.has_vad && static_cast<int64_t>(n) > max_segment_samples(longform_config(m.hparams));
}

// Locales and indices are parallel lists. A named language must match a locale exactly: with only
// en-US listed, "en" gives -1 and does not fall back to the automatic prompt.
int prompt_id(const ParakeetHParams &hp, const char *language) {
  if (!hp.has_prompt) return -1;
  if (language != nullptr && language[0] != '\0') {
    for (size_t i = 0; i < hp.prompt_locales.size(); ++i)
      if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
    return -1;
  }
  // Without an automatic prompt the first listed one stands in.
  if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
  return hp.prompt_indices.empty() ? -1 : hp.prompt_indices[0];
}

bool is_hidden_token(const Tokenizer &tok, int id) {
  if (tok.is_special(id)) return true;
  const std::string &p = tok.id_to_piece(id);
  // Seven characters is the shortest tag, as in <en-US>. Testing the length first also keeps
  // front() and back() off an empty piece.
  if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
  const std::string body = p.substr(1, p.size() - 2);
  const size_t dash = body.find('-');
  // The language part has two or three lower-case letters; a piece without a dash, such as <unk>,
  // is hidden only when the tokenizer marks it special.
  if (dash == std::string::npos || dash < 2 || dash > 3) return false;
  for (size_t i = 0; i < dash; ++i)
    if (body[i] < 'a' || body[i] > 'z') return false;
  // For en-US this is 5 - 2 - 1 = 2. Two to four letters pass, so <zh-Hant> is hidden, while
  // <es-419> stays visible because of its digits.
  const size_t tail = body.size() - dash - 1;
  if (tail < 2 || tail > 4) return false;
  for (size_t i = dash + 1; i < body.size(); ++i) {
    const char c = body[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

void clean_text(std::string &text) {
  std::string out;
  out.reserve(text.size());
  // Only the space character is collapsed; tabs and line breaks stay. Two spaces, "a", two spaces,
  // "b" and a space become " a b " here, and "a b" after the trim.
  for (char c : text)
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out.push_back(c);
  const size_t a = out.find_first_not_of(' ');
  // Text that is empty or all spaces ends here, which keeps npos out of the substr below.
  if (a == std::string::npos) {
    text.clear();
    return;
  }
  const size_t b = out.find_last_not_of(' ');
  text = out.substr(a, b - a + 1);
}

}  // namespace sonaro::parakeet
