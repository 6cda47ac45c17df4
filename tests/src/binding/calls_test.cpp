/*
 * Drives the binding's call functions against scripted models, so each test chooses what the
 * engine returns. The fixture loads one speech and one language model and opens sessions on them.
 * A test puts outcomes into test::script(), runs a session, and checks which side of the returned
 * variant is filled: a copied result, or an EngineError that may carry a partial transcript. The
 * script is shared state, so it has to be set before the run that is meant to use it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <variant>

#include "binding/calls.h"
#include "support/scripted_arch.h"
#include "support/temp_dir.h"

namespace parlivo::binding {
namespace {

// A failed ASSERT in SetUp skips the test body, so the tests can use both model handles without
// checking them again.
class BindingCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_ = ModelHandle(test::load_scripted(dir_.path(), "scripted_speech"));
    langid_ = ModelHandle(test::load_scripted(dir_.path(), "scripted_langid"));
    ASSERT_TRUE(speech_);
    ASSERT_TRUE(langid_);
  }
  AsrSession asr() {
    auto s = new_asr_session(speech_, {2, 0, 0});
    EXPECT_TRUE(std::holds_alternative<AsrSession>(s));
    // std::get yields an lvalue, so the move is what hands the session out instead of copying it.
    // If creation failed, the EXPECT above only records that; std::get then throws and ends the
    // test.
    return std::move(std::get<AsrSession>(s));
  }
  LangidSession lid() {
    auto s = new_langid_session(langid_, 2);
    EXPECT_TRUE(std::holds_alternative<LangidSession>(s));
    return std::move(std::get<LangidSession>(s));
  }

  // Members are destroyed in reverse order: the model handles go first, then the directory, and
  // archs_ last. Keep it declared first.
  test::ScriptedArchs archs_;
  test::TempDir dir_;
  ModelHandle speech_, langid_;
};

TEST_F(BindingCalls, RunRecordDiffersFromTheDefaultOnlyWhereAsked) {
  RunOptions only_language;
  only_language.language = "ro";
  RunRecord record;
  ASSERT_FALSE(fill_run_record(only_language, record));
  sonaro_run_params defaults;
  sonaro_run_params_default(&defaults);
  EXPECT_STREQ(record.params.language, "ro");
  // memcmp compares the pointers in the struct, not the text behind them, so the one field that
  // was asked for is put back before the whole struct is compared.
  record.params.language = defaults.language;
  EXPECT_EQ(std::memcmp(&record.params, &defaults, sizeof defaults), 0);
  EXPECT_EQ(record.params.vocabulary, nullptr);
  EXPECT_EQ(record.params.n_vocabulary, 0);

  RunOptions terms;
  terms.vocabulary = {"Brașov", "Parlivo"};
  // The record is filled a second time here, so values from the first call must be replaced.
  ASSERT_FALSE(fill_run_record(terms, record));
  ASSERT_EQ(record.params.n_vocabulary, 2);
  EXPECT_STREQ(record.params.vocabulary[1], "Parlivo");

  RunOptions nul;
  // The explicit length keeps the NUL and the b; built from the literal alone, the string would
  // end after the a.
  nul.prompt = std::string("a\0b", 3);
  std::optional<EngineError> e = fill_run_record(nul, record);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, EngineErrorKind::Nul);
}

TEST_F(BindingCalls, RecognitionCopiesTheResultAndKeepsPartials) {
  AsrSession session = asr();
  std::vector<float> samples(16000, 0.0f);
  auto ok = run_session(session, samples, RunOptions{});
  // The streamed text is evaluated only when the assertion fails, so std::get<EngineError> is not
  // reached on a good result.
  ASSERT_TRUE(std::holds_alternative<Transcript>(ok)) << std::get<EngineError>(ok).display();
  const Transcript &t = std::get<Transcript>(ok);
  EXPECT_EQ(t.text, "hello world");
  EXPECT_EQ(t.words.size(), 2u);
  EXPECT_EQ(t.segments.size(), 1u);

  // The engine keeps what a stopped run produced; the error carries it.
  for (auto [status, kind] : {std::pair{13, EngineErrorKind::Aborted},
                              {18, EngineErrorKind::OutputTruncated},
                              {19, EngineErrorKind::OutputRepetition}}) {
    // The same session serves all three stopped runs, so a stop must leave it usable.
    test::script().speech = {test::SpeechOutcome{status, true, "again again", 2}};
    auto stopped = run_session(session, samples, RunOptions{});
    ASSERT_TRUE(std::holds_alternative<EngineError>(stopped)) << status;
    const EngineError &e = std::get<EngineError>(stopped);
    EXPECT_EQ(e.kind, kind);
    ASSERT_TRUE(e.partial) << status;
    EXPECT_EQ(e.partial->text, "again again");
    EXPECT_EQ(e.partial->words.size(), 2u);
  }

  test::script().speech = {test::SpeechOutcome{8, false, "", 0}};
  auto failed = run_session(session, samples, RunOptions{});
  ASSERT_TRUE(std::holds_alternative<EngineError>(failed));
  // rfind with position 0 matches only at the start, which makes this a prefix test; the engine's
  // own wording after it is left open.
  EXPECT_EQ(std::get<EngineError>(failed).display().rfind("backend error: run: ", 0), 0u);

  // The session was opened before this flag was set and still has to see it: the state belongs to
  // the model, not to one session.
  speech_.stream_active() = true;
  auto busy = run_session(session, samples, RunOptions{});
  ASSERT_TRUE(std::holds_alternative<EngineError>(busy));
  EXPECT_EQ(std::get<EngineError>(busy).display(),
            "model busy: a stream is active on this model; finish or drop it before run()");
  speech_.stream_active() = false;
}

TEST_F(BindingCalls, EngineTextsReachTheApplicationAsValidUtf8) {
  AsrSession session = asr();
  std::vector<float> samples(16000, 0.0f);
  // A cut sequence gives one replacement character, not one per byte: E2 82 becomes a single EF BF
  // BD. In C3 28 only C3 is replaced and the parenthesis stays. The last row splits its literals
  // because a hex escape would otherwise swallow the following letter a.
  const struct {
    const char *engine, *application;
  } cases[] = {
      {"caf\xC3\xA9 fin\xC3", "caf\xC3\xA9 fin\xEF\xBF\xBD"},  // cut at a token boundary after a lead byte
      {"\xE2\x82", "\xEF\xBF\xBD"},                             // a three-byte sequence cut after two
      {"a\xFF b\xC3\x28", "a\xEF\xBF\xBD b\xEF\xBF\xBD("},          // invalid bytes inside
      {"\xC8\x9B" "ar\xC4\x83", "\xC8\x9B" "ar\xC4\x83"},  // valid text is kept as it is
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.application);
    test::script().speech = {test::SpeechOutcome{0, true, c.engine, 1}, test::SpeechOutcome{18, true, c.engine, 1}};
    // Back to the first outcome: the first run succeeds and the second stops with status 18, so
    // both the result and the partial are checked for the same text.
    test::script().speech_calls = 0;
    auto ok = run_session(session, samples, RunOptions{});
    ASSERT_TRUE(std::holds_alternative<Transcript>(ok)) << std::get<EngineError>(ok).display();
    EXPECT_EQ(std::get<Transcript>(ok).text, c.application);
    ASSERT_EQ(std::get<Transcript>(ok).segments.size(), 1u);
    EXPECT_EQ(std::get<Transcript>(ok).segments[0].text, c.application);
    auto cut = run_session(session, samples, RunOptions{});
    ASSERT_TRUE(std::holds_alternative<EngineError>(cut));
    ASSERT_TRUE(std::get<EngineError>(cut).partial);
    EXPECT_EQ(std::get<EngineError>(cut).partial->text, c.application);
  }
}

TEST_F(BindingCalls, LanguageIdentificationAmongAllowedLabels) {
  LangidSession session = lid();
  std::vector<float> samples(16000, 0.01f);
  auto all = run_langid(session, samples, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<LangidResult>(all));
  EXPECT_EQ(std::get<LangidResult>(all).entries.size(), 4u);

  // The labels are passed with en first, yet ro must come back first, so the entries follow the
  // score and not the order of the request.
  auto two = run_langid(session, samples, std::vector<std::string>{"en", "ro"});
  ASSERT_TRUE(std::holds_alternative<LangidResult>(two));
  const LangidResult &r = std::get<LangidResult>(two);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].code, "ro");  // the higher of the two scripted logits
  EXPECT_GT(r.allowed_mass, 0.0f);
  EXPECT_LT(r.allowed_mass, 1.0f);

  // An empty list is not the same as nullopt: nullopt allows all four labels, an empty list is
  // refused.
  auto empty = run_langid(session, samples, std::vector<std::string>{});
  ASSERT_TRUE(std::holds_alternative<EngineError>(empty));
  EXPECT_EQ(std::get<EngineError>(empty).display(),
            "invalid argument: allowed is empty; pass None for every label");
  // 7999 samples are refused as too short, while the 16000 used above are accepted.
  auto short_input = run_langid(session, std::vector<float>(7999, 0.0f), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<EngineError>(short_input));
  EXPECT_EQ(std::get<EngineError>(short_input).kind, EngineErrorKind::InputTooShort);
}

}  // namespace
}  // namespace parlivo::binding
