/*
 * Writes a tiny granite_speech model file from fixture weights and keys set here, and reads
 * prompts and reference texts from the same fixture. write_model puts down the keys, then the
 * tokenizer, then the tensors, and a test's edits can change each part. The vocabulary is the
 * shared source of ids: the vocabulary size, the audio token and the end-of-text id all come from
 * it, so its order must fit the rows of the fixture's embedding table. Changes are made on copies,
 * because the fixture is shared by all callers.
 */
#include "indep_model_helper.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>


namespace granite_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;
using parlivo::test::kFlagIfEdited;
using parlivo::test::kTextIfEdited;

namespace {

// The decoder's width. It must equal the hidden_size key written below and the row length of the
// embedding table.
constexpr int kD = 72;

const std::string kG = "\xC4\xA0";  // the space's piece

}  // namespace

const Fixture &fixture() {
  return parlivo::test::fixture_once("tests/engine/arch/granite_speech/fixtures/granite_speech_indep.fix");
}

// Built once, so the reference stays valid. The byte pieces take ids 0 to 255, the five special
// pieces 256 to 260, and the longer ones follow from 261. Inserting a piece anywhere but at the
// end would shift later ids away from their embedding rows.
const std::vector<std::string> &vocabulary() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> r = parlivo::test::byte_pieces();
    for (const char *s : {"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"})
      r.push_back(s);
    const std::vector<std::string> extra = {
        "QZ",         "hello",       kG + "[T:45]",   kG + "world",        kG + "[T:82]",
        kG + "_",     kG + "[T:990]", kG + "next",    kG + "[T:10]",       kG + "[x]",
        kG + "tail",  "lead",        kG + "[Speaker" + kG + "1]:", kG + "one", kG + "two",
        kG + "[Speaker" + kG + "0]", kG + "x", kG + "[Speaker" + kG + "2]:", kG + "three"};
    r.insert(r.end(), extra.begin(), extra.end());
    return r;
  }();
  return v;
}

int32_t piece_id(const std::string &piece) { return parlivo::test::piece_index(vocabulary(), piece); }

int32_t eos_id() { return piece_id("<|end_of_text|>"); }
int32_t end_of_role_id() { return piece_id("<|end_of_role|>"); }

std::vector<float> values(const std::string &name) { return parlivo::test::fixture_values(fixture(), name); }

std::string reference_text(const std::string &kase) {
  return parlivo::test::fixture_text(fixture(), "ref." + kase + ".text");
}

std::vector<int32_t> prompt_ids(const std::string &kase) {
  std::vector<int32_t> ids;
  // The fixture holds ids as floats, which represent whole numbers exactly up to 2^24, far above
  // this vocabulary.
  for (float f : values("prompt." + kase)) ids.push_back(static_cast<int32_t>(f));
  return ids;
}

std::vector<int32_t> ids_from_embedding_rows(const std::vector<float> &rows) {
  const std::vector<float> &emb = fixture().at("dec.token_embd.weight").v;
  const size_t n_vocab = emb.size() / kD;
  std::vector<int32_t> out;
  // An incomplete row at the end is ignored. The search is linear and stops at the first row
  // within 1e-6 in every dimension, so of two equal rows the lower id is reported.
  for (size_t r = 0; r + kD <= rows.size(); r += kD) {
    int32_t found = -1;
    for (size_t t = 0; t < n_vocab && found < 0; ++t) {
      bool same = true;
      for (int d = 0; d < kD && same; ++d) same = std::fabs(emb[t * kD + d] - rows[r + d]) <= 1e-6f;
      if (same) found = static_cast<int32_t>(t);
    }
    out.push_back(found);
  }
  return out;
}

std::filesystem::path write_model(const std::filesystem::path &dir, const ModelEdits &edits, const std::string &name) {
  GgufWriter w;
  const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
  parlivo::test::write_keys(
      w, edits,
      {{"general.architecture", "granite_speech"}, {"stt.variant", kTextIfEdited},
       {"stt.capability.translate", true}, {"stt.capability.word_timestamps", true},
       {"stt.capability.speaker_diarization", true}, {"stt.capability.vocabulary", true},
       {"stt.capability.transcript_prefix", true},
       {e + "n_layers", 4}, {e + "hidden", 16}, {e + "n_heads", 2}, {e + "head_dim", 8}, {e + "input_dim", 16},
       {e + "output_dim", 10}, {e + "feedforward_mult", 2}, {e + "conv_kernel_size", 3},
       {e + "conv_expansion", 2}, {e + "max_pos_emb", 8}, {e + "context_size", 4}});
  // Written by hand because it is an array. Dropping the key wins over the other edits, then comes
  // the wrong type (a plain number), then a list given as text, and last the default {2}.
  if (!edits.drop_keys.count(e + "cat_hidden_layers")) {
    if (edits.u32_in_place_of.count(e + "cat_hidden_layers")) {
      w.set_u32(e + "cat_hidden_layers", 1);
    } else if (edits.str.count(e + "cat_hidden_layers")) {
      // "a,b": an explicit list (empty text: an empty list).
      std::vector<int32_t> list;
      const std::string &txt = edits.str.at(e + "cat_hidden_layers");
      size_t pos = 0;
      // For "1,3" the first pass reads 1 and moves pos to 2. The second finds no comma, takes the
      // end of the text, reads 3 and moves pos to 4, which ends the loop. An empty text never
      // enters it.
      while (pos < txt.size()) {
        size_t c = txt.find(',', pos);
        if (c == std::string::npos) c = txt.size();
        list.push_back(std::stoi(txt.substr(pos, c - pos)));
        pos = c + 1;
      }
      w.set_i32_array(e + "cat_hidden_layers", list);
    } else {
      w.set_i32_array(e + "cat_hidden_layers", {2});
    }
  }
  parlivo::test::write_keys(
      w, edits,
      {{p + "n_layers", 2}, {p + "hidden", 16}, {p + "intermediate", 32}, {p + "n_heads", 2},
       {p + "encoder_hidden_size", 32}, {p + "cross_attn_frequency", 1}, {p + "hidden_act", "gelu"},
       {p + "layer_norm_eps", 1e-6f}, {p + "max_pos_emb", 64}, {p + "position_embedding_type", "absolute"},
       {d + "n_layers", 2}, {d + "hidden_size", 72}, {d + "intermediate_size", 96}, {d + "n_heads", 4},
       {d + "n_kv_heads", 2}, {d + "head_dim", 18}, {d + "hidden_act", "silu"}, {d + "rms_norm_eps", 1e-6f},
       {d + "rope_theta", 10000.0f}, {d + "max_position_embeddings", 768}});
  // Goes together with the filter at the end, which leaves out dec.output.weight when the
  // embeddings are tied.
  if (edits.tied) {
    w.set_bool(d + "tie_word_embeddings", true);
  } else {
    parlivo::test::write_keys(w, edits, {{d + "tie_word_embeddings", kFlagIfEdited}});
  }
  const std::string fe = "stt.frontend.";
  parlivo::test::write_keys(
      w, edits,
      {{d + "vocab_size", static_cast<uint32_t>(vocabulary().size())}, {d + "embedding_multiplier", 1.5f},
       {d + "logits_scaling", 2.0f}, {d + "attention_multiplier", 0.25f}, {d + "residual_multiplier", 0.6f},
       {"stt.granite.audio_token_id", piece_id("<|audio|>")}, {"stt.granite.downsample_rate", 2},
       {"stt.granite.window_size", 6},
       {fe + "type", "mel"}, {fe + "num_mels", 8}, {fe + "sample_rate", 16000}, {fe + "n_fft", 64},
       {fe + "win_length", 48}, {fe + "hop_length", 32}, {fe + "window", "hann"}, {fe + "normalize", "per_utterance"},
       {fe + "dither", 0.0f}, {fe + "pre_emphasis", 0.97f}, {fe + "f_min", 0.0f}, {fe + "f_max", 8000.0f},
       {fe + "pad_mode", kTextIfEdited}, {fe + "center", kFlagIfEdited}, {fe + "mel_norm", kTextIfEdited}});

  // Tokenizer: byte-level pieces, one merge.
  std::vector<std::string> vocab = vocabulary();
  // Each dropped piece gets a numbered name of its own, so no duplicates arise and the other ids
  // stay put. Only this copy changes: piece_id still finds the dropped piece in vocabulary().
  int renamed = 0;
  for (auto &piece : vocab)
    if (edits.drop_pieces.count(piece)) piece = "<|unused_" + std::to_string(renamed++) + "|>";
  w.set_str("tokenizer.ggml.model", "gpt2");
  w.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  // These are the five special pieces. The range must follow if their number or place changes.
  for (size_t i = 256; i < 261; ++i) types[i] = 3;
  w.set_i32_array("tokenizer.ggml.token_type", types);
  // The single merge joins Q and Z into the piece "QZ", id 261.
  w.set_str_array("tokenizer.ggml.merges", {"Q Z"});
  if (edits.eos_key) w.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos_id()));
  parlivo::test::write_keys(
      w, edits,
      {{"tokenizer.chat_template",
        "{%- for message in messages -%}<|start_of_role|>{{ message['role'] }}<|end_of_role|>"
        "{{ message['content'] }}<|end_of_text|>\n{%- endfor -%}<|start_of_role|>assistant<|end_of_role|>"}});

  // Tensors.
  std::map<std::string, FixtureArray> scripted;
  if (!edits.script.empty()) {
    FixtureArray emb = fixture().at("dec.token_embd.weight");
    FixtureArray head = fixture().at("dec.output.weight");
    std::fill(head.v.begin(), head.v.end(), 0.0f);
    // Gives each distinct source token an index in order of first appearance: the script 5 to 9, 9
    // to 5 gives token 5 index 0 and token 9 index 1. A one-hot row needs an index below 72, so a
    // 73rd source token is refused unless the script is spread. Tokens that are only targets keep
    // their fixture embedding.
    std::map<int32_t, int> dim;
    for (const auto &[from, to] : edits.script) {
      (void)to;
      if (!dim.count(from)) {
        const int k = static_cast<int>(dim.size());
        if (k >= kD && !edits.spread_script) throw std::invalid_argument("script too long");
        dim[from] = k;
      }
    }
    // Each scripted token's row: one-hot, or a seeded random unit vector.
    std::map<int32_t, std::vector<float>> row;
    // The fixed seed and the walk in id order give the same rows on each run, whatever the order
    // of the script. Another standard library may draw other values from the same seed.
    std::mt19937 gen(6363);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const auto &[tok, k] : dim) {
      std::vector<float> r(kD, 0.0f);
      if (edits.spread_script) {
        float n2 = 0.0f;
        for (float &x : r) {
          x = normal(gen);
          n2 += x * x;
        }
        for (float &x : r) x /= std::sqrt(n2);
      } else {
        r[static_cast<size_t>(k)] = 1.0f;
      }
      std::copy(r.begin(), r.end(), emb.v.begin() + static_cast<int64_t>(tok) * kD);
      row[tok] = r;
    }
    // The target's head row is ten times the source's embedding, so a source scores 10 against its
    // own row. One-hot rows score 0 against each other, and random unit rows typically about 10 /
    // sqrt(72), or 1.2. The sum lets several sources share a target: with a to c and b to c, row c
    // answers to both.
    for (const auto &[from, to] : edits.script)
      for (int j = 0; j < kD; ++j) head.v[static_cast<size_t>(to) * kD + j] += 10.0f * row[from][static_cast<size_t>(j)];
    scripted["dec.token_embd.weight"] = emb;
    scripted["dec.output.weight"] = head;
    // With the output weights of both branches at zero, each block adds nothing to the residual
    // stream, so only the current token's embedding reaches the head. The loop must cover every
    // decoder layer, two here as in the n_layers key.
    for (int l = 0; l < 2; ++l) {
      for (const char *nm : {"attn.o.weight", "ffn.down.weight"}) {
        const std::string t = "dec.blocks." + std::to_string(l) + "." + nm;
        FixtureArray z = fixture().at(t);
        std::fill(z.v.begin(), z.v.end(), 0.0f);
        scripted[t] = z;
      }
    }
  }
  parlivo::test::add_fixture_tensors(
      w, fixture(), edits,
      [&](const std::string &tname, FixtureArray &a, bool replaced) {
        // A tensor the test replaced itself takes precedence over the scripted one.
        if (!replaced && scripted.count(tname)) a = scripted.at(tname);
      },
      [&](const std::string &tname) {
        // The prompt arrays are test data stored beside the weights, so they are kept out of the
        // model file.
        return tname.rfind("prompt.", 0) != 0 && !(edits.tied && tname == "dec.output.weight");
      });
  return parlivo::test::write_file(w, dir, name);
}

}  // namespace granite_indep
