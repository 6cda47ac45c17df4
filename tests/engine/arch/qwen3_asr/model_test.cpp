// qwen3_asr model files: what a good file loads as, and every refusal (status 4 with
// its message) of a file that would otherwise reach a ggml assertion or a wrong result.

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/model.h"
#include "core/handles.h"
#include "model_writer/qwen3_file.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;

// Writes the described model to disk and loads it through load_model_file, so a test sees the
// status and log that a file on disk gives. It asserts nothing itself, because some callers expect
// the load to fail; `out` receives the model and owns it.
sonaro_status load(const TempDir &dir, const FileDesc &f, ModelPtr &out) {
  const auto path = dir.fresh("qwen3.gguf");
  f.write(path);
  return load_model_file(path, out);
}

TEST(Qwen3Model, TinyFileLoadsWithItsLimitsAndFusedGateUp) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load(dir, tools::build_qwen3({}), m), SONARO_OK);
  auto *q = static_cast<sonaro::qwen3_asr::QwenAsrModel *>(m.get());
  EXPECT_EQ(q->variant, "qwen3-asr");
  // The default head width is independent of the hidden size: heads times head width must not
  // equal it. A loader that derived head_dim as hidden_size / n_heads would therefore go wrong on
  // this file.
  EXPECT_EQ(q->hparams.head_dim * q->hparams.n_heads == q->hparams.hidden_size, false);
  for (const auto &l : q->weights.layers) ASSERT_NE(l.gate_up, nullptr);
  // The feature enum is a bit index into the mask, not a mask value, hence the 64-bit shift.
  EXPECT_TRUE(q->features & (1ull << SONARO_FEATURE_VOCABULARY));
  EXPECT_TRUE(q->features & (1ull << SONARO_FEATURE_CONTEXT_PROMPT));
  EXPECT_FALSE(q->features & (1ull << SONARO_FEATURE_PNC));
  EXPECT_EQ(q->limits.kv_elements_per_token, 2 * 2 * 2 * 8);
  tools::Qwen3Desc short_ctx;
  // 304 is exactly the number of reserved positions, so 304 - 304 leaves none for audio. The file
  // still loads and reports 0 ms, while 305 positions in the next test leave one audio token, 80
  // ms.
  short_ctx.max_pos = 304;
  ModelPtr s;
  ASSERT_EQ(load(dir, tools::build_qwen3(short_ctx), s), SONARO_OK);
  EXPECT_EQ(s->caps.max_audio_ms, 0);
}

// One audio token stands for 8 mel frames, whatever the chunk window (a chunk of 100
// frames gives 13 rows, not 12.5): its audio time, the longest audio the context holds
// beside 304 reserved positions, and the session's limits follow from the hop alone.
TEST(Qwen3Model, AudioTokenTimeFollowsTheHop) {
  TempDir dir;
  struct Case {
    // frame_ms is 8 hops at 16 kHz: 8 * 160 / 16000 s = 80 ms, and 8 * 200 / 16000 s = 100 ms. An
    // n_ctx of 0 takes the model's own context, so 4096 - 304 = 3792 tokens of audio fit; an n_ctx
    // of 1000 leaves 1000 - 304 = 696.
    uint32_t n_window, hop, max_pos, n_ctx;
    double frame_ms;
    int64_t max_audio_ms, session_ctx, session_audio_ms;
  } cases[] = {
      {8, 160, 4096, 0, 80.0, 3792 * 80, 4096, 3792 * 80},
      {50, 160, 4096, 0, 80.0, 3792 * 80, 4096, 3792 * 80},
      {50, 160, 4096, 1000, 80.0, 3792 * 80, 1000, 696 * 80},
      {13, 200, 2048, 0, 100.0, 1744 * 100, 2048, 1744 * 100},
      {50, 160, 305, 0, 80.0, 80, 305, 80},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_window << " " << c.hop << " " << c.max_pos << " " << c.n_ctx);
    FileDesc f = tools::build_qwen3({});
    // These edits replace metadata only; the tensors stay those of the default description, so
    // each row differs from the others in nothing but timing and context size.
    f.set("stt.qwen3_asr.encoder.n_window", c.n_window);
    f.set("stt.frontend.hop_length", c.hop);
    f.set("stt.qwen3_asr.decoder.max_position_embeddings", c.max_pos);
    ModelPtr m;
    ASSERT_EQ(load(dir, f, m), SONARO_OK);
    EXPECT_DOUBLE_EQ(m->limits.frame_ms, c.frame_ms);
    // The model's cap comes from the file's position count alone. In the row with n_ctx 1000 it
    // stays at 3792 tokens, and only the session limit below drops to 696.
    EXPECT_EQ(m->caps.max_audio_ms, c.max_audio_ms);
    SessionPtr s = open_session(m.get(), static_cast<int32_t>(c.n_ctx));
    ASSERT_NE(s, nullptr);
    sonaro_session_limits l;
    sonaro_session_limits_default(&l);
    ASSERT_EQ(sonaro_session_get_limits(s.get(), &l), SONARO_OK);
    EXPECT_EQ(l.n_ctx, c.session_ctx);
    EXPECT_EQ(l.max_audio_ms, c.session_audio_ms);
  }
}

// Checks the load leaves to the run: a window of 0 finds no chunk (status 4), an odd
// encoder width runs with a zero position table.
TEST(Qwen3Model, WindowAndWidthChecksAreTheRunsOwn) {
  TempDir dir;
  struct Case {
    const char *name;
    int enc_d, enc_heads;
    // Kept unsigned as in the file. 0xfffffff0 is -16 when read as a signed 32-bit value, so it
    // gets past the load, which refuses 5000 for being above 4096, and is stopped only by the run.
    uint32_t n_window;
    sonaro_status status;
    const char *message;
  } cases[] = {
      {"no window", 16, 2, 0u, SONARO_ERR_GGUF_LOAD, "qwen3_asr run: encoder timing is degenerate"},
      {"a window read as negative", 16, 2, 0xfffffff0u, SONARO_ERR_GGUF_LOAD,
       "qwen3_asr run: encoder timing is degenerate"},
      {"odd encoder width, one head", 15, 1, 8u, SONARO_OK, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tools::Qwen3Desc d;
    // The width has to stay divisible by the head count or the load refuses the file: 15 passes
    // with one head, while 15 with two heads is a refusal case in the next test.
    d.enc_d = c.enc_d;
    d.enc_heads = c.enc_heads;
    FileDesc f = tools::build_qwen3(d);
    f.set("stt.qwen3_asr.encoder.n_window", c.n_window);
    // Capturing starts before the load, so a failure at either stage can print what was logged.
    LogCapture log;
    ModelPtr m;
    ASSERT_EQ(load(dir, f, m), SONARO_OK) << log.dump();
    SessionPtr s = open_session(m.get());
    const std::vector<float> pcm = test_audio(0.5);
    const sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
    if (c.status == SONARO_OK) {  // decoded to the end (the seeded weights may repeat or run long)
      EXPECT_TRUE(st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED || st == SONARO_ERR_OUTPUT_REPETITION)
          << st << log.dump();
    } else {
      EXPECT_EQ(st, c.status) << log.dump();
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
  }
  // 3 rows of width 15 make 45 values, all exactly zero; this pins the table itself, where the run
  // above only shows that such a width decodes.
  EXPECT_EQ(sonaro::qwen3_asr::sinusoid_positions(15, 3, 10000.0), std::vector<float>(45, 0.0f));
}

// Each case makes one small edit to a file that otherwise loads, so the refusal can be traced to
// that edit. Messages are matched as substrings and mostly carry the offending value, which shows
// that the intended check fired and not merely some check.
TEST(Qwen3Model, BadFilesAreRefusedWithTheirMessage) {
  using Edit = std::function<void(FileDesc &)>;
  const std::string q = "stt.qwen3_asr.";
  // Captures the name and value by copy, because the returned edit is stored in the table and runs
  // long after these arguments are gone.
  auto key = [](std::string name, tools::KeyValue v) { return Edit([=](FileDesc &f) { f.set(name, v); }); };
  struct Case {
    const char *name;
    Edit edit;
    const char *message;
  };
  // 0x80000000 is one above the largest signed 32-bit value and reads as -2147483648. The required
  // layer count is then refused as not positive, while the optional n_samples is refused for not
  // fitting.
  const Case cases[] = {
      {"audio id beyond the vocabulary", key(q + "audio_token_id", 100000u), "audio_token_id 100000 is outside"},
      {"audio start beyond", key(q + "audio_start_token_id", 99999u), "audio_start_token_id 99999 is outside"},
      {"audio end beyond", key(q + "audio_end_token_id", 99998u), "audio_end_token_id 99998 is outside"},
      {"front-end mels differ from the encoder's bins", key("stt.frontend.num_mels", 20u),
       "frontend num_mels (20) != encoder num_mel_bins (16)"},
      {"a huge window", key(q + "encoder.n_window", 5000u), "encoder n_window (5000) above 4096"},
      {"odd encoder width", key(q + "encoder.d_model", 15u), "d_model (15) not divisible by n_heads (2)"},
      {"encoder width 2",
       [&](FileDesc &f) {
         f.set(q + "encoder.d_model", 2u);
         f.set(q + "encoder.n_heads", 1u);
       },
       "encoder d_model (2) is too narrow for sinusoidal positions"},
      {"odd head width",
       [&](FileDesc &f) {
         f.set(q + "decoder.head_dim", 7u);
         f.set(q + "decoder.rope_mrope_section_t", 1u);
       },
       "decoder head_dim (7) must be even"},
      {"a u32 above 2^31 - 1", key(q + "decoder.n_layers", 0x80000000u), "qwen3_asr: decoder hparams must be positive"},
      {"an optional u32 above 2^31 - 1", key("stt.frontend.n_samples", 0x80000000u), "does not fit a signed 32-bit"},
      {"too many layers", key(q + "decoder.n_layers", 100000u), "exceed the graphs' capacity"},
      {"hidden_act in capitals", key(q + "decoder.hidden_act", std::string("SiLU")), "unsupported decoder hidden_act"},
      {"untied head", key(q + "decoder.tie_word_embeddings", false), "tie_word_embeddings=false"},
      {"plain rope layout", key(q + "decoder.rope_mrope_interleaved", false), "interleaved MRoPE"},
      {"rope sections", key(q + "decoder.rope_mrope_section_t", 9u), "mrope_section t+h+w"},
      {"token embedding not a matrix",
       [](FileDesc &f) { f.tensor("dec.token_embd.weight")->shape.push_back(2); },
       "dec.token_embd.weight must be a 2-D matrix"},
      {"gate and up of different types",
       [](FileDesc &f) { f.tensor("dec.blocks.1.ffn.up.weight")->type = GGML_TYPE_F16; },
       "ffn gate/up dtype mismatch at layer 1"},
      {"no newline piece",
       [](FileDesc &f) {
         // Changing `pieces` alone is not enough: the tokenizer key is set again so that the
         // renamed piece reaches the written file.
         f.pieces[10] = "newline";
         f.set("tokenizer.ggml.tokens", f.pieces);
       },
       "chat-template piece \"\xC4\x8A\""},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so edits never add up.
    FileDesc f = tools::build_qwen3({});
    c.edit(f);
    // One capture per case: a message logged for an earlier file cannot satisfy this one.
    LogCapture log;
    ModelPtr m;
    // A non-fatal check, so that a wrong status still lets the message check print the log and the
    // remaining cases run.
    EXPECT_EQ(load(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

}  // namespace
}  // namespace parlivo::test
