/*
 * Builds a tiny two-layer gigaam model file and hands out the numbers it is tested against.
 * write_model writes the metadata keys with the caller's edits applied, then the vocabulary, then
 * the tensors of the chosen head. Weights and expected values come from the same fixture, so a
 * default model and its references belong together. The sizes in the keys must agree with the
 * fixture's tensors and with the vocabulary.
 */
#include "indep_model_helper.h"

namespace gigaam_indep {

using parlivo::test::GgufWriter;
using parlivo::test::kEditedFlags;
using parlivo::test::kTextIfEdited;

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/gigaam/fixtures/gigaam_indep.fix");
}

// The position is the token id: 0 is the piece for "a" with a word mark, 4 is "i", and the blank
// is last at kBlank, 11. The length must stay 12, the class count written for both heads.
const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {"\u2581a", "\u2581b", "\u2581c", "e", "i", "n",
                                             "o", "s", "t", "\u2581the", "\u2581on", "<blk>"};
  return v;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::vector<int> ints(const std::string &name) { return parlivo::test::fixture_ints(fixture(), name); }

// The case "ctc_b" reads the entry ref.gigaam.ctc_b.text.
std::string reference_text(const std::string &kase) {
  return parlivo::test::fixture_text(fixture(), "ref.gigaam." + kase + ".text");
}

namespace {

// rfind from position 0 is a prefix test. Encoder and front-end tensors match no prefix here and
// are kept for either head. A head word other than "ctc" counts as a transducer.
bool belongs_to_other_head(const std::string &name, const std::string &head) {
  const bool ctc = name.rfind("head.ctc.", 0) == 0;
  const bool rnnt = name.rfind("pred.", 0) == 0 || name.rfind("joint.", 0) == 0;
  return head == "ctc" ? rnnt : ctc;
}

}  // namespace

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  const std::string g = "stt.gigaam.", fe = "stt.frontend.";
  parlivo::test::write_keys(w, edits,
                            {{"general.architecture", "gigaam"}, {"stt.variant", kTextIfEdited},
                             {"stt.capability.", kEditedFlags}, {fe + "center", kEditedFlags}});
  // The flag is optional, so leaving it out would load. Writing it as a text is what gives the
  // loader a wrong type to refuse.
  if (edits.wrong_type.count(fe + "center")) w.set_str(fe + "center", "false");
  parlivo::test::write_keys(
      w, edits,
      {{g + "head_kind", edits.head}, {g + "encoder.n_layers", 2}, {g + "encoder.d_model", 8},
       {g + "encoder.n_heads", 2}, {g + "encoder.d_ff", 16}, {g + "encoder.conv_kernel", 3},
       {g + "encoder.subsampling_factor", 4}, {g + "encoder.subs_kernel_size", 3},
       {g + "encoder.pos_emb_max_len", 5000}, {g + "encoder.feat_in", 6},
       {g + "encoder.self_attention_model", "rotary"}, {g + "encoder.conv_norm_type", "layer_norm"}});
  // Takes the same side as belongs_to_other_head, so an unsupported head word such as "tdt" still
  // gets a complete set of transducer keys and tensors, and the word itself is the one thing
  // wrong.
  if (edits.head != "ctc") {
    parlivo::test::write_keys(w, edits,
                              {{g + "predictor.hidden", 6}, {g + "predictor.n_layers", 1}, {g + "predictor.vocab", 12},
                               {g + "joint.hidden", 7}, {g + "joint.num_classes", 12}, {g + "joint.activation", "relu"}});
  } else {
    parlivo::test::write_keys(w, edits, {{g + "head.feat_in", 8}, {g + "head.num_classes", 12}});
  }
  // A hop of 160 samples at 16000 Hz is 10 ms, and the fourfold subsampling makes an encoder frame
  // 40 ms. num_mels must equal encoder.feat_in, 6.
  parlivo::test::write_keys(
      w, edits,
      {{fe + "type", "gigaam"}, {fe + "num_mels", 6}, {fe + "sample_rate", 16000}, {fe + "n_fft", 48},
       {fe + "win_length", 40}, {fe + "hop_length", 160}, {fe + "window", "hann"}, {fe + "normalize", "none"},
       {fe + "dither", 0.0f}, {fe + "pre_emphasis", 0.0f}, {fe + "f_min", 0.0f}, {fe + "f_max", 8000.0f},
       {fe + "mel_norm", "slaney"}, {fe + "log_clamp_min", 1e-9f}, {fe + "log_clamp_max", 1e9f}});

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  // The blank gets a token type of its own, apart from the ordinary pieces, and also serves as the
  // unknown token below.
  types[kBlank] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab.size(), 0.0f));
  w.set_u32("tokenizer.ggml.unknown_token_id", kBlank);

  // The filter keeps the tensors of one head only, matching the keys written above.
  parlivo::test::add_fixture_tensors(w, fixture(), edits, {},
                                     [&](const std::string &tname) { return !belongs_to_other_head(tname, edits.head); });
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace gigaam_indep
