/*
 * A complete model file is assembled from three sources: hyperparameter keys and vocabulary
 * spelled out here, and tensors copied from the fixture. The caller's edits are applied to each of
 * them before the file is written, so one function serves both the valid model and the
 * deliberately broken ones. The expected texts and values are looked up in the same fixture, which
 * keeps weights and expectations in step.
 */
#include "indep_model_helper.h"

#include <algorithm>

namespace voxtral_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;
using parlivo::test::kTextIfEdited;

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/voxtral/fixtures/voxtral_indep.fix");
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = [] {
    // Position is the token id: "a" is 0, the control pieces are 1 to 7, "b" to "z" are 11 to 35
    // and "the" is 41, 42 pieces in all. The tests rely on "a" being first and "the" last.
    std::vector<std::string> p = {"a", "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]",
                                  "[AUDIO]", " ", ":", "."};
    for (char c = 'b'; c <= 'z'; ++c) p.emplace_back(1, c);
    for (const char *s : {"T", "G", "E", "F", "ok", "the"}) p.emplace_back(s);
    return p;
  }();
  return v;
}

int32_t piece_id(const std::string &piece) { return parlivo::test::piece_index(vocabulary(), piece); }

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_text(const std::string &kase) {
  return parlivo::test::fixture_text(fixture(), "ref." + kase + ".text");
}

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  const std::string c = "stt.voxtral.", fe = "stt.frontend.";
  // The sizes depend on each other: projector input 16 is encoder width 8 times downsample 2, and
  // 256 samples at hop 16 make the 16 frames of a window. Changing one alone makes the load fail
  // or alters the token counts the tests expect.
  parlivo::test::write_keys(
      w, edits,
      {{"general.architecture", "voxtral"}, {"stt.variant", kTextIfEdited}, {c + "encoder.n_layers", 2},
       {c + "encoder.d_model", 8}, {c + "encoder.n_heads", 2}, {c + "encoder.head_dim", 4}, {c + "encoder.ffn_dim", 16},
       {c + "encoder.num_mel_bins", 8}, {c + "encoder.max_source_positions", 8}, {c + "encoder.activation", "gelu"},
       {c + "projector.downsample_factor", 2}, {c + "projector.input_dim", 16}, {c + "projector.hidden_act", "gelu"},
       {c + "decoder.n_layers", 3}, {c + "decoder.hidden_size", 12}, {c + "decoder.intermediate_size", 20},
       {c + "decoder.n_heads", 2}, {c + "decoder.n_kv_heads", 1}, {c + "decoder.head_dim", 8},
       {c + "decoder.hidden_act", "silu"}, {c + "decoder.rms_norm_eps", 1e-5f}, {c + "decoder.rope_theta", 10000.0f},
       {c + "decoder.max_position_embeddings", 512}, {c + "decoder.tie_word_embeddings", false},
       {c + "decoder.vocab_size", static_cast<uint32_t>(vocabulary().size())}, {c + "audio_token_id", 7},
       {fe + "type", "mel"}, {fe + "num_mels", 8}, {fe + "sample_rate", 16000}, {fe + "n_fft", 64},
       {fe + "win_length", 48}, {fe + "hop_length", 16}, {fe + "window", "hann"}, {fe + "normalize", "global"},
       {fe + "dither", 0.0f}, {fe + "pre_emphasis", 0.0f}, {fe + "f_min", 0.0f}, {fe + "f_max", 8000.0f},
       {fe + "pad_mode", "reflect"}, {fe + "center", true}, {fe + "mel_norm", "slaney"}, {fe + "chunk_length", 0},
       {fe + "n_samples", 256}, {fe + "nb_max_frames", 16}});

  std::vector<std::string> vocab = vocabulary();
  // Edits go to a copy, so piece_id still finds the original pieces. The index is not checked and
  // must be below 42.
  for (const auto &[i, text] : edits.pieces) vocab[i] = text;
  w.set_str("tokenizer.ggml.model", "char");
  w.set_str("tokenizer.ggml.pre", "gpt2");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  // Ids 1 to 7 are marked as control pieces, the others as normal ones.
  for (int i = 1; i <= 7; ++i) types[i] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  if (edits.bos_key) w.set_u32("tokenizer.ggml.bos_token_id", kBos);
  w.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(edits.eos_id.value_or(kEos)));

  parlivo::test::add_fixture_tensors(w, fixture(), edits, [&](const std::string &tname, FixtureArray &a, bool) {
    if (edits.flat_logits && tname == "dec.output_norm.weight") std::fill(a.v.begin(), a.v.end(), 0.0f);
  });
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace voxtral_indep
