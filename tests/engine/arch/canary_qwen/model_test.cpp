// canary_qwen model files and sessions: what a good file loads as (limits, prompt
// pieces, weight promotions, gate/up fusion), every refusal (status 4 with its
// message) of a file that would otherwise reach a ggml assertion or a wrong result,
// and the values a new session starts with.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "arch/canary_qwen/session.h"
#include "core/handles.h"
#include "model_writer/byte_level.h"
#include "model_writer/canary_qwen_file.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

using sonaro::canary_qwen::CanaryQwenModel;
using sonaro::canary_qwen::CanaryQwenSession;
using tools::FileDesc;

// Builds small model files in memory, writes them to a temporary directory and loads them, then
// looks directly at the fields of the resulting model and session. A test starts from a default
// file description and changes its shape or edits a key, tensor or vocabulary piece before the
// write. Accepted files are checked for derived values such as limits, prompt ids and tensor
// types; refused ones for the load status and a part of the logged message. The model must outlive
// the sessions opened on it, so it is declared first.
sonaro_status load(const TempDir &dir, const FileDesc &f, ModelPtr &out) {
  const auto path = dir.fresh("canary_qwen.gguf");
  f.write(path);
  return load_model_file(path, out);
}

// The cast is unchecked, so it may be used just on a model that loaded successfully from a file of
// this architecture; the callers assert the load beforehand.
const CanaryQwenModel &model_of(const ModelPtr &m) { return *static_cast<const CanaryQwenModel *>(m.get()); }

TEST(CanaryQwenModel, TinyFileLoadsWithItsLimitsPromptAndFusedGateUp) {
  TempDir dir;
  ModelPtr m;
  const FileDesc f = tools::build_canary_qwen({});
  ASSERT_EQ(load(dir, f, m), SONARO_OK);
  const CanaryQwenModel &q = model_of(m);
  EXPECT_EQ(q.variant, "canary-qwen-2.5b");
  EXPECT_EQ(q.hparams.n_heads, 2 * q.hparams.n_kv_heads);
  EXPECT_EQ(q.hparams.output_dim, q.hparams.hidden_size);
  // The fused tensor has to exist in each layer, whether it is a view or a copy; the buffer check
  // that follows tells which of the two it is.
  for (const auto &l : q.weights.layers) ASSERT_NE(l.gate_up, nullptr);
  // Gate and up lie back to back in the file: the fused weight is a view of them.
  EXPECT_EQ(q.gate_up.buffer, nullptr);
  // (4096 - 288) frames of 80 ms.
  EXPECT_EQ(q.caps.max_audio_ms, int64_t(4096 - 288) * 80);
  EXPECT_DOUBLE_EQ(q.limits.frame_ms, 80.0);
  EXPECT_EQ(q.limits.output_tokens_reserved, 256);
  // 64 cache elements for each position. This is a count, not a size in bytes, so it holds for
  // either cache element type.
  EXPECT_EQ(q.limits.kv_elements_per_token, 2 * 2 * 8 * 2);
  // <|im_start|> "user\nTranscribe the following: " and <|im_end|> "\n" <|im_start|> "assistant\n".
  ASSERT_FALSE(q.prompt_prefix.empty());
  EXPECT_EQ(q.prompt_prefix.front(), f.id("<|im_start|>"));
  // The leading marker is skipped, so the remaining ids must decode to the instruction text alone,
  // with its newline and trailing space.
  EXPECT_EQ(q.tok.decode(q.prompt_prefix.data() + 1, static_cast<int32_t>(q.prompt_prefix.size()) - 1),
            "user\nTranscribe the following: ");
  const std::vector<int32_t> suffix = {f.id("<|im_end|>"), f.id(tools::byte_char('\n')), f.id("<|im_start|>"),
                                       f.id("assistant"), f.id(tools::byte_char('\n'))};
  EXPECT_EQ(q.prompt_suffix, suffix);
  // Three audio positions must give three copies of the locator id between prefix and suffix, so
  // the prompt is three ids longer than its fixed pieces.
  const std::vector<int32_t> prompt = sonaro::canary_qwen::build_prompt(q, 3);
  std::vector<int32_t> want = q.prompt_prefix;
  want.insert(want.end(), 3, f.id(tools::kCanaryQwenLocator));
  want.insert(want.end(), suffix.begin(), suffix.end());
  EXPECT_EQ(prompt, want);

  // The position table bounds the audio as the context does; a short context gives 0.
  tools::CanaryQwenDesc d;
  // The smaller bound wins: the context would allow 3808 positions, the table 100, hence 8000 ms.
  d.pos_emb_max_len = 100;
  ModelPtr bounded;
  ASSERT_EQ(load(dir, tools::build_canary_qwen(d), bounded), SONARO_OK);
  EXPECT_EQ(bounded->caps.max_audio_ms, 100 * 80);
  // The table limit of 100 is still set in `d`, but 288 positions leave 288 - 288 = 0 for audio
  // and that is now the smaller bound.
  d.max_pos = 288;
  ModelPtr none;
  ASSERT_EQ(load(dir, tools::build_canary_qwen(d), none), SONARO_OK);
  EXPECT_EQ(none->caps.max_audio_ms, 0);
}

TEST(CanaryQwenModel, FileVariantsThatLoad) {
  TempDir dir;
  struct Case {
    const char *name;
    // `edit` changes the description before it is written, and `check` looks at the loaded model,
    // so a row can show the value used in place of the changed key.
    std::function<void(FileDesc &)> edit;
    std::function<void(const CanaryQwenModel &)> check;
  };
  const Case cases[] = {
      {"no perception width: the decoder's",
       [](FileDesc &f) { f.erase_key("stt.canary_qwen.perception.output_dim"); },
       [](const CanaryQwenModel &q) { EXPECT_EQ(q.hparams.output_dim, q.hparams.hidden_size); }},
      {"a signed locator id",
       [](FileDesc &f) { f.set("stt.canary_qwen.perception.audio_locator_id", int32_t(f.id(tools::kCanaryQwenLocator))); },
       [](const CanaryQwenModel &q) { EXPECT_GE(q.hparams.audio_locator_id, 0); }},
      {"an empty variant", [](FileDesc &f) { f.set("stt.variant", std::string()); },
       [](const CanaryQwenModel &q) { EXPECT_EQ(q.variant, "canary-qwen-2.5b"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so edits do not add up.
    FileDesc f = tools::build_canary_qwen({});
    c.edit(f);
    ModelPtr m;
    ASSERT_EQ(load(dir, f, m), SONARO_OK);
    c.check(model_of(m));
  }
  // The smallest shapes: the model-loading fuzz seed.
  ModelPtr seed;
  // This file is read from the source tree and not generated, so a loader check that starts to
  // refuse it shows here.
  EXPECT_EQ(load_model_file(std::string(PARLIVO_SOURCE_DIR) + "/tests/fuzz/corpus/model_load/canary_qwen.gguf", seed),
            SONARO_OK);
}

TEST(CanaryQwenModel, PromotionsAndGateUpForms) {
  TempDir dir;
  const struct {
    const char *name;
    // Types written to the file; `want_matrix` and `want_pointwise` are the types expected in
    // memory after the load.
    ggml_type matrix, conv;
    // When set, gate and up do not lie next to each other in the file, so one view cannot cover
    // both and the loader has to build a joined copy.
    bool apart;
    ggml_type want_matrix, want_pointwise;
    bool copied;
  } cases[] = {
      {"F16 convolutions and BF16 matrices widened on the CPU", GGML_TYPE_BF16, GGML_TYPE_F16, false, GGML_TYPE_F32,
       GGML_TYPE_F32, false},
      {"F16 matrices and F32 convolutions kept", GGML_TYPE_F16, GGML_TYPE_F32, false, GGML_TYPE_F16, GGML_TYPE_F32,
       false},
      {"gate and up apart: copied, F16", GGML_TYPE_F16, GGML_TYPE_F32, true, GGML_TYPE_F16, GGML_TYPE_F32, true},
      {"gate and up apart: copied, Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, true, GGML_TYPE_Q8_0, GGML_TYPE_F32, true},
  };
  // BF16 matrices and F16 convolution kernels are expected as F32, while F16 and Q8_0 matrices
  // keep their type. A joined copy has the type of the matrices it was made from.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tools::CanaryQwenDesc d;
    d.matrix_type = c.matrix;
    d.conv_type = c.conv;
    d.gate_up_apart = c.apart;
    // Q8_0 packs 32 values to a block and a row must be a whole number of blocks; 64 gives two.
    d.enc_d = d.hidden = d.inter = 64;  // rows long enough for Q8_0 blocks
    ModelPtr m;
    LogCapture log;
    ASSERT_EQ(load(dir, tools::build_canary_qwen(d), m), SONARO_OK);
    const CanaryQwenModel &q = model_of(m);
    EXPECT_EQ(q.weights.layers[0].q->type, c.want_matrix);
    EXPECT_EQ(q.weights.blocks[0].linear_q_w->type, c.want_matrix);
    EXPECT_EQ(q.weights.blocks[0].pointwise1_w->type, c.want_pointwise);
    // The depthwise kernel follows the same rule as the pointwise one, so the table has no column
    // of its own for it.
    EXPECT_EQ(q.weights.blocks[0].depthwise_w->type, c.want_pointwise);
    // A view has no buffer in gate_up, a copy owns one; the log is printed because the type checks
    // cannot tell the two apart.
    EXPECT_EQ(q.gate_up.buffer != nullptr, c.copied) << log.dump();
    EXPECT_EQ(q.weights.layers[1].gate_up->type, c.want_matrix);
  }
}

TEST(CanaryQwenModel, BadFilesAreRefusedWithTheirMessage) {
  using Edit = std::function<void(FileDesc &)>;
  const std::string c = "stt.canary_qwen.";
  // Name and value are captured by copy, as both are parameters that are gone by the time the edit
  // runs. The type of the literal matters: 0u, int32_t(-1) and 3.0f store different kinds of key.
  auto key = [](std::string name, tools::KeyValue v) { return Edit([=](FileDesc &f) { f.set(name, v); }); };
  struct Case {
    const char *name;
    Edit edit;
    // Just a part of the logged line, enough to tell this refusal from the others, since the
    // status is the same for all rows.
    const char *message;
  };
  // A row breaks one rule of an otherwise good file. Zero key/value heads need their own message
  // ahead of the divisibility test, which would divide by zero; a head width of 4 fails because 4
  // heads of 4 give 16, not 32. The locator row uses the vocabulary size itself, the first id that
  // is out of range.
  const Case cases[] = {
      {"no key/value heads", key(c + "decoder.n_kv_heads", 0u), "dec.n_kv_heads (0) must be at least 1"},
      {"heads that do not group", key(c + "decoder.n_kv_heads", 3u), "must be divisible by dec.n_kv_heads (3)"},
      {"heads that do not fill the width", key(c + "decoder.head_dim", 4u), "dec.head_dim(4) != dec.hidden(32)"},
      {"perception width", key(c + "perception.output_dim", 16u), "perception.output_dim(16) must equal"},
      {"locator one past the vocabulary",
       [&](FileDesc &f) { f.set(c + "perception.audio_locator_id", static_cast<uint32_t>(f.pieces.size())); },
       "is outside the vocabulary of"},
      {"negative locator", key(c + "perception.audio_locator_id", int32_t(-1)), "audio_locator_id must be >= 0"},
      {"locator as a float", key(c + "perception.audio_locator_id", 3.0f),
       "missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"subsampling by 4", key(c + "encoder.subsampling_factor", 4u),
       "only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
      {"80 mels", key("stt.frontend.num_mels", 80u), "(got 8, 80)"},
      {"encoder heads that do not divide the width", key(c + "encoder.n_heads", 3u),
       "encoder d_model (16) not divisible by n_heads (3)"},
      {"an even kernel", key(c + "encoder.conv_kernel", 4u), "conv_kernel (4) must be odd"},
      {"no subsampling channels", key(c + "encoder.subsampling_channels", 0u), "encoder hparams must be positive"},
      {"a negative running variance",
       [](FileDesc &f) { f.tensor("enc.blocks.1.conv.bn.running_var")->fill = tools::constant(-1.0f); },
       "which is not a variance"},
      {"an untied head", key(c + "decoder.tie_word_embeddings", false), "tie_word_embeddings is false"},
      {"8 kHz audio", key("stt.frontend.sample_rate", 8000u), "sample_rate 8000 is not supported"},
      {"a window longer than the frame", key("stt.frontend.win_length", 1024u), "win_length (1024) > n_fft (512)"},
      {"too many layers", key(c + "decoder.n_layers", 100000u), "exceed the graphs' capacity"},
      {"tokenizer without a single-piece \"assistant\"",
       [](FileDesc &f) {
         // The piece is replaced in place and the token list written again, so ids and count stay
         // as they were and the lookup of "assistant" is what fails.
         const int32_t i = f.id("assistant");
         f.pieces[size_t(i)] = "assistent";
         f.set("tokenizer.ggml.tokens", f.pieces);
       },
       "chat-template piece \"assistant\" not in tokenizer"},
      {"vocabulary size unlike the tokenizer's",
       [&](FileDesc &f) { f.set(c + "decoder.vocab_size", static_cast<uint32_t>(f.pieces.size() + 1)); },
       "tokenizer vocab"},
      {"a missing tensor", [](FileDesc &f) { f.erase_tensor("dec.blocks.1.ffn.up.weight"); }, "dec.blocks.1.ffn.up.weight"},
  };
  TempDir dir;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    FileDesc f = tools::build_canary_qwen({});
    k.edit(f);
    // A new capture for each row keeps a message of the previous refusal from matching.
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(k.message)) << log.dump();
  }
}

// Holds an environment variable at "1" for the length of a scope, also when an ASSERT leaves the
// test early. It keeps the pointer and not a copy of the name, so the string must outlive the
// object; the literals used below do.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char *name) : name_(name) { setenv(name, "1", 1); }
  // Removes the variable and does not bring back a value it had before, so the rows after it see
  // it unset.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char *name_;
};

TEST(CanaryQwenSession, NewSessionValuesAndItsCache) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, tools::build_canary_qwen({}), m), SONARO_OK);
  // Expected flash attention settings of encoder and decoder. By default they differ, off for the
  // encoder and on for the decoder; one variable turns both on, the other both off.
  const struct {
    const char *name, *env;
    bool enc, dec;
  } cases[] = {{"defaults", nullptr, false, true},
               {"SONARO_FORCE_FLASH", "SONARO_FORCE_FLASH", true, true},
               {"SONARO_NO_FLASH", "SONARO_NO_FLASH", false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Left empty for the defaults row. It is declared ahead of the session, so the variable is set
    // when the session opens and is removed after the session is gone.
    std::optional<ScopedEnv> env;
    if (c.env) env.emplace(c.env);
    SessionPtr s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    const auto &q = *static_cast<const CanaryQwenSession *>(s.get());
    EXPECT_EQ(q.enc_flash, c.enc);
    EXPECT_EQ(q.dec_flash, c.dec);
    // The single-run cache starts at 2048 positions, although this model's context is 4096.
    EXPECT_EQ(q.kv_cache.n_ctx, 2048);
    EXPECT_EQ(q.kv_cache.n_seq, 1);
    EXPECT_EQ(q.kv_cache_batched.k, nullptr);  // freed untouched with the session
  }
  // A model of another architecture is refused.
  sonaro_session *raw = nullptr;
  // The model pointer is null here, and the call has to answer with a status.
  EXPECT_EQ(sonaro::canary_qwen::init_context(nullptr, nullptr, &raw), SONARO_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace parlivo::test
