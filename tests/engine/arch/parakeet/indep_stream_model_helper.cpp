/*
 * Builds small GGUF model files for the streaming tests and gives access to the reference fixture
 * that supplies their weights. The fixture is loaded once and shared by the value and text lookups
 * and by write_model. That function collects everything in one GgufWriter: encoder and head keys,
 * front-end keys, tokenizer, then tensors, and writes the file at the end. The kind selects the
 * context keys, the feature normalisation and the weight set, while the edits override, drop or
 * add entries along the way.
 */
#include "indep_stream_model_helper.h"

#include "indep_diarizer_helper.h"
#include "support/gguf_writer.h"

namespace parakeet_stream_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;
using parlivo::test::shaped;

const Fixture &fixture() {
  // A function-local static: the first call loads the file, and later calls return the same map,
  // so references and iterators into it stay valid between calls.
  static const Fixture f = parlivo::test::load_reference_fixture(
      "tests/engine/arch/parakeet/fixtures/parakeet_stream_indep.fix");
  return f;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_text(const std::string &kase, const std::string &what) {
  const std::string key = "ref." + kase + "." + what;
  auto it = fixture().find(key);
  // A missing key gives an empty string instead of a failure, so a case without a stored text is
  // compared against "".
  if (it == fixture().end()) return {};
  return parlivo::test::fixture_text(fixture(), key);
}

namespace {

const std::vector<std::string> &vocabulary() {
  // The position is the token id. These 11 pieces are one fewer than the 12 outputs of the
  // predictor vocabulary and the CTC head, so id 11 has no piece. Adding a piece means changing
  // those sizes and the fixture weights too.
  static const std::vector<std::string> v = {"<unk>", "\u2581a", "\u2581be", "c", "\u2581do", "e",
                                             "<en-US>", "\u2581fa", "g", "\u2581hi", "<|x|>"};
  return v;
}

}  // namespace

std::filesystem::path write_model(const std::filesystem::path &dir, Kind kind, const ModelEdits &edits,
                                  const std::string &name) {
  GgufWriter w;
  using parlivo::test::KeyValue;
  const std::string p = "stt.parakeet.", e = p + "encoder.";
  std::vector<parlivo::test::Key> keys = {
      {"general.architecture", "parakeet"}, {p + "head_kind", edits.ctc_head ? "ctc" : "rnnt"},
      {e + "n_layers", 2}, {e + "d_model", 8}, {e + "n_heads", 2}, {e + "d_ff", 16}, {e + "conv_kernel", 3},
      {e + "subsampling_factor", 8}, {e + "subsampling_channels", 2}, {e + "pos_emb_max_len", 64},
      {e + "use_bias", true}, {e + "xscaling", true}, {e + "att_context_left", KeyValue::i32(4)},
      {e + "att_context_right", KeyValue::i32(1)}, {e + "conv_norm_type", "batch_norm"}};
  if (kind == Kind::CacheAware) {
    // The choices are flattened (left, right) pairs: (4, 1), (4, 0) and (2, 0). The convolution
    // context is causal for the kernel of 3: 3 - 1 = 2 frames on the left and none on the right.
    keys.insert(keys.end(), {{e + "att_context_size_choices", std::vector<int32_t>{4, 1, 4, 0, 2, 0}},
                             {e + "att_context_style", "chunked_limited"},
                             {e + "conv_context_left", KeyValue::i32(2)},
                             {e + "conv_context_right", KeyValue::i32(0)}});
  } else {
    keys.insert(keys.end(),
                {{e + "att_context_size_choices", std::vector<int32_t>{4, 1}},
                 {e + "att_context_style", kind == Kind::Buffered ? "chunked_limited_with_rc" : "regular"}});
    // The buffered style has separate menus for left, chunk and right, counted in encoder frames,
    // in place of a list of pairs.
    if (kind == Kind::Buffered)
      keys.insert(keys.end(), {{e + "att_chunk_left_choices", std::vector<int32_t>{2, 4}},
                               {e + "att_chunk_chunk_choices", std::vector<int32_t>{1, 2}},
                               {e + "att_chunk_right_choices", std::vector<int32_t>{1, 2}}});
  }
  if (!edits.ctc_head)
    keys.insert(keys.end(), {{p + "predictor.hidden", 12}, {p + "predictor.n_layers", 1}, {p + "predictor.vocab", 12},
                             {p + "joint.hidden", 12}, {p + "joint.num_extra_outputs", 0},
                             {p + "joint.activation", "relu"}});
  if (edits.prompt)
    keys.insert(keys.end(), {{p + "prompt.num_prompts", 2}, {p + "prompt.hidden", 4}, {p + "prompt.field", "lang"},
                             {p + "prompt.activation", "relu"}});
  parlivo::test::write_keys(w, edits, keys);
  if (edits.prompt) {
    // The string array goes straight to the writer, so a dropped key has to be honoured here by
    // hand.
    if (!edits.drop_keys.count(p + "prompt.dictionary.locales"))
      w.set_str_array(p + "prompt.dictionary.locales", {"en-US", "ro-RO"});
    parlivo::test::write_keys(w, edits, {{p + "prompt.dictionary.indices", std::vector<int32_t>{0, 1}}});
  }
  const std::string fe = "stt.frontend.";
  parlivo::test::write_keys(
      w, edits,
      {{fe + "type", "mel"}, {fe + "num_mels", 16}, {fe + "sample_rate", 16000}, {fe + "n_fft", 512},
       {fe + "win_length", 400}, {fe + "hop_length", 160}, {fe + "window", "hann"},
       {fe + "normalize", kind == Kind::CacheAware ? "none" : "per_feature"}, {fe + "dither", 0.0f},
       {fe + "pre_emphasis", 0.97f}, {fe + "f_min", 0.0f}, {fe + "f_max", 8000.0f}});

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  // Types are set by id: 0 is "<unk>" and 10 is "<|x|>". "<en-US>" at id 6 keeps the type of the
  // ordinary pieces.
  types[0] = 2;
  types[10] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab.size(), 0.0f));
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);

  // Regular has no weights of its own and takes the buffered set.
  const std::string prefix = kind == Kind::CacheAware ? "ca/" : "bf/";
  for (const auto &[fname, arr] : fixture()) {
    // rfind with position 0 is a starts-with test; it skips the reference outputs and the other
    // model's weights.
    if (fname.rfind(prefix, 0) != 0) continue;
    const std::string tname = fname.substr(prefix.size());
    if (edits.drop_tensors.count(tname)) continue;
    if (edits.ctc_head && (tname.rfind("pred.", 0) == 0 || tname.rfind("joint.", 0) == 0)) continue;
    auto over = edits.tensors.find(tname);
    const FixtureArray &a = over == edits.tensors.end() ? arr : over->second;
    w.add_f32(tname, a.ne, a.v);
  }
  if (edits.ctc_head) {
    w.add_f32("head.ctc.weight", {1, 8, 12}, shaped({1, 8, 12}, 0.05f).v);
    w.add_f32("head.ctc.bias", {12}, shaped({12}, 0.0f).v);
  }
  if (edits.prompt) {
    // The first layer takes 8 encoder values plus 2 prompt slots, hence 10 inputs; the second goes
    // from the 4 hidden values back to the model width of 8.
    w.add_f32("prompt.mlp.0.weight", {10, 4}, shaped({10, 4}, 0.1f).v);
    w.add_f32("prompt.mlp.0.bias", {4}, shaped({4}, 0.0f).v);
    w.add_f32("prompt.mlp.2.weight", {4, 8}, shaped({4, 8}, 0.1f).v);
    w.add_f32("prompt.mlp.2.bias", {8}, shaped({8}, 0.0f).v);
  }
  for (const auto &[tname, arr] : edits.tensors) {
    // Replacements of fixture tensors were handled in the loop above, so only new names are added
    // here. A name that is both dropped and replaced therefore stays absent.
    bool in_fixture = fixture().count(prefix + tname) > 0;
    if (!in_fixture) w.add_f32(tname, arr.ne, arr.v);
  }
  if (!edits.diarizer_logits.empty()) parakeet_indep::add_diarizer(w, edits.diarizer_logits, edits.diarizer_tensors);
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace parakeet_stream_indep
