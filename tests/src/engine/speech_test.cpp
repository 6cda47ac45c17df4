/*
 * Checks how recognize_recording turns samples into text, a language and an uncertain flag, and
 * where it refuses or stops. The fixture loads two scripted models and joins their sessions into
 * one engine. A test sets the answers in test::script(), runs a recording, then reads back from
 * the same script how often the models ran and how many samples they were given. Since that state
 * is shared between calls, answers have to be set before the run they are meant for. Sample counts
 * are at 16 kHz, so 8000 is half a second.
 */
#include "engine/speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "audio/wav.h"
#include "support/scripted_arch.h"
#include "detector_helper.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace parlivo {
namespace {

// Recognition on the scripted speech recogniser and language identifier, whose
// answers each test sets.
class RecognizeScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    binding::ModelHandle speech(test::load_scripted(dir_.path(), "scripted_speech"));
    binding::ModelHandle langid(test::load_scripted(dir_.path(), "scripted_langid"));
    ASSERT_TRUE(speech);
    ASSERT_TRUE(langid);
    auto asr = binding::new_asr_session(speech, {2, 0, 0});
    auto lid = binding::new_langid_session(langid, 2);
    // Checked before std::get below, which would throw on the other alternative instead of
    // reporting a failed assertion.
    ASSERT_TRUE(std::holds_alternative<binding::AsrSession>(asr));
    ASSERT_TRUE(std::holds_alternative<binding::LangidSession>(lid));
    engine_.emplace(std::move(std::get<binding::AsrSession>(asr)),
                    std::move(std::get<binding::LangidSession>(lid)));
  }
  // The samples are a constant 0.1 rather than zeros, and the detector passes them whatever they
  // hold, so a test controls the outcome through n alone.
  Result<Output> recognize(size_t n, bool filter_speech) {
    return recognize_recording(*engine_, std::vector<float>(n, 0.1f), filter_speech, false,
                               test::all_speech());
  }

  // Members are destroyed in reverse order, so the engine goes first, then the directory its
  // models were loaded from, and the scripted architectures last.
  test::ScriptedArchs archs_;
  test::TempDir dir_;
  // Optional because the engine can only be built from sessions that SetUp creates.
  std::optional<SpeechEngine> engine_;
};

TEST_F(RecognizeScripted, SilenceRunsNoModel) {
  Result<Output> out =
      recognize_recording(*engine_, std::vector<float>(32000, 0.0f), true, false);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(*out, (Output{"", "und", false, true}));
  EXPECT_EQ(test::script().speech_calls, 0);
  EXPECT_EQ(test::script().langid_calls, 0);
}

// 7999 samples is one short of half a second and is refused before either model runs; 8000 is
// accepted and reaches both whole.
TEST_F(RecognizeScripted, HalfASecondOfSpeechAtLeast) {
  Result<Output> short_speech = recognize(7999, true);
  ASSERT_FALSE(short_speech.ok());
  EXPECT_EQ(short_speech.error().to_string(),
            "Speak for at least half a second so the language can be detected");
  EXPECT_EQ(test::script().langid_calls, 0);
  EXPECT_EQ(test::script().speech_calls, 0);

  Result<Output> enough = recognize(8000, true);
  ASSERT_TRUE(enough.ok()) << enough.error().to_string();
  EXPECT_EQ(*enough, (Output{"hello world", "ro", false, true}));  // p(ro) is 0.73
  EXPECT_EQ(test::script().langid_samples_seen, 8000);
  EXPECT_EQ(test::script().lengths_seen, std::vector<int>{8000});
}

// 200000 samples are 12.5 s: the identifier gets the first 128000, which is 8 s, while the
// recogniser still gets the full length in one piece.
TEST_F(RecognizeScripted, LanguageFromTheFirstEightSecondsOnly) {
  ASSERT_TRUE(recognize(200000, true).ok());
  EXPECT_EQ(test::script().langid_samples_seen, 128000);
  EXPECT_EQ(test::script().lengths_seen, std::vector<int>{200000});
}

TEST_F(RecognizeScripted, PiecesTrimmedAndJoinedWithOneSpace) {
  // 75 s unfiltered without quiet points: pieces of 30, 30 and 15 s.
  test::script().speech = {test::SpeechOutcome{0, true, " \tfirst\xC2\xA0", 1},
                           test::SpeechOutcome{0, true, "\xE3\x80\x80 \n", 1},
                           test::SpeechOutcome{0, true, "second.\n", 1}};
  Result<Output> out = recognize(1200000, false);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->text, "first second.");
  EXPECT_EQ(test::script().lengths_seen, (std::vector<int>{480000, 480000, 240000}));
}

// The second of three pieces fails, and the call count of 2 shows that the third is never tried.
TEST_F(RecognizeScripted, AFailingPieceFailsTheWhole) {
  test::script().speech = {test::SpeechOutcome{}, test::SpeechOutcome{8, false, "", 0}};
  Result<Output> out = recognize(1200000, false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "backend error: run: backend error (status 8)");
  EXPECT_EQ(test::script().speech_calls, 2);

  // A run stopped for repetition is a failure too, whatever it produced.
  test::script().speech = {test::SpeechOutcome{19, true, "again again", 2}};
  Result<Output> repeated = recognize(16000, true);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().to_string().rfind("output began repeating before end-of-stream: run: ", 0),
            0u);
}

TEST_F(RecognizeScripted, UncertainBelowThresholds) {
  // Labels en, ro, de, fr; only en and ro are allowed.
  const float odds_74 = std::log(0.74f / 0.26f), odds_76 = std::log(0.76f / 0.24f);
  const float odds_99 = std::log(99.0f);
  const struct {
    const char *name;
    std::vector<float> logits;
    std::string language;
    bool uncertain;
  } cases[] = {
      {"p 0.76, share about 1", {odds_76, 0, -20, -20}, "en", false},
      {"p 0.74", {0, odds_74, -20, -20}, "ro", true},
      {"p 0.99, share 0.08", {odds_99, 0, 6.3f, 6.3f}, "en", true},
      {"p 0.99, share 0.11", {odds_99, 0, 6.0f, 6.0f}, "en", false},
      {"p 1.0", {0, 200, -20, -20}, "ro", false},
  };
  for (const auto &c : cases) {
    test::script().logits = c.logits;
    Result<Output> out = recognize(16000, true);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(out->language, c.language) << c.name;
    EXPECT_EQ(out->uncertain, c.uncertain) << c.name;
    EXPECT_EQ(out->text, "hello world") << c.name;
  }
}

TEST_F(RecognizeScripted, SpokenWordsThroughTheRealDetector) {
  std::string wav = (dir_.path() / "speech.wav").string();
  ASSERT_EQ(test::run_program({"espeak-ng", "-v", "en", "-w", wav,
                               "Hello there, this is a test of voice typing in English."}),
            0);
  Result<std::vector<float>> samples = load_wav(wav);
  ASSERT_TRUE(samples.ok()) << samples.error().to_string();
  // No detector is passed here, unlike in recognize(), so the default one decides what counts as
  // speech. Text and language still come from the script, hence "ro" for English words.
  Result<Output> out = recognize_recording(*engine_, *samples, true, false);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->text, "hello world");
  EXPECT_EQ(out->language, "ro");
  EXPECT_EQ(test::script().langid_calls, 1);
  // Only a lower bound, as the number of pieces depends on where the detector finds speech.
  EXPECT_GE(test::script().speech_calls, 1);
}

TEST(EngineThreads, OneFewerThanTheProcessorsUpToEight) {
  // One processor less one would leave no thread, so the result is raised to 1, as it is for a
  // count of 0; 16 less one is 15, cut to 8.
  for (auto [processors, threads] : {std::pair{0u, 1}, {1u, 1}, {2u, 1}, {4u, 3}, {9u, 8}, {16u, 8}}) {
    EXPECT_EQ(engine_thread_count(processors), threads) << processors;
  }
}

}  // namespace
}  // namespace parlivo
