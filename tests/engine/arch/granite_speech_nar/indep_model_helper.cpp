#include "indep_model_helper.h"

#include <set>

#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace granite_nar_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f = parlivo::test::load_reference_fixture(
      "tests/engine/arch/granite_speech_nar/fixtures/granite_nar_indep.fix");
  return f;
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {
      "<unk>", "<s>", "</s>", "\u2581a", "\u2581b", "\u2581the", "\u2581sun", "e", "i", "n", "o", "s",
      "t", "\u2581go", "\u2581it", "ing", "ed", "\u2581ok", "<0x41>", "\u2581yes"};
  return v;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string fixture_text(const std::string &name) { return parlivo::test::fixture_text(fixture(), name); }

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  std::set<std::string> written;
  auto put_u32 = [&](const std::string &key, uint32_t v) {
    written.insert(key);
    if (edits.drop_keys.count(key)) return;
    auto si = edits.i32.find(key);
    if (si != edits.i32.end()) {
      w.set_i32(key, si->second);
      return;
    }
    auto it = edits.u32.find(key);
    w.set_u32(key, it == edits.u32.end() ? v : it->second);
  };
  auto put_f32 = [&](const std::string &key, float v) {
    if (edits.drop_keys.count(key)) return;
    auto it = edits.f32.find(key);
    w.set_f32(key, it == edits.f32.end() ? v : it->second);
  };
  auto put_str = [&](const std::string &key, const std::string &v) {
    if (edits.drop_keys.count(key)) return;
    auto it = edits.str.find(key);
    w.set_str(key, it == edits.str.end() ? v : it->second);
  };
  w.set_str("general.architecture", "granite_speech_nar");
  for (const auto &[k, v] : edits.str)
    if (k == "stt.variant") w.set_str(k, v);
  const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.",
                    fe = "stt.frontend.";
  put_u32(e + "n_layers", 4);
  put_u32(e + "hidden", 16);
  put_u32(e + "n_heads", 2);
  put_u32(e + "head_dim", 8);
  put_u32(e + "input_dim", 8);
  put_u32(e + "output_dim", 6);
  put_u32(e + "bpe_output_dim", 21);
  put_u32(e + "bpe_pool_window", 4);
  put_u32(e + "bpe_blank_id", 0);
  put_u32(e + "self_cond_layer", 2);
  put_u32(e + "feedforward_mult", 2);
  put_u32(e + "conv_kernel_size", 5);
  put_u32(e + "conv_expansion", 2);
  put_u32(e + "max_pos_emb", 12);
  put_u32(e + "context_size", 8);
  if (edits.write_layer_indices) w.set_i32_array(e + "layer_indices", edits.layer_indices);
  put_u32(p + "n_layers", 2);
  put_u32(p + "hidden", 12);
  put_u32(p + "mlp_ratio", 2);
  put_u32(p + "n_heads", 2);
  put_u32(p + "encoder_dim", 16);
  put_u32(p + "num_encoder_layers", 2);
  put_u32(p + "block_size", 6);
  put_u32(p + "downsample_rate", 3);
  put_u32(p + "llm_dim", 16);
  put_f32(p + "layernorm_eps", 1e-6f);
  for (const auto &[k, v] : edits.flags) w.set_bool(k, v);
  put_u32(t + "n_layers", 2);
  put_u32(t + "hidden", 16);
  put_u32(t + "intermediate", 24);
  put_u32(t + "n_heads", 4);
  put_u32(t + "n_kv_heads", 2);
  put_u32(t + "head_dim", 4);
  put_str(t + "hidden_act", "silu");
  put_f32(t + "rms_norm_eps", 1e-6f);
  put_f32(t + "rope_theta", 10000.0f);
  put_u32(t + "max_position_embeddings", 512);
  put_u32(t + "vocab_size", 20);
  put_f32(t + "embedding_multiplier", 2.0f);
  put_f32(t + "logits_scaling", 2.0f);
  put_f32(t + "attention_multiplier", 0.3f);
  put_f32(t + "residual_multiplier", 0.5f);
  // The file's own ids differ from the tokenizer's: the tokenizer's are the ones used.
  put_u32(t + "bos_id", 7);
  put_u32(t + "eos_id", 8);
  put_u32(t + "pad_id", 0);
  put_str(fe + "type", "mel");
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "num_mels", 4);
  put_u32(fe + "n_fft", 32);
  put_u32(fe + "win_length", 32);
  put_u32(fe + "hop_length", 16);
  put_str(fe + "window", "hann_periodic");
  put_str(fe + "normalize", "global");
  put_str(fe + "pad_mode", "reflect");
  for (const auto &[k, v] : edits.str)
    if (k.rfind("extra.", 0) == 0) w.set_str(k.substr(6), v);
  // Keys of the edit that the model has no integer of its own under (a bool stored as
  // an integer, say).
  for (const auto &[k, v] : edits.u32)
    if (!written.count(k)) w.set_u32(k, v);

  std::vector<std::string> vocab = vocabulary();
  if (edits.vocab_cut) vocab.resize(edits.vocab_cut);
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[0] = 2;
  types[1] = 3;
  types[2] = 3;
  if (vocab.size() > 18) types[18] = 6;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);
  w.set_u32("tokenizer.ggml.bos_token_id", 1);
  if (!edits.drop_keys.count("tokenizer.ggml.eos_token_id")) w.set_u32("tokenizer.ggml.eos_token_id", 2);

  for (const auto &[tname, arr] : fixture()) {
    if (tname.rfind("ref.", 0) == 0 || tname.rfind("audio", 0) == 0 || edits.drop_tensors.count(tname)) continue;
    FixtureArray a = arr;
    auto over = edits.tensors.find(tname);
    if (over != edits.tensors.end()) a = over->second;
    if (tname == "enc.ctc_bpe.bias")
      for (const auto &[cls, amount] : edits.bpe_bias) a.v[static_cast<size_t>(cls)] += amount;
    w.add_f32(tname, a.ne, a.v);
  }
  for (const auto &[tname, a] : edits.tensors)
    if (!fixture().count(tname)) w.add_f32(tname, a.ne, a.v);
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  w.write(path);
  return path;
}

}  // namespace granite_nar_indep
