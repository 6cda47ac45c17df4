// sonaro_tokenize, and the control-token screening of a run's prompting texts.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "sonaro.h"
#include "support/log_capture.h"
#include "support/scripted_arch.h"
#include "support/temp_dir.h"

namespace {

using namespace parlivo::test;

// Loads one model with a tokenizer and one without, under the same script, so both answers of
// sonaro_tokenize can be tested side by side.
class Tokenize : public ::testing::Test {
 protected:
  void SetUp() override {
    script().tokenizer = true;
    // One bit per feature number. The shifted 1 is 64 bits wide to match the mask.
    script().features = (uint64_t{1} << SONARO_FEATURE_CONTEXT_PROMPT) | (uint64_t{1} << SONARO_FEATURE_VOCABULARY);
    model_ = load_scripted(dir_.path(), "scripted_speech");
    langid_ = load_scripted(dir_.path(), "scripted_langid");
    ASSERT_NE(model_, nullptr);
    ASSERT_NE(langid_, nullptr);
  }
  void TearDown() override {
    sonaro_model_free(model_);
    sonaro_model_free(langid_);
  }

  TempDir dir_;
  LogCapture log_;
  ScriptedArchs archs_;
  sonaro_model *model_ = nullptr;
  sonaro_model *langid_ = nullptr;
};

TEST_F(Tokenize, CountsCapacityAndFailures) {
  // The filler -7 shows which slots a call has written.
  std::vector<sonaro_token_id> ids(8, -7);
  // A negative result is the needed size with its sign turned: five bytes, five tokens, so -5.
  // INT32_MIN is kept for real failures and cannot be mistaken for a size.
  EXPECT_EQ(sonaro_tokenize(model_, "hello", nullptr, 0), -5);  // the needed size
  EXPECT_EQ(sonaro_tokenize(model_, "hello", ids.data(), 4), -5);
  EXPECT_EQ(ids[0], -7);  // nothing written
  // A null buffer is allowed with capacity 0, as a size query, but not with a capacity that
  // promises room.
  EXPECT_EQ(sonaro_tokenize(model_, "hello", nullptr, 5), INT32_MIN);
  ASSERT_EQ(sonaro_tokenize(model_, "hello", ids.data(), 8), 5);
  EXPECT_EQ(ids[0], 'h');
  EXPECT_EQ(ids[4], 'o');
  EXPECT_EQ(ids[5], -7);
  // Needs no tokens, so the size query gives 0, which here is also success.
  EXPECT_EQ(sonaro_tokenize(model_, "", nullptr, 0), 0);
  EXPECT_EQ(sonaro_tokenize(model_, "", ids.data(), 8), 0);
  EXPECT_EQ(sonaro_tokenize(nullptr, "hello", ids.data(), 8), INT32_MIN);
  EXPECT_EQ(sonaro_tokenize(model_, nullptr, ids.data(), 8), INT32_MIN);
  EXPECT_EQ(sonaro_tokenize(langid_, "hello", ids.data(), 8), INT32_MIN);  // no tokenizer
  // Text that is not UTF-8 makes the encoder fail; the failure is contained.
  EXPECT_EQ(sonaro_tokenize(model_, "bad \xFF byte", ids.data(), 8), INT32_MIN);
  EXPECT_TRUE(log_.contains("sonaro_tokenize: caught backend exception")) << log_.dump();
}

// The interface's encoder serves byte-level and raw-bytes vocabularies only: a
// sentencepiece vocabulary fails for every text, the empty one included.
TEST(TokenizeSentencepiece, FailsForEveryText) {
  TempDir dir;
  ScriptedArchs archs;
  script().tokenizer = true;
  script().sentencepiece = true;
  sonaro_model *model = load_scripted(dir.path(), "scripted_speech");
  ASSERT_NE(model, nullptr);
  // The filler must still be there at the end, after every failed call.
  std::vector<sonaro_token_id> ids(8, -7);
  for (const char *text : {"", "hello", " "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sonaro_tokenize(model, text, nullptr, 0), INT32_MIN);
    EXPECT_EQ(sonaro_tokenize(model, text, ids.data(), 8), INT32_MIN);
  }
  EXPECT_EQ(ids[0], -7);
  sonaro_model_free(model);
}

TEST_F(Tokenize, RunsRefuseControlTokensInPromptingTexts) {
  sonaro_session *session = nullptr;
  ASSERT_EQ(sonaro_session_init(model_, nullptr, &session), SONARO_OK);
  std::vector<float> pcm(160, 0.0f);
  // The count in each case decides how much of this list is seen: with 1 just "fine", with 2 also
  // the term that hides a marker behind an "x".
  const char *terms[] = {"fine", "x<|ctl|>"};
  struct Case {
    const char *prompt;
    const char *const *vocabulary;
    int n;
    sonaro_status expected;
  } cases[] = {
      {"plain context", nullptr, 0, SONARO_OK},
      {"say <|ctl|> now", nullptr, 0, SONARO_ERR_INVALID_ARGUMENT},
      {nullptr, terms, 1, SONARO_OK},
      {nullptr, terms, 2, SONARO_ERR_INVALID_ARGUMENT},
  };
  // All cases share one session, so the accepted vocabulary run in the third case also shows that
  // the refusal before it left the session usable.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    // Set up anew each time, so no prompt or vocabulary carries over from the case before.
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.prompt = c.prompt;
    p.vocabulary = c.vocabulary;
    p.n_vocabulary = c.n;
    EXPECT_EQ(sonaro_run(session, pcm.data(), 160, &p), c.expected);
  }
  sonaro_session_free(session);
}

}  // namespace
