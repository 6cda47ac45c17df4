#include "indep_model_helper.h"

#include <algorithm>

#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace cohere_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f =
      parlivo::test::load_reference_fixture("tests/engine/arch/cohere/fixtures/cohere_indep.fix");
  return f;
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {
      "<unk>", "<|endoftext|>", "\u2581", "<|startofcontext|>", "<|startoftranscript|>",
      "<|emo:undefined|>", "<|en|>", "<|ro|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>",
      "<|nodiarize|>", "<0x41>", "<0x4a>",
      "\u2581a", "\u2581b", "\u2581c", "\u2581de", "\u2581la", "\u2581the", "e", "i", "n", "o",
      "s", "t", "\u2581un", "\u2581o", "\u2581si", "ri", "\u2581pe", "\u2581in",
      "\u2581sun", "\u2581now", "\u2581go", "\u2581it", "ing", "ed", "\u2581ok", "\u2581yes",
  };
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
    auto it = edits.f32.find(key);
    w.set_f32(key, it == edits.f32.end() ? v : it->second);
  };
  auto put_bool = [&](const std::string &key, bool v) {
    if (edits.drop_keys.count(key)) return;
    if (edits.u32_in_place_of.count(key)) {
      w.set_u32(key, 1);
      return;
    }
    auto it = edits.flags.find(key);
    w.set_bool(key, it == edits.flags.end() ? v : it->second);
  };

  put_str("general.architecture", "cohere_asr");
  for (const auto &[k, v] : edits.str)
    if (k == "stt.variant") w.set_str(k, v);
  for (const auto &[k, v] : edits.flags)
    if (k.rfind("stt.capability.", 0) == 0) w.set_bool(k, v);

  const std::string c = "stt.cohere.";
  put_u32(c + "encoder.n_layers", 4);
  put_u32(c + "encoder.d_model", 16);
  put_u32(c + "encoder.n_heads", 2);
  put_u32(c + "encoder.d_ff", 32);
  put_u32(c + "encoder.conv_kernel", 5);
  put_u32(c + "encoder.subsampling_factor", 8);
  put_u32(c + "encoder.subsampling_channels", 4);
  put_u32(c + "encoder.pos_emb_max_len", 16);
  put_bool(c + "encoder.use_bias", true);
  put_u32(c + "decoder.n_layers", 2);
  put_u32(c + "decoder.hidden_size", 12);
  put_u32(c + "decoder.n_heads", 3);
  put_u32(c + "decoder.inner_size", 24);
  put_u32(c + "decoder.max_seq_len", 64);
  put_str(c + "decoder.activation", "relu");
  put_u32(c + "decoder_start_token_id", 4);
  put_bool(c + "head.log_softmax", true);
  put_bool(c + "head.tied_weights", true);

  const std::string fe = "stt.frontend.";
  put_str(fe + "type", "mel");
  put_u32(fe + "num_mels", 128);
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "n_fft", 512);
  put_u32(fe + "win_length", 400);
  put_u32(fe + "hop_length", 160);
  put_str(fe + "window", "hann");
  put_str(fe + "normalize", "per_feature");
  put_f32(fe + "dither", 0.0f);
  put_f32(fe + "pre_emphasis", 0.97f);
  put_f32(fe + "f_min", 0.0f);
  put_f32(fe + "f_max", 8000.0f);
  put_str(fe + "pad_mode", "reflect");

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[0] = 2;
  for (int i = 1; i <= 11; ++i) types[i] = 3;
  if (2 < types.size()) types[2] = 1;
  types[12] = types[13] = 6;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  std::vector<float> scores(vocab.size(), 0.0f);
  w.set_f32_array("tokenizer.ggml.scores", scores);
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);
  if (edits.eos_key) w.set_u32("tokenizer.ggml.eos_token_id", kEos);

  // Tensors: the fixture's weights, in its (name) order.
  const uint32_t max_seq = edits.u32.count(c + "decoder.max_seq_len") ? edits.u32.at(c + "decoder.max_seq_len") : 64;
  for (const auto &[tname, arr] : fixture()) {
    if (!is_weight(tname) || edits.drop_tensors.count(tname)) continue;
    FixtureArray a = arr;
    auto over = edits.tensors.find(tname);
    if (over != edits.tensors.end()) a = over->second;
    if (tname == "dec.embed.pos_enc" && max_seq > 0 && a.ne[1] != static_cast<int64_t>(max_seq) && over == edits.tensors.end()) {
      // A longer context repeats the table's rows.
      FixtureArray b;
      b.ne = {a.ne[0], static_cast<int64_t>(max_seq)};
      for (int64_t r = 0; r < b.ne[1]; ++r)
        for (int64_t i = 0; i < a.ne[0]; ++i) b.v.push_back(a.v[(r % a.ne[1]) * a.ne[0] + i]);
      a = b;
    }
    if (tname == "head.bias" && edits.forced_token && over == edits.tensors.end()) a.v[*edits.forced_token] += 1000.0f;
    w.add_f32(tname, a.ne, a.v);
  }
  for (const auto &[tname, arr] : edits.tensors)
    if (!fixture().count(tname)) w.add_f32(tname, arr.ne, arr.v);
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  w.write(path);
  return path;
}

}  // namespace cohere_indep
