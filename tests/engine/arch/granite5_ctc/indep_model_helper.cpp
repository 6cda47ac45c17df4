#include "indep_model_helper.h"

#include <algorithm>

#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace granite5_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f = parlivo::test::load_reference_fixture(
      "tests/engine/arch/granite5_ctc/fixtures/granite5_ctc_indep.fix");
  return f;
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

bool is_weight(const std::string &name) {
  return name.rfind("ref.", 0) != 0 && name.rfind("audio", 0) != 0 && name.rfind("alt.", 0) != 0;
}

// The block index of a block tensor's name, or -1.
int block_of(const std::string &name) {
  const std::string p = "enc.blocks.";
  if (name.rfind(p, 0) != 0) return -1;
  return std::stoi(name.substr(p.size()));
}

}  // namespace

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  auto put_u32 = [&](const std::string &key, uint32_t v) {
    if (edits.drop_keys.count(key)) return;
    auto it = edits.u32.find(key);
    w.set_u32(key, it == edits.u32.end() ? v : it->second);
  };
  auto put_str = [&](const std::string &key, const std::string &v) {
    if (edits.drop_keys.count(key)) return;
    if (edits.u32_in_place_of.count(key)) {
      w.set_u32(key, 1);
      return;
    }
    auto it = edits.str.find(key);
    w.set_str(key, it == edits.str.end() ? v : it->second);
  };
  auto put_f32 = [&](const std::string &key, float v) {
    if (edits.drop_keys.count(key)) return;
    if (edits.u32_in_place_of.count(key)) {
      w.set_u32(key, 1);
      return;
    }
    auto it = edits.f32.find(key);
    w.set_f32(key, it == edits.f32.end() ? v : it->second);
  };

  put_str("general.architecture", "granite_speech5_ctc");
  for (const auto &[k, v] : edits.str)
    if (k == "stt.variant") w.set_str(k, v);
  for (const auto &[k, v] : edits.flags)
    if (k.rfind("stt.capability.", 0) == 0) w.set_bool(k, v);
  w.set_str_array("general.languages", {"en", "ro"});

  const std::string e = "stt.granite5_ctc.encoder.";
  const uint32_t layers = static_cast<uint32_t>(edits.layers.value_or(kLayers));
  put_u32(e + "n_layers", layers);
  put_u32(e + "hidden", 16);
  put_u32(e + "n_heads", 2);
  put_u32(e + "head_dim", 4);
  put_u32(e + "intermediate", 24);
  put_u32(e + "input_dim", 4 * kMels);
  put_u32(e + "output_dim", kVocab);
  put_u32(e + "conv_kernel_size", 5);
  put_u32(e + "conv_expansion", 2);
  put_u32(e + "context_size", 4);
  put_u32(e + "max_pos_emb", 5);
  put_u32(e + "self_cond_layer", 2);
  if (edits.u32_in_place_of.count(e + "subsample_layers")) {
    w.set_u32(e + "subsample_layers", 1);
  } else if (edits.subsample) {
    w.set_i32_array(e + "subsample_layers", *edits.subsample);
  }
  put_u32("stt.granite5_ctc.blank_id", 0);

  const std::string fe = "stt.frontend.";
  put_str(fe + "type", "logmel");
  put_u32(fe + "num_mels", kMels);
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "n_fft", 128);
  put_u32(fe + "win_length", 100);
  put_u32(fe + "hop_length", kHop);
  put_str(fe + "window", "hann_periodic");
  put_str(fe + "normalize", "per_utterance");
  if (edits.str.count(fe + "pad_mode") || edits.u32_in_place_of.count(fe + "pad_mode")) put_str(fe + "pad_mode", "reflect");
  if (edits.str.count(fe + "mel_norm") || edits.u32_in_place_of.count(fe + "mel_norm")) put_str(fe + "mel_norm", "htk");
  put_f32(fe + "dither", 1e-5f);
  if (edits.u32_in_place_of.count(fe + "deltas")) {
    w.set_u32(fe + "deltas", 1);
  } else if (edits.flags.count(fe + "deltas")) {
    w.set_bool(fe + "deltas", edits.flags.at(fe + "deltas"));
  }
  put_u32(fe + "delta_win_length", 3);
  put_f32(fe + "logmel_floor_db", -80.0f);
  put_u32(fe + "stack_factor", 2);

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[0] = 3;
  types[7] = 6;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab.size(), 0.0f));

  for (const auto &[tname, arr] : fixture()) {
    if (!is_weight(tname) || edits.drop_tensors.count(tname)) continue;
    if (block_of(tname) >= static_cast<int>(layers)) continue;
    FixtureArray a = arr;
    auto over = edits.tensors.find(tname);
    if (over != edits.tensors.end()) a = over->second;
    if (edits.as_f16.count(tname))
      w.add_f16(tname, a.ne, a.v);
    else if (edits.as_q8_0.count(tname))
      w.add_q8_0(tname, a.ne, a.v);
    else
      w.add_f32(tname, a.ne, a.v);
  }
  for (const auto &[tname, arr] : edits.tensors)
    if (!fixture().count(tname) && !edits.drop_tensors.count(tname)) w.add_f32(tname, arr.ne, arr.v);
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  w.write(path);
  return path;
}

}  // namespace granite5_indep
