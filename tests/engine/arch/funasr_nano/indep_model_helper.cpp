/*
 * Builds the small funasr_nano model file that the tests load, and reads the reference arrays they
 * compare with. Weights and expected results come from one shared fixture, while the keys and the
 * tokenizer are written here. write_model puts keys, tokenizer and tensors into one writer,
 * applying the caller's edits on the way, and then writes the file. The vocabulary's order, the
 * token id constants and the vocab_size key have to stay in step.
 */
#include "indep_model_helper.h"

namespace funasr_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;
using parlivo::test::kFlagIfEdited;
using parlivo::test::kTextIfEdited;

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/funasr_nano/fixtures/funasr_indep.fix");
}

const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> p = parlivo::test::byte_pieces();
    // These are copies because the appends below can reallocate the vector, which would leave
    // references to its first pieces dangling.
    const std::string b0 = p[0], b1 = p[1];
    for (const char *s : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "system", "user", "assistant"})
      p.emplace_back(s);
    // The product of the single merge rule gets id 262, after 256 byte pieces and six named ones.
    // That makes the 263 pieces that the vocab_size key states.
    p.push_back(b0 + b1);
    return p;
  }();
  return v;
}

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_text(const std::string &kase) {
  const auto &a = fixture().at("ref." + kase + ".text");
  std::string s;
  // The fixture stores one byte per float, so 226.0 becomes 0xE2. Going through unsigned char
  // keeps values above 127 in range.
  for (float c : a.v) s += static_cast<char>(static_cast<unsigned char>(c));
  return s;
}

int stop_field(const std::string &kase, int i) { return static_cast<int>(values("ref." + kase + ".stop").at(i)); }

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.",
                    fe = "stt.frontend.";
  parlivo::test::write_keys(
      w, edits,
      {{"general.architecture", "funasr_nano"}, {"stt.variant", kTextIfEdited}, {e + "n_blocks", 4},
       {e + "tp_blocks", 2}, {e + "d_model", 16}, {e + "d_input", 56}, {e + "n_heads", 2}, {e + "d_ff", 32},
       {e + "kernel_size", 5}, {e + "sanm_shift", 0}, {e + "attention_type", "sanm"}, {e + "normalize_before", true},
       {a + "n_blocks", 2}, {a + "encoder_dim", 16}, {a + "llm_dim", 16}, {a + "pre_ffn_dim", 24},
       {a + "block_ffn_dim", 32}, {a + "n_heads", 2}, {a + "d_head", 8}, {a + "layer_norm_eps", 1e-5f},
       {a + "activation", "relu"}, {a + "downsample_rate", 2},
       {a + "use_low_frame_rate", kFlagIfEdited},  // the default: on
       {d + "n_layers", 2}, {d + "hidden_size", 16}, {d + "intermediate_size", 32}, {d + "n_heads", 4},
       {d + "n_kv_heads", 2}, {d + "head_dim", 8}, {d + "vocab_size", 263}, {d + "max_position_embeddings", 1024},
       {d + "rms_norm_eps", 1e-6f}, {d + "rope_theta", 10000.0f}, {d + "tie_word_embeddings", true},
       {d + "activation", "silu"}, {fe + "type", "kaldi_fbank_lfr"}, {fe + "num_mels", 8},
       {fe + "sample_rate", 16000}, {fe + "n_fft", 512}, {fe + "win_length", 400}, {fe + "hop_length", 160},
       {fe + "window", "hamming"}, {fe + "normalize", "none"}, {fe + "fbank_style", "kaldi_htk"},
       {fe + "dither", 0.0f}, {fe + "upscale_samples", true}, {fe + "snip_edges", true}, {fe + "lfr_m", 7},
       {fe + "lfr_n", 6}, {fe + "apply_cmvn", kFlagIfEdited}});

  std::vector<std::string> vocab = vocabulary();
  // Renaming keeps the ids of all pieces, and extra pieces go at the end for the same reason. An
  // id outside the vocabulary throws from at().
  for (const auto &[id, piece] : edits.rename_piece) vocab.at(static_cast<size_t>(id)) = piece;
  for (const auto &p : edits.extra_pieces) vocab.push_back(p);
  w.set_str("tokenizer.ggml.model", "gpt2");
  w.set_str("tokenizer.ggml.pre", "qwen2");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  // The three turn markers get the control type 3. The words system, user and assistant stay
  // ordinary pieces of type 1.
  types[kEndOfText] = types[kImStart] = types[kImEnd] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  const auto &v0 = vocabulary();
  if (edits.merges) w.set_str_array("tokenizer.ggml.merges", {v0[0] + " " + v0[1]});
  if (edits.eos_key) w.set_u32("tokenizer.ggml.eos_token_id", kEndOfText);
  w.set_u32("tokenizer.ggml.bos_token_id", kEndOfText);
  if (edits.chat_template_mistyped)
    w.set_u32("tokenizer.chat_template", 1);
  else if (edits.chat_template)
    w.set_str("tokenizer.chat_template", *edits.chat_template);

  parlivo::test::add_fixture_tensors(
      w, fixture(), edits,
      [&](const std::string &tname, FixtureArray &t, bool replaced) {
        // Overwrites the end-of-text row alone. With rows of 16 values it starts at 256 * 16 =
        // 4096. A tensor already replaced by an edit is left as it is, since its shape may differ.
        if (tname == "dec.token_embd.weight" && edits.eos_row && !replaced) {
          const std::vector<float> row = values(*edits.eos_row);
          for (size_t i = 0; i < row.size(); ++i) t.v[static_cast<size_t>(kEndOfText) * row.size() + i] = row[i];
        }
      },
      [](const std::string &tname) { return tname.rfind("script.", 0) != 0; });
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace funasr_indep
