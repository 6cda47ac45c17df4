// The loading pieces of the decoder-only recognisers that name their keys alike: the
// decoder's keys and their checks, the shared decoder's description and the
// per-utterance log-mel front end.
#include "run/lm_load.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace {

using parlivo::test::GgufWriter;
using parlivo::test::LogCapture;
namespace lm = sonaro::lm_decode;

// unique_ptr skips this for a null pointer, so a failed parse needs no special case.
struct GgufDeleter {
  void operator()(gguf_context *g) const { gguf_free(g); }
};
using Gguf = std::unique_ptr<gguf_context, GgufDeleter>;

// Serialises the writer's keys and parses them back, as a model file would be. The byte vector
// dies on return, so the result must not depend on it. With no_alloc true and no ggml context
// asked for, just the metadata is wanted. Callers check the result for null.
Gguf read(const GgufWriter &w) {
  const std::vector<uint8_t> bytes = w.bytes();
  return Gguf(gguf_init_from_buffer(bytes.data(), bytes.size(), gguf_init_params{true, nullptr}));
}

// Serves all four functions under test, which find what they need by member name, since this type
// is local to the test. The defaults form an accepted set: 4 heads of 16 make the hidden size 64,
// and 4 heads divide by 2 kv heads.
struct Fields {
  int32_t n_layers = 2, hidden_size = 64, intermediate_size = 96, n_heads = 4, n_kv_heads = 2, head_dim = 16,
          max_position_embeddings = 512, vocab_size = 300;
  std::string hidden_act = "silu";
  float rms_norm_eps = 1e-6f, rope_theta = 1e6f;
  bool tie_word_embeddings = false;
  // Front end.
  int32_t sample_rate = 16000, num_mels = 128, n_fft = 400, win_length = 400, hop_length = 160;
  float pre_emphasis = 0.0f, f_min = 0.0f, f_max = 8000.0f;
  std::string pad_mode = "reflect", window = "hann_periodic", normalize = "per_utterance";
};

// Leaves tie_word_embeddings out, so a reader has to fall back to the default it is given. The
// prefix p includes the decoder part, as in stt.x.decoder., while read_decoder_keys gets just
// stt.x. and adds that part itself.
GgufWriter decoder_keys(const std::string &p, const Fields &f) {
  GgufWriter w;
  w.set_u32(p + "n_layers", f.n_layers).set_u32(p + "hidden_size", f.hidden_size);
  w.set_u32(p + "intermediate_size", f.intermediate_size).set_u32(p + "n_heads", f.n_heads);
  w.set_u32(p + "n_kv_heads", f.n_kv_heads).set_u32(p + "head_dim", f.head_dim);
  w.set_str(p + "hidden_act", f.hidden_act).set_f32(p + "rms_norm_eps", f.rms_norm_eps);
  w.set_f32(p + "rope_theta", f.rope_theta).set_u32(p + "max_position_embeddings", f.max_position_embeddings);
  w.set_u32(p + "vocab_size", f.vocab_size);
  return w;
}

TEST(LmLoadDecoderKeys, ReadBelowThePrefixWithTheTieDefault) {
  const Fields want;
  for (bool tie : {false, true}) {
    SCOPED_TRACE(tie);
    Gguf g = read(decoder_keys("stt.x.decoder.", want));
    ASSERT_TRUE(g);
    Fields got;
    // Cleared so that these values can match again just by being read from the keys.
    got.n_layers = got.hidden_size = got.vocab_size = 0;
    got.hidden_act.clear();
    // Starts as the opposite of the default, so leaving the field alone would fail the check
    // below.
    got.tie_word_embeddings = !tie;
    ASSERT_EQ(lm::read_decoder_keys(g.get(), "stt.x.", "t", tie, got), 0);
    EXPECT_EQ(got.n_layers, want.n_layers);
    EXPECT_EQ(got.hidden_size, want.hidden_size);
    EXPECT_EQ(got.intermediate_size, want.intermediate_size);
    EXPECT_EQ(got.n_heads, want.n_heads);
    EXPECT_EQ(got.n_kv_heads, want.n_kv_heads);
    EXPECT_EQ(got.head_dim, want.head_dim);
    EXPECT_EQ(got.hidden_act, want.hidden_act);
    EXPECT_EQ(got.rms_norm_eps, want.rms_norm_eps);
    EXPECT_EQ(got.rope_theta, want.rope_theta);
    EXPECT_EQ(got.max_position_embeddings, want.max_position_embeddings);
    EXPECT_EQ(got.vocab_size, want.vocab_size);
    EXPECT_EQ(got.tie_word_embeddings, tie);
  }
  // Keys of another prefix are not this one's.
  Gguf g = read(decoder_keys("stt.y.decoder.", want));
  Fields got;
  LogCapture log;
  // The file holds the same names under stt.y., so the lookup fails with status 4 and the log
  // names the full key that was sought.
  EXPECT_EQ(lm::read_decoder_keys(g.get(), "stt.x.", "t", false, got), 4);
  EXPECT_TRUE(log.contains("stt.x.decoder.n_layers")) << log.dump();
}

TEST(LmLoadDecoderKeys, ChecksRefuseWhatTheGraphsCannotRun) {
  struct Case {
    const char *name;
    void (*change)(Fields &);
    const char *message;  // null: accepted
  };
  // The row without kv heads expects the positive-values message, so that check comes before the
  // divisibility one, which would otherwise divide by zero. In heads apart, 4 % 3 leaves 1, while
  // the default 4 % 2 leaves 0.
  const Case cases[] = {
      {"usable", [](Fields &) {}, nullptr},
      {"swish", [](Fields &f) { f.hidden_act = "swish"; }, nullptr},
      {"no layers", [](Fields &f) { f.n_layers = 0; }, "owner_x: decoder hparams must be positive"},
      {"no feed-forward", [](Fields &f) { f.intermediate_size = 0; }, "owner_x: decoder hparams must be positive"},
      {"no kv heads", [](Fields &f) { f.n_kv_heads = 0; }, "owner_x: decoder hparams must be positive"},
      {"heads apart", [](Fields &f) { f.n_kv_heads = 3; }, "owner_x: n_heads (4) not divisible by n_kv_heads (3)"},
      {"gelu", [](Fields &f) { f.hidden_act = "gelu"; }, "unsupported decoder hidden_act \"gelu\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fields f;
    c.change(f);
    LogCapture log;
    const int st = lm::check_decoder_keys("owner_x", f);
    if (c.message == nullptr) {
      EXPECT_EQ(st, 0) << log.dump();
    } else {
      EXPECT_EQ(st, 4);
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
  }
}

TEST(LmLoadDecoder, DescribedFromTheDecoderFields) {
  Fields f;
  lm::LmDecoder d;
  lm::describe_decoder(d, "owner_x", f);
  EXPECT_STREQ(d.owner, "owner_x");
  EXPECT_EQ(d.hidden, 64);
  // Fields has no audio width, so the expected 64 is the hidden size once more.
  EXPECT_EQ(d.audio_width, 64);
  EXPECT_EQ(d.vocab, 300);
  EXPECT_EQ(d.params.n_head, 4);
  EXPECT_EQ(d.params.n_head_kv, 2);
  EXPECT_EQ(d.params.head_dim, 16);
  EXPECT_EQ(d.params.n_ctx_orig, 512);
  EXPECT_EQ(d.params.rms_norm_eps, 1e-6f);
  EXPECT_EQ(d.params.rope_theta, 1e6f);
}

TEST(LmLoadFrontend, PerUtteranceLogMelOfTheFrontendFields) {
  Fields f;
  // Set away from the Fields defaults, so the checks below show that the strings are carried over
  // from f.
  f.window = "hann_symmetric";
  f.normalize = "global";
  f.pad_mode = "constant";
  const sonaro::MelFrontendConfig fc = lm::utterance_mel_config(f);
  EXPECT_EQ(fc.sample_rate, 16000);
  EXPECT_EQ(fc.n_mels, 128);
  EXPECT_EQ(fc.n_fft, 400);
  EXPECT_EQ(fc.win_length, 400);
  EXPECT_EQ(fc.hop_length, 160);
  EXPECT_EQ(fc.f_max, 8000.0f);
  EXPECT_EQ(fc.pad_mode, "constant");
  EXPECT_EQ(fc.window, "hann_symmetric");
  EXPECT_EQ(fc.normalize, "global");
  // Fields has no member for this value nor for the three below, so they cannot come from f.
  EXPECT_EQ(fc.global_log_mel_max, 1.5f);
  EXPECT_EQ(fc.log_floor, 0.0f);
  EXPECT_EQ(fc.top_db, 0.0f);
  EXPECT_FALSE(fc.ceil_frame_count);
}

}  // namespace
