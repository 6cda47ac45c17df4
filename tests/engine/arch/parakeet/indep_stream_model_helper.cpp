#include "indep_stream_model_helper.h"

#include "indep_diarizer_helper.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace parakeet_stream_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f = parlivo::test::load_reference_fixture(
      "tests/engine/arch/parakeet/fixtures/parakeet_stream_indep.fix");
  return f;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_text(const std::string &kase, const std::string &what) {
  const std::string key = "ref." + kase + "." + what;
  auto it = fixture().find(key);
  if (it == fixture().end()) return {};
  return parlivo::test::fixture_text(fixture(), key);
}

namespace {

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {"<unk>", "\u2581a", "\u2581be", "c", "\u2581do", "e",
                                             "<en-US>", "\u2581fa", "g", "\u2581hi", "<|x|>"};
  return v;
}

FixtureArray filled(std::vector<int64_t> ne, float v) {
  FixtureArray a;
  a.ne = ne;
  int64_t n = 1;
  for (int64_t e : ne) n *= e;
  a.v.assign(static_cast<size_t>(n), v);
  return a;
}


}  // namespace

std::filesystem::path write_model(const std::filesystem::path &dir, Kind kind, const ModelEdits &edits,
                                  const std::string &name) {
  GgufWriter w;
  auto skip = [&](const std::string &key) { return edits.drop_keys.count(key) > 0; };
  auto put_u32 = [&](const std::string &key, uint32_t v) {
    if (skip(key)) return;
    auto it = edits.u32.find(key);
    w.set_u32(key, it == edits.u32.end() ? v : it->second);
  };
  auto put_i32 = [&](const std::string &key, int32_t v) {
    if (skip(key)) return;
    auto it = edits.i32.find(key);
    w.set_i32(key, it == edits.i32.end() ? v : it->second);
  };
  auto put_str = [&](const std::string &key, const std::string &v) {
    if (skip(key)) return;
    auto it = edits.str.find(key);
    w.set_str(key, it == edits.str.end() ? v : it->second);
  };
  auto put_f32 = [&](const std::string &key, float v) {
    if (!skip(key)) w.set_f32(key, v);
  };
  auto put_bool = [&](const std::string &key, bool v) {
    if (!skip(key)) w.set_bool(key, v);
  };
  auto put_i32s = [&](const std::string &key, const std::vector<int32_t> &v) {
    if (skip(key)) return;
    auto it = edits.i32_arrays.find(key);
    w.set_i32_array(key, it == edits.i32_arrays.end() ? v : it->second);
  };

  put_str("general.architecture", "parakeet");
  const std::string p = "stt.parakeet.";
  put_str(p + "head_kind", edits.ctc_head ? "ctc" : "rnnt");
  put_u32(p + "encoder.n_layers", 2);
  put_u32(p + "encoder.d_model", 8);
  put_u32(p + "encoder.n_heads", 2);
  put_u32(p + "encoder.d_ff", 16);
  put_u32(p + "encoder.conv_kernel", 3);
  put_u32(p + "encoder.subsampling_factor", 8);
  put_u32(p + "encoder.subsampling_channels", 2);
  put_u32(p + "encoder.pos_emb_max_len", 64);
  put_bool(p + "encoder.use_bias", true);
  put_bool(p + "encoder.xscaling", true);
  put_i32(p + "encoder.att_context_left", 4);
  put_i32(p + "encoder.att_context_right", 1);
  put_str(p + "encoder.conv_norm_type", "batch_norm");
  if (kind == Kind::CacheAware) {
    put_i32s(p + "encoder.att_context_size_choices", {4, 1, 4, 0, 2, 0});
    put_str(p + "encoder.att_context_style", "chunked_limited");
    put_i32(p + "encoder.conv_context_left", 2);
    put_i32(p + "encoder.conv_context_right", 0);
  } else {
    put_i32s(p + "encoder.att_context_size_choices", {4, 1});
    put_str(p + "encoder.att_context_style", kind == Kind::Buffered ? "chunked_limited_with_rc" : "regular");
    if (kind == Kind::Buffered) {
      put_i32s(p + "encoder.att_chunk_left_choices", {2, 4});
      put_i32s(p + "encoder.att_chunk_chunk_choices", {1, 2});
      put_i32s(p + "encoder.att_chunk_right_choices", {1, 2});
    }
  }
  if (!edits.ctc_head) {
    put_u32(p + "predictor.hidden", 12);
    put_u32(p + "predictor.n_layers", 1);
    put_u32(p + "predictor.vocab", 12);
    put_u32(p + "joint.hidden", 12);
    put_u32(p + "joint.num_extra_outputs", 0);
    put_str(p + "joint.activation", "relu");
  }
  if (edits.prompt) {
    put_u32(p + "prompt.num_prompts", 2);
    put_u32(p + "prompt.hidden", 4);
    put_str(p + "prompt.field", "lang");
    put_str(p + "prompt.activation", "relu");
    if (!skip(p + "prompt.dictionary.locales"))
      w.set_str_array(p + "prompt.dictionary.locales", {"en-US", "ro-RO"});
    put_i32s(p + "prompt.dictionary.indices", {0, 1});
  }
  const std::string fe = "stt.frontend.";
  put_str(fe + "type", "mel");
  put_u32(fe + "num_mels", 16);
  put_u32(fe + "sample_rate", 16000);
  put_u32(fe + "n_fft", 512);
  put_u32(fe + "win_length", 400);
  put_u32(fe + "hop_length", 160);
  put_str(fe + "window", "hann");
  put_str(fe + "normalize", kind == Kind::CacheAware ? "none" : "per_feature");
  put_f32(fe + "dither", 0.0f);
  put_f32(fe + "pre_emphasis", 0.97f);
  put_f32(fe + "f_min", 0.0f);
  put_f32(fe + "f_max", 8000.0f);

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[0] = 2;
  types[10] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab.size(), 0.0f));
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);

  const std::string prefix = kind == Kind::CacheAware ? "ca/" : "bf/";
  for (const auto &[fname, arr] : fixture()) {
    if (fname.rfind(prefix, 0) != 0) continue;
    const std::string tname = fname.substr(prefix.size());
    if (edits.drop_tensors.count(tname)) continue;
    if (edits.ctc_head && (tname.rfind("pred.", 0) == 0 || tname.rfind("joint.", 0) == 0)) continue;
    auto over = edits.tensors.find(tname);
    const FixtureArray &a = over == edits.tensors.end() ? arr : over->second;
    w.add_f32(tname, a.ne, a.v);
  }
  if (edits.ctc_head) {
    w.add_f32("head.ctc.weight", {1, 8, 12}, filled({1, 8, 12}, 0.05f).v);
    w.add_f32("head.ctc.bias", {12}, filled({12}, 0.0f).v);
  }
  if (edits.prompt) {
    w.add_f32("prompt.mlp.0.weight", {10, 4}, filled({10, 4}, 0.1f).v);
    w.add_f32("prompt.mlp.0.bias", {4}, filled({4}, 0.0f).v);
    w.add_f32("prompt.mlp.2.weight", {4, 8}, filled({4, 8}, 0.1f).v);
    w.add_f32("prompt.mlp.2.bias", {8}, filled({8}, 0.0f).v);
  }
  for (const auto &[tname, arr] : edits.tensors) {
    bool in_fixture = fixture().count(prefix + tname) > 0;
    if (!in_fixture) w.add_f32(tname, arr.ne, arr.v);
  }
  if (!edits.diarizer_logits.empty()) parakeet_indep::add_diarizer(w, edits.diarizer_logits, edits.diarizer_tensors);
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  w.write(path);
  return path;
}

}  // namespace parakeet_stream_indep
