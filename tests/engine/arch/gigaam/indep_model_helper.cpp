#include "indep_model_helper.h"

#include <cstring>

#include "ggml.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace gigaam_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f =
      parlivo::test::load_reference_fixture("tests/engine/arch/gigaam/fixtures/gigaam_indep.fix");
  return f;
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {"\u2581a", "\u2581b", "\u2581c", "e", "i", "n",
                                             "o", "s", "t", "\u2581the", "\u2581on", "<blk>"};
  return v;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::vector<int> ints(const std::string &name) {
  std::vector<int> out;
  for (float v : values(name)) out.push_back(static_cast<int>(v));
  return out;
}

std::string reference_text(const std::string &kase) {
  return parlivo::test::fixture_text(fixture(), "ref.gigaam." + kase + ".text");
}

namespace {

bool is_weight(const std::string &name) { return name.rfind("ref.", 0) != 0 && name.rfind("audio", 0) != 0; }

bool belongs_to_other_head(const std::string &name, const std::string &head) {
  const bool ctc = name.rfind("head.ctc.", 0) == 0;
  const bool rnnt = name.rfind("pred.", 0) == 0 || name.rfind("joint.", 0) == 0;
  return head == "ctc" ? rnnt : ctc;
}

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

  put_str("general.architecture", "gigaam");
  for (const auto &[k, v] : edits.str)
    if (k == "stt.variant") w.set_str(k, v);
  for (const auto &[k, v] : edits.flags)
    if (k.rfind("stt.capability.", 0) == 0 || k == "stt.frontend.center") w.set_bool(k, v);
  if (edits.wrong_type.count("stt.frontend.center")) w.set_str("stt.frontend.center", "false");

  const std::string g = "stt.gigaam.";
  put_str(g + "head_kind", edits.head);
  put_u32(g + "encoder.n_layers", 2);
  put_u32(g + "encoder.d_model", 8);
  put_u32(g + "encoder.n_heads", 2);
  put_u32(g + "encoder.d_ff", 16);
  put_u32(g + "encoder.conv_kernel", 3);
  put_u32(g + "encoder.subsampling_factor", 4);
  put_u32(g + "encoder.subs_kernel_size", 3);
  put_u32(g + "encoder.pos_emb_max_len", 5000);
  put_u32(g + "encoder.feat_in", 6);
  put_str(g + "encoder.self_attention_model", "rotary");
  put_str(g + "encoder.conv_norm_type", "layer_norm");
  const bool rnnt = edits.head != "ctc";
  if (rnnt) {
    put_u32(g + "predictor.hidden", 6);
    put_u32(g + "predictor.n_layers", 1);
    put_u32(g + "predictor.vocab", 12);
    put_u32(g + "joint.hidden", 7);
    put_u32(g + "joint.num_classes", 12);
    put_str(g + "joint.activation", "relu");
  } else {
    put_u32(g + "head.feat_in", 8);
    put_u32(g + "head.num_classes", 12);
  }
  const std::string fe = "stt.frontend.";
  put_str(fe + "type", "gigaam");
  put_u32(fe + "num_mels", 6);
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "n_fft", 48);
  put_u32(fe + "win_length", 40);
  put_u32(fe + "hop_length", 160);
  put_str(fe + "window", "hann");
  put_str(fe + "normalize", "none");
  put_f32(fe + "dither", 0.0f);
  put_f32(fe + "pre_emphasis", 0.0f);
  put_f32(fe + "f_min", 0.0f);
  put_f32(fe + "f_max", 8000.0f);
  put_str(fe + "mel_norm", "slaney");
  put_f32(fe + "log_clamp_min", 1e-9f);
  put_f32(fe + "log_clamp_max", 1e9f);

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[kBlank] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab.size(), 0.0f));
  w.set_u32("tokenizer.ggml.unknown_token_id", kBlank);

  for (const auto &[tname, arr] : fixture()) {
    if (!is_weight(tname) || edits.drop_tensors.count(tname) || belongs_to_other_head(tname, edits.head)) continue;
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

}  // namespace gigaam_indep
