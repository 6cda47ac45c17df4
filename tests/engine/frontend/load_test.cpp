/*
 * Checks how front-end settings travel from a GGUF file into a config struct and from there into a
 * built front-end. Each reading test writes a small key set to a temporary directory, opens it and
 * runs the reader; the build tests hand a config to the builder, which fills an optional or a
 * unique_ptr. Failures have to return SONARO_ERR_GGUF_LOAD, log a message that starts with the
 * owner's name and leave the destination as it was.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frontend/load.h"
#include "sonaro.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using parlivo::test::GgufWriter;
using parlivo::test::LogCapture;
using parlivo::test::TempDir;

// The front-end keys of a speech model, as its converter writes them.
GgufWriter speech_model_keys() {
  // A complete, valid set except for pad_mode, which is left out so that the reader's default for
  // an absent key can be seen. Tests change single keys on top of it.
  GgufWriter w;
  w.set_str("general.architecture", "canary")
      .set_u32("stt.frontend.sample_rate", 16000)
      .set_u32("stt.frontend.num_mels", 128)
      .set_u32("stt.frontend.n_fft", 512)
      .set_u32("stt.frontend.win_length", 400)
      .set_u32("stt.frontend.hop_length", 160)
      .set_str("stt.frontend.window", "hann")
      .set_str("stt.frontend.normalize", "per_feature")
      .set_f32("stt.frontend.pre_emphasis", 0.97f)
      .set_f32("stt.frontend.f_min", 0.0f)
      .set_f32("stt.frontend.f_max", 8000.0f)
      .set_f32("stt.frontend.log_clamp_min", 1e-6f)
      .set_f32("stt.frontend.top_db", 80.0f);
  return w;
}

// Writes the keys to a file and keeps it open for the length of a test. Declare it after its
// TempDir, so that the context is freed before the directory object goes away. ctx is null when
// opening failed, which the tests assert before they read.
struct OpenGguf {
  gguf_context *ctx = nullptr;
  explicit OpenGguf(const GgufWriter &w, const TempDir &dir) {
    const auto path = dir / "model.gguf";
    w.write(path);
    // no_alloc is true and no ggml context is asked for, so just the metadata is parsed.
    gguf_init_params params{true, nullptr};
    ctx = gguf_init_from_file(path.string().c_str(), params);
  }
  ~OpenGguf() {
    if (ctx) gguf_free(ctx);
  }
};

// Leaves out kMelKeysLogLimits, so the log floor and top_db are read only where a test adds that
// group.
constexpr unsigned kSpeech = sonaro::kMelKeysGeometry | sonaro::kMelKeysNames | sonaro::kMelKeysBand;

TEST(FrontendLoad, ReadsTheLogMelKeys) {
  TempDir dir;
  OpenGguf g(speech_model_keys(), dir);
  ASSERT_NE(g.ctx, nullptr);
  sonaro::MelFrontendConfig c;
  // Set to something other than the default beforehand: the later check for "reflect" then shows
  // that the reader writes the default for an absent key instead of leaving the field alone.
  c.pad_mode = "constant";
  ASSERT_EQ(sonaro::read_mel_frontend_keys(g.ctx, "canary", kSpeech | sonaro::kMelKeysLogLimits, c), SONARO_OK);
  EXPECT_EQ(c.sample_rate, 16000);
  EXPECT_EQ(c.n_mels, 128);
  EXPECT_EQ(c.n_fft, 512);
  EXPECT_EQ(c.win_length, 400);
  EXPECT_EQ(c.hop_length, 160);
  EXPECT_EQ(c.window, "hann");  // the loader maps its file's names
  EXPECT_EQ(c.normalize, "per_feature");
  EXPECT_EQ(c.pad_mode, "reflect");  // absent: the default
  EXPECT_FLOAT_EQ(c.pre_emphasis, 0.97f);
  EXPECT_FLOAT_EQ(c.f_max, 8000.0f);
  EXPECT_FLOAT_EQ(c.log_floor, 1e-6f);
  EXPECT_FLOAT_EQ(c.top_db, 80.0f);

  // Groups not asked for are not read.
  sonaro::MelFrontendConfig only;
  ASSERT_EQ(sonaro::read_mel_frontend_keys(g.ctx, "canary", sonaro::kMelKeysGeometry, only), SONARO_OK);
  EXPECT_EQ(only.n_mels, 128);
  // The file says "hann" and 0.97, so seeing the struct's own defaults here proves that the names
  // and band groups were skipped.
  EXPECT_EQ(only.window, "hann_symmetric");
  EXPECT_EQ(only.pre_emphasis, 0.0f);
}

TEST(FrontendLoad, MissingOrMistypedKeysFailTheLoad) {
  // Each change is applied to the full key set, so one key at a time is wrong; the first case
  // replaces the writer altogether to drop num_mels. A required key reports absence and wrong type
  // with the same text, while an optional key complains only about its type.
  struct Case {
    const char *what;
    std::function<void(GgufWriter &)> change;
    unsigned groups;
    const char *message;
  } cases[] = {
      {"num_mels missing", [](GgufWriter &w) { w = GgufWriter(); w.set_u32("stt.frontend.sample_rate", 16000); },
       sonaro::kMelKeysGeometry, "owner: required KV \"stt.frontend.num_mels\" missing or wrong type"},
      {"sample_rate stored as i32", [](GgufWriter &w) { w.set_i32("stt.frontend.sample_rate", 16000); },
       sonaro::kMelKeysGeometry, "owner: required KV \"stt.frontend.sample_rate\" missing or wrong type"},
      {"pad_mode not a string", [](GgufWriter &w) { w.set_u32("stt.frontend.pad_mode", 1); }, kSpeech,
       "owner: optional KV \"stt.frontend.pad_mode\" has wrong type"},
      {"f_max stored as u32", [](GgufWriter &w) { w.set_u32("stt.frontend.f_max", 8000); }, kSpeech,
       "owner: required KV \"stt.frontend.f_max\" missing or wrong type"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    GgufWriter w = speech_model_keys();
    c.change(w);
    OpenGguf g(w, dir);
    ASSERT_NE(g.ctx, nullptr) << c.what;
    LogCapture log;
    sonaro::MelFrontendConfig cfg;
    // A marker that differs from the 128 in the file, so a partial write before the failing key
    // would be noticed.
    cfg.n_mels = 7;
    EXPECT_EQ(sonaro::read_mel_frontend_keys(g.ctx, "owner", c.groups, cfg), SONARO_ERR_GGUF_LOAD) << c.what;
    EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.dump();
    EXPECT_EQ(cfg.n_mels, 7) << c.what;  // nothing written on failure
  }
  // A file whose log limits are missing, when the loader asks for them.
  TempDir dir;
  GgufWriter w;
  w.set_u32("stt.frontend.sample_rate", 16000);
  OpenGguf g(w, dir);
  sonaro::MelFrontendConfig cfg;
  LogCapture log;
  EXPECT_EQ(sonaro::read_mel_frontend_keys(g.ctx, "ecapa", sonaro::kMelKeysLogLimits, cfg), SONARO_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.contains("stt.frontend.log_clamp_min")) << log.dump();
}

// Settings that cannot make a front-end are load errors with a message, never a crash.
TEST(FrontendLoad, DegenerateLogMelSettingsAreLoadErrors) {
  // Each change spoils one aspect of a valid 16 kHz setup. With n_fft 512 there are 512 / 2 + 1 =
  // 257 bins, so 128 bands need 32896 weights and the 128 * 256 = 32768 given are too few. The
  // oversized transform raises win_length along with n_fft, so the window still fits the frame and
  // the size limit is what must answer.
  struct Case {
    const char *what;
    std::function<void(sonaro::MelFrontendConfig &)> change;
    const char *message;
  } cases[] = {
      {"f_min = f_max", [](auto &c) { c.f_min = c.f_max = 4000.0f; }, "mel band invalid"},
      {"f_max beyond half the rate", [](auto &c) { c.f_max = 11025.0f; }, "mel band invalid"},
      {"filterbank of the wrong length", [](auto &c) { c.mel_filterbank.assign(128 * 256, 0.0f); },
       "mel filterbank holds 32768 values, expected"},
      {"window longer than the frame", [](auto &c) { c.win_length = 600; }, "win_length (600) > n_fft (512)"},
      {"no hop", [](auto &c) { c.hop_length = 0; }, "dimensions must be positive"},
      {"transform beyond any front-end", [](auto &c) { c.n_fft = c.win_length = 1 << 20; },
       "n_fft (1048576) exceeds 65536"},
      {"filterbank beyond any front-end", [](auto &c) { c.n_mels = 1 << 20; }, "weights exceeds"},
  };
  for (const Case &c : cases) {
    sonaro::MelFrontendConfig cfg;
    cfg.sample_rate = 16000;
    cfg.n_mels = 128;
    cfg.n_fft = 512;
    cfg.win_length = 400;
    cfg.hop_length = 160;
    // Exactly half the sample rate, the highest band edge that is accepted.
    cfg.f_max = 8000.0f;
    c.change(cfg);
    LogCapture log;
    // Both kinds of destination are tried, since a loader may hold the front-end as an optional
    // member or through a pointer; neither may be filled on failure.
    std::optional<sonaro::MelFrontend> member;
    std::unique_ptr<sonaro::MelFrontend> owned;
    EXPECT_EQ(sonaro::build_mel_frontend(cfg, "cohere", member), SONARO_ERR_GGUF_LOAD) << c.what;
    EXPECT_EQ(sonaro::build_mel_frontend(cfg, "ecapa", owned), SONARO_ERR_GGUF_LOAD) << c.what;
    EXPECT_FALSE(member.has_value());
    EXPECT_EQ(owned, nullptr);
    // The two builds log under different owners, so exactly one line may carry this one: a bad
    // config is reported once, not once per check.
    EXPECT_EQ(log.count(std::string("cohere: frontend ")), 1u) << c.what << "\n" << log.dump();
    EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.dump();
  }
}

TEST(FrontendLoad, BuildsFromAModelFile) {
  TempDir dir;
  OpenGguf g(speech_model_keys(), dir);
  sonaro::MelFrontendConfig cfg;
  ASSERT_EQ(sonaro::read_mel_frontend_keys(g.ctx, "canary", kSpeech, cfg), SONARO_OK);
  // The reader copied the file's "hann" as it stands, which is no name the front-end lists, so the
  // caller puts the front-end's own name in before building.
  cfg.window = "hann_symmetric";
  std::optional<sonaro::MelFrontend> member;
  ASSERT_EQ(sonaro::build_mel_frontend(cfg, "canary", member), SONARO_OK);
  ASSERT_TRUE(member.has_value());
  // Padding defaults to "reflect", which gives 16000 / 160 + 1 = 101 frames.
  EXPECT_EQ(member->frame_count(16000), 101);
}

TEST(FrontendLoad, FilterBankKeysAndNormalisationVectors) {
  TempDir dir;
  GgufWriter w;
  w.set_u32("stt.frontend.num_mels", 80)
      .set_u32("stt.frontend.sample_rate", 16000)
      .set_u32("stt.frontend.win_length", 400)
      .set_u32("stt.frontend.hop_length", 160)
      .set_u32("stt.frontend.lfr_m", 7)
      .set_u32("stt.frontend.lfr_n", 6);
  OpenGguf g(w, dir);
  sonaro::FbankFrontendConfig c;
  ASSERT_EQ(sonaro::read_fbank_frontend_keys(g.ctx, "sensevoice", c), SONARO_OK);
  EXPECT_EQ(c.n_mels, 80);
  EXPECT_EQ(c.frame_length, 400);
  EXPECT_EQ(c.frame_shift, 160);
  EXPECT_EQ(c.lfr_m, 7);
  EXPECT_EQ(c.lfr_n, 6);
  EXPECT_TRUE(c.upscale_samples);  // absent: on

  // Stacking lfr_m = 7 frames of 80 bands gives rows of 7 * 80 = 560 values, and both CMVN vectors
  // must have that length. The scale vector starts one value short on purpose.
  c.out_dim = 560;
  c.apply_cmvn = true;
  c.cmvn_shift.assign(560, 0.0f);
  c.cmvn_scale.assign(559, 1.0f);
  std::unique_ptr<sonaro::FbankFrontend> fe;
  {
    LogCapture log;
    // The builder takes its config by move, so the failing attempt gets a copy and c stays usable
    // for the good build below.
    sonaro::FbankFrontendConfig wrong = c;
    EXPECT_EQ(sonaro::build_fbank_frontend(std::move(wrong), "sensevoice", fe), SONARO_ERR_GGUF_LOAD);
    EXPECT_EQ(fe, nullptr);
    EXPECT_TRUE(log.contains("sensevoice: fbank CMVN vectors hold 560 shift and 559 scale values, expected 560"))
        << log.dump();
  }
  // Brings the scale vector to 560 values, the one thing that was wrong; the same config must now
  // build.
  c.cmvn_scale.push_back(1.0f);
  ASSERT_EQ(sonaro::build_fbank_frontend(std::move(c), "sensevoice", fe), SONARO_OK);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->config().cmvn_scale.size(), 560u);

  GgufWriter bad;
  // num_mels is valid here and only sample_rate has the wrong type, so the check that n_mels is
  // still 0 shows that nothing is stored until every key has been accepted.
  bad.set_u32("stt.frontend.num_mels", 80).set_str("stt.frontend.sample_rate", "16000");
  TempDir dir2;
  OpenGguf g2(bad, dir2);
  LogCapture log;
  sonaro::FbankFrontendConfig c2;
  EXPECT_EQ(sonaro::read_fbank_frontend_keys(g2.ctx, "funasr_nano", c2), SONARO_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.contains("funasr_nano: required KV \"stt.frontend.sample_rate\" missing or wrong type"))
      << log.dump();
  EXPECT_EQ(c2.n_mels, 0);
}

}  // namespace
