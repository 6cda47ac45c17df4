// sonaro_run and sonaro_run_batch over the scripted recogniser: the order of checks,
// option pruning, the reset, per-run state and failure containment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/arch_ops.h"
#include "core/handles.h"
#include "sonaro.h"
#include "support/log_capture.h"
#include "support/scripted_arch.h"
#include "support/temp_dir.h"

namespace {

using namespace parlivo::test;

// Turns a feature's bit number into its mask. The shift is done in 64 bits, so numbers 32 to 63
// work as well; a number outside 0 to 63 is undefined. Masks are joined with |.
constexpr uint64_t kFeatureBit(int bit) { return uint64_t{1} << bit; }

// Drives the public entries against a scripted recogniser. A test sets script() to choose what the
// model declares and what the hook answers, calls open(), runs, and then compares the status, the
// session's state and what the script recorded. The members are destroyed after TearDown has freed
// the handles, so the archs and the folder outlive the model that was loaded through them.
class Runs : public ::testing::Test {
 protected:
  // Loads the scripted recogniser with the script as it stands.
  void open() {
    // Tests may call this more than once, so the earlier pair is freed first, the session before
    // the model it points to.
    if (session_ != nullptr) sonaro_session_free(session_);
    if (model_ != nullptr) sonaro_model_free(model_);
    model_ = load_scripted(dir_.path(), "scripted_speech");
    ASSERT_NE(model_, nullptr);
    ASSERT_EQ(sonaro_session_init(model_, nullptr, &session_), SONARO_OK);
  }
  void TearDown() override {
    sonaro_session_free(session_);
    sonaro_model_free(model_);
  }
  sonaro_status run(const sonaro_run_params *p = nullptr) { return sonaro_run(session_, pcm_.data(), 160, p); }
  static sonaro_run_params defaults() {
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    return p;
  }

  TempDir dir_;
  LogCapture log_;
  ScriptedArchs archs_;
  std::vector<float> pcm_ = std::vector<float>(160, 0.1f);
  sonaro_model *model_ = nullptr;
  sonaro_session *session_ = nullptr;
};

TEST_F(Runs, SamplesAndSessionAreCheckedBeforeAnythingIsTouched) {
  open();
  ASSERT_EQ(run(), SONARO_OK);
  // Planted by hand, so that a refused call which clears the batch list would be noticed.
  session_->batch_results.resize(2);
  std::vector<float> bad = pcm_;
  for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    // Placed inside the buffer rather than at an end, so the check has to scan the samples. Each
    // pass overwrites the last bad value.
    bad[77] = v;
    EXPECT_EQ(sonaro_run(session_, bad.data(), 160, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(sonaro_run(session_, nullptr, 160, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_run(session_, pcm_.data(), 0, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_run(nullptr, pcm_.data(), 160, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  // Nothing was touched: the batch list and the previous result are still there.
  EXPECT_EQ(session_->batch_results.size(), 2u);
  EXPECT_STREQ(sonaro_full_text(session_), "hello world");
  EXPECT_EQ(script().speech_calls, 1);

  // A refused record empties the batch list but keeps the single result.
  sonaro_run_params small = defaults();
  // One byte short of the 68 that the next test passes. The outcome fixes the order: the batch
  // list is cleared before the record is refused, and the single result would be reset after that.
  small.struct_size = 67;
  EXPECT_EQ(run(&small), SONARO_ERR_STRUCT_SIZE);
  EXPECT_TRUE(session_->batch_results.empty());
  EXPECT_STREQ(sonaro_full_text(session_), "hello world");
}

TEST_F(Runs, RecordVersionsAreReadOverTheDefaults) {
  open();
  // A null record means the defaults.
  ASSERT_EQ(run(), SONARO_OK);
  EXPECT_EQ(script().params_seen.back().timestamps, SONARO_TIMESTAMPS_AUTO);
  EXPECT_EQ(script().params_seen.back().speculative_tokens, -1);
  EXPECT_EQ(script().params_seen.back().struct_size, 104u);

  // A version-1 record: the second version's fields keep their defaults whatever
  // follows the caller's 68 bytes.
  struct Wide {
    // The bytes behind the record give a claimed size of 200 real memory to refer to: 104 + 96 =
    // 200.
    sonaro_run_params p;
    unsigned char extra[96];
  } wide;
  // Fill first, defaults second: sonaro_run_params_default writes the record and leaves the 0x5A
  // bytes in extra.
  std::memset(&wide, 0x5A, sizeof wide);
  sonaro_run_params_default(&wide.p);
  wide.p.struct_size = 68;
  // Covers bytes 68 to 103, since 68 + 36 = 104. If they were read, the pointers below would be
  // non-null garbage and n_vocabulary would not be 0.
  std::memset(reinterpret_cast<char *>(&wide.p) + 68, 0x5A, 36);
  ASSERT_EQ(run(&wide.p), SONARO_OK);
  const sonaro_run_params &v1 = script().params_seen.back();
  // The hook sees the caller's own size, not the size of the full record.
  EXPECT_EQ(v1.struct_size, 68u);
  EXPECT_EQ(v1.vocabulary, nullptr);
  EXPECT_EQ(v1.n_vocabulary, 0);
  EXPECT_EQ(v1.prompt, nullptr);
  EXPECT_EQ(v1.transcript_prefix, nullptr);

  // A record larger than this version is read up to 104 bytes.
  sonaro_run_params_default(&wide.p);
  wide.p.struct_size = 200;
  ASSERT_EQ(run(&wide.p), SONARO_OK);
  EXPECT_EQ(script().params_seen.back().struct_size, 200u);
  EXPECT_EQ(script().params_seen.back().transcript_prefix, nullptr);
}

// One row: how the model is made, the request, the status.
struct OptionCase {
  const char *what;
  // Applied to a fresh Script before the model is loaded.
  void (*model)(Script &);
  void (*request)(sonaro_run_params &);
  sonaro_status expected;
};

const char *const kTerms[] = {"alpha", "beta"};
const char *const kNullTerm[] = {"alpha", nullptr};

// A row also settles which check wins when several could refuse. A negative vocabulary count is
// refused even though the model would drop the vocabulary, and instruct without the feature gives
// the task status although the prompt is unset too. The lambdas capture nothing, which lets them
// convert to plain function pointers.
const OptionCase kOptionCases[] = {
    {"task out of range", [](Script &) {}, [](sonaro_run_params &p) { p.task = 3; }, SONARO_ERR_INVALID_ARGUMENT},
    {"negative task", [](Script &) {}, [](sonaro_run_params &p) { p.task = -1; }, SONARO_ERR_INVALID_ARGUMENT},
    {"timestamps out of range", [](Script &) {}, [](sonaro_run_params &p) { p.timestamps = 5; },
     SONARO_ERR_INVALID_ARGUMENT},
    {"pnc out of range", [](Script &) {}, [](sonaro_run_params &p) { p.pnc = 3; }, SONARO_ERR_INVALID_ARGUMENT},
    {"diarize out of range", [](Script &) {}, [](sonaro_run_params &p) { p.diarize = -2; },
     SONARO_ERR_INVALID_ARGUMENT},
    {"word times on a segment model", [](Script &s) { s.timestamps = SONARO_TIMESTAMPS_SEGMENT; },
     [](sonaro_run_params &p) { p.timestamps = SONARO_TIMESTAMPS_WORD; }, SONARO_ERR_UNSUPPORTED_TIMESTAMPS},
    {"segment times on a model without times", [](Script &s) { s.timestamps = SONARO_TIMESTAMPS_NONE; },
     [](sonaro_run_params &p) { p.timestamps = SONARO_TIMESTAMPS_SEGMENT; }, SONARO_ERR_UNSUPPORTED_TIMESTAMPS},
    {"token times on a token model", [](Script &) {}, [](sonaro_run_params &p) { p.timestamps = SONARO_TIMESTAMPS_TOKEN; },
     SONARO_OK},
    {"no times on a segment model", [](Script &s) { s.timestamps = SONARO_TIMESTAMPS_SEGMENT; },
     [](sonaro_run_params &p) { p.timestamps = SONARO_TIMESTAMPS_NONE; }, SONARO_OK},
    {"language without a list", [](Script &) {}, [](sonaro_run_params &p) { p.language = "xx"; }, SONARO_OK},
    {"language not in the list", [](Script &s) { s.languages = {"en", "ro"}; },
     [](sonaro_run_params &p) { p.language = "xx"; }, SONARO_ERR_UNSUPPORTED_LANGUAGE},
    {"language in the list", [](Script &s) { s.languages = {"en", "ro"}; },
     [](sonaro_run_params &p) { p.language = "ro"; }, SONARO_OK},
    {"translate on a model without it", [](Script &) {}, [](sonaro_run_params &p) { p.task = 1; },
     SONARO_ERR_UNSUPPORTED_TASK},
    {"target outside the list",
     [](Script &s) {
       s.translate = true;
       s.target_languages = {"en"};
     },
     [](sonaro_run_params &p) {
       p.task = 1;
       p.target_language = "de";
     },
     SONARO_ERR_UNSUPPORTED_LANGUAGE},
    {"target from the list, no source: no pair check",
     [](Script &s) {
       // The declared pair does not lead to en, yet the run is accepted: without a source language
       // there is no pair to look up, and en is in the target list.
       s.translate = true;
       s.target_languages = {"en"};
       s.pairs = {"ro>de"};
     },
     [](sonaro_run_params &p) {
       p.task = 1;
       p.target_language = "en";
     },
     SONARO_OK},
    {"undeclared pair",
     [](Script &s) {
       // Pairs are directed, source>target. The request makes en>ro, which is not the declared
       // ro>en. No target list is set here, so the pair is what refuses.
       s.translate = true;
       s.pairs = {"ro>en"};
     },
     [](sonaro_run_params &p) {
       p.task = 1;
       p.language = "en";
       p.target_language = "ro";
     },
     SONARO_ERR_UNSUPPORTED_LANGUAGE},
    {"declared pair",
     [](Script &s) {
       s.translate = true;
       s.pairs = {"ro>en"};
     },
     [](sonaro_run_params &p) {
       p.task = 1;
       p.language = "ro";
       p.target_language = "en";
     },
     SONARO_OK},
    {"negative vocabulary count on a model without vocabulary", [](Script &) {},
     [](sonaro_run_params &p) { p.n_vocabulary = -1; }, SONARO_ERR_INVALID_ARGUMENT},
    {"vocabulary count without terms", [](Script &) {}, [](sonaro_run_params &p) { p.n_vocabulary = 2; },
     SONARO_ERR_INVALID_ARGUMENT},
    {"null term", [](Script &) {},
     [](sonaro_run_params &p) {
       // The count fits the array, so the refusal comes from looking at the terms: the second
       // pointer is null.
       p.vocabulary = kNullTerm;
       p.n_vocabulary = 2;
     },
     SONARO_ERR_INVALID_ARGUMENT},
    {"prefix without the feature", [](Script &) {}, [](sonaro_run_params &p) { p.transcript_prefix = "So"; },
     SONARO_ERR_INVALID_ARGUMENT},
    {"empty prefix without the feature", [](Script &) {}, [](sonaro_run_params &p) { p.transcript_prefix = ""; },
     SONARO_OK},
    {"prefix with the feature", [](Script &s) { s.features = kFeatureBit(SONARO_FEATURE_TRANSCRIPT_PREFIX); },
     [](sonaro_run_params &p) { p.transcript_prefix = "So"; }, SONARO_OK},
    {"instruct without the feature, before the prompt", [](Script &) {}, [](sonaro_run_params &p) { p.task = 2; },
     SONARO_ERR_UNSUPPORTED_TASK},
    {"instruct with an empty prompt", [](Script &s) { s.features = kFeatureBit(SONARO_FEATURE_INSTRUCT); },
     [](sonaro_run_params &p) {
       p.task = 2;
       p.prompt = "";
     },
     SONARO_ERR_INVALID_ARGUMENT},
    {"instruct with a target", [](Script &s) { s.features = kFeatureBit(SONARO_FEATURE_INSTRUCT); },
     [](sonaro_run_params &p) {
       p.task = 2;
       p.prompt = "summarise";
       p.target_language = "en";
     },
     SONARO_ERR_INVALID_ARGUMENT},
    {"instruct with word times", [](Script &s) { s.features = kFeatureBit(SONARO_FEATURE_INSTRUCT); },
     [](sonaro_run_params &p) {
       // The scripted model accepts token times by default, so this is the instruct rule: the
       // status is invalid argument, not unsupported timestamps.
       p.task = 2;
       p.prompt = "summarise";
       p.timestamps = SONARO_TIMESTAMPS_WORD;
     },
     SONARO_ERR_INVALID_ARGUMENT},
    {"instruct with a prefix",
     [](Script &s) {
       // Both features are declared, because a prefix on a model without its feature would give
       // the same status for another reason.
       s.features = kFeatureBit(SONARO_FEATURE_INSTRUCT) | kFeatureBit(SONARO_FEATURE_TRANSCRIPT_PREFIX);
     },
     [](sonaro_run_params &p) {
       p.task = 2;
       p.prompt = "summarise";
       p.transcript_prefix = "x";
     },
     SONARO_ERR_INVALID_ARGUMENT},
    {"instruct", [](Script &s) { s.features = kFeatureBit(SONARO_FEATURE_INSTRUCT); },
     [](sonaro_run_params &p) {
       p.task = 2;
       p.prompt = "summarise";
     },
     SONARO_OK},
    {"unaccepted extension", [](Script &) {},
     [](sonaro_run_params &p) {
       // Static, since the record keeps a pointer to it after the lambda has returned.
       static sonaro_ext_header ext{16, SONARO_EXT_TAG('T', 'E', 'S', 'T'), 0};
       p.ext = &ext;
     },
     SONARO_ERR_INVALID_ARGUMENT},
    {"short extension", [](Script &s) { s.accepted_tags = {SONARO_EXT_TAG('T', 'E', 'S', 'T')}; },
     [](sonaro_run_params &p) {
       // One byte below the 16 of the header accepted in the next row. The tag is declared, so the
       // size is what refuses.
       static sonaro_ext_header ext{15, SONARO_EXT_TAG('T', 'E', 'S', 'T'), 0};
       p.ext = &ext;
     },
     SONARO_ERR_STRUCT_SIZE},
    {"accepted extension", [](Script &s) { s.accepted_tags = {SONARO_EXT_TAG('T', 'E', 'S', 'T')}; },
     [](sonaro_run_params &p) {
       static sonaro_ext_header ext{16, SONARO_EXT_TAG('T', 'E', 'S', 'T'), 0};
       p.ext = &ext;
     },
     SONARO_OK},
};

// Each row gets a fresh model, a good run and then the request. Because the good run leaves hello
// world, a refusal that had already reset the session would show as an empty text.
TEST_F(Runs, OptionChecksGiveTheirStatusesAndRefusalsKeepThePreviousResult) {
  for (const OptionCase &c : kOptionCases) {
    SCOPED_TRACE(c.what);
    Script &s = script();
    // Also sets the call counters back, which the count of 1 or 2 below relies on. It comes before
    // open() so that the model is loaded as the row describes.
    s = Script{};
    c.model(s);
    open();
    // A first good run leaves a result that a refusal must keep.
    ASSERT_EQ(run(), SONARO_OK);
    sonaro_run_params p = defaults();
    c.request(p);
    EXPECT_EQ(run(&p), c.expected);
    EXPECT_EQ(script().speech_calls, c.expected == SONARO_OK ? 2 : 1);
    EXPECT_STREQ(sonaro_full_text(session_), "hello world");
  }
}

TEST_F(Runs, ValidationMessagesCarryTheEntryName) {
  open();
  sonaro_run_params p = defaults();
  p.n_vocabulary = -1;
  EXPECT_EQ(run(&p), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.contains("sonaro_run: vocabulary is NULL or n_vocabulary is negative")) << log_.dump();
  // Starts again from the defaults, so the negative count from before cannot cause this refusal.
  p = defaults();
  p.transcript_prefix = "x";
  EXPECT_EQ(run(&p), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.contains(
      "sonaro_run: this model does not support a transcript prefix (SONARO_FEATURE_TRANSCRIPT_PREFIX)"));
}

TEST_F(Runs, UnsupportedOptionsAreDroppedWithWarnings) {
  open();
  sonaro_run_params p = defaults();
  // None of these options is an error on a model without the features: the vocabulary and prompt
  // are removed, the controls pass through, and each of them leaves a warning.
  p.vocabulary = kTerms;
  p.n_vocabulary = 2;
  p.prompt = "context";
  p.pnc = SONARO_REQUEST_ON;
  p.itn = SONARO_REQUEST_OFF;
  // Passes the prefix check as if absent and reaches the hook as null.
  p.transcript_prefix = "";
  ASSERT_EQ(run(&p), SONARO_OK);
  const sonaro_run_params &seen = script().params_seen.back();
  EXPECT_EQ(seen.vocabulary, nullptr);
  EXPECT_EQ(seen.n_vocabulary, 0);
  EXPECT_EQ(seen.prompt, nullptr);
  EXPECT_EQ(seen.transcript_prefix, nullptr);
  // The controls stay; only a warning says the model decides.
  EXPECT_EQ(seen.pnc, SONARO_REQUEST_ON);
  EXPECT_EQ(seen.itn, SONARO_REQUEST_OFF);
  EXPECT_EQ(log_.count("sonaro_run: model 'scripted_speech' does not support vocabulary; ignoring 2 term(s)."), 1u)
      << log_.dump();
  EXPECT_EQ(log_.count("sonaro_run: model 'scripted_speech' has no context-prompt slot; ignoring prompt."), 1u);
  EXPECT_EQ(log_.count("sonaro_run: caller requested pnc=ON but model 'scripted_speech' (variant 'scripted') does "
                       "not support pnc control"),
            1u);
  EXPECT_EQ(log_.count("caller requested itn=OFF"), 1u);
  EXPECT_EQ(log_.count("diarize="), 0u);
  for (const auto &l : log_.matching("sonaro_run:")) EXPECT_EQ(l.level, SONARO_LOG_WARN);

  // With the features the options reach the hook untouched, without warnings.
  script() = Script{};
  script().features = kFeatureBit(SONARO_FEATURE_VOCABULARY) | kFeatureBit(SONARO_FEATURE_CONTEXT_PROMPT) |
                      kFeatureBit(SONARO_FEATURE_PNC);
  open();
  // Drops the warnings of the first half, which would otherwise fail the last check.
  log_.clear();
  // The script declares no itn feature, so an itn request would still warn.
  p.itn = 0;
  ASSERT_EQ(run(&p), SONARO_OK);
  EXPECT_EQ(script().params_seen.back().n_vocabulary, 2);
  EXPECT_STREQ(script().params_seen.back().prompt, "context");
  EXPECT_FALSE(log_.contains("sonaro_run:")) << log_.dump();
}

TEST_F(Runs, TheResetAndThePerRunStateSurroundTheHook) {
  open();
  ASSERT_EQ(run(), SONARO_OK);
  EXPECT_EQ(session_->graph_ctx, nullptr);  // released after the hook
  EXPECT_EQ(script().scratch_releases, 1);
  // Leftovers from an earlier run, set by hand to show that the next run clears them.
  session_->aborted = true;
  session_->truncated = true;
  session_->stream_state = SONARO_STREAM_FINALIZED;
  // The hook succeeds without writing a result, so the empty text below comes from the reset and
  // not from the hook.
  script().speech = {SpeechOutcome{SONARO_OK, false}};
  ASSERT_EQ(run(), SONARO_OK);
  EXPECT_STREQ(sonaro_full_text(session_), "");
  EXPECT_FALSE(sonaro_was_aborted(session_));
  EXPECT_FALSE(sonaro_was_truncated(session_));
  // A finished stream does not block a run and goes back to idle; a stream still running does
  // block, as the last check shows.
  EXPECT_EQ(session_->stream_state, SONARO_STREAM_IDLE);

  // An active stream refuses runs.
  session_->stream_state = SONARO_STREAM_STREAMING;
  EXPECT_EQ(run(), SONARO_ERR_INVALID_ARGUMENT);
}

TEST_F(Runs, MissingHooksAndTheArchitectureCheck) {
  open();
  ASSERT_EQ(run(), SONARO_OK);
  // The descriptor's own check comes last and its status is returned.
  script().validate_status = SONARO_ERR_UNSUPPORTED_VARIANT;
  EXPECT_EQ(run(), SONARO_ERR_UNSUPPORTED_VARIANT);
  // The refusal came before the reset, so the earlier text is kept.
  EXPECT_STREQ(sonaro_full_text(session_), "hello world");
  script().validate_status = SONARO_OK;

  const sonaro::ArchOps *saved = model_->arch;
  // A copy is changed, because the model's own descriptor is const. The copy lives on the stack,
  // so model_->arch must be set back before the test ends and TearDown frees the model.
  sonaro::ArchOps no_run = *saved;
  no_run.run = nullptr;
  model_->arch = &no_run;
  EXPECT_EQ(run(), SONARO_ERR_NOT_IMPLEMENTED);
  // A model without descriptor: no extension or architecture check, then 2.
  model_->arch = nullptr;
  // Would refuse the run if the check were still consulted. The extension below, whose tag the
  // script does not accept, is there for the same reason.
  script().validate_status = SONARO_ERR_UNSUPPORTED_VARIANT;
  sonaro_run_params p = defaults();
  static const sonaro_ext_header ext{16, SONARO_EXT_TAG('N', 'O', 'N', 'E'), 0};
  p.ext = &ext;
  EXPECT_EQ(run(&p), SONARO_ERR_NOT_IMPLEMENTED);
  model_->arch = saved;

  // A session without a model: the reset happens, then 2.
  script().validate_status = SONARO_OK;
  // Puts a text back in place, so the reset can be seen.
  ASSERT_EQ(run(), SONARO_OK);
  sonaro_model *model = session_->model;
  session_->model = nullptr;
  EXPECT_EQ(run(), SONARO_ERR_NOT_IMPLEMENTED);
  // Unlike the architecture check's refusal, this one comes after the text was emptied.
  EXPECT_STREQ(sonaro_full_text(session_), "");
  const float *one[] = {pcm_.data()};
  const int n[] = {160};
  EXPECT_EQ(sonaro_run_batch(session_, one, n, 1, nullptr), SONARO_ERR_NOT_IMPLEMENTED);
  // Put back before TearDown frees the session.
  session_->model = model;
}

TEST_F(Runs, PartialResultsStayReadableAfterAbortTruncationAndRepetition) {
  open();
  for (sonaro_status st : {SONARO_ERR_ABORTED, SONARO_ERR_OUTPUT_TRUNCATED, SONARO_ERR_OUTPUT_REPETITION}) {
    SCOPED_TRACE(st);
    script().speech = {SpeechOutcome{st, true, "partial", 1}};
    EXPECT_EQ(run(), st);
    EXPECT_STREQ(sonaro_full_text(session_), "partial");
    EXPECT_EQ(sonaro_n_words(session_), 1);
    // The flags do not add up over the loop: the aborted flag from the first status is gone on the
    // second run, because a run resets them.
    EXPECT_EQ(sonaro_was_aborted(session_), st == SONARO_ERR_ABORTED);
    EXPECT_EQ(sonaro_was_truncated(session_), st != SONARO_ERR_ABORTED);
  }
}

struct ThrowCase {
  Throw thrown;
  sonaro_status expected;
  // A printf format; %s takes the name of the entry called.
  const char *line;
};

TEST_F(Runs, NoExceptionLeavesTheEntries) {
  const ThrowCase cases[] = {
      {Throw::kOutOfMemory, SONARO_ERR_OUT_OF_MEMORY, "%s: out of memory"},
      {Throw::kRuntimeError, SONARO_ERR_BACKEND, "%s: caught backend exception: scripted failure"},
      {Throw::kOther, SONARO_ERR_BACKEND, "%s: caught unknown backend exception"},
  };
  open();
  const float *both[] = {pcm_.data(), pcm_.data()};
  const int n[] = {160, 160};
  for (const char *entry : {"sonaro_run", "sonaro_run_batch"}) {
    for (const ThrowCase &c : cases) {
      SCOPED_TRACE(std::string(entry) + " " + c.line);
      log_.clear();
      script().speech = {SpeechOutcome{}};
      script().speech[0].thrown = c.thrown;
      // Taken before the call, because releases add up over the cases.
      const int releases = script().scratch_releases;
      const bool batch = std::string(entry) == "sonaro_run_batch";
      EXPECT_EQ(batch ? sonaro_run_batch(session_, both, n, 2, nullptr) : run(), c.expected);
      char want[128];
      std::snprintf(want, sizeof want, c.line, entry);
      const auto lines = log_.matching(want);
      // In a batch of two the exception ends the call with one line, not one per utterance.
      ASSERT_EQ(lines.size(), 1u) << log_.dump();
      EXPECT_EQ(lines[0].level, SONARO_LOG_ERROR);
      // The per-run state is released also when the hook throws.
      EXPECT_EQ(session_->graph_ctx, nullptr);
      EXPECT_GT(script().scratch_releases, releases);
    }
  }
}

// Adds nothing to the fixture; it gives the batch tests their own suite name.
class Batches : public Runs {};

TEST_F(Batches, ChecksComeInTheirOrder) {
  open();
  std::vector<float> bad = pcm_;
  // Spoils the second utterance, so a count of 1 passes good samples and a count of 2 does not.
  bad[5] = std::numeric_limits<float>::quiet_NaN();
  const float *lists[] = {pcm_.data(), bad.data()};
  const int n[] = {160, 160};
  EXPECT_EQ(sonaro_run_batch(nullptr, lists, n, 2, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_run_batch(session_, nullptr, n, 2, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_run_batch(session_, lists, nullptr, 2, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_run_batch(session_, lists, n, 0, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  // Non-finite samples come before the record size.
  sonaro_run_params small = defaults();
  // Also wrong, being below 68. With both faults present the samples are reported; with a count of
  // 1 the bad utterance is outside the batch and the record size shows.
  small.struct_size = 60;
  EXPECT_EQ(sonaro_run_batch(session_, lists, n, 2, &small), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.contains("sonaro_run_batch: utterance 1 has non-finite samples (NaN / Inf)")) << log_.dump();
  EXPECT_EQ(sonaro_run_batch(session_, lists, n, 1, &small), SONARO_ERR_STRUCT_SIZE);

  sonaro_run_params p = defaults();
  p.transcript_prefix = "So";
  // With the feature declared, the refusal can come just from the batch rule.
  script().features = kFeatureBit(SONARO_FEATURE_TRANSCRIPT_PREFIX);
  EXPECT_EQ(sonaro_run_batch(session_, lists, n, 1, &p), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.contains("sonaro_run_batch: a transcript prefix is per-utterance and is not accepted in a batch"));
  p.transcript_prefix = "";
  EXPECT_EQ(sonaro_run_batch(session_, lists, n, 1, &p), SONARO_OK);

  session_->stream_state = SONARO_STREAM_STREAMING;
  EXPECT_EQ(sonaro_run_batch(session_, lists, n, 1, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  // Back to idle, so that the active stream is not what refuses the next call.
  session_->stream_state = SONARO_STREAM_IDLE;
  p = defaults();
  p.timestamps = 9;
  EXPECT_EQ(sonaro_run_batch(session_, lists, n, 1, &p), SONARO_ERR_INVALID_ARGUMENT);
}

TEST_F(Batches, TheSerialFallbackGivesEveryUtteranceAnEntry) {
  open();
  // The null in the middle spoils one utterance, not the batch: its entry gets an invalid-argument
  // status and an empty text, and the third one still runs.
  const float *lists[] = {pcm_.data(), nullptr, pcm_.data()};
  const int n[] = {160, 160, 80};
  // Two outcomes serve three utterances, because the null one does not reach the hook; the third
  // utterance takes the second outcome.
  script().speech = {SpeechOutcome{SONARO_OK, true, "first", 1}, SpeechOutcome{SONARO_OK, true, "third", 2}};
  sonaro_run_params p = defaults();
  p.pnc = SONARO_REQUEST_ON;
  ASSERT_EQ(sonaro_run_batch(session_, lists, n, 3, &p), SONARO_OK);
  ASSERT_EQ(sonaro_batch_n_results(session_), 3);
  EXPECT_EQ(sonaro_batch_status(session_, 0), SONARO_OK);
  EXPECT_EQ(sonaro_batch_status(session_, 1), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_batch_status(session_, 2), SONARO_OK);
  EXPECT_STREQ(sonaro_batch_full_text(session_, 0), "first");
  EXPECT_STREQ(sonaro_batch_full_text(session_, 1), "");
  EXPECT_STREQ(sonaro_batch_full_text(session_, 2), "third");
  EXPECT_EQ(script().lengths_seen, (std::vector<int>{160, 80}));
  // The single result is the first utterance's.
  EXPECT_STREQ(sonaro_full_text(session_), "first");
  // Warnings repeat per utterance: once in the batch checks, once per utterance run.
  EXPECT_EQ(log_.count("caller requested pnc=ON"), 3u) << log_.dump();
  EXPECT_EQ(session_->graph_ctx, nullptr);

  // A single run afterwards empties the list.
  ASSERT_EQ(run(), SONARO_OK);
  // With the list empty, the single result counts as one.
  EXPECT_EQ(sonaro_batch_n_results(session_), 1);
}

TEST_F(Batches, AbortPadsTheListAndTruncationIsKept) {
  open();
  const float *lists[] = {pcm_.data(), pcm_.data(), pcm_.data()};
  const int n[] = {160, 160, 160};
  // The first utterance is cut and an abort is asked for along with it, so the batch stops before
  // the second.
  SpeechOutcome cut{SONARO_ERR_OUTPUT_TRUNCATED, true, "cut", 1};
  cut.abort_next = true;
  script().speech = {cut};
  // The batch status is the abort; the truncation is found in the entry and in the session's flag.
  EXPECT_EQ(sonaro_run_batch(session_, lists, n, 3, nullptr), SONARO_ERR_ABORTED);
  ASSERT_EQ(sonaro_batch_n_results(session_), 3);
  EXPECT_EQ(sonaro_batch_status(session_, 0), SONARO_ERR_OUTPUT_TRUNCATED);
  EXPECT_STREQ(sonaro_batch_full_text(session_, 0), "cut");
  // Utterances that were not run still get entries, so indexes keep matching the input.
  EXPECT_EQ(sonaro_batch_status(session_, 1), SONARO_ERR_ABORTED);
  EXPECT_EQ(sonaro_batch_status(session_, 2), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(session_));
  EXPECT_TRUE(sonaro_was_truncated(session_));
  EXPECT_EQ(script().speech_calls, 1);
}

TEST_F(Batches, TruncationOfOneUtteranceMarksTheBatch) {
  open();
  const float *lists[] = {pcm_.data(), pcm_.data(), pcm_.data()};
  const int n[] = {160, 160, 160};
  // The repetition stands in the middle, so a good run follows it.
  script().speech = {SpeechOutcome{}, SpeechOutcome{SONARO_ERR_OUTPUT_REPETITION, true, "again", 1},
                     SpeechOutcome{}};
  // Repetition in one utterance does not fail the batch; its own entry carries the status.
  EXPECT_EQ(sonaro_run_batch(session_, lists, n, 3, nullptr), SONARO_OK);
  EXPECT_EQ(sonaro_batch_status(session_, 1), SONARO_ERR_OUTPUT_REPETITION);
  EXPECT_STREQ(sonaro_batch_full_text(session_, 1), "again");
  // A reset clears this flag in single runs, so the batch has to carry it past the third
  // utterance, which ended well.
  EXPECT_TRUE(sonaro_was_truncated(session_));
}

TEST_F(Batches, AnArchitectureBatchHookFillsTheList) {
  script().batch_hook = true;
  open();
  const float *lists[] = {pcm_.data(), pcm_.data()};
  const int n[] = {160, 100};
  script().speech = {SpeechOutcome{SONARO_OK, true, "one", 1}, SpeechOutcome{SONARO_OK, true, "two", 1}};
  ASSERT_EQ(sonaro_run_batch(session_, lists, n, 2, nullptr), SONARO_OK);
  // One call covers both utterances, in place of one hook call for each.
  EXPECT_EQ(script().batch_calls, 1);
  EXPECT_EQ(sonaro_batch_n_results(session_), 2);
  EXPECT_STREQ(sonaro_batch_full_text(session_, 1), "two");
  EXPECT_STREQ(sonaro_full_text(session_), "one");
}

}  // namespace
