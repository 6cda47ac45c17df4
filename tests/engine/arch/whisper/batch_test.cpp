// Whisper batches on the scripted model (whisper_helper.h lists its chains): on the
// CPU a batch is single runs one after another; with the device kind set to a GPU
// kind (computation stays on the CPU backend) one-window utterances are decoded
// together and give the single runs' results, in input order.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "arch/whisper/model.h"
#include "arch/whisper/session.h"
#include "backend/backends.h"
#include "support/log_capture.h"
#include "whisper_helper.h"

namespace parlivo::test {
namespace {

using sonaro::whisper::WhisperModel;

class WhisperBatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    model_ = new ModelPtr;
    ASSERT_EQ(load_whisper(*dir_, tools::build_whisper(scripted_desc()), *model_, "scripted.gguf"), SONARO_OK);
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }
  void TearDown() override { set_kind(saved_); }
  static sonaro::DevicePlan &plan() {
    return const_cast<sonaro::DevicePlan &>(static_cast<const WhisperModel *>(model_->get())->device_plan);
  }
  static void set_kind(int32_t kind) { plan().primary_kind = kind; }
  static sonaro_run_params params(int32_t timestamps, int32_t task = SONARO_TASK_TRANSCRIBE, const char *lang = "en") {
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.timestamps = timestamps;
    p.task = task;
    p.language = lang;
    return p;
  }
  // The batch's outcomes, and its status.
  static std::vector<RunOutcome> batch(sonaro_session *s, const std::vector<const std::vector<float> *> &audio,
                                       const sonaro_run_params *p, sonaro_status *status = nullptr) {
    std::vector<const float *> pcm;
    std::vector<int> n;
    for (const auto *a : audio) {
      pcm.push_back(a != nullptr ? a->data() : nullptr);
      n.push_back(a != nullptr ? static_cast<int>(a->size()) : 0);
    }
    const sonaro_status st = sonaro_run_batch(s, pcm.data(), n.data(), static_cast<int>(pcm.size()), p);
    if (status != nullptr) *status = st;
    std::vector<RunOutcome> out;
    for (int32_t i = 0; i < sonaro_batch_n_results(s); ++i) out.push_back(batch_outcome(s, i));
    return out;
  }
  static void expect_same(const RunOutcome &got, const RunOutcome &want) {
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.raw_text, want.raw_text);
    EXPECT_EQ(got.segments, want.segments);
    EXPECT_EQ(got.language, want.language);
  }
  static TempDir *dir_;
  static ModelPtr *model_;
  const int32_t saved_ = plan().primary_kind;
};
TempDir *WhisperBatch::dir_ = nullptr;
ModelPtr *WhisperBatch::model_ = nullptr;

const std::vector<float> &short_audio() {
  static const std::vector<float> a = test_audio(2.0);
  return a;
}
const std::vector<float> &other_audio() {
  static const std::vector<float> a = test_audio(5.0, 11);
  return a;
}
const std::vector<float> &long_audio() {  // one sample over the window: the long form
  static const std::vector<float> a = test_audio(480001.0 / 16000.0, 3);
  return a;
}

struct Counter {
  int polls = 0;
  int abort_at = -1;  // the poll that aborts (1-based), -1 never
  static bool cb(void *user) {
    auto *c = static_cast<Counter *>(user);
    ++c->polls;
    return c->abort_at > 0 && c->polls >= c->abort_at;
  }
};

TEST_F(WhisperBatch, EqualsSingleRunsOnTheCpu) {
  SessionPtr s = open_session(model_->get());
  const std::vector<float> empty;
  struct Case {
    int32_t timestamps, task;
    const char *language;
  };
  const Case cases[] = {{SONARO_TIMESTAMPS_NONE, SONARO_TASK_TRANSCRIBE, "en"},
                        {SONARO_TIMESTAMPS_SEGMENT, SONARO_TASK_TRANSCRIBE, nullptr},
                        {SONARO_TIMESTAMPS_AUTO, SONARO_TASK_TRANSLATE, "en"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.timestamps);
    const sonaro_run_params p = params(c.timestamps, c.task, c.language);
    const std::vector<const std::vector<float> *> audio = {&short_audio(), nullptr, &empty, &long_audio(),
                                                           &other_audio()};
    const std::vector<RunOutcome> got = batch(s.get(), audio, &p);
    // The decode records are the last utterance's.
    const auto &ws = *static_cast<const sonaro::whisper::WhisperSession *>(s.get());
    const auto last_infos = ws.whisper_decode;
    ASSERT_EQ(got.size(), audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
      SCOPED_TRACE(i);
      if (audio[i] == nullptr || audio[i]->empty()) {
        EXPECT_EQ(got[i].status, SONARO_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(got[i].text, "");
        continue;
      }
      expect_same(got[i], run_whisper(s.get(), *audio[i], &p));
    }
    const RunOutcome last = run_whisper(s.get(), other_audio(), &p);
    ASSERT_EQ(last_infos.size(), last.infos.size());
    for (size_t k = 0; k < last.infos.size(); ++k) EXPECT_EQ(last_infos[k].t1_ms, last.infos[k].t1_ms);
  }
}

TEST_F(WhisperBatch, AbortBetweenUtterancesKeepsTheFinishedOnes) {
  for (int32_t kind : {sonaro::kDeviceCpu, sonaro::kDeviceCuda}) {
    SCOPED_TRACE(kind);
    set_kind(kind);
    SessionPtr s = open_session(model_->get());
    const sonaro_run_params p = params(SONARO_TIMESTAMPS_NONE);
    // Polls of a batch of the two short utterances alone; the next poll is the one
    // before the long utterance's single run.
    Counter count;
    sonaro_set_abort_callback(s.get(), Counter::cb, &count);
    batch(s.get(), {&short_audio(), &other_audio()}, &p);
    Counter abort{0, count.polls + 1};
    sonaro_set_abort_callback(s.get(), Counter::cb, &abort);
    sonaro_status st = SONARO_OK;
    const std::vector<RunOutcome> got = batch(s.get(), {&short_audio(), &other_audio(), &long_audio()}, &p, &st);
    EXPECT_EQ(st, SONARO_ERR_ABORTED);
    ASSERT_EQ(got.size(), 3u);
    // On the CPU the utterances run one after another and the finished ones keep their
    // results; the batched decoder's abort (here before the long utterance's single
    // run) leaves no result at all.
    const bool kept = kind == sonaro::kDeviceCpu;
    EXPECT_EQ(got[0].status, kept ? SONARO_OK : SONARO_ERR_ABORTED);
    EXPECT_EQ(got[0].text, kept ? "hello world" : "");
    EXPECT_EQ(got[1].status, kept ? SONARO_OK : SONARO_ERR_ABORTED);
    EXPECT_EQ(got[1].text, kept ? "hello world" : "");
    EXPECT_EQ(got[2].status, SONARO_ERR_ABORTED);
    EXPECT_EQ(got[2].text, "");
  }
}

// With a GPU device kind: the batched decoder for one-window utterances, the single
// run for a long utterance and for one whose last segment stays open.
TEST_F(WhisperBatch, BatchedDecoderGivesTheSingleRunsResults) {
  set_kind(sonaro::kDeviceCuda);
  SessionPtr s = open_session(model_->get());
  const std::vector<float> empty;
  struct Case {
    const char *what;
    int32_t timestamps, task;
    const char *language;
    int serial;  // utterances the perf line counts as serial
  };
  const Case cases[] = {
      {"no timestamps", SONARO_TIMESTAMPS_NONE, SONARO_TASK_TRANSCRIBE, "en", 1},
      {"segments, language detected", SONARO_TIMESTAMPS_SEGMENT, SONARO_TASK_TRANSCRIBE, nullptr, 1},
      // The translate chain leaves its last segment open: every utterance is run again singly.
      {"an open last segment", SONARO_TIMESTAMPS_AUTO, SONARO_TASK_TRANSLATE, "en", 3},
  };
  setenv("SONARO_PERF_DEBUG", "1", 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const sonaro_run_params p = params(c.timestamps, c.task, c.language);
    const std::vector<const std::vector<float> *> audio = {&short_audio(), &long_audio(), nullptr, &other_audio(),
                                                           &empty};
    LogCapture log;
    const std::vector<RunOutcome> got = batch(s.get(), audio, &p);
    EXPECT_EQ(log.count("whisper run_batch: n=5 batched=2 serial=" + std::to_string(c.serial) + " "), 1u)
        << log.dump();
    ASSERT_EQ(got.size(), audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
      SCOPED_TRACE(i);
      if (audio[i] == nullptr || audio[i]->empty()) {
        EXPECT_EQ(got[i].status, SONARO_ERR_INVALID_ARGUMENT);
        continue;
      }
      const RunOutcome want = run_whisper(s.get(), *audio[i], &p);
      ASSERT_EQ(want.status, SONARO_OK);
      expect_same(got[i], want);
    }
  }
  unsetenv("SONARO_PERF_DEBUG");
}

// A prompt of 300 tokens grows the window from 64 up to the cap (the decoder
// context of 448) while the prompt is fed.
TEST_F(WhisperBatch, WindowGrowsUpToTheCap) {
  set_kind(sonaro::kDeviceMetal);
  SessionPtr s = open_session(model_->get());
  const auto &m = *static_cast<const WhisperModel *>(model_->get());
  std::vector<int32_t> prompt(300, m.tok.piece_to_id(tools::byte_level_spelling(" one")));
  sonaro_whisper_run_ext e;
  sonaro_whisper_run_ext_default(&e);
  e.prompt_tokens = prompt.data();
  e.n_prompt_tokens = prompt.size();
  e.max_prompt_tokens = 300;
  sonaro_run_params p = params(SONARO_TIMESTAMPS_NONE);
  p.ext = &e;
  setenv("SONARO_PERF_DEBUG", "1", 1);
  LogCapture log;
  const std::vector<RunOutcome> got = batch(s.get(), {&short_audio(), &other_audio()}, &p);
  unsetenv("SONARO_PERF_DEBUG");
  EXPECT_TRUE(log.contains("kv_window=448 (cap 448) prompt=305")) << log.dump();
  ASSERT_EQ(got.size(), 2u);
  const RunOutcome want = run_whisper(s.get(), short_audio(), &p);
  ASSERT_EQ(want.status, SONARO_OK);
  expect_same(got[0], want);
  expect_same(got[1], want);
}

// Sampled decoding: slot i draws from seed + i (1463005566 + i for seed 0), so a
// batch repeats itself and slot i matches a single run seeded with seed + i.
TEST_F(WhisperBatch, SeedsPerSlotReproduce) {
  set_kind(sonaro::kDeviceVulkan);
  SessionPtr s = open_session(model_->get());
  for (uint32_t seed : {0u, 42u}) {
    SCOPED_TRACE(seed);
    sonaro_whisper_run_ext e;
    sonaro_whisper_run_ext_default(&e);
    e.temperature = 1.5f;
    e.temperature_increment = 0.0f;
    e.seed = seed;
    // Without timestamps no utterance leaves the batch for the single run.
    sonaro_run_params p = params(SONARO_TIMESTAMPS_NONE);
    p.ext = &e;
    const std::vector<const std::vector<float> *> audio = {&short_audio(), &short_audio(), &other_audio()};
    const std::vector<RunOutcome> first = batch(s.get(), audio, &p), again = batch(s.get(), audio, &p);
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(again.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      expect_same(again[i], first[i]);
      sonaro_whisper_run_ext single = e;
      single.seed = (seed != 0 ? seed : 1463005566u) + static_cast<uint32_t>(i);
      sonaro_run_params sp = p;
      sp.ext = &single;
      expect_same(first[i], run_whisper(s.get(), *audio[i], &sp));
    }
  }
}

// A file whose window frames disagree with its window samples: the batched feature
// pass sends its utterances to the single run, which reports the file (4).
TEST_F(WhisperBatch, FrameCountUnlikeTheWindowGoesToTheSingleRun) {
  TempDir dir;
  tools::WhisperFile f = tools::build_whisper(scripted_desc());
  f.set("stt.frontend.nb_max_frames", 2999u);
  ModelPtr model;
  ASSERT_EQ(load_whisper(dir, f, model, "frames.gguf"), SONARO_OK);
  const_cast<sonaro::DevicePlan &>(static_cast<const WhisperModel *>(model.get())->device_plan).primary_kind =
      sonaro::kDeviceCuda;
  SessionPtr s = open_session(model.get());
  const sonaro_run_params p = params(SONARO_TIMESTAMPS_NONE);
  sonaro_status st = SONARO_ERR_BACKEND;
  const std::vector<RunOutcome> got = batch(s.get(), {&short_audio(), &other_audio()}, &p, &st);
  EXPECT_EQ(st, SONARO_OK);
  ASSERT_EQ(got.size(), 2u);
  for (const RunOutcome &o : got) EXPECT_EQ(o.status, SONARO_ERR_GGUF_LOAD);
}

}  // namespace
}  // namespace parlivo::test
