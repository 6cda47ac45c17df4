// canary_qwen runs on scripted models: exact texts and statuses of the stop rules
// (end of text first, the budget with its periodic tail trimmed, the repetition
// guard), the room check at its boundary, the cache grown past 2048 positions and
// reused, the abort, and batches against single runs (serial paths, invalid and too
// long utterances, each utterance's own budget, the abort between batched steps).

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "arch/canary_qwen/session.h"
#include "core/handles.h"
#include "model_writer/byte_level.h"
#include "model_writer/canary_qwen_file.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

using sonaro::canary_qwen::CanaryQwenModel;
using sonaro::canary_qwen::CanaryQwenSession;

struct Outcome {
  sonaro_status status;
  std::string text;
  bool operator==(const Outcome &o) const { return status == o.status && text == o.text; }
};
std::ostream &operator<<(std::ostream &os, const Outcome &o) { return os << "{" << o.status << ", \"" << o.text << "\"}"; }

Outcome run(sonaro_session *s, const std::vector<float> &pcm) {
  Outcome o{sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), {}};
  o.text = static_cast<CanaryQwenSession *>(s)->text;
  return o;
}

// The batch's results, or none when the call failed (its status in *status).
std::vector<Outcome> batch(sonaro_session *s, const std::vector<const std::vector<float> *> &audio,
                           sonaro_status *status = nullptr) {
  std::vector<const float *> pcm;
  std::vector<int> counts;
  for (const auto *a : audio) {
    pcm.push_back(a != nullptr ? a->data() : nullptr);
    counts.push_back(a != nullptr ? static_cast<int>(a->size()) : 0);
  }
  const sonaro_status st = sonaro_run_batch(s, pcm.data(), counts.data(), static_cast<int>(pcm.size()), nullptr);
  if (status) *status = st;
  std::vector<Outcome> out;
  if (st != SONARO_OK) return out;
  for (const auto &r : s->batch_results) out.push_back({static_cast<sonaro_status>(r.status), r.text});
  return out;
}

class ScopedEnv {
 public:
  explicit ScopedEnv(const char *name) : name_(name) { setenv(name, "1", 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char *name_;
};

// The scripts of the tests, one model each.
struct Scripted {
  explicit Scripted(std::vector<std::string> script, int loop_to = -1) {
    tools::CanaryQwenDesc d;
    d.scripted = true;
    d.script = std::move(script);
    d.loop_to = loop_to;
    const auto path = dir / "scripted.gguf";
    tools::build_canary_qwen(d).write(path);
    status = load_model_file(path, model);
  }
  TempDir dir;
  ModelPtr model;
  sonaro_status status;
};

std::vector<std::string> counting() {
  std::vector<std::string> s;
  for (int i = 0; i < 65; ++i) s.push_back("c" + std::to_string(i));
  return s;
}

const std::string kCount = [] {
  std::string s;
  for (int i = 0; i < 126; ++i) s += "c" + std::to_string(i % 65);
  return s;
}();

TEST(CanaryQwenRun, ScriptedTextsAndStopRules) {
  const std::vector<float> pcm = test_audio(1.0);
  const struct {
    const char *name;
    std::vector<std::string> script;
    int loop_to;
    Outcome want;
  } cases[] = {
      {"a sentence", {"Hello", tools::spelled(" world"), "."}, -1, {SONARO_OK, "Hello world."}},
      {"end of text first", {}, -1, {SONARO_OK, ""}},
      {"the budget, with the periodic tail trimmed", counting(), 0, {SONARO_ERR_OUTPUT_TRUNCATED, kCount}},
      {"the repetition guard at the 64th copy", {"la"}, 0, {SONARO_ERR_OUTPUT_REPETITION, "la"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Scripted m(c.script, c.loop_to);
    ASSERT_EQ(m.status, SONARO_OK);
    SessionPtr s = open_session(m.model.get());
    EXPECT_EQ(run(s.get(), pcm), c.want);
    ASSERT_EQ(s->segments.size(), 1u);
    EXPECT_EQ(s->segments[0].t1_ms, 1000);
  }
}

TEST(CanaryQwenRun, RoomCheckCacheGrowthAndAbort) {
  Scripted m({"Hello"});
  ASSERT_EQ(m.status, SONARO_OK);
  const auto &q = *static_cast<const CanaryQwenModel *>(m.model.get());
  const std::vector<float> pcm = test_audio(1.0);
  SessionPtr s = open_session(m.model.get());
  ASSERT_EQ(run(s.get(), pcm), (Outcome{SONARO_OK, "Hello"}));
  const auto T_audio = static_cast<int32_t>(static_cast<CanaryQwenSession *>(s.get())->enc_host.size() /
                                            static_cast<size_t>(q.hparams.hidden_size));
  const int32_t T_prompt = static_cast<int32_t>(sonaro::canary_qwen::build_prompt(q, T_audio).size());
  // A prompt of n_ctx - 256 positions fits; one position less of context refuses it.
  SessionPtr fits = open_session(m.model.get(), T_prompt + 256);
  EXPECT_EQ(run(fits.get(), pcm), (Outcome{SONARO_OK, "Hello"}));
  SessionPtr tight = open_session(m.model.get(), T_prompt + 255);
  LogCapture log;
  EXPECT_EQ(run(tight.get(), pcm).status, SONARO_ERR_AUDIO_TOO_LONG);
  const std::string numbers = std::to_string(T_audio) + " audio + " + std::to_string(T_prompt - T_audio) +
                              " prompt tokens leave no room for output within the " + std::to_string(T_prompt + 255) +
                              "-token context (need " + std::to_string(T_prompt + 256) + ")";
  EXPECT_TRUE(log.contains(numbers)) << log.dump();

  // 90 s of audio need more than 2048 positions: the cache grows for them, and a
  // shorter run gets back a cache of its own size (the big one is not kept resident).
  const std::vector<float> long_pcm = test_audio(90.0, 3);
  EXPECT_EQ(run(s.get(), long_pcm), (Outcome{SONARO_OK, "Hello"}));
  auto &qs = *static_cast<CanaryQwenSession *>(s.get());
  EXPECT_EQ(qs.kv_cache.n_ctx, 4096);
  EXPECT_EQ(run(s.get(), pcm), (Outcome{SONARO_OK, "Hello"}));
  EXPECT_EQ(qs.kv_cache.n_ctx, 1024);

  sonaro_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
  EXPECT_EQ(run(s.get(), pcm).status, SONARO_ERR_ABORTED);
  EXPECT_EQ(s->mel_us, 0);
  EXPECT_FALSE(s->has_result);
}

TEST(CanaryQwenRun, BatchEqualsSingleRunsEachWithinItsOwnBudget) {
  Scripted m(counting(), 0);
  ASSERT_EQ(m.status, SONARO_OK);
  const std::vector<float> a = test_audio(1.0), b = test_audio(22.0, 3), c = test_audio(0.4, 5);
  SessionPtr one = open_session(m.model.get());
  // 22 s allow 12 tokens a second: the long utterance runs on past 256 tokens into the
  // repetition guard, the short ones stop at their own 256 (trimmed to 126); a budget
  // shared with the longest would change the short ones' results.
  const Outcome ra = run(one.get(), a), rb = run(one.get(), b), rc = run(one.get(), c);
  EXPECT_EQ(ra.text, kCount);
  EXPECT_NE(rb, ra);
  const struct {
    const char *name;
    std::vector<const std::vector<float> *> audio;
    std::vector<Outcome> want;
    const char *env;
  } cases[] = {
      {"batched", {&a, &b, &c}, {ra, rb, rc}, nullptr},
      {"one utterance, serially", {&c}, {rc}, nullptr},
      {"SONARO_NO_FLASH, serially", {&b, &a}, {rb, ra}, "SONARO_NO_FLASH"},
      {"an utterance without samples", {&a, nullptr}, {ra, {SONARO_ERR_INVALID_ARGUMENT, ""}}, nullptr},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    std::optional<ScopedEnv> env;
    if (k.env) env.emplace(k.env);
    SessionPtr s = open_session(m.model.get());
    EXPECT_EQ(batch(s.get(), k.audio), k.want);
  }
}

TEST(CanaryQwenRun, BatchRefusesTooLongUtterancesAndStopsOnAbort) {
  Scripted m({"Hello"});
  ASSERT_EQ(m.status, SONARO_OK);
  const auto &q = *static_cast<const CanaryQwenModel *>(m.model.get());
  const std::vector<float> a = test_audio(1.0), b = test_audio(3.0, 3);
  // Room for the 1 s utterance only.
  SessionPtr probe = open_session(m.model.get());
  ASSERT_EQ(run(probe.get(), a).status, SONARO_OK);
  const auto T_audio = static_cast<int32_t>(static_cast<CanaryQwenSession *>(probe.get())->enc_host.size() /
                                            static_cast<size_t>(q.hparams.hidden_size));
  const int32_t n_ctx = static_cast<int32_t>(sonaro::canary_qwen::build_prompt(q, T_audio).size()) + 256;
  SessionPtr s = open_session(m.model.get(), n_ctx);
  LogCapture log;
  EXPECT_EQ(batch(s.get(), {&a, &b}),
            (std::vector<Outcome>{{SONARO_OK, "Hello"}, {SONARO_ERR_AUDIO_TOO_LONG, ""}}));
  EXPECT_TRUE(log.contains("canary_qwen run_batch: utterance 1 input too long")) << log.dump();
  // Every utterance too long: one result each, the call itself succeeds.
  EXPECT_EQ(batch(s.get(), {&b, &b}),
            (std::vector<Outcome>{{SONARO_ERR_AUDIO_TOO_LONG, ""}, {SONARO_ERR_AUDIO_TOO_LONG, ""}}));

  // The abort is polled before each encoder and each batched step: aborting at any
  // poll ends the call with 13 for every utterance.
  Scripted loop({"la", "di"}, 0);
  ASSERT_EQ(loop.status, SONARO_OK);
  struct Polls {
    int seen = 0, abort_at = -1;
  };
  auto poll = [](void *data) {
    auto *x = static_cast<Polls *>(data);
    return ++x->seen == x->abort_at;
  };
  SessionPtr l = open_session(loop.model.get());
  Polls counted;
  sonaro_set_abort_callback(l.get(), poll, &counted);
  ASSERT_EQ(batch(l.get(), {&a, &a}).size(), 2u);
  EXPECT_GE(counted.seen, 2 + 40);
  for (int at : {1, 3, counted.seen}) {
    SCOPED_TRACE(at);
    Polls x;
    x.abort_at = at;
    sonaro_set_abort_callback(l.get(), poll, &x);
    sonaro_status st = SONARO_OK;
    EXPECT_TRUE(batch(l.get(), {&a, &a}, &st).empty());
    EXPECT_EQ(st, SONARO_ERR_ABORTED);
    EXPECT_EQ(x.seen, at);
    for (const auto &r : l->batch_results) EXPECT_EQ(r.status, SONARO_ERR_ABORTED);
  }
}

TEST(CanaryQwenRun, ThreadsAndSessionReuseGiveTheSameText) {
  Scripted m({"Hello", tools::spelled(" world")});
  ASSERT_EQ(m.status, SONARO_OK);
  const std::vector<float> long_pcm = test_audio(2.0), short_pcm = test_audio(0.6, 3);
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    sonaro_session_params sp;
    sonaro_session_params_default(&sp);
    sp.n_threads = threads;
    sonaro_session *raw = nullptr;
    ASSERT_EQ(sonaro_session_init(m.model.get(), &sp, &raw), SONARO_OK);
    SessionPtr s(raw);
    EXPECT_EQ(run(s.get(), long_pcm), (Outcome{SONARO_OK, "Hello world"}));
    EXPECT_EQ(run(s.get(), short_pcm), (Outcome{SONARO_OK, "Hello world"}));
  }
}

}  // namespace
}  // namespace parlivo::test
