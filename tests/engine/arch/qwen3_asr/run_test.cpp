// qwen3_asr runs on the scripted model: exact texts chosen by the audio and the
// prompt, the language taken from the output or given as a hint, the stop rules
// (end of text, budget, repetition guard, abort), contexts too small for the input,
// thread counts, session reuse, and batches against single runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "arch/qwen3_asr/model.h"
#include "arch/qwen3_asr/session.h"
#include "core/handles.h"
#include "model_writer/qwen3_file.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

// What a run leaves behind, compared as a whole. `raw` is the decoded output with its language
// header and `text` is what follows the header: "language English<asr_text>Hello world." gives the
// text "Hello world." and the language "en".
struct Outcome {
  sonaro_status status;
  std::string text, raw, language;
  bool operator==(const Outcome &o) const {
    return status == o.status && text == o.text && raw == o.raw && language == o.language;
  }
};

// Lets gtest print both outcomes when a comparison fails, instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  return os << "{" << o.status << ", \"" << o.text << "\", \"" << o.raw << "\", " << o.language << "}";
}

// One scripted model is written and loaded once for the whole suite and shared by its tests; each
// test opens its own sessions. Those sessions are locals of the test bodies, so they are gone
// before the model is deleted.
class Qwen3Run : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    tools::Qwen3Desc d;
    d.scripted = true;
    // Extra vocabulary entries, so that the tests have words to pass as terms and context besides
    // those that select a script.
    d.extra_pieces = {"Zeta", " Omega"};
    const auto path = *dir_ / "scripted.gguf";
    tools::build_qwen3(d).write(path);
    model_ = new ModelPtr;
    ASSERT_EQ(load_model_file(path, *model_), SONARO_OK);
  }
  static void TearDownTestSuite() {
    // The model goes first, while the directory with the file it was loaded from still exists.
    delete model_;
    delete dir_;
  }
  static sonaro_model *model() { return model_->get(); }

  // Fills in pointers only and copies no text: the term vector, its strings and the prompt must
  // stay alive and unchanged until the run returns. A null language leaves the model to name the
  // language itself.
  static sonaro_run_params params(const char *language = nullptr, std::vector<const char *> *terms = nullptr,
                                  const char *prompt = nullptr) {
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.language = language;
    if (terms) {
      p.vocabulary = terms->data();
      p.n_vocabulary = static_cast<int32_t>(terms->size());
    }
    p.prompt = prompt;
    return p;
  }
  // Reads the session's fields whatever the status, because truncated and repetitive runs also
  // leave a text that the tests compare.
  static Outcome run(sonaro_session *s, const std::vector<float> &pcm, const sonaro_run_params *p) {
    Outcome o{sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), p), {}, {}, {}};
    // The raw text is read from the architecture's own session type. The cast is unchecked and
    // holds only for sessions opened on a qwen3_asr model.
    auto *q = static_cast<sonaro::qwen3_asr::QwenAsrSession *>(s);
    o.text = q->text;
    o.raw = q->raw_text;
    o.language = q->language;
    return o;
  }

  static TempDir *dir_;
  static ModelPtr *model_;
};
TempDir *Qwen3Run::dir_ = nullptr;
ModelPtr *Qwen3Run::model_ = nullptr;

// 126 pieces numbered modulo 65: c0 to c64 once, then c0 to c60 again, since i = 65 gives c0 and i
// = 125 gives c60. That is 185 + 173 = 358 characters.
const std::string kCount = [] {
  std::string s;
  for (int i = 0; i < 126; ++i) s += "c" + std::to_string(i % 65);
  return s;
}();

TEST_F(Qwen3Run, ScriptedTextsFollowTheAudioAndThePrompt) {
  // All cases share one session, so a text, language or vocabulary left over from the previous
  // case would show up as a wrong outcome.
  SessionPtr s = open_session(model());
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = test_audio(1.0);
  const struct {
    const char *name;
    const char *language;
    std::vector<const char *> terms;
    const char *prompt;
    // The language is filled only from the output's header. With a hint the script writes no
    // header and the field stays empty, and an unknown name such as Klingon still has its header
    // stripped but yields no code.
    Outcome want;
  } cases[] = {
      {"language found", nullptr, {}, nullptr,
       {SONARO_OK, "Hello world.", "language English<asr_text>Hello world.", "en"}},
      {"unknown language name", nullptr, {"klingon"}, nullptr,
       {SONARO_OK, "Hello world.", "language Klingon<asr_text>Hello world.", ""}},
      {"no marker", nullptr, {"Zeta", "bare"}, "Omega", {SONARO_OK, "Just text", "Just text", ""}},
      {"a selector in the context", nullptr, {}, "bare", {SONARO_OK, "Just text", "Just text", ""}},
      {"language hint", "en", {}, nullptr, {SONARO_OK, "Hello world.", "Hello world.", ""}},
      {"end of text first", nullptr, {"silent"}, nullptr, {SONARO_OK, "", "", ""}},
      {"budget stop with the periodic tail trimmed", nullptr, {"count"}, nullptr,
       {SONARO_ERR_OUTPUT_TRUNCATED, kCount, kCount, ""}},
      {"repetition guard", nullptr, {"loop"}, nullptr,
       {SONARO_ERR_OUTPUT_REPETITION, " La da", " La da", ""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A named copy, because the parameters keep a pointer into the vector and the table itself is
    // const.
    std::vector<const char *> terms = c.terms;
    const sonaro_run_params p = params(c.language, &terms, c.prompt);
    EXPECT_EQ(run(s.get(), pcm, &p), c.want);
  }
  const sonaro_run_params unknown = params("xx");
  // Only the status is compared here; what the refused run leaves in the text fields is not part
  // of the check.
  EXPECT_EQ(run(s.get(), pcm, &unknown).status, SONARO_ERR_UNSUPPORTED_LANGUAGE);
}

// The output budget is 12 tokens per second of audio at 80 ms an audio token (hop 160,
// 8 frames a token), also when the chunk window makes 13 rows of 100 frames: with a
// window of 50 and 268 audio tokens the counting script stops at 257 tokens (not at the
// floor of 256, where 268 rows of 1300 / 13 ms would put it).
TEST(Qwen3RunBudget, TwelveTokensPerSecondOfAudioTokens) {
  TempDir dir;
  tools::Qwen3Desc d;
  d.scripted = true;
  tools::FileDesc f = tools::build_qwen3(d);
  // Set after the build, so the scripted weights are unchanged and only the chunking differs: 100
  // mel frames a chunk.
  f.set("stt.qwen3_asr.encoder.n_window", 50u);
  f.write(dir / "window50.gguf");
  ModelPtr m;
  ASSERT_EQ(load_model_file(dir / "window50.gguf", m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  const char *terms[] = {"count"};
  p.vocabulary = terms;
  p.n_vocabulary = 1;
  // The length is chosen to land just above the floor: 267 audio tokens would give 267 * 96 / 100
  // = 256, the floor itself, and 268 is the first count that gives 257. Shorter audio could not
  // tell the two rules apart.
  const std::vector<float> pcm = test_audio(20.6);  // 2061 frames: 20 chunks of 13 rows and one of 8
  LogCapture log;
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), SONARO_ERR_OUTPUT_TRUNCATED);
  const auto *q = static_cast<const sonaro::qwen3_asr::QwenAsrSession *>(s.get());
  const auto *qm = static_cast<const sonaro::qwen3_asr::QwenAsrModel *>(m.get());
  // The session keeps the audio rows after the run as one flat array, so dividing by the row width
  // gives the number of audio tokens actually used.
  const int64_t T = static_cast<int64_t>(q->audio_embeds.size()) / qm->hparams.output_dim;
  ASSERT_EQ(T, 268);
  // Integer division rounds down: 268 * 96 = 25728, which gives 257.
  const int64_t budget = T * 96 / 100;  // T x 80 / 1000 x 12
  ASSERT_EQ(budget, 257);
  EXPECT_TRUE(log.contains("qwen3_asr run: output truncated at " + std::to_string(budget) + " tokens")) << log.dump();
}

TEST_F(Qwen3Run, VocabularyAndContextAreCutToTheBudget) {
  // A context of 320 tokens leaves room for the audio and the output only when its
  // head is dropped; the terms go first.
  SessionPtr s = open_session(model(), 400);
  ASSERT_NE(s, nullptr);
  std::string context;
  // With 13 audio rows and 256 output tokens taken out of 400 positions, 131 are left for the
  // whole prompt. The 160 words exceed that even at one token each, so something has to be cut.
  for (int i = 0; i < 160; ++i) context += " Omega";
  std::vector<const char *> terms = {"Zeta", "Zeta", "Zeta"};
  const sonaro_run_params p = params(nullptr, &terms, context.c_str());
  LogCapture log;
  const Outcome o = run(s.get(), test_audio(1.0), &p);
  EXPECT_EQ(o.status, SONARO_OK);
  // The usual text shows that the prompt was still well formed after the cut; the log lines below
  // show that a cut took place.
  EXPECT_EQ(o.text, "Hello world.");
  EXPECT_TRUE(log.contains("qwen3_asr run: ")) << log.dump();
  EXPECT_TRUE(log.contains("(prompt budget:")) << log.dump();
}

TEST_F(Qwen3Run, AbortStopsBeforeAnyWorkAndInputTooLongIsRefused) {
  SessionPtr s = open_session(model());
  // The callback asks for an abort at its very first poll.
  sonaro_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
  EXPECT_EQ(run(s.get(), test_audio(0.5), nullptr).status, SONARO_ERR_ABORTED);
  // No time was booked for the mel front end, so the first poll comes before any feature work.
  EXPECT_EQ(s->mel_us, 0);
  // 300 positions cannot hold 1 s of audio (13 rows), the prompt and 256 output tokens.
  SessionPtr small = open_session(model(), 280);
  LogCapture log;
  // The 13 audio rows and 256 output tokens take 269 of the 280 positions, and the remaining 11
  // cannot hold the prompt.
  EXPECT_EQ(run(small.get(), test_audio(1.0), nullptr).status, SONARO_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains("leave no room for output within the 280-token context")) << log.dump();
}

// The expected outcomes come from new sessions that have run nothing else. Each thread count then
// runs both inputs on a single session, so neither the thread count nor the earlier run may change
// a result.
TEST_F(Qwen3Run, ThreadsAndSessionReuseGiveTheSameResults) {
  const std::vector<float> long_pcm = test_audio(2.0), short_pcm = test_audio(0.7);
  std::vector<const char *> terms = {"bare"};
  const sonaro_run_params p = params(nullptr, &terms);
  SessionPtr fresh = open_session(model());
  const Outcome want_long = run(fresh.get(), long_pcm, &p);
  // A second new session, so that the short reference does not itself depend on the long run.
  fresh = open_session(model());
  const Outcome want_short = run(fresh.get(), short_pcm, nullptr);
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    sonaro_session_params sp;
    sonaro_session_params_default(&sp);
    sp.n_threads = threads;
    sonaro_session *raw = nullptr;
    ASSERT_EQ(sonaro_session_init(model(), &sp, &raw), SONARO_OK);
    // Takes ownership at once, so the session is released even if a later check fails.
    SessionPtr s(raw);
    EXPECT_EQ(run(s.get(), long_pcm, &p), want_long);
    // The order matters: longer audio with the "bare" term runs first, so stale audio rows or a
    // vocabulary carried over would change this shorter run, which has no parameters.
    EXPECT_EQ(run(s.get(), short_pcm, nullptr), want_short);
  }
}

TEST_F(Qwen3Run, BatchEqualsSingleRunsWhateverTheCompanions) {
  const std::vector<std::vector<float>> audio = {test_audio(1.0), test_audio(2.5, 3), test_audio(0.4, 5),
                                                 test_audio(1.7, 9)};
  const struct {
    const char *name;
    // Indices into `audio`; the order and the neighbours vary so that a result can be shown to
    // depend on its own utterance alone.
    std::vector<int> pick;
    const char *term;
  } cases[] = {
      {"one utterance, through the serial path", {2}, nullptr},
      {"two", {0, 1}, nullptr},
      {"four, reordered", {3, 0, 2, 1}, nullptr},
      {"no marker", {2, 3}, "bare"},
      {"end of text first", {1, 0}, "silent"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char *> terms;
    if (c.term) terms.push_back(c.term);
    const sonaro_run_params p = params(nullptr, &terms);
    std::vector<Outcome> singles;
    SessionPtr one = open_session(model());
    // The reference outcomes use the same parameters, one utterance at a time, in the order of the
    // batch.
    for (int i : c.pick) singles.push_back(run(one.get(), audio[size_t(i)], &p));
    SessionPtr s = open_session(model());
    std::vector<const float *> pcm;
    std::vector<int> counts;
    // The two arrays run in parallel and hold borrowed pointers, so `audio` must outlive the batch
    // call.
    for (int i : c.pick) {
      pcm.push_back(audio[size_t(i)].data());
      counts.push_back(static_cast<int>(audio[size_t(i)].size()));
    }
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm.data(), counts.data(), static_cast<int>(pcm.size()), &p), SONARO_OK);
    ASSERT_EQ(s->batch_results.size(), c.pick.size());
    for (size_t k = 0; k < c.pick.size(); ++k) {
      const auto &r = s->batch_results[k];
      // Results come back in input order, so index k is compared with the k-th single run.
      EXPECT_EQ((Outcome{static_cast<sonaro_status>(r.status), r.text, r.raw_text, r.language}), singles[k]) << k;
      ASSERT_EQ(r.segments.size(), 1u);
      // The single segment ends at the input's own length, not at that of the longest companion:
      // 40000 samples at 16 kHz give 2500 ms. The widening cast comes before the multiplication so
      // that it cannot overflow an int.
      EXPECT_EQ(r.segments[0].t1_ms, static_cast<int64_t>(counts[k]) * 1000 / 16000);
    }
  }
}

TEST_F(Qwen3Run, BatchKeepsInvalidUtterancesApartAndRefusesAnUnknownHint) {
  const std::vector<float> a = test_audio(1.0);
  // The null entry sits in the middle, so the checks below also show that the utterance after it
  // keeps its index and its result.
  const float *pcm[] = {a.data(), nullptr, a.data()};
  const int counts[] = {static_cast<int>(a.size()), 0, static_cast<int>(a.size())};
  SessionPtr s = open_session(model());
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, counts, 3, nullptr), SONARO_OK);
  ASSERT_EQ(s->batch_results.size(), 3u);
  EXPECT_EQ(s->batch_results[0].text, "Hello world.");
  EXPECT_EQ(s->batch_results[1].status, SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s->batch_results[2].language, "en");
  const sonaro_run_params p = params("xx");
  // The hint applies to the whole batch, so an unknown one fails the call itself rather than
  // marking single utterances.
  EXPECT_EQ(sonaro_run_batch(s.get(), pcm, counts, 3, &p), SONARO_ERR_UNSUPPORTED_LANGUAGE);
}

// A batch of `audio` on `s`, each result as an outcome (empty when the batch failed).
std::vector<Outcome> batch(sonaro_session *s, const std::vector<std::vector<float>> &audio, const sonaro_run_params *p,
                           sonaro_status *status = nullptr) {
  std::vector<const float *> pcm;
  std::vector<int> counts;
  for (const auto &a : audio) {
    pcm.push_back(a.data());
    counts.push_back(static_cast<int>(a.size()));
  }
  const sonaro_status st = sonaro_run_batch(s, pcm.data(), counts.data(), static_cast<int>(pcm.size()), p);
  if (status) *status = st;
  std::vector<Outcome> out;
  // The call's status is separate from those of the utterances: a truncated utterance keeps its
  // own status while the call still returns SONARO_OK. Only a failure of the whole call gives the
  // empty vector.
  if (st != SONARO_OK) return out;
  for (const auto &r : s->batch_results)
    out.push_back({static_cast<sonaro_status>(r.status), r.text, r.raw_text, r.language});
  return out;
}

// Sets a process-wide variable to "1" for the scope. It stores the name's pointer for the
// destructor, so the string must outlive the object; the tests pass literals.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char *name) : name_(name) { setenv(name, "1", 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char *name_;
};

// Each condition must give the outcomes of ordinary single runs, so leaving the batched path may
// change the speed but not the texts.
TEST_F(Qwen3Run, NoFlashDumpingAndAContextThatDoesNotFitTakeTheSerialPathWithTheSameTexts) {
  const std::vector<std::vector<float>> audio = {test_audio(1.0), test_audio(2.5, 3)};
  std::string long_context;
  for (int i = 0; i < 160; ++i) long_context += " Omega";
  std::vector<const char *> none;
  const struct {
    const char *name;
    int32_t n_ctx;
    const char *context;
    bool no_flash, dumping;
  } cases[] = {
      {"SONARO_NO_FLASH", 0, nullptr, true, false},
      {"dumping on", 0, nullptr, false, true},
      // The context, cut for the shortest utterance, leaves no room for the longest.
      {"context prompt does not fit", 400, long_context.c_str(), false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const sonaro_run_params p = params(nullptr, &none, c.context);
    std::vector<Outcome> singles;
    SessionPtr one = open_session(model(), c.n_ctx);
    // Taken before either switch is set, so the reference outcomes come from runs with flash
    // attention allowed and dumping off.
    for (const auto &a : audio) singles.push_back(run(one.get(), a, &p));
    // Declared before the dump switch, so it is destroyed after it and the directory outlasts the
    // dumping.
    TempDir dumps;
    std::optional<ScopedEnv> no_flash;
    if (c.no_flash) no_flash.emplace("SONARO_NO_FLASH");
    std::optional<DumpSwitch> dumping;
    if (c.dumping) dumping.emplace(dumps.path().string());
    // Opened only after the switches are in place, so they hold both when the session is set up
    // and when it runs.
    SessionPtr s = open_session(model(), c.n_ctx);
    LogCapture log;
    EXPECT_EQ(batch(s.get(), audio, &p), singles);
    // The serial path runs each utterance as a single run.
    EXPECT_TRUE(log.contains("qwen3_asr run") || c.context == nullptr) << log.dump();
    if (c.dumping) {
      bool dumped = false;
      // The dump's place below the directory is not assumed: the search is recursive and matches
      // part of the file name.
      for (const auto &e : std::filesystem::recursive_directory_iterator(dumps.path()))
        dumped = dumped || e.path().filename().string().find("dec.logits_raw") != std::string::npos;
      EXPECT_TRUE(dumped) << log.dump();
    }
  }
}

TEST_F(Qwen3Run, TheBatchPollsTheAbortAtEveryStep) {
  const std::vector<std::vector<float>> audio = {test_audio(1.0), test_audio(0.6, 3)};
  std::vector<const char *> terms = {"count"};
  const sonaro_run_params p = params(nullptr, &terms);
  struct Polls {
    // `seen` counts from 1, so the default of -1 never matches and such a callback only counts.
    int seen = 0, abort_at = -1;
  };
  auto poll = [](void *data) {
    auto *x = static_cast<Polls *>(data);
    // True at exactly one poll. Any later poll would return false but still raise the counter,
    // which is how the check at the end of the loop notices work that goes on after an abort.
    return ++x->seen == x->abort_at;
  };
  // Without an abort the count script decodes to the budget, one poll per step at least.
  Polls counted;
  SessionPtr s = open_session(model());
  sonaro_set_abort_callback(s.get(), poll, &counted);
  const std::vector<Outcome> full = batch(s.get(), audio, &p);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].status, SONARO_ERR_OUTPUT_TRUNCATED);
  // A loose lower bound: 358 / 4 = 89 polls, fewer than the 126 pieces in the expected text.
  EXPECT_GE(counted.seen, static_cast<int>(kCount.size() / 4));
  // The first two polls, one halfway and the very last. This relies on a repeated batch polling as
  // often as the counted one, otherwise the last position would not be reached.
  for (int at : {1, 2, counted.seen / 2, counted.seen}) {
    SCOPED_TRACE(at);
    Polls x;
    x.abort_at = at;
    // The session now points at a local of this iteration, so the callback has to be set again
    // before every batch.
    sonaro_set_abort_callback(s.get(), poll, &x);
    sonaro_status st = SONARO_OK;
    batch(s.get(), audio, &p, &st);
    EXPECT_EQ(st, SONARO_ERR_ABORTED);
    EXPECT_EQ(x.seen, at);  // nothing polls, nothing runs, after the abort
  }
}

TEST_F(Qwen3Run, ThePerfLineTimesTheEncoderParts) {
  // Set before the session opens and kept through the run, so the perf line is switched on at
  // whichever point the variable is read.
  ScopedEnv perf("SONARO_PERF_DEBUG");
  SessionPtr s = open_session(model());
  LogCapture log;
  ASSERT_EQ(run(s.get(), test_audio(1.0), nullptr).status, SONARO_OK);
  ASSERT_TRUE(log.contains("qwen3_asr perf breakdown")) << log.dump();
  // The string repeats the perf line's column spacing exactly. Keep the two in step, because a
  // check that a text is absent also passes when only the spacing has changed.
  EXPECT_FALSE(log.contains("enc_build            0.00 ms")) << log.dump();
}

}  // namespace
}  // namespace parlivo::test
