/*
 * Builds the small parakeet model file that the tests load, from weights in a reference fixture
 * and keys written here. One set of edits steers both halves: it picks the key groups (head, voice
 * activity, prompt, speaker kernels, diarizer), and `wanted` uses the same fields to pick the
 * tensors. The two choices must stay in step, or a file would announce a part whose weights it
 * lacks. The fixture and the vocabulary are loaded on first use and shared by later calls.
 */
#include "indep_long_model_helper.h"

#include "indep_diarizer_helper.h"
#include "support/gguf_writer.h"

namespace parakeet_long_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

const Fixture &fixture() {
  static const Fixture f =
      parlivo::test::load_reference_fixture("tests/engine/arch/parakeet/fixtures/parakeet_long_indep.fix");
  return f;
}

// A piece's position is its token id. The 15 pieces take ids 0 to 14, which puts the blank at 15
// and makes the predictor's vocabulary 16.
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
  // Per-feature normalisation makes a frame depend on the whole input it was computed with, so a
  // piece cut from a recording would get other features than the same stretch inside the full
  // recording.
  e.str["stt.frontend.normalize"] = "none";
  return e;
}

namespace {

// With start position 0, rfind can match at the beginning alone, so it does not search the rest of
// the string.
bool starts_with(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

// Which of the fixture's weights a model of this head carries.
bool wanted(const std::string &name, const ModelEdits &e) {
  // Reference results, audio and alternative weights stay out of the model. This test comes first,
  // and names that no rule below matches are carried.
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
  parlivo::test::write_keys(w, edits, {{"general.architecture", "parakeet"}});
  // Keys a case adds that the model does not otherwise write.
  for (const auto &[k, v] : edits.str)
    if (k == "stt.variant" || k.rfind("stt.parakeet.encoder.att_", 0) == 0 ||
        k == "stt.parakeet.encoder.length_masking" || k == "stt.parakeet.tdt.symbol_budget")
      w.set_str(k, v);
  // Of the boolean edits, those under the diarizer prefix are added here; the i32 edits that
  // follow are written without a filter.
  for (const auto &[k, v] : edits.flags)
    if (k.rfind("stt.parakeet.diarizer.", 0) == 0) w.set_bool(k, v);
  for (const auto &[k, v] : edits.i32) w.set_i32(k, v);
  for (const auto &[k, v] : edits.i32_arrays)
    if (k.rfind("stt.parakeet.encoder.att_", 0) == 0) w.set_i32_array(k, v);

  const std::string e = "stt.parakeet.encoder.", p = "stt.parakeet.";
  std::vector<parlivo::test::Key> keys = {
      {e + "n_layers", 1}, {e + "d_model", 8}, {e + "n_heads", 2}, {e + "d_ff", 16}, {e + "conv_kernel", 3},
      {e + "subsampling_factor", 8}, {e + "subsampling_channels", 4}, {e + "pos_emb_max_len", 5000},
      {e + "use_bias", false}, {e + "xscaling", true}, {p + "head_kind", edits.head}};
  // A CTC model gets neither predictor nor joint keys, just as `wanted` leaves out their tensors.
  // The 4 extra joint outputs of a TDT head match its four durations 0 to 3, while an RNN-T head
  // has none.
  if (edits.head != "ctc") {
    keys.insert(keys.end(), {{p + "predictor.hidden", 6},
                             {p + "predictor.n_layers", 1},
                             {p + "predictor.vocab", 16},
                             {p + "joint.hidden", 10},
                             {p + "joint.num_extra_outputs", edits.head == "tdt" ? 4 : 0},
                             {p + "joint.activation", "relu"}});
    if (edits.head == "tdt")
      keys.insert(keys.end(), {{p + "tdt.durations", std::vector<int32_t>{0, 1, 2, 3}}, {p + "tdt.max_symbols", 10}});
  }
  const std::string fe = "stt.frontend.";
  // The hop of 160 samples is 10 ms at 16000 Hz. With eightfold subsampling an encoder frame
  // covers 1280 samples, or 80 ms.
  keys.insert(keys.end(), {{fe + "type", "mel"}, {fe + "num_mels", 16}, {fe + "sample_rate", 16000},
                           {fe + "n_fft", 512}, {fe + "win_length", 400}, {fe + "hop_length", 160},
                           {fe + "window", "hann"}, {fe + "normalize", "per_feature"}, {fe + "dither", 0.0f},
                           {fe + "pre_emphasis", 0.97f}, {fe + "f_min", 0.0f}, {fe + "f_max", 8000.0f}});
  if (edits.vad) {
    const std::string v = p + "vad.", sg = p + "segmenter.";
    // The maximum segment of 1.5 s is 24000 samples, the length above which the long-form tests
    // expect segmentation. It has to lie above the minimum segment and not above the scan block.
    keys.insert(keys.end(), {{v + "hidden", 4}, {v + "context_kernel", 3}, {v + "activation", "silu"},
                             {v + "speech_threshold", 0.5f}, {v + "min_speech_seconds", 0.1f},
                             {v + "min_gap_seconds", 0.1f}, {sg + "max_segment_seconds", 1.5f},
                             {sg + "min_segment_seconds", 0.5f}, {sg + "min_pause_seconds", 0.2f},
                             {sg + "scan_block_seconds", 2.0f}});
  }
  const std::string pr = p + "prompt.";
  if (edits.prompt)
    keys.insert(keys.end(), {{pr + "num_prompts", 3}, {pr + "hidden", 12}, {pr + "field", "target_lang"},
                             {pr + "activation", "relu"}});
  parlivo::test::write_keys(w, edits, keys);
  if (edits.prompt) {
    // The locales are written directly, so a dropped key has to be honoured by hand. Locales and
    // indices pair up by position: ro-RO is second and gets index 1.
    if (!edits.drop_keys.count(pr + "dictionary.locales"))
      w.set_str_array(pr + "dictionary.locales", {"en-US", "ro-RO", "de-DE"});
    parlivo::test::write_keys(w, edits, {{pr + "dictionary.indices", std::vector<int32_t>{0, 1, 2}}});
  }
  if (edits.speaker_kernels) {
    // Layer 0 is the model's sole encoder layer.
    w.set_i32_array(e + "spk_kernel_layers", {0});
    w.set_str(e + "spk_kernel_type", "ff");
    w.set_bool(e + "add_bg_spk_kernel", true);
  }
  if (!edits.diarizer_logits.empty()) parakeet_indep::add_diarizer(w, edits.diarizer_logits);

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  // Piece 0 is the unknown token and gets type 2 where the others have type 1; it is the id named
  // by unknown_token_id below. Types and scores need one entry per piece.
  types[0] = 2;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab.size(), 0.0f));
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);

  // An RNN-T head takes the fixture's other joint output.
  auto change = [&](const std::string &tname, FixtureArray &a, bool replaced) {
    // A tensor the case has replaced itself is left alone, so a deliberate edit of the joint
    // output survives for an RNN-T head too.
    if (!replaced && edits.head == "rnnt" && (tname == "joint.out.weight" || tname == "joint.out.bias"))
      a = fixture().at("alt.rnnt." + tname);
  };
  parlivo::test::add_fixture_tensors(w, fixture(), edits, change,
                                     [&](const std::string &tname) { return wanted(tname, edits); });
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace parakeet_long_indep
