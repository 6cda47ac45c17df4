/*
 * Builds a tiny model file from fixed keys, a 48-piece vocabulary and the weight arrays of the
 * reference's fixture, applying the caller's edits on the way. write_model fills one writer with
 * the model and front-end keys, then the tokenizer keys, then the tensors, and saves it in the
 * given directory. The vocabulary ties these together: its size is written as the decoder's
 * vocab_size, and its order fixes the ids used for the token types and the forced token.
 * formula_recording stands apart and makes its samples from integer draws alone.
 */
#include "indep_model_helper.h"


namespace vxr_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;
using parlivo::test::kEditedFlags;
using parlivo::test::kTextIfEdited;

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/voxtral_realtime/fixtures/voxtral_realtime_indep.fix");
}

const std::vector<std::string> &vocabulary() {
  // The position in this list is the token id, and kBos, kEos and kPad are plain numbers in the
  // header, so a piece added before "[STREAMING_PAD]" (id 32) would shift them. "[CTRL]" has to
  // stay last, because write_model marks the last entry as a control token.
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

int32_t piece_id(const std::string &piece) { return parlivo::test::piece_index(vocabulary(), piece); }

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string text(const std::string &name) { return parlivo::test::fixture_text(fixture(), name); }

std::vector<float> formula_recording(int n, uint64_t seed) {
  std::vector<float> out(static_cast<size_t>(n));
  // After the first draw the state is below 2^31, so its product with the multiplier stays under
  // 2^62 and fits 64 bits. The order of the draws is part of the result: the period and loudness
  // of a piece come before the noise of its first sample.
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
    // The distance from the middle of the period: with period 8, phase 0 gives 8 and a wave value
    // of 1, phase 2 gives 4 and 0, phase 4 gives 0 and -1. The phase is taken from i itself, so a
    // new piece need not start at a peak.
    const int64_t tri = 2 * ph - period < 0 ? period - 2 * ph : 2 * ph - period;
    out[static_cast<size_t>(i)] =
        static_cast<float>(amp * (static_cast<double>(tri) * 2.0 / static_cast<double>(period) - 1.0) + noise);
  }
  return out;
}

namespace {

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  const std::string c = "stt.voxtral_realtime.", fe = "stt.frontend.";
  parlivo::test::write_keys(
      w, edits,
      {{"general.architecture", "voxtral_realtime"}, {"stt.variant", kTextIfEdited},
       {"stt.capability.", kEditedFlags},
       {c + "encoder.n_layers", 2}, {c + "encoder.d_model", 16}, {c + "encoder.n_heads", 2},
       {c + "encoder.n_kv_heads", 2}, {c + "encoder.head_dim", 8}, {c + "encoder.ffn_dim", 32},
       {c + "encoder.num_mel_bins", 8}, {c + "encoder.max_position_embeddings", 4096},
       {c + "encoder.sliding_window", 24}, {c + "encoder.rope_theta", 10000.0f}, {c + "encoder.rms_norm_eps", 1e-5f},
       {c + "encoder.hidden_act", "silu"}, {c + "projector.downsample_factor", 4}, {c + "projector.input_dim", 64},
       {c + "projector.hidden_act", "gelu"}, {c + "projector.audio_length_per_tok", 8},
       {c + "decoder.n_layers", 3}, {c + "decoder.hidden_size", 16}, {c + "decoder.intermediate_size", 32},
       {c + "decoder.n_heads", 4}, {c + "decoder.n_kv_heads", 2}, {c + "decoder.head_dim", 4},
       {c + "decoder.hidden_act", "silu"}, {c + "decoder.rms_norm_eps", 1e-5f}, {c + "decoder.rope_theta", 50000.0f},
       {c + "decoder.sliding_window", 16}, {c + "decoder.max_position_embeddings", 1024},
       {c + "decoder.tie_word_embeddings", true},
       {c + "decoder.vocab_size", static_cast<uint32_t>(vocabulary().size())},
       {c + "time.default_num_delay_tokens", kDefaultDelay}, {c + "time.embed_theta", 10000.0f},
       {c + "time.embed_dim", 16}, {c + "time.ada_hidden", 8}, {c + "streaming_pad_token_id", kPad},
       {fe + "type", "mel"}, {fe + "num_mels", 8}, {fe + "sample_rate", 16000}, {fe + "n_fft", 64},
       {fe + "win_length", 48}, {fe + "hop_length", 16}, {fe + "window", "hann"}, {fe + "normalize", "global"},
       {fe + "global_log_mel_max", 1.5f}, {fe + "dither", 0.0f}, {fe + "pre_emphasis", 0.0f},
       {fe + "f_min", 0.0f}, {fe + "f_max", 8000.0f}, {fe + "pad_mode", "reflect"}, {fe + "mel_norm", "slaney"},
       {fe + "center", true}});

  const auto &vocab = vocabulary();
  w.set_str("tokenizer.ggml.model", "unigram");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  // GGUF token types: 1 is a normal piece, 2 the unknown one, 3 a control token and 6 a byte
  // token. tokens_text in the tests drops the same four control ids and reads the byte token as
  // its character.
  std::vector<int32_t> types(vocab.size(), 1);
  types[0] = 2;
  for (int32_t id : {kBos, kEos, kPad, static_cast<int32_t>(vocab.size()) - 1}) types[static_cast<size_t>(id)] = 3;
  types[static_cast<size_t>(piece_id("<0x41>"))] = 6;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_f32_array("tokenizer.ggml.scores", std::vector<float>(vocab.size(), 0.0f));
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);
  // These two keys are not in the list given to write_keys, so a dropped key has to be honoured
  // here; the "no bos" and "no eos" refusals depend on it.
  if (!edits.drop_keys.count("tokenizer.ggml.bos_token_id")) w.set_u32("tokenizer.ggml.bos_token_id", kBos);
  if (!edits.drop_keys.count("tokenizer.ggml.eos_token_id")) w.set_u32("tokenizer.ggml.eos_token_id", kEos);

  auto change = [&](const std::string &tname, FixtureArray &a, bool replaced) {
    if (edits.forced_token && !replaced) {
      const int64_t hidden = 16;
      // With the last projection of attention and feed-forward at zero, a decoder block hands its
      // input on unchanged. The "dec." prefix keeps encoder blocks with the same endings out of
      // this.
      if (ends_with(tname, ".attn.o.weight") && tname.rfind("dec.", 0) == 0) a.v.assign(a.v.size(), 0.0f);
      if (ends_with(tname, ".ffn.down.weight") && tname.rfind("dec.", 0) == 0) a.v.assign(a.v.size(), 0.0f);
      if (tname == "dec.output_norm.weight") {
        a.v.assign(a.v.size(), 0.0f);
        // Feature 0 is all that the final norm lets through, so a token's logit in the tied head
        // is that feature times the first value of its embedding row.
        a.v[0] = 1.0f;
      }
      if (tname == "dec.token_embd.weight") {
        // A feature of 2 gives the forced token 120 and the others 100. The forced row has to be
        // written after this loop, which sets all rows to 50; for id 3 it is element 48.
        for (int64_t t = 0; t < a.ne[1]; ++t) a.v[static_cast<size_t>(t * hidden)] = 50.0f;
        a.v[static_cast<size_t>(*edits.forced_token * hidden)] = 60.0f;
      }
    }
  };
  parlivo::test::add_fixture_tensors(w, fixture(), edits, change);
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace vxr_indep
