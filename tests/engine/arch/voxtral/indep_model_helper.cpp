#include "indep_model_helper.h"

#include <algorithm>

#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace voxtral_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f =
      parlivo::test::load_reference_fixture("tests/engine/arch/voxtral/fixtures/voxtral_indep.fix");
  return f;
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> p = {"a", "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]",
                                  "[AUDIO]", " ", ":", "."};
    for (char c = 'b'; c <= 'z'; ++c) p.emplace_back(1, c);
    for (const char *s : {"T", "G", "E", "F", "ok", "the"}) p.emplace_back(s);
    return p;
  }();
  return v;
}

int32_t piece_id(const std::string &piece) {
  const auto &v = vocabulary();
  auto it = std::find(v.begin(), v.end(), piece);
  return it == v.end() ? -1 : static_cast<int32_t>(it - v.begin());
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_text(const std::string &kase) {
  return parlivo::test::fixture_text(fixture(), "ref." + kase + ".text");
}

namespace {
bool is_weight(const std::string &name) { return name.rfind("ref.", 0) != 0 && name.rfind("audio", 0) != 0; }
}  // namespace

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  auto odd_type = [&](const std::string &key) {
    if (edits.u32_in_place_of.count(key)) {
      w.set_u32(key, 1);
      return true;
    }
    if (edits.str_in_place_of.count(key)) {
      w.set_str(key, "x");
      return true;
    }
    return false;
  };
  auto put_u32 = [&](const std::string &key, uint32_t v) {
    if (edits.drop_keys.count(key) || odd_type(key)) return;
    auto it = edits.u32.find(key);
    w.set_u32(key, it == edits.u32.end() ? v : it->second);
  };
  auto put_str = [&](const std::string &key, const std::string &v) {
    if (edits.drop_keys.count(key) || odd_type(key)) return;
    auto it = edits.str.find(key);
    w.set_str(key, it == edits.str.end() ? v : it->second);
  };
  auto put_f32 = [&](const std::string &key, float v) {
    if (edits.drop_keys.count(key) || odd_type(key)) return;
    auto it = edits.f32.find(key);
    w.set_f32(key, it == edits.f32.end() ? v : it->second);
  };
  auto put_bool = [&](const std::string &key, bool v) {
    if (edits.drop_keys.count(key) || odd_type(key)) return;
    auto it = edits.flags.find(key);
    w.set_bool(key, it == edits.flags.end() ? v : it->second);
  };

  put_str("general.architecture", "voxtral");
  if (edits.str.count("stt.variant")) w.set_str("stt.variant", edits.str.at("stt.variant"));

  const std::string c = "stt.voxtral.";
  put_u32(c + "encoder.n_layers", 2);
  put_u32(c + "encoder.d_model", 8);
  put_u32(c + "encoder.n_heads", 2);
  put_u32(c + "encoder.head_dim", 4);
  put_u32(c + "encoder.ffn_dim", 16);
  put_u32(c + "encoder.num_mel_bins", 8);
  put_u32(c + "encoder.max_source_positions", 8);
  put_str(c + "encoder.activation", "gelu");
  put_u32(c + "projector.downsample_factor", 2);
  put_u32(c + "projector.input_dim", 16);
  put_str(c + "projector.hidden_act", "gelu");
  put_u32(c + "decoder.n_layers", 3);
  put_u32(c + "decoder.hidden_size", 12);
  put_u32(c + "decoder.intermediate_size", 20);
  put_u32(c + "decoder.n_heads", 2);
  put_u32(c + "decoder.n_kv_heads", 1);
  put_u32(c + "decoder.head_dim", 8);
  put_str(c + "decoder.hidden_act", "silu");
  put_f32(c + "decoder.rms_norm_eps", 1e-5f);
  put_f32(c + "decoder.rope_theta", 10000.0f);
  put_u32(c + "decoder.max_position_embeddings", 512);
  put_bool(c + "decoder.tie_word_embeddings", false);
  put_u32(c + "decoder.vocab_size", static_cast<uint32_t>(vocabulary().size()));
  put_u32(c + "audio_token_id", 7);

  const std::string fe = "stt.frontend.";
  put_str(fe + "type", "mel");
  put_u32(fe + "num_mels", 8);
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "n_fft", 64);
  put_u32(fe + "win_length", 48);
  put_u32(fe + "hop_length", 16);
  put_str(fe + "window", "hann");
  put_str(fe + "normalize", "global");
  put_f32(fe + "dither", 0.0f);
  put_f32(fe + "pre_emphasis", 0.0f);
  put_f32(fe + "f_min", 0.0f);
  put_f32(fe + "f_max", 8000.0f);
  put_str(fe + "pad_mode", "reflect");
  put_bool(fe + "center", true);
  put_str(fe + "mel_norm", "slaney");
  put_u32(fe + "chunk_length", 0);
  put_u32(fe + "n_samples", 256);
  put_u32(fe + "nb_max_frames", 16);

  std::vector<std::string> vocab = vocabulary();
  for (const auto &[i, text] : edits.pieces) vocab[i] = text;
  w.set_str("tokenizer.ggml.model", "char");
  w.set_str("tokenizer.ggml.pre", "gpt2");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  for (int i = 1; i <= 7; ++i) types[i] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  if (edits.bos_key) w.set_u32("tokenizer.ggml.bos_token_id", kBos);
  w.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(edits.eos_id.value_or(kEos)));

  for (const auto &[tname, arr] : fixture()) {
    if (!is_weight(tname) || edits.drop_tensors.count(tname)) continue;
    FixtureArray a = arr;
    auto over = edits.tensors.find(tname);
    if (over != edits.tensors.end()) a = over->second;
    if (edits.flat_logits && tname == "dec.output_norm.weight") std::fill(a.v.begin(), a.v.end(), 0.0f);
    w.add_f32(tname, a.ne, a.v);
  }
  for (const auto &[tname, arr] : edits.tensors)
    if (!fixture().count(tname)) w.add_f32(tname, arr.ne, arr.v);
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  w.write(path);
  return path;
}

}  // namespace voxtral_indep
