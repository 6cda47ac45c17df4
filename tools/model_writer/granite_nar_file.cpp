/*
 * Describes a model file of three parts: an encoder with a character CTC head and an optional BPE
 * head, a projector that brings captured encoder layers to the decoder's width, and a text
 * decoder. build_granite_nar fixes the vocabulary first, because V sizes the embeddings and, in
 * scripted files, can widen the decoder. Without labels the weights are random from the seed; with
 * labels the encoder spells tones and the first decoder block swaps chosen tokens, while the
 * projector stays random. The filterbank and the window come from the granite5 builder.
 */
#include "model_writer/granite_nar_file.h"

#include <algorithm>
#include <stdexcept>

#include "model_writer/granite5_file.h"

namespace parlivo::tools {

// Very small sizes that still fit together: 8 points leave 4 bins for 2 bands, the 3 tokens are
// the two special ones and one piece, and a block of 1 with a downsampling of 1 has one query.
// With prj_layers at 0 the projector keeps its linear layers and norms but has no blocks.
GraniteNarDesc granite_nar_smallest_desc() {
  GraniteNarDesc d;
  d.enc_hidden = 4;
  d.enc_heads = 1;
  d.enc_head_dim = 4;
  d.ff_mult = 1;
  d.conv_kernel = 1;
  d.conv_expansion = 1;
  d.context = 2;
  d.max_pos_emb = 1;
  d.char_classes = 2;
  d.pool_window = 1;
  d.prj_layers = 0;
  d.prj_hidden = 4;
  d.prj_mlp_ratio = 1;
  d.prj_heads = 1;
  d.block_size = 1;
  d.downsample = 1;
  d.dec_hidden = 4;
  d.dec_intermediate = 4;
  d.dec_heads = 1;
  d.dec_kv_heads = 1;
  d.dec_head_dim = 4;
  d.vocab_size = 3;
  d.num_mels = 2;
  d.n_fft = 8;
  d.win_length = 8;
  return d;
}

// Four captured layers of 1024 give the layer projector 4096 inputs, and a block of 15 at a
// downsampling of 5 has 3 queries. The decoder's 4 key-value heads of 128 make 512 columns against
// 2048 for its 16 query heads.
GraniteNarDesc granite_nar_release_desc() {
  GraniteNarDesc d;
  d.enc_layers = 16;
  d.enc_hidden = 1024;
  d.enc_heads = 8;
  d.enc_head_dim = 128;
  d.ff_mult = 4;
  d.conv_kernel = 15;
  d.conv_expansion = 2;
  d.context = 200;
  d.max_pos_emb = 512;
  d.char_classes = 348;
  d.pool_window = 4;
  d.layer_indices = {4, 8, 12, -1};
  d.prj_layers = 2;
  d.prj_hidden = 1024;
  d.prj_mlp_ratio = 4;
  d.prj_heads = 16;
  d.block_size = 15;
  d.downsample = 5;
  d.dec_layers = 40;
  d.dec_hidden = 2048;
  d.dec_intermediate = 4096;
  d.dec_heads = 16;
  d.dec_kv_heads = 4;
  d.dec_head_dim = 128;
  d.max_positions = 4096;
  d.vocab_size = 100352;
  d.num_mels = 80;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  d.embed_type = GGML_TYPE_F16;
  d.weight_scale = 0.3f;
  return d;
}

FileDesc build_granite_nar(const GraniteNarDesc &d) {
  const bool scripted = !d.labels.empty();
  FileDesc f;
  VocabularyBuilder vocab{f, {}};
  vocab.add("<s>", 3);
  vocab.add("</s>", 3);
  if (scripted) {
    // Label j needs band j, hidden unit j and character class j + 1, class 0 being the blank.
    if (static_cast<int>(d.labels.size()) > std::min(d.num_mels, d.enc_hidden) ||
        static_cast<int>(d.labels.size()) + 1 > d.char_classes)
      throw std::invalid_argument("more labels than bands, hidden units or character classes");
    for (const std::string &l : d.labels) vocab.add(l, 1);
    // Both sides of a rewrite need an id, since the decoder tables below look them up.
    for (const auto &[from, to] : d.rewrite)
      for (const std::string &p : {from, to}) vocab.add(p, 1);
  } else {
    // Starts after the two special pieces, so the number in a piece equals its id and the total is
    // vocab_size.
    for (int i = static_cast<int>(f.pieces.size()); i < d.vocab_size; ++i) vocab.add("\xE2\x96\x81w" + std::to_string(i), 1);
  }
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  // One-hot token embeddings need a width of at least the vocabulary.
  const int64_t DH = scripted ? std::max<int64_t>(d.dec_hidden, V) : d.dec_hidden;
  // A negative bpe_classes means one class per token plus a blank, and 0 drops the BPE head. A
  // scripted decoder gets one feed-forward unit per rewrite, and at least one so that no tensor
  // has a zero extent.
  const int64_t D = d.enc_hidden, A = static_cast<int64_t>(d.enc_heads) * d.enc_head_dim,
                C = static_cast<int64_t>(d.enc_hidden) * d.conv_expansion, F = static_cast<int64_t>(d.enc_hidden) * d.ff_mult,
                M = d.num_mels, K = d.conv_kernel, P = 2 * static_cast<int64_t>(d.max_pos_emb) + 1, H = d.prj_hidden,
                VC = d.char_classes, VB = d.bpe_classes < 0 ? V + 1 : d.bpe_classes,
                I = scripted ? std::max<int64_t>(static_cast<int64_t>(d.rewrite.size()), 1) : d.dec_intermediate;
  const int64_t in_dim = 2 * M;
  const int64_t n_cap = d.layer_indices.empty() ? 1 : static_cast<int64_t>(d.layer_indices.size());
  // Queries per block, 15 / 5 = 3 in the release shapes; the max guards against dividing by zero.
  const int64_t qpb = d.block_size / std::max(d.downsample, 1);

  f.set("general.architecture", std::string("granite_speech_nar"));
  f.set("general.languages", std::vector<std::string>{"en"});
  if (!d.variant.empty()) f.set("stt.variant", d.variant);
  f.set("tokenizer.ggml.model", std::string("unigram"));
  f.set("tokenizer.ggml.tokens", f.pieces);
  f.set("tokenizer.ggml.token_type", vocab.types);
  f.set("tokenizer.ggml.bos_token_id", 0u);
  f.set("tokenizer.ggml.eos_token_id", 1u);
  const std::string e = "stt.granite_nar.encoder.";
  const std::pair<const char *, int64_t> encoder[] = {
      {"n_layers", d.enc_layers},     {"hidden", D},
      {"n_heads", d.enc_heads},       {"head_dim", d.enc_head_dim},
      {"input_dim", in_dim},          {"output_dim", VC},
      {"bpe_output_dim", VB},         {"bpe_pool_window", d.pool_window},
      {"bpe_blank_id", d.bpe_blank},  {"self_cond_layer", d.enc_layers / 2},
      {"feedforward_mult", d.ff_mult}, {"conv_kernel_size", K},
      {"conv_expansion", d.conv_expansion}, {"max_pos_emb", d.max_pos_emb},
      {"context_size", d.context},
  };
  for (const auto &[key, value] : encoder) f.set(e + key, static_cast<uint32_t>(value));
  if (!d.layer_indices.empty()) f.set(e + "layer_indices", d.layer_indices);
  const std::string p = "stt.granite_nar.projector.";
  // llm_dim has to be the possibly widened DH and not dec_hidden, or the projector would not match
  // the embeddings.
  const std::pair<const char *, int64_t> projector[] = {
      {"n_layers", d.prj_layers},   {"hidden", H},
      {"mlp_ratio", d.prj_mlp_ratio}, {"n_heads", d.prj_heads},
      {"encoder_dim", D},           {"num_encoder_layers", n_cap},
      {"block_size", d.block_size}, {"downsample_rate", d.downsample},
      {"llm_dim", DH},
  };
  for (const auto &[key, value] : projector) f.set(p + key, static_cast<uint32_t>(value));
  f.set(p + "layernorm_eps", 1e-5f);
  f.set(p + "attn_bias", true);
  f.set(p + "mlp_bias", true);
  f.set("stt.granite_nar.scale_projected_embeddings", true);
  const std::string t = "stt.granite_nar.text.";
  const std::pair<const char *, int64_t> text[] = {
      {"n_layers", d.dec_layers}, {"hidden", DH}, {"intermediate", I}, {"n_heads", d.dec_heads},
      {"n_kv_heads", d.dec_kv_heads}, {"head_dim", d.dec_head_dim},
  };
  for (const auto &[key, value] : text) f.set(t + key, static_cast<uint32_t>(value));
  f.set(t + "hidden_act", std::string("silu"));
  f.set(t + "rms_norm_eps", 1e-5f);
  f.set(t + "rope_theta", 10000.0f);
  f.set(t + "max_position_embeddings", static_cast<uint32_t>(d.max_positions));
  // No output matrix is written: the embedding table also serves as the read-out, which the
  // scripted decoder relies on.
  f.set(t + "tie_word_embeddings", true);
  f.set(t + "vocab_size", static_cast<uint32_t>(V));
  f.set(t + "embedding_multiplier", d.embedding_multiplier);
  f.set(t + "logits_scaling", d.logits_scaling);
  f.set(t + "attention_multiplier", d.attention_multiplier);
  f.set(t + "residual_multiplier", d.residual_multiplier);
  f.set(t + "bos_id", 0u);
  f.set(t + "eos_id", 1u);
  f.set(t + "pad_id", 1u);
  f.set("stt.frontend.type", std::string("logmel"));
  f.set("stt.frontend.sample_rate", 16000u);
  f.set("stt.frontend.num_mels", static_cast<uint32_t>(M));
  f.set("stt.frontend.n_fft", static_cast<uint32_t>(d.n_fft));
  f.set("stt.frontend.win_length", static_cast<uint32_t>(d.win_length));
  f.set("stt.frontend.hop_length", static_cast<uint32_t>(d.hop_length));
  f.set("stt.frontend.window", std::string("hann_periodic"));
  f.set("stt.frontend.normalize", std::string("per_utterance"));
  f.set("stt.frontend.pad_mode", std::string("reflect"));
  f.set("stt.frontend.mel_norm", std::string("htk"));

  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  const ggml_type f32 = GGML_TYPE_F32;
  // Seeded: random matrices and vectors; scripted: zeros, unit norms and the read-outs
  // of the header, written as values.
  auto matrix = [&](const std::string &name, int64_t in, int64_t out) {
    if (scripted) T(name, d.matrix_type, {in, out}, constant(0.0f));
    else T.matrix(name, in, out);
  };
  auto vector = [&](const std::string &name, int64_t n, float offset = 0.0f) {
    if (scripted) T(name, f32, {n}, constant(offset));
    else T.vector(name, n, offset != 0.0f ? 0.2f : 0.1f, offset);
  };
  auto kernel = [&](const std::string &name, std::vector<int64_t> shape) {
    T(name, d.conv_type, std::move(shape), scripted ? constant(0.0f) : T.random(name, 0.5f));
  };
  auto table = [&](const std::string &name, int64_t n_in, int64_t n_out, const std::vector<float> &v) {
    T(name, d.matrix_type, {n_in, n_out}, values(v));
  };
  const int64_t n_labels = static_cast<int64_t>(d.labels.size());
  if (scripted) {
    std::vector<float> w_in(static_cast<size_t>(in_dim * D), 0.0f);
    // Unit j adds band j of the two stacked frames: with 8 bands, unit 1 reads inputs 1 and 9.
    for (int64_t j = 0; j < n_labels; ++j)
      for (int64_t s = 0; s < 2; ++s) w_in[static_cast<size_t>(j * in_dim + s * M + j)] = 1.0f;
    table("enc.input_linear.weight", in_dim, D, w_in);
    vector("enc.input_linear.bias", D);
    std::vector<float> w_ctc(static_cast<size_t>(D * VC), 0.0f), b_ctc(static_cast<size_t>(VC), 0.0f);
    for (int64_t j = 0; j < n_labels; ++j) w_ctc[static_cast<size_t>((j + 1) * D + j)] = 20.0f;
    // The blank wins until a unit is above 1.5, where 20 times the unit passes 30.
    b_ctc[0] = 30.0f;
    table("enc.ctc_proj.weight", D, VC, w_ctc);
    T("enc.ctc_proj.bias", f32, {VC}, values(b_ctc));
  } else {
    matrix("enc.input_linear.weight", in_dim, D);
    vector("enc.input_linear.bias", D);
    matrix("enc.ctc_proj.weight", D, VC);
    vector("enc.ctc_proj.bias", VC);
  }
  // Scripted files zero this path, so class outputs fed back through it change nothing.
  matrix("enc.ctc_bypass.weight", VC, D);
  vector("enc.ctc_bypass.bias", D);
  if (VB > 0) {
    if (scripted) {
      std::vector<float> w_bpe(static_cast<size_t>(D * VB), 0.0f);
      for (int64_t j = 0; j < n_labels; ++j) {
        // With the blank at class 0 the tokens move up by one: the first label, id 2, becomes
        // class 3; otherwise it stays 2.
        const int64_t cls = f.id(d.labels[static_cast<size_t>(j)]) + (d.bpe_blank == 0 ? 1 : 0);
        // A head with fewer classes than the label needs leaves that label out instead of writing
        // past the table.
        if (cls < VB) w_bpe[static_cast<size_t>(cls * D + j)] = 20.0f;
      }
      table("enc.ctc_bpe.weight", D, VB, w_bpe);
      vector("enc.ctc_bpe.bias", VB);
    } else {
      matrix("enc.ctc_bpe.weight", D, VB);
      vector("enc.ctc_bpe.bias", VB);
    }
  }
  for (int b = 0; b < d.enc_layers; ++b) {
    const std::string q = "enc.blocks." + std::to_string(b) + ".";
    auto norm = [&](const std::string &n) {
      vector(q + n + ".weight", D, 1.0f);
      vector(q + n + ".bias", D);
    };
    auto feed_forward = [&](const std::string &n) {
      norm("norm_" + n);
      matrix(q + n + "_up.weight", D, F);
      vector(q + n + "_up.bias", F);
      matrix(q + n + "_down.weight", F, D);
      vector(q + n + "_down.bias", D);
    };
    feed_forward("ff1");
    norm("norm_attn");
    matrix(q + "attn_q.weight", D, A);
    matrix(q + "attn_kv.weight", D, 2 * A);
    matrix(q + "attn_out.weight", A, D);
    vector(q + "attn_out.bias", D);
    if (scripted) T(q + "attn_rel_pos_emb.weight", d.matrix_type, {d.enc_head_dim, P}, constant(0.0f));
    else T(q + "attn_rel_pos_emb.weight", d.matrix_type, {d.enc_head_dim, P}, T.random(q + "rel_pos", 0.5f));
    norm("norm_conv");
    kernel(q + "conv_pointwise1.weight", {1, D, 2 * C});
    vector(q + "conv_pointwise1.bias", 2 * C);
    kernel(q + "conv_depthwise.weight", {K, 1, C});
    // Unit weight and variance with zero bias and mean: the scripted batch norm leaves its input
    // as it is.
    vector(q + "conv_bn.weight", C, 1.0f);
    vector(q + "conv_bn.bias", C);
    vector(q + "conv_bn.running_mean", C);
    vector(q + "conv_bn.running_var", C, 1.0f);
    kernel(q + "conv_pointwise2.weight", {1, C, D});
    vector(q + "conv_pointwise2.bias", D);
    feed_forward("ff2");
    norm("norm_post");
  }
  // The projector stays seeded in scripted files too: the scripted decoder does not
  // read the audio tokens.
  const TensorAdder R{f, d.seed, d.weight_scale, d.matrix_type};
  // The captured layers are joined along the width, hence n_cap x D inputs.
  R.matrix("prj.layer_projector.weight", n_cap * D, H);
  R.vector("prj.layer_projector.bias", H, 0.1f);
  R.vector("prj.out_norm.weight", H, 0.2f, 1.0f);
  R.vector("prj.out_norm.bias", H, 0.1f);
  R.matrix("prj.out_linear.weight", H, DH);
  R.vector("prj.out_linear.bias", DH, 0.1f);
  // One query per output token of a block, and below it one position per frame of the block.
  R("prj.query", d.embed_type, {H, qpb, 1}, R.random("prj.query", 0.5f));
  R("prj.window_positions", d.embed_type, {H, d.block_size, 1}, R.random("prj.window_positions", 0.5f));
  for (int64_t i = 0; i < n_cap; ++i) {
    const std::string q = "prj.layer_norms." + std::to_string(i) + ".";
    R.vector(q + "weight", D, 0.2f, 1.0f);
    R.vector(q + "bias", D, 0.1f);
  }
  for (int b = 0; b < d.prj_layers; ++b) {
    const std::string q = "prj.blocks." + std::to_string(b) + ".";
    R.vector(q + "norm_attn.weight", H, 0.2f, 1.0f);
    R.vector(q + "norm_attn.bias", H, 0.1f);
    for (const char *n : {"q", "k", "v", "o"}) {
      R.matrix(q + "cross_attn_" + n + ".weight", H, H);
      R.vector(q + "cross_attn_" + n + ".bias", H, 0.1f);
    }
    R.vector(q + "norm_ffn.weight", H, 0.2f, 1.0f);
    R.vector(q + "norm_ffn.bias", H, 0.1f);
    R.matrix(q + "ffn_fc1.weight", H, H * d.prj_mlp_ratio);
    R.vector(q + "ffn_fc1.bias", H * d.prj_mlp_ratio, 0.1f);
    R.matrix(q + "ffn_fc2.weight", H * d.prj_mlp_ratio, H);
    R.vector(q + "ffn_fc2.bias", H, 0.1f);
  }
  const int64_t QW = static_cast<int64_t>(d.dec_heads) * d.dec_head_dim,
                KW = static_cast<int64_t>(d.dec_kv_heads) * d.dec_head_dim;
  if (scripted) {
    std::vector<float> embd(static_cast<size_t>(DH * V), 0.0f);
    // Token u becomes unit vector u, so the tied read-out scores a token by its own component
    // alone; a width above V leaves the rest at zero.
    for (int64_t u = 0; u < V; ++u) embd[static_cast<size_t>(u * DH + u)] = 1.0f;
    table("dec.token_embd.weight", DH, V, embd);
  } else {
    matrix("dec.token_embd.weight", DH, V);
  }
  // Scripted feed-forward: unit i opens on token `from` only, and its output moves the
  // embedding from `from` to twice `to` less `from` (so `to` wins the read-out).
  const float gate_scale = 4.0f;
  // Traced for token `from`: its embedding is embedding_multiplier at one place, and the RMS norm
  // turns that into sqrt(DH). The gate gives 4 sqrt(DH), which SiLU leaves nearly unchanged, and
  // up gives sqrt(DH), so the product is 4 DH. Times down_scale and residual_multiplier this is 2
  // x embedding_multiplier: `to` ends at twice the multiplier and `from` at minus it. Without the
  // division by DH the step would grow with the width.
  const float down_scale = 2.0f * d.embedding_multiplier /
                           (d.residual_multiplier * gate_scale * static_cast<float>(DH));
  for (int b = 0; b < d.dec_layers; ++b) {
    const std::string q = "dec.blocks." + std::to_string(b) + ".";
    vector(q + "norm_attn.weight", DH, 1.0f);
    vector(q + "norm_ffn.weight", DH, 1.0f);
    // In a scripted file the attention matrices are zero, so a token's result does not depend on
    // its neighbours.
    matrix(q + "attn.q.weight", DH, QW);
    matrix(q + "attn.k.weight", DH, KW);
    matrix(q + "attn.v.weight", DH, KW);
    matrix(q + "attn.o.weight", QW, DH);
    if (scripted) {
      std::vector<float> gate(static_cast<size_t>(DH * I), 0.0f), up = gate, down(static_cast<size_t>(I * DH), 0.0f);
      // Later blocks get zero tables and pass their input on. Rewriting there again would also
      // change a `to` that is the `from` of another pair.
      if (b == 0)
        for (size_t i = 0; i < d.rewrite.size(); ++i) {
          const int64_t from = f.id(d.rewrite[i].first), to = f.id(d.rewrite[i].second);
          gate[i * DH + from] = gate_scale;
          up[i * DH + from] = 1.0f;
          // Adding here and subtracting below lets a pair with equal sides cancel to zero, which
          // leaves the token as it is.
          down[to * I + i] += down_scale;
          down[from * I + i] -= down_scale;
        }
      table(q + "ffn.gate.weight", DH, I, gate);
      table(q + "ffn.up.weight", DH, I, up);
      table(q + "ffn.down.weight", I, DH, down);
    } else {
      matrix(q + "ffn.gate.weight", DH, I);
      matrix(q + "ffn.up.weight", DH, I);
      matrix(q + "ffn.down.weight", I, DH);
    }
  }
  vector("dec.output_norm.weight", DH, 1.0f);
  // The tables can be left out; the keys above that describe the front end are written either way.
  if (d.frontend_tables) {
    T("frontend.mel_filterbank", f32, {d.n_fft / 2 + 1, M}, values(rectangular_filterbank(d.n_fft, d.num_mels)));
    T("frontend.window", f32, {d.win_length}, values(periodic_hann(d.win_length)));
  }
  return f;
}

}  // namespace parlivo::tools
