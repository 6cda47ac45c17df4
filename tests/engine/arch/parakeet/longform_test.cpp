// Parakeet long-form transcription: the block plan, the speech spans, the pauses and
// the cut rule as case tables over a stand-in block scan; the voice-activity head of
// a scripted model that hears a tone as speech and silence as a pause; and whole
// recordings of scripted utterances between silences, merged on the recording's clock.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "arch/parakeet/longform.h"
#include "ggml-backend.h"
#include "parakeet_helper.h"
#include "support/dump_switch.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"

namespace parlivo::test {
namespace {

using sonaro::parakeet::LongformConfig;
using sonaro::parakeet::LongformSegment;
using sonaro::parakeet::SpeechSpan;

// Start and count are in samples, and the equality operator lets one expectation compare a whole
// list of cuts, order included.
struct Seg {
  int64_t start, count;
  bool operator==(const Seg &o) const { return start == o.start && count == o.count; }
};

// GoogleTest finds this operator through the namespace of Seg, so a failed comparison prints pairs
// such as (15000, 16000) instead of raw bytes.
std::ostream &operator<<(std::ostream &o, const Seg &s) { return o << "(" << s.start << ", " << s.count << ")"; }

// Copies start and count in the order the segmenter gave them. The order is part of what the
// comparisons check, so nothing is sorted here.
std::vector<Seg> segs(const std::vector<LongformSegment> &v) {
  std::vector<Seg> out;
  for (const auto &s : v) out.push_back({s.start, s.count});
  return out;
}

// A configuration of small pieces: 1 s at most, 1 s scan blocks.
LongformConfig small_config() {
  // At 16 kHz these values mean pieces of 4,000 to 16,000 samples, pauses of at least 3,200
  // samples and scan blocks of 16,000. The expected cuts in the Segmentation table are worked out
  // from these numbers, so a change here moves them.
  LongformConfig c;
  c.max_segment_seconds = 1.0;
  c.min_segment_seconds = 0.25;
  c.min_pause_seconds = 0.2;
  c.scan_block_seconds = 1.0;
  return c;
}

TEST(ParakeetSegmenter, BlockPlan) {
  const LongformConfig c;  // 16 kHz, 120 s blocks: B = 1,920,000, tail floor 8,000
  struct Case {
    int64_t n;
    std::vector<int64_t> blocks;
  };
  // A tail under the floor borrows from the block before it: 1,924,800 would leave 4,800 samples,
  // so the first block gives up 3,200 and the tail becomes 8,000. A tail of exactly 8,000 stays as
  // it is, and a count of zero or less plans no block.
  const Case cases[] = {
      {1936000, {1920000, 16000}},
      {1924800, {1916800, 8000}},
      {1928000, {1920000, 8000}},
      {1920000, {1920000}},
      {5000, {5000}},
      {0, {}},
      {-3, {}},
  };
  for (const Case &k : cases) EXPECT_EQ(sonaro::parakeet::plan_scan_blocks(k.n, c), k.blocks) << k.n;
}

TEST(ParakeetSegmenter, SpeechSpans) {
  LongformConfig c;  // threshold 0.5, 80 ms frames, gaps under 0.1 s joined, spans of 0.1 s kept
  struct Case {
    const char *what;
    std::vector<float> probs;
    double min_speech;
    std::vector<std::pair<double, double>> spans;
  };
  // A NaN probability compares false with the threshold, so the frame must count as silence and
  // must not extend the span before it.
  const float nan = std::nanf("");
  // With 80 ms frames, one quiet frame is a gap of 0.08 s, under the 0.1 s limit, and is joined;
  // two make 0.16 s and split the speech. The threshold case sets the minimum speech to 0, because
  // its single frame of 0.08 s would be dropped under a minimum of 0.1 s.
  const Case cases[] = {
      {"a one-frame gap is joined", {0.6f, 0.6f, 0.4f, 0.6f}, 0.1, {{0.0, 0.32}}},
      {"a two-frame gap is not", {0.6f, 0.6f, 0.4f, 0.4f, 0.6f, 0.6f}, 0.1, {{0.0, 0.16}, {0.32, 0.48}}},
      {"the threshold itself is speech", {0.5f, 0.49f, nan}, 0.0, {{0.0, 0.08}}},
      {"a span shorter than the minimum speech is dropped", {0.9f, 0.1f, 0.1f, 0.9f, 0.9f}, 0.1, {{0.24, 0.4}}},
      {"silence", {0.1f, 0.2f}, 0.1, {}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    c.min_speech_seconds = k.min_speech;
    const auto got =
        sonaro::parakeet::speech_spans_from_probs(k.probs.data(), static_cast<int64_t>(k.probs.size()), c);
    // The loop below indexes both lists with one counter, so a size mismatch has to end the test
    // before it reads past the shorter one.
    ASSERT_EQ(got.size(), k.spans.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].start, k.spans[i].first, 1e-9);
      EXPECT_NEAR(got[i].end, k.spans[i].second, 1e-9);
    }
  }
  // A null pointer with a negative count must return before any probability is read.
  EXPECT_TRUE(sonaro::parakeet::speech_spans_from_probs(nullptr, -1, c).empty());
}

TEST(ParakeetSegmenter, PausesAndTheCutRule) {
  LongformConfig c;  // pieces of 1 to 30 s, pauses of 0.2 s
  struct Case {
    const char *what;
    std::vector<SpeechSpan> spans;
    double x;
    double cut;
  };
  // Cuts land in the middle of a pause. In the first case the pauses are 5 to 6 and 20 to 21, both
  // inside 1 to 30 s, and the later one gives 20.5. When a pause crosses a limit its middle
  // decides: 29 to 30.6 has its middle at 29.8, still under 30. The slack case matters because
  // 10.2 minus 10 in doubles comes out slightly below 0.2.
  const Case cases[] = {
      {"rule 1: the last pause inside the range", {{0, 5}, {6, 20}, {21, 31}}, 31, 20.5},
      {"rule 2: a pause starting before the minimum, its middle inside", {{0, 0.5}, {1.7, 31}}, 31, 1.1},
      {"rule 2: a pause ending past the maximum, its middle inside", {{0, 29}, {30.6, 31}}, 31, 29.8},
      {"rule 3: no pause", {{0, 31}}, 31, 30},
      {"rule 3: pauses too short", {{0, 10}, {10.1, 20}, {20.15, 31}}, 31, 30},
      {"unsorted spans are sorted", {{12, 25}, {0, 11}}, 31, 11.5},
      {"a trailing pause counts", {{0, 11}, {12, 25}}, 29, 27},
      {"the pause length is compared with a little slack", {{0, 10}, {10.2, 31}}, 31, 10.1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // The second argument is where the examined stretch ends, which is how the silence from 25 to
    // 29 becomes a pause although no speech follows it. The pauses found here are the sole input
    // of the cut rule besides the configuration.
    const auto pauses = sonaro::parakeet::find_pauses(k.spans, k.x, c);
    EXPECT_NEAR(sonaro::parakeet::choose_cut(pauses, c), k.cut, 1e-9);
  }
  // Without any speech the whole stretch is one pause that ends at the given 0.5 s.
  const auto none = sonaro::parakeet::find_pauses({}, 0.5, c);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_DOUBLE_EQ(none[0].end, 0.5);
}

// A block scan that reports speech wherever `speech` says, on the block's clock.
sonaro::parakeet::ScanBlockFn scan_of(std::function<bool(int64_t)> speech, int *calls = nullptr) {
  // The predicate takes sample positions of the recording, while the spans it produces are in
  // seconds from the start of the block. Both captures are copies, so the returned function
  // outlives the arguments, but the counter behind the pointer must outlive the scan.
  return [speech, calls](int64_t start, int64_t n, std::vector<SpeechSpan> &out) {
    if (calls != nullptr) ++*calls;
    // Spans of an earlier block must not survive into this one, since their times are relative to
    // another start.
    out.clear();
    // The index advances inside the body, in steps of 160 samples or 10 ms. Speech edges in the
    // case tables are multiples of 160, so the steps find them exactly.
    for (int64_t i = 0; i < n;) {
      if (!speech(start + i)) {
        i += 160;
        continue;
      }
      const int64_t a = i;
      while (i < n && speech(start + i)) i += 160;
      // Steps of 160 can run past the end of a block whose length is not a multiple of 160. For
      // 100 samples of speech the index stops at 160, and the minimum brings the span's end back
      // to 100.
      out.push_back({a / 16000.0, std::min(i, n) / 16000.0});
    }
    return SONARO_OK;
  };
}

TEST(ParakeetSegmenter, Segmentation) {
  struct Case {
    const char *what;
    LongformConfig cfg;
    int64_t n;
    std::function<bool(int64_t)> speech;
    std::vector<Seg> want;
  };
  // A pause of no length at the very start of a piece would put the cut at offset 0, and the
  // segmenter would make no progress. Both minimums are 0 so that such a cut passes the rule and
  // the fallback to the maximum is reached.
  LongformConfig zero_pause = small_config();
  zero_pause.min_pause_seconds = 0.0;  // admits pauses of no length
  zero_pause.min_segment_seconds = 0.0;
  const auto all = [](int64_t) { return true; };
  // In the case with speech from 20,000, halving the silence gives cuts at 10,000 and then 15,000.
  // The middle of the last 5,000 silent samples lies 2,500 in, under the minimum of 4,000, so the
  // piece keeps that silence and runs 16,000 samples to 31,000. In the case with two pauses, 8,000
  // to 12,800 and 24,000 to 28,800 have their middles at 10,400 and 26,400, the starts of the
  // second and third pieces.
  const Case cases[] = {
      {"exactly the maximum: one piece, no scan", LongformConfig{}, 480000, nullptr, {{0, 480000}}},
      {"one sample more is scanned and cut; its one-sample tail is dropped", LongformConfig{}, 480001, all,
       {{0, 480000}}},
      {"all speech: pieces of the maximum; a tail under 320 samples is dropped", small_config(), 32100, all,
       {{0, 16000}, {16000, 16000}}},
      {"all silence: nothing", small_config(), 40000, [](int64_t) { return false; }, {}},
      {"silence before the cut is skipped", small_config(), 40000, [](int64_t i) { return i >= 20000; },
       {{15000, 16000}, {31000, 9000}}},
      {"cuts fall in the middle of pauses", small_config(), 40000,
       [](int64_t i) { return i < 8000 || (i >= 12800 && i < 24000) || i >= 28800; },
       {{0, 10400}, {10400, 16000}, {26400, 13600}}},
      {"a cut at the piece's start falls back to the maximum", zero_pause, 40000, all,
       {{0, 16000}, {16000, 16000}, {32000, 8000}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // The output starts with a stale entry, which shows that the segmenter replaces the list
    // instead of appending to it. The silence case depends on this, since it expects an empty
    // list.
    std::vector<LongformSegment> out{{5, 5}};
    int calls = 0;
    // The first case has no predicate, and calling an empty std::function throws. It gets the
    // all-speech scan instead, whose counter must then stay at 0.
    const auto scan = k.speech ? scan_of(k.speech, &calls) : scan_of(all, &calls);
    EXPECT_EQ(sonaro::parakeet::longform_segment(k.n, k.cfg, scan, out), SONARO_OK);
    EXPECT_EQ(segs(out), k.want);
    // A recording of 480,000 samples under the default maximum of 30 s fits in one piece and needs
    // no scan. Each other case is longer than its own maximum, so at least one block must be
    // scanned.
    EXPECT_EQ(calls > 0, k.n > 480000 || k.cfg.max_segment_seconds < 30.0);
  }
  std::vector<LongformSegment> out;
  EXPECT_EQ(sonaro::parakeet::longform_segment(0, small_config(), scan_of(all), out), SONARO_OK);
  EXPECT_TRUE(out.empty());
  // The status of a failing block scan has to reach the caller unchanged, so a code other than a
  // generic failure is used.
  const auto failing = [](int64_t, int64_t, std::vector<SpeechSpan> &) { return SONARO_ERR_ABORTED; };
  EXPECT_EQ(sonaro::parakeet::longform_segment(40000, small_config(), failing, out), SONARO_ERR_ABORTED);
}

// Matrix and convolution weights have separate types because the quantized path stores its
// matrices as Q8_0 and its convolutions as F16. The tolerance is the largest relative error
// accepted at each compared stage.
struct VadPath {
  const char *name;
  ggml_type matrix, conv;
  double tolerance;
};

class ParakeetVadReference : public ::testing::TestWithParam<VadPath> {};

TEST_P(ParakeetVadReference, EveryStageOfTheHead) {
  const VadPath &path = GetParam();
  const auto fx = load_reference_fixture("tests/engine/arch/parakeet/fixtures/parakeet_vad_ref.bin");
  ASSERT_FALSE(fx.empty());
  tools::ParakeetDesc d;
  d.vad_hidden = 8;
  d.vad_kernel = 5;
  d.matrix_type = path.matrix;
  d.conv_type = path.conv;
  tools::FileDesc f = tools::build_parakeet(d);
  // The fixture's values go into the file description before the load, so the graph runs on the
  // reference weights through the same loading path as a model file.
  fill_from_fixture(f, fx);
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_parakeet(dir, f, model), SONARO_OK);
  const auto &m = *static_cast<const sonaro::parakeet::ParakeetModel *>(model.get());
  // The scheduler takes a pointer to non-const handles, and the model is const here, hence the
  // copied list. The handles still belong to the model and are not freed by this test.
  std::vector<ggml_backend_t> backends = m.plan.backends;
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 2048, false, true);
  // The last argument turns off data allocation: the context holds tensor and graph records in its
  // 1 MiB, and the scheduler provides the memory for the data.
  ggml_context *ctx = ggml_init({1u << 20, nullptr, true});
  const FixtureArray &mel = fx.at("in.mel");
  const auto g = sonaro::parakeet::build_vad_graph(ctx, m.weights, m.hparams, static_cast<int>(mel.ne[0]),
                                                   m.backend_name.c_str());
  ASSERT_NE(g.graph, nullptr);
  // Without the output flag the allocator may reuse the memory of an intermediate tensor for a
  // later one, and the reads after the compute would see other values. The flags must be set
  // before the graph is allocated.
  for (ggml_tensor *t : {g.pre_encode, g.proj, g.ctx}) ggml_set_output(t);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
  // The input has no backend memory until the allocation above, so the copy comes between
  // allocating and computing.
  ggml_backend_tensor_set(g.mel_in, mel.v.data(), 0, mel.v.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
  // The stages are compared in the order the head computes them and with non-fatal checks, so the
  // first failure in the output points at the stage where the error begins.
  EXPECT_LT(rel_error(read_f32(g.pre_encode), fx.at("out.vad.pre_encode")), path.tolerance);
  EXPECT_LT(rel_error(read_f32(g.proj), fx.at("out.vad.proj")), path.tolerance);
  EXPECT_LT(rel_error(read_f32(g.ctx), fx.at("out.vad.ctx")), path.tolerance);
  EXPECT_LT(rel_error(read_f32(g.prob), fx.at("out.vad.prob")), path.tolerance);
  ggml_free(ctx);
  ggml_backend_sched_free(sched);
  // A model without the head, or no frames: no graph, and a message.
  LogCapture log;
  ggml_context *c2 = ggml_init({1u << 20, nullptr, true});
  // The weights still contain the head; the flag in the copied parameters alone has to make the
  // builder refuse.
  sonaro::parakeet::ParakeetHParams no_head = m.hparams;
  no_head.has_vad = false;
  EXPECT_EQ(sonaro::parakeet::build_vad_graph(c2, m.weights, no_head, 40, nullptr).graph, nullptr);
  EXPECT_EQ(sonaro::parakeet::build_vad_graph(c2, m.weights, m.hparams, 0, nullptr).graph, nullptr);
  // Each of the two refused calls must log its own message, and the capture opened after the
  // compute, so nothing earlier is counted.
  EXPECT_EQ(log.count("parakeet vad: invalid arg (no vad head or empty mel)"), 2u) << log.dump();
  ggml_free(c2);
}

// The tolerance grows with the rounding of the stored weights: 0.001 for F32, 0.03 for F16 and
// 0.06 for Q8_0.
INSTANTIATE_TEST_SUITE_P(Paths, ParakeetVadReference,
                         ::testing::Values(VadPath{"F32", GGML_TYPE_F32, GGML_TYPE_F32, 1e-3},
                                           VadPath{"F16", GGML_TYPE_F16, GGML_TYPE_F16, 3e-2},
                                           VadPath{"Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, 6e-2}),
                         [](const ::testing::TestParamInfo<VadPath> &i) { return std::string(i.param.name); });

TEST(ParakeetVadScan, WindowsOfALongBlockGiveTheProbabilitiesOfOneGraph) {
  tools::ParakeetDesc d;
  d.vad_hidden = 8;
  d.vad_kernel = 5;
  d.max_segment_seconds = 0.5f;  // windows of four pieces: 2 s, under the block's 2.9 s
  d.min_segment_seconds = 0.2f;
  d.scan_block_seconds = 3.0f;
  // Window edges are where a split scan could differ from one graph, and length masking changes
  // how the encoder treats those edges, so both settings are compared.
  for (bool masking : {false, true}) {
    SCOPED_TRACE(masking);
    TempDir dir;
    tools::FileDesc f = tools::build_parakeet(d);
    if (masking) f.set("stt.parakeet.encoder.length_masking", std::string("kestrel"));
    ModelPtr model;
    ASSERT_EQ(load_parakeet(dir, f, model), SONARO_OK);
    SessionPtr s = open_session(model.get());
    const auto &m = *static_cast<const sonaro::parakeet::ParakeetModel *>(model.get());
    const LongformConfig cfg = sonaro::parakeet::longform_config(m.hparams);
    const std::vector<float> pcm = test_audio(2.9, 3);
    std::vector<float> windowed, whole;
    // The first pass scans without dumps and therefore in windows; the second turns dumps on and
    // gets one graph over the same samples. The probabilities go to the vector bound into the
    // scan, while the spans are not compared.
    for (std::vector<float> *out : {&windowed, &whole}) {
      int blocks = 0;
      std::vector<SpeechSpan> spans;
      TempDir dumps;
      // Declared after the directory, the switch is destroyed first, so dumping is off before the
      // directory goes and before the next masking setting runs.
      std::unique_ptr<DumpSwitch> on;
      if (out == &whole) on = std::make_unique<DumpSwitch>(dumps.path().string());  // dumps take one graph
      const sonaro::parakeet::ScanBlock scan{session_of(s.get()), m, pcm.data(), cfg, blocks, *out};
      ASSERT_EQ(scan(0, static_cast<int64_t>(pcm.size()), spans), SONARO_OK);
    }
    // Equal lengths show that no frame is lost or repeated where two windows meet.
    ASSERT_EQ(windowed.size(), whole.size());
    EXPECT_EQ(whole.size(), 37u);  // (290 hops - 1) / 8 + 1
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(windowed[i], whole[i], 1e-5) << i;
  }
}

// Tone and silence: `pattern` lists the stretches in seconds, tones first.
std::vector<float> tones(const std::vector<double> &pattern) {
  std::vector<float> pcm;
  // Stretches alternate from tone, so a recording that begins with silence starts its pattern with
  // a stretch of 0.0.
  bool tone = true;
  for (double sec : pattern) {
    // Rounding keeps a product such as 1.2 times 16,000 from losing a sample when the double falls
    // just under the whole number.
    const int n = static_cast<int>(std::lround(sec * 16000));
    // The phase follows the position in the whole recording. At 440 Hz, 2 s hold 880 whole
    // periods, so tones that start at 2.0 and 4.0 s have the same samples as a tone at 0, up to
    // rounding, and can be compared with a single utterance.
    for (int i = 0; i < n; ++i)
      pcm.push_back(tone ? 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * (pcm.size()) / 16000.0)) : 0.0f);
    tone = !tone;
  }
  return pcm;
}

// A scripted "the cat" model with a voice-activity head that hears loudness, and
// pieces of at most 2 s.
tools::ParakeetDesc vad_model() {
  // This is the SentencePiece mark for a word start. Both pieces carry it, so each token opens a
  // word and one utterance has two tokens and two words.
  const std::string m = "\u2581";
  tools::ParakeetDesc d = scripted("tdt", {m + "the", m + "cat"}, {1, 2});
  d.vad_hidden = 4;
  d.vad_kernel = 3;
  d.scripted_vad = true;
  // Three tones of 1.2 s with pauses of 0.8 s last 5.2 s. That is above the 2 s maximum, so the
  // run is long-form, and blocks of 4 s split the scan into 4 s and 1.2 s.
  d.max_segment_seconds = 2.0f;
  d.min_segment_seconds = 0.5f;
  d.min_pause_seconds = 0.2f;
  d.scan_block_seconds = 4.0f;
  return d;
}

class ParakeetLongform : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the model
    // and session without checking them again.
    ASSERT_EQ(load_parakeet(dir_, tools::build_parakeet(vad_model()), model_), SONARO_OK);
    session_ = open_session(model_.get());
    ASSERT_NE(session_, nullptr);
  }
  const sonaro::parakeet::ParakeetModel &model() const {
    return *static_cast<const sonaro::parakeet::ParakeetModel *>(model_.get());
  }
  sonaro::parakeet::ParakeetSession &session() { return session_of(session_.get()); }
  // The pieces the run cuts `pcm` into, with the probabilities of the scan.
  std::vector<LongformSegment> pieces(const std::vector<float> &pcm, std::vector<float> *probs = nullptr) {
    const LongformConfig cfg = sonaro::parakeet::longform_config(model().hparams);
    int blocks = 0;
    std::vector<float> p;
    std::vector<LongformSegment> out;
    // The scan writes its block count and probabilities through the variables given here, so both
    // must live until the segmenter returns.
    const sonaro::parakeet::ScanBlock scan{session(), model(), pcm.data(), cfg, blocks, p};
    EXPECT_EQ(sonaro::parakeet::longform_segment(static_cast<int64_t>(pcm.size()), cfg, scan, out), SONARO_OK);
    if (probs != nullptr) *probs = p;
    return out;
  }

  // Members are destroyed in reverse order: the session goes before the model it was opened on,
  // and the directory of the model file goes last.
  TempDir dir_;
  ModelPtr model_;
  SessionPtr session_;
};

TEST_F(ParakeetLongform, TheHeadHearsToneAsSpeechAndSilenceAsPause) {
  const auto pcm = tones({1.0, 1.0, 1.0});
  const LongformConfig cfg = sonaro::parakeet::longform_config(model().hparams);
  EXPECT_DOUBLE_EQ(cfg.frame_seconds, 0.08);
  EXPECT_DOUBLE_EQ(cfg.max_segment_seconds, 2.0);
  int blocks = 0;
  std::vector<float> probs;
  const sonaro::parakeet::ScanBlock scan{session(), model(), pcm.data(), cfg, blocks, probs};
  std::vector<SpeechSpan> spans;
  ASSERT_EQ(scan(0, static_cast<int64_t>(pcm.size()), spans), SONARO_OK);
  EXPECT_EQ(blocks, 1);
  ASSERT_EQ(probs.size(), 38u);  // (3 s of hops - 1) / 8 + 1 frames
  // The centre of each frame decides what it should hear. Frames centred within 0.1 s of the edges
  // at 1.0 and 2.0 s mix tone and silence and are left unchecked, such as frame 11 at 0.92 s.
  for (size_t f = 0; f < probs.size(); ++f) {
    const double t = (f + 0.5) * 0.08;
    if (t < 0.9 || t > 2.1) {
      EXPECT_GT(probs[f], 0.9f) << f;
    }
    if (t > 1.1 && t < 1.9) {
      EXPECT_LT(probs[f], 0.1f) << f;
    }
  }
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_NEAR(spans[0].start, 0.0, 1e-9);
  EXPECT_NEAR(spans[0].end, 1.0, 0.1);
  EXPECT_NEAR(spans[1].start, 2.0, 0.1);
  // The 38 frames of 80 ms reach 3.04 s, so an unclipped span would end after the last sample.
  EXPECT_NEAR(spans[1].end, 3.0, 1e-9);  // clipped to the block
  // A block of 300 samples counts as speech without the head.
  ASSERT_EQ(scan(0, 300, spans), SONARO_OK);
  // The count stays at 1 from the earlier scan, which shows that the head did not run for so short
  // a block.
  EXPECT_EQ(blocks, 1);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_DOUBLE_EQ(spans[0].end, 300 / 16000.0);
}

TEST_F(ParakeetLongform, UtterancesBetweenSilencesMergeOnTheRecordingsClock) {
  // The single run of one utterance.
  const auto one = tones({1.2});
  ASSERT_EQ(run_with(session_.get(), one, SONARO_TIMESTAMPS_TOKEN), SONARO_OK);
  // The long runs below use the same session, so the result of the lone utterance is kept as a
  // snapshot to compare against.
  const sonaro::SessionResult single = snapshot_result(*session_.get(), 0);
  ASSERT_EQ(single.text, "the cat");
  // Three utterances with pauses of 0.8 s: each cut falls inside a pause.
  const auto pcm = tones({1.2, 0.8, 1.2, 0.8, 1.2});
  const auto cut = pieces(pcm);
  ASSERT_EQ(cut.size(), 3u);
  // The last piece ends with the recording and not in a pause, so the loop stops one short.
  for (size_t i = 0; i + 1 < cut.size(); ++i) {
    const double end = (cut[i].start + cut[i].count) / 16000.0;
    EXPECT_TRUE((end > 1.2 && end < 2.0) || (end > 3.2 && end < 4.0)) << end;
  }
  LogCapture log;
  // The automatic setting must resolve to token timestamps, and so both runs share the same
  // expectations.
  for (int32_t ts : {SONARO_TIMESTAMPS_TOKEN, SONARO_TIMESTAMPS_AUTO}) {
    ASSERT_EQ(run_with(session_.get(), pcm, ts), SONARO_OK);
    const sonaro_session &s = *session_.get();
    EXPECT_TRUE(s.has_result);
    EXPECT_EQ(s.text, "the cat the cat the cat");
    // Each piece's raw text begins with the space of its first word mark, and the merge adds
    // another between pieces. The doubled spaces stay in the raw text and are collapsed in the
    // clean text above.
    EXPECT_EQ(s.raw_text, " the cat  the cat  the cat");
    EXPECT_EQ(s.timestamp_kind, SONARO_TIMESTAMPS_TOKEN);
    ASSERT_EQ(s.segments.size(), 3u);
    ASSERT_EQ(s.tokens.size(), 3 * single.tokens.size());
    ASSERT_EQ(s.words.size(), 3 * single.words.size());
    for (size_t p = 0; p < 3; ++p) {
      // Both bounds are rounded from absolute sample positions. Rounding a length and adding it to
      // a rounded start could differ by a millisecond.
      const int64_t start = std::llround(cut[p].start * 1000.0 / 16000),
                    end = std::llround((cut[p].start + cut[p].count) * 1000.0 / 16000);
      const auto &g = s.segments[p];
      EXPECT_EQ(g.text, "the cat");
      EXPECT_EQ(g.first_token, static_cast<int32_t>(p * single.tokens.size()));
      EXPECT_EQ(g.first_word, static_cast<int32_t>(p * single.words.size()));
      EXPECT_EQ(g.t0_ms, start + single.segments[0].t0_ms);
      for (size_t k = 0; k < single.tokens.size(); ++k) {
        const auto &t = s.tokens[p * single.tokens.size() + k];
        EXPECT_EQ(t.text, single.tokens[k].text);
        // A token time that would pass the end of its piece is held at that end, so it cannot run
        // into the next piece on the recording's clock.
        EXPECT_EQ(t.t0_ms, std::min(end, start + single.tokens[k].t0_ms));
        EXPECT_EQ(t.t1_ms, std::min(end, start + single.tokens[k].t1_ms));
        EXPECT_EQ(t.seg_index, static_cast<int32_t>(p));
        // Word and token indices count over the whole recording. With two words per piece, word 1
        // of the third piece becomes 1 + 2 * 2 = 5.
        EXPECT_EQ(t.word_index, single.tokens[k].word_index + static_cast<int32_t>(p * single.words.size()));
      }
      for (size_t k = 0; k < single.words.size(); ++k) {
        const auto &w = s.words[p * single.words.size() + k];
        EXPECT_EQ(w.text, single.words[k].text);
        EXPECT_EQ(w.seg_index, static_cast<int32_t>(p));
        EXPECT_EQ(w.first_token, single.words[k].first_token + static_cast<int32_t>(p * single.tokens.size()));
      }
    }
  }
  EXPECT_TRUE(log.contains("parakeet long-form: 2 scan blocks, 3 segments")) << log.dump();
}

std::vector<float> read_floats(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this line from being parsed as a function declaration. A file that
  // cannot be opened gives an empty vector, which the size checks of the caller then catch.
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(raw.size() / sizeof(float));
  std::memcpy(v.data(), raw.data(), v.size() * sizeof(float));
  return v;
}

TEST_F(ParakeetLongform, DumpsTheScanAndEachPieceUnderItsOwnName) {
  const auto pcm = tones({1.2, 0.8, 1.2, 0.8, 1.2});
  // The expected cuts are computed before the dump switch is on, so this extra scan writes nothing
  // into the directory under test.
  const auto cut = pieces(pcm);
  TempDir dumps;
  {
    // The switch covers the run alone and is off again before the files are read.
    DumpSwitch on(dumps.path().string());
    ASSERT_EQ(run_with(session_.get(), pcm), SONARO_OK);
  }
  for (const char *name : {"vad.b0.mel", "vad.b0.pre_encode", "vad.b0.proj", "vad.b0.ctx", "vad.b0.prob", "vad.b1.prob",
                           "vad.prob", "longform.segments", "seg.0.enc.final", "seg.2.enc.final"})
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
  const auto b0 = read_floats(dumps.path() / "vad.b0.prob.f32"), b1 = read_floats(dumps.path() / "vad.b1.prob.f32"),
             all = read_floats(dumps.path() / "vad.prob.f32");
  // The joined probabilities must be the blocks in order with nothing added. The length is settled
  // first, which also makes the prefix comparison below stay within the joined vector.
  ASSERT_EQ(all.size(), b0.size() + b1.size());
  EXPECT_TRUE(std::equal(b0.begin(), b0.end(), all.begin()));
  const auto segments = read_floats(dumps.path() / "longform.segments.f32");
  // The dump holds a start and a count for each piece, as floats. Whole numbers up to 16,777,216
  // are exact in a float, and these positions stay below 83,201.
  ASSERT_EQ(segments.size(), 2 * cut.size());
  for (size_t i = 0; i < cut.size(); ++i) {
    EXPECT_EQ(segments[2 * i], static_cast<float>(cut[i].start));
    EXPECT_EQ(segments[2 * i + 1], static_cast<float>(cut[i].count));
  }
}

TEST_F(ParakeetLongform, EveryTimestampGranularity) {
  const auto pcm = tones({1.2, 0.8, 1.2, 0.8, 1.2});
  struct Case {
    // The last two flags say whether the third segment should carry a start time and a word index.
    int32_t ts;
    size_t tokens, words;
    bool times, indices;
  };
  const Case cases[] = {
      {SONARO_TIMESTAMPS_NONE, 0, 0, false, false},
      {SONARO_TIMESTAMPS_SEGMENT, 0, 0, true, false},
      {SONARO_TIMESTAMPS_WORD, 0, 6, true, true},
      {SONARO_TIMESTAMPS_TOKEN, 6, 6, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.ts);
    ASSERT_EQ(run_with(session_.get(), pcm, k.ts), SONARO_OK);
    const sonaro_session &s = *session_.get();
    EXPECT_EQ(s.timestamp_kind, k.ts);
    EXPECT_EQ(s.text, "the cat the cat the cat");
    ASSERT_EQ(s.segments.size(), 3u);
    EXPECT_EQ(s.tokens.size(), k.tokens);
    EXPECT_EQ(s.words.size(), k.words);
    // The third segment is examined because its start, first word and first token are non-zero
    // once filled in. For the first segment, zero would be a proper value and prove nothing.
    EXPECT_EQ(s.segments[2].t0_ms != 0, k.times);
    EXPECT_EQ(s.segments[2].first_word != 0, k.indices);
    EXPECT_EQ(s.segments[2].first_token != 0, k.ts == SONARO_TIMESTAMPS_TOKEN);
    // At word level the words remain but the tokens are gone, so a word must not claim a token
    // count that points into an empty list.
    for (const auto &w : s.words) EXPECT_EQ(w.n_tokens != 0, k.ts == SONARO_TIMESTAMPS_TOKEN);
  }
}

TEST_F(ParakeetLongform, SilenceAbortAndFailure) {
  // All silence: status 0 and no result.
  ASSERT_EQ(run_with(session_.get(), tones({0.0, 6.0})), SONARO_OK);
  // Silence is a successful run without a result, so a caller has to look at the flag and not at
  // the status alone.
  EXPECT_FALSE(session_->has_result);
  EXPECT_TRUE(session_->text.empty());
  EXPECT_TRUE(session_->segments.empty());
  // An abort before the second piece keeps the first piece's merged result.
  const auto pcm = tones({1.2, 0.8, 1.2, 0.8, 1.2});
  // The callback watches the session's own segments: it stays false until the first piece is
  // merged and asks for the abort from then on.
  sonaro_set_abort_callback(
      session_.get(), [](void *u) { return !static_cast<sonaro_session *>(u)->segments.empty(); }, session_.get());
  EXPECT_EQ(run_with(session_.get(), pcm, SONARO_TIMESTAMPS_TOKEN), SONARO_ERR_ABORTED);
  EXPECT_TRUE(session_->has_result);
  EXPECT_EQ(session_->text, "the cat");
  EXPECT_EQ(session_->segments.size(), 1u);
  // The callback holds a raw pointer to the session, so it is removed once the aborted run has
  // been checked.
  sonaro_set_abort_callback(session_.get(), nullptr, nullptr);
}

TEST(ParakeetLongformRun, AFailingPieceLeavesNoResult) {
  // A prompt model asked for a language it lacks fails its first piece with 10.
  TempDir dir;
  tools::ParakeetDesc d = vad_model();
  d.num_prompts = 2;
  d.prompt_locales = {"en-US", "ro-RO"};
  d.prompt_indices = {0, 1};
  ModelPtr model;
  ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(d), model), SONARO_OK);
  SessionPtr s = open_session(model.get());
  const auto pcm = tones({1.2, 0.8, 1.2, 0.8, 1.2});
  // This run succeeds first and leaves three segments in the session, so the failing run after it
  // must also clear an older result.
  EXPECT_EQ(run_with(s.get(), pcm, SONARO_TIMESTAMPS_TOKEN, "ro-RO"), SONARO_OK);
  EXPECT_EQ(s->segments.size(), 3u);
  EXPECT_EQ(run_with(s.get(), pcm, SONARO_TIMESTAMPS_TOKEN, "de-DE"), SONARO_ERR_UNSUPPORTED_LANGUAGE);
  // Unlike an abort, which keeps the merged pieces, a failing piece leaves the session empty.
  EXPECT_FALSE(s->has_result);
  EXPECT_TRUE(s->text.empty());
  EXPECT_TRUE(s->segments.empty());
}

}  // namespace
}  // namespace parlivo::test
