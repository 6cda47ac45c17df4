// Canary runs on the scripted model: exact texts for every prompt the model answers,
// the stop conditions (end of text, budget, repetition guard, abort), prefixes and
// refused prompts, on both decode paths and in batches.

#include <gtest/gtest.h>

#include "arch/canary/model.h"
#include "arch/canary/prompt.h"
#include "backend/backends.h"
#include "canary_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

// Inputs of one run in the order the case tables list them. As the cases show, task 1 translates,
// pnc 1 turns punctuation and capitals off while 0 and 2 leave them on, and null stands for a
// value that is not given.
struct RunArgs {
  const char *language;
  const char *target;
  int task;
  int pnc;
  const char *prefix;
};

// Starts from the engine's defaults so that fields not listed in RunArgs hold valid values. The
// strings are passed on as pointers, so they must outlive the run; the cases use literals.
sonaro_run_params params_of(const RunArgs &r) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.language = r.language;
  p.target_language = r.target;
  p.task = r.task;
  p.pnc = r.pnc;
  p.transcript_prefix = r.prefix;
  return p;
}

class CanaryRun : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, and the early return keeps the cast
    // below from a null model.
    ASSERT_EQ(load_canary(dir_, tools::build_canary(scripted_desc("canary2")), model_), SONARO_OK);
    // The accelerator decode path, taken by every device kind but unknown, cpu and
    // accel, runs on the CPU as well.
    static_cast<sonaro::canary::CanaryModel *>(model_.get())->plan.primary_kind = GetParam();
  }
  TempDir dir_;
  ModelPtr model_;
};

// One session serves every case in turn, so the results also show that a run leaves nothing behind
// for the next. The German case matters for that: its empty text follows directly on a run with
// words.
TEST_P(CanaryRun, ScriptedTextsForEveryPrompt) {
  SessionPtr s = open_session(model_.get());
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = test_audio(1.0);
  struct Case {
    RunArgs run;
    sonaro_status status;
    const char *text;
  };
  // No language gives the same text as en, and a translate task without a target stays in the
  // source language. The looping script is cut to one copy, la da, and still returns that text
  // along with its error status.
  const Case cases[] = {
      {{"en", nullptr, 0, 0, nullptr}, SONARO_OK, "Hello world."},
      {{"en", nullptr, 0, 2, nullptr}, SONARO_OK, "Hello world."},
      {{"en", nullptr, 0, 1, nullptr}, SONARO_OK, "hello there"},
      {{nullptr, nullptr, 0, 0, nullptr}, SONARO_OK, "Hello world."},
      {{"ro", nullptr, 0, 0, nullptr}, SONARO_OK, "Salut lume!"},
      {{"en", "de", 1, 0, nullptr}, SONARO_OK, "Hallo Welt?"},
      {{"en", "ro", 1, 0, nullptr}, SONARO_OK, "Bun\xC4\x83 ziua"},
      {{"en", nullptr, 1, 0, nullptr}, SONARO_OK, "Hello world."},
      {{"de", nullptr, 0, 0, nullptr}, SONARO_OK, ""},
      {{"ro", nullptr, 0, 1, nullptr}, SONARO_ERR_OUTPUT_REPETITION, "la da"},
      {{"fr", nullptr, 0, 0, nullptr}, SONARO_OK, "so far"},
      {{"fr", nullptr, 0, 0, "so"}, SONARO_OK, "far"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.run.language ? c.run.language : "-") + ">" + (c.run.target ? c.run.target : "-") +
                 " task " + std::to_string(c.run.task) + " pnc " + std::to_string(c.run.pnc));
    const sonaro_run_params p = params_of(c.run);
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), c.status);
    EXPECT_STREQ(sonaro_full_text(s.get()), c.text);
    EXPECT_EQ(sonaro_n_segments(s.get()), *c.text ? 1 : 0);
  }
  const sonaro_run_params p = params_of({"fr", nullptr, 0, 0, "so"});
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), SONARO_OK);
  // The raw text keeps the prefix and its leading space, while the full text of the same run is
  // only the word far.
  EXPECT_STREQ(sonaro_raw_text(s.get()), " so far");
}

TEST_P(CanaryRun, BudgetStopsATextWithoutEnd) {
  // A context of the 9 prompt positions and 4 more leaves a budget of 4 tokens.
  SessionPtr s = open_session(model_.get(), 13);
  const std::vector<float> pcm = test_audio(0.5);
  // This script has eight pieces, more than the budget of each session here, so the budget is what
  // ends the run.
  const sonaro_run_params p = params_of({"en", "fr", 1, 0, nullptr});
  LogCapture log;
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), SONARO_ERR_OUTPUT_TRUNCATED);
  EXPECT_STREQ(sonaro_full_text(s.get()), "one two three four");
  EXPECT_TRUE(log.contains("output truncated at 4 tokens")) << log.dump();
  // One position after the prompt still yields the first token.
  SessionPtr one = open_session(model_.get(), 10);
  EXPECT_EQ(sonaro_run(one.get(), pcm.data(), static_cast<int>(pcm.size()), &p), SONARO_ERR_OUTPUT_TRUNCATED);
  EXPECT_STREQ(sonaro_full_text(one.get()), "one");
  // A prompt of exactly the context: nothing but the first token.
  SessionPtr exact = open_session(model_.get(), 9);
  // The first token comes out of the prompt pass and needs no position of its own, so contexts of
  // 9 and 10 give the same text.
  EXPECT_EQ(sonaro_run(exact.get(), pcm.data(), static_cast<int>(pcm.size()), &p), SONARO_ERR_OUTPUT_TRUNCATED);
  EXPECT_STREQ(sonaro_full_text(exact.get()), "one");
  // Eight positions cannot hold the nine of the prompt, so the run is refused instead of
  // truncated.
  SessionPtr small = open_session(model_.get(), 8);
  EXPECT_EQ(sonaro_run(small.get(), pcm.data(), static_cast<int>(pcm.size()), &p), SONARO_ERR_INVALID_ARGUMENT);
}

TEST_P(CanaryRun, AbortKeepsTheTokensSoFar) {
  SessionPtr s = open_session(model_.get());
  const std::vector<float> pcm = test_audio(0.5);
  int polls = 0;
  // Poll 1 precedes the front-end, polls 2 and 3 let the steps for two and three through, and poll
  // 4 stops the run before four.
  sonaro_set_abort_callback(
      s.get(), [](void *u) { return ++*static_cast<int *>(u) >= 4; }, &polls);
  const sonaro_run_params p = params_of({"en", "fr", 1, 0, nullptr});
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), SONARO_ERR_ABORTED);
  // Polled before the front-end and before each step: the first token and two steps.
  EXPECT_STREQ(sonaro_full_text(s.get()), "one two three");
}

TEST_P(CanaryRun, RefusedLanguagesPairsAndPrefixes) {
  SessionPtr s = open_session(model_.get());
  const std::vector<float> pcm = test_audio(0.5);
  struct Case {
    RunArgs run;
    sonaro_status status;
    const char *message;
  };
  // The first language is unknown to the model. ro and fr are both known, but ro>fr is not among
  // the translation pairs. The last prefix holds the text of a control token, which must not enter
  // the prompt that way.
  const Case cases[] = {
      {{"xx", nullptr, 0, 0, nullptr}, SONARO_ERR_UNSUPPORTED_LANGUAGE, nullptr},
      {{"ro", "fr", 1, 0, nullptr}, SONARO_ERR_UNSUPPORTED_LANGUAGE, nullptr},
      {{"en", nullptr, 0, 0, "<|en|> so"}, SONARO_ERR_INVALID_ARGUMENT, "control token"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message ? c.message : "language");
    LogCapture log;
    const sonaro_run_params p = params_of(c.run);
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), c.status);
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
  }
}

TEST_P(CanaryRun, BatchGivesEachUtteranceItsResult) {
  SessionPtr s = open_session(model_.get());
  const std::vector<float> a = test_audio(1.0, 1), b = test_audio(0.6, 2);
  // The middle entry has no audio. It fails with its own status while the call as a whole returns
  // OK and its neighbours get their texts.
  const float *pcm[] = {a.data(), nullptr, b.data()};
  const int n[] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size())};
  const sonaro_run_params p = params_of({"ro", nullptr, 0, 0, nullptr});
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, &p), SONARO_OK);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), SONARO_OK);
  EXPECT_STREQ(sonaro_batch_full_text(s.get(), 0), "Salut lume!");
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(sonaro_batch_full_text(s.get(), 2), "Salut lume!");
  const sonaro_run_params loop = params_of({"ro", nullptr, 0, 1, nullptr});
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, &loop), SONARO_OK);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), SONARO_ERR_OUTPUT_REPETITION);
  // The guard keeps one copy of the block, cut where the repetition was seen.
  EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 2)).rfind("la da", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(DecodePaths, CanaryRun, ::testing::Values(sonaro::kDeviceCpu, sonaro::kDeviceVulkan),
                         [](const ::testing::TestParamInfo<int32_t> &i) {
                           return std::string(i.param == sonaro::kDeviceCpu ? "Cpu" : "Accelerator");
                         });

// The same scripts have to come out under the other prompt format. The cases differ in language,
// target and pnc, so a layout that lost one of these would give the text of another case.
TEST(CanaryPromptFormat, FiveTokenLayoutWithTaskTokens) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_canary(dir, tools::build_canary(scripted_desc("canary")), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = test_audio(0.7);
  const struct {
    RunArgs run;
    const char *text;
  } cases[] = {
      {{"en", nullptr, 0, 0, nullptr}, "Hello world."},
      {{"en", "de", 1, 0, nullptr}, "Hallo Welt?"},
      {{"ro", nullptr, 0, 0, nullptr}, "Salut lume!"},
      {{"en", nullptr, 0, 1, nullptr}, "hello there"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const sonaro_run_params p = params_of(c.run);
    EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), SONARO_OK);
    EXPECT_STREQ(sonaro_full_text(s.get()), c.text);
  }
}

// A per-language vocabulary treats runs of spaces, tabs and line breaks as one space and drops
// them at the ends, so all four spellings give the same two ids. The single vocabulary turns the
// same differences into different ids.
TEST(CanaryPrefix, ALanguagesOwnRangeCollapsesSpacesTheSingleVocabularyKeepsThem) {
  TempDir dir;
  ModelPtr per_language, single;
  ASSERT_EQ(load_canary(dir, tools::build_canary(scripted_desc()), per_language), SONARO_OK);
  tools::CanaryDesc d = scripted_desc();
  d.single_sp = true;
  // A second file name, so that the file of the model still loaded is not overwritten.
  ASSERT_EQ(load_canary(dir, tools::build_canary(d), single, "single.gguf"), SONARO_OK);
  auto ids = [](sonaro_model *m, const char *prefix) {
    std::vector<int32_t> out;
    EXPECT_EQ(sonaro::canary::tokenize_prefix(*static_cast<sonaro::canary::CanaryModel *>(m), prefix, "fr", out), 0);
    return out;
  };
  const std::vector<int32_t> plain = ids(per_language.get(), "so far");
  ASSERT_EQ(plain.size(), 2u);  // the two word pieces, nothing else
  for (const char *prefix : {"  so\tfar ", "so \t far", "\n so far\t\t", "so  far  "}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(ids(per_language.get(), prefix), plain);
    EXPECT_NE(ids(single.get(), prefix), ids(single.get(), "so far"));
  }
}

TEST(CanaryRunLimits, AudioLongerThanThePositionTable) {
  TempDir dir;
  tools::CanaryDesc d = scripted_desc();
  d.pos_emb_max_len = 13;  // 1.0 s = 101 mel frames = 13 encoder frames
  ModelPtr m;
  ASSERT_EQ(load_canary(dir, tools::build_canary(d), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  // 1.06 s gives 107 mel frames; eight of them make one encoder frame, rounded up, so 14 are
  // needed, one more than the table holds. The 101 frames of 1.0 s round up to 13 and just fit.
  const std::vector<float> fits = test_audio(1.0), longer = test_audio(1.06);
  LogCapture log;
  EXPECT_EQ(sonaro_run(s.get(), fits.data(), static_cast<int>(fits.size()), nullptr), SONARO_OK);
  EXPECT_EQ(sonaro_run(s.get(), longer.data(), static_cast<int>(longer.size()), nullptr), SONARO_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains("input too long")) << log.dump();
}

}  // namespace
}  // namespace parlivo::test
