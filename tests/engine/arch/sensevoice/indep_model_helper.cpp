#include "indep_model_helper.h"

#include <algorithm>

#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace sensevoice_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f =
      parlivo::test::load_reference_fixture("tests/engine/arch/sensevoice/fixtures/sensevoice_indep.fix");
  return f;
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {
      "<blank>", "<unk>", "<s>", "</s>", "<|en|>", "<|zh|>", "<|nospeech|>", "<|HAPPY|>", "<|Speech|>",
      "<|withitn|>", "<|woitn|>",
      "\u2581a", "\u2581b", "\u2581the", "\u2581sun", "e", "i", "n", "o", "s", "t", "\u2581go", "\u2581it",
      "ing", "ed", "\u2581ok", "<0x41>", "\u2581yes"};
  return v;
}

int32_t piece_id(const std::string &piece) {
  const auto &v = vocabulary();
  auto it = std::find(v.begin(), v.end(), piece);
  return it == v.end() ? -1 : static_cast<int32_t>(it - v.begin());
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string fixture_text(const std::string &name) { return parlivo::test::fixture_text(fixture(), name); }

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  auto put_u32 = [&](const std::string &key, uint32_t v) {
    if (edits.drop_keys.count(key)) return;
    auto it = edits.u32.find(key);
    w.set_u32(key, it == edits.u32.end() ? v : it->second);
  };
  auto put_str = [&](const std::string &key, const std::string &v) {
    if (edits.drop_keys.count(key)) return;
    auto it = edits.str.find(key);
    w.set_str(key, it == edits.str.end() ? v : it->second);
  };
  auto put_bool = [&](const std::string &key, bool v) {
    if (edits.drop_keys.count(key)) return;
    auto it = edits.flags.find(key);
    w.set_bool(key, it == edits.flags.end() ? v : it->second);
  };
  put_str("general.architecture", "sensevoice");
  for (const auto &[k, v] : edits.str)
    if (k == "stt.variant") w.set_str(k, v);
  const std::string e = "stt.sensevoice.encoder.", sp = "stt.sensevoice.special.", fe = "stt.frontend.";
  put_u32(e + "n_blocks", 3);
  put_u32(e + "tp_blocks", 2);
  put_u32(e + "d_model", 16);
  put_u32(e + "d_input", 24);
  put_u32(e + "n_heads", 2);
  put_u32(e + "d_ff", 32);
  put_u32(e + "kernel_size", 5);
  put_u32(e + "sanm_shift", 0);
  put_str(e + "attention_type", "sanm");
  if (edits.flags.count(e + "normalize_before")) put_bool(e + "normalize_before", true);
  put_u32(sp + "lang_auto", 0);
  put_u32(sp + "lang_zh", 3);
  put_u32(sp + "lang_en", 4);
  put_u32(sp + "lang_yue", 7);
  put_u32(sp + "lang_ja", 11);
  put_u32(sp + "lang_ko", 12);
  put_u32(sp + "lang_nospeech", 13);
  put_u32(sp + "withitn", 14);
  put_u32(sp + "woitn", 15);
  put_str(fe + "type", "kaldi_fbank_lfr");
  put_u32(fe + "num_mels", 8);
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "n_fft", 512);
  put_u32(fe + "win_length", 400);
  put_u32(fe + "hop_length", 160);
  put_str(fe + "window", "hamming");
  put_str(fe + "normalize", "per_feature");
  put_str(fe + "fbank_style", "kaldi_htk");
  if (!edits.drop_keys.count(fe + "dither")) w.set_f32(fe + "dither", 0.0f);
  if (edits.flags.count(fe + "upscale_samples")) put_bool(fe + "upscale_samples", true);
  if (edits.flags.count(fe + "snip_edges")) put_bool(fe + "snip_edges", true);
  put_u32(fe + "lfr_m", 3);
  put_u32(fe + "lfr_n", 2);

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

  for (const auto &[tname, arr] : fixture()) {
    if (tname.rfind("ref.", 0) == 0 || tname.rfind("audio", 0) == 0 || edits.drop_tensors.count(tname)) continue;
    FixtureArray a = arr;
    auto over = edits.tensors.find(tname);
    if (over != edits.tensors.end()) a = over->second;
    if (tname == "ctc.head.bias" && edits.forced_token && over == edits.tensors.end()) a.v[*edits.forced_token] += 1000.0f;
    if (edits.q8_tensors.count(tname))
      w.add_q8_0(tname, a.ne, a.v);
    else
      w.add_f32(tname, a.ne, a.v);
  }
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  w.write(path);
  return path;
}

}  // namespace sensevoice_indep
