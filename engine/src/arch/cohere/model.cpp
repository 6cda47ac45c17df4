/*
 * Loads a cohere model from a GGUF file and owns what it allocates. Loading runs in a fixed order:
 * capabilities and tokenizer, hyperparameters, front-end, weights, then two rewrites of the
 * encoder weights. Later steps rely on values checked earlier, such as the vocabulary size that
 * the embedding matrix is measured against. A failed step returns at once and leaves a partly
 * filled model, which the destructor can release.
 */
#include "arch/cohere/model.h"

#include <string>
#include <vector>

#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "core/teardown.h"
#include "gguf/readers.h"

namespace sonaro::cohere {

namespace {

constexpr const char *kOwner = "cohere";

using enc_dec::is_pow2;
using enc_dec::kF32Types;
using enc_dec::kMatrixTypes;
using enc_dec::load_fail;

}  // namespace

// Reads the keys first and checks the values afterwards, returning the first failure. On an error
// hp may be partly filled, so it must not be used.
int load_hparams(const gguf_context *g, CohereHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (int st = enc_dec::read_encoder_keys(g, "stt.cohere.", kOwner, true, hp)) return st;
  struct U32Key {
    const char *key;
    int32_t *out;
  };
  // Pairs each required key with the field it fills, so a new integer setting needs one more row
  // here and, if it must be positive, a term in the check below.
  const U32Key dec[] = {
      {"stt.cohere.decoder.n_layers", &hp.dec_n_layers},
      {"stt.cohere.decoder.hidden_size", &hp.hidden_size},
      {"stt.cohere.decoder.n_heads", &hp.dec_n_heads},
      {"stt.cohere.decoder.inner_size", &hp.inner_size},
      {"stt.cohere.decoder.max_seq_len", &hp.max_seq_len},
  };
  for (const U32Key &k : dec)
    if (int st = gguf_require_u32(g, k.key, kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, "stt.cohere.decoder.activation", kOwner, hp.activation)) return st;
  if (int st = gguf_require_u32(g, "stt.cohere.decoder_start_token_id", kOwner, hp.decoder_start_token_id)) return st;
  if (int st = gguf_optional_bool(g, "stt.cohere.head.log_softmax", kOwner, true, hp.log_softmax)) return st;
  if (int st = gguf_optional_bool(g, "stt.cohere.head.tied_weights", kOwner, true, hp.tied_weights)) return st;
  if (int st = enc_dec::read_frontend_keys(g, kOwner, hp)) return st;

  if (int st = enc_dec::check_encoder_keys(kOwner, hp)) return st;
  if (hp.dec_n_layers <= 0 || hp.hidden_size <= 0 || hp.dec_n_heads <= 0 || hp.inner_size <= 0 || hp.max_seq_len <= 0)
    return load_fail("cohere: decoder hparams must be positive");
  // The heads split the hidden size evenly: 1024 over 8 heads gives 128 each, while 1000 over 16
  // is refused. The remainder is defined because the check above has ruled out zero heads.
  if (hp.hidden_size % hp.dec_n_heads != 0)
    return load_fail("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.hidden_size, hp.dec_n_heads);
  if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish")
    return load_fail("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                     hp.activation.c_str());
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
    return load_fail("cohere: frontend dimensions must be positive");
  if (int st = enc_dec::check_sample_rate(kOwner, hp)) return st;
  // The window must fit in the transform: 400 samples in an n_fft of 512 pass, 600 do not.
  if (hp.win_length > hp.n_fft)
    return load_fail("cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  // Written as a negated condition so that a NaN bound is refused as well: comparisons with NaN
  // are false, and the negation turns that into a failure.
  if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
    return load_fail("cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                     static_cast<double>(hp.f_max));
  if (hp.frontend_type != "mel")
    return load_fail("cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann")
    return load_fail("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
  if (hp.normalize != "per_feature")
    return load_fail("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                     hp.normalize.c_str());
  if (!is_pow2(hp.n_fft)) return load_fail("cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
    return load_fail("cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                     hp.pad_mode.c_str());
  return 0;
}

// Finds the tensors by name and checks their type and shape against hp, which must already hold
// the tokenizer's vocabulary size. The pointers stored in w refer to tensors of ctx and do not own
// them.
int load_tensors(ggml_context *ctx, const CohereHParams &hp, CohereWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const int64_t D = hp.enc_d_model, Dd = hp.hidden_size, Fd = hp.inner_size, P = hp.max_seq_len;
  enc_dec::TensorBinder bind{ctx, kOwner};
  enc_dec::bind_encoder(bind, hp, hp.num_mels, w);
  bind(w.proj_w, "enc_dec_proj.weight", kMatrixTypes, {D, Dd});
  bind(w.proj_b, "enc_dec_proj.bias", kF32Types, {Dd});
  if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
  // Looked up by hand rather than through bind, which wants an exact shape: the row count is not
  // known until the tensor has been read.
  w.token_embedding = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (w.token_embedding == nullptr) return load_fail("cohere: missing tensor \"dec.embed.token.weight\"");
  if (w.token_embedding->ne[0] != Dd)
    return load_fail("cohere: dec.embed.token.weight ne[0]=%lld, expected %lld", (long long)w.token_embedding->ne[0],
                     (long long)Dd);
  // The matrix is both the embedding (rows gathered by token id) and the output head
  // (a matrix product): a plain matrix of a weight type, one row per tokenizer piece.
  bool matrix_type = false;
  for (ggml_type t : kMatrixTypes) matrix_type = matrix_type || w.token_embedding->type == t;
  if (!matrix_type || w.token_embedding->ne[2] != 1 || w.token_embedding->ne[3] != 1)
    return load_fail(
        "cohere: dec.embed.token.weight must be a 2-D matrix of a weight type (got %s [%lld,%lld,%lld,%lld])",
        ggml_type_name(w.token_embedding->type), (long long)w.token_embedding->ne[0],
        (long long)w.token_embedding->ne[1], (long long)w.token_embedding->ne[2], (long long)w.token_embedding->ne[3]);
  // Prompt pieces are looked up in the tokenizer and gathered from the matrix, so it
  // needs a row for every piece; rows beyond them only widen the head.
  const int64_t V = w.token_embedding->ne[1];
  if (V < hp.vocab_size)
    return load_fail("cohere: dec.embed.token.weight has %lld rows but the tokenizer has %d pieces", (long long)V,
                     hp.vocab_size);
  // One row per decoder position, so max_seq_len is also the furthest position this table covers.
  bind(w.pos_enc, "dec.embed.pos_enc", kF32Types, {Dd, P});
  bind(w.embed_norm_w, "dec.embed.norm.weight", kF32Types, {Dd});
  bind(w.embed_norm_b, "dec.embed.norm.bias", kF32Types, {Dd});
  w.layers.clear();  // grown as the file's tensors back each layer
  // Testing bind.ok ends the loop after the first layer that fails to bind, so a huge layer count
  // in the file does not keep growing the vector.
  for (int32_t i = 0; i < hp.dec_n_layers && bind.ok; ++i) {
    // The reference is good for this iteration only, as the next emplace_back may move the
    // elements.
    DecoderBlockWeights &l = w.layers.emplace_back();
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    auto norm = [&](ggml_tensor *&wt, ggml_tensor *&b, const char *name) {
      bind(wt, p + name + ".weight", kF32Types, {Dd});
      bind(b, p + name + ".bias", kF32Types, {Dd});
    };
    // Shapes follow ggml's order, with the input size first. For a hidden size of 1024 and an
    // inner size of 4096, ff.dense_in is {1024, 4096} with a bias of 4096, and ff.dense_out is the
    // reverse.
    auto dense = [&](ggml_tensor *&wt, ggml_tensor *&b, const std::string &name, int64_t in, int64_t out) {
      bind(wt, p + name + ".weight", kMatrixTypes, {in, out});
      bind(b, p + name + ".bias", kF32Types, {out});
    };
    norm(l.norm1_w, l.norm1_b, "norm_self");
    dense(l.self_q_w, l.self_q_b, "self_attn.q", Dd, Dd);
    dense(l.self_k_w, l.self_k_b, "self_attn.k", Dd, Dd);
    dense(l.self_v_w, l.self_v_b, "self_attn.v", Dd, Dd);
    dense(l.self_o_w, l.self_o_b, "self_attn.out", Dd, Dd);
    norm(l.norm2_w, l.norm2_b, "norm_cross");
    dense(l.cross_q_w, l.cross_q_b, "cross_attn.q", Dd, Dd);
    dense(l.cross_k_w, l.cross_k_b, "cross_attn.k", Dd, Dd);
    dense(l.cross_v_w, l.cross_v_b, "cross_attn.v", Dd, Dd);
    dense(l.cross_o_w, l.cross_o_b, "cross_attn.out", Dd, Dd);
    norm(l.norm3_w, l.norm3_b, "norm_ff");
    dense(l.ffn_up_w, l.ffn_up_b, "ff.dense_in", Dd, Fd);
    dense(l.ffn_down_w, l.ffn_down_b, "ff.dense_out", Fd, Dd);
  }
  bind(w.final_norm_w, "dec.final_norm.weight", kF32Types, {Dd});
  bind(w.final_norm_b, "dec.final_norm.bias", kF32Types, {Dd});
  // Sized by the matrix rows, not the tokenizer, because the head yields one score per row: 16400
  // rows for 16384 pieces need a bias of 16400.
  bind(w.head_b, "head.bias", kF32Types, {V});
  // The binds after the loop run even if a layer failed, so the outcome is read from bind.ok once,
  // here.
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

CohereModel::CohereModel() = default;

// Must cope with a load that stopped at any step, hence the null tests on the contexts. The
// buffers are freed before plan.clear(), since they were allocated on the plan's backends.
CohereModel::~CohereModel() {
  if (qbias_ctx != nullptr) ggml_free(qbias_ctx);
  free_buffer_contained(qbias_buffer);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  free_buffer_contained(bn_buffer);
  if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
  free_buffer_contained(promoted_buffer);
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  load_common::free_weight_storage(storage);
  plan.clear();
  frontend.reset();
}

// Adds the query bias to both position biases ahead of time. Attention uses the query as (Wx + b)
// + u and (Wx + b) + v, so Wx + (b + u) and Wx + (b + v) give the same result with one addition
// less. With b = 0.5, u = 0.25 and v = -1 the stored values are 0.75 and -0.5. It must run once
// per model, as it clears the bias it reads.
int fuse_query_bias(CohereModel &m) {
  std::vector<EncoderBlockWeights> &blocks = m.weights.blocks;
  const size_t n = blocks.size();
  if (n == 0) return 0;
  // Room for two tensor headers per block plus a little slack. The last field is no_alloc: the
  // data goes into a backend buffer, not into this context.
  ggml_init_params ip{2 * n * ggml_tensor_overhead() + 256, nullptr, true};
  m.qbias_ctx = ggml_init(ip);
  if (m.qbias_ctx == nullptr) return SONARO_ERR_OUT_OF_MEMORY;
  std::vector<ggml_tensor *> fused_u(n), fused_v(n);
  for (size_t i = 0; i < n; ++i) {
    // ggml_dup_tensor copies type and shape but not the values, which are written further down.
    fused_u[i] = ggml_dup_tensor(m.qbias_ctx, blocks[i].pos_bias_u);
    fused_v[i] = ggml_dup_tensor(m.qbias_ctx, blocks[i].pos_bias_v);
    ggml_set_name(fused_u[i], ggml_get_name(blocks[i].pos_bias_u));
    ggml_set_name(fused_v[i], ggml_get_name(blocks[i].pos_bias_v));
  }
  // Nothing in the blocks has changed up to here, so a failed allocation leaves the weights as
  // they were loaded; the destructor frees the context.
  m.qbias_buffer = ggml_backend_alloc_ctx_tensors(m.qbias_ctx, m.plan.primary);
  if (m.qbias_buffer == nullptr) return SONARO_ERR_OUT_OF_MEMORY;
  ggml_backend_buffer_set_usage(m.qbias_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  // The bias and both position biases hold d_model values each (checked at binding).
  const size_t D = static_cast<size_t>(m.hparams.enc_d_model);
  // The sums are done in host memory, because the tensors may live on a device that the CPU cannot
  // address directly.
  std::vector<float> b(D), u(D), v(D);
  for (size_t i = 0; i < n; ++i) {
    EncoderBlockWeights &blk = blocks[i];
    ggml_backend_tensor_get(blk.linear_q_b, b.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(blk.pos_bias_u, u.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(blk.pos_bias_v, v.data(), 0, D * sizeof(float));
    for (size_t j = 0; j < D; ++j) {
      u[j] += b[j];
      v[j] += b[j];
    }
    ggml_backend_tensor_set(fused_u[i], u.data(), 0, D * sizeof(float));
    ggml_backend_tensor_set(fused_v[i], v.data(), 0, D * sizeof(float));
    blk.pos_bias_u = fused_u[i];
    blk.pos_bias_v = fused_v[i];
    // With the bias folded into u and v, leaving it in place would add it twice.
    blk.linear_q_b = nullptr;
  }
  engine_log(1, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", n);
  return 0;
}

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new CohereModel;
  *out = m;  // the caller frees it when a step fails
  m->arch = &kCohereOps;
  m->variant = file.variant.empty() ? "cohere-asr" : file.variant;
  // These defaults must precede read_capability_flags, which receives the same struct; set later,
  // they would overwrite what it stored.
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 0;
  m->caps.lang_detect = 0;
  m->caps.streaming = 0;
  m->features = 1ull << 3;
  gguf_context *g = file.gguf;
  if (read_capability_flags(g, &m->caps) != 0) return SONARO_ERR_GGUF_LOAD;
  if (read_model_languages(g, m) != 0) return SONARO_ERR_GGUF_LOAD;
  if (int st = m->tok.load(g)) return static_cast<sonaro_status>(st);
  CohereHParams &hp = m->hparams;
  if (int st = load_hparams(g, hp)) return static_cast<sonaro_status>(st);
  // A nonzero limit worked out from the hyperparameters replaces the one in caps; zero leaves it
  // alone.
  if (int64_t ms = enc_dec::max_audio_ms(hp)) m->caps.max_audio_ms = ms;
  if (hp.max_seq_len > 0 && hp.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
    m->limits.has_decoder_context = true;
    m->limits.audio_limit_fixed = true;
    m->limits.max_n_ctx = hp.max_seq_len;
    m->limits.prompt_tokens_reserved = 10;
    m->limits.output_tokens_reserved = 512;
    // The audio time behind one encoder frame. A subsampling factor of 8, a hop of 160 and 16 kHz
    // give 8 * 160 * 1000 / 16000 = 80 ms. The cast comes first, so the product is not computed in
    // integers.
    m->limits.frame_ms = static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate;
    // One key and one value vector per decoder layer: 8 layers of 1024 make 16384 elements. The
    // 2ll keeps the product in 64 bits.
    m->limits.kv_elements_per_token = 2ll * hp.dec_n_layers * hp.hidden_size;
  }
  // Has to be set before load_weights, because load_tensors compares the embedding's rows with it.
  hp.vocab_size = static_cast<int32_t>(m->tok.pieces.size());
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  if (hp.eos_id < 0)
    return static_cast<sonaro_status>(
        load_fail("cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"));
  // Ids count from zero, so with 100 pieces the highest valid id is 99.
  if (hp.eos_id >= hp.vocab_size)
    return static_cast<sonaro_status>(
        load_fail("cohere: end-of-text id %d is outside the vocabulary of %d", hp.eos_id, hp.vocab_size));
  if (int st = enc_dec::make_mel_frontend(g, file, kOwner, hp, m->frontend)) return static_cast<sonaro_status>(st);

  if (int st = enc_dec::load_weights(file, params, kOwner, *m, load_tensors)) return static_cast<sonaro_status>(st);
  // Needs the weights' values and the primary backend, so it cannot move above load_weights.
  if (int st = fuse_query_bias(*m)) return static_cast<sonaro_status>(st);
  if (int st = enc_dec::promote_pointwise(m->plan, m->weights.blocks, m->storage, kOwner, m->promoted_ctx,
                                          m->promoted_buffer))
    return static_cast<sonaro_status>(st);
  // Set on success alone, and it covers the whole load including the weight rewrites.
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::cohere
