#include "indep_model_helper.h"

namespace medasr_indep {

using parlivo::test::GgufWriter;
using parlivo::test::kEditedFlags;
using parlivo::test::kTextIfEdited;

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/medasr/fixtures/medasr_indep.fix");
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {"<pad>",    "<s>", "</s>", "<unk>", "\u2581a", "\u2581b",
                                             "\u2581c", "e",   "i",    "n",     "o",       "s"};
  return v;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::vector<int> ints(const std::string &name) { return parlivo::test::fixture_ints(fixture(), name); }

std::string reference_text(const std::string &kase) {
  return parlivo::test::fixture_text(fixture(), "ref.medasr." + kase + ".text");
}

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  const std::string e = "stt.medasr.encoder.", fe = "stt.frontend.";
  parlivo::test::write_keys(
      w, edits,
      {{"general.architecture", "medasr"}, {"stt.variant", kTextIfEdited}, {"stt.capability.", kEditedFlags},
       {e + "n_layers", 2}, {e + "hidden", 8}, {e + "n_heads", 2}, {e + "n_kv_heads", 2}, {e + "head_dim", 4},
       {e + "intermediate", 16}, {e + "hidden_act", "silu"}, {e + "conv_kernel", 4}, {e + "conv_residual_w0", 1.0f},
       {e + "conv_residual_w1", 1.0f}, {e + "ff_residual_w0", 1.0f}, {e + "ff_residual_w1", 0.5f},
       {e + "layer_norm_eps", 1e-6f}, {e + "max_pos_emb", 64}, {e + "batch_norm_momentum", 0.01f},
       {e + "rope_theta", 10000.0f}, {e + "rope_type", "default"}, {e + "num_mel_bins", 6}, {e + "sub_kernel", 3},
       {e + "sub_stride", 2}, {e + "sub_channels", 5}, {e + "sub_n_layers", 2}, {"stt.medasr.ctc.vocab_size", 12},
       {"stt.medasr.ctc.blank_id", 0}, {fe + "type", "mel"}, {fe + "sample_rate", 16000}, {fe + "num_mels", 6},
       {fe + "n_fft", 32}, {fe + "win_length", 24}, {fe + "hop_length", 160}, {fe + "window", "hann"},
       {fe + "normalize", "none"}, {fe + "pad_mode", "none"}, {fe + "mel_norm", "slaney"},
       {fe + "log_clamp_min", 1e-6f}, {fe + "mel_lower_hz", 0.0f}, {fe + "mel_upper_hz", 8000.0f}});

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[0] = types[1] = types[2] = 3;
  types[3] = 2;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab.size(), 0.0f));
  w.set_u32("tokenizer.ggml.unknown_token_id", 3);

  parlivo::test::add_fixture_tensors(w, fixture(), edits);
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace medasr_indep
