// moss runs on the scripted model: exact marked and unmarked texts chosen by the audio
// and the hotwords, segments and speakers from the markers, the stop rules (end of
// text, budget, repetition guard, abort), hotwords cut to the budget, chunked prefill,
// thread counts, session reuse, and batches (batched or serial) against single runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moss/session.h"
#include "core/handles.h"
#include "model_writer/moss_file.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

struct Seg {
  std::string text;
  int64_t t0, t1;
  int32_t speaker;
  bool operator==(const Seg &o) const { return text == o.text && t0 == o.t0 && t1 == o.t1 && speaker == o.speaker; }
};

struct Outcome {
  int32_t status;
  // raw keeps the markers as the model wrote them; text is what remains once they are taken out.
  // For unmarked output the two are equal.
  std::string text, raw;
  std::vector<Seg> segments;
  size_t speakers = 0;
  int32_t timestamp_kind = 0;
  bool operator==(const Outcome &o) const {
    return status == o.status && text == o.text && raw == o.raw && segments == o.segments && speakers == o.speakers &&
           timestamp_kind == o.timestamp_kind;
  }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  os << "{" << o.status << ", \"" << o.text << "\", \"" << o.raw << "\", [";
  for (const Seg &s : o.segments) os << "{\"" << s.text << "\" " << s.t0 << ".." << s.t1 << " S" << s.speaker << "}";
  return os << "], " << o.speakers << " speakers, kind " << o.timestamp_kind << "}";
}

// Single runs leave their result in the session and batches in a list of results; both pass
// through here, so that they can be compared field by field.
Outcome outcome(int32_t status, const std::string &text, const std::string &raw,
                const std::vector<sonaro::ResultSegment> &segs, size_t speakers, int32_t kind) {
  Outcome o{status, text, raw, {}, speakers, kind};
  for (const auto &s : segs) o.segments.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker_id});
  return o;
}

// An environment variable set for a scope.
struct ScopedEnv {
  const char *name;
  // setenv copies the value, so a temporary string will do for v. The name is kept as a pointer
  // and has to live until the destructor.
  ScopedEnv(const char *n, const char *v) : name(n) { setenv(n, v, 1); }
  // Removes the variable and does not bring back an earlier value, so scopes for the same name
  // must not be nested.
  ~ScopedEnv() { unsetenv(name); }
};

// One scripted model is written and loaded once for the suite and shared by the tests. What a run
// changes lives in the session, and each test opens its own.
class MossRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    tools::MossDesc d;
    d.scripted = true;
    const auto path = *dir_ / "scripted.gguf";
    tools::build_moss(d).write(path);
    model_ = new ModelPtr;
    ASSERT_EQ(load_model_file(path, *model_), SONARO_OK);
  }
  static void TearDownTestSuite() {
    // The model goes before the directory that holds its file.
    delete model_;
    delete dir_;
  }
  static sonaro_model *model() { return model_->get(); }

  // The returned struct points into the caller's vector, so that vector has to outlive every run
  // that uses the struct and must not grow meanwhile. Diarization is on here, against the default,
  // so that speaker ids show up in the outcomes.
  static sonaro_run_params params(std::vector<const char *> *terms = nullptr) {
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.diarize = SONARO_REQUEST_ON;
    if (terms && !terms->empty()) {
      p.vocabulary = terms->data();
      p.n_vocabulary = static_cast<int32_t>(terms->size());
    }
    return p;
  }
  static Outcome run(sonaro_session *s, const std::vector<float> &pcm, const sonaro_run_params *p) {
    const sonaro_status st = sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), p);
    // The result is read from the session right after the run and copied, because the next run on
    // the same session replaces it.
    auto *q = static_cast<sonaro::moss::MossSession *>(s);
    return outcome(st, q->text, q->raw_text, q->segments, q->speaker_segments.size(), q->timestamp_kind);
  }
  static std::vector<Outcome> batch(sonaro_session *s, const std::vector<std::vector<float>> &pcm,
                                    const sonaro_run_params *p, sonaro_status *status) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto &x : pcm) {
      // An empty recording goes in as a null pointer with count 0 and keeps its place, so that
      // results and inputs stay aligned by index.
      ptrs.push_back(x.empty() ? nullptr : x.data());
      counts.push_back(static_cast<int>(x.size()));
    }
    *status = sonaro_run_batch(s, ptrs.data(), counts.data(), static_cast<int>(pcm.size()), p);
    std::vector<Outcome> out;
    for (const auto &r : static_cast<sonaro::moss::MossSession *>(s)->batch_results)
      out.push_back(outcome(r.status, r.text, r.raw_text, r.segments, r.speaker_segments.size(), r.timestamp_kind));
    return out;
  }

  static TempDir *dir_;
  static ModelPtr *model_;
};
TempDir *MossRun::dir_ = nullptr;
ModelPtr *MossRun::model_ = nullptr;

const char *const kMarked = "[0.00][S1]good morning[1.52][S2]hi there[2.80]";

// The part of the "count" script that survives the budget stop. 216 counting tokens and one " La
// da" of 2 tokens make 218; with the 38 dropped tokens of the repeating block that is the full
// budget of 256.
const std::string kCount = [] {
  std::string s;
  for (int i = 0; i < 216; ++i) s += "c" + std::to_string(i);
  return s + " La da";
}();

// The times come from the markers, so this outcome holds for any recording length: the last
// segment ends at 2800 ms even for 1.5 s of audio.
Outcome marked() {
  return {SONARO_OK, "good morning hi there", kMarked, {{"good morning", 0, 1520, 1}, {"hi there", 1520, 2800, 2}}, 2,
          2};
}
// Without markers the whole text is one segment from 0 to the duration, with speaker 0. The kind
// is 0 even when timestamps were asked for, since no time came from the model.
Outcome unmarked(int32_t status, const std::string &text, int64_t duration) {
  return {status, text, text, {{text, 0, duration, 0}}, 0, 0};
}

TEST_F(MossRun, ScriptedTextsFollowTheAudioAndTheHotwords) {
  SessionPtr s = open_session(model());
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = test_audio(1.5);
  const struct {
    const char *name;
    std::vector<const char *> terms;
    Outcome want;
    const char *log;
  } cases[] = {
      {"marked", {}, marked(), nullptr},
      {"unmarked", {"plain"}, unmarked(SONARO_OK, "Just text", 1500), nullptr},
      {"end of text first", {"silent"}, unmarked(SONARO_OK, "", 1500), nullptr},
      {"budget stop with the repeating tail cut", {"count"}, unmarked(SONARO_ERR_OUTPUT_TRUNCATED, kCount, 1500),
       "dropped 38 tokens of a repeating 2-token block"},
      {"repetition guard", {"loop"}, unmarked(SONARO_ERR_OUTPUT_REPETITION, " La da", 1500),
       "output began repeating a 2-token block"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A copy that can be handed over as non-const and lives until the run is over, as the
    // parameters point into it.
    std::vector<const char *> terms = c.terms;
    const sonaro_run_params p = params(&terms);
    LogCapture log;
    // One session serves the whole table, so a stop by budget or by repetition must leave nothing
    // behind for the case after it.
    EXPECT_EQ(run(s.get(), pcm, &p), c.want);
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << log.dump();
    }
  }
  // Without diarization the speakers go; without timestamps the times.
  sonaro_run_params p = params();
  p.diarize = SONARO_REQUEST_OFF;
  p.timestamps = SONARO_TIMESTAMPS_NONE;
  // The options shape the segments, not the model's output: raw still has its markers, while
  // speaker ids, speaker count and times are zero.
  EXPECT_EQ(run(s.get(), pcm, &p),
            (Outcome{SONARO_OK, "good morning hi there", kMarked, {{"good morning", 0, 0, 0}, {"hi there", 0, 0, 0}}, 0,
                     0}));
}

TEST_F(MossRun, HotwordsAreCutToTheBudget) {
  const std::vector<float> pcm = test_audio(1.0);
  // 1 s: prefix 2 + 25 audio tokens + the marker "1" + suffix 20 = 48 prompt tokens.
  const struct {
    const char *name;
    // 0 takes the default. Otherwise the 48 prompt tokens and 256 kept for the output are taken
    // off, which leaves 14 or 8 tokens for hotwords. The text shows what got in: an empty one
    // means "silent" reached the prompt, the marked one that no term did.
    int32_t n_ctx;
    std::vector<const char *> terms;
    Outcome want;
  } cases[] = {
      {"all fit", 0, {"plain", "Zeta"}, unmarked(SONARO_OK, "Just text", 1000)},
      {"the first fits", 48 + 256 + 14, {"silent", "plain plain plain plain plain"}, unmarked(SONARO_OK, "", 1000)},
      {"none fits", 48 + 256 + 8, {"plain"}, marked()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SessionPtr s = open_session(model(), c.n_ctx);
    std::vector<const char *> terms = c.terms;
    const sonaro_run_params p = params(&terms);
    LogCapture log;
    Outcome got = run(s.get(), pcm, &p);
    if (c.want.raw == kMarked) got.segments.back().t1 = 2800;  // the end marker, not the duration
    EXPECT_EQ(got, c.want) << log.dump();
  }
}

TEST_F(MossRun, StopsAndRefusals) {
  const std::vector<float> pcm = test_audio(1.0);
  // An abort during decoding: no text.
  {
    SessionPtr s = open_session(model());
    int calls = 0;
    // Asks for the stop from the 21st call on. The counter is passed by address and has to outlive
    // the run.
    sonaro_set_abort_callback(s.get(), [](void *u) { return ++*static_cast<int *>(u) > 20; }, &calls);
    // The longest script, so that the run is still decoding when the callback starts to answer
    // true.
    std::vector<const char *> terms = {"count"};
    const sonaro_run_params p = params(&terms);
    const Outcome o = run(s.get(), pcm, &p);
    EXPECT_EQ(o.status, SONARO_ERR_ABORTED);
    EXPECT_EQ(o.text, "");
    EXPECT_GT(calls, 20);
  }
  // The profile report changes nothing of the result: "1" logs the phases and the
  // shared decode line, a value with "ops" adds the node-by-node operation profile.
  for (const char *value : {"1", "ops"}) {
    SCOPED_TRACE(value);
    ScopedEnv perf("SONARO_PERF_DEBUG", value);
    SessionPtr s = open_session(model());
    std::vector<const char *> terms = {"plain"};
    const sonaro_run_params p = params(&terms);
    LogCapture log;
    EXPECT_EQ(run(s.get(), pcm, &p), unmarked(SONARO_OK, "Just text", 1000));
    // These lines have to appear for both values; the per-operation tables below belong to "ops"
    // alone.
    for (const char *line : {"[profile] === MOSS run", "p50=", "[profile] step overhead", "[profile_decode] T_prompt=",
                             "prefill_compute="})
      EXPECT_TRUE(log.contains(line)) << line << log.dump();
    const bool ops = std::string(value) == "ops";
    EXPECT_EQ(log.contains("[profile] ENCODE per-op"), ops) << log.dump();
    EXPECT_EQ(log.contains("[profile] DECODE per-op"), ops) << log.dump();
  }
  // A prompt of cap - 255 tokens is too long; one of cap - 256 runs.
  for (const auto &[extra, want] : {std::pair{255, SONARO_ERR_AUDIO_TOO_LONG}, std::pair{256, SONARO_OK}}) {
    // The run needs room for 256 output tokens after the 48 of the prompt: a context of 303 is one
    // short, 304 is just enough.
    SessionPtr s = open_session(model(), 48 + extra);
    LogCapture log;
    const sonaro_run_params p = params();
    EXPECT_EQ(run(s.get(), pcm, &p).status, want) << log.dump();
    if (want != SONARO_OK) {
      EXPECT_TRUE(log.contains("exceed the"));
    }
  }
  // Audio at the longest length the limits advertise fits.
  for (int32_t n_ctx : {400, 700}) {
    SCOPED_TRACE(n_ctx);
    SessionPtr s = open_session(model(), n_ctx);
    sonaro_session_limits lim;
    // The caller states the size of its struct before the call.
    lim.struct_size = sizeof lim;
    ASSERT_EQ(sonaro_session_get_limits(s.get(), &lim), SONARO_OK);
    // Makes sure that the length tested is longer than one 1-s chunk, so that rounding per chunk
    // and marker digits count.
    ASSERT_GT(lim.max_audio_ms, 1000);
    const std::vector<float> longest = test_audio(static_cast<double>(lim.max_audio_ms) / 1000.0);
    const sonaro_run_params p = params();
    // The length is what matters here; the run may end with another status without failing the
    // test.
    EXPECT_NE(run(s.get(), longest, &p).status, SONARO_ERR_AUDIO_TOO_LONG);
  }
}

TEST_F(MossRun, ChunkedPrefillThreadsAndReuseChangeNothing) {
  const std::vector<float> long_pcm = test_audio(2.5), short_pcm = test_audio(0.7);
  std::vector<const char *> plain = {"plain"}, count = {"count"};
  const sonaro_run_params pm = params(), pp = params(&plain), pc = params(&count);
  SessionPtr fresh = open_session(model());
  // The reference outcomes, made with the default prefill and thread count. The runs below must
  // match them exactly, text, times and status alike.
  const Outcome want_long = run(fresh.get(), long_pcm, &pm), want_short = run(fresh.get(), short_pcm, &pp),
                want_count = run(fresh.get(), short_pcm, &pc);
  EXPECT_EQ(want_long.raw, kMarked);
  EXPECT_EQ(want_short.text, "Just text");
  {
    ScopedEnv chunk("SONARO_PREFILL_CHUNK", "7");
    // Opened while the variable is set, so the chunk size of 7 tokens holds for this session.
    SessionPtr s = open_session(model());
    LogCapture log;
    EXPECT_EQ(run(s.get(), long_pcm, &pm), want_long);
    // Proves that the prompt really was split; without this line equal results would say nothing
    // about chunked prefill.
    EXPECT_TRUE(log.contains("moss prefill:")) << log.dump();
    EXPECT_EQ(run(s.get(), short_pcm, &pp), want_short);
  }
  for (int32_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    sonaro_session_params sp;
    sonaro_session_params_default(&sp);
    sp.n_threads = threads;
    sonaro_session *raw = nullptr;
    ASSERT_EQ(sonaro_session_init(model(), &sp, &raw), SONARO_OK);
    // From here the smart pointer owns the raw session and frees it at the end of each round.
    SessionPtr s(raw);
    // Longer, then shorter, on one session: its cache is reused.
    EXPECT_EQ(run(s.get(), long_pcm, &pm), want_long);
    EXPECT_EQ(run(s.get(), short_pcm, &pc), want_count);
    EXPECT_EQ(run(s.get(), short_pcm, &pp), want_short);
  }
}

TEST_F(MossRun, BatchEqualsSingleRunsOnEveryPath) {
  // Unequal lengths, out of order and with an empty recording in between, so that a mix-up of rows
  // or a wrong padding would change some result.
  const std::vector<std::vector<float>> pcm = {test_audio(1.0), {}, test_audio(2.5), test_audio(0.3)};
  std::vector<const char *> plain = {"plain"}, many;
  for (int i = 0; i < 40; ++i) many.push_back("plain");
  struct Case {
    const char *name;
    std::vector<const char *> *terms;
    const char *env, *value;
    int32_t n_ctx;
    const char *log;
  };
  // A 1-s prompt has 48 tokens, above the chunk size of 40, which forces the serial path. In the
  // last case the context of 404 leaves 100 tokens for hotwords beside 1 s of audio, but 61 beside
  // 2.5 s, whose prompt is 2 + 63 + 2 + 20 = 87.
  const Case cases[] = {
      {"batched", nullptr, nullptr, nullptr, 0, nullptr},
      {"batched with hotwords", &plain, nullptr, nullptr, 0, nullptr},
      {"no flash", nullptr, "SONARO_NO_FLASH", "1", 0, nullptr},
      {"a prompt above the chunk size", nullptr, "SONARO_PREFILL_CHUNK", "40", 0, "running the batch serially"},
      {"hotwords too long beside the longest", &many, nullptr, nullptr, 48 + 256 + 100, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Set before both sessions open and kept until the case ends, so single and batched runs work
    // under the same setting.
    std::unique_ptr<ScopedEnv> env(c.env ? new ScopedEnv(c.env, c.value) : nullptr);
    const sonaro_run_params p = params(c.terms);
    SessionPtr single = open_session(model(), c.n_ctx), batched = open_session(model(), c.n_ctx);
    std::vector<Outcome> want;
    for (const auto &x : pcm) {
      if (x.empty()) {
        // What the batch has to report for the empty recording. It fails alone: the others still
        // get their results and the call as a whole returns OK.
        want.push_back({SONARO_ERR_INVALID_ARGUMENT, "", "", {}, 0, 0});
        continue;
      }
      want.push_back(run(single.get(), x, &p));
    }
    LogCapture log;
    sonaro_status st = SONARO_OK;
    EXPECT_EQ(batch(batched.get(), pcm, &p, &st), want);
    EXPECT_EQ(st, SONARO_OK);
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << log.dump();
    }
  }
  // The batched phases are shared: no batched result has times of its own.
  SessionPtr s = open_session(model());
  sonaro_status st = SONARO_OK;
  const sonaro_run_params p = params();
  batch(s.get(), {test_audio(1.0), test_audio(0.5)}, &p, &st);
  for (const auto &r : static_cast<sonaro::moss::MossSession *>(s.get())->batch_results) {
    EXPECT_EQ(r.mel_us, 0);
    EXPECT_EQ(r.encode_us, 0);
    EXPECT_EQ(r.decode_us, 0);
  }
}

// A cache budget that holds fewer sequences than the batch splits it into groups of
// nearly equal size, decoded one after the other: every result stays the single run's,
// in the input order.
TEST_F(MossRun, SmallCacheBudgetDecodesTheBatchInGroups) {
  // Six inputs, one of them empty, so five sequences are decoded; the group counts below are
  // shares of five.
  const std::vector<std::vector<float>> pcm = {test_audio(1.0), test_audio(2.5), {},
                                               test_audio(0.3), test_audio(1.5), test_audio(2.0)};
  const sonaro_run_params p = params();
  SessionPtr single = open_session(model()), batched = open_session(model());
  std::vector<Outcome> want;
  for (const auto &x : pcm)
    want.push_back(x.empty() ? Outcome{SONARO_ERR_INVALID_ARGUMENT, "", "", {}, 0, 0} : run(single.get(), x, &p));
  // One sequence's cache, from the log line of a batch whose budget holds none.
  long long per_sequence = 0;
  {
    // A budget too small for one sequence does not refuse the batch; it falls back to groups of
    // one.
    ScopedEnv env("SONARO_BATCH_CACHE_BYTES", "1");
    LogCapture log;
    // Starts as an error, so that the OK checked below must have been written by the call.
    sonaro_status st = SONARO_ERR_BACKEND;
    EXPECT_EQ(batch(batched.get(), pcm, &p, &st), want);
    EXPECT_EQ(st, SONARO_OK);
    const auto lines = log.matching("decoded in 5 groups of at most 1");
    ASSERT_EQ(lines.size(), 1u) << log.dump();
    const size_t at = lines[0].text.find("(cache ");
    ASSERT_NE(at, std::string::npos);
    // Skips the 7 characters of "(cache " and reads the byte count behind them. Taking it from the
    // log spares the test from repeating the cache's size formula.
    per_sequence = std::atoll(lines[0].text.c_str() + at + 7);
    ASSERT_GT(per_sequence, 0);
  }
  const struct {
    long long sequences;
    const char *log;
  } cases[] = {
      {2, "decoded in 3 groups of at most 2"},  // 2, 2, 1
      {3, "decoded in 2 groups of at most 3"},  // 3, 2
      {4, "decoded in 2 groups of at most 3"},  // 3, 2: as few groups, shared out evenly
      {5, "decoded in 1 groups of at most 5"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.log);
    // The budget holds exactly this many sequences. With 4, five sequences need two groups and are
    // shared out as 3 and 2, not 4 and 1, which is why the log says at most 3.
    ScopedEnv env("SONARO_BATCH_CACHE_BYTES", std::to_string(c.sequences * per_sequence).c_str());
    LogCapture log;
    sonaro_status st = SONARO_ERR_BACKEND;
    EXPECT_EQ(batch(batched.get(), pcm, &p, &st), want);
    EXPECT_EQ(st, SONARO_OK);
    EXPECT_TRUE(log.contains(c.log)) << log.dump();
  }
}

}  // namespace
}  // namespace parlivo::test
