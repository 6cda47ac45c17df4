// Loading sensevoice model files: the records the load fills, the stack it binds and
// the files it refuses with status 4 and a message.

#include <gtest/gtest.h>

#include <functional>

#include "arch/sensevoice/model.h"
#include "sensevoice_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;
namespace sv = sonaro::sensevoice;

FileDesc tiny() { return tools::build_sensevoice(tools::SenseVoiceDesc{}); }

TEST(SenseVoiceLoad, FillsTheModelAndOpensSessions) {
  TempDir dir;
  FileDesc f = tiny();
  ModelPtr m;
  ASSERT_EQ(load_sensevoice(dir, f, m), SONARO_OK);
  EXPECT_STREQ(sonaro_model_variant(m.get()), "sensevoice-small");
  sonaro_capabilities caps;
  sonaro_capabilities_default(&caps);
  ASSERT_EQ(sonaro_model_get_capabilities(m.get(), &caps), SONARO_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.max_audio_ms, 30000);
  EXPECT_TRUE(caps.lang_detect);  // from the file's capability key
  EXPECT_EQ(caps.n_languages, 5);
  EXPECT_TRUE(sonaro_model_supports(m.get(), SONARO_FEATURE_ITN));
  EXPECT_FALSE(sonaro_model_supports(m.get(), SONARO_FEATURE_PNC));
  EXPECT_TRUE(sonaro_model_supports(m.get(), 3));
  const auto &sm = *static_cast<const sv::SenseVoiceModel *>(m.get());
  const sv::SenseVoiceHParams &hp = sm.hparams;
  EXPECT_EQ(hp.n_vocab, static_cast<int32_t>(f.pieces.size()));
  EXPECT_EQ(hp.d_input, 112);
  EXPECT_TRUE(hp.snip_edges);
  EXPECT_EQ(sm.weights.encoder.layers.size(), 3u);
  EXPECT_EQ(sm.weights.encoder.tp_layers.size(), 3u);
  EXPECT_EQ(sm.weights.encoder.first.fsmn_w->type, GGML_TYPE_F16);
  ASSERT_NE(sm.frontend, nullptr);
  EXPECT_EQ(sm.frontend->config().out_dim, 112);
  EXPECT_EQ(sm.frontend->config().cmvn_shift.size(), 112u);
  SessionPtr s = open_session(m.get());
  ASSERT_NE(s, nullptr);

  // A named variant stays; absent optional flags default on; no tp layers is fine.
  f.set("stt.variant", std::string("sensevoice-large"));
  f.erase_key("stt.frontend.snip_edges");
  f.erase_key("stt.frontend.upscale_samples");
  f.set("stt.sensevoice.encoder.tp_blocks", 0u);
  for (int i = 0; i < 3; ++i) {
    const std::string p = "enc.tp_encoders." + std::to_string(i) + ".";
    std::vector<std::string> names;
    for (const auto &t : f.tensors)
      if (t.name.rfind(p, 0) == 0) names.push_back(t.name);
    for (const auto &n : names) f.erase_tensor(n);
  }
  f.tensor("ctc.head.weight")->type = GGML_TYPE_F16;
  ModelPtr named;
  ASSERT_EQ(load_sensevoice(dir, f, named), SONARO_OK);
  EXPECT_STREQ(sonaro_model_variant(named.get()), "sensevoice-large");
  const auto &nm = *static_cast<const sv::SenseVoiceModel *>(named.get());
  EXPECT_TRUE(nm.hparams.upscale_samples);
  EXPECT_TRUE(nm.weights.encoder.tp_layers.empty());
  // The smallest shapes (the fuzz seed's) load.
  ModelPtr smallest;
  EXPECT_EQ(load_sensevoice(dir, tools::build_sensevoice(tools::sensevoice_smallest_desc(1)), smallest), SONARO_OK);
}

TEST(SenseVoiceLoad, LanguageAndNormalisationRows) {
  sv::SenseVoiceHParams hp;
  hp.lang_auto = 0, hp.lang_zh = 3, hp.lang_en = 4, hp.lang_yue = 7, hp.lang_ja = 11, hp.lang_ko = 12;
  hp.lang_nospeech = 13, hp.withitn = 14, hp.woitn = 15;
  const struct {
    const char *language;
    int32_t row;
  } languages[] = {{nullptr, 0}, {"", 0},  {"auto", 0}, {"fr", 0},  {"ZH", 0},        {"zh", 3},
                   {"en", 4},    {"yue", 7}, {"ja", 11}, {"ko", 12}, {"nospeech", 13}};
  for (const auto &c : languages) EXPECT_EQ(hp.language_id(c.language), c.row) << (c.language ? c.language : "null");
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  for (const auto &[itn, row] : {std::pair{0, 14}, {1, 15}, {2, 14}}) {
    p.itn = itn;
    const sv::PrefixIds ids = sv::prefix_ids(hp, &p);
    EXPECT_EQ(ids.textnorm, row) << itn;
    EXPECT_EQ(ids.event, 1);
    EXPECT_EQ(ids.emotion, 2);
  }
  EXPECT_EQ(sv::prefix_ids(hp, nullptr).textnorm, 14);
  EXPECT_EQ(sv::prefix_ids(hp, nullptr).language, 0);
}

TEST(SenseVoiceLoad, RefusesBadFilesWithAMessage) {
  TempDir dir;
  struct Case {
    const char *what;
    std::function<void(FileDesc &)> edit;
    const char *message;
  };
  const Case cases[] = {
      {"one block", [](FileDesc &f) { f.set("stt.sensevoice.encoder.n_blocks", 1u); },
       "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=3 d_model=32 d_input=112 n_heads=4 d_ff=48 kernel=5"},
      {"even kernel", [](FileDesc &f) { f.set("stt.sensevoice.encoder.kernel_size", 10u); }, "kernel=10 — kernel must be positive and odd"},
      {"width beyond 31 bits", [](FileDesc &f) { f.set("stt.sensevoice.encoder.d_model", 0x80000000u); },
       "tp_blocks=3 d_model=-2147483648 d_input=112 n_heads=4"},
      {"heads", [](FileDesc &f) { f.set("stt.sensevoice.encoder.n_heads", 5u); },
       "sensevoice: encoder d_model (32) not divisible by n_heads (5)"},
      {"zero hop", [](FileDesc &f) { f.set("stt.frontend.hop_length", 0u); }, "sensevoice: frontend dimensions must be positive"},
      {"input width", [](FileDesc &f) { f.set("stt.sensevoice.encoder.d_input", 100u); },
       "sensevoice: encoder d_input (100) must equal num_mels (16) × lfr_m (7) = 112"},
      {"attention", [](FileDesc &f) { f.set("stt.sensevoice.encoder.attention_type", std::string("abs")); },
       "unsupported attention type \"abs\" (only \"sanm\" is implemented)"},
      {"front-end type", [](FileDesc &f) { f.set("stt.frontend.type", std::string("mel")); }, "unsupported frontend type \"mel\""},
      {"window", [](FileDesc &f) { f.set("stt.frontend.window", std::string("hann")); },
       "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
      {"normalize", [](FileDesc &f) { f.set("stt.frontend.normalize", std::string("global")); }, "unsupported frontend normalize \"global\""},
      {"fbank style", [](FileDesc &f) { f.set("stt.frontend.fbank_style", std::string("Kaldi_htk")); }, "unsupported fbank_style \"Kaldi_htk\""},
      {"dither missing", [](FileDesc &f) { f.erase_key("stt.frontend.dither"); }, "required KV \"stt.frontend.dither\""},
      {"prefix row past the table", [](FileDesc &f) { f.set("stt.sensevoice.special.woitn", 16u); },
       "sensevoice: prefix id woitn=16 outside the 16-row prefix table"},
      {"prefix row far past the table", [](FileDesc &f) { f.set("stt.sensevoice.special.lang_ko", 0xffffffffu); },
       "sensevoice: prefix id lang_ko=-1 outside the 16-row prefix table"},
      {"8 kHz front-end", [](FileDesc &f) { f.set("stt.frontend.sample_rate", 8000u); },
       "sensevoice: frontend sample_rate 8000 is not supported (audio arrives at 16000 Hz)"},
      {"frame longer than the transform allows", [](FileDesc &f) { f.set("stt.frontend.win_length", 0x7fffffffu); },
       "sensevoice: fbank frame_length (2147483647) is too long"},
      {"quantised bias", [](FileDesc &f) { f.tensor("enc.encoders.1.attn.qkv.bias")->type = GGML_TYPE_Q8_0; },
       "tensor \"enc.encoders.1.attn.qkv.bias\" type mismatch"},
      {"head of the wrong vocabulary", [](FileDesc &f) { f.tensor("ctc.head.weight")->shape = {32, 7}; },
       "tensor \"ctc.head.weight\" shape mismatch"},
      {"tp layer missing", [](FileDesc &f) { f.erase_tensor("enc.tp_encoders.2.ffn.fc2.bias"); },
       "sensevoice: missing tensor \"enc.tp_encoders.2.ffn.fc2.bias\""},
      {"prefix table of 15 rows", [](FileDesc &f) { f.tensor("enc.embed.weight")->shape = {112, 15}; },
       "tensor \"enc.embed.weight\" shape mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FileDesc f = tiny();
    c.edit(f);
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_sensevoice(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(SenseVoiceLoad, SessionHookRefusesOtherModels) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_sensevoice(dir, tiny(), m), SONARO_OK);
  sonaro_model other;
  sonaro_session *s = nullptr;
  EXPECT_EQ(sv::init_context(&other, nullptr, &s), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
}  // namespace parlivo::test
