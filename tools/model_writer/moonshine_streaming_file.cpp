/*
 * Builds a moonshine_streaming FileDesc from a description: vocabulary and keys, then a seeded
 * encoder that works on frames of raw samples, an adapter, and the decoder. Vocabulary and decoder
 * come from the moonshine writer, so scripts follow the same rules and limits there. The encoder
 * and decoder may differ in width; the adapter is where the two meet. The vocabulary has to be
 * added before the decoder, which looks up script pieces in it.
 */
#include "model_writer/moonshine_streaming_file.h"

#include <cmath>

#include "model_writer/moonshine_file.h"

namespace parlivo::tools {

// The result is flat, two numbers per layer, so an explicit list needs twice `enc_layers` entries
// and is returned as it is. Four layers without a list give 3, 2, 2, 0, 4, 3, 3, 2.
std::vector<int32_t> moonshine_streaming_windows(const MoonshineStreamingDesc &d) {
  if (!d.windows.empty()) return d.windows;
  static const int32_t kCycle[][2] = {{3, 2}, {2, 0}, {4, 3}};
  std::vector<int32_t> w;
  for (int l = 0; l < d.enc_layers; ++l) {
    w.push_back(kCycle[l % 3][0]);
    w.push_back(kCycle[l % 3][1]);
  }
  return w;
}

// Encoder and decoder are equally wide, so no adapter projection is needed, and 8 heads of 36 make
// up the full 288. As each code takes two dimensions, the decoder can hold at most 142 script
// pieces besides start and end.
MoonshineStreamingDesc moonshine_streaming_release_desc(int tokens) {
  MoonshineStreamingDesc d;
  d.enc_layers = 6;
  d.dec_layers = 6;
  d.enc_d = d.dec_d = 288;
  d.enc_heads = d.dec_heads = 8;
  d.enc_head_dim = 36;
  d.enc_ff = d.dec_ff = 1152;
  d.frame_len = 80;
  d.max_positions = 448;
  d.windows = {16, 4, 16, 4, 16, 0, 16, 0, 16, 4, 16, 4};
  d.pad_head_multiple = 0;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  d.vocab_size = 32768;
  d.scripted = true;
  for (int i = 0; i < tokens; ++i) d.script.push_back("\xE2\x96\x81w" + std::to_string(i));
  return d;
}

// The window list is given explicitly, one pair for the single layer, because the cycling default
// would start with (3, 2).
MoonshineStreamingDesc moonshine_streaming_smallest_desc() {
  MoonshineStreamingDesc d;
  d.enc_layers = 1;
  d.dec_layers = 1;
  d.enc_d = d.dec_d = 4;
  d.enc_heads = d.dec_heads = 1;
  d.enc_head_dim = 4;
  d.enc_ff = d.dec_ff = 2;
  d.frame_len = 2;
  d.max_positions = 2;
  d.windows = {1, 0};
  d.pad_head_multiple = 0;
  d.partial_rotary = 1.0f;
  d.vocab_size = 8;
  return d;
}

FileDesc build_moonshine_streaming(const MoonshineStreamingDesc &d) {
  FileDesc f;
  // A is the width of all attention heads together. It need not equal E: the query, key and value
  // matrices map E to A and the output matrix maps A back to E.
  const int64_t E = d.enc_d, A = static_cast<int64_t>(d.enc_heads) * d.enc_head_dim, Fe = d.enc_ff;
  const int64_t D = d.dec_d;

  const std::string c = "stt.moonshine_streaming.";
  f.set("general.architecture", std::string("moonshine_streaming"));
  add_moonshine_vocabulary(f, d.extra_pieces, d.script, d.vocab_size);
  const int64_t V = static_cast<int64_t>(f.pieces.size());
  f.set(c + "encoder.n_layers", static_cast<uint32_t>(d.enc_layers));
  f.set(c + "encoder.d_model", static_cast<uint32_t>(E));
  f.set(c + "encoder.n_heads", static_cast<uint32_t>(d.enc_heads));
  f.set(c + "encoder.n_kv_heads", static_cast<uint32_t>(d.enc_heads));
  f.set(c + "encoder.head_dim", static_cast<uint32_t>(d.enc_head_dim));
  f.set(c + "encoder.ffn_dim", static_cast<uint32_t>(Fe));
  f.set(c + "encoder.activation", std::string("gelu"));
  // At 16 kHz a millisecond is 16 samples, so a frame of 80 samples is written as 5 ms.
  f.set(c + "encoder.frame_ms", static_cast<float>(d.frame_len) / 16.0f);
  f.set(c + "encoder.frame_len", static_cast<uint32_t>(d.frame_len));
  f.set(c + "encoder.sliding_windows", moonshine_streaming_windows(d));
  f.set(c + "decoder.n_layers", static_cast<uint32_t>(d.dec_layers));
  f.set(c + "decoder.d_model", static_cast<uint32_t>(D));
  f.set(c + "decoder.n_heads", static_cast<uint32_t>(d.dec_heads));
  f.set(c + "decoder.n_kv_heads", static_cast<uint32_t>(d.dec_heads));
  // Integer division, so `dec_d` should be a multiple of `dec_heads`; the defaults give 48 / 4 =
  // 12.
  f.set(c + "decoder.head_dim", static_cast<uint32_t>(D / d.dec_heads));
  f.set(c + "decoder.ffn_dim", static_cast<uint32_t>(d.dec_ff));
  f.set(c + "decoder.activation", std::string("silu"));
  f.set(c + "decoder.vocab_size", static_cast<uint32_t>(V));
  f.set(c + "decoder.max_position_embeddings", static_cast<uint32_t>(d.max_positions));
  // Must agree with `lm_head` below, which adds the separate output head.
  f.set(c + "decoder.tie_word_embeddings", false);
  f.set(c + "bos_token_id", static_cast<uint32_t>(kMoonshineBosId));
  f.set(c + "eos_token_id", static_cast<uint32_t>(kMoonshineEosId));
  f.set(c + "pad_token_id", static_cast<uint32_t>(kMoonshineEosId));
  f.set(c + "decoder_start_token_id", static_cast<uint32_t>(kMoonshineBosId));
  f.set(c + "partial_rotary_factor", d.partial_rotary);
  f.set(c + "rope_theta", 10000.0f);
  f.set(c + "attention_bias", false);
  f.set(c + "pad_head_dim_to_multiple_of", static_cast<uint32_t>(d.pad_head_multiple));
  f.set(c + "cmvn_eps", 1e-6f);
  f.set(c + "encoder_hidden_size", static_cast<uint32_t>(E));
  f.set(c + "adapter_has_proj", d.adapter_proj);
  f.set("stt.frontend.type", std::string("raw"));
  f.set("stt.frontend.sample_rate", 16000u);

  const TensorAdder T{f, d.seed, d.weight_scale, d.matrix_type};
  // Both convolutions have kernel width 5, so the scale depends only on the input channels. For E
  // = 48 it is 0.9 / sqrt(240), about 0.058, for the first and 0.9 / sqrt(480), about 0.041, for
  // the second.
  auto kernel = [&](const std::string &name, int64_t in, int64_t out) {
    T(name, d.conv_type, {5, in, out}, T.random(name, d.weight_scale * 3.0f / std::sqrt(static_cast<float>(5 * in))));
  };
  T("enc.embedder.comp.log_k", GGML_TYPE_F32, {1}, constant(0.5f));
  // Maps a whole frame of samples to one encoder vector.
  T.matrix("enc.embedder.linear.weight", d.frame_len, E);
  kernel("enc.embedder.conv1.weight", E, 2 * E);
  T.vector("enc.embedder.conv1.bias", 2 * E, 0.05f);
  kernel("enc.embedder.conv2.weight", 2 * E, E);
  T.vector("enc.embedder.conv2.bias", E, 0.05f);
  T.vector("enc.final_norm.weight", E, 0.1f, 1.0f);
  for (int l = 0; l < d.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    T.vector(p + "norm_attn.weight", E, 0.1f, 1.0f);
    for (const char *n : {"q", "k", "v"}) T.matrix(p + "attn." + n + ".weight", E, A);
    T.matrix(p + "attn.out.weight", A, E);
    T.vector(p + "norm_ffn.weight", E, 0.1f, 1.0f);
    T.matrix(p + "ffn.fc1.weight", E, Fe);
    T.vector(p + "ffn.fc1.bias", Fe, 0.05f);
    T.matrix(p + "ffn.fc2.weight", Fe, E);
    T.vector(p + "ffn.fc2.bias", E, 0.05f);
  }
  // Sized by the encoder's width, not the decoder's, because the positions belong in front of the
  // projection, whose input is E wide.
  T("adapter.pos_emb.weight", d.matrix_type, {E, d.max_positions}, T.random("adapter.pos_emb", 0.5f));
  // The same flag sets the adapter_has_proj key, so key and tensor cannot disagree. Without the
  // projection E must equal D, since the decoder's cross-attention matrices take inputs of width
  // D.
  if (d.adapter_proj) T.matrix("adapter.proj.weight", E, D);

  MoonshineDecoderShape dec;
  dec.layers = d.dec_layers;
  dec.d = D;
  dec.ff = d.dec_ff;
  dec.matrix_type = d.matrix_type;
  dec.script = d.script;
  dec.scripted = d.scripted;
  dec.open_end = d.open_end;
  dec.loop_to = d.loop_to;
  dec.lm_head = true;
  add_moonshine_decoder(f, T, dec);
  return f;
}

}  // namespace parlivo::tools
