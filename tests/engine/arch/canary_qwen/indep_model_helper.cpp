#include "indep_model_helper.h"

#include <algorithm>

#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace canary_qwen_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f =
      parlivo::test::load_reference_fixture("tests/engine/arch/canary_qwen/fixtures/canary_qwen_indep.fix");
  return f;
}

namespace {

std::string utf8(uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

bool printable(int b) { return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); }

}  // namespace

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out(256);
    uint32_t n = 0;
    for (int b = 0; b < 256; ++b) out[b] = printable(b) ? utf8(b) : utf8(256 + n++);
    for (const char *p : {"er", "<|im_start|>", "<|im_end|>", "<|endoftext|>", "user", "assistant"}) out.push_back(p);
    return out;
  }();
  return v;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_text(const std::string &name) { return parlivo::test::fixture_text(fixture(), name); }

namespace {

bool is_weight(const std::string &name) { return name.rfind("ref.", 0) != 0 && name.rfind("audio", 0) != 0; }

}  // namespace

ModelEdits scripted(int32_t winner) {
  ModelEdits s;
  for (int i = 0; i < kDecLayers; ++i) {
    for (const char *t : {"attn.o.weight", "ffn.down.weight"}) {
      std::string n = "dec.blocks." + std::to_string(i) + "." + t;
      FixtureArray a = fixture().at(n);
      std::fill(a.v.begin(), a.v.end(), 0.0f);
      s.tensors[n] = a;
    }
  }
  FixtureArray e = fixture().at("dec.token_embd.weight");  // [H, V]
  const int64_t h = e.ne[0], nv = e.ne[1];
  for (int64_t t = 0; t < nv; ++t) {
    e.v[t * h] = 0.0f;  // nothing but the winner points along the first axis ...
    if (t == '\n' || t == winner) e.v[t * h] = t == winner ? 100.0f : 20.0f;  // ... and the prompt's last piece
  }
  for (int64_t k = 1; k < h; ++k) e.v[winner * h + k] = 0.0f;
  s.tensors["dec.token_embd.weight"] = e;
  FixtureArray w = fixture().at("dec.output_norm.weight");
  std::fill(w.v.begin(), w.v.end(), 1.0f);
  s.tensors["dec.output_norm.weight"] = w;
  return s;
}

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  auto put_u32 = [&](const std::string &key, uint32_t v) {
    if (edits.drop_keys.count(key)) return;
    if (edits.f32_in_place_of.count(key)) {
      w.set_f32(key, 1.5f);
      return;
    }
    if (edits.i32.count(key)) {
      w.set_i32(key, edits.i32.at(key));
      return;
    }
    auto it = edits.u32.find(key);
    w.set_u32(key, it == edits.u32.end() ? v : it->second);
  };
  auto put_f32 = [&](const std::string &key, float v) {
    if (edits.drop_keys.count(key)) return;
    auto it = edits.f32.find(key);
    w.set_f32(key, it == edits.f32.end() ? v : it->second);
  };
  auto put_str = [&](const std::string &key, const std::string &v) {
    if (edits.drop_keys.count(key)) return;
    auto it = edits.str.find(key);
    w.set_str(key, it == edits.str.end() ? v : it->second);
  };

  w.set_str("general.architecture", "canary_qwen");
  if (edits.str.count("stt.variant")) w.set_str("stt.variant", edits.str.at("stt.variant"));
  const std::string c = "stt.canary_qwen.";
  put_u32(c + "encoder.n_layers", 2);
  put_u32(c + "encoder.d_model", 16);
  put_u32(c + "encoder.n_heads", 2);
  put_u32(c + "encoder.d_ff", 32);
  put_u32(c + "encoder.conv_kernel", 5);
  put_u32(c + "encoder.subsampling_factor", 8);
  put_u32(c + "encoder.subsampling_channels", 4);
  put_u32(c + "encoder.pos_emb_max_len", 5000);
  put_u32(c + "perception.output_dim", 16);
  put_u32(c + "perception.audio_locator_id", 0);
  put_u32(c + "decoder.n_layers", kDecLayers);
  put_u32(c + "decoder.hidden_size", kHidden);
  put_u32(c + "decoder.intermediate_size", 32);
  put_u32(c + "decoder.n_heads", 4);
  put_u32(c + "decoder.n_kv_heads", 2);
  put_u32(c + "decoder.head_dim", 4);
  put_u32(c + "decoder.max_position_embeddings", kMaxPos);
  put_u32(c + "decoder.vocab_size", static_cast<uint32_t>(vocabulary().size()));
  put_f32(c + "decoder.rms_norm_eps", 1e-6f);
  put_f32(c + "decoder.rope_theta", 10000.0f);
  if (!edits.drop_keys.count(c + "decoder.tie_word_embeddings")) w.set_bool(c + "decoder.tie_word_embeddings", true);
  const std::string fe = "stt.frontend.";
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "num_mels", 128);
  put_u32(fe + "n_fft", 512);
  put_u32(fe + "win_length", 400);
  put_u32(fe + "hop_length", 160);
  put_f32(fe + "pre_emphasis", 0.97f);
  put_f32(fe + "f_min", 0.0f);
  put_f32(fe + "f_max", 8000.0f);
  put_str(fe + "pad_mode", "reflect");
  put_str(fe + "normalize", "per_feature");

  std::vector<std::string> vocab = vocabulary();
  for (auto &p : vocab)
    if (edits.drop_pieces.count(p)) p = "<unused:" + p + ">";
  w.set_str("tokenizer.ggml.model", "gpt2");
  w.set_str("tokenizer.ggml.pre", "qwen2");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[kImStart] = types[kImEnd] = types[kEos] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  if (edits.merges) w.set_str_array("tokenizer.ggml.merges", {"e r"});
  if (edits.eos_key) w.set_u32("tokenizer.ggml.eos_token_id", kEos);

  for (const auto &[tname, arr] : fixture()) {
    if (!is_weight(tname) || edits.drop_tensors.count(tname)) continue;
    auto over = edits.tensors.find(tname);
    const FixtureArray &a = over == edits.tensors.end() ? arr : over->second;
    w.add_f32(tname, a.ne, a.v);
  }
  for (const auto &[tname, arr] : edits.tensors)
    if (!fixture().count(tname)) w.add_f32(tname, arr.ne, arr.v);
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  w.write(path);
  return path;
}

}  // namespace canary_qwen_indep
