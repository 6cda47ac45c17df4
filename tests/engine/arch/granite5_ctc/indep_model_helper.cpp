/*
 * Builds a small model file by joining keys and a vocabulary defined here with weights taken from
 * a reference fixture. The caller's edits are applied to keys and tensors as they are written, so
 * a test can change one item and leave the rest valid. The block count is taken once from the
 * edits and serves both the layer key and the choice of block tensors.
 */
#include "indep_model_helper.h"

namespace granite5_indep {

using parlivo::test::GgufWriter;
using parlivo::test::kEditedFlags;
using parlivo::test::kFlagIfEdited;
using parlivo::test::kTextIfEdited;

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/granite5_ctc/fixtures/granite5_ctc_indep.fix");
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {
      "<blank>", "\u2581a", "\u2581the", "n", "e", "\u2581un", "s", "<0x41>", "\u2581o", "t", "\u2581go", "i",
  };
  return v;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string text(const std::string &name) { return parlivo::test::fixture_text(fixture(), name); }

namespace {

// The block index of a block tensor's name, or -1.
int block_of(const std::string &name) {
  const std::string p = "enc.blocks.";
  // Names outside the blocks give -1, which is below any layer count, so write_model keeps them
  // even for a model of 0 blocks.
  if (name.rfind(p, 0) != 0) return -1;
  // The number ends at the next dot: "enc.blocks.3.conv.bn.running_var" gives 3.
  return std::stoi(name.substr(p.size()));
}

}  // namespace

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  parlivo::test::write_keys(w, edits,
                            {{"general.architecture", "granite_speech5_ctc"},
                             {"stt.variant", kTextIfEdited},
                             {"stt.capability.", kEditedFlags}});
  w.set_str_array("general.languages", {"en", "ro"});

  const std::string e = "stt.granite5_ctc.encoder.";
  const uint32_t layers = static_cast<uint32_t>(edits.layers.value_or(kLayers));
  parlivo::test::write_keys(
      w, edits,
      {{e + "n_layers", layers}, {e + "hidden", 16}, {e + "n_heads", 2}, {e + "head_dim", 4},
       {e + "intermediate", 24}, {e + "input_dim", 4 * kMels}, {e + "output_dim", kVocab},
       {e + "conv_kernel_size", 5}, {e + "conv_expansion", 2}, {e + "context_size", 4}, {e + "max_pos_emb", 5},
       {e + "self_cond_layer", 2}});
  // A wrong-typed key takes the list's place under the same name. Without that edit, an unset list
  // leaves the key out, while an empty one is still written.
  if (edits.u32_in_place_of.count(e + "subsample_layers")) {
    w.set_u32(e + "subsample_layers", 1);
  } else if (edits.subsample) {
    w.set_i32_array(e + "subsample_layers", *edits.subsample);
  }

  const std::string fe = "stt.frontend.";
  parlivo::test::write_keys(
      w, edits,
      {{"stt.granite5_ctc.blank_id", 0}, {fe + "type", "logmel"}, {fe + "num_mels", kMels},
       {fe + "sample_rate", 16000}, {fe + "n_fft", 128}, {fe + "win_length", 100}, {fe + "hop_length", kHop},
       {fe + "window", "hann_periodic"}, {fe + "normalize", "per_utterance"}, {fe + "pad_mode", kTextIfEdited},
       {fe + "mel_norm", kTextIfEdited}, {fe + "dither", 1e-5f}, {fe + "deltas", kFlagIfEdited},
       {fe + "delta_win_length", 3}, {fe + "logmel_floor_db", -80.0f}, {fe + "stack_factor", 2}});

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  // Entries 0 and 7 are "<blank>" and "<0x41>", the two that are not plain text; reordering the
  // vocabulary means moving these indexes too.
  types[0] = 3;
  types[7] = 6;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab.size(), 0.0f));

  // Tensors: the fixture's weights (not the other variants' "alt." ones) of the blocks written.
  parlivo::test::add_fixture_tensors(w, fixture(), edits, {}, [&](const std::string &tname) {
    // The cast to int matters: compared as unsigned, the -1 of a tensor outside the blocks would
    // become a huge number and the tensor would be dropped.
    return tname.rfind("alt.", 0) != 0 && block_of(tname) < static_cast<int>(layers);
  });
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace granite5_indep
