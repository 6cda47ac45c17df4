/*
 * Assembles a tiny model file from keys written here and weights taken from the fixture, with the
 * caller's edits applied along the way. write_model puts out the encoder keys, the layer list, the
 * remaining keys, then the edits that match no table entry, the tokenizer and last the tensors.
 * The sizes in the key tables have to agree with the fixture's tensors and with the vocabulary, so
 * neither can change alone.
 */
#include "indep_model_helper.h"

#include <set>

namespace granite_nar_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;
using parlivo::test::Key;
using parlivo::test::KeyValue;
using parlivo::test::kEditedFlags;
using parlivo::test::kTextIfEdited;

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/granite_speech_nar/fixtures/granite_nar_indep.fix");
}

// The order is the token id. The 20 pieces match the decoder's vocab_size, and with one blank they
// make the BPE head's 21 classes; write_model also refers to positions 0, 1, 2 and 18.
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
  const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.",
                    fe = "stt.frontend.";
  const std::vector<Key> head = {
      {"general.architecture", "granite_speech_nar"}, {"stt.variant", kTextIfEdited},
      {e + "n_layers", 4}, {e + "hidden", 16}, {e + "n_heads", 2}, {e + "head_dim", 8}, {e + "input_dim", 8},
      {e + "output_dim", 6}, {e + "bpe_output_dim", 21}, {e + "bpe_pool_window", 4}, {e + "bpe_blank_id", 0},
      {e + "self_cond_layer", 2}, {e + "feedforward_mult", 2}, {e + "conv_kernel_size", 5},
      {e + "conv_expansion", 2}, {e + "max_pos_emb", 12}, {e + "context_size", 8}};
  const std::vector<Key> rest = {
      {p + "n_layers", 2}, {p + "hidden", 12}, {p + "mlp_ratio", 2}, {p + "n_heads", 2}, {p + "encoder_dim", 16},
      {p + "num_encoder_layers", 2}, {p + "block_size", 6}, {p + "downsample_rate", 3}, {p + "llm_dim", 16},
      {p + "layernorm_eps", 1e-6f},
      // Every edited flag.
      {"", kEditedFlags},
      {t + "n_layers", 2}, {t + "hidden", 16}, {t + "intermediate", 24}, {t + "n_heads", 4}, {t + "n_kv_heads", 2},
      {t + "head_dim", 4}, {t + "hidden_act", "silu"}, {t + "rms_norm_eps", 1e-6f}, {t + "rope_theta", 10000.0f},
      {t + "max_position_embeddings", 512}, {t + "vocab_size", 20}, {t + "embedding_multiplier", 2.0f},
      {t + "logits_scaling", 2.0f}, {t + "attention_multiplier", 0.3f}, {t + "residual_multiplier", 0.5f},
      // The file's own ids differ from the tokenizer's: the tokenizer's are the ones used.
      {t + "bos_id", 7}, {t + "eos_id", 8}, {t + "pad_id", 0},
      {fe + "type", "mel"}, {fe + "sample_rate", 16000}, {fe + "num_mels", 4}, {fe + "n_fft", 32},
      {fe + "win_length", 32}, {fe + "hop_length", 16}, {fe + "window", "hann_periodic"},
      {fe + "normalize", "global"}, {fe + "pad_mode", "reflect"}};
  parlivo::test::write_keys(w, edits, head);
  if (edits.write_layer_indices) w.set_i32_array(e + "layer_indices", edits.layer_indices);
  parlivo::test::write_keys(w, edits, rest);
  // Only a key that begins with the prefix counts, and its six characters are cut off: "extra.a.b"
  // writes "a.b".
  for (const auto &[k, v] : edits.str)
    if (k.rfind("extra.", 0) == 0) w.set_str(k.substr(6), v);
  // Keys of the edit that the model has no integer of its own under (a bool stored as
  // an integer, say).
  std::set<std::string> integers;
  // Collects the names whose table value is an unsigned integer. Their edits belong to write_keys,
  // so writing them again would store the key twice: projector.num_encoder_layers is in the set,
  // projector.attn_bias is not and is written below.
  for (const std::vector<Key> *keys : {&head, &rest})
    for (const Key &k : *keys)
      if (k.value.type() == KeyValue::Type::U32) integers.insert(k.name);
  for (const auto &[k, v] : edits.u32)
    if (!integers.count(k)) w.set_u32(k, v);

  std::vector<std::string> vocab = vocabulary();
  if (edits.vocab_cut) vocab.resize(edits.vocab_cut);
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  // Sized after the cut, so pieces and types stay equally long. A cut has to leave at least three
  // pieces, because entries 0 to 2 are set without a check; entry 18 belongs to "<0x41>".
  std::vector<int32_t> types(vocab.size(), 1);
  types[0] = 2;
  types[1] = 3;
  types[2] = 3;
  if (vocab.size() > 18) types[18] = 6;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);
  w.set_u32("tokenizer.ggml.bos_token_id", 1);
  if (!edits.drop_keys.count("tokenizer.ggml.eos_token_id")) w.set_u32("tokenizer.ggml.eos_token_id", 2);

  // The amount is added to the stored bias, so the other classes keep the reference's values. cls
  // indexes the bias directly and must be below its 21 entries.
  parlivo::test::add_fixture_tensors(w, fixture(), edits, [&](const std::string &tname, FixtureArray &a, bool) {
    if (tname == "enc.ctc_bpe.bias")
      for (const auto &[cls, amount] : edits.bpe_bias) a.v[static_cast<size_t>(cls)] += amount;
  });
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace granite_nar_indep
