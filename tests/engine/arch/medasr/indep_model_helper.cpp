#include "indep_model_helper.h"

#include <cstring>

#include "ggml.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace medasr_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f =
      parlivo::test::load_reference_fixture("tests/engine/arch/medasr/fixtures/medasr_indep.fix");
  return f;
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {"<pad>",    "<s>", "</s>", "<unk>", "\u2581a", "\u2581b",
                                             "\u2581c", "e",   "i",    "n",     "o",       "s"};
  return v;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::vector<int> ints(const std::string &name) {
  std::vector<int> out;
  for (float v : values(name)) out.push_back(static_cast<int>(v));
  return out;
}

std::string reference_text(const std::string &kase) {
  return parlivo::test::fixture_text(fixture(), "ref.medasr." + kase + ".text");
}

namespace {

bool is_weight(const std::string &name) { return name.rfind("ref.", 0) != 0 && name.rfind("audio", 0) != 0; }

std::vector<uint8_t> bf16_bytes(const std::vector<float> &v) {
  std::vector<uint8_t> out(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t u;
    std::memcpy(&u, &v[i], 4);
    const uint16_t h = static_cast<uint16_t>(u >> 16);
    std::memcpy(&out[2 * i], &h, 2);
  }
  return out;
}

}  // namespace

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  auto put_u32 = [&](const std::string &key, uint32_t v) {
    if (edits.drop_keys.count(key)) return;
    auto it = edits.u32.find(key);
    const uint32_t x = it == edits.u32.end() ? v : it->second;
    if (edits.wrong_type.count(key))
      w.set_i32(key, static_cast<int32_t>(x));
    else
      w.set_u32(key, x);
  };
  auto put_str = [&](const std::string &key, const std::string &v) {
    if (edits.drop_keys.count(key)) return;
    if (edits.wrong_type.count(key)) {
      w.set_u32(key, 1);
      return;
    }
    auto it = edits.str.find(key);
    w.set_str(key, it == edits.str.end() ? v : it->second);
  };
  auto put_f32 = [&](const std::string &key, float v) {
    if (edits.drop_keys.count(key)) return;
    if (edits.wrong_type.count(key)) {
      w.set_u32(key, 1);
      return;
    }
    auto it = edits.f32.find(key);
    w.set_f32(key, it == edits.f32.end() ? v : it->second);
  };

  put_str("general.architecture", "medasr");
  for (const auto &[k, v] : edits.str)
    if (k == "stt.variant") w.set_str(k, v);
  for (const auto &[k, v] : edits.flags)
    if (k.rfind("stt.capability.", 0) == 0) w.set_bool(k, v);

  const std::string e = "stt.medasr.encoder.";
  put_u32(e + "n_layers", 2);
  put_u32(e + "hidden", 8);
  put_u32(e + "n_heads", 2);
  put_u32(e + "n_kv_heads", 2);
  put_u32(e + "head_dim", 4);
  put_u32(e + "intermediate", 16);
  put_str(e + "hidden_act", "silu");
  put_u32(e + "conv_kernel", 4);
  put_f32(e + "conv_residual_w0", 1.0f);
  put_f32(e + "conv_residual_w1", 1.0f);
  put_f32(e + "ff_residual_w0", 1.0f);
  put_f32(e + "ff_residual_w1", 0.5f);
  put_f32(e + "layer_norm_eps", 1e-6f);
  put_u32(e + "max_pos_emb", 64);
  put_f32(e + "batch_norm_momentum", 0.01f);
  put_f32(e + "rope_theta", 10000.0f);
  put_str(e + "rope_type", "default");
  put_u32(e + "num_mel_bins", 6);
  put_u32(e + "sub_kernel", 3);
  put_u32(e + "sub_stride", 2);
  put_u32(e + "sub_channels", 5);
  put_u32(e + "sub_n_layers", 2);
  put_u32("stt.medasr.ctc.vocab_size", 12);
  put_u32("stt.medasr.ctc.blank_id", 0);
  const std::string fe = "stt.frontend.";
  put_str(fe + "type", "mel");
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "num_mels", 6);
  put_u32(fe + "n_fft", 32);
  put_u32(fe + "win_length", 24);
  put_u32(fe + "hop_length", 160);
  put_str(fe + "window", "hann");
  put_str(fe + "normalize", "none");
  put_str(fe + "pad_mode", "none");
  put_str(fe + "mel_norm", "slaney");
  put_f32(fe + "log_clamp_min", 1e-6f);
  put_f32(fe + "mel_lower_hz", 0.0f);
  put_f32(fe + "mel_upper_hz", 8000.0f);

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[0] = types[1] = types[2] = 3;
  types[3] = 2;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab.size(), 0.0f));
  w.set_u32("tokenizer.ggml.unknown_token_id", 3);

  for (const auto &[tname, arr] : fixture()) {
    if (!is_weight(tname) || edits.drop_tensors.count(tname)) continue;
    FixtureArray a = arr;
    auto over = edits.tensors.find(tname);
    if (over != edits.tensors.end()) a = over->second;
    for (const auto &[bn, bump] : edits.bumps)
      if (bn == tname) a.v.at(static_cast<size_t>(bump.first)) += bump.second;
    if (edits.f16_tensors.count(tname))
      w.add_f16(tname, a.ne, a.v);
    else if (edits.bf16_tensors.count(tname))
      w.add_raw(tname, GGML_TYPE_BF16, a.ne, bf16_bytes(a.v));
    else
      w.add_f32(tname, a.ne, a.v);
  }
  for (const auto &[tname, arr] : edits.tensors)
    if (!fixture().count(tname)) w.add_f32(tname, arr.ne, arr.v);
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  w.write(path);
  return path;
}

}  // namespace medasr_indep
