// Loading canary model files: the records the load fills and the files it refuses.

#include <gtest/gtest.h>

#include <functional>

#include "arch/canary/model.h"
#include "canary_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using tools::CanaryFile;

// Starts every case from a newly built file of the default description, so an edit made for one
// case can't reach the next.
CanaryFile tiny() {
  tools::CanaryDesc d;
  return tools::build_canary(d);
}

TEST(CanaryLoad, FillsCapabilitiesLimitsAndFeatures) {
  TempDir dir;
  CanaryFile f = tiny();
  // The audio limit checked below follows from this table length: 5000 encoder frames of 80 ms
  // make 400000 ms.
  f.set("stt.canary.encoder.pos_emb_max_len", 5000u);
  ModelPtr m;
  ASSERT_EQ(load_canary(dir, f, m), SONARO_OK);
  EXPECT_STREQ(sonaro_model_variant(m.get()), "canary");
  sonaro_capabilities caps;
  sonaro_capabilities_default(&caps);
  ASSERT_EQ(sonaro_model_get_capabilities(m.get(), &caps), SONARO_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.max_audio_ms, 400000);
  EXPECT_TRUE(caps.translate);
  EXPECT_EQ(caps.n_languages, 3);
  EXPECT_TRUE(sonaro_model_supports(m.get(), SONARO_FEATURE_PNC));
  EXPECT_TRUE(sonaro_model_supports(m.get(), SONARO_FEATURE_TRANSCRIPT_PREFIX));
  EXPECT_TRUE(sonaro_model_supports(m.get(), 3));
  // The cast is unchecked and holds only because the file loaded above is of the canary
  // architecture.
  const auto *cm = static_cast<const sonaro::canary::CanaryModel *>(m.get());
  EXPECT_DOUBLE_EQ(cm->limits.frame_ms, 80.0);
  EXPECT_EQ(cm->hparams.eos_id, tools::kEndOfTextId);
  EXPECT_EQ(cm->hparams.lang_names, (std::vector<std::string>{"en", "ro", "de"}));
  EXPECT_EQ(cm->weights.blocks.size(), 2u);
  EXPECT_NE(cm->weights.blocks[0].bn_scale, nullptr);
  // A context argument of 0 leaves the choice to the engine, and the limits then report 512
  // positions.
  SessionPtr s = open_session(m.get(), 0, 0);
  ASSERT_NE(s, nullptr);
  sonaro_session_limits lim;
  sonaro_session_limits_default(&lim);
  ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), SONARO_OK);
  EXPECT_EQ(lim.n_ctx, 512u);
  // The first factor is the context of 512 from the line above, so the cache grows in step with
  // it; the product is 131072 bytes, computed in 64 bits through the ll suffix.
  EXPECT_EQ(lim.kv_bytes, 512ll * 2 * 2 * 32 * 2);
}

// All edits here must still load. Each case changes one or two keys of a good file and then looks
// at the fields the load derived from them, so a fallback that turns into a refusal, or a wrong
// fallback value, shows under the case's name.
TEST(CanaryLoad, OptionalKeysAndTables) {
  TempDir dir;
  struct Case {
    const char *what;
    std::function<void(CanaryFile &)> edit;
    std::function<void(const sonaro::canary::CanaryModel &)> check;
  };
  const Case cases[] = {
      {"variant and translate flag",
       [](CanaryFile &f) {
         f.set("stt.variant", std::string("canary-1b-v2"));
         f.set("stt.capability.translate", false);
       },
       [](const sonaro::canary::CanaryModel &m) {
         EXPECT_EQ(m.variant, "canary-1b-v2");
         EXPECT_FALSE(m.caps.translate);
       }},
      {"uneven aggregate tables are dropped",
       [](CanaryFile &f) { f.set("stt.canary.tokenizer.lang_sizes", std::vector<int32_t>{10, 10}); },
       [](const sonaro::canary::CanaryModel &m) {
         // Only the sizes are replaced, so they no longer agree with the other per-language
         // tables. The load drops lang_codes and with it the prefix feature, but the three
         // languages stay, because their names do not depend on these tables.
         EXPECT_TRUE(m.hparams.lang_codes.empty());
         // Features are bits numbered by the feature constant; 1ull keeps the shift in 64 bits.
         EXPECT_FALSE(m.features & (1ull << SONARO_FEATURE_TRANSCRIPT_PREFIX));
         EXPECT_EQ(m.hparams.lang_names.size(), 3u);
       }},
      {"no tokenizer eos takes endoftext",
       [](CanaryFile &f) { f.erase_key("tokenizer.ggml.eos_token_id"); },
       [](const sonaro::canary::CanaryModel &m) { EXPECT_EQ(m.hparams.eos_id, tools::kEndOfTextId); }},
      {"a language without its id key is left out",
       [](CanaryFile &f) { f.erase_key("stt.canary.special.lang.ro_id"); },
       [](const sonaro::canary::CanaryModel &m) {
         EXPECT_EQ(m.hparams.lang_names, (std::vector<std::string>{"en", "de"}));
       }},
      {"pos_emb_max_len 0 loads with no audio limit",
       [](CanaryFile &f) { f.set("stt.canary.encoder.pos_emb_max_len", 0u); },
       [](const sonaro::canary::CanaryModel &m) { EXPECT_EQ(m.caps.max_audio_ms, 0); }},
      {"single_sp ignores the aggregate tables",
       [](CanaryFile &f) { f.set("stt.canary.tokenizer.single_sp", true); },
       [](const sonaro::canary::CanaryModel &m) {
         // lang_codes is empty here as in the uneven case, yet the prefix feature stays on: one
         // vocabulary for all languages needs no per-language range to tokenize a prefix.
         EXPECT_TRUE(m.hparams.lang_codes.empty());
         EXPECT_TRUE(m.features & (1ull << SONARO_FEATURE_TRANSCRIPT_PREFIX));
         EXPECT_EQ(m.hparams.lang_names.size(), 3u);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CanaryFile f = tiny();
    c.edit(f);
    // Declared inside the loop, so the model of one case is released before the next case writes
    // the same file name again.
    ModelPtr m;
    ASSERT_EQ(load_canary(dir, f, m), SONARO_OK);
    c.check(*static_cast<const sonaro::canary::CanaryModel *>(m.get()));
  }
}

// Each edit breaks one property of a file that otherwise loads. All cases share one status, so the
// log text is what proves that the intended check refused the file and not some earlier one.
TEST(CanaryLoad, RefusesFilesThatWouldBreakTheGraphs) {
  TempDir dir;
  struct Case {
    const char *what;
    std::function<void(CanaryFile &)> edit;
    const char *message;
  };
  // Valid ids run from 0 to V - 1, so V itself is the smallest id that has to be refused.
  const int32_t V = static_cast<int32_t>(tiny().pieces.size());
  // The last two cases claim 2000000000 layers. The file has encoder blocks 0 and 1 only, so the
  // expected message names a tensor of block 2: the load ends at the first absent layer instead of
  // working through the claimed count.
  const Case cases[] = {
      {"special id outside the vocabulary",
       [V](CanaryFile &f) { f.set("stt.canary.special.pnc_id", static_cast<uint32_t>(V)); }, "special token pnc_id"},
      {"required special id missing", [](CanaryFile &f) { f.erase_key("stt.canary.special.pad_id"); },
       "required special-token KV missing"},
      {"language id outside the vocabulary",
       [V](CanaryFile &f) { f.set("stt.canary.special.lang.en_id", static_cast<uint32_t>(V + 5)); },
       "language token of 'en'"},
      {"language id of the wrong type",
       [](CanaryFile &f) { f.set("stt.canary.special.lang.en_id", std::string("x")); },
       "stt.canary.special.lang.en_id wrong type"},
      {"token embedding with a third extent",
       [V](CanaryFile &f) { f.tensor("dec.embed.token.weight")->shape = {32, V, 2}; }, "must be a 2-D matrix"},
      {"token embedding of the wrong width",
       [V](CanaryFile &f) { f.tensor("dec.embed.token.weight")->shape = {16, V}; }, "dec.embed.token.weight shape"},
      {"widths differ without a projection", [](CanaryFile &f) { f.set("stt.canary.decoder.d_model", 64u); },
       "no encoder-decoder projection"},
      {"sample rate other than 16000", [](CanaryFile &f) { f.set("stt.frontend.sample_rate", 8000u); },
       "sample_rate 8000"},
      {"window longer than the frame", [](CanaryFile &f) { f.set("stt.frontend.win_length", 1024u); },
       "frontend geometry"},
      {"hop of zero", [](CanaryFile &f) { f.set("stt.frontend.hop_length", 0u); }, "frontend geometry"},
      {"n_fft not a power of two", [](CanaryFile &f) { f.set("stt.frontend.n_fft", 400u); }, "must be a power of 2"},
      {"periodic window", [](CanaryFile &f) { f.set("stt.frontend.window", std::string("hann_periodic")); },
       "unsupported frontend window"},
      {"pad mode none", [](CanaryFile &f) { f.set("stt.frontend.pad_mode", std::string("none")); },
       "unsupported frontend pad_mode"},
      {"unknown activation", [](CanaryFile &f) { f.set("stt.canary.decoder.activation", std::string("gelu")); },
       "unsupported decoder activation"},
      {"unknown prompt format", [](CanaryFile &f) { f.set("stt.canary.tokenizer.prompt_format", std::string("x")); },
       "unsupported prompt_format"},
      {"heads that do not divide the width", [](CanaryFile &f) { f.set("stt.canary.encoder.n_heads", 5u); },
       "not divisible by n_heads"},
      {"even convolution kernel", [](CanaryFile &f) { f.set("stt.canary.encoder.conv_kernel", 8u); },
       "canary: encoder conv_kernel (8) must be odd"},
      {"vocabulary size that differs from the tokenizer",
       [V](CanaryFile &f) { f.set("stt.canary.decoder.vocab_size", static_cast<uint32_t>(V + 1)); }, "tokenizer vocab"},
      {"required key missing", [](CanaryFile &f) { f.erase_key("stt.canary.encoder.d_ff"); }, "required KV"},
      {"filterbank of the wrong size",
       [](CanaryFile &f) {
         f.tensors.push_back({"frontend.window", GGML_TYPE_F32, {399}, nullptr});
       },
       "frontend.window"},
      {"missing block tensor", [](CanaryFile &f) { f.erase_tensor("enc.blocks.1.conv.bn.running_var"); },
       "missing tensor"},
      {"encoder layer count far beyond the file's blocks",
       [](CanaryFile &f) { f.set("stt.canary.encoder.n_layers", 2000000000u); },
       "missing tensor \"enc.blocks.2.norm_ff1.weight\""},
      {"decoder layer count far beyond the file's layers",
       [](CanaryFile &f) { f.set("stt.canary.decoder.n_layers", 2000000000u); }, "missing tensor \"dec.layer."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CanaryFile f = tiny();
    c.edit(f);
    // Has to exist before the load, since it is searched for messages written during it.
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_canary(dir, f, m), SONARO_ERR_GGUF_LOAD);
    // A failed load must leave the caller's pointer empty, not holding a half-filled model.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

}  // namespace
}  // namespace parlivo::test
