// voxtral_realtime offline runs on a tiny seeded model: speculative verification gives
// the greedy text whatever the number of proposals, the session carries nothing from
// one run to the next, the time conditioning is made once per delay, and the position
// cap and the abort callback stop a run with their statuses and no result.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral_realtime/session.h"
#include "core/handles.h"
#include "model_writer/voxtral_rt_file.h"
#include "sonaro.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

namespace vr = sonaro::voxtral_realtime;

// Runs whole recordings through the architecture's own run and run_batch, and calls two inner
// stages, the time conditioning and the encoder, on their own. Loaded writes and loads the model,
// a session is opened on it, and run_with copies each result out so that one session can serve
// many runs and be compared with itself or a fresh one. Loaded must outlive its sessions, so tests
// declare it first. Its dir stands before model because members are destroyed in reverse order, so
// the model goes before the directory that holds its file.
struct Loaded {
  TempDir dir;
  ModelPtr model;
  explicit Loaded(const tools::VoxtralRtDesc &d = {}) {
    const auto path = dir / "voxtral_rt.gguf";
    tools::build_voxtral_rt(d).write(path);
    // Googletest's ASSERT macros cannot be used in a constructor, so a failed load is recorded
    // here and the test carries on.
    EXPECT_EQ(load_model_file(path, model), SONARO_OK);
  }
};

// A copy of what the session holds after a run; end_ms is the first segment's end, or -1 if there
// is no segment.
struct Output {
  sonaro_status status;
  std::string text, raw;
  int64_t end_ms;
};

// Calls the architecture directly instead of sonaro_run. After a failed run the text fields are
// just what the session then holds, so check status first.
Output run_with(sonaro_session *s, const std::vector<float> &pcm, int32_t speculative) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.speculative_tokens = speculative;
  const sonaro_status st = s->model->arch->run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
  Output o{st, s->text, s->raw_text, s->segments.empty() ? -1 : s->segments[0].t1_ms};
  return o;
}

// Proposals may change only how many decoder steps a run takes, not its tokens, so the run with 0
// proposals is the yardstick for the rest.
TEST(VoxtralRtRun, EveryProposalDepthGivesThePlainGreedyText) {
  Loaded l;
  SessionPtr s = open_session(l.model.get());
  const std::vector<float> pcm = test_audio(1.3);
  const Output plain = run_with(s.get(), pcm, 0);
  ASSERT_EQ(plain.status, SONARO_OK);
  // 1.3 s is 20800 samples, at 16 per ms 1300 ms: the segment ends with the recording, not with
  // the padding added around it.
  EXPECT_EQ(plain.end_ms, 1300);
  // Without this, empty outputs would make all the comparisons below pass.
  EXPECT_FALSE(plain.raw.empty());
  // Proposals: -1 (one), 1 .. 8 and past 8 (eight).
  for (int32_t k : {-1, 1, 2, 3, 5, 8, 20}) {
    SCOPED_TRACE(k);
    const Output o = run_with(s.get(), pcm, k);
    ASSERT_EQ(o.status, SONARO_OK);
    EXPECT_EQ(o.raw, plain.raw);
    EXPECT_EQ(o.text, plain.text);
  }
}

// The longer recording goes first, so rows or text left over from it would reach past the shorter
// one and show up as a difference from the fresh session.
TEST(VoxtralRtRun, SessionReuseEqualsFreshSessions) {
  Loaded l;
  const std::vector<float> longer = test_audio(2.1, 3), shorter = test_audio(0.7, 5);
  SessionPtr reused = open_session(l.model.get());
  const Output a = run_with(reused.get(), longer, -1);
  const Output b = run_with(reused.get(), shorter, -1);
  SessionPtr fresh = open_session(l.model.get());
  const Output b_fresh = run_with(fresh.get(), shorter, -1);
  ASSERT_EQ(a.status, SONARO_OK);
  ASSERT_EQ(b.status, SONARO_OK);
  EXPECT_EQ(b.raw, b_fresh.raw);
  EXPECT_EQ(b.end_ms, 700);
}

TEST(VoxtralRtRun, TimeConditioningIsMadeOncePerDelay) {
  Loaded l;
  SessionPtr sp = open_session(l.model.get());
  auto &s = *static_cast<vr::Session *>(sp.get());
  const auto &m = *static_cast<const vr::Model *>(l.model.get());
  const size_t D = m.hparams.hidden_size, L = m.hparams.n_layers;
  // The tensor belongs to a backend buffer, so its hidden_size x n_layers floats are read back
  // through ggml.
  auto values = [&] {
    std::vector<float> v(D * L);
    ggml_backend_tensor_get(s.ada.scale, v.data(), 0, v.size() * sizeof(float));
    return v;
  };
  ASSERT_EQ(vr::compute_ada_scale(s, m, s.ada, 6), SONARO_OK);
  // An unchanged tensor pointer shows that the second call with delay 6 reused the tensor. After a
  // change of delay only values are compared, as the tensor may be a new one.
  const ggml_tensor *first = s.ada.scale;
  const std::vector<float> six = values();
  ASSERT_EQ(vr::compute_ada_scale(s, m, s.ada, 6), SONARO_OK);
  EXPECT_EQ(s.ada.scale, first);
  ASSERT_EQ(vr::compute_ada_scale(s, m, s.ada, 30), SONARO_OK);
  EXPECT_EQ(s.ada.delay, 30);
  // Different values show that the delay really enters the result; otherwise the return to 6 below
  // would prove nothing.
  EXPECT_NE(values(), six);
  ASSERT_EQ(vr::compute_ada_scale(s, m, s.ada, 6), SONARO_OK);
  EXPECT_EQ(values(), six);
}

TEST(VoxtralRtRun, EncoderCompactionKeepsEveryBitOfTheAudioTokens) {
  // 1792 encoder frames: the cache of the window and one chunk (536 rows) compacts three
  // times; a cache of 4096 rows never does.
  Loaded l;
  const auto &m = *static_cast<const vr::Model *>(l.model.get());
  const std::vector<float> pcm = test_audio(30.0);
  auto tokens = [&](int32_t cache_rows) {
    SessionPtr sp = open_session(l.model.get());
    auto &s = *static_cast<vr::Session *>(sp.get());
    const vr::HParams &hp = m.hparams;
    // The larger cache is put in place before encoding. Its 4096 rows exceed the 1792 frames, so
    // nothing has to be dropped.
    if (cache_rows > 0) {
      EXPECT_TRUE(sonaro::causal_lm::kv_init(s.encoder.kv, m.plan.primary, cache_rows, hp.enc_head_dim,
                                             hp.enc_n_heads, hp.enc_n_layers, 0));
    }
    int32_t n_audio = 0;
    EXPECT_EQ(vr::encode_recording(s, m, pcm.data(), static_cast<int>(pcm.size()), 30, false, &n_audio), SONARO_OK);
    // 30 s is 480000 samples, or 375 tokens of 1280; the lead, delay and tail add 73, giving 448,
    // and four encoder frames per token make 1792.
    EXPECT_EQ(n_audio, 448);
    // Checks both directions: the default cache must have dropped rows and the large one none.
    // Otherwise two runs without compaction could agree and the test would still pass.
    EXPECT_EQ(s.encoder.dropped > 0, cache_rows == 0);
    return s.audio_embeds;
  };
  const std::vector<float> compacted = tokens(0);
  ASSERT_EQ(compacted.size(), size_t(448) * m.hparams.hidden_size);
  // The vectors are compared without a tolerance, so a shift in a single value fails.
  EXPECT_EQ(compacted, tokens(4096));
}

TEST(VoxtralRtRun, PositionCapAndAbortStopWithoutAResult) {
  tools::VoxtralRtDesc capped;
  capped.max_pos = 100;
  Loaded l(capped);
  SessionPtr s = open_session(l.model.get());
  // 2.05 s is 26 audio tokens: with the lead, the delay and the tail 99 positions fit;
  // 2.1 s needs 100.
  EXPECT_EQ(run_with(s.get(), test_audio(2.05), -1).status, SONARO_OK);
  {
    LogCapture log;
    // The run above succeeded, so the flag is cleared by hand to show that the refused run does
    // not set it.
    s->has_result = false;
    EXPECT_EQ(run_with(s.get(), test_audio(2.1), -1).status, SONARO_ERR_AUDIO_TOO_LONG);
    // 2.1 s rounds up to 27 tokens, and 73 more make 100; the reported count is one higher, 101,
    // and so passes the cap. For 26 tokens the same sum is 100, which fits.
    EXPECT_TRUE(log.contains("clip needs 101 positions > model max 100")) << log.dump();
    EXPECT_FALSE(s->has_result);
  }
  // Answers true at the first poll. 1 s needs only 13 + 73 = 86 positions, so the cap cannot be
  // what stops this run.
  s->abort_callback = [](void *) { return true; };
  EXPECT_EQ(run_with(s.get(), test_audio(1.0), -1).status, SONARO_ERR_ABORTED);
  EXPECT_TRUE(s->aborted);
  EXPECT_FALSE(s->has_result);
}

}  // namespace
}  // namespace parlivo::test

namespace parlivo::test {
namespace {

// Each recording's batch result equals its offline run, whatever its companions; a
// recording without samples or past the position cap carries its own status.
TEST(VoxtralRtBatch, EachResultEqualsItsOfflineRunWhateverItsCompanions) {
  tools::VoxtralRtDesc d;
  d.max_pos = 160;
  Loaded l(d);
  SessionPtr s = open_session(l.model.get());
  const std::vector<float> a = test_audio(1.1, 3), b = test_audio(2.4, 5), c = test_audio(0.5, 9);
  const std::vector<float> too_long = test_audio(7.0, 4);  // 88 tokens: 161 positions
  std::vector<Output> offline;
  // The order a, b, c fixes the indices 0, 1, 2 that the cases use in which.
  for (const auto *pcm : {&a, &b, &c}) offline.push_back(run_with(s.get(), *pcm, 0));
  struct Case {
    const char *name;
    std::vector<const std::vector<float> *> inputs;  // null: no samples
    std::vector<int> which;                          // index into offline, -1 empty with status 1, -2 status 17
  };
  const Case cases[] = {
      {"three", {&a, &b, &c}, {0, 1, 2}},
      {"reordered with a gap", {&c, nullptr, &a}, {2, -1, 0}},
      {"one past the cap", {&b, &too_long}, {1, -2}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto *in : k.inputs) {
      ptrs.push_back(in ? in->data() : nullptr);
      counts.push_back(in ? static_cast<int>(in->size()) : 0);
    }
    // Clears the last case's results, so the size check below counts only this batch.
    s->batch_results.clear();
    LogCapture log;
    // The batch as a whole returns SONARO_OK even when a recording is refused; the refusal is
    // found in that recording's own result.
    ASSERT_EQ(l.model->arch->run_batch(s.get(), ptrs.data(), counts.data(), static_cast<int>(ptrs.size()), nullptr),
              SONARO_OK);
    ASSERT_EQ(s->batch_results.size(), k.inputs.size());
    for (size_t i = 0; i < k.inputs.size(); ++i) {
      SCOPED_TRACE(i);
      const auto &r = s->batch_results[i];
      if (k.which[i] < 0) {
        EXPECT_EQ(r.status, k.which[i] == -1 ? SONARO_ERR_INVALID_ARGUMENT : SONARO_ERR_AUDIO_TOO_LONG);
        EXPECT_FALSE(r.has_result);
        continue;
      }
      // Inputs and offline runs are matched through which: in the reordered case input 0 is c, so
      // it is held against offline[2].
      const Output &want = offline[size_t(k.which[i])];
      EXPECT_EQ(r.status, SONARO_OK);
      EXPECT_EQ(r.raw_text, want.raw);
      EXPECT_EQ(r.text, want.text);
      EXPECT_EQ(r.segments.at(0).t1_ms, want.end_ms);
    }
    // Only the last entry is looked at, so a case expecting this message must put the long
    // recording last. The logged index counts from 0: the second of two is utterance 1.
    if (k.which.back() == -2) {
      EXPECT_TRUE(log.contains("utterance 1 input too long")) << log.dump();
    }
  }
}

}  // namespace
}  // namespace parlivo::test
