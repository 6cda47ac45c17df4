// voxtral runs on the scripted model: exact texts for transcription (with and without a
// language tag), translation, instructions (an empty one too), the stop rules (end of
// text, budget, repetition guard, abort at start, per window and per step), the
// context check, chunked prefill, an answer that outgrows its step window and the
// cache, thread counts, session reuse, and batches (batched or serial) against single
// runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/voxtral/model.h"
#include "arch/voxtral/session.h"
#include "core/handles.h"
#include "model_writer/voxtral_file.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

using sonaro::voxtral::VoxtralSession;

struct Outcome {
  int32_t status;
  std::string text, raw;
  int64_t end_ms = -1;
  bool operator==(const Outcome &o) const {
    return status == o.status && text == o.text && raw == o.raw && end_ms == o.end_ms;
  }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  return os << "{" << o.status << ", \"" << o.text << "\", \"" << o.raw << "\", " << o.end_ms << " ms}";
}

Outcome outcome(int32_t status, const std::string &text, const std::string &raw,
                const std::vector<sonaro::ResultSegment> &segs) {
  Outcome o{status, text, raw};
  if (segs.size() == 1 && segs[0].t0_ms == 0) o.end_ms = segs[0].t1_ms;
  return o;
}

struct ScopedEnv {
  const char *name;
  ScopedEnv(const char *n, const char *v) : name(n) { setenv(n, v, 1); }
  ~ScopedEnv() { unsetenv(name); }
};

struct Ask {
  int32_t task = SONARO_TASK_TRANSCRIBE;
  const char *language = nullptr, *target = nullptr, *prompt = nullptr;
};

sonaro_run_params params(const Ask &a) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.task = a.task;
  p.language = a.language;
  p.target_language = a.target;
  p.prompt = a.prompt;
  return p;
}

const std::string kCount = [] {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "c" + std::to_string(i);
  return s;
}();

class VoxtralRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    tools::VoxtralDesc d;
    d.scripted = true;
    const auto path = *dir_ / "scripted.gguf";
    tools::build_voxtral(d).write(path);
    model_ = new ModelPtr;
    ASSERT_EQ(load_model_file(path, *model_), SONARO_OK);
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }
  static sonaro_model *model() { return model_->get(); }

  static Outcome run(sonaro_session *s, const std::vector<float> &pcm, const Ask &a) {
    const sonaro_run_params p = params(a);
    const sonaro_status st = sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
    auto *v = static_cast<VoxtralSession *>(s);
    return outcome(st, v->text, v->raw_text, v->segments);
  }
  static std::vector<Outcome> batch(sonaro_session *s, const std::vector<std::vector<float>> &pcm, const Ask &a,
                                    sonaro_status *status) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto &x : pcm) {
      ptrs.push_back(x.empty() ? nullptr : x.data());
      counts.push_back(static_cast<int>(x.size()));
    }
    const sonaro_run_params p = params(a);
    *status = sonaro_run_batch(s, ptrs.data(), counts.data(), static_cast<int>(pcm.size()), &p);
    std::vector<Outcome> out;
    for (const auto &r : static_cast<VoxtralSession *>(s)->batch_results)
      out.push_back(outcome(r.status, r.text, r.raw_text, r.segments));
    return out;
  }

  static TempDir *dir_;
  static ModelPtr *model_;
};
TempDir *VoxtralRun::dir_ = nullptr;
ModelPtr *VoxtralRun::model_ = nullptr;

TEST_F(VoxtralRun, TextsFollowTheTaskTheLanguageAndTheInstruction) {
  const std::vector<float> pcm = test_audio(1.0);  // 2.5 windows: 3 windows, 15 audio tokens
  const struct {
    const char *name;
    Ask ask;
    int32_t status;
    std::string text;
  } cases[] = {
      // First: the run's option check refuses it before the previous result is cleared.
      {"a control token in the instruction", {SONARO_TASK_INSTRUCT, nullptr, nullptr, "say [TRANSCRIBE] now"},
       SONARO_ERR_INVALID_ARGUMENT, ""},
      {"transcription", {}, SONARO_OK, "hello world"},
      {"with a language tag", {SONARO_TASK_TRANSCRIBE, "fr"}, SONARO_OK, "bonjour le monde"},
      {"translation to a table name", {SONARO_TASK_TRANSLATE, nullptr, "de"}, SONARO_OK, "hallo welt"},
      {"translation to an unknown code", {SONARO_TASK_TRANSLATE, nullptr, "sv"}, SONARO_OK, "hej du"},
      {"translation without a target", {SONARO_TASK_TRANSLATE}, SONARO_OK, "hi there"},
      {"an instruction", {SONARO_TASK_INSTRUCT, nullptr, nullptr, "Summarize this"}, SONARO_OK, "short summary"},
      {"end of text first", {SONARO_TASK_TRANSCRIBE, "silent"}, SONARO_OK, ""},
      {"the budget", {SONARO_TASK_TRANSCRIBE, "count"}, SONARO_ERR_OUTPUT_TRUNCATED, ""},
      {"the repetition guard", {SONARO_TASK_TRANSCRIBE, "loop"}, SONARO_ERR_OUTPUT_REPETITION, "La da"},
  };
  SessionPtr s = open_session(model());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const Outcome o = run(s.get(), pcm, c.ask);
    EXPECT_EQ(o.status, c.status) << log.dump();
    if (c.status == SONARO_ERR_OUTPUT_TRUNCATED) {
      // 448 tokens of the 200-token cycle, with the warning.
      EXPECT_EQ(o.text.substr(0, kCount.size()), kCount);
      EXPECT_TRUE(log.contains("output truncated at 448 tokens")) << log.dump();
    } else if (c.status != SONARO_ERR_INVALID_ARGUMENT) {
      EXPECT_EQ(o.text, c.text);
      EXPECT_EQ(o.end_ms, 1000);
    } else {
      EXPECT_TRUE(o.text.empty());
    }
  }
  // A language tag spelling a control piece is encoded as ordinary text, not refused.
  EXPECT_NE(run(s.get(), pcm, {SONARO_TASK_TRANSCRIBE, "[INST]"}).status, SONARO_ERR_INVALID_ARGUMENT);
  // The engine refuses an empty instruction; past its checks, an empty one keeps the
  // instruction layout and no prompt text at all is a transcription.
  EXPECT_EQ(run(s.get(), pcm, {SONARO_TASK_INSTRUCT, nullptr, nullptr, ""}).status, SONARO_ERR_INVALID_ARGUMENT);
  const struct {
    const char *prompt;
    const char *text;
  } direct[] = {{"", "nothing asked"}, {nullptr, "hello world"}};
  for (const auto &c : direct) {
    SCOPED_TRACE(c.text);
    const sonaro_run_params p = params({SONARO_TASK_INSTRUCT, nullptr, nullptr, c.prompt});
    EXPECT_EQ(sonaro::voxtral::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), SONARO_OK);
    EXPECT_EQ(static_cast<VoxtralSession *>(s.get())->text, c.text);
  }
  // Every window gives its 5 audio rows.
  const auto *m = static_cast<const sonaro::voxtral::VoxtralModel *>(model());
  EXPECT_EQ(static_cast<VoxtralSession *>(s.get())->audio_embeds.size(), size_t(3 * 5) * m->hparams.hidden_size);
}

TEST_F(VoxtralRun, AbortAndContextLimits) {
  const std::vector<float> pcm = test_audio(1.0);
  // Stopped at the start, at the second window, and at the fourth step: 13, no text.
  for (int allowed : {0, 2, 3 + 4}) {
    SCOPED_TRACE(allowed);
    SessionPtr s = open_session(model());
    int calls = 0;
    struct Limit {
      int *calls, allowed;
    } limit{&calls, allowed};
    sonaro_set_abort_callback(
        s.get(),
        [](void *u) {
          auto *l = static_cast<Limit *>(u);
          return ++*l->calls > l->allowed;
        },
        &limit);
    EXPECT_EQ(run(s.get(), pcm, {SONARO_TASK_TRANSCRIBE, "count"}).status, SONARO_ERR_ABORTED);
    EXPECT_TRUE(static_cast<VoxtralSession *>(s.get())->text.empty());
  }
  // The prompt is 3 + 15 + 2 tokens: a context of 20 + 448 runs, one less is refused.
  for (const auto &[n_ctx, status] : {std::pair<int32_t, int32_t>{468, SONARO_OK}, {467, SONARO_ERR_AUDIO_TOO_LONG}}) {
    SCOPED_TRACE(n_ctx);
    SessionPtr s = open_session(model(), n_ctx);
    LogCapture log;
    EXPECT_EQ(run(s.get(), pcm, {}).status, status);
    if (status != SONARO_OK) {
      EXPECT_TRUE(log.contains("need 468 incl. generation reserve")) << log.dump();
    }
  }
  SessionPtr s = open_session(model());
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), 0, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_run(s.get(), nullptr, 10, nullptr), SONARO_ERR_INVALID_ARGUMENT);
}

TEST_F(VoxtralRun, ChunkedPrefillThreadsAndReuseChangeNothing) {
  const std::vector<float> pcm = test_audio(1.0), shorter = test_audio(0.3);
  const Ask asks[] = {{}, {SONARO_TASK_TRANSCRIBE, "fr"}, {SONARO_TASK_TRANSLATE, nullptr, "de"}};
  SessionPtr fresh = open_session(model());
  std::vector<Outcome> want;
  for (const Ask &a : asks) want.push_back(run(fresh.get(), pcm, a));
  // Chunks of 2 split the prefix; 5 and 7 start and end inside the audio block (rows
  // 3 .. 17) and cross its edges; 16 holds the whole audio and part of the suffix.
  for (const char *chunk : {"2", "5", "7", "16"}) {
    SCOPED_TRACE(chunk);
    ScopedEnv env("SONARO_PREFILL_CHUNK", chunk);
    SessionPtr s = open_session(model());
    LogCapture log;
    for (size_t i = 0; i < std::size(asks); ++i) EXPECT_EQ(run(s.get(), pcm, asks[i]), want[i]);
    EXPECT_TRUE(log.contains("voxtral prefill:")) << log.dump();
  }
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    SessionPtr s = open_session_with_threads(model(), threads);
    const Outcome first_short = run(s.get(), shorter, asks[0]);
    for (size_t i = 0; i < std::size(asks); ++i) EXPECT_EQ(run(s.get(), pcm, asks[i]), want[i]);
    EXPECT_EQ(run(s.get(), shorter, asks[0]), first_short);
  }
}

TEST_F(VoxtralRun, AnAnswerThatOutgrowsItsWindowGrowsTheCache) {
  const std::vector<float> pcm = test_audio(0.3);
  const Ask ask{SONARO_TASK_INSTRUCT, nullptr, nullptr, "count"};
  SessionPtr s = open_session(model());
  auto *v = static_cast<VoxtralSession *>(s.get());
  ASSERT_EQ(v->kv_cache.n_ctx, 4096);
  LogCapture log;
  const Outcome grown = run(s.get(), pcm, ask);
  // The prompt is 3 + 5 + 2 tokens; the answer runs to the 4352-token context through
  // windows of 1024, 2048, 4096 and 4352, the last one past the first cache: 4342
  // tokens of a 200-token cycle, cut at the budget stop to its first 342.
  EXPECT_EQ(grown.status, SONARO_ERR_OUTPUT_TRUNCATED);
  EXPECT_TRUE(log.contains("dropped 4000 tokens of a repeating 200-token block")) << log.dump();
  EXPECT_EQ(v->kv_cache.n_ctx, 4352);
  EXPECT_EQ(grown.text.substr(0, kCount.size()), kCount);
  // The same run on a session whose cache is already that large.
  EXPECT_EQ(run(s.get(), pcm, ask), grown);
  EXPECT_EQ(v->kv_cache.n_ctx, 4352);
}

TEST_F(VoxtralRun, BatchEqualsSingleRunsOnEveryPath) {
  const std::vector<std::vector<float>> pcm = {test_audio(1.0, 3), test_audio(0.3, 4), {}, test_audio(0.5, 5)};
  const struct {
    const char *name;
    Ask ask;
    const char *env, *value;
    const char *log;
  } cases[] = {
      {"batched transcription", {}, nullptr, nullptr, nullptr},
      {"batched with a language", {SONARO_TASK_TRANSCRIBE, "fr"}, nullptr, nullptr, nullptr},
      {"batched translation", {SONARO_TASK_TRANSLATE, nullptr, "sv"}, nullptr, nullptr, nullptr},
      {"flash off", {}, "SONARO_NO_FLASH", "1", nullptr},
      {"instruct", {SONARO_TASK_INSTRUCT, nullptr, nullptr, "Summarize"}, nullptr, nullptr, nullptr},
      {"audio above the prefill chunk", {}, "SONARO_PREFILL_CHUNK", "12", "running the batch serially"},
      {"a prompt just above the chunk", {}, "SONARO_PREFILL_CHUNK", "19", "needs >= 20 prompt tokens"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScopedEnv> env;
    if (c.env) env = std::make_unique<ScopedEnv>(c.env, c.value);
    SessionPtr single = open_session(model()), batched = open_session(model());
    std::vector<Outcome> want;
    for (const auto &x : pcm)
      want.push_back(x.empty() ? Outcome{SONARO_ERR_INVALID_ARGUMENT, "", ""} : run(single.get(), x, c.ask));
    LogCapture log;
    sonaro_status st = SONARO_OK;
    const std::vector<Outcome> got = batch(batched.get(), pcm, c.ask, &st);
    EXPECT_EQ(st, SONARO_OK) << log.dump();
    EXPECT_EQ(got, want);
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << log.dump();
    }
    // A second batch of the same shape reuses the batched cache.
    EXPECT_EQ(batch(batched.get(), pcm, c.ask, &st), want);
  }
  // A batch of one runs serially, like a single run.
  SessionPtr single = open_session(model()), batched = open_session(model());
  sonaro_status st = SONARO_OK;
  EXPECT_EQ(batch(batched.get(), {pcm[0]}, {}, &st), std::vector<Outcome>{run(single.get(), pcm[0], {})});
}

TEST_F(VoxtralRun, BatchKeepsAnUtteranceTooLongForTheContextApart) {
  // A context of 468 fits 0.3 s (3 + 5 + 2 tokens) but not 1 s (3 + 15 + 2).
  SessionPtr s = open_session(model(), 468);
  SessionPtr single = open_session(model(), 468);
  const std::vector<std::vector<float>> pcm = {test_audio(2.0, 3), test_audio(0.3, 4)};
  LogCapture log;
  sonaro_status st = SONARO_OK;
  const std::vector<Outcome> got = batch(s.get(), pcm, {}, &st);
  ASSERT_EQ(st, SONARO_OK);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, SONARO_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains("utterance 0 input too long")) << log.dump();
  EXPECT_EQ(got[1], run(single.get(), pcm[1], {}));
}

}  // namespace
}  // namespace parlivo::test
