#include "indep_model_helper.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace granite_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

namespace {

constexpr int kD = 72;

std::string utf8(uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

// The byte-level alphabet: printable bytes stand for themselves, the others for 256 + n.
std::vector<std::string> byte_pieces() {
  std::vector<int> bs;
  for (int b = '!'; b <= '~'; ++b) bs.push_back(b);
  for (int b = 0xA1; b <= 0xAC; ++b) bs.push_back(b);
  for (int b = 0xAE; b <= 0xFF; ++b) bs.push_back(b);
  std::vector<uint32_t> code(256, 0);
  for (int b : bs) code[b] = static_cast<uint32_t>(b);
  int n = 0;
  for (int b = 0; b < 256; ++b)
    if (std::find(bs.begin(), bs.end(), b) == bs.end()) code[b] = 256 + n++;
  std::vector<std::string> out;
  for (int b = 0; b < 256; ++b) out.push_back(utf8(code[b]));
  return out;
}

const std::string kG = "\xC4\xA0";  // the space's piece

bool is_weight(const std::string &name) {
  return name.rfind("ref.", 0) != 0 && name.rfind("audio", 0) != 0 && name.rfind("prompt.", 0) != 0;
}

}  // namespace

const Fixture &fixture() {
  static const Fixture f = parlivo::test::load_reference_fixture(
      "tests/engine/arch/granite_speech/fixtures/granite_speech_indep.fix");
  return f;
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> r = byte_pieces();
    for (const char *s : {"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"})
      r.push_back(s);
    const std::vector<std::string> extra = {
        "QZ",         "hello",       kG + "[T:45]",   kG + "world",        kG + "[T:82]",
        kG + "_",     kG + "[T:990]", kG + "next",    kG + "[T:10]",       kG + "[x]",
        kG + "tail",  "lead",        kG + "[Speaker" + kG + "1]:", kG + "one", kG + "two",
        kG + "[Speaker" + kG + "0]", kG + "x", kG + "[Speaker" + kG + "2]:", kG + "three"};
    r.insert(r.end(), extra.begin(), extra.end());
    return r;
  }();
  return v;
}

int32_t piece_id(const std::string &piece) {
  const auto &v = vocabulary();
  auto it = std::find(v.begin(), v.end(), piece);
  return it == v.end() ? -1 : static_cast<int32_t>(it - v.begin());
}

int32_t eos_id() { return piece_id("<|end_of_text|>"); }
int32_t end_of_role_id() { return piece_id("<|end_of_role|>"); }

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_text(const std::string &kase) {
  return parlivo::test::fixture_text(fixture(), "ref." + kase + ".text");
}

std::vector<int32_t> prompt_ids(const std::string &kase) {
  std::vector<int32_t> ids;
  for (float f : values("prompt." + kase)) ids.push_back(static_cast<int32_t>(f));
  return ids;
}

std::vector<int32_t> ids_from_embedding_rows(const std::vector<float> &rows) {
  const std::vector<float> &emb = fixture().at("dec.token_embd.weight").v;
  const size_t n_vocab = emb.size() / kD;
  std::vector<int32_t> out;
  for (size_t r = 0; r + kD <= rows.size(); r += kD) {
    int32_t found = -1;
    for (size_t t = 0; t < n_vocab && found < 0; ++t) {
      bool same = true;
      for (int d = 0; d < kD && same; ++d) same = std::fabs(emb[t * kD + d] - rows[r + d]) <= 1e-6f;
      if (same) found = static_cast<int32_t>(t);
    }
    out.push_back(found);
  }
  return out;
}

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
  auto put_bool = [&](const std::string &key, bool v) {
    if (edits.drop_keys.count(key)) return;
    if (edits.u32_in_place_of.count(key)) {
      w.set_u32(key, 1);
      return;
    }
    auto it = edits.flags.find(key);
    w.set_bool(key, it == edits.flags.end() ? v : it->second);
  };

  put_str("general.architecture", "granite_speech");
  if (edits.str.count("stt.variant")) w.set_str("stt.variant", edits.str.at("stt.variant"));
  put_bool("stt.capability.translate", true);
  put_bool("stt.capability.word_timestamps", true);
  put_bool("stt.capability.speaker_diarization", true);
  put_bool("stt.capability.vocabulary", true);
  put_bool("stt.capability.transcript_prefix", true);

  const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
  put_u32(e + "n_layers", 4);
  put_u32(e + "hidden", 16);
  put_u32(e + "n_heads", 2);
  put_u32(e + "head_dim", 8);
  put_u32(e + "input_dim", 16);
  put_u32(e + "output_dim", 10);
  put_u32(e + "feedforward_mult", 2);
  put_u32(e + "conv_kernel_size", 3);
  put_u32(e + "conv_expansion", 2);
  put_u32(e + "max_pos_emb", 8);
  put_u32(e + "context_size", 4);
  if (!edits.drop_keys.count(e + "cat_hidden_layers")) {
    if (edits.u32_in_place_of.count(e + "cat_hidden_layers")) {
      w.set_u32(e + "cat_hidden_layers", 1);
    } else if (edits.str.count(e + "cat_hidden_layers")) {
      // "a,b": an explicit list (empty text: an empty list).
      std::vector<int32_t> list;
      const std::string &txt = edits.str.at(e + "cat_hidden_layers");
      size_t pos = 0;
      while (pos < txt.size()) {
        size_t c = txt.find(',', pos);
        if (c == std::string::npos) c = txt.size();
        list.push_back(std::stoi(txt.substr(pos, c - pos)));
        pos = c + 1;
      }
      w.set_i32_array(e + "cat_hidden_layers", list);
    } else {
      w.set_i32_array(e + "cat_hidden_layers", {2});
    }
  }
  put_u32(p + "n_layers", 2);
  put_u32(p + "hidden", 16);
  put_u32(p + "intermediate", 32);
  put_u32(p + "n_heads", 2);
  put_u32(p + "encoder_hidden_size", 32);
  put_u32(p + "cross_attn_frequency", 1);
  put_str(p + "hidden_act", "gelu");
  put_f32(p + "layer_norm_eps", 1e-6f);
  put_u32(p + "max_pos_emb", 64);
  put_str(p + "position_embedding_type", "absolute");
  put_u32(d + "n_layers", 2);
  put_u32(d + "hidden_size", 72);
  put_u32(d + "intermediate_size", 96);
  put_u32(d + "n_heads", 4);
  put_u32(d + "n_kv_heads", 2);
  put_u32(d + "head_dim", 18);
  put_str(d + "hidden_act", "silu");
  put_f32(d + "rms_norm_eps", 1e-6f);
  put_f32(d + "rope_theta", 10000.0f);
  put_u32(d + "max_position_embeddings", 768);
  if (edits.tied) {
    w.set_bool(d + "tie_word_embeddings", true);
  } else if (edits.flags.count(d + "tie_word_embeddings") || edits.u32_in_place_of.count(d + "tie_word_embeddings")) {
    put_bool(d + "tie_word_embeddings", false);
  }
  put_u32(d + "vocab_size", static_cast<uint32_t>(vocabulary().size()));
  put_f32(d + "embedding_multiplier", 1.5f);
  put_f32(d + "logits_scaling", 2.0f);
  put_f32(d + "attention_multiplier", 0.25f);
  put_f32(d + "residual_multiplier", 0.6f);
  put_u32("stt.granite.audio_token_id", static_cast<uint32_t>(piece_id("<|audio|>")));
  put_u32("stt.granite.downsample_rate", 2);
  put_u32("stt.granite.window_size", 6);

  const std::string fe = "stt.frontend.";
  put_str(fe + "type", "mel");
  put_u32(fe + "num_mels", 8);
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "n_fft", 64);
  put_u32(fe + "win_length", 48);
  put_u32(fe + "hop_length", 32);
  put_str(fe + "window", "hann");
  put_str(fe + "normalize", "per_utterance");
  put_f32(fe + "dither", 0.0f);
  put_f32(fe + "pre_emphasis", 0.97f);
  put_f32(fe + "f_min", 0.0f);
  put_f32(fe + "f_max", 8000.0f);
  if (edits.str.count(fe + "pad_mode") || edits.u32_in_place_of.count(fe + "pad_mode")) put_str(fe + "pad_mode", "reflect");
  if (edits.flags.count(fe + "center") || edits.u32_in_place_of.count(fe + "center")) put_bool(fe + "center", true);
  if (edits.str.count(fe + "mel_norm") || edits.u32_in_place_of.count(fe + "mel_norm")) put_str(fe + "mel_norm", "htk");

  // Tokenizer: byte-level pieces, one merge.
  std::vector<std::string> vocab = vocabulary();
  int renamed = 0;
  for (auto &piece : vocab)
    if (edits.drop_pieces.count(piece)) piece = "<|unused_" + std::to_string(renamed++) + "|>";
  w.set_str("tokenizer.ggml.model", "gpt2");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  for (size_t i = 256; i < 261; ++i) types[i] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_str_array("tokenizer.ggml.merges", {"Q Z"});
  if (edits.eos_key) w.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos_id()));
  put_str("tokenizer.chat_template",
          "{%- for message in messages -%}<|start_of_role|>{{ message['role'] }}<|end_of_role|>"
          "{{ message['content'] }}<|end_of_text|>\n{%- endfor -%}<|start_of_role|>assistant<|end_of_role|>");

  // Tensors.
  std::map<std::string, FixtureArray> scripted;
  if (!edits.script.empty()) {
    FixtureArray emb = fixture().at("dec.token_embd.weight");
    FixtureArray head = fixture().at("dec.output.weight");
    std::fill(head.v.begin(), head.v.end(), 0.0f);
    std::map<int32_t, int> dim;
    for (const auto &[from, to] : edits.script) {
      (void)to;
      if (!dim.count(from)) {
        const int k = static_cast<int>(dim.size());
        if (k >= kD && !edits.spread_script) throw std::invalid_argument("script too long");
        dim[from] = k;
      }
    }
    // Each scripted token's row: one-hot, or a seeded random unit vector.
    std::map<int32_t, std::vector<float>> row;
    std::mt19937 gen(6363);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const auto &[tok, k] : dim) {
      std::vector<float> r(kD, 0.0f);
      if (edits.spread_script) {
        float n2 = 0.0f;
        for (float &x : r) {
          x = normal(gen);
          n2 += x * x;
        }
        for (float &x : r) x /= std::sqrt(n2);
      } else {
        r[static_cast<size_t>(k)] = 1.0f;
      }
      std::copy(r.begin(), r.end(), emb.v.begin() + static_cast<int64_t>(tok) * kD);
      row[tok] = r;
    }
    for (const auto &[from, to] : edits.script)
      for (int j = 0; j < kD; ++j) head.v[static_cast<size_t>(to) * kD + j] += 10.0f * row[from][static_cast<size_t>(j)];
    scripted["dec.token_embd.weight"] = emb;
    scripted["dec.output.weight"] = head;
    for (int l = 0; l < 2; ++l) {
      for (const char *nm : {"attn.o.weight", "ffn.down.weight"}) {
        const std::string t = "dec.blocks." + std::to_string(l) + "." + nm;
        FixtureArray z = fixture().at(t);
        std::fill(z.v.begin(), z.v.end(), 0.0f);
        scripted[t] = z;
      }
    }
  }
  for (const auto &[tname, arr] : fixture()) {
    if (!is_weight(tname) || edits.drop_tensors.count(tname)) continue;
    if (edits.tied && tname == "dec.output.weight") continue;
    FixtureArray a = arr;
    if (scripted.count(tname)) a = scripted.at(tname);
    auto over = edits.tensors.find(tname);
    if (over != edits.tensors.end()) a = over->second;
    if (edits.f16_tensors.count(tname)) {
      w.add_f16(tname, a.ne, a.v);
    } else {
      w.add_f32(tname, a.ne, a.v);
    }
  }
  for (const auto &[tname, arr] : edits.tensors)
    if (!fixture().count(tname)) w.add_f32(tname, arr.ne, arr.v);
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  w.write(path);
  return path;
}

}  // namespace granite_indep
