// Whisper runs on a scripted model (whisper_helper.h lists its chains): texts,
// segments, windows, prompting, fallbacks, silence, aborts and the invariants between
// thread counts, repeated runs, flash switches and decode paths.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>

#include "arch/whisper/session.h"
#include "backend/backends.h"
#include "support/log_capture.h"
#include "support/threads.h"
#include "whisper_helper.h"

namespace parlivo::test {
namespace {

using Seg = RunOutcome::Seg;

// Runs whole transcriptions against one tiny model that is built and loaded once for the fixture's
// tests. A test opens a session on it, fills the run parameters and, where needed, the Whisper
// extension, and compares the collected outcome with the texts, segments and window records the
// script must give. Tests that need another model structure build their own from the same
// description. The shared model must be left as it was found, because later tests open their
// sessions on it.
class WhisperRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    model_ = new ModelPtr;
    ASSERT_EQ(load_whisper(*dir_, tools::build_whisper(scripted_desc()), *model_, "scripted.gguf"), SONARO_OK);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the model goes while the directory it was loaded from still
    // exists.
    delete model_;
    delete dir_;
  }
  static sonaro_model *model() { return model_->get(); }
  // Defaults are filled in first so that fields not named here hold valid values. Passing a
  // language skips detection, and the result then reports an empty language; a null language asks
  // for detection. Only the pointer is stored, so the string must outlive the run.
  static sonaro_run_params params(int32_t timestamps, int32_t task = SONARO_TASK_TRANSCRIBE, const char *lang = "en") {
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.timestamps = timestamps;
    p.task = task;
    p.language = lang;
    return p;
  }
  // Returned by value. A caller keeps its copy alive until the run is over, since the run
  // parameters only point to it.
  static sonaro_whisper_run_ext ext() {
    sonaro_whisper_run_ext e;
    sonaro_whisper_run_ext_default(&e);
    return e;
  }
  static TempDir *dir_;
  static ModelPtr *model_;
};
TempDir *WhisperRun::dir_ = nullptr;
ModelPtr *WhisperRun::model_ = nullptr;

// Built on the first call and shared afterwards, so runs that are compared with each other hear
// identical samples.
const std::vector<float> &audio_2s() {
  static const std::vector<float> a = test_audio(2.0);
  return a;
}

TEST_F(WhisperRun, TextsSegmentsAndWindows) {
  // The kind is the timestamp kind the result must report: 0 for the run without timestamps, 2 for
  // the runs that produce segment times, including the automatic one.
  struct Case {
    const char *what;
    int32_t timestamps, task;
    std::string text, raw;
    std::vector<Seg> segments;
    std::vector<int64_t> window_starts;  // each window ends with the 3000 frames of a short recording
    int32_t kind;
  };
  const std::string five = "five six seven eight";
  // In the translate case each window closes a segment at 10.00 and opens another at 10.40 that
  // never ends. The next window therefore starts 10 s later, and its times are shifted: 4.00 in
  // the second window becomes 14000 ms. The third window closes at 30000 ms, the end of the
  // frames, so no fourth follows. The unfinished "eight" stays in the text but belongs to no
  // segment.
  const Case cases[] = {
      {"no timestamps: one segment at 0", SONARO_TIMESTAMPS_NONE, SONARO_TASK_TRANSCRIBE, "hello world", " hello world",
       {{"hello world", 0, 0}}, {0}, 0},
      {"segment timestamps with a single ending", SONARO_TIMESTAMPS_SEGMENT, SONARO_TASK_TRANSCRIBE,
       "one two three four", "<|0.00|> one two<|1.00|><|1.20|> three four<|2.00|>",
       {{"one two", 0, 1000}, {"three four", 1200, 2000}}, {0}, 2},
      {"translate, automatic timestamps: open segments move the window", SONARO_TIMESTAMPS_AUTO, SONARO_TASK_TRANSLATE,
       five + " " + five + " " + five,
       "<|0.02|> five six<|4.00|><|4.20|> seven<|10.00|><|10.40|> eight<|0.02|> five six<|4.00|><|4.20|> "
       "seven<|10.00|><|10.40|> eight<|0.02|> five six<|4.00|><|4.20|> seven<|10.00|><|10.40|> eight",
       {{"five six", 20, 4000}, {"seven", 4200, 10000}, {"five six", 10020, 14000}, {"seven", 14200, 20000},
        {"five six", 20020, 24000}, {"seven", 24200, 30000}},
       {0, 10000, 20000}, 2},
  };
  // One session serves the three cases, so anything left over from an earlier run would show up in
  // the next result.
  SessionPtr s = open_session(model());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const sonaro_run_params p = params(c.timestamps, c.task);
    const RunOutcome o = run_whisper(s.get(), audio_2s(), &p);
    ASSERT_EQ(o.status, SONARO_OK);
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.raw_text, c.raw);
    EXPECT_EQ(o.segments, c.segments);
    EXPECT_EQ(o.language, "");
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), c.kind);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // counter.
    ASSERT_EQ(o.infos.size(), c.window_starts.size());
    for (size_t i = 0; i < o.infos.size(); ++i) {
      EXPECT_EQ(o.infos[i].t0_ms, c.window_starts[i]);
      EXPECT_EQ(o.infos[i].t1_ms, 30000);
      EXPECT_EQ(o.infos[i].fallbacks, 0);
      EXPECT_FALSE(o.infos[i].no_speech);
      EXPECT_GT(o.infos[i].avg_logprob, -0.1f);
      // A high no-speech probability alone does not silence a window. The average log-probability
      // is close to 0 here, so the text is kept; SilentWindowAddsNothing covers the case where
      // both conditions hold.
      EXPECT_GT(o.infos[i].no_speech_prob, 0.6f);
    }
  }
}

TEST_F(WhisperRun, LanguageDetectedOrGiven) {
  SessionPtr s = open_session(model());
  // Null asks the model to detect the language, which the script answers with "ro".
  sonaro_run_params p = params(SONARO_TIMESTAMPS_NONE, SONARO_TASK_TRANSCRIBE, nullptr);
  RunOutcome o = run_whisper(s.get(), audio_2s(), &p);
  ASSERT_EQ(o.status, SONARO_OK);
  EXPECT_EQ(o.language, "ro");
  EXPECT_EQ(o.text, "hello world");
  LogCapture log;
  p.language = "fr";  // in the vocabulary, not in the model's languages
  EXPECT_EQ(run_whisper(s.get(), audio_2s(), &p).status, SONARO_ERR_UNSUPPORTED_LANGUAGE);
}

// A detecting model whose file lists no languages loads with empty tables; a run must
// then be given a language it has, and without one it cannot detect.
TEST(WhisperRunNoLanguages, DetectingModelWithoutALanguageList) {
  TempDir dir;
  tools::WhisperFile f = tools::build_whisper(scripted_desc());
  // Removes the key from the built file before it is written, so loading itself must cope with its
  // absence.
  f.erase_key("general.languages");
  ModelPtr m;
  ASSERT_EQ(load_whisper(dir, f, m, "no-languages.gguf"), SONARO_OK);
  SessionPtr s = open_session(m.get());
  struct Case {
    const char *language;
    sonaro_status status;
    const char *message;
  } cases[] = {
      {nullptr, SONARO_ERR_GGUF_LOAD, "whisper run: could not resolve a decoder language token"},
      {"ro", SONARO_ERR_INVALID_ARGUMENT, "whisper run: language 'ro' not in model's language table"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.language = c.language;
    // A fresh capture for each case, so a message logged by the previous run cannot satisfy this
    // check.
    LogCapture log;
    EXPECT_EQ(run_whisper(s.get(), audio_2s(), &p).status, c.status);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST_F(WhisperRun, RepetitionIsRetriedAndTheCapHolds) {
  SessionPtr s = open_session(model());
  sonaro_run_params p = params(SONARO_TIMESTAMPS_AUTO);
  p.transcript_prefix = "la";
  sonaro_whisper_run_ext e = ext();
  // With a step of 1.0 the schedule is just 0.0 and 1.0, which allows exactly one fallback.
  e.temperature_increment = 1.0f;
  // The retry at 1.0 samples, so a fixed seed keeps the outcome repeatable.
  e.seed = 42;
  p.ext = &e;
  const RunOutcome o = run_whisper(s.get(), audio_2s(), &p);
  ASSERT_EQ(o.status, SONARO_OK);
  ASSERT_EQ(o.infos.size(), 1u);
  EXPECT_EQ(o.infos[0].fallbacks, 1);  // 0.0 and 1.0 both compress too well: the last is used
  EXPECT_FLOAT_EQ(o.infos[0].temperature, 1.0f);
  EXPECT_GT(o.infos[0].compression_ratio, 2.4f);
  std::string expect;
  // The prefix "la" makes "da" the first sampled token, and the two then alternate until the cap
  // of 256 tokens. The plain text drops the leading space and leaves out the prefix, whereas the
  // raw text starts with it.
  for (int i = 0; i < 256; ++i) expect += i % 2 == 0 ? " da" : " la";
  EXPECT_EQ(o.text, expect.substr(1));
  EXPECT_EQ(o.raw_text, " la" + expect);
}

TEST_F(WhisperRun, ContextEndStopsAnAttempt) {
  TempDir dir;
  tools::WhisperDesc d = scripted_desc();
  // Small enough for the context, rather than the cap of 256 tokens, to end the loop.
  d.n_text_ctx = 24;
  ModelPtr m;
  ASSERT_EQ(load_whisper(dir, tools::build_whisper(d), m), SONARO_OK);
  // Declared after the model, so it is destroyed first; a session must not outlive the model it
  // runs on.
  SessionPtr s = open_session(m.get());
  sonaro_run_params p = params(SONARO_TIMESTAMPS_NONE);
  p.transcript_prefix = "la";
  sonaro_whisper_run_ext e = ext();
  // No increment leaves a single temperature, so the repetitive text is accepted instead of being
  // retried.
  e.temperature_increment = 0.0f;
  p.ext = &e;
  const RunOutcome o = run_whisper(s.get(), audio_2s(), &p);
  ASSERT_EQ(o.status, SONARO_OK);
  // Five initial tokens (start, language, task, no timestamps, the prefix): positions
  // 5 .. 23 are fed, so 20 tokens are sampled.
  std::string expect;
  // Feeding the five initial tokens yields the first sample, and the 19 positions from 5 to 23
  // yield one more each.
  for (int i = 0; i < 20; ++i) expect += i % 2 == 0 ? " da" : " la";
  EXPECT_EQ(o.text, expect.substr(1));
}

TEST_F(WhisperRun, SilentWindowAddsNothing) {
  SessionPtr s = open_session(model());
  sonaro_run_params p = params(SONARO_TIMESTAMPS_SEGMENT);
  sonaro_whisper_run_ext e = ext();
  // Log-probabilities are at most 0, so no attempt can reach 0.5.
  e.logprob_threshold = 0.5f;  // every attempt scores below it; the no-speech probability is high
  p.ext = &e;
  const RunOutcome o = run_whisper(s.get(), audio_2s(), &p);
  ASSERT_EQ(o.status, SONARO_OK);
  EXPECT_EQ(o.text, "");
  EXPECT_TRUE(o.segments.empty());
  // The silent window still leaves its record. It shows no fallback, because a window judged
  // silent is not retried despite its low score.
  ASSERT_EQ(o.infos.size(), 1u);
  EXPECT_TRUE(o.infos[0].no_speech);
  EXPECT_EQ(o.infos[0].fallbacks, 0);
}

// State for the abort callback. The session keeps only a pointer to it, so it must stay alive for
// as long as a run may call the check.
struct AbortWhen {
  sonaro_session *s;
  int32_t after_windows;  // -1: at once
  // Static, because the callback is a plain function that gets its state through the untyped
  // pointer. It asks for an abort once the session has recorded enough decoded windows; a negative
  // limit answers before the session is queried.
  static bool check(void *u) {
    auto *a = static_cast<AbortWhen *>(u);
    return a->after_windows < 0 || sonaro_get_whisper_decode_count(a->s) >= a->after_windows;
  }
};

TEST_F(WhisperRun, AbortKeepsFinishedWindows) {
  SessionPtr s = open_session(model());
  const sonaro_run_params p = params(SONARO_TIMESTAMPS_AUTO, SONARO_TASK_TRANSLATE);
  AbortWhen now{s.get(), -1};
  sonaro_set_abort_callback(s.get(), AbortWhen::check, &now);
  RunOutcome o = run_whisper(s.get(), audio_2s(), &p);
  EXPECT_EQ(o.status, SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  EXPECT_EQ(o.text, "");
  // Replaces the first callback on the same session, which also shows that an aborted session can
  // run again.
  AbortWhen later{s.get(), 1};
  sonaro_set_abort_callback(s.get(), AbortWhen::check, &later);
  o = run_whisper(s.get(), audio_2s(), &p);
  EXPECT_EQ(o.status, SONARO_ERR_ABORTED);
  // The window finished before the abort keeps its text, its two closed segments and its record,
  // although the status reports the abort.
  EXPECT_EQ(o.text, "five six seven eight");
  EXPECT_EQ(o.segments, (std::vector<Seg>{{"five six", 20, 4000}, {"seven", 4200, 10000}}));
  EXPECT_EQ(o.infos.size(), 1u);
}

TEST_F(WhisperRun, PromptsAndPrefix) {
  SessionPtr s = open_session(model());
  // Taken from the same description as the model, so the special ids match its vocabulary.
  const sonaro_token_id sop = tools::whisper_ids(scripted_desc()).startofprev;
  const sonaro_token_id eot = tools::whisper_ids(scripted_desc()).eot;
  std::vector<sonaro_token_id> long_prompt;
  for (int i = 0; i < 220; ++i) long_prompt.push_back(100 + i % 200);
  // The arrays are static so that lambdas without a capture can name them. The long prompt is a
  // local vector, and the lambda using it captures by reference.
  static const sonaro_token_id starts_with_sop[] = {sop, 100};
  static const sonaro_token_id special[] = {100, eot};
  static const sonaro_token_id negative[] = {100, -5};
  static const sonaro_token_id beyond[] = {100, 70000};
  static const char *const terms[] = {"hello", "world"};
  // The edit changes freshly defaulted parameters just before the run, so a case states only what
  // differs from a plain run.
  struct Case {
    const char *what;
    std::function<void(sonaro_run_params &, sonaro_whisper_run_ext &)> edit;
    sonaro_status status;
    std::string text;
  };
  // Accepted prompts leave the scripted text unchanged; only the transcript prefix shortens it,
  // since text supplied by the caller is not returned as recognised. The refusals cover prompt ids
  // that are not ordinary text, conflicting prompt sources, a missing prerequisite and non-finite
  // numbers.
  const Case cases[] = {
      {"initial prompt", [](sonaro_run_params &, sonaro_whisper_run_ext &e) { e.initial_prompt = " one two "; },
       SONARO_OK, "hello world"},
      {"prompt tokens, last B kept",
       [&](sonaro_run_params &, sonaro_whisper_run_ext &e) {
         e.prompt_tokens = long_prompt.data();
         e.n_prompt_tokens = long_prompt.size();
         // Of the 220 ids only the last 10 may go before the window.
         e.max_prompt_tokens = 10;
       },
       SONARO_OK, "hello world"},
      {"glossary and context", [&](sonaro_run_params &p, sonaro_whisper_run_ext &) {
         p.vocabulary = terms;
         p.n_vocabulary = 2;
         p.prompt = "one two";
       }, SONARO_OK, "hello world"},
      {"transcript prefix", [](sonaro_run_params &p, sonaro_whisper_run_ext &) { p.transcript_prefix = " hello"; },
       SONARO_OK, "world"},
      {"first entry is the start of previous text",
       [](sonaro_run_params &, sonaro_whisper_run_ext &e) {
         e.prompt_tokens = starts_with_sop;
         e.n_prompt_tokens = 2;
       },
       SONARO_ERR_INVALID_ARGUMENT, ""},
      {"a special id", [](sonaro_run_params &, sonaro_whisper_run_ext &e) {
         e.prompt_tokens = special;
         e.n_prompt_tokens = 2;
       }, SONARO_ERR_INVALID_ARGUMENT, ""},
      {"a negative id", [](sonaro_run_params &, sonaro_whisper_run_ext &e) {
         e.prompt_tokens = negative;
         e.n_prompt_tokens = 2;
       }, SONARO_ERR_INVALID_ARGUMENT, ""},
      {"an id beyond the vocabulary", [](sonaro_run_params &, sonaro_whisper_run_ext &e) {
         e.prompt_tokens = beyond;
         e.n_prompt_tokens = 2;
       }, SONARO_ERR_INVALID_ARGUMENT, ""},
      {"a special token in the initial prompt",
       [](sonaro_run_params &, sonaro_whisper_run_ext &e) { e.initial_prompt = "hi <|endoftext|>"; },
       SONARO_ERR_INVALID_ARGUMENT, ""},
      {"generic prompt with an extension prompt", [&](sonaro_run_params &p, sonaro_whisper_run_ext &e) {
         p.prompt = "one";
         e.initial_prompt = "two";
       }, SONARO_ERR_INVALID_ARGUMENT, ""},
      {"every window without conditioning",
       [](sonaro_run_params &, sonaro_whisper_run_ext &e) { e.prompt_condition = 1; }, SONARO_ERR_INVALID_ARGUMENT,
       ""},
      {"non-finite temperature",
       [](sonaro_run_params &, sonaro_whisper_run_ext &e) { e.temperature = std::numeric_limits<float>::quiet_NaN(); },
       SONARO_ERR_INVALID_ARGUMENT, ""},
      {"infinite threshold",
       [](sonaro_run_params &, sonaro_whisper_run_ext &e) {
         e.compression_ratio_threshold = std::numeric_limits<float>::infinity();
       },
       SONARO_ERR_INVALID_ARGUMENT, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt for each case, so an edit cannot leak into the next one.
    sonaro_run_params p = params(SONARO_TIMESTAMPS_NONE);
    sonaro_whisper_run_ext e = ext();
    c.edit(p, e);
    p.ext = &e;
    LogCapture log;
    const RunOutcome o = run_whisper(s.get(), audio_2s(), &p);
    EXPECT_EQ(o.status, c.status) << log.dump();
    if (c.status == SONARO_OK) {
      EXPECT_EQ(o.text, c.text);
    }
  }
}

TEST_F(WhisperRun, ConditionedPromptsFitTheContextOrFail) {
  // The history before a window keeps its last B ids and is never cut to fit: a prompt
  // of 430 ids before every window beside a growing history reaches the 448-token
  // context in the third window, and the run fails there.
  SessionPtr s = open_session(model());
  // A condition of 0 places the prompt before the first window only, and 1 places it before every
  // window. The last field counts the windows that finish, which for the failing case is the two
  // before the error.
  struct Case {
    int32_t condition, max_prompt, n_prompt;
    sonaro_status status;
    size_t windows;
  } cases[] = {
      {0, 0, 223, SONARO_OK, 3}, {1, 0, 223, SONARO_OK, 3}, {0, 430, 430, SONARO_OK, 3},
      {1, 430, 430, SONARO_ERR_INVALID_ARGUMENT, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.condition << " " << c.n_prompt);
    std::vector<sonaro_token_id> prompt;
    for (int i = 0; i < c.n_prompt; ++i) prompt.push_back(100 + i % 200);
    sonaro_run_params p = params(SONARO_TIMESTAMPS_AUTO, SONARO_TASK_TRANSLATE);
    sonaro_whisper_run_ext e = ext();
    e.prompt_tokens = prompt.data();
    e.n_prompt_tokens = prompt.size();
    e.max_prompt_tokens = c.max_prompt;
    e.prompt_condition = c.condition;
    e.condition_on_prev_tokens = true;
    p.ext = &e;
    LogCapture log;
    const RunOutcome o = run_whisper(s.get(), audio_2s(), &p);
    // The failing case has a prefix of 448 tokens in a context of 448: equality is already too
    // long, since no position would be left for decoding.
    ASSERT_EQ(o.status, c.status) << log.dump();
    EXPECT_EQ(o.infos.size(), c.windows);
    if (c.status == SONARO_OK) {
      EXPECT_EQ(o.segments.size(), 6u);
    } else {
      EXPECT_TRUE(log.contains("whisper run: prefix length 448 exceeds decoder context 448")) << log.dump();
      EXPECT_STREQ(sonaro_full_text(s.get()), "");  // the failed run has no result
    }
  }
  // A huge first-timestamp limit is clamped to the timestamps.
  sonaro_run_params p = params(SONARO_TIMESTAMPS_SEGMENT);
  sonaro_whisper_run_ext e = ext();
  // The limit has no effect once clamped, so the text equals that of an unrestricted segment run.
  e.max_initial_timestamp = 1e30f;
  p.ext = &e;
  EXPECT_EQ(run_whisper(s.get(), audio_2s(), &p).text, "one two three four");
}

TEST_F(WhisperRun, InvariantsAcrossThreadsRunsFlashAndPaths) {
  const sonaro_run_params p = params(SONARO_TIMESTAMPS_SEGMENT);
  SessionPtr base = open_session_threads(model(), 1);
  const RunOutcome ref = run_whisper(base.get(), audio_2s(), &p);
  ASSERT_EQ(ref.status, SONARO_OK);
  // Copies the encoder output out of the session, reading it through the backend instead of
  // dereferencing tensor memory. It needs a finished run, and the tensor must hold floats because
  // the buffer is sized by element count.
  auto enc_values = [](sonaro_session *s) {
    const auto &ws = *static_cast<const sonaro::whisper::WhisperSession *>(s);
    std::vector<float> v(static_cast<size_t>(ggml_nelements(ws.enc_out.tensor)));
    ggml_backend_tensor_get(ws.enc_out.tensor, v.data(), 0, v.size() * sizeof(float));
    return v;
  };
  // Taken now, because later runs on the same session write their own encoder output.
  const std::vector<float> enc_ref = enc_values(base.get());
  for (int32_t threads : {3, 8}) {
    SCOPED_TRACE(threads);
    SessionPtr s = open_session_threads(model(), threads);
    const RunOutcome o = run_whisper(s.get(), audio_2s(), &p);
    EXPECT_EQ(o.text, ref.text);
    EXPECT_EQ(o.segments, ref.segments);
    const std::vector<float> enc = enc_values(s.get());
    ASSERT_EQ(enc.size(), enc_ref.size());
    double worst = 0.0;
    for (size_t i = 0; i < enc.size(); ++i) worst = std::max(worst, std::fabs(double(enc[i]) - enc_ref[i]));
    // Encoder values may differ slightly between thread counts, hence the small tolerance, but
    // texts and segments must match exactly.
    EXPECT_LT(worst, 1e-4);
  }
  // A second run reuses the caches and gives the same result; a null extension equals
  // a defaulted one.
  const RunOutcome again = run_whisper(base.get(), audio_2s(), &p);
  EXPECT_EQ(again.raw_text, ref.raw_text);
  sonaro_run_params with_ext = p;
  sonaro_whisper_run_ext e = ext();
  with_ext.ext = &e;
  EXPECT_EQ(run_whisper(base.get(), audio_2s(), &with_ext).raw_text, ref.raw_text);
  // Seeded sampling repeats.
  e.temperature = 0.6f;
  e.seed = 42;
  // Compared only with its own repetition and not with the reference, since sampling at 0.6 may
  // legitimately pick other tokens.
  const std::string sampled = run_whisper(base.get(), audio_2s(), &with_ext).raw_text;
  EXPECT_EQ(run_whisper(base.get(), audio_2s(), &with_ext).raw_text, sampled);
  // Without flash attention.
  setenv("SONARO_NO_FLASH", "1", 1);
  // The variable is set only while this session opens, so the switch has to take effect at opening
  // and sessions opened later are not touched.
  SessionPtr no_flash = open_session(model());
  unsetenv("SONARO_NO_FLASH");
  EXPECT_EQ(run_whisper(no_flash.get(), audio_2s(), &p).raw_text, ref.raw_text);
  // The accelerator step graph and metal's window quantum, on the CPU backend.
  auto &plan = const_cast<sonaro::DevicePlan &>(static_cast<const sonaro::whisper::WhisperModel *>(model())->device_plan);
  // The plan belongs to the model that the whole suite shares, so the old value has to be put
  // back.
  const int32_t saved = plan.primary_kind;
  for (int32_t kind : {sonaro::kDeviceCuda, sonaro::kDeviceMetal}) {
    SCOPED_TRACE(kind);
    // Changed before the session opens, so that both its setup and its run see the new kind.
    plan.primary_kind = kind;
    SessionPtr s = open_session(model());
    EXPECT_EQ(run_whisper(s.get(), audio_2s(), &p).raw_text, ref.raw_text);
    sonaro_run_params none = params(SONARO_TIMESTAMPS_NONE);
    EXPECT_EQ(run_whisper(s.get(), audio_2s(), &none).text, "hello world");
  }
  // The loop uses only checks that carry on after a failure; one that returned early would skip
  // this line and leave the shared model altered.
  plan.primary_kind = saved;
}

TEST_F(WhisperRun, WindowLengthsAndRefusals) {
  SessionPtr s = open_session(model());
  const sonaro_run_params p = params(SONARO_TIMESTAMPS_NONE);
  // A view into the session's internals, reread after each run to see how many mel values it
  // holds.
  const auto &ws = *static_cast<const sonaro::whisper::WhisperSession *>(s.get());
  // 480000 samples is the short form; one more is the long form; both one window.
  for (size_t n : {size_t{480000}, size_t{480001}}) {
    SCOPED_TRACE(n);
    const std::vector<float> a = test_audio(static_cast<double>(n) / 16000.0);
    std::vector<float> exact(a.begin(), a.end());
    // Forces the exact sample count, whatever the conversion to seconds and back rounds to; a
    // single sample decides which form is taken.
    exact.resize(n, 0.0f);
    const RunOutcome o = run_whisper(s.get(), exact, &p);
    ASSERT_EQ(o.status, SONARO_OK);
    // 3000 frames of 80 mels in both forms: the one extra sample adds no frame.
    EXPECT_EQ(ws.mel.size(), 3000u * 80u);
    EXPECT_EQ(o.infos.size(), 1u);
  }
  // 31 s: a second window of the remaining 100 frames.
  const RunOutcome two = run_whisper(s.get(), test_audio(31.0), &p);
  ASSERT_EQ(two.status, SONARO_OK);
  ASSERT_EQ(two.infos.size(), 2u);
  EXPECT_EQ(two.infos[1].t0_ms, 30000);
  // The texts of the two windows are joined with one space.
  EXPECT_EQ(two.text, "hello world hello world");
  sonaro_run_params words = p;
  words.timestamps = SONARO_TIMESTAMPS_WORD;
  EXPECT_EQ(run_whisper(s.get(), audio_2s(), &words).status, SONARO_ERR_UNSUPPORTED_TIMESTAMPS);
}

TEST(WhisperRunEnglish, OnlyEnglishAndNoTranslation) {
  TempDir dir;
  tools::WhisperDesc d = scripted_desc();
  d.english_only = true;
  // The English-only model is described without a language token after the start token, and its
  // runs must work without one.
  d.sot_language.clear();
  ModelPtr m;
  ASSERT_EQ(load_whisper(dir, tools::build_whisper(d), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.timestamps = SONARO_TIMESTAMPS_NONE;
  EXPECT_EQ(run_whisper(s.get(), audio_2s(), &p).text, "hello world");
  LogCapture log;
  p.language = "de";
  // A language other than English is an invalid argument here, whereas the multilingual model
  // above calls a language it lacks unsupported.
  EXPECT_EQ(run_whisper(s.get(), audio_2s(), &p).status, SONARO_ERR_INVALID_ARGUMENT);
  // Back to a valid language, so that the refusal below can only come from the task.
  p.language = "en";
  p.task = SONARO_TASK_TRANSLATE;
  EXPECT_NE(run_whisper(s.get(), audio_2s(), &p).status, SONARO_OK);
}

// The release turbo model's structure at small widths: 128 mels, the 100-language
// table, the full vocabulary (51866 ids), 20 heads in encoder and decoder, four
// decoder layers and Q8_0 matrices. Every run reaches its decode record, with the
// language given or detected and with timestamps, on the session's own pool of the
// asked thread count.
TEST(WhisperRunReleaseStructure, TurboLayoutRunsEveryPath) {
  TempDir dir;
  tools::WhisperDesc d = scripted_desc();
  d.text_pieces = 0;
  d.n_mels = 128;
  d.n_table_languages = 100;
  // Has to divide evenly among the 20 heads: 160 / 20 gives 8 values a head.
  d.enc_d = 160;
  d.enc_heads = 20;
  d.dec_heads = 20;
  d.dec_layers = 4;
  d.matrix_type = GGML_TYPE_Q8_0;
  d.conv_type = GGML_TYPE_F16;
  ModelPtr m;
  ASSERT_EQ(load_whisper(dir, tools::build_whisper(d), m), SONARO_OK);
  EXPECT_EQ(tools::whisper_ids(d).vocab, 51866);
  struct Case {
    const char *what, *language;
    int32_t timestamps;
    std::string text, detected;
  };
  const Case cases[] = {
      {"language given", "en", SONARO_TIMESTAMPS_NONE, "hello world", ""},
      {"language detected", nullptr, SONARO_TIMESTAMPS_NONE, "hello world", "ro"},
      {"segment timestamps", "en", SONARO_TIMESTAMPS_SEGMENT, "one two three four", ""},
  };
  // Counted before the session opens, so that its worker threads show up as the difference.
  const size_t threads_before = process_thread_count();
  SessionPtr s = open_session_threads(m.get(), 4);
  ASSERT_NE(s, nullptr);
  // Each check names its case itself: a scoped trace would start GoogleTest's own
  // watcher thread on Windows, which the thread count would see.
  for (const Case &c : cases) {
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.timestamps = c.timestamps;
    p.language = c.language;
    const RunOutcome o = run_whisper(s.get(), audio_2s(), &p);
    ASSERT_EQ(o.status, SONARO_OK) << c.what;
    EXPECT_EQ(o.text, c.text) << c.what;
    EXPECT_EQ(o.language, c.detected) << c.what;
    EXPECT_EQ(o.infos.size(), 1u) << c.what;
    // Four threads are the calling one plus three workers. The count is checked after each run, so
    // threads left behind by a run, or a second pool, would be noticed.
    EXPECT_EQ(process_thread_count(), threads_before + 3)
        << c.what << ": the caller and three workers of the session's pool";
  }
}

}  // namespace
}  // namespace parlivo::test
