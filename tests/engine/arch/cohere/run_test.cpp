// cohere_asr runs on the scripted model: exact texts per language, run parameters that
// do not change the fixed prompt, the stop conditions (end of text, budget, repetition
// guard, abort), contexts too small for the prompt, on both decode paths and in
// batches, and a batch's caches meeting a later single run.

#include <gtest/gtest.h>

#include "arch/cohere/model.h"
#include "arch/cohere/session.h"
#include "backend/backends.h"
#include "core/handles.h"
#include "cohere_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

sonaro_run_params params(const char *language) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.language = language;
  return p;
}

sonaro_status run(sonaro_session *s, const std::vector<float> &pcm, const sonaro_run_params *p) {
  return sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), p);
}

class CohereRun : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    ASSERT_EQ(load_cohere(dir_, tools::build_cohere(scripted_cohere()), model_), SONARO_OK);
    // The accelerator decode path, taken by every device kind but unknown, cpu and
    // accel, runs on the CPU as well.
    static_cast<sonaro::cohere::CohereModel *>(model_.get())->plan.primary_kind = GetParam();
  }
  TempDir dir_;
  ModelPtr model_;
};

TEST_P(CohereRun, ScriptedTextPerLanguage) {
  SessionPtr s = open_session(model_.get());
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = test_audio(1.0);
  const struct {
    const char *language;
    sonaro_status status;
    const char *text;
  } cases[] = {
      {"en", SONARO_OK, "Hello world."},
      {nullptr, SONARO_OK, "Hello world."},
      {"ro", SONARO_OK, "Salut lume!"},
      // A generated control token is decoded like any other.
      {"de", SONARO_OK, "Hallo<|de|>"},
      {"it", SONARO_OK, ""},
      {"es", SONARO_ERR_OUTPUT_REPETITION, "la da"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.language ? c.language : "no language");
    const sonaro_run_params p = params(c.language);
    EXPECT_EQ(run(s.get(), pcm, &p), c.status);
    EXPECT_STREQ(sonaro_full_text(s.get()), c.text);
    EXPECT_EQ(sonaro_n_segments(s.get()), *c.text ? 1 : 0);
  }
  EXPECT_EQ(run(s.get(), pcm, nullptr), SONARO_OK);
  EXPECT_STREQ(sonaro_full_text(s.get()), "Hello world.");
  EXPECT_STREQ(sonaro_raw_text(s.get()), " Hello world.");
}

TEST_P(CohereRun, OtherRunParametersLeaveThePromptAlone) {
  SessionPtr s = open_session(model_.get());
  const std::vector<float> pcm = test_audio(0.6);
  sonaro_run_params p = params("ro");
  p.target_language = "en";
  p.pnc = 1;
  p.itn = 2;
  EXPECT_EQ(run(s.get(), pcm, &p), SONARO_OK);
  EXPECT_STREQ(sonaro_full_text(s.get()), "Salut lume!");
}

TEST_P(CohereRun, UnknownLanguagePieceFailsAfterTheEncoder) {
  // A language the file lists without its piece in the vocabulary.
  tools::FileDesc f = tools::build_cohere(scripted_cohere());
  f.set("general.languages", std::vector<std::string>{"en", "ro", "pt"});
  ModelPtr model;
  ASSERT_EQ(load_cohere(dir_, f, model), SONARO_OK);
  static_cast<sonaro::cohere::CohereModel *>(model.get())->plan.primary_kind = GetParam();
  SessionPtr s = open_session(model.get());
  const std::vector<float> pcm = test_audio(0.5);
  const sonaro_run_params p = params("pt");
  LogCapture log;
  EXPECT_EQ(run(s.get(), pcm, &p), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("cohere run: unknown prompt token '<|pt|>'")) << log.dump();
  EXPECT_GT(static_cast<const sonaro_session *>(s.get())->encode_us, 0);
  const float *pcms[] = {pcm.data(), pcm.data()};
  const int n[] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
  // The batched path refuses before any audio work and leaves no result; the serial
  // one records each utterance's failure.
  const bool serial = GetParam() == sonaro::kDeviceCpu;
  EXPECT_EQ(sonaro_run_batch(s.get(), pcms, n, 2, &p), serial ? SONARO_OK : SONARO_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), serial ? 2 : 0);
  if (serial) {
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_INVALID_ARGUMENT);
  }
}

TEST_P(CohereRun, BudgetAndContextLimits) {
  const std::vector<float> pcm = test_audio(0.5);
  const sonaro_run_params p = params("fr");
  struct Case {
    int32_t n_ctx;
    sonaro_status status;
    const char *text;
  };
  const Case cases[] = {
      // Ten prompt positions and four more: a budget of four tokens.
      {14, SONARO_ERR_OUTPUT_TRUNCATED, "one two three four"},
      // No position after the prompt: nothing but the first token.
      {10, SONARO_ERR_OUTPUT_TRUNCATED, "one"},
      // A context smaller than the prompt is refused before the prompt is decoded.
      {9, SONARO_ERR_INVALID_ARGUMENT, ""},
      {0, SONARO_OK, "one two three four five six seven eight"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("n_ctx " + std::to_string(c.n_ctx));
    SessionPtr s = open_session(model_.get(), c.n_ctx);
    LogCapture log;
    EXPECT_EQ(run(s.get(), pcm, &p), c.status);
    EXPECT_STREQ(sonaro_full_text(s.get()), c.text);
    if (c.status == SONARO_ERR_OUTPUT_TRUNCATED) {
      EXPECT_TRUE(log.contains("cohere run: output truncated at")) << log.dump();
    }
    if (c.status == SONARO_ERR_INVALID_ARGUMENT) {
      EXPECT_TRUE(log.contains("does not fit the 9-token decoder context")) << log.dump();
      const float *pcms[] = {pcm.data(), pcm.data()};
      const int n[] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
      const bool serial = GetParam() == sonaro::kDeviceCpu;
      EXPECT_EQ(sonaro_run_batch(s.get(), pcms, n, 2, &p), serial ? SONARO_OK : SONARO_ERR_INVALID_ARGUMENT);
      if (serial) {
        EXPECT_EQ(sonaro_batch_status(s.get(), 0), SONARO_ERR_INVALID_ARGUMENT);
      }
    }
  }
}

TEST_P(CohereRun, AbortKeepsTheTokensSoFar) {
  SessionPtr s = open_session(model_.get());
  const std::vector<float> pcm = test_audio(0.5);
  int polls = 0;
  sonaro_set_abort_callback(
      s.get(), [](void *u) { return ++*static_cast<int *>(u) >= 4; }, &polls);
  const sonaro_run_params p = params("fr");
  EXPECT_EQ(run(s.get(), pcm, &p), SONARO_ERR_ABORTED);
  // Polled before the front-end and before each step: the first token and two steps.
  EXPECT_STREQ(sonaro_full_text(s.get()), "one two three");
}

TEST_P(CohereRun, BatchResultsAndALaterSingleRun) {
  SessionPtr s = open_session(model_.get());
  const std::vector<float> a = test_audio(1.0, 1), b = test_audio(0.6, 2);
  const float *pcm[] = {a.data(), nullptr, b.data(), a.data()};
  const int n[] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size()), static_cast<int>(a.size())};
  const sonaro_run_params ro = params("ro");
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 4, &ro), SONARO_OK);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 4);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), SONARO_OK);
  EXPECT_STREQ(sonaro_batch_full_text(s.get(), 0), "Salut lume!");
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(sonaro_batch_full_text(s.get(), 2), "Salut lume!");
  EXPECT_STREQ(sonaro_batch_raw_text(s.get(), 3), " Salut lume!");
  // The batched path leaves a cache of four sequences for the longest utterance's
  // encoder length; a single run of that length makes its own single-sequence cache
  // of the session's context instead of reading that one in another shape.
  const auto &cache = static_cast<const sonaro::cohere::CohereSession *>(s.get())->cache;
  if (GetParam() != sonaro::kDeviceCpu) {
    EXPECT_EQ(cache.n_seq, 4);
  }
  const sonaro_run_params en = params("en");
  EXPECT_EQ(run(s.get(), a, &en), SONARO_OK);
  EXPECT_STREQ(sonaro_full_text(s.get()), "Hello world.");
  EXPECT_EQ(cache.n_seq, 1);
  EXPECT_EQ(cache.n_ctx, 512);
  const sonaro_run_params es = params("es");
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 4, &es), SONARO_OK);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), SONARO_ERR_OUTPUT_REPETITION);
  EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 2)).rfind("la da", 0), 0u);
  EXPECT_EQ(run(s.get(), a, &en), SONARO_OK);
  EXPECT_STREQ(sonaro_full_text(s.get()), "Hello world.");
}

INSTANTIATE_TEST_SUITE_P(DecodePaths, CohereRun, ::testing::Values(sonaro::kDeviceCpu, sonaro::kDeviceVulkan),
                         [](const ::testing::TestParamInfo<int32_t> &i) {
                           return std::string(i.param == sonaro::kDeviceCpu ? "Cpu" : "Accelerator");
                         });

TEST(CohereRunLimits, AudioLongerThanThePositionTable) {
  TempDir dir;
  tools::CohereDesc d = scripted_cohere();
  d.pos_emb_max_len = 13;  // 1.0 s = 101 mel frames = 13 encoder frames
  ModelPtr m;
  ASSERT_EQ(load_cohere(dir, tools::build_cohere(d), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  const std::vector<float> fits = test_audio(1.0), longer = test_audio(1.06);
  LogCapture log;
  EXPECT_EQ(run(s.get(), fits, nullptr), SONARO_OK);
  EXPECT_EQ(run(s.get(), longer, nullptr), SONARO_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains("cohere run: input too long")) << log.dump();
}

}  // namespace
}  // namespace parlivo::test
