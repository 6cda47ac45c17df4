#include "indep_model_helper.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace moss_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

namespace {

const std::vector<std::string> &script_texts() {
  static const std::vector<std::string> v = {
      "[0.00][S1]good morning", "[1.52][S2]hi there", "[2.80]", "[S1]hello", "[S2]bye",
      "intro [1.0][S1]text", "[1.0][2.0][S1]a", "[5][S1]a[3]", "[x][S0][1.][s1]", " x",
      "[1][S1]   ", "[2][S2]b",
  };
  return v;
}

// GPT-2's byte alphabet: printable bytes stand for themselves, the others for the
// characters from U+0100 on, in byte order.
std::string byte_char(int b) {
  auto printable = [](int c) { return (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255); };
  int cp = b;
  if (!printable(b)) {
    int n = 0;
    for (int c = 0; c < b; ++c)
      if (!printable(c)) ++n;
    cp = 256 + n;
  }
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string spelled(const std::string &text) {
  std::string s;
  for (unsigned char c : text) s += byte_char(c);
  return s;
}

std::vector<std::string> pieces() {
  std::vector<std::string> v = {"<|endoftext|>", "<|audio|>", "<|im_start|>", "<|im_end|>"};
  for (int b = 0; b < 256; ++b) v.push_back(byte_char(b));
  v.push_back("qq");
  for (const auto &t : script_texts()) v.push_back(spelled(t));
  return v;
}

bool is_weight(const std::string &name) {
  return name.rfind("ref.", 0) != 0 && name.rfind("audio", 0) != 0;
}

}  // namespace

const Fixture &fixture() {
  static const Fixture f =
      parlivo::test::load_reference_fixture("tests/engine/arch/moss/fixtures/moss_indep.fix");
  return f;
}

int32_t script_id(const std::string &text) {
  const auto &v = script_texts();
  auto it = std::find(v.begin(), v.end(), text);
  return it == v.end() ? -1 : static_cast<int32_t>(261 + (it - v.begin()));
}

int32_t vocab_size() { return static_cast<int32_t>(261 + script_texts().size()); }

std::vector<int32_t> text_ids(const std::string &text) {
  std::vector<int32_t> ids;
  for (unsigned char c : text) ids.push_back(byte_id(c));
  return ids;
}

const std::vector<int32_t> &prefix() {
  static const std::vector<int32_t> v = [] {
    std::vector<int32_t> p = {kImStart};
    for (int32_t i : text_ids("user\n")) p.push_back(i);
    return p;
  }();
  return v;
}

const std::vector<int32_t> &instruction_head() {
  static const std::vector<int32_t> v = {kImEnd, byte_id('\n')};
  return v;
}

const std::vector<int32_t> &instruction_tail() {
  static const std::vector<int32_t> v = [] {
    std::vector<int32_t> t = {kImEnd, byte_id('\n'), kImStart};
    for (int32_t i : text_ids("assistant\n")) t.push_back(i);
    return t;
  }();
  return v;
}

const std::string &instruction() {
  static const std::string s = "Transcribe the audio.";
  return s;
}

std::vector<int32_t> suffix_for(const std::string &instr) {
  std::vector<int32_t> s = instruction_head();
  for (int32_t i : text_ids(instr)) s.push_back(i);
  for (int32_t i : instruction_tail()) s.push_back(i);
  return s;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_bytes(const std::string &name) {
  std::string s;
  for (float v : values(name)) s += static_cast<char>(static_cast<unsigned char>(v));
  return s;
}

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  auto wrong_type = [&](const std::string &key) {
    if (edits.u32_in_place_of.count(key)) {
      w.set_u32(key, 1);
      return true;
    }
    if (edits.i32_in_place_of.count(key)) {
      w.set_i32(key, 1);
      return true;
    }
    return false;
  };
  auto put_u32 = [&](const std::string &key, uint32_t v) {
    if (edits.drop_keys.count(key) || wrong_type(key)) return;
    auto it = edits.u32.find(key);
    w.set_u32(key, it == edits.u32.end() ? v : it->second);
  };
  auto put_str = [&](const std::string &key, const std::string &v) {
    if (edits.drop_keys.count(key) || wrong_type(key)) return;
    auto it = edits.str.find(key);
    w.set_str(key, it == edits.str.end() ? v : it->second);
  };
  auto put_f32 = [&](const std::string &key, float v) {
    if (edits.drop_keys.count(key) || wrong_type(key)) return;
    auto it = edits.f32.find(key);
    w.set_f32(key, it == edits.f32.end() ? v : it->second);
  };
  auto put_bool = [&](const std::string &key, bool v) {
    if (edits.drop_keys.count(key) || wrong_type(key)) return;
    auto it = edits.flags.find(key);
    w.set_bool(key, it == edits.flags.end() ? v : it->second);
  };
  auto put_arr = [&](const std::string &key, const std::vector<int32_t> &v) {
    if (edits.drop_keys.count(key) || wrong_type(key)) return;
    auto it = edits.arrays.find(key);
    w.set_i32_array(key, it == edits.arrays.end() ? v : it->second);
  };

  put_str("general.architecture", "moss");
  for (const auto &[k, v] : edits.str)
    if (k == "stt.variant") w.set_str(k, v);
  for (const auto &[k, v] : edits.flags)
    if (k.rfind("stt.capability.", 0) == 0) w.set_bool(k, v);

  const std::string m = "stt.moss.";
  put_u32(m + "encoder.n_layers", 2);
  put_u32(m + "encoder.d_model", 8);
  put_u32(m + "encoder.n_heads", 2);
  put_u32(m + "encoder.ffn_dim", 16);
  put_u32(m + "encoder.num_mel_bins", 4);
  put_u32(m + "encoder.max_source_positions", 10);
  put_str(m + "encoder.activation", "gelu");
  put_u32(m + "adaptor.input_dim", 16);
  put_u32(m + "audio_merge_size", 2);
  put_u32(m + "decoder.n_layers", 2);
  put_u32(m + "decoder.hidden_size", 8);
  put_u32(m + "decoder.intermediate_size", 16);
  put_u32(m + "decoder.n_heads", 2);
  put_u32(m + "decoder.n_kv_heads", 1);
  put_u32(m + "decoder.head_dim", 4);
  put_str(m + "decoder.hidden_act", "silu");
  put_f32(m + "decoder.rms_norm_eps", 1e-6f);
  put_f32(m + "decoder.rope_theta", 10000.0f);
  put_u32(m + "decoder.max_position_embeddings", 512);
  put_bool(m + "decoder.tie_word_embeddings", true);
  put_u32(m + "decoder.vocab_size", static_cast<uint32_t>(vocab_size()));
  put_u32(m + "audio_token_id", kAudio);
  put_f32(m + "audio_tokens_per_second", 1.0f);
  put_u32(m + "time_marker_every_seconds", 1);
  put_bool(m + "enable_time_marker", true);
  put_arr(m + "prompt_prefix_tokens", prefix());
  const std::string instr = edits.str.count(m + "prompt_instruction") ? edits.str.at(m + "prompt_instruction")
                                                                       : instruction();
  put_arr(m + "prompt_suffix_tokens", suffix_for(instr));
  std::vector<int32_t> digits;
  for (int i = 0; i < 10; ++i) digits.push_back(byte_id(static_cast<unsigned char>('0' + i)));
  put_arr(m + "digit_tokens", digits);
  put_str(m + "prompt_instruction", instruction());
  put_arr(m + "prompt_instruction_head_tokens", instruction_head());
  put_arr(m + "prompt_instruction_tail_tokens", instruction_tail());

  const std::string fe = "stt.frontend.";
  put_str(fe + "type", "mel");
  put_u32(fe + "num_mels", 4);
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "n_fft", 16);
  put_u32(fe + "win_length", 16);
  put_u32(fe + "hop_length", 8);
  put_str(fe + "window", "hann");
  put_str(fe + "normalize", "per_utterance");
  put_f32(fe + "dither", 0.0f);
  put_f32(fe + "pre_emphasis", 0.97f);
  put_f32(fe + "f_min", 0.0f);
  put_f32(fe + "f_max", 8000.0f);
  put_str(fe + "pad_mode", "reflect");
  put_str(fe + "mel_norm", "slaney");
  put_bool(fe + "center", true);
  put_u32(fe + "chunk_length", 0);
  put_u32(fe + "n_samples", 160);
  put_u32(fe + "nb_max_frames", 20);

  const std::vector<std::string> vocab = pieces();
  w.set_str("tokenizer.ggml.model", "gpt2");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  for (int i = 0; i < 4; ++i) types[i] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  if (edits.merges) w.set_str_array("tokenizer.ggml.merges", {"q q"});
  if (edits.eos_key) w.set_u32("tokenizer.ggml.eos_token_id", kEos);

  for (const auto &[tname, arr] : fixture()) {
    if (!is_weight(tname) || edits.drop_tensors.count(tname)) continue;
    FixtureArray a = arr;
    auto over = edits.tensors.find(tname);
    if (over != edits.tensors.end()) a = over->second;
    if (edits.script && over == edits.tensors.end()) {
      const bool silent = tname.find(".attn.o.weight") != std::string::npos ||
                          tname.find(".ffn.down.weight") != std::string::npos;
      if (silent) std::fill(a.v.begin(), a.v.end(), 0.0f);
      if (tname == "dec.output_norm.weight") std::fill(a.v.begin(), a.v.end(), 1.0f);
      if (tname == "dec.token_embd.weight") {
        const int64_t H = a.ne[0];
        for (float &x : a.v) x *= 1e-3f;
        std::vector<int32_t> chain = {instruction_tail().back()};
        for (int32_t t : *edits.script) chain.push_back(t);
        if (static_cast<int64_t>(chain.size()) > H) throw std::invalid_argument("moss script longer than the hidden size");
        for (size_t k = 0; k < chain.size(); ++k) {
          float *row = a.v.data() + static_cast<int64_t>(chain[k]) * H;
          std::fill(row, row + H, 0.0f);
          const float s = std::pow(3.0f, static_cast<float>(k));
          row[k] = s;
          if (k + 1 < chain.size()) row[k + 1] = s;
        }
      }
    }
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

}  // namespace moss_indep
