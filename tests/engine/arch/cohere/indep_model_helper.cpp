/*
 * Builds a small cohere_asr GGUF file: the keys and a 40-piece vocabulary are set here, and the
 * weights come from the fixture that also holds the reference values and texts. A test's edits are
 * applied while the file is written, so the loader sees a model that differs only where the test
 * asked. The order of the vocabulary fixes the token ids, and with them the token types and the
 * rows of the embedding and the head bias.
 */
#include "indep_model_helper.h"

namespace cohere_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;
using parlivo::test::kEditedFlags;
using parlivo::test::kTextIfEdited;

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/cohere/fixtures/cohere_indep.fix");
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = {
      "<unk>", "<|endoftext|>", "\u2581", "<|startofcontext|>", "<|startoftranscript|>",
      "<|emo:undefined|>", "<|en|>", "<|ro|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>",
      "<|nodiarize|>", "<0x41>", "<0x4a>",
      "\u2581a", "\u2581b", "\u2581c", "\u2581de", "\u2581la", "\u2581the", "e", "i", "n", "o",
      "s", "t", "\u2581un", "\u2581o", "\u2581si", "ri", "\u2581pe", "\u2581in",
      "\u2581sun", "\u2581now", "\u2581go", "\u2581it", "ing", "ed", "\u2581ok", "\u2581yes",
  };
  return v;
}

int32_t piece_id(const std::string &piece) { return parlivo::test::piece_index(vocabulary(), piece); }

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_text(const std::string &kase) {
  return parlivo::test::fixture_text(fixture(), "ref." + kase + ".text");
}

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  const std::string c = "stt.cohere.", fe = "stt.frontend.";
  parlivo::test::write_keys(
      w, edits,
      {{"general.architecture", "cohere_asr"}, {"stt.variant", kTextIfEdited}, {"stt.capability.", kEditedFlags},
       {c + "encoder.n_layers", 4}, {c + "encoder.d_model", 16}, {c + "encoder.n_heads", 2}, {c + "encoder.d_ff", 32},
       {c + "encoder.conv_kernel", 5}, {c + "encoder.subsampling_factor", 8},
       {c + "encoder.subsampling_channels", 4}, {c + "encoder.pos_emb_max_len", 16}, {c + "encoder.use_bias", true},
       {c + "decoder.n_layers", 2}, {c + "decoder.hidden_size", 12}, {c + "decoder.n_heads", 3},
       {c + "decoder.inner_size", 24}, {c + "decoder.max_seq_len", 64}, {c + "decoder.activation", "relu"},
       {c + "decoder_start_token_id", 4}, {c + "head.log_softmax", true}, {c + "head.tied_weights", true},
       {fe + "type", "mel"}, {fe + "num_mels", 128}, {fe + "sample_rate", 16000}, {fe + "n_fft", 512},
       {fe + "win_length", 400}, {fe + "hop_length", 160}, {fe + "window", "hann"},
       {fe + "normalize", "per_feature"}, {fe + "dither", 0.0f}, {fe + "pre_emphasis", 0.97f},
       {fe + "f_min", 0.0f}, {fe + "f_max", 8000.0f}, {fe + "pad_mode", "reflect"}});

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[0] = 2;
  // Ids 1 to 11 become control pieces, but id 2, the bare word mark, lies inside that range and is
  // set back to normal below. Ids 12 and 13 are byte pieces.
  for (int i = 1; i <= 11; ++i) types[i] = 3;
  if (2 < types.size()) types[2] = 1;
  types[12] = types[13] = 6;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  std::vector<float> scores(vocab.size(), 0.0f);
  w.set_f32_array("tokenizer.ggml.scores", scores);
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);
  if (edits.eos_key) w.set_u32("tokenizer.ggml.eos_token_id", kEos);

  // Tensors: the fixture's weights, in its (name) order.
  const uint32_t max_seq = edits.u32.count(c + "decoder.max_seq_len") ? edits.u32.at(c + "decoder.max_seq_len") : 64;
  parlivo::test::add_fixture_tensors(w, fixture(), edits, [&](const std::string &tname, FixtureArray &a, bool replaced) {
    // A tensor supplied by the test goes in untouched, so a wrong shape reaches the loader.
    if (replaced) return;
    // Row r copies row r modulo the old count: going from 64 rows to 128, row 70 repeats row 6. A
    // context of 0 leaves the table alone, so the file can still be written for the loader to
    // refuse.
    if (tname == "dec.embed.pos_enc" && max_seq > 0 && a.ne[1] != static_cast<int64_t>(max_seq)) {
      // A longer context repeats the table's rows.
      FixtureArray b;
      b.ne = {a.ne[0], static_cast<int64_t>(max_seq)};
      for (int64_t r = 0; r < b.ne[1]; ++r)
        for (int64_t i = 0; i < a.ne[0]; ++i) b.v.push_back(a.v[(r % a.ne[1]) * a.ne[0] + i]);
      a = b;
    }
    if (tname == "head.bias" && edits.forced_token) a.v[*edits.forced_token] += 1000.0f;
  });
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace cohere_indep
