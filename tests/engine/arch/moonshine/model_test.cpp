// Loading moonshine files: the keys with their defaults, the refusals of damaged files
// (each with its message and status 4, never a ggml abort), the tensor catalogue, and
// session creation.

#include <gtest/gtest.h>

#include <functional>

#include "arch/moonshine/model.h"
#include "arch/moonshine/session.h"
#include "model_writer/cohere_file.h"
#include "moonshine_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

const std::string kKey = "stt.moonshine.";

using Edit = std::function<void(tools::FileDesc &)>;

// The closure holds copies of the key and value, so an edit in a case table can be applied long
// after the arguments are gone.
Edit set(const std::string &key, tools::KeyValue v) {
  return [key, v](tools::FileDesc &f) { f.set(key, v); };
}
// For keys under the moonshine prefix. The stt.frontend keys lie outside it and go through set
// with their full name.
Edit set_m(const std::string &key, tools::KeyValue v) { return set(kKey + key, std::move(v)); }

// Each case makes one edit to a description that otherwise loads, so the expected message can be
// traced to that edit alone.
TEST(MoonshineLoad, RefusesDamagedFilesWithAMessage) {
  // The piece count of the default file. As ids start at 0, V is the first id outside the
  // vocabulary, and a declared size of V + 1 disagrees with the tokenizer by one.
  const int32_t V = static_cast<int32_t>(tools::build_moonshine({}).pieces.size());
  struct Case {
    const char *what;
    Edit edit;
    const char *message;
  };
  // Several values are picked to reach one particular check. A decoder width of 64 still divides
  // by 8 heads, so the width comparison is what fails. The id 0xffffffff reads as -1 in 32 signed
  // bits. Heads are 96 / 8 = 12 wide: a rotary factor of 0.1 gives 1.2, less than one pair, and
  // padding to 32 exceeds twice 12. The 6 in the element type message is GGUF's number for
  // float32.
  const Case cases[] = {
      {"encoder layers", set_m("encoder.n_layers", 0u), "moonshine: encoder hparams must be positive"},
      {"encoder heads", set_m("encoder.n_heads", 5u), "enc d_model (96) not divisible by n_heads (5)"},
      {"vocabulary", set_m("decoder.vocab_size", 0u), "decoder hparams must be positive"},
      {"position cap", set_m("decoder.max_position_embeddings", 0u), "decoder hparams must be positive"},
      {"decoder heads", set_m("decoder.n_heads", 7u), "dec d_model (96) not divisible by n_heads (7)"},
      {"widths", set_m("decoder.d_model", 64u), "encoder d_model (96) != decoder d_model (64)"},
      {"encoder activation", set_m("encoder.activation", std::string("relu")), "only \"gelu\" encoder activation"},
      {"decoder activation", set_m("decoder.activation", std::string("gelu")), "only \"silu\" decoder activation"},
      {"untied head", set_m("decoder.tie_word_embeddings", false), "tie_word_embeddings=false is not supported"},
      {"attention bias", set_m("attention_bias", true), "attention_bias=true is not supported"},
      {"rotary 0", set_m("partial_rotary_factor", 0.0f), "invalid partial_rotary_factor=0"},
      {"rotary 1.5", set_m("partial_rotary_factor", 1.5f), "invalid partial_rotary_factor=1.5"},
      {"front-end", set("stt.frontend.type", std::string("mel")), "unsupported frontend type \"mel\""},
      {"sample rate", set("stt.frontend.sample_rate", 8000u), "unsupported sample_rate=8000"},
      {"stem lists", set_m("conv_stem.strides", std::vector<int32_t>{64, 3}), "conv stem expected 3 entries each"},
      {"stem channels", set_m("conv_stem.channels", std::vector<int32_t>{96, 192, 192}),
       "conv stem channels [96, 192, 192] disagree with enc_d_model=96"},
      {"group norm", set_m("conv_stem.groupnorm_num_groups", 2u), "only num_groups=1 GroupNorm"},
      {"negative id", set_m("eos_token_id", 0xffffffffu), "moonshine: special token IDs must be set"},
      {"missing id", [](tools::FileDesc &f) { f.erase_key(kKey + "pad_token_id"); }, "pad_token_id"},
      // Beyond the file's own rules.
      {"eos past the vocabulary", set_m("eos_token_id", static_cast<uint32_t>(V)),
       "is outside the vocabulary"},
      {"start past the vocabulary", set_m("decoder_start_token_id", static_cast<uint32_t>(V + 5)),
       "decoder_start_token_id"},
      {"kernel 0", set_m("conv_stem.kernel_sizes", std::vector<int32_t>{127, 0, 3}), "kernel size 0"},
      {"stride -1", set_m("conv_stem.strides", std::vector<int32_t>{64, 3, -1}), "stride -1"},
      {"middle channels", set_m("conv_stem.channels", std::vector<int32_t>{96, 0, 96}), "middle channel count 0"},
      {"no rotated pair", set_m("partial_rotary_factor", 0.1f), "rotates no pair of a 12-wide head"},
      {"padding", set_m("pad_head_dim_to_multiple_of", 32u), "more than doubles the 12-wide heads"},
      {"cap past 32 bits", set_m("decoder.max_position_embeddings", 0x7fffffffu), "beyond 32 bits"},
      {"cache past 32 bits", set_m("decoder.max_position_embeddings", 1u << 24), "beyond 32 bits"},
      {"tokenizer size", set_m("decoder.vocab_size", static_cast<uint32_t>(V + 1)), "tokenizer vocab"},
      {"kv heads type", set_m("decoder.n_kv_heads", 2.0f), "KV stt.moonshine.decoder.n_kv_heads has wrong type"},
      {"list element type", set_m("conv_stem.channels", std::vector<float>{96, 192, 96}),
       "array element type is not u32/i32 (got 6)"},
      {"list type", set_m("conv_stem.kernel_sizes", 3u), "KV stt.moonshine.conv_stem.kernel_sizes is not an array"},
      {"missing tensor",
       [](tools::FileDesc &f) { f.erase_tensor("enc.blocks.1.ffn.fc2.bias"); },
       "missing tensor \"enc.blocks.1.ffn.fc2.bias\""},
      {"tensor shape", [](tools::FileDesc &f) { f.tensor("dec.blocks.0.ffn.fc1.weight")->shape = {96, 64}; },
       "\"dec.blocks.0.ffn.fc1.weight\" shape mismatch"},
      {"bias type", [](tools::FileDesc &f) { f.tensor("enc.conv.1.bias")->type = GGML_TYPE_F16; },
       "\"enc.conv.1.bias\" type mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh for each case, so that edits do not pile up.
    tools::FileDesc f = tools::build_moonshine({});
    c.edit(f);
    TempDir dir;
    ModelPtr m;
    // Capturing starts before the load, as the message is logged during it.
    LogCapture log;
    // The checks are EXPECT rather than ASSERT, so one failing case does not hide those after it.
    // A refused load must also leave the model pointer null.
    EXPECT_EQ(load_moonshine(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

// Every variant must load and agree on the shared expectations. The first one shows that a missing
// n_kv_heads key falls back to 8, the number of decoder heads.
TEST(MoonshineLoad, KeysAndDefaults) {
  struct Case {
    const char *what;
    Edit edit;
  };
  const Case cases[] = {
      {"no kv head keys", [](tools::FileDesc &f) { f.erase_key(kKey + "decoder.n_kv_heads"); }},
      {"rotary factor 1", set_m("partial_rotary_factor", 1.0f)},
      {"defaults", [](tools::FileDesc &f) {
         // All seven optional keys are removed together, and the values that replace them are
         // checked at the end of the loop body.
         for (const char *k : {"partial_rotary_factor", "rope_theta", "attention_bias", "pad_head_dim_to_multiple_of",
                               "conv_stem.groupnorm_num_groups", "conv_stem.groupnorm_eps",
                               "decoder.tie_word_embeddings"})
           f.erase_key(kKey + k);
       }},
      {"position cap 448", set_m("decoder.max_position_embeddings", 448u)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tools::FileDesc f = tools::build_moonshine({});
    c.edit(f);
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load_moonshine(dir, f, m), SONARO_OK);
    // The downcast is unchecked and relies on the load above having succeeded with a moonshine
    // file.
    const auto &mm = *static_cast<const sonaro::moonshine::MoonshineModel *>(m.get());
    EXPECT_EQ(mm.hparams.dec_n_kv_heads, 8);
    EXPECT_EQ(mm.variant, "moonshine");
    sonaro_capabilities caps{};
    // The struct is zeroed and its size filled in before the call, since the caller states through
    // struct_size which layout it was built with.
    caps.struct_size = sizeof caps;
    ASSERT_EQ(sonaro_model_get_capabilities(m.get(), &caps), SONARO_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    // The longest audio follows from the position cap at 250 ms per position.
    EXPECT_EQ(caps.max_audio_ms, 250 * mm.hparams.max_position_embeddings);
    if (std::string(c.what) == "position cap 448") {
      // 448 * 250 = 112000, written out so that this case does not depend on the hparams read back
      // from the model.
      EXPECT_EQ(caps.max_audio_ms, 112000);
    }
    // Compared as std::string because what is a plain char pointer, and == on pointers would
    // compare addresses.
    if (std::string(c.what) == "defaults") {
      EXPECT_FLOAT_EQ(mm.hparams.partial_rotary_factor, 0.9f);
      EXPECT_FLOAT_EQ(mm.hparams.rope_theta, 10000.0f);
      EXPECT_EQ(mm.hparams.pad_head_dim_to_multiple_of, 0);
      // With a padding multiple of 0 the head keeps its own width, 96 / 8 = 12.
      EXPECT_EQ(sonaro::moonshine::padded_head_dim(mm.hparams), 12);
    }
  }
  // The smallest shapes (the fuzz corpus's seed) load too.
  TempDir dir;
  ModelPtr m;
  EXPECT_EQ(load_moonshine(dir, tools::build_moonshine(tools::moonshine_smallest_desc()), m), SONARO_OK);
}

// The moonshine session entry point is called directly with a loaded model of another
// architecture, and must refuse it with an error instead of treating it as its own type.
TEST(MoonshineLoad, SessionsOnlyOnMoonshineModels) {
  TempDir dir;
  ModelPtr cohere;
  tools::CohereDesc d;
  // One layer on each side keeps the cohere file small; the model only has to load.
  d.enc_layers = 1;
  d.dec_layers = 1;
  tools::build_cohere(d).write(dir / "c.gguf");
  ASSERT_EQ(load_model_file(dir / "c.gguf", cohere), SONARO_OK);
  sonaro_session_params p;
  sonaro_session_params_default(&p);
  // Starts as null so that the check after the call shows that no session was handed out.
  sonaro_session *s = nullptr;
  EXPECT_EQ(sonaro::moonshine::init_context(cohere.get(), &p, &s), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  ModelPtr m;
  ASSERT_EQ(load_moonshine(dir, tools::build_moonshine({}), m), SONARO_OK);
  // Declared after the model, so it is destroyed first and does not outlive the model it was
  // opened on.
  SessionPtr session = open_session(m.get());
  ASSERT_NE(session, nullptr);
}

}  // namespace
}  // namespace parlivo::test
