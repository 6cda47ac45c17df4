// Loading whisper model files: the records the load fills and the files it refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "arch/whisper/model.h"
#include "arch/whisper/session.h"
#include "support/log_capture.h"
#include "whisper_helper.h"

namespace parlivo::test {
namespace {

using sonaro::whisper::WhisperModel;
using tools::WhisperFile;

const WhisperModel &whisper(const ModelPtr &m) { return *static_cast<const WhisperModel *>(m.get()); }

TEST(WhisperLoad, RealTokenLayoutOfBothVocabularies) {
  struct Case {
    bool english_only;
    int32_t vocab, eot;
  };
  for (const Case &c : {Case{false, 51865, 50257}, Case{true, 51864, 50256}}) {
    SCOPED_TRACE(c.vocab);
    TempDir dir;
    tools::WhisperDesc d;
    d.english_only = c.english_only;
    const tools::WhisperIds ids = tools::whisper_ids(d);
    ASSERT_EQ(ids.vocab, c.vocab);
    ModelPtr m;
    ASSERT_EQ(load_whisper(dir, tools::build_whisper(d), m), SONARO_OK);
    const WhisperModel &w = whisper(m);
    EXPECT_EQ(w.variant, "whisper");
    EXPECT_EQ(w.hparams.vocab_size, c.vocab);
    EXPECT_EQ(w.eot_id, c.eot);
    EXPECT_EQ(w.hparams.sot_id, c.eot + 1);
    EXPECT_EQ(w.hparams.no_timestamps_id, ids.notimestamps);
    EXPECT_EQ(w.startofprev_id, ids.startofprev);
    EXPECT_EQ(w.tok.pretokenizer, "gpt2");
    EXPECT_EQ(w.tensors.enc_blocks.size(), 2u);
    EXPECT_EQ(w.tensors.dec_blocks.size(), 2u);
    ASSERT_TRUE(w.frontend.has_value());
    EXPECT_EQ(w.frontend->config().normalize, "per_utterance");
    EXPECT_EQ(w.language_codes, (std::vector<std::string>{"en", "ro", "de"}));
    if (c.english_only) {
      EXPECT_TRUE(w.language_token_ids.empty());
      EXPECT_FALSE(w.caps.lang_detect);
    } else {
      EXPECT_EQ(w.language_token_ids, (std::vector<int32_t>{ids.language("en"), ids.language("ro"), ids.language("de")}));
    }
    sonaro_capabilities caps;
    sonaro_capabilities_default(&caps);
    ASSERT_EQ(sonaro_model_get_capabilities(m.get(), &caps), SONARO_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, 2);
    for (int bit : {0, 1, 2, 3, int{SONARO_FEATURE_VOCABULARY}, int{SONARO_FEATURE_CONTEXT_PROMPT},
                    int{SONARO_FEATURE_TRANSCRIPT_PREFIX}})
      EXPECT_TRUE(sonaro_model_supports(m.get(), bit)) << bit;
    // The words of the file encode to one piece each.
    std::vector<int32_t> enc;
    ASSERT_EQ(w.tok.encode(" hello world", enc), SONARO_OK);
    ASSERT_EQ(enc.size(), 2u);
    EXPECT_EQ(w.tok.decode(enc.data(), 2), " hello world");
    SessionPtr s = open_session(m.get(), 0, 0);
    ASSERT_NE(s, nullptr);
  }
}

TEST(WhisperLoad, OptionalKeysAndDefaults) {
  TempDir dir;
  struct Case {
    const char *what;
    std::function<void(WhisperFile &)> edit;
    std::function<void(const WhisperModel &)> check;
  };
  const Case cases[] = {
      {"no sot key takes the decoder start", [](WhisperFile &f) { f.erase_key("stt.whisper.sot_token_id"); },
       [](const WhisperModel &m) { EXPECT_EQ(m.hparams.sot_id, m.hparams.decoder_start_id); }},
      {"hann window and negative-zero dither",
       [](WhisperFile &f) {
         f.set("stt.frontend.window", std::string("hann"));
         f.set("stt.frontend.dither", -0.0f);
       },
       [](const WhisperModel &m) { EXPECT_EQ(m.hparams.window, "hann"); }},
      {"no languages: empty tables on a model that does not detect",
       [](WhisperFile &f) {
         f.erase_key("general.languages");
         f.set("stt.capability.lang_detect", false);
       },
       [](const WhisperModel &m) {
         EXPECT_TRUE(m.language_codes.empty());
         EXPECT_TRUE(m.language_token_ids.empty());
       }},
      {"an empty language code is skipped",
       [](WhisperFile &f) { f.set("general.languages", std::vector<std::string>{"en", "", "ro"}); },
       [](const WhisperModel &m) { EXPECT_EQ(m.language_codes, (std::vector<std::string>{"en", "ro"})); }},
      {"no translate key: the interface still translates",
       [](WhisperFile &f) { f.erase_key("stt.capability.translate"); },
       [](const WhisperModel &m) {
         EXPECT_TRUE(m.caps.translate);
         EXPECT_FALSE(m.hparams.cap_translate);
       }},
      {"absent window keys stay zero",
       [](WhisperFile &f) {
         f.erase_key("stt.frontend.n_samples");
         f.erase_key("stt.frontend.nb_max_frames");
       },
       [](const WhisperModel &m) {
         EXPECT_EQ(m.hparams.n_samples, 0);
         EXPECT_EQ(m.hparams.nb_max_frames, 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WhisperFile f = tools::build_whisper(small_desc());
    c.edit(f);
    ModelPtr m;
    ASSERT_EQ(load_whisper(dir, f, m), SONARO_OK);
    c.check(whisper(m));
  }
}

TEST(WhisperLoad, RefusesBadFilesWithStatus4) {
  const tools::WhisperIds ids = tools::whisper_ids(small_desc());
  struct Case {
    const char *what;
    std::function<void(WhisperFile &)> edit;
    const char *message;
  };
  const std::string w = "stt.whisper.";
  auto set_u32 = [](const std::string &key, uint32_t v) { return [=](WhisperFile &f) { f.set(key, v); }; };
  auto set_str = [](const std::string &key, const char *v) {
    return [=](WhisperFile &f) { f.set(key, std::string(v)); };
  };
  const Case cases[] = {
      {"missing required key", [&](WhisperFile &f) { f.erase_key(w + "encoder.n_layers"); },
       "required KV \"stt.whisper.encoder.n_layers\" missing or wrong type"},
      {"required key of another type", [&](WhisperFile &f) { f.set(w + "encoder.d_model", int32_t{16}); },
       "required KV \"stt.whisper.encoder.d_model\" missing or wrong type"},
      {"optional u32 of another type", [&](WhisperFile &f) { f.set(w + "prev_sot_token_id", int32_t{5}); },
       "whisper: KV stt.whisper.prev_sot_token_id has wrong type"},
      {"optional float of another type", [](WhisperFile &f) { f.set("stt.frontend.f_max", 8000u); },
       "whisper: KV stt.frontend.f_max has wrong type"},
      {"suppress list not int32", [&](WhisperFile &f) { f.set(w + "suppress_tokens", std::vector<std::string>{"a"}); },
       "has wrong type (expected int32 array)"},
      {"optional bool of another type", [](WhisperFile &f) { f.set("stt.frontend.center", 1u); },
       "optional KV \"stt.frontend.center\" has wrong type"},
      {"zero encoder layers", set_u32(w + "encoder.n_layers", 0), "whisper: encoder hparams must be positive"},
      {"encoder heads", set_u32(w + "encoder.n_heads", 3), "encoder d_model (16) not divisible by n_heads (3)"},
      {"zero vocabulary", set_u32(w + "decoder.vocab_size", 0), "whisper: decoder hparams must be positive"},
      {"decoder heads", set_u32(w + "decoder.n_heads", 5), "decoder d_model (16) not divisible by n_heads (5)"},
      {"widths differ", set_u32(w + "decoder.d_model", 8), "cross-attention would mismatch"},
      {"activation", set_str(w + "encoder.activation", "relu"), "only \"gelu\" activation is supported"},
      {"untied embeddings", [&](WhisperFile &f) { f.set(w + "decoder.tie_word_embeddings", false); },
       "tie_word_embeddings=false is not supported"},
      {"scaled embeddings", [&](WhisperFile &f) { f.set(w + "decoder.scale_embedding", true); },
       "scale_embedding=true is not supported"},
      {"zero hop", set_u32("stt.frontend.hop_length", 0), "whisper: frontend dimensions must be positive"},
      {"short window", set_u32("stt.frontend.win_length", 320), "win_length (320) != n_fft (400)"},
      {"mel counts differ", set_u32("stt.frontend.num_mels", 40), "frontend num_mels (40) != encoder num_mel_bins (80)"},
      {"front-end type", set_str("stt.frontend.type", "fbank"), "unsupported frontend type \"fbank\""},
      {"window kind", set_str("stt.frontend.window", "hamming"), "unsupported frontend window \"hamming\""},
      {"normalisation", set_str("stt.frontend.normalize", "per_feature"), "unsupported frontend normalize"},
      {"mel norm", set_str("stt.frontend.mel_norm", "htk"), "unsupported frontend mel_norm \"htk\""},
      {"pad mode", set_str("stt.frontend.pad_mode", "constant"), "unsupported frontend pad_mode \"constant\""},
      {"not centred", [](WhisperFile &f) { f.set("stt.frontend.center", false); }, "non-centered STFT"},
      {"dither", [](WhisperFile &f) { f.set("stt.frontend.dither", 0.1f); }, "stt.frontend.dither=0.1 is not supported"},
      {"NaN dither",
       [](WhisperFile &f) { f.set("stt.frontend.dither", std::numeric_limits<float>::quiet_NaN()); },
       "stt.frontend.dither=nan is not supported"},
      {"sample rate", set_u32("stt.frontend.sample_rate", 8000), "sample_rate 8000 is not supported (input is 16 kHz)"},
      {"start id beyond vocabulary", set_u32(w + "decoder_start_token_id", 1908),
       "decoder_start_token_id 1908 is outside the vocabulary of 1908"},
      {"no-timestamps id beyond vocabulary", set_u32(w + "no_timestamps_token_id", 5000),
       "no_timestamps_token_id 5000 is outside"},
      {"no-timestamps id leaves no timestamps", set_u32(w + "no_timestamps_token_id", 1907), "leaves no timestamp"},
      {"task id beyond vocabulary", set_u32(w + "translate_token_id", 70000), "translate_token_id 70000 is outside"},
      {"start-of-previous beyond vocabulary", set_u32(w + "prev_sot_token_id", 1908), "prev_sot_token_id 1908 is outside"},
      {"end-of-text beyond vocabulary",
       [&](WhisperFile &f) {
         f.set(w + "decoder.vocab_size", 300u);
         f.set(w + "decoder_start_token_id", 10u);
         f.set(w + "sot_token_id", 10u);
         f.set(w + "no_timestamps_token_id", 20u);
         f.erase_key(w + "translate_token_id");
         f.erase_key(w + "transcribe_token_id");
         f.erase_key(w + "prev_sot_token_id");
       },
       "end-of-text id 300 is outside the vocabulary of 300"},
      {"tokenizer without the ids' pieces",
       [&](WhisperFile &f) {
         std::vector<std::string> tokens(f.pieces.begin(), f.pieces.begin() + ids.notimestamps);
         f.set("tokenizer.ggml.tokens", tokens);
         f.set("tokenizer.ggml.token_type", std::vector<int32_t>(tokens.size(), 1));
       },
       "no_timestamps_token_id 406 has none"},
      {"language without its piece", [](WhisperFile &f) { f.set("general.languages", std::vector<std::string>{"xx"}); },
       "language 'xx' has no '<|xx|>' token in tokenizer vocab"},
      {"filterbank of the wrong size",
       [](WhisperFile &f) { f.tensor("frontend.mel_filterbank")->shape = {200, 80}; }, "frontend.mel_filterbank"},
      {"missing window tensor", [](WhisperFile &f) { f.erase_tensor("frontend.window"); },
       "missing tensor \"frontend.window\""},
      {"missing block tensor", [](WhisperFile &f) { f.erase_tensor("dec.blocks.0.cross_attn.v.bias"); },
       "missing tensor \"dec.blocks.0.cross_attn.v.bias\""},
      {"mis-shaped convolution", [](WhisperFile &f) { f.tensor("enc.conv.1.weight")->shape = {3, 16, 8}; },
       "enc.conv.1.weight"},
      {"positions too few", [](WhisperFile &f) { f.tensor("enc.pos_emb.weight")->shape = {16, 8}; },
       "enc.pos_emb.weight"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WhisperFile f = tools::build_whisper(small_desc());
    c.edit(f);
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_whisper(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(WhisperLoad, SessionFlashSwitches) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_whisper(dir, tools::build_whisper(small_desc()), m), SONARO_OK);
  struct Case {
    const char *no_flash, *force_flash;
    bool expect;
  };
  for (const Case &c : {Case{nullptr, nullptr, true}, Case{"1", nullptr, false}, Case{"1", "1", true}}) {
    if (c.no_flash) setenv("SONARO_NO_FLASH", c.no_flash, 1);
    if (c.force_flash) setenv("SONARO_FORCE_FLASH", c.force_flash, 1);
    SessionPtr s = open_session(m.get(), 0, 0);
    unsetenv("SONARO_NO_FLASH");
    unsetenv("SONARO_FORCE_FLASH");
    ASSERT_NE(s, nullptr);
    const auto &ws = *static_cast<const sonaro::whisper::WhisperSession *>(s.get());
    EXPECT_EQ(ws.flash_encoder, c.expect);
    EXPECT_EQ(ws.flash_decoder, c.expect);
  }
}

}  // namespace
}  // namespace parlivo::test
