/*
 * Writes a complete, tiny moss GGUF file for the tests and gives them the token ids and strings
 * they check against. write_model() sets the keys first, then the tokenizer, then the fixture's
 * tensors, and hands the caller's edits to the shared writers for keys and tensors. The prompt
 * helpers feed both the written arrays and the tests' expected ids, so the two agree by
 * construction.
 */
#include "indep_model_helper.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace moss_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;
using parlivo::test::kEditedFlags;
using parlivo::test::kTextIfEdited;

namespace {

// Order matters here: an entry's place gives its id, 261 + index, and 12 entries make 261 + 12 =
// 273 ids. The fixture's embedding has one row per id, so a changed list needs a fixture written
// with the same list.
const std::vector<std::string> &script_texts() {
  static const std::vector<std::string> v = {
      "[0.00][S1]good morning", "[1.52][S2]hi there", "[2.80]", "[S1]hello", "[S2]bye",
      "intro [1.0][S1]text", "[1.0][2.0][S1]a", "[5][S1]a[3]", "[x][S0][1.][s1]", " x",
      "[1][S1]   ", "[2][S2]b",
  };
  return v;
}

// A text in the byte-level alphabet.
std::string spelled(const std::string &text) {
  static const std::vector<std::string> bytes = parlivo::test::byte_pieces();
  std::string s;
  // Unsigned, so that bytes from 0x80 up index the upper half of the table instead of turning
  // negative where char is signed.
  for (unsigned char c : text) s += bytes[c];
  return s;
}

std::vector<std::string> pieces() {
  std::vector<std::string> v = {"<|endoftext|>", "<|audio|>", "<|im_start|>", "<|im_end|>"};
  for (const std::string &b : parlivo::test::byte_pieces()) v.push_back(b);
  v.push_back("qq");
  for (const auto &t : script_texts()) v.push_back(spelled(t));
  return v;
}

}  // namespace

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/moss/fixtures/moss_indep.fix");
}

// A linear search by plain text. An unlisted text gives -1, which is no embedding row and must not
// go into a script.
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

// For the built-in instruction this is 2 + 21 + 13 = 36 ids.
std::vector<int32_t> suffix_for(const std::string &instr) {
  std::vector<int32_t> s = instruction_head();
  for (int32_t i : text_ids(instr)) s.push_back(i);
  for (int32_t i : instruction_tail()) s.push_back(i);
  return s;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_bytes(const std::string &name) {
  std::string s;
  // The fixture stores one float per byte. Going through unsigned char keeps 128 to 255 in range;
  // a float of 232 does not fit a signed char, and that direct conversion is undefined.
  for (float v : values(name)) s += static_cast<char>(static_cast<unsigned char>(v));
  return s;
}

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  const std::string m = "stt.moss.";
  parlivo::test::write_keys(
      w, edits,
      {{"general.architecture", "moss"}, {"stt.variant", kTextIfEdited}, {"stt.capability.", kEditedFlags},
       {m + "encoder.n_layers", 2}, {m + "encoder.d_model", 8}, {m + "encoder.n_heads", 2},
       {m + "encoder.ffn_dim", 16}, {m + "encoder.num_mel_bins", 4}, {m + "encoder.max_source_positions", 10},
       {m + "encoder.activation", "gelu"}, {m + "adaptor.input_dim", 16}, {m + "audio_merge_size", 2},
       {m + "decoder.n_layers", 2}, {m + "decoder.hidden_size", 8}, {m + "decoder.intermediate_size", 16},
       {m + "decoder.n_heads", 2}, {m + "decoder.n_kv_heads", 1}, {m + "decoder.head_dim", 4},
       {m + "decoder.hidden_act", "silu"}, {m + "decoder.rms_norm_eps", 1e-6f},
       {m + "decoder.rope_theta", 10000.0f}, {m + "decoder.max_position_embeddings", 512},
       {m + "decoder.tie_word_embeddings", true}, {m + "decoder.vocab_size", vocab_size()},
       {m + "audio_token_id", kAudio}, {m + "audio_tokens_per_second", 1.0f},
       {m + "time_marker_every_seconds", 1}, {m + "enable_time_marker", true}});
  // The suffix has to spell the instruction the file carries, so an edited instruction rebuilds
  // it. Otherwise the two would disagree and the model would lose its vocabulary feature.
  const std::string instr = edits.str.count(m + "prompt_instruction") ? edits.str.at(m + "prompt_instruction")
                                                                       : instruction();
  std::vector<int32_t> digits;
  for (int i = 0; i < 10; ++i) digits.push_back(byte_id(static_cast<unsigned char>('0' + i)));
  parlivo::test::write_keys(w, edits,
                            {{m + "prompt_prefix_tokens", prefix()}, {m + "prompt_suffix_tokens", suffix_for(instr)},
                             {m + "digit_tokens", digits}, {m + "prompt_instruction", instruction()},
                             {m + "prompt_instruction_head_tokens", instruction_head()},
                             {m + "prompt_instruction_tail_tokens", instruction_tail()}});

  const std::string fe = "stt.frontend.";
  parlivo::test::write_keys(
      w, edits,
      {{fe + "type", "mel"}, {fe + "num_mels", 4}, {fe + "sample_rate", 16000}, {fe + "n_fft", 16},
       {fe + "win_length", 16}, {fe + "hop_length", 8}, {fe + "window", "hann"}, {fe + "normalize", "per_utterance"},
       {fe + "dither", 0.0f}, {fe + "pre_emphasis", 0.97f}, {fe + "f_min", 0.0f}, {fe + "f_max", 8000.0f},
       {fe + "pad_mode", "reflect"}, {fe + "mel_norm", "slaney"}, {fe + "center", true}, {fe + "chunk_length", 0},
       {fe + "n_samples", 160}, {fe + "nb_max_frames", 20}});

  const std::vector<std::string> vocab = pieces();
  w.set_str("tokenizer.ggml.model", "gpt2");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  // Only the four specials at the front are control tokens (3 in GGUF's token types); the rest are
  // normal (1).
  for (int i = 0; i < 4; ++i) types[i] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  if (edits.merges) w.set_str_array("tokenizer.ggml.merges", {"q q"});
  if (edits.eos_key) w.set_u32("tokenizer.ggml.eos_token_id", kEos);

  // Runs on the fixture's tensors before they are written. A tensor the edits replaced keeps the
  // content the test gave it, even in a scripted model.
  auto change = [&](const std::string &tname, FixtureArray &a, bool replaced) {
    if (edits.script && !replaced) {
      const bool silent = tname.find(".attn.o.weight") != std::string::npos ||
                          tname.find(".ffn.down.weight") != std::string::npos;
      if (silent) std::fill(a.v.begin(), a.v.end(), 0.0f);
      if (tname == "dec.output_norm.weight") std::fill(a.v.begin(), a.v.end(), 1.0f);
      if (tname == "dec.token_embd.weight") {
        const int64_t H = a.ne[0];
        for (float &x : a.v) x *= 1e-3f;
        // The chain starts with the newline that ends the suffix, id 4 + 10 = 14. Its tokens must
        // differ from each other, since a repeated one would overwrite its earlier row.
        std::vector<int32_t> chain = {instruction_tail().back()};
        for (int32_t t : *edits.script) chain.push_back(t);
        // Each chain token needs a column of its own, so a hidden size of 8 leaves room for 7
        // scripted tokens.
        if (static_cast<int64_t>(chain.size()) > H) throw std::invalid_argument("moss script longer than the hidden size");
        for (size_t k = 0; k < chain.size(); ++k) {
          float *row = a.v.data() + static_cast<int64_t>(chain[k]) * H;
          std::fill(row, row + H, 0.0f);
          // The factor 3 makes the successor win. After token k the normalized state is about 2 in
          // columns k and k + 1, so with the tied head token k scores 4 x 3^k, while token k + 1
          // scores 2 x 3^(k+1) = 6 x 3^k. A factor of 2 would tie. The last row has a single
          // column, so it scores highest against itself.
          const float s = std::pow(3.0f, static_cast<float>(k));
          row[k] = s;
          if (k + 1 < chain.size()) row[k + 1] = s;
        }
      }
    }
  };
  parlivo::test::add_fixture_tensors(w, fixture(), edits, change);
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace moss_indep
