/*
 * Writes small canary_qwen model files whose tensors come from a fixture, and makes edits that
 * force what such a model says. write_model sets the keys, then the tokenizer, then the tensors,
 * and applies the caller's ModelEdits at each of the three. scripted returns such edits for a
 * decoder that keeps choosing one token. The fixture and the vocabulary are shared between
 * callers, so code here copies a tensor or the piece list before changing it.
 */
#include "indep_model_helper.h"

#include <algorithm>

namespace canary_qwen_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;
using parlivo::test::kTextIfEdited;

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/canary_qwen/fixtures/canary_qwen_indep.fix");
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out = parlivo::test::byte_pieces();
    // A piece's place in the list is its token id, so this order has to agree with kImStart,
    // kImEnd and kEos.
    for (const char *p : {"er", "<|im_start|>", "<|im_end|>", "<|endoftext|>", "user", "assistant"}) out.push_back(p);
    return out;
  }();
  return v;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_text(const std::string &name) { return parlivo::test::fixture_text(fixture(), name); }

ModelEdits scripted(int32_t winner) {
  ModelEdits s;
  for (int i = 0; i < kDecLayers; ++i) {
    for (const char *t : {"attn.o.weight", "ffn.down.weight"}) {
      std::string n = "dec.blocks." + std::to_string(i) + "." + t;
      FixtureArray a = fixture().at(n);
      // Zero output matrices make attention and feed-forward add nothing, so a token's embedding
      // passes through the blocks unchanged.
      std::fill(a.v.begin(), a.v.end(), 0.0f);
      s.tensors[n] = a;
    }
  }
  FixtureArray e = fixture().at("dec.token_embd.weight");  // [H, V]
  const int64_t h = e.ne[0], nv = e.ne[1];
  for (int64_t t = 0; t < nv; ++t) {
    e.v[t * h] = 0.0f;  // nothing but the winner points along the first axis ...
    if (t == '\n' || t == winner) e.v[t * h] = t == winner ? 100.0f : 20.0f;  // ... and the prompt's last piece
  }
  // With its other axes zero, the winner fed back scores 100 * sqrt(h) for itself, 20 * sqrt(h)
  // for the line break and 0 for the rest after the RMS norm, so it wins again.
  for (int64_t k = 1; k < h; ++k) e.v[winner * h + k] = 0.0f;
  s.tensors["dec.token_embd.weight"] = e;
  FixtureArray w = fixture().at("dec.output_norm.weight");
  std::fill(w.v.begin(), w.v.end(), 1.0f);
  s.tensors["dec.output_norm.weight"] = w;
  return s;
}

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  w.set_str("general.architecture", "canary_qwen");
  const std::string c = "stt.canary_qwen.", fe = "stt.frontend.";
  parlivo::test::write_keys(
      w, edits,
      {{"stt.variant", kTextIfEdited}, {c + "encoder.n_layers", 2}, {c + "encoder.d_model", 16},
       {c + "encoder.n_heads", 2}, {c + "encoder.d_ff", 32}, {c + "encoder.conv_kernel", 5},
       {c + "encoder.subsampling_factor", 8}, {c + "encoder.subsampling_channels", 4},
       {c + "encoder.pos_emb_max_len", 5000}, {c + "perception.output_dim", 16}, {c + "perception.audio_locator_id", 0},
       {c + "decoder.n_layers", kDecLayers}, {c + "decoder.hidden_size", kHidden},
       {c + "decoder.intermediate_size", 32}, {c + "decoder.n_heads", 4}, {c + "decoder.n_kv_heads", 2},
       {c + "decoder.head_dim", 4}, {c + "decoder.max_position_embeddings", kMaxPos},
       {c + "decoder.vocab_size", static_cast<uint32_t>(vocabulary().size())}, {c + "decoder.rms_norm_eps", 1e-6f},
       {c + "decoder.rope_theta", 10000.0f}, {c + "decoder.tie_word_embeddings", true}, {fe + "sample_rate", 16000},
       {fe + "num_mels", 128}, {fe + "n_fft", 512}, {fe + "win_length", 400}, {fe + "hop_length", 160},
       {fe + "pre_emphasis", 0.97f}, {fe + "f_min", 0.0f}, {fe + "f_max", 8000.0f}, {fe + "pad_mode", "reflect"},
       {fe + "normalize", "per_feature"}});

  std::vector<std::string> vocab = vocabulary();
  // A dropped piece is renamed in place and keeps its slot; removing it would shift the ids of the
  // pieces after it.
  for (auto &p : vocab)
    if (edits.drop_pieces.count(p)) p = "<unused:" + p + ">";
  w.set_str("tokenizer.ggml.model", "gpt2");
  w.set_str("tokenizer.ggml.pre", "qwen2");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  // Type 1 is a normal token and 3 a control token in the GGUF tokenizer keys.
  std::vector<int32_t> types(vocab.size(), 1);
  types[kImStart] = types[kImEnd] = types[kEos] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  if (edits.merges) w.set_str_array("tokenizer.ggml.merges", {"e r"});
  if (edits.eos_key) w.set_u32("tokenizer.ggml.eos_token_id", kEos);

  parlivo::test::add_fixture_tensors(w, fixture(), edits);
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace canary_qwen_indep
