// parakeet's batch run, long-form transcription and result assembly against the
// independent float64 reference (tools/reference/parakeet_long_indep_ref.py): single
// runs of the three heads, batches (padded with masks, equal lengths, a missing
// utterance, an abort, a long utterance), the long-form segmentation (the scan
// probabilities and the segments through the debug dumps), the merged result at every
// timestamp granularity, and the load's refusals of the voice-activity settings.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "indep_long_model_helper.h"
#include "sonaro.h"
#include "support/dump_switch.h"
#include "support/indep_test.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace {

using namespace parakeet_long_indep;
using parlivo::test::DumpSwitch;
using parlivo::test::FixtureArray;
using parlivo::test::LogCapture;
using parlivo::test::ModelPtr;
using parlivo::test::SessionPtr;
using parlivo::test::TempDir;
using parlivo::test::indep::expect_model_facts;
using parlivo::test::indep::expect_rows;
using parlivo::test::indep::segments_of;
using parlivo::test::indep::tokens_of;
using parlivo::test::indep::words_of;

// Equals the sample rate key that write_model puts in the file, so sample counts and seconds
// convert alike on both sides.
constexpr int kRate = 16000;
constexpr double kPi = 3.14159265358979323846;

// The reference's recordings (double precision, then float).
std::vector<float> tone(int n, double f0, double amp = 0.3) {
  std::vector<float> x(static_cast<size_t>(n));
  // The phase and both sines stay in double, and the finished sum alone is rounded to float.
  // Computing in float would shift samples against the reference. With the default amplitude the
  // peak cannot exceed 0.3 + 0.12 = 0.42, so nothing clips.
  for (int i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / kRate;
    x[static_cast<size_t>(i)] = static_cast<float>(amp * std::sin(2 * kPi * f0 * t) +
                                                   0.4 * amp * std::sin(2 * kPi * 3.3 * f0 * t + 0.4));
  }
  return x;
}

// Joins parts given as (seconds, sounding). The pitch follows the part's position, counting quiet
// parts too: part 1 sounds at 220 Hz and part 3 at 300 Hz. The phase starts again at zero in every
// sounding part.
std::vector<float> bursty(const std::vector<std::pair<double, bool>> &pattern) {
  std::vector<float> out;
  for (size_t k = 0; k < pattern.size(); ++k) {
    // Rounds to the nearest sample, since truncation would lose one whenever the product falls a
    // hair below a whole number.
    int n = static_cast<int>(std::lround(pattern[k].first * kRate));
    std::vector<float> part = pattern[k].second ? tone(n, 180.0 + 40.0 * static_cast<double>(k))
                                                : std::vector<float>(static_cast<size_t>(n), 0.0f);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Counts from 1, and a number other than 1 or 2 gives the third recording. The vectors are static,
// so the data pointers the tests collect remain valid. Recordings 1 and 3 share a length;
// recording 2 is longer than 24000 samples, but the tests that run it use models without the
// voice-activity head.
const std::vector<float> &utterance(int i) {
  static const std::vector<float> u1 = tone(15840, 220.0), u2 = tone(31840, 260.0), u3 = tone(15840, 330.0);
  return i == 1 ? u1 : i == 2 ? u2 : u3;
}

// The parts add up to 3.75 s, or 60000 samples. That is over the 1.5 s limit for a single piece
// and needs two scan blocks of 2 s. The four sounding parts have different pitches: 220, 300, 380
// and 460 Hz.
const std::vector<float> &long_audio() {
  static const std::vector<float> a = bursty(
      {{0.30, false}, {0.70, true}, {0.35, false}, {0.55, true}, {0.40, false}, {0.80, true}, {0.30, false},
       {0.25, true}, {0.1, false}});
  return a;
}

// The 2.2 s of quiet are longer than both the 1.5 s maximum segment and the 2 s scan block. The
// whole recording lasts 3.5 s.
const std::vector<float> &gap_audio() {
  static const std::vector<float> a = bursty({{0.5, true}, {2.2, false}, {0.6, true}, {0.2, false}});
  return a;
}

// Members are destroyed in reverse order, so the model is released before the directory that holds
// its file. Tests declare their session after this object, which ends the session before the
// model.
struct Loaded {
  TempDir dir;
  ModelPtr model;
  // Differs from the codes the tests expect, so a load that did not happen cannot pass for a
  // success or for the refusal under test.
  sonaro_status status = -1;
};

// Writes the edited model into the object's own directory and loads it from there. The outcome is
// stored and not asserted, because the refusal tests need failing loads.
void load(Loaded &l, const ModelEdits &edits = {}) {
  l.status = parlivo::test::load_model_file(write_model(l.dir.path(), edits), l.model);
}

// Starts from the library's defaults, so a test sets no more than the fields it is about.
sonaro_run_params params(int32_t timestamps = SONARO_TIMESTAMPS_AUTO) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.timestamps = timestamps;
  return p;
}

// Lists the names in a dump directory for failure messages, where a missing or differently named
// dump then shows at once. The order is whatever the directory iterator gives.
std::string listing(const std::string &dir) {
  std::string s;
  for (const auto &e : std::filesystem::directory_iterator(dir)) s += e.path().filename().string() + " ";
  return s;
}

// A missing name throws and so fails the test, where an empty array might slip through a
// comparison.
FixtureArray want(const std::string &name) { return fixture().at(name); }

// The single-run result of the session against the reference case `kase`.
void expect_single(const sonaro_session *s, const std::string &kase) {
  SCOPED_TRACE(kase);
  EXPECT_EQ(std::string(sonaro_full_text(s)), text("ref." + kase + ".text"));
  // The token rows have four columns, with the id first and the score last. The time rows have
  // three: start, end and word index. Row i of both describes token i, and the count is taken from
  // the time rows.
  std::vector<float> tok = values("ref." + kase + ".tokens");
  std::vector<float> times = values("ref." + kase + ".times");
  const size_t n = times.size() / 3;
  const std::vector<sonaro_token> got = tokens_of(s);
  // The loop indexes `got` by the reference's count, so a different size has to stop the function
  // here.
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; ++i) {
    const sonaro_token &t = got[i];
    EXPECT_EQ(t.id, static_cast<int32_t>(tok[4 * i])) << "token " << i;
    EXPECT_EQ(t.t0_ms, static_cast<int64_t>(times[3 * i])) << "token " << i;
    EXPECT_EQ(t.t1_ms, static_cast<int64_t>(times[3 * i + 1])) << "token " << i;
    EXPECT_EQ(t.word_index, static_cast<int32_t>(times[3 * i + 2])) << "token " << i;
    // The engine's floats are held against float64 results, so scores get a tolerance, whereas
    // ids, times and word indices must agree exactly.
    EXPECT_NEAR(t.score, tok[4 * i + 3], 2e-3) << "token " << i;
  }
  using W = sonaro_word;
  // The member pointers name the columns of a reference row in order, so this list must follow the
  // layout of the fixture's word rows.
  ASSERT_NO_FATAL_FAILURE(expect_rows(words_of(s), values("ref." + kase + ".words"),
                                      {&W::t0_ms, &W::t1_ms, &W::first_token, &W::n_tokens}));
  // A run that was not cut into pieces puts its whole text into one segment, and a result without
  // tokens has no segment at all.
  EXPECT_EQ(sonaro_n_segments(s), n > 0 ? 1 : 0);
}

// ------------------------------------------------------------------ load

TEST(ParakeetLongIndepTest, FixtureIsPresent) {
  ASSERT_FALSE(fixture().empty());
  // Stands for the long-form part of the fixture: a fixture written without those cases would load
  // but fail here by name.
  EXPECT_TRUE(fixture().count("ref.long.tdt.segments"));
}

TEST(ParakeetLongIndepTest, LoadFacts) {
  // The two passes differ in the voice-activity head alone, so the other facts must hold with and
  // without it.
  for (bool vad : {false, true}) {
    LogCapture log;
    Loaded l;
    ModelEdits e;
    e.vad = vad;
    load(l, e);
    ASSERT_EQ(l.status, 0) << log.dump();
    sonaro_capabilities caps;
    ASSERT_NO_FATAL_FAILURE(
        expect_model_facts(l.model.get(), {"parakeet", "tdt-0.6b-v2", {3}, {SONARO_FEATURE_DIARIZATION}}, caps));
    // The answer for feature 2 has to follow the voice-activity head: false in the first pass,
    // true in the second.
    EXPECT_EQ(sonaro_model_supports(l.model.get(), 2), vad);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, SONARO_TIMESTAMPS_TOKEN);
    EXPECT_EQ(caps.translate, 0);
    // The model file carries no attention context keys unless a case adds them, so the load
    // reports full attention and settles on this window. At 256 frames to either side it is far
    // wider than the 13 or 25 frames of the short recordings.
    EXPECT_TRUE(log.has_line(1, "parakeet: full-attention checkpoint; using local attention [256, 256]")) << log.dump();
  }
}

// One model that must not load: a label for failure messages, the edits that spoil it and the
// exact log line expected.
struct Refusal {
  const char *what;
  ModelEdits edits;
  std::string message;
};

TEST(ParakeetLongIndepTest, VoiceActivityRefusals) {
  const std::string v = "stt.parakeet.vad.", sg = "stt.parakeet.segmenter.";
  std::vector<Refusal> cases;
  // Turns voice activity on before applying the edit, so each case spoils one setting of a model
  // that has the head. The edit is a generic parameter, which lets every case pass its own lambda.
  auto add = [&](const char *what, auto edit, std::string msg) {
    Refusal r{what, {}, std::move(msg)};
    r.edits.vad = true;
    edit(r.edits);
    cases.push_back(std::move(r));
  };
  add("activation", [&](ModelEdits &e) { e.str[v + "activation"] = "relu"; },
      "parakeet: unsupported vad/segmenter config (activation \"relu\", hidden 4, kernel 3)");
  // A kernel centred on a frame needs an odd width, and 2 is the smallest even width above zero.
  add("even kernel", [&](ModelEdits &e) { e.u32[v + "context_kernel"] = 2; },
      "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 2)");
  add("no width", [&](ModelEdits &e) { e.u32[v + "hidden"] = 0; },
      "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 0, kernel 3)");
  // Sets the minimum to 1.5 s, equal to the maximum, which shows that equality is refused as well.
  // The message lists activation, width and kernel whatever the cause, so here it shows three
  // valid values.
  add("maximum not above minimum", [&](ModelEdits &e) { e.f32[sg + "min_segment_seconds"] = 1.5f; },
      "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 3)");
  // Just below the 1.5 s maximum segment. The accepted case after the loop uses 1.5 s exactly, so
  // the two together pin the limit.
  add("scan block below maximum", [&](ModelEdits &e) { e.f32[sg + "scan_block_seconds"] = 1.4f; },
      "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 3)");
  // Dropping a key has its own message, which names the key, unlike the range errors above.
  add("scan block key missing", [&](ModelEdits &e) { e.drop_keys.insert(sg + "scan_block_seconds"); },
      "parakeet: required KV \"stt.parakeet.segmenter.scan_block_seconds\" missing or wrong type");
  add("threshold key missing", [&](ModelEdits &e) { e.drop_keys.insert(v + "speech_threshold"); },
      "parakeet: required KV \"stt.parakeet.vad.speech_threshold\" missing or wrong type");
  add("streaming attention", [&](ModelEdits &e) {
        // These keys are not among the model's defaults. write_model adds them because their names
        // begin with the encoder's att_ prefix.
        e.str["stt.parakeet.encoder.att_context_style"] = "chunked_limited";
        e.i32["stt.parakeet.encoder.att_context_left"] = 4;
        e.i32["stt.parakeet.encoder.att_context_right"] = 0;
      },
      "parakeet: kestrel masking / VAD head require regular attention");
  // Each case gets its own log and directory, so a message from an earlier refusal cannot satisfy
  // a later check. Besides the status, the model pointer has to stay empty.
  for (const Refusal &r : cases) {
    LogCapture log;
    Loaded l;
    load(l, r.edits);
    EXPECT_EQ(l.status, 4) << r.what;
    EXPECT_FALSE(l.model) << r.what;
    EXPECT_TRUE(log.has_line(3, r.message)) << r.what << "\n" << log.dump();
  }
  // Equal scan block and maximum segment are accepted; a missing head tensor is not.
  {
    Loaded l;
    ModelEdits e;
    e.vad = true;
    e.f32[sg + "scan_block_seconds"] = 1.5f;
    load(l, e);
    EXPECT_EQ(l.status, 0);
  }
  {
    Loaded l;
    ModelEdits e;
    e.vad = true;
    // The keys still announce the head while one of its weights is gone, so this refusal comes
    // from the tensors and not from the settings.
    e.drop_tensors.insert("vad.ctx.weight");
    load(l, e);
    EXPECT_EQ(l.status, 4);
  }
}

// ------------------------------------------------------------------ single runs

class ParakeetLongIndepHead : public ::testing::TestWithParam<const char *> {};

// Runs the three recordings one after another in the same session, so anything a run leaves behind
// would show up in the next result. Features, encoder output and final result are compared
// separately, which tells at which stage a difference starts.
TEST_P(ParakeetLongIndepHead, SingleRunsMatchReference) {
  const std::string head = GetParam();
  Loaded l;
  ModelEdits e;
  e.head = head;
  load(l, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  for (int i = 1; i <= 3; ++i) {
    const std::string kase = head + ".u" + std::to_string(i);
    // A new directory per recording keeps a dump of the previous run from being read as this
    // one's. The switch goes out of scope before the files are read.
    TempDir dumps;
    {
      DumpSwitch on(dumps.path().string());
      const auto &a = utterance(i);
      sonaro_run_params p = params();
      ASSERT_EQ(sonaro_run(s.get(), a.data(), static_cast<int>(a.size()), &p), 0) << kase;
    }
    expect_single(s.get(), kase);
    std::vector<float> mel = parlivo::test::read_dump_f32(dumps.path().string(), "enc.mel.in");
    // The encoder is allowed twice the relative error of the features, since it builds on them and
    // adds rounding of its own.
    EXPECT_LT(parlivo::test::rel_error(mel, want("ref." + kase + ".mel")), 1e-3) << listing(dumps.path().string());
    std::vector<float> enc = parlivo::test::read_dump_f32(dumps.path().string(), "enc.final");
    EXPECT_LT(parlivo::test::rel_error(enc, want("ref." + kase + ".enc")), 2e-3) << kase;
  }
}

// ------------------------------------------------------------------ batches

TEST_P(ParakeetLongIndepHead, PaddedBatchMatchesSingleRuns) {
  // Recordings of 13, 25 and 13 frames share a batch, so the short ones are padded to the longest.
  // They are held to the references of the single runs, and padding that leaked into attention or
  // convolution would change them.
  const std::string head = GetParam();
  Loaded l;
  ModelEdits e;
  e.head = head;
  load(l, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  const float *pcm[3] = {utterance(1).data(), utterance(2).data(), utterance(3).data()};
  int n[3] = {static_cast<int>(utterance(1).size()), static_cast<int>(utterance(2).size()),
              static_cast<int>(utterance(3).size())};
  TempDir dumps;
  {
    DumpSwitch on(dumps.path().string());
    sonaro_run_params p = params();
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, &p), 0);
  }
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  // Result i belongs to recording i + 1, as recordings count from 1 and batch results from 0.
  for (int i = 0; i < 3; ++i) {
    const std::string kase = head + ".u" + std::to_string(i + 1);
    SCOPED_TRACE(kase);
    EXPECT_EQ(sonaro_batch_status(s.get(), i), 0);
    EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), i)), text("ref." + kase + ".text"));
    std::vector<float> times = values("ref." + kase + ".times");
    std::vector<float> tok = values("ref." + kase + ".tokens");
    ASSERT_EQ(sonaro_batch_n_tokens(s.get(), i), static_cast<int32_t>(times.size() / 3));
    // Uses the row layouts of expect_single: four columns for tokens, three for times. Scores and
    // word indices are not compared here.
    for (size_t k = 0; k < times.size() / 3; ++k) {
      sonaro_token t;
      sonaro_token_default(&t);
      ASSERT_EQ(sonaro_batch_get_token(s.get(), i, static_cast<int32_t>(k), &t), 0);
      EXPECT_EQ(t.id, static_cast<int32_t>(tok[4 * k]));
      EXPECT_EQ(t.t0_ms, static_cast<int64_t>(times[3 * k]));
      EXPECT_EQ(t.t1_ms, static_cast<int64_t>(times[3 * k + 1]));
    }
    // The decoder sees the utterance's own encoder frames: 13, 25 and 13.
    std::vector<float> enc = parlivo::test::read_dump_f32(dumps.path().string(), "dec.enc_out.b" + std::to_string(i));
    // The reference holds the unpadded frames. A frame covers 1280 samples, so 15840 samples give
    // 12.4, rounded up to 13, and 31840 give 24.9, rounded up to 25.
    EXPECT_LT(parlivo::test::rel_error(enc, want("ref." + kase + ".enc")), 2e-3) << listing(dumps.path().string());
  }
}

// Runs the same batch under two prompts and checks the encoder output on both sides of the prompt
// step, so a fault in the encoder can be told from one in the adapter.
TEST(ParakeetLongIndepTest, PromptedBatchMatchesReference) {
  Loaded l;
  ModelEdits e;
  e.prompt = true;
  load(l, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  const float *pcm[2] = {utterance(1).data(), utterance(2).data()};
  // The lengths of recordings 1 and 2, written out; they must change together with `utterance`.
  int n[2] = {15840, 31840};
  // No language: the first dictionary index (0); ro-RO: 1.
  for (const char *lang : {static_cast<const char *>(nullptr), "ro-RO"}) {
    const std::string pre = lang ? "ref.prompt1." : "ref.prompt0.";
    TempDir dumps;
    {
      DumpSwitch on(dumps.path().string());
      sonaro_run_params p = params();
      p.language = lang;
      ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, &p), 0);
    }
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
    for (int i = 0; i < 2; ++i) {
      const std::string u = "u" + std::to_string(i + 1);
      SCOPED_TRACE(pre + u);
      EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), i)), text(pre + u + ".text"));
      const std::string d = dumps.path().string();
      EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(d, "dec.enc_out_prompted.b" + std::to_string(i)),
                                         want(pre + u + ".enc")),
                2e-3)
          << listing(d);
      // The output before the prompt step has to equal that of the model without a prompt,
      // whichever language is asked for.
      EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(d, "dec.enc_out.b" + std::to_string(i)),
                                         want("ref.tdt." + u + ".enc")),
                2e-3);
    }
  }
  // The single run takes the same prompt.
  sonaro_run_params p = params();
  p.language = "ro-RO";
  // Uses the session that has just run the batches and must give the text the batch gave for
  // ro-RO.
  ASSERT_EQ(sonaro_run(s.get(), utterance(1).data(), 15840, &p), 0);
  EXPECT_EQ(std::string(sonaro_full_text(s.get())), text("ref.prompt1.u1.text"));
}

// Checks both entry points with the same languages. Each logs under its own name, run_batch or
// run, so the two messages show which one refused.
TEST(ParakeetLongIndepTest, PromptLanguageRefusals) {
  Loaded l;
  ModelEdits e;
  e.prompt = true;
  load(l, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  const float *pcm[2] = {utterance(1).data(), utterance(2).data()};
  int n[2] = {15840, 31840};
  // Exact locales only: en is not en-US.
  for (const char *lang : {"fr", "en"}) {
    LogCapture log;
    sonaro_run_params p = params();
    p.language = lang;
    // The batch call itself returns the refusal, because the language is a setting of the whole
    // call and not of one utterance.
    EXPECT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, &p), 10) << lang;
    EXPECT_TRUE(log.has_line(3, std::string("parakeet run_batch: language \"") + lang + "\" not in prompt dictionary"))
        << log.dump();
    EXPECT_EQ(sonaro_run(s.get(), pcm[0], n[0], &p), 10) << lang;
    EXPECT_TRUE(log.has_line(3, std::string("parakeet run: language \"") + lang + "\" not in prompt dictionary"))
        << log.dump();
  }
}

// The parameter becomes the suffix of the test name, which googletest limits to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Heads, ParakeetLongIndepHead, ::testing::Values("tdt", "rnnt", "ctc"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// Recordings 1 and 3 have the same length, so this batch needs no padding. Recording 1 appears
// twice, at positions 0 and 2, and must give the same text in both places.
TEST(ParakeetLongIndepTest, EqualLengthBatchDecodesEveryFrame) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  const float *pcm[3] = {utterance(1).data(), utterance(3).data(), utterance(1).data()};
  int n[3] = {15840, 15840, 15840};
  TempDir dumps;
  {
    DumpSwitch on(dumps.path().string());
    // Null parameters stand for the defaults.
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, nullptr), 0);
  }
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  const char *kases[3] = {"tdt.u1", "tdt.u3", "tdt.u1"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), i)), text(std::string("ref.") + kases[i] + ".text"));
    std::vector<float> enc = parlivo::test::read_dump_f32(dumps.path().string(), "dec.enc_out.b" + std::to_string(i));
    // Counts values and not just closeness: 13 frames of width 8 make 104 floats, so a dropped
    // last frame would be noticed.
    EXPECT_EQ(enc.size(), 13u * 8u) << i;
  }
}

// One null recording must not spoil its neighbours. The call succeeds as a whole, and the failure
// shows in the status of that utterance alone, with an empty text.
TEST(ParakeetLongIndepTest, BatchWithMissingUtteranceRunsSerially) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  const float *pcm[3] = {utterance(1).data(), nullptr, utterance(3).data()};
  // The middle length stays positive, so the null pointer is what makes the utterance invalid.
  int n[3] = {15840, 100, 15840};
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, nullptr), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), 0);
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
  EXPECT_EQ(sonaro_batch_status(s.get(), 2), 0);
  EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 0)), text("ref.tdt.u1.text"));
  EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 1)), "");
  EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 2)), text("ref.tdt.u3.text"));
}

// A recording too short for the features sends the whole batch down the serial path,
// where that utterance alone fails.
TEST(ParakeetLongIndepTest, BatchWithTooShortUtteranceRunsSerially) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  const float *pcm[3] = {utterance(1).data(), utterance(2).data(), utterance(3).data()};
  // Passes 100 samples of recording 2, which is less than the 400-sample analysis window.
  int n[3] = {15840, 100, 15840};
  LogCapture log;
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, nullptr), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), 0);
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), 1);
  EXPECT_EQ(sonaro_batch_status(s.get(), 2), 0);
  EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 0)), text("ref.tdt.u1.text"));
  EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 2)), text("ref.tdt.u3.text"));
  // The message begins with "parakeet run:" and not with "run_batch", which shows that the
  // utterance went through the single-run code.
  EXPECT_TRUE(log.has_line(3, std::string("parakeet run: MelFrontend::compute failed (") + sonaro_status_string(1) + ")"))
      << log.dump();
}

// Asks the session itself how many results it holds, so the abort depends on progress and not on
// timing. The user pointer must therefore be the session on which the callback is set.
bool stop_after_first_result(void *user) {
  return sonaro_batch_n_results(static_cast<sonaro_session *>(user)) >= 1;
}

// Stops a batch once its first result is stored, on the batched and on the serial path. Both have
// to keep that result and report the other two utterances as aborted with code 13.
TEST(ParakeetLongIndepTest, BatchAbortKeepsEarlierResults) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  for (bool serial : {false, true}) {
    // Each path gets a new session, since the callback counts stored results and would stop at
    // once on those of the previous pass.
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_TRUE(s);
    sonaro_set_abort_callback(s.get(), stop_after_first_result, s.get());
    // A missing third utterance sends the batch down the serial path.
    const float *pcm[3] = {utterance(1).data(), utterance(2).data(), serial ? nullptr : utterance(3).data()};
    int n[3] = {15840, 31840, 15840};
    EXPECT_EQ(sonaro_run_batch(s.get(), pcm, n, 3, nullptr), 13) << serial;
    EXPECT_TRUE(sonaro_was_aborted(s.get()));
    // The entry pads the list with aborted results, one per utterance.
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 3) << serial;
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), 0);
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), 13);
    EXPECT_EQ(sonaro_batch_status(s.get(), 2), 13);
    EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 0)), text("ref.tdt.u1.text"));
    EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 1)), "");
  }
}

// ------------------------------------------------------------------ long-form

void expect_long(const sonaro_session *s, const std::string &kase) {
  // Checks a merged long-form result from the text down to tokens, words and segments. The segment
  // indices and the first/count pairs matter most, as they are what merging several pieces has to
  // renumber.
  SCOPED_TRACE(kase);
  const std::string p = "ref." + kase + ".";
  EXPECT_EQ(std::string(sonaro_full_text(s)), text(p + "text"));
  EXPECT_EQ(std::string(sonaro_raw_text(s)), text(p + "raw"));
  using T = sonaro_token;
  ASSERT_NO_FATAL_FAILURE(expect_rows(tokens_of(s), values(p + "tokens"),
                                      {&T::id, &T::t0_ms, &T::t1_ms, &T::seg_index, &T::word_index}));
  using W = sonaro_word;
  ASSERT_NO_FATAL_FAILURE(expect_rows(words_of(s), values(p + "words"),
                                      {&W::t0_ms, &W::t1_ms, &W::seg_index, &W::first_token, &W::n_tokens}));
  using G = sonaro_segment;
  const std::vector<G> segs = segments_of(s);
  // These six columns come from "segs_out", the segments of the final result. The cut points of
  // the scan are a different array, "segments", compared in expect_segmentation.
  ASSERT_NO_FATAL_FAILURE(expect_rows(
      segs, values(p + "segs_out"), {&G::t0_ms, &G::t1_ms, &G::first_word, &G::n_words, &G::first_token, &G::n_tokens}));
  // Treats a null segment text as empty, because building a std::string from a null pointer is
  // undefined.
  for (size_t i = 0; i < segs.size(); ++i)
    EXPECT_EQ(std::string(segs[i].text ? segs[i].text : ""), text(p + "seg" + std::to_string(i) + ".text")) << i;
  EXPECT_EQ(sonaro_result_timestamp_kind(s), SONARO_TIMESTAMPS_TOKEN);
}

// Compares the scan in two steps, first the speech probability per frame and then the pieces cut
// from it, so a wrong cut can be traced to the head or to the segmenter.
void expect_segmentation(const std::string &dir, const std::string &kase) {
  std::vector<float> prob = parlivo::test::read_dump_f32(dir, "vad.prob");
  std::vector<float> ref = values("ref." + kase + ".vad_prob");
  // Has to hold before the loop, which indexes both arrays by the reference's length.
  ASSERT_EQ(prob.size(), ref.size()) << listing(dir);
  for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(prob[i], ref[i], 1e-3) << i;
  std::vector<float> segs = parlivo::test::read_dump_f32(dir, "longform.segments");
  // The cuts must be equal to the last bit, although the probabilities they derive from may differ
  // by 1e-3.
  EXPECT_EQ(segs, values("ref." + kase + ".segments")) << listing(dir);
}

class ParakeetLongIndepLong : public ::testing::TestWithParam<const char *> {};

// Follows one recording through the scan, the cutting and the merge, and holds the result and the
// intermediate dumps against the reference.
TEST_P(ParakeetLongIndepLong, SegmentsAndMergedResultMatchReference) {
  const std::string head = GetParam();
  Loaded l;
  load(l, longform_model(head));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  LogCapture log;
  TempDir dumps;
  {
    DumpSwitch on(dumps.path().string());
    const auto &a = long_audio();
    ASSERT_EQ(sonaro_run(s.get(), a.data(), static_cast<int>(a.size()), nullptr), 0);
  }
  expect_long(s.get(), "long." + head);
  expect_segmentation(dumps.path().string(), "long." + head);
  // The 60000 samples do not fit one scan block of 2 s (32000 samples), hence two blocks.
  EXPECT_TRUE(log.has_line(4, "parakeet long-form: 2 scan blocks, 4 segments")) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Heads, ParakeetLongIndepLong, ::testing::Values("tdt", "ctc"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// Repeats one long-form run at four levels of detail. Text and number of segments stay the same,
// while times, words and tokens appear only from their own level on.
TEST(ParakeetLongIndepTest, LongFormGranularities) {
  Loaded l;
  load(l, longform_model());
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  const auto &a = long_audio();
  std::vector<float> segs = values("ref.long.tdt.segs_out");
  // A segment row has six columns and a word row five, so dividing the array sizes gives the
  // expected counts.
  const int32_t n_seg = static_cast<int32_t>(segs.size() / 6);
  const int32_t n_words = static_cast<int32_t>(values("ref.long.tdt.words").size() / 5);
  for (int32_t g : {SONARO_TIMESTAMPS_NONE, SONARO_TIMESTAMPS_SEGMENT, SONARO_TIMESTAMPS_WORD,
                    SONARO_TIMESTAMPS_TOKEN}) {
    SCOPED_TRACE(g);
    sonaro_run_params p = params(g);
    ASSERT_EQ(sonaro_run(s.get(), a.data(), static_cast<int>(a.size()), &p), 0);
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), g);
    EXPECT_EQ(std::string(sonaro_full_text(s.get())), text("ref.long.tdt.text"));
    ASSERT_EQ(sonaro_n_segments(s.get()), n_seg);
    // The comparison relies on the order of the constants: WORD and TOKEN must be the levels from
    // WORD upwards.
    EXPECT_EQ(sonaro_n_words(s.get()), g >= SONARO_TIMESTAMPS_WORD ? n_words : 0);
    EXPECT_EQ(sonaro_n_tokens(s.get()) > 0, g == SONARO_TIMESTAMPS_TOKEN);
    for (int32_t i = 0; i < n_seg; ++i) {
      sonaro_segment seg;
      sonaro_segment_default(&seg);
      ASSERT_EQ(sonaro_get_segment(s.get(), i, &seg), 0);
      EXPECT_EQ(std::string(seg.text), text("ref.long.tdt.seg" + std::to_string(i) + ".text"));
      // In a segment row, columns 0 and 1 are the times, column 3 is the number of words and
      // column 5 the number of tokens. Without timestamps both times are zero, though the segment
      // and its text remain.
      EXPECT_EQ(seg.t0_ms, g == SONARO_TIMESTAMPS_NONE ? 0 : static_cast<int64_t>(segs[6 * i]));
      EXPECT_EQ(seg.t1_ms, g == SONARO_TIMESTAMPS_NONE ? 0 : static_cast<int64_t>(segs[6 * i + 1]));
      EXPECT_EQ(seg.n_words, g >= SONARO_TIMESTAMPS_WORD ? static_cast<int32_t>(segs[6 * i + 3]) : 0);
      EXPECT_EQ(seg.n_tokens, g == SONARO_TIMESTAMPS_TOKEN ? static_cast<int32_t>(segs[6 * i + 5]) : 0);
    }
    // At this level the words are kept but the tokens are not, so the words' token ranges have to
    // be zero and not point into a missing list.
    if (g == SONARO_TIMESTAMPS_WORD) {
      for (int32_t i = 0; i < n_words; ++i) {
        sonaro_word w;
        sonaro_word_default(&w);
        ASSERT_EQ(sonaro_get_word(s.get(), i, &w), 0);
        EXPECT_EQ(w.first_token, 0);
        EXPECT_EQ(w.n_tokens, 0);
      }
    }
  }
}

// Speech on both sides of a long gap keeps its times relative to the whole recording, so the
// second part tests the offset added to a piece that begins late.
TEST(ParakeetLongIndepTest, LongQuietStretchIsSkipped) {
  Loaded l;
  load(l, longform_model());
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  TempDir dumps;
  {
    DumpSwitch on(dumps.path().string());
    const auto &a = gap_audio();
    ASSERT_EQ(sonaro_run(s.get(), a.data(), static_cast<int>(a.size()), nullptr), 0);
  }
  expect_long(s.get(), "gap.tdt");
  expect_segmentation(dumps.path().string(), "gap.tdt");
}

TEST(ParakeetLongIndepTest, AllQuietRecordingHasNoResult) {
  Loaded l;
  load(l, longform_model());
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  // Three seconds are above the 24000-sample limit, so the recording goes through the scan. The
  // probabilities compared at the end prove that it did, although the result is empty.
  std::vector<float> quiet(48000, 0.0f);
  TempDir dumps;
  {
    DumpSwitch on(dumps.path().string());
    // Finding no speech counts as success, not as an error.
    ASSERT_EQ(sonaro_run(s.get(), quiet.data(), static_cast<int>(quiet.size()), nullptr), 0);
  }
  EXPECT_EQ(std::string(sonaro_full_text(s.get())), "");
  EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
  std::vector<float> prob = parlivo::test::read_dump_f32(dumps.path().string(), "vad.prob");
  std::vector<float> ref = values("ref.quiet.tdt.vad_prob");
  ASSERT_EQ(prob.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(prob[i], ref[i], 1e-3) << i;
}

// The limit is 1.5 s * 16000 = 24000 samples, and a recording of exactly that length is still run
// in one go.
TEST(ParakeetLongIndepTest, LongFormStartsOneSampleAfterTheMaximum) {
  Loaded l;
  load(l, longform_model());
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  std::vector<float> a = tone(24001, 220.0);
  // Both runs read the same buffer and differ in the length passed, so the extra sample is the one
  // thing that can switch the path.
  for (int n : {24000, 24001}) {
    LogCapture log;
    ASSERT_EQ(sonaro_run(s.get(), a.data(), n, nullptr), 0) << n;
    EXPECT_EQ(log.contains("parakeet long-form: "), n == 24001) << n << "\n" << log.dump();
  }
}

// The scan needs no prompt; the first piece's run does, and its refusal ends the run.
TEST(ParakeetLongIndepTest, LongFormPieceFailureEndsTheRun) {
  Loaded l;
  ModelEdits e = longform_model();
  // Adds the prompt adapter to the voice-activity model; the unknown language below can then fail
  // after the scan has finished.
  e.prompt = true;
  load(l, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  const auto &a = long_audio();
  LogCapture log;
  sonaro_run_params p = params();
  p.language = "fr";
  EXPECT_EQ(sonaro_run(s.get(), a.data(), static_cast<int>(a.size()), &p), 10);
  EXPECT_TRUE(log.has_line(4, "parakeet long-form: 2 scan blocks, 4 segments")) << log.dump();
  EXPECT_TRUE(log.has_line(3, "parakeet run: language \"fr\" not in prompt dictionary")) << log.dump();
  // A single refusal for four segments shows that the pieces after the first are not tried. The
  // checks below make sure no partial result is left.
  EXPECT_EQ(log.count("not in prompt dictionary"), 1u);
  EXPECT_EQ(sonaro_n_segments(s.get()), 0);
  EXPECT_EQ(std::string(sonaro_full_text(s.get())), "");
}

// Requests the abort at the first poll, before any work has produced a result.
bool always(void *) { return true; }

TEST(ParakeetLongIndepTest, LongFormAbortBeforeScanning) {
  Loaded l;
  load(l, longform_model());
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  sonaro_set_abort_callback(s.get(), always, nullptr);
  const auto &a = long_audio();
  // Long-form runs report an abort with the same code 13 as batches do.
  EXPECT_EQ(sonaro_run(s.get(), a.data(), static_cast<int>(a.size()), nullptr), 13);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  EXPECT_EQ(sonaro_n_segments(s.get()), 0);
}

// The first recording, at 15840 samples, is under the long-form limit and the second, at 60000, is
// over it, so one batch needs both kinds of run.
TEST(ParakeetLongIndepTest, BatchWithLongUtteranceRunsSerially) {
  Loaded l;
  load(l, longform_model());
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  const float *pcm[2] = {utterance(1).data(), long_audio().data()};
  int n[2] = {15840, static_cast<int>(long_audio().size())};
  LogCapture log;
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, nullptr), 0);
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  EXPECT_EQ(sonaro_batch_status(s.get(), 0), 0);
  EXPECT_EQ(sonaro_batch_status(s.get(), 1), 0);
  // The long-form model does not normalise its features, so recording 1 has a separate reference
  // here, not the "ref.tdt" one of the other tests.
  EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 0)), text("ref.none.tdt.u1.text"));
  EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 1)), text("ref.long.tdt.text"));
  EXPECT_EQ(sonaro_batch_n_segments(s.get(), 1), static_cast<int32_t>(values("ref.long.tdt.segs_out").size() / 6));
  EXPECT_TRUE(log.contains("parakeet long-form: 2 scan blocks, 4 segments")) << log.dump();
}

// Asking for speakers from a model without a diarizer yields a warning and an ordinary transcript,
// with no speaker segments, from both entry points.
TEST(ParakeetLongIndepTest, DiarizeWithoutDiarizerTakesTheOrdinaryPath) {
  Loaded l;
  load(l);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  sonaro_run_params p = params();
  p.diarize = SONARO_REQUEST_ON;
  {
    LogCapture log;
    ASSERT_EQ(sonaro_run(s.get(), utterance(1).data(), 15840, &p), 0);
    EXPECT_TRUE(log.has_line(2, "sonaro_run: caller requested diarize=ON but model 'parakeet' (variant 'tdt-0.6b-v2') "
                                "does not support diarization control; output will use the model's default behavior. "
                                "Use sonaro_model_supports(model, SONARO_FEATURE_DIARIZATION) to pre-check."))
        << log.dump();
  }
  expect_single(s.get(), "tdt.u1");
  EXPECT_EQ(sonaro_n_speaker_segments(s.get()), 0);
  const float *pcm[1] = {utterance(1).data()};
  int n[1] = {15840};
  LogCapture log;
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 1, &p), 0);
  EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 0)), text("ref.tdt.u1.text"));
  // This warning belongs to models that do carry a diarizer, as
  // BatchDecodesSingleSpeakerWithWarning shows, and must stay silent here.
  EXPECT_FALSE(log.contains("diarize=ON is not yet supported")) << log.dump();
}

// ------------------------------------------------------------------ multi-talker

// Sets an environment variable for a scope (or unsets it with a null value).
class EnvVar {
 public:
  // Keeps the pointer and not a copy of the name, so the name must outlive the object; the tests
  // pass literals. A null value removes a variable inherited from the calling environment, which
  // makes the test independent of it.
  EnvVar(const char *name, const char *value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Leaves the variable unset, whatever it held before the scope.
  ~EnvVar() { unsetenv(name_); }
  // A copy would unset the variable a second time, possibly in the middle of another scope.
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;

 private:
  const char *name_;
};

// As probabilities these are about 0.998, 0.002, 0.881 and 0.002, so slots 0 and 2 speak in every
// frame. The unequal values keep the two speakers distinguishable.
const std::vector<float> kTwoSpeakers = {6.0f, -6.0f, 2.0f, -6.0f};

// Combines fixed speaker logits, one per slot, with or without the speaker kernels that the
// injection mode needs.
ModelEdits diarizer_model(std::vector<float> logits, bool kernels) {
  ModelEdits e;
  e.diarizer_logits = std::move(logits);
  e.speaker_kernels = kernels;
  return e;
}

sonaro_run_params diarize_params(int32_t timestamps = SONARO_TIMESTAMPS_AUTO) {
  sonaro_run_params p = params(timestamps);
  p.diarize = SONARO_REQUEST_ON;
  return p;
}

class ParakeetLongIndepTalkers : public ::testing::TestWithParam<const char *> {};

// The offline pass: each active slot (0 and 2) transcribed on its own, the segments
// merged by start time with the speaker ids 1 and 3, the diarizer's speaker segments
// attached.
TEST_P(ParakeetLongIndepTalkers, OfflinePassMatchesReference) {
  const std::string mode = GetParam();
  Loaded l;
  // Injection feeds the speaker activity through the kernels, so that mode alone loads them;
  // masking works without.
  load(l, diarizer_model(kTwoSpeakers, mode == "inject"));
  ASSERT_EQ(l.status, 0);
  EXPECT_TRUE(sonaro_model_supports(l.model.get(), SONARO_FEATURE_DIARIZATION));
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  EnvVar offline("SONARO_MULTITALKER_OFFLINE", "");
  // An unset mode means injection, so the variable is removed for that case and not given another
  // name.
  EnvVar masked("SONARO_MULTITALKER_MODE", mode == "mask" ? "masked" : nullptr);
  LogCapture log;
  sonaro_run_params p = diarize_params();
  ASSERT_EQ(sonaro_run(s.get(), utterance(1).data(), 15840, &p), 0) << log.dump();
  const std::string r = "ref.mt." + mode + ".";
  std::vector<float> info = values(r + "info");
  ASSERT_EQ(info.size(), 3u);
  const int frames = static_cast<int>(info[0]);
  const std::string t0 = text(r + "spk0.text"), t2 = text(r + "spk2.text");
  // These rows have four columns, beginning with id, start and end, so size / 4 is the number of
  // tokens of a speaker.
  std::vector<float> x0 = values(r + "spk0.times"), x2 = values(r + "spk2.times");
  // Both transcripts start together: the lower slot comes first.
  EXPECT_EQ(std::string(sonaro_full_text(s.get())), t0 + " " + t2);
  ASSERT_EQ(sonaro_n_segments(s.get()), 2);
  sonaro_segment g0, g1;
  sonaro_segment_default(&g0);
  sonaro_segment_default(&g1);
  ASSERT_EQ(sonaro_get_segment(s.get(), 0, &g0), 0);
  ASSERT_EQ(sonaro_get_segment(s.get(), 1, &g1), 0);
  // Speaker ids are the slot plus one: slot 0 becomes 1 and slot 2 becomes 3. The silent slot 1
  // leaves a gap in the ids and is not closed up.
  EXPECT_EQ(g0.speaker_id, 1);
  EXPECT_EQ(g1.speaker_id, 3);
  EXPECT_EQ(std::string(g0.text), t0);
  EXPECT_EQ(std::string(g1.text), t2);
  EXPECT_EQ(g0.first_token, 0);
  EXPECT_EQ(g0.n_tokens, static_cast<int32_t>(x0.size() / 4));
  // The second speaker's tokens follow the first's in one list, so this segment starts at the
  // first speaker's token count.
  EXPECT_EQ(g1.first_token, static_cast<int32_t>(x0.size() / 4));
  EXPECT_EQ(g1.n_tokens, static_cast<int32_t>(x2.size() / 4));
  ASSERT_EQ(sonaro_n_tokens(s.get()), static_cast<int32_t>((x0.size() + x2.size()) / 4));
  for (size_t i = 0; i < (x0.size() + x2.size()) / 4; ++i) {
    const bool first = i < x0.size() / 4;
    const std::vector<float> &x = first ? x0 : x2;
    // Turns the index in the merged list into a row of the right speaker: with 5 tokens for slot
    // 0, token 7 would be row 2 of slot 2.
    const size_t k = first ? i : i - x0.size() / 4;
    sonaro_token t;
    sonaro_token_default(&t);
    ASSERT_EQ(sonaro_get_token(s.get(), static_cast<int32_t>(i), &t), 0);
    EXPECT_EQ(t.id, static_cast<int32_t>(x[4 * k])) << i;
    EXPECT_EQ(t.t0_ms, static_cast<int64_t>(x[4 * k + 1])) << i;
    EXPECT_EQ(t.t1_ms, static_cast<int64_t>(x[4 * k + 2])) << i;
    EXPECT_EQ(t.seg_index, first ? 0 : 1) << i;
  }
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), SONARO_TIMESTAMPS_TOKEN);
  ASSERT_EQ(sonaro_n_speaker_segments(s.get()), 2);
  for (int i = 0; i < 2; ++i) {
    sonaro_speaker_segment sp;
    sonaro_speaker_segment_default(&sp);
    ASSERT_EQ(sonaro_get_speaker_segment(s.get(), i, &sp), 0);
    EXPECT_EQ(sp.speaker_id, i == 0 ? 1 : 3);
    EXPECT_EQ(sp.t0_ms, 0);
    // Both speakers are active in every frame, so their segments span the whole recording at 80 ms
    // a frame; 13 frames would end at 1040 ms.
    EXPECT_EQ(sp.t1_ms, frames * 80);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ParakeetLongIndepTalkers, ::testing::Values("mask", "inject"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// Leaving out timestamps must not cost the speaker split: two segments remain with their ids and
// texts, while times, words and tokens are gone.
TEST(ParakeetLongIndepTest, MultiTalkerNoneTimestampsKeepSpeakers) {
  Loaded l;
  load(l, diarizer_model(kTwoSpeakers, false));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  EnvVar offline("SONARO_MULTITALKER_OFFLINE", "1");
  EnvVar masked("SONARO_MULTITALKER_MODE", "masked");
  sonaro_run_params p = diarize_params(SONARO_TIMESTAMPS_NONE);
  ASSERT_EQ(sonaro_run(s.get(), utterance(1).data(), 15840, &p), 0);
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), SONARO_TIMESTAMPS_NONE);
  EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
  EXPECT_EQ(sonaro_n_words(s.get()), 0);
  ASSERT_EQ(sonaro_n_segments(s.get()), 2);
  for (int i = 0; i < 2; ++i) {
    sonaro_segment g;
    sonaro_segment_default(&g);
    ASSERT_EQ(sonaro_get_segment(s.get(), i, &g), 0);
    EXPECT_EQ(g.speaker_id, i == 0 ? 1 : 3);
    EXPECT_EQ(g.t0_ms, 0);
    EXPECT_EQ(g.t1_ms, 0);
    EXPECT_EQ(g.n_tokens, 0);
    EXPECT_EQ(std::string(g.text), text(std::string("ref.mt.mask.spk") + (i == 0 ? "0" : "2") + ".text"));
  }
}

TEST(ParakeetLongIndepTest, MultiTalkerWithoutActiveSpeaker) {
  Loaded l;
  // Each slot gets a probability of about 0.002, so no speaker is active and there is nothing to
  // transcribe.
  load(l, diarizer_model({-6.0f, -6.0f, -6.0f, -6.0f}, false));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  // Runs once with the offline switch unset and once with it set, as both routes have to end in
  // the same empty result.
  for (const char *offline : {static_cast<const char *>(nullptr), "1"}) {
    EnvVar env("SONARO_MULTITALKER_OFFLINE", offline);
    sonaro_run_params p = diarize_params();
    ASSERT_EQ(sonaro_run(s.get(), utterance(1).data(), 15840, &p), 0);
    EXPECT_EQ(std::string(sonaro_full_text(s.get())), "");
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
    EXPECT_EQ(sonaro_n_speaker_segments(s.get()), 0);
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), SONARO_TIMESTAMPS_NONE);
    // Only the diarizer ran: its time is the encode time.
    sonaro_timings tm;
    sonaro_timings_default(&tm);
    ASSERT_EQ(sonaro_get_timings(s.get(), &tm), 0);
    EXPECT_EQ(tm.mel_ms, 0.0f);
    EXPECT_EQ(tm.decode_ms, 0.0f);
    EXPECT_GT(tm.encode_ms, 0.0f);
  }
}

// A model without speaker kernels has to refuse the injection mode with status 1 and must not
// silently fall back to masking.
TEST(ParakeetLongIndepTest, InjectionNeedsSpeakerKernels) {
  Loaded l;
  load(l, diarizer_model(kTwoSpeakers, false));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  EnvVar offline("SONARO_MULTITALKER_OFFLINE", "");
  // The mode's name is compared exactly: "Masked" keeps injection.
  for (const char *mode : {static_cast<const char *>(nullptr), "Masked"}) {
    EnvVar m("SONARO_MULTITALKER_MODE", mode);
    LogCapture log;
    sonaro_run_params p = diarize_params();
    EXPECT_EQ(sonaro_run(s.get(), utterance(1).data(), 15840, &p), 1) << (mode ? mode : "unset");
    EXPECT_TRUE(log.has_line(3, "parakeet run: speaker supervision requested but model has no spk kernel")) << log.dump();
  }
}

// A model that cannot stream cache-aware transcribes its speakers by offline runs
// even without the offline switch.
TEST(ParakeetLongIndepTest, NonStreamingModelTranscribesSpeakersOffline) {
  Loaded l;
  load(l, diarizer_model(kTwoSpeakers, false));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  // Removes the switch explicitly, so a value in the calling environment cannot choose the offline
  // route for the model.
  EnvVar offline("SONARO_MULTITALKER_OFFLINE", nullptr);
  // This model has no speaker kernels, so masking has to be selected for the run to succeed.
  EnvVar masked("SONARO_MULTITALKER_MODE", "masked");
  sonaro_run_params p = diarize_params();
  ASSERT_EQ(sonaro_run(s.get(), utterance(1).data(), 15840, &p), 0);
  EXPECT_EQ(std::string(sonaro_full_text(s.get())),
            text("ref.mt.mask.spk0.text") + " " + text("ref.mt.mask.spk2.text"));
  EXPECT_EQ(sonaro_n_segments(s.get()), 2);
}

// Length masking keeps the attention contexts at -1: the diarizer's chunk would hold
// no frame.
TEST(ParakeetLongIndepTest, MultiTalkerNeedsARightContext) {
  Loaded l;
  ModelEdits e = diarizer_model(kTwoSpeakers, false);
  // One of the few string keys that write_model adds although the model does not otherwise carry
  // it.
  e.str["stt.parakeet.encoder.length_masking"] = "kestrel";
  load(l, e);
  ASSERT_EQ(l.status, 0);
  // The load succeeds and still reports the feature, so the failure below belongs to the run and
  // not to the model.
  EXPECT_TRUE(sonaro_model_supports(l.model.get(), SONARO_FEATURE_DIARIZATION));
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  for (const char *offline : {static_cast<const char *>(nullptr), "1"}) {
    EnvVar env("SONARO_MULTITALKER_OFFLINE", offline);
    EnvVar masked("SONARO_MULTITALKER_MODE", "masked");
    sonaro_run_params p = diarize_params();
    // The missing context has to fail with the offline switch as well as without it, since the
    // diarizer runs before either way of transcribing.
    EXPECT_EQ(sonaro_run(s.get(), utterance(1).data(), 15840, &p), 1) << (offline ? "offline" : "streaming");
  }
}

// A batch ignores the request for speakers even though the model has a diarizer. It warns, then
// gives the same texts as the model without one and no speaker segments.
TEST(ParakeetLongIndepTest, BatchDecodesSingleSpeakerWithWarning) {
  Loaded l;
  load(l, diarizer_model(kTwoSpeakers, false));
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  const float *pcm[2] = {utterance(1).data(), utterance(3).data()};
  int n[2] = {15840, 15840};
  LogCapture log;
  sonaro_run_params p = diarize_params();
  ASSERT_EQ(sonaro_run_batch(s.get(), pcm, n, 2, &p), 0);
  EXPECT_TRUE(log.has_line(2, "parakeet: diarize=ON is not yet supported in sonaro_run_batch; utterances are decoded "
                              "single-speaker (use sonaro_run for multitalker)"))
      << log.dump();
  ASSERT_EQ(sonaro_batch_n_results(s.get()), 2);
  EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 0)), text("ref.tdt.u1.text"));
  EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 1)), text("ref.tdt.u3.text"));
  EXPECT_EQ(sonaro_batch_n_speaker_segments(s.get(), 0), 0);
}

}  // namespace
