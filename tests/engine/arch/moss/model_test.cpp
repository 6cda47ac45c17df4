// moss model files: what a good file loads as, and every refusal (status 4 with its
// message) of a file that would otherwise reach a ggml assertion or a wrong result.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "arch/moss/model.h"
#include "arch/moss/prompt.h"
#include "core/handles.h"
#include "model_writer/moss_file.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;

// Goes through a real file on disk, so a test sees the status that loading returns. The directory
// has to outlive the call.
sonaro_status load(const TempDir &dir, const FileDesc &f, ModelPtr &out) {
  const auto path = dir.fresh("moss.gguf");
  f.write(path);
  return load_model_file(path, out);
}

// The cast is unchecked, so this is for a pointer that a moss file was loaded into. The reference
// is good as long as the ModelPtr holds the model.
const sonaro::moss::MossModel &moss(const ModelPtr &m) { return *static_cast<const sonaro::moss::MossModel *>(m.get()); }

TEST(MossModel, TinyFileLoadsWithItsLimitsAndFeatures) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, tools::build_moss({}), m), SONARO_OK);
  const sonaro::moss::MossModel &q = moss(m);
  EXPECT_EQ(q.variant, "moss-transcribe-diarize");
  EXPECT_EQ(q.caps.timestamps, 2);
  for (const auto &l : q.weights.decoder.layers) ASSERT_NE(l.gate_up, nullptr);
  EXPECT_TRUE(q.features & (1ull << SONARO_FEATURE_DIARIZATION));
  EXPECT_TRUE(q.features & (1ull << SONARO_FEATURE_VOCABULARY));
  // The encoder's width (16) differs from the decoder's (48): the adaptor reads 16 x 2.
  EXPECT_EQ(q.hparams.adaptor_input_dim, 32);
  EXPECT_EQ(q.limits.max_n_ctx, 4096);
  // The file's 2 prefix and 20 suffix tokens. Audio tokens, marker digits and hotwords are not in
  // this number.
  EXPECT_EQ(q.limits.prompt_tokens_reserved, 2 + 20);
  EXPECT_EQ(q.limits.kv_elements_per_token, 2 * 2 * 2 * 8);
  // 40 ms per audio token, less for the marker digits and each chunk's rounding.
  EXPECT_LT(q.limits.frame_ms, 40.0);
  EXPECT_GT(q.limits.frame_ms, 30.0);
  // The smallest shapes (the model-loading fuzz seed) load too.
  ModelPtr small;
  EXPECT_EQ(load_model_file(std::filesystem::path(PARLIVO_SOURCE_DIR) / "tests/fuzz/corpus/model_load/moss.gguf", small),
            SONARO_OK);

  // The vocabulary feature depends on the file: it is offered when the stored instruction pieces
  // rebuild the stored suffix exactly. A suffix that is one token off, or a head without its tail,
  // still loads, but without the feature.
  const struct {
    const char *name;
    bool chinese, rebuilds;
    bool head_only;
    bool vocabulary;
  } variants[] = {
      {"Chinese instruction", true, true, false, true},
      {"suffix one token off", false, false, false, false},
      {"head without a tail", false, true, true, false},
  };
  for (const auto &v : variants) {
    SCOPED_TRACE(v.name);
    tools::MossDesc d;
    d.chinese = v.chinese;
    d.rebuilds = v.rebuilds;
    FileDesc f = tools::build_moss(d);
    if (v.head_only) f.erase_key("stt.moss.prompt_instruction_tail_tokens");
    ModelPtr x;
    ASSERT_EQ(load(dir, f, x), SONARO_OK);
    // Shifts the feature's bit down to 0 or 1, so a failure shows which way it went.
    EXPECT_EQ((moss(x).features >> SONARO_FEATURE_VOCABULARY) & 1, v.vocabulary ? 1u : 0u);
    if (v.head_only) {
      // With half of the pair missing the instruction text is dropped as well, so nothing later
      // can try to rebuild a suffix from it.
      EXPECT_TRUE(moss(x).hparams.instruction.empty());
    }
  }
}

TEST(MossModel, HotwordsRebuildTheSuffixWithTheInstructionsLabel) {
  TempDir dir;
  for (bool chinese : {false, true}) {
    SCOPED_TRACE(chinese ? "Chinese" : "English");
    tools::MossDesc d;
    d.chinese = chinese;
    ModelPtr m;
    ASSERT_EQ(load(dir, tools::build_moss(d), m), SONARO_OK);
    const sonaro::moss::MossModel &q = moss(m);
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    // The empty term must vanish without leaving a separator behind: the text expected below is
    // "plain, loop", not "plain, , loop".
    const char *terms[] = {"plain", "", "loop"};
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    std::vector<int32_t> suffix;
    int32_t term_tokens = 0;
    // The 1000 is the token budget for the hotwords, ample here, so both real terms go in. The
    // return value is 0 on success, also when no term fits.
    ASSERT_EQ(sonaro::moss::build_hotword_suffix(q, &p, 1000, suffix, &term_tokens), 0);
    const std::string text = q.tok.decode(suffix.data(), static_cast<int32_t>(suffix.size()));
    const std::string label = chinese ? "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A" : " Hotwords: ";
    // The order is instruction, label, terms, with nothing between them; the label carries its own
    // spacing and has to match the instruction's language.
    EXPECT_NE(text.find(q.hparams.instruction + label + "plain, loop"), std::string::npos) << text;
    // The new suffix is still framed by the file's head and tail tokens; the hotwords go between
    // them.
    EXPECT_EQ(suffix.front(), q.hparams.instruction_head.front());
    EXPECT_EQ(suffix.back(), q.hparams.instruction_tail.back());
    EXPECT_GT(term_tokens, 2);
    // A first term beyond the budget keeps the file's suffix.
    ASSERT_EQ(sonaro::moss::build_hotword_suffix(q, &p, 1, suffix, &term_tokens), 0);
    EXPECT_EQ(suffix, q.hparams.prompt_suffix);
    // No terms: the file's suffix.
    p.n_vocabulary = 0;
    ASSERT_EQ(sonaro::moss::build_hotword_suffix(q, &p, 1000, suffix, &term_tokens), 0);
    EXPECT_EQ(suffix, q.hparams.prompt_suffix);
    EXPECT_EQ(term_tokens, 0);
  }
}

// Each case makes one edit to a file that loads, so the refusal comes from that edit. The status
// is the same for every case; the message is what tells which check stopped the file.
TEST(MossModel, BadFilesAreRefusedWithTheirMessage) {
  using Edit = std::function<void(FileDesc &)>;
  const std::string q = "stt.moss.";
  // Captures by value, because the name and the value are gone from the caller by the time the
  // edit runs.
  auto key = [](std::string name, tools::KeyValue v) { return Edit([=](FileDesc &f) { f.set(name, v); }); };
  // Spoils the last id of an array and leaves its length alone, so the length check passes and the
  // range check has to catch it. This is why the messages name the last index, 9 for the ten
  // digits.
  auto ids_with = [&](const char *name, int32_t bad) {
    return Edit([=](FileDesc &f) {
      auto v = std::get<std::vector<int32_t>>(f.key(q + name)->value);
      v.back() = bad;
      f.set(q + name, v);
    });
  };
  struct Case {
    const char *name;
    Edit edit;
    // A part of the logged message, not the whole line, searched for in what the load writes.
    const char *message;
  };
  // Some edits are caught by a check on another value. A merge size of 0 fails as an adaptor
  // width, since 16 x 0 is not 32. A chunk of 15680 samples is 24.5 tokens of 640; rounded up to
  // 25 tokens it would keep 50 encoder frames, one more than its 49.
  const Case cases[] = {
      {"audio id beyond the vocabulary", key(q + "audio_token_id", 100000u), "audio_token_id 100000 is outside"},
      {"prefix id beyond", ids_with("prompt_prefix_tokens", 99999), "prompt_prefix_tokens[1] = 99999 is outside"},
      {"suffix id negative", ids_with("prompt_suffix_tokens", -1), "prompt_suffix_tokens"},
      {"digit id beyond", ids_with("digit_tokens", 5000), "digit_tokens[9] = 5000 is outside"},
      {"instruction tail id beyond", ids_with("prompt_instruction_tail_tokens", 5000),
       "prompt_instruction_tail_tokens[1] = 5000"},
      {"nine digits", key(q + "digit_tokens", std::vector<int32_t>(9, 48)), "must have 10 entries, got 9"},
      {"no digits", key(q + "digit_tokens", std::vector<int32_t>{}), "KV stt.moss.digit_tokens is an empty array"},
      {"prefix of another type", key(q + "prompt_prefix_tokens", std::vector<std::string>{"a"}),
       "has wrong type (want i32 array)"},
      {"no suffix", [&](FileDesc &f) { f.erase_key(q + "prompt_suffix_tokens"); }, "missing required KV"},
      {"token embedding of an index type",
       [](FileDesc &f) {
         // The usual width of 48 is not a whole number of blocks for this type. At 64 the row size
         // is valid, so the type check itself has to refuse the file.
         tools::MossDesc d;
         d.hidden = 64;  // whole blocks of 32
         f = tools::build_moss(d);
         f.tensor("dec.token_embd.weight")->type = GGML_TYPE_IQ4_NL;
       },
       "dec.token_embd.weight must be a matrix of a weight type"},
      {"token embedding of another shape",
       [](FileDesc &f) { f.tensor("dec.token_embd.weight")->shape.push_back(2); }, "dec.token_embd.weight shape"},
      {"front-end mels differ from the encoder's bins", key("stt.frontend.num_mels", 20u),
       "frontend num_mels (20) != encoder num_mel_bins (16)"},
      {"adaptor width of hidden x merge", key(q + "adaptor.input_dim", 96u),
       "adaptor_input_dim (96) != encoder d_model (16) * merge (2)"},
      {"merge size 0", key(q + "audio_merge_size", 0u), "adaptor_input_dim"},
      {"odd chunk frames", key("stt.frontend.normalize", std::string("per_feature")), "mel frames; the encoder needs"},
      {"chunk beyond the positions", key("stt.frontend.n_samples", 32000u), "mel frames; the encoder needs"},
      {"huge chunk", key("stt.frontend.n_samples", 2000000000u), "mel frames; the encoder needs"},
      {"chunk not a multiple of 2 x hop x merge", key("stt.frontend.n_samples", 15680u), "keeps 50 encoder frames"},
      {"tokens per second 0", key(q + "audio_tokens_per_second", 0.0f), "audio_tokens_per_second (0)"},
      {"tokens per second negative", key(q + "audio_tokens_per_second", -12.5f), "must be finite and positive"},
      {"tokens per second NaN", key(q + "audio_tokens_per_second", std::numeric_limits<float>::quiet_NaN()),
       "must be finite and positive"},
      {"a u32 above 2^31 - 1", key(q + "decoder.n_layers", 0x80000000u), "moss: decoder hparams must be positive"},
      {"an optional u32 above 2^31 - 1", key("stt.frontend.n_samples", 0x80000000u), "does not fit a signed 32-bit"},
      {"n_samples signed", key("stt.frontend.n_samples", int32_t{16000}),
       "moss: \"stt.frontend.n_samples\" has wrong type"},
      {"too many decoder layers", key(q + "decoder.n_layers", 100000u), "exceed the graphs' capacity"},
      {"too many encoder layers", key(q + "encoder.n_layers", 300u), "exceed the graphs' capacity"},
      {"decoder gelu", key(q + "decoder.hidden_act", std::string("gelu")), "unsupported decoder hidden_act \"gelu\""},
      {"encoder relu", key(q + "encoder.activation", std::string("relu")), "unsupported encoder activation"},
      {"untied head", key(q + "decoder.tie_word_embeddings", false), "tie_word_embeddings=false"},
      {"vocabulary size differs", key(q + "decoder.vocab_size", 100000u), "tokenizer vocab"},
      {"kv heads do not divide", key(q + "decoder.n_kv_heads", 3u), "not divisible by n_kv_heads"},
      {"gate and up of different types",
       [](FileDesc &f) { f.tensor("dec.blocks.1.ffn.up.weight")->type = GGML_TYPE_F16; },
       "ffn gate/up dtype mismatch at layer 1"},
      {"window of the wrong size",
       [](FileDesc &f) {
         // One value short of the 400 that the accepted file at the end uses, so the length is the
         // sole difference between the two.
         tools::TensorAdder T{f, 1, 0.1f, GGML_TYPE_F32};
         T("frontend.window", GGML_TYPE_F32, {399}, tools::constant(1.0f));
       },
       "frontend.window"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FileDesc f = tools::build_moss({});
    c.edit(f);
    // Has to exist before the load, as the refusal is logged during it.
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
  // Accepted: "swish", a window tensor of the right size, a file without a variant.
  FileDesc f = tools::build_moss({});
  // "swish" is another name for SiLU, so it passes the check that refuses "gelu" above.
  f.set(q + "decoder.hidden_act", std::string("swish"));
  tools::TensorAdder T{f, 1, 0.1f, GGML_TYPE_F32};
  T("frontend.window", GGML_TYPE_F32, {400}, tools::constant(1.0f));
  ModelPtr m;
  EXPECT_EQ(load(dir, f, m), SONARO_OK);
}

}  // namespace
}  // namespace parlivo::test
