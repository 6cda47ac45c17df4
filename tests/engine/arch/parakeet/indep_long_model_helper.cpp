#include "indep_long_model_helper.h"

#include "indep_diarizer_helper.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace parakeet_long_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f =
      parlivo::test::load_reference_fixture("tests/engine/arch/parakeet/fixtures/parakeet_long_indep.fix");
  return f;
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {
      "<unk>", "\u2581a", "\u2581b", "\u2581the", "c", "d", "e", "\u2581go",
      "s", "t", "\u2581", "ing", "\u2581it", "o", "\u2581no",
  };
  return v;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string text(const std::string &name) { return parlivo::test::fixture_text(fixture(), name); }

ModelEdits longform_model(const std::string &head) {
  ModelEdits e;
  e.head = head;
  e.vad = true;
  e.str["stt.frontend.normalize"] = "none";
  return e;
}

namespace {

bool starts_with(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

// Which of the fixture's weights a model of this head carries.
bool wanted(const std::string &name, const ModelEdits &e) {
  if (starts_with(name, "ref.") || starts_with(name, "audio") || starts_with(name, "alt.")) return false;
  if (starts_with(name, "pred.") || starts_with(name, "joint.")) return e.head != "ctc";
  if (starts_with(name, "head.ctc.")) return e.head == "ctc";
  if (starts_with(name, "vad.")) return e.vad;
  if (starts_with(name, "prompt.")) return e.prompt;
  if (starts_with(name, "enc.spk_kernel.") || starts_with(name, "enc.bg_spk_kernel.")) return e.speaker_kernels;
  return true;
}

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
    auto it = edits.flags.find(key);
    w.set_bool(key, it == edits.flags.end() ? v : it->second);
  };
  auto put_i32s = [&](const std::string &key, const std::vector<int32_t> &v) {
    if (edits.drop_keys.count(key)) return;
    auto it = edits.i32_arrays.find(key);
    w.set_i32_array(key, it == edits.i32_arrays.end() ? v : it->second);
  };

  put_str("general.architecture", "parakeet");
  // Keys a case adds that the model does not otherwise write.
  for (const auto &[k, v] : edits.str)
    if (k == "stt.variant" || k.rfind("stt.parakeet.encoder.att_", 0) == 0 ||
        k == "stt.parakeet.encoder.length_masking" || k == "stt.parakeet.tdt.symbol_budget")
      w.set_str(k, v);
  for (const auto &[k, v] : edits.flags)
    if (k.rfind("stt.parakeet.diarizer.", 0) == 0) w.set_bool(k, v);
  for (const auto &[k, v] : edits.i32) w.set_i32(k, v);
  for (const auto &[k, v] : edits.i32_arrays)
    if (k.rfind("stt.parakeet.encoder.att_", 0) == 0) w.set_i32_array(k, v);

  const std::string e = "stt.parakeet.encoder.";
  put_u32(e + "n_layers", 1);
  put_u32(e + "d_model", 8);
  put_u32(e + "n_heads", 2);
  put_u32(e + "d_ff", 16);
  put_u32(e + "conv_kernel", 3);
  put_u32(e + "subsampling_factor", 8);
  put_u32(e + "subsampling_channels", 4);
  put_u32(e + "pos_emb_max_len", 5000);
  put_bool(e + "use_bias", false);
  put_bool(e + "xscaling", true);

  put_str("stt.parakeet.head_kind", edits.head);
  if (edits.head != "ctc") {
    put_u32("stt.parakeet.predictor.hidden", 6);
    put_u32("stt.parakeet.predictor.n_layers", 1);
    put_u32("stt.parakeet.predictor.vocab", 16);
    put_u32("stt.parakeet.joint.hidden", 10);
    put_u32("stt.parakeet.joint.num_extra_outputs", edits.head == "tdt" ? 4 : 0);
    put_str("stt.parakeet.joint.activation", "relu");
    if (edits.head == "tdt") {
      put_i32s("stt.parakeet.tdt.durations", {0, 1, 2, 3});
      put_u32("stt.parakeet.tdt.max_symbols", 10);
    }
  }

  const std::string fe = "stt.frontend.";
  put_str(fe + "type", "mel");
  put_u32(fe + "num_mels", 16);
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

  if (edits.vad) {
    const std::string v = "stt.parakeet.vad.", s = "stt.parakeet.segmenter.";
    put_u32(v + "hidden", 4);
    put_u32(v + "context_kernel", 3);
    put_str(v + "activation", "silu");
    put_f32(v + "speech_threshold", 0.5f);
    put_f32(v + "min_speech_seconds", 0.1f);
    put_f32(v + "min_gap_seconds", 0.1f);
    put_f32(s + "max_segment_seconds", 1.5f);
    put_f32(s + "min_segment_seconds", 0.5f);
    put_f32(s + "min_pause_seconds", 0.2f);
    put_f32(s + "scan_block_seconds", 2.0f);
  }

  if (edits.prompt) {
    const std::string p = "stt.parakeet.prompt.";
    put_u32(p + "num_prompts", 3);
    put_u32(p + "hidden", 12);
    put_str(p + "field", "target_lang");
    put_str(p + "activation", "relu");
    if (!edits.drop_keys.count(p + "dictionary.locales"))
      w.set_str_array(p + "dictionary.locales", {"en-US", "ro-RO", "de-DE"});
    put_i32s(p + "dictionary.indices", {0, 1, 2});
  }
  if (edits.speaker_kernels) {
    w.set_i32_array(e + "spk_kernel_layers", {0});
    w.set_str(e + "spk_kernel_type", "ff");
    w.set_bool(e + "add_bg_spk_kernel", true);
  }
  if (!edits.diarizer_logits.empty()) parakeet_indep::add_diarizer(w, edits.diarizer_logits);

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[0] = 2;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab.size(), 0.0f));
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);

  for (const auto &[tname, arr] : fixture()) {
    if (!wanted(tname, edits) || edits.drop_tensors.count(tname)) continue;
    FixtureArray a = arr;
    if (edits.head == "rnnt" && (tname == "joint.out.weight" || tname == "joint.out.bias"))
      a = fixture().at("alt.rnnt." + tname);
    auto over = edits.tensors.find(tname);
    if (over != edits.tensors.end()) a = over->second;
    w.add_f32(tname, a.ne, a.v);
  }
  for (const auto &[tname, arr] : edits.tensors)
    if (!fixture().count(tname)) w.add_f32(tname, arr.ne, arr.v);
  std::filesystem::path path = parlivo::test::fresh_file(dir, name);
  w.write(path);
  return path;
}

}  // namespace parakeet_long_indep
