#include "indep_model_helper.h"

namespace sensevoice_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;
using parlivo::test::kFlagIfEdited;
using parlivo::test::kTextIfEdited;

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/sensevoice/fixtures/sensevoice_indep.fix");
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {
      "<blank>", "<unk>", "<s>", "</s>", "<|en|>", "<|zh|>", "<|nospeech|>", "<|HAPPY|>", "<|Speech|>",
      "<|withitn|>", "<|woitn|>",
      "\u2581a", "\u2581b", "\u2581the", "\u2581sun", "e", "i", "n", "o", "s", "t", "\u2581go", "\u2581it",
      "ing", "ed", "\u2581ok", "<0x41>", "\u2581yes"};
  return v;
}

int32_t piece_id(const std::string &piece) { return parlivo::test::piece_index(vocabulary(), piece); }

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string fixture_text(const std::string &name) { return parlivo::test::fixture_text(fixture(), name); }

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  const std::string e = "stt.sensevoice.encoder.", sp = "stt.sensevoice.special.", fe = "stt.frontend.";
  parlivo::test::write_keys(
      w, edits,
      {{"general.architecture", "sensevoice"}, {"stt.variant", kTextIfEdited}, {e + "n_blocks", 3},
       {e + "tp_blocks", 2}, {e + "d_model", 16}, {e + "d_input", 24}, {e + "n_heads", 2}, {e + "d_ff", 32},
       {e + "kernel_size", 5}, {e + "sanm_shift", 0}, {e + "attention_type", "sanm"},
       {e + "normalize_before", kFlagIfEdited}, {sp + "lang_auto", 0}, {sp + "lang_zh", 3}, {sp + "lang_en", 4},
       {sp + "lang_yue", 7}, {sp + "lang_ja", 11}, {sp + "lang_ko", 12}, {sp + "lang_nospeech", 13},
       {sp + "withitn", 14}, {sp + "woitn", 15}, {fe + "type", "kaldi_fbank_lfr"}, {fe + "num_mels", 8},
       {fe + "sample_rate", 16000}, {fe + "n_fft", 512}, {fe + "win_length", 400}, {fe + "hop_length", 160},
       {fe + "window", "hamming"}, {fe + "normalize", "per_feature"}, {fe + "fbank_style", "kaldi_htk"},
       {fe + "dither", 0.0f}, {fe + "upscale_samples", kFlagIfEdited}, {fe + "snip_edges", kFlagIfEdited},
       {fe + "lfr_m", 3}, {fe + "lfr_n", 2}});

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[1] = 2;
  for (int i = 2; i <= 10; ++i) types[i] = 3;
  types[26] = 6;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_u32("tokenizer.ggml.unknown_token_id", 1);
  w.set_u32("tokenizer.ggml.blank_token_id", 0);

  parlivo::test::add_fixture_tensors(w, fixture(), edits, [&](const std::string &tname, FixtureArray &a, bool replaced) {
    if (tname == "ctc.head.bias" && edits.forced_token && !replaced) a.v[*edits.forced_token] += 1000.0f;
  });
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace sensevoice_indep
