#include "indep_stream_model_helper.h"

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

// The embedded diarizer: every weight zero (norm gains and variances one), so the
// speaker head gives its bias in every frame.
void add_diarizer(GgufWriter &w, const std::vector<float> &logits,
                  const std::map<std::string, FixtureArray> &over) {
  const std::string s = "stt.sortformer.";
  w.set_i32(s + "max_speakers", 4);
  w.set_i32(s + "frame_hop", 1280);
  w.set_i32(s + "encoder.n_layers", 1);
  w.set_i32(s + "encoder.d_model", 8);
  w.set_i32(s + "encoder.n_heads", 2);
  w.set_i32(s + "encoder.d_ff", 16);
  w.set_i32(s + "encoder.conv_kernel", 3);
  w.set_i32(s + "encoder.subsampling_factor", 8);
  w.set_i32(s + "encoder.subsampling_channels", 4);
  w.set_i32(s + "encoder.feat_in", 16);
  w.set_i32(s + "encoder.pos_emb_max_len", 5000);
  w.set_str(s + "encoder.conv_norm_type", "batch_norm");
  w.set_i32(s + "transformer.n_layers", 1);
  w.set_i32(s + "transformer.d_model", 8);
  w.set_i32(s + "transformer.n_heads", 2);
  w.set_i32(s + "transformer.d_ff", 16);
  w.set_str(s + "transformer.activation", "relu");
  w.set_i32(s + "stream.chunk_len", 188);
  w.set_i32(s + "stream.spkcache_len", 188);
  w.set_i32(s + "stream.fifo_len", 188);
  w.set_i32(s + "stream.spkcache_update_period", 188);
  w.set_bool("stt.parakeet.diarizer.embedded", true);

  const std::string p = "sortformer.";
  auto put = [&](const std::string &name, std::vector<int64_t> ne, float v) {
    auto it = over.find(name);
    if (it != over.end()) {
      w.add_f32(p + name, it->second.ne, it->second.v);
    } else {
      w.add_f32(p + name, ne, filled(ne, v).v);
    }
  };
  auto zero = [&](const std::string &name, std::vector<int64_t> ne) { put(name, ne, 0.0f); };
  auto one = [&](const std::string &name, std::vector<int64_t> ne) { put(name, ne, 1.0f); };
  for (const char *c : {"0", "2", "5"}) {
    zero(std::string("enc.pre_encode.conv.") + c + ".weight", {3, 3, 1, 4});
    zero(std::string("enc.pre_encode.conv.") + c + ".bias", {4});
  }
  for (const char *c : {"3", "6"}) {
    zero(std::string("enc.pre_encode.conv.") + c + ".weight", {1, 1, 4, 4});
    zero(std::string("enc.pre_encode.conv.") + c + ".bias", {4});
  }
  zero("enc.pre_encode.out.weight", {8, 8});
  zero("enc.pre_encode.out.bias", {8});
  const std::string b = "enc.blocks.0.";
  auto norm = [&](const std::string &name) {
    one(name + ".weight", {8});
    zero(name + ".bias", {8});
  };
  auto dense = [&](const std::string &name, int64_t in, int64_t out) {
    zero(name + ".weight", {in, out});
    zero(name + ".bias", {out});
  };
  norm(b + "norm_ff1");
  dense(b + "ff1.linear1", 8, 16);
  dense(b + "ff1.linear2", 16, 8);
  norm(b + "norm_attn");
  for (const char *q : {"q", "k", "v", "out"}) dense(b + "attn.linear_" + q, 8, 8);
  zero(b + "attn.linear_pos.weight", {8, 8});
  zero(b + "attn.pos_bias_u", {4, 2});
  zero(b + "attn.pos_bias_v", {4, 2});
  norm(b + "norm_conv");
  zero(b + "conv.pointwise1.weight", {1, 8, 16});
  zero(b + "conv.pointwise1.bias", {16});
  zero(b + "conv.depthwise.weight", {3, 1, 8});
  zero(b + "conv.depthwise.bias", {8});
  zero(b + "conv.pointwise2.weight", {1, 8, 8});
  zero(b + "conv.pointwise2.bias", {8});
  norm(b + "conv.bn");
  zero(b + "conv.bn.running_mean", {8});
  one(b + "conv.bn.running_var", {8});
  norm(b + "norm_ff2");
  dense(b + "ff2.linear1", 8, 16);
  dense(b + "ff2.linear2", 16, 8);
  norm(b + "norm_out");
  dense("diar.encoder_proj", 8, 8);
  const std::string t = "tf.blocks.0.";
  norm(t + "norm_1");
  for (const char *q : {"q", "k", "v", "out"}) dense(t + "attn." + q, 8, 8);
  norm(t + "norm_2");
  dense(t + "ff.in", 8, 16);
  dense(t + "ff.out", 16, 8);
  dense("diar.fc1", 8, 8);
  zero("diar.single_spk_head.weight", {8, 4});
  if (over.count("diar.single_spk_head.bias")) {
    zero("diar.single_spk_head.bias", {4});
  } else {
    w.add_f32(p + "diar.single_spk_head.bias", {4}, logits);
  }
  dense("diar.spk_head", 16, 4);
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
  if (!edits.diarizer_logits.empty()) add_diarizer(w, edits.diarizer_logits, edits.diarizer_tensors);
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  w.write(path);
  return path;
}

}  // namespace parakeet_stream_indep
