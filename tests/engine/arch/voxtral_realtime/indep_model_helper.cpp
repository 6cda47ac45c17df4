#include "indep_model_helper.h"

#include <algorithm>

#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace vxr_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f = parlivo::test::load_reference_fixture(
      "tests/engine/arch/voxtral_realtime/fixtures/voxtral_realtime_indep.fix");
  return f;
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {
      "<unk>", "<s>", "</s>",
      "\u2581a", "\u2581b", "\u2581c", "\u2581de", "\u2581la", "\u2581the", "e", "i", "n",
      "o", "s", "t", "\u2581un", "\u2581o", "\u2581si", "ri", "\u2581pe", "\u2581in",
      "\u2581sun", "\u2581now", "\u2581go", "\u2581it", "ing", "ed", "\u2581ok", "<0x41>",
      "\u2581yes", "\u2581no", "\u2581da",
      "[STREAMING_PAD]",
      "\u2581x", "\u2581y", "z", "\u2581up", "\u2581on", "er", "\u2581at", "\u2581be",
      "\u2581we", "\u2581me", "\u2581to", "\u2581so", "\u2581hi", "\u2581ma", "[CTRL]",
  };
  return v;
}

int32_t piece_id(const std::string &piece) {
  const auto &v = vocabulary();
  auto it = std::find(v.begin(), v.end(), piece);
  return it == v.end() ? -1 : static_cast<int32_t>(it - v.begin());
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string text(const std::string &name) { return parlivo::test::fixture_text(fixture(), name); }

std::vector<float> formula_recording(int n, uint64_t seed) {
  std::vector<float> out(static_cast<size_t>(n));
  uint64_t st = seed;
  auto next = [&st]() {
    st = (st * 1103515245u + 12345u) % 2147483648u;
    return st >> 16;
  };
  int64_t period = 8;
  double amp = 0.0;
  for (int i = 0; i < n; ++i) {
    if (i % 200 == 0) {
      period = 8 + static_cast<int64_t>(next() % 120);
      amp = static_cast<double>(32 + next() % 480) / 1024.0;
    }
    const double noise = static_cast<double>(static_cast<int64_t>(next() % 2001) - 1000) / 32768.0;
    const int64_t ph = i % period;
    const int64_t tri = 2 * ph - period < 0 ? period - 2 * ph : 2 * ph - period;
    out[static_cast<size_t>(i)] =
        static_cast<float>(amp * (static_cast<double>(tri) * 2.0 / static_cast<double>(period) - 1.0) + noise);
  }
  return out;
}

FixtureArray shaped(std::vector<int64_t> ne, float v) {
  FixtureArray a;
  a.ne = ne;
  int64_t n = 1;
  for (int64_t e : ne) n *= e;
  a.v.assign(static_cast<size_t>(n), v);
  return a;
}

namespace {

bool is_weight(const std::string &name) { return name.rfind("ref.", 0) != 0 && name.rfind("audio", 0) != 0; }

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  auto skip = [&](const std::string &key) { return edits.drop_keys.count(key) > 0; };
  auto put_u32 = [&](const std::string &key, uint32_t v) {
    if (skip(key)) return;
    auto it = edits.u32.find(key);
    const uint32_t val = it == edits.u32.end() ? v : it->second;
    if (edits.wrong_type.count(key)) {
      w.set_i32(key, static_cast<int32_t>(val));
      return;
    }
    w.set_u32(key, val);
  };
  auto put_str = [&](const std::string &key, const std::string &v) {
    if (skip(key)) return;
    if (edits.wrong_type.count(key)) {
      w.set_u32(key, 1);
      return;
    }
    auto it = edits.str.find(key);
    w.set_str(key, it == edits.str.end() ? v : it->second);
  };
  auto put_f32 = [&](const std::string &key, float v) {
    if (skip(key)) return;
    if (edits.wrong_type.count(key)) {
      w.set_u32(key, 1);
      return;
    }
    auto it = edits.f32.find(key);
    w.set_f32(key, it == edits.f32.end() ? v : it->second);
  };
  auto put_bool = [&](const std::string &key, bool v) {
    if (skip(key)) return;
    if (edits.wrong_type.count(key)) {
      w.set_u32(key, 1);
      return;
    }
    auto it = edits.flags.find(key);
    w.set_bool(key, it == edits.flags.end() ? v : it->second);
  };

  put_str("general.architecture", "voxtral_realtime");
  for (const auto &[k, v] : edits.str)
    if (k == "stt.variant") w.set_str(k, v);
  for (const auto &[k, v] : edits.flags)
    if (k.rfind("stt.capability.", 0) == 0) w.set_bool(k, v);

  const std::string c = "stt.voxtral_realtime.";
  put_u32(c + "encoder.n_layers", 2);
  put_u32(c + "encoder.d_model", 16);
  put_u32(c + "encoder.n_heads", 2);
  put_u32(c + "encoder.n_kv_heads", 2);
  put_u32(c + "encoder.head_dim", 8);
  put_u32(c + "encoder.ffn_dim", 32);
  put_u32(c + "encoder.num_mel_bins", 8);
  put_u32(c + "encoder.max_position_embeddings", 4096);
  put_u32(c + "encoder.sliding_window", 24);
  put_f32(c + "encoder.rope_theta", 10000.0f);
  put_f32(c + "encoder.rms_norm_eps", 1e-5f);
  put_str(c + "encoder.hidden_act", "silu");
  put_u32(c + "projector.downsample_factor", 4);
  put_u32(c + "projector.input_dim", 64);
  put_str(c + "projector.hidden_act", "gelu");
  put_u32(c + "projector.audio_length_per_tok", 8);
  put_u32(c + "decoder.n_layers", 3);
  put_u32(c + "decoder.hidden_size", 16);
  put_u32(c + "decoder.intermediate_size", 32);
  put_u32(c + "decoder.n_heads", 4);
  put_u32(c + "decoder.n_kv_heads", 2);
  put_u32(c + "decoder.head_dim", 4);
  put_str(c + "decoder.hidden_act", "silu");
  put_f32(c + "decoder.rms_norm_eps", 1e-5f);
  put_f32(c + "decoder.rope_theta", 50000.0f);
  put_u32(c + "decoder.sliding_window", 16);
  put_u32(c + "decoder.max_position_embeddings", 1024);
  put_bool(c + "decoder.tie_word_embeddings", true);
  put_u32(c + "decoder.vocab_size", static_cast<uint32_t>(vocabulary().size()));
  put_u32(c + "time.default_num_delay_tokens", kDefaultDelay);
  put_f32(c + "time.embed_theta", 10000.0f);
  put_u32(c + "time.embed_dim", 16);
  put_u32(c + "time.ada_hidden", 8);
  put_u32(c + "streaming_pad_token_id", static_cast<uint32_t>(kPad));

  const std::string fe = "stt.frontend.";
  put_str(fe + "type", "mel");
  put_u32(fe + "num_mels", 8);
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "n_fft", 64);
  put_u32(fe + "win_length", 48);
  put_u32(fe + "hop_length", 16);
  put_str(fe + "window", "hann");
  put_str(fe + "normalize", "global");
  put_f32(fe + "global_log_mel_max", 1.5f);
  put_f32(fe + "dither", 0.0f);
  put_f32(fe + "pre_emphasis", 0.0f);
  put_f32(fe + "f_min", 0.0f);
  put_f32(fe + "f_max", 8000.0f);
  put_str(fe + "pad_mode", "reflect");
  put_str(fe + "mel_norm", "slaney");
  put_bool(fe + "center", true);

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[0] = 2;
  for (int32_t id : {kBos, kEos, kPad, static_cast<int32_t>(vocab.size()) - 1}) types[static_cast<size_t>(id)] = 3;
  types[static_cast<size_t>(piece_id("<0x41>"))] = 6;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab.size(), 0.0f));
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);
  if (!skip("tokenizer.ggml.bos_token_id")) w.set_u32("tokenizer.ggml.bos_token_id", kBos);
  if (!skip("tokenizer.ggml.eos_token_id")) w.set_u32("tokenizer.ggml.eos_token_id", kEos);

  for (const auto &[tname, arr] : fixture()) {
    if (!is_weight(tname) || edits.drop_tensors.count(tname)) continue;
    FixtureArray a = arr;
    auto over = edits.tensors.find(tname);
    if (over != edits.tensors.end()) a = over->second;
    if (edits.forced_token && over == edits.tensors.end()) {
      const int64_t hidden = 16;
      if (ends_with(tname, ".attn.o.weight") && tname.rfind("dec.", 0) == 0) a.v.assign(a.v.size(), 0.0f);
      if (ends_with(tname, ".ffn.down.weight") && tname.rfind("dec.", 0) == 0) a.v.assign(a.v.size(), 0.0f);
      if (tname == "dec.output_norm.weight") {
        a.v.assign(a.v.size(), 0.0f);
        a.v[0] = 1.0f;
      }
      if (tname == "dec.token_embd.weight") {
        for (int64_t t = 0; t < a.ne[1]; ++t) a.v[static_cast<size_t>(t * hidden)] = 50.0f;
        a.v[static_cast<size_t>(*edits.forced_token * hidden)] = 60.0f;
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

}  // namespace vxr_indep
