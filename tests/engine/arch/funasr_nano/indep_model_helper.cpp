#include "indep_model_helper.h"

#include <stdexcept>

#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace funasr_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f =
      parlivo::test::load_reference_fixture("tests/engine/arch/funasr_nano/fixtures/funasr_indep.fix");
  return f;
}

namespace {

std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The byte-to-unicode table of byte-level vocabularies: printable bytes stand for
// themselves, the others take the code points from 256 on, in byte order.
std::vector<std::string> byte_pieces() {
  std::vector<std::string> out(256);
  uint32_t next = 256;
  for (uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    out[b] = utf8(printable ? b : next++);
  }
  return out;
}

bool is_weight(const std::string &name) {
  return name.rfind("ref.", 0) != 0 && name.rfind("audio", 0) != 0 && name.rfind("script.", 0) != 0;
}

}  // namespace

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> p = byte_pieces();
    const std::string b0 = p[0], b1 = p[1];
    for (const char *s : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "system", "user", "assistant"})
      p.emplace_back(s);
    p.push_back(b0 + b1);
    return p;
  }();
  return v;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_text(const std::string &kase) {
  const auto &a = fixture().at("ref." + kase + ".text");
  std::string s;
  for (float c : a.v) s += static_cast<char>(static_cast<unsigned char>(c));
  return s;
}

int stop_field(const std::string &kase, int i) { return static_cast<int>(values("ref." + kase + ".stop").at(i)); }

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
  auto put_bool = [&](const std::string &key, std::optional<bool> v) {
    if (edits.drop_keys.count(key)) return;
    if (edits.u32_in_place_of.count(key)) {
      w.set_u32(key, 1);
      return;
    }
    auto it = edits.flags.find(key);
    if (it != edits.flags.end())
      w.set_bool(key, it->second);
    else if (v)
      w.set_bool(key, *v);
  };

  put_str("general.architecture", "funasr_nano");
  for (const auto &[k, v] : edits.str)
    if (k == "stt.variant") w.set_str(k, v);

  const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.";
  put_u32(e + "n_blocks", 4);
  put_u32(e + "tp_blocks", 2);
  put_u32(e + "d_model", 16);
  put_u32(e + "d_input", 56);
  put_u32(e + "n_heads", 2);
  put_u32(e + "d_ff", 32);
  put_u32(e + "kernel_size", 5);
  put_u32(e + "sanm_shift", 0);
  put_str(e + "attention_type", "sanm");
  put_bool(e + "normalize_before", true);
  put_u32(a + "n_blocks", 2);
  put_u32(a + "encoder_dim", 16);
  put_u32(a + "llm_dim", 16);
  put_u32(a + "pre_ffn_dim", 24);
  put_u32(a + "block_ffn_dim", 32);
  put_u32(a + "n_heads", 2);
  put_u32(a + "d_head", 8);
  put_f32(a + "layer_norm_eps", 1e-5f);
  put_str(a + "activation", "relu");
  put_u32(a + "downsample_rate", 2);
  put_bool(a + "use_low_frame_rate", std::nullopt);  // the default: on
  put_u32(d + "n_layers", 2);
  put_u32(d + "hidden_size", 16);
  put_u32(d + "intermediate_size", 32);
  put_u32(d + "n_heads", 4);
  put_u32(d + "n_kv_heads", 2);
  put_u32(d + "head_dim", 8);
  put_u32(d + "vocab_size", 263);
  put_u32(d + "max_position_embeddings", 1024);
  put_f32(d + "rms_norm_eps", 1e-6f);
  put_f32(d + "rope_theta", 10000.0f);
  put_bool(d + "tie_word_embeddings", true);
  put_str(d + "activation", "silu");

  const std::string fe = "stt.frontend.";
  put_str(fe + "type", "kaldi_fbank_lfr");
  put_u32(fe + "num_mels", 8);
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "n_fft", 512);
  put_u32(fe + "win_length", 400);
  put_u32(fe + "hop_length", 160);
  put_str(fe + "window", "hamming");
  put_str(fe + "normalize", "none");
  put_str(fe + "fbank_style", "kaldi_htk");
  put_f32(fe + "dither", 0.0f);
  put_bool(fe + "upscale_samples", true);
  put_bool(fe + "snip_edges", true);
  put_u32(fe + "lfr_m", 7);
  put_u32(fe + "lfr_n", 6);
  put_bool(fe + "apply_cmvn", std::nullopt);

  std::vector<std::string> vocab = vocabulary();
  for (const auto &[id, piece] : edits.rename_piece) vocab.at(static_cast<size_t>(id)) = piece;
  for (const auto &p : edits.extra_pieces) vocab.push_back(p);
  w.set_str("tokenizer.ggml.model", "gpt2");
  w.set_str("tokenizer.ggml.pre", "qwen2");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[kEndOfText] = types[kImStart] = types[kImEnd] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  const auto &v0 = vocabulary();
  if (edits.merges) w.set_str_array("tokenizer.ggml.merges", {v0[0] + " " + v0[1]});
  if (edits.eos_key) w.set_u32("tokenizer.ggml.eos_token_id", kEndOfText);
  w.set_u32("tokenizer.ggml.bos_token_id", kEndOfText);
  if (edits.chat_template_mistyped)
    w.set_u32("tokenizer.chat_template", 1);
  else if (edits.chat_template)
    w.set_str("tokenizer.chat_template", *edits.chat_template);

  for (const auto &[tname, arr] : fixture()) {
    if (!is_weight(tname) || edits.drop_tensors.count(tname)) continue;
    FixtureArray t = arr;
    auto over = edits.tensors.find(tname);
    if (over != edits.tensors.end()) t = over->second;
    if (tname == "dec.token_embd.weight" && edits.eos_row && over == edits.tensors.end()) {
      const std::vector<float> row = values(*edits.eos_row);
      for (size_t i = 0; i < row.size(); ++i) t.v[static_cast<size_t>(kEndOfText) * row.size() + i] = row[i];
    }
    auto ty = edits.types.find(tname);
    if (ty == edits.types.end() || ty->second == GGML_TYPE_F32)
      w.add_f32(tname, t.ne, t.v);
    else if (ty->second == GGML_TYPE_F16)
      w.add_f16(tname, t.ne, t.v);
    else if (ty->second == GGML_TYPE_Q8_0)
      w.add_q8_0(tname, t.ne, t.v);
    else
      throw std::invalid_argument("funasr_indep: unsupported tensor type");
  }
  for (const auto &[tname, arr] : edits.tensors)
    if (!fixture().count(tname)) w.add_f32(tname, arr.ne, arr.v);
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  w.write(path);
  return path;
}

}  // namespace funasr_indep
