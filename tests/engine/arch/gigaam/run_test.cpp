// gigaam runs: exact texts of the scripted models, the window plan and the stitched
// windowed encoding, abort, short audio, thread counts, the flash path, and the batch
// run against single runs (equal and unequal lengths, the fallbacks).

#include <gtest/gtest.h>

#include <cmath>

#include "arch/gigaam/encoder.h"
#include "gigaam_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using namespace sonaro::gigaam;
using tools::GigaamDesc;

// The bytes E2 96 81 are U+2581, the mark SentencePiece puts at the start of a word. It turns into
// a space, and the one at the start of the text is dropped. "s" has no mark and joins the word
// before it, as in "worlds". The last literal is split in two because "a" is a hex digit and would
// otherwise be read as part of the \x81 escape.
const std::vector<std::string> kLabels = {"\xE2\x96\x81hello", "\xE2\x96\x81world", "s", "\xE2\x96\x81" "a"};

// A tone span is a label index and a length in seconds, with -1 for silence. t0 holds the expected
// start of each token in milliseconds, so its length is also the expected token count.
struct TextCase {
  const char *name;
  std::vector<ToneSpan> tones;
  const char *text;
  std::vector<int64_t> t0;
};

// The scripted weights make each tone light up its own label, so the text follows from the audio
// by the CTC rule: equal neighbours merge, then blanks go. A tone held for 0.6 s covers about 15
// frames of 40 ms and still gives one "hello". In the third case the silence from 0.4 s to 0.8 s
// separates two runs of the same label, and the second token starts near 800 ms.
TEST(GigaamRun, ScriptedCtcTextsFollowTheTones) {
  const GigaamDesc d = scripted_ctc(kLabels);
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_gigaam(dir, tools::build_gigaam(d), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  const TextCase cases[] = {
      {"silence is all blank", {{-1, 1.0}}, "", {}},
      {"a held tone is one label", {{0, 0.6}, {-1, 0.4}}, "hello", {0}},
      {"a blank splits a repeat", {{0, 0.4}, {-1, 0.4}, {0, 0.4}, {-1, 0.2}}, "hello hello", {0, 800}},
      {"two labels", {{-1, 0.2}, {0, 0.4}, {1, 0.4}, {2, 0.4}, {-1, 0.3}}, "hello worlds", {200, 600, 1000}},
  };
  for (const TextCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> pcm = gigaam_tones(d, c.tones);
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
    EXPECT_STREQ(sonaro_full_text(s.get()), c.text);
    ASSERT_EQ(sonaro_n_tokens(s.get()), static_cast<int>(c.t0.size()));
    for (size_t i = 0; i < c.t0.size(); ++i) {
      sonaro_token t;
      sonaro_token_default(&t);
      ASSERT_EQ(sonaro_get_token(s.get(), static_cast<int>(i), &t), SONARO_OK);
      // Two encoder frames of slack, since a frame at the edge of a tone sees some of both sides.
      // The end is exact: a token lasts one frame, 40 ms.
      EXPECT_NEAR(static_cast<double>(t.t0_ms), static_cast<double>(c.t0[i]), 80.0);
      EXPECT_EQ(t.t1_ms, t.t0_ms + 40);
    }
  }
}

// The first case checks the spelling of a short script. The second has a model that goes on
// emitting on every frame, so the number of symbols per frame is bounded by the decoder and the
// count is what gets checked; its null text selects that branch and its token count of -1 is not
// read.
TEST(GigaamRun, ScriptedTransducerSpellsItsScript) {
  struct Case {
    const char *name;
    tools::TransducerScript script;
    const char *text;
    int tokens;
  };
  const Case cases[] = {
      {"a sentence", {{"\xE2\x96\x81the", "\xE2\x96\x81" "cat", "s"}, {}, 1, -1}, "the cats", 3},
      {"ten symbols a frame", {{"\xE2\x96\x81" "la"}, {}, 1, 0}, nullptr, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GigaamDesc d;
    d.head = "rnnt";
    d.scripted_rnnt = true;
    d.script = c.script;
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load_gigaam(dir, tools::build_gigaam(d), m), SONARO_OK);
    SessionPtr s = open_session(m.get());
    // Half a second is 8000 samples. Without centring, a window of 400 and a hop of 160 give 1 +
    // (8000 - 400) / 160 = 48 front-end frames, rounded down.
    const std::vector<float> pcm = test_audio(0.5);
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
    if (c.text != nullptr) {
      EXPECT_STREQ(sonaro_full_text(s.get()), c.text);
      EXPECT_EQ(sonaro_n_tokens(s.get()), c.tokens);
      continue;
    }
    // 48 front-end frames give 12 encoder frames, each emitting ten times.
    ASSERT_EQ(sonaro_n_tokens(s.get()), 120);
    // Integer division maps a token to its frame: token 37 belongs to frame 3 and starts at 120
    // ms, and the last, token 119, belongs to frame 11 and starts at 440 ms.
    for (int i = 0; i < 120; ++i) {
      sonaro_token t;
      sonaro_token_default(&t);
      ASSERT_EQ(sonaro_get_token(s.get(), i, &t), SONARO_OK);
      EXPECT_EQ(t.t0_ms, (i / 10) * 40);
    }
  }
}

TEST(GigaamRun, ShortAudioLeavesNoResult) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_gigaam(dir, tools::build_gigaam(GigaamDesc{}), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = test_audio(0.5);
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
  // 399 samples are one short of a single 400-sample window. The good run before it matters: it
  // leaves a result in the session, which the refused run has to clear so that a caller cannot
  // read the old text as the new one.
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), 399, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(s->has_result);
  EXPECT_STREQ(sonaro_full_text(s.get()), "");
}

// An empty plan means the audio is encoded in one piece, which holds up to 625 encoder frames.
// Otherwise the bounds are the window edges, one more than there are windows. The split is even
// with rounding down: 1051 over three windows gives 350, 700 and 1051. The step from 1050 to 1051
// is where a third window is needed, as 525 rows plus 50 of context on both sides fill 625.
TEST(GigaamWindows, Plans) {
  struct Case {
    int64_t T;
    std::vector<int64_t> bounds;
  };
  const Case cases[] = {{1, {}}, {625, {}}, {626, {0, 313, 626}}, {1051, {0, 350, 700, 1051}}, {1050, {0, 525, 1050}}};
  for (const Case &c : cases) EXPECT_EQ(plan_windows(c.T), c.bounds) << c.T;
  // Subsampling by 4 rounds up, so a single front-end frame past 2500 adds a whole encoder frame.
  EXPECT_EQ(encoder_frames(2500), 625);
  EXPECT_EQ(encoder_frames(2501), 626);
}

// Audio of n encoder frames: 4n - 3 front-end frames (half a hop to spare).
std::vector<float> audio_of_frames(int64_t n) { return test_audio(((4 * n - 4) * 160 + 480) / 16000.0); }

// The windowed run is rebuilt by hand: compute the features of the whole audio, cut out each
// window with its context, encode it alone, and compare the rows that the stitching should have
// kept. 700 encoder frames are over the limit of 625, so the run has to use two windows.
TEST(GigaamWindows, StitchedRowsAreTheCentralRowsOfEachWindow) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_gigaam(dir, tools::build_gigaam(GigaamDesc{}), m), SONARO_OK);
  const GigaamModel &gm = gigaam_model(m);
  SessionPtr s = open_session(m.get());
  auto &gs = gigaam_session(s);
  const std::vector<float> pcm = audio_of_frames(700);
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
  // A copy, because the same session encodes the separate windows further down.
  const std::vector<float> stitched = gs.enc_out;
  const int d = gm.hparams.d_model;
  ASSERT_EQ(stitched.size(), 700u * d);
  std::vector<float> mel;
  int32_t frames = 0;
  ASSERT_EQ(gm.frontend.compute(pcm.data(), static_cast<int64_t>(pcm.size()), mel, frames, 1), 0);
  ASSERT_EQ(frames, 2797);
  // Windows [0, 350) and [350, 700), encoded over [0, 400) and [300, 700).
  const std::vector<int64_t> b = plan_windows(700);
  ASSERT_EQ(b, (std::vector<int64_t>{0, 350, 700}));
  struct Window {
    int64_t first_mel, mel_count, context, begin, end;
  };
  // Encoder rows become mel frames by a factor of 4. The second window starts its context at row
  // 300, so at mel frame 1200, and takes the 1597 frames that remain, which round up to 400 rows.
  // context is the encoder row that the first output row stands for.
  const Window windows[] = {{0, 1600, 0, 0, 350}, {1200, 2797 - 1200, 300, 350, 700}};
  for (const Window &w : windows) {
    std::vector<float> part(static_cast<size_t>(8 * w.mel_count));
    // The features are stored band by band, each band a run of all its frames, so a window is not
    // one contiguous block and is cut out of each of the 8 bands in turn.
    for (int r = 0; r < 8; ++r)
      std::copy_n(mel.begin() + r * frames + w.first_mel, w.mel_count, part.begin() + r * w.mel_count);
    std::vector<float> out;
    int32_t T = 0, dd = 0;
    ASSERT_EQ(encode_mel(gs, gm, part.data(), static_cast<int32_t>(w.mel_count), false, out, T, dd), SONARO_OK);
    // Rows are numbered over the whole audio here, so the context start is subtracted to index the
    // window's output: row 350 is row 50 of the second window. The 50 rows before it are context
    // and are not compared.
    for (int64_t row = w.begin; row < w.end; ++row)
      for (int j = 0; j < d; ++j)
        ASSERT_FLOAT_EQ(stitched[row * d + j], out[(row - w.context) * d + j]) << row << " " << j;
  }
}

TEST(GigaamWindows, AbortBeforeTheSecondWindow) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_gigaam(dir, tools::build_gigaam(GigaamDesc{}), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  int calls = 0;
  // The callback counts its calls through the user pointer and asks for the abort on the third. A
  // count still at 3 after the run shows that nothing polls again once the abort has been
  // requested.
  sonaro_set_abort_callback(
      s.get(), [](void *u) { return ++*static_cast<int *>(u) >= 3; }, &calls);
  const std::vector<float> pcm = audio_of_frames(700);
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_ABORTED);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(s->aborted);
  EXPECT_FALSE(s->has_result);
}

TEST(GigaamRun, ThreadCountsKeepTextsAndValues) {
  for (const char *head : {"ctc", "rnnt"}) {
    SCOPED_TRACE(head);
    GigaamDesc d;
    d.head = head;
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load_gigaam(dir, tools::build_gigaam(d), m), SONARO_OK);
    const std::vector<float> pcm = test_audio(1.3);
    std::string text;
    std::vector<float> enc;
    // The single-thread run has to come first, as it fills the text and rows that the other counts
    // are compared with. Texts must be equal; encoder values get a tolerance of 1e-5.
    for (int threads : {1, 3, 8}) {
      SessionPtr s = open_session_with_threads(m.get(), threads);
      ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
      const auto &gs = gigaam_session(s);
      if (threads == 1) {
        text = sonaro_full_text(s.get());
        enc = gs.enc_out;
        continue;
      }
      EXPECT_EQ(text, sonaro_full_text(s.get()));
      ASSERT_EQ(enc.size(), gs.enc_out.size());
      for (size_t i = 0; i < enc.size(); ++i) ASSERT_NEAR(enc[i], gs.enc_out[i], 1e-5) << i;
    }
  }
}

TEST(GigaamRun, FlashPathOnABackendNamedWithoutCpu) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_gigaam(dir, tools::build_gigaam(GigaamDesc{}), m), SONARO_OK);
  const std::vector<float> pcm = test_audio(1.0);
  SessionPtr s = open_session(m.get());
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
  // Copied, since the second run on this session writes its rows to the same vector. Just the
  // backend name changes between the two runs, so the name alone selects the other path. The
  // tolerance below is much wider than between thread counts because the two paths compute
  // differently.
  const std::vector<float> plain = gigaam_session(s).enc_out;
  gigaam_model(m).backend_name = "Accelerator";  // the computation stays on the CPU backend
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
  const std::vector<float> &flash = gigaam_session(s).enc_out;
  ASSERT_EQ(plain.size(), flash.size());
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_NEAR(plain[i], flash[i], 6e-2) << i;
}

// Each utterance alone: its text, token ids and encoder rows.
struct Single {
  std::string text;
  std::vector<int32_t> ids;
  std::vector<float> enc;
};

// Everything is copied out before returning, because the next run on the session replaces it. The
// session must belong to a gigaam model for the cast to hold. EXPECT is used because ASSERT needs
// a function that returns void.
Single single_run(sonaro_session *s, const std::vector<float> &pcm) {
  Single r;
  EXPECT_EQ(sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
  r.text = sonaro_full_text(s);
  for (const auto &t : s->tokens) r.ids.push_back(t.id);
  r.enc = static_cast<GigaamSession *>(s)->enc_out;
  return r;
}

TEST(GigaamBatch, EqualsSingleRuns) {
  for (const char *head : {"ctc", "rnnt"}) {
    for (bool ragged : {false, true}) {
      SCOPED_TRACE(std::string(head) + (ragged ? " unequal" : " equal"));
      GigaamDesc d;
      d.head = head;
      d.weight_scale = 0.8f;
      TempDir dir;
      ModelPtr m;
      ASSERT_EQ(load_gigaam(dir, tools::build_gigaam(d), m), SONARO_OK);
      // In the unequal case 1.0 s, 0.55 s and 0.8 s give 98, 53 and 78 front-end frames, and so
      // 25, 14 and 20 encoder rows. The shorter two need padding in the batch, which must not leak
      // into their own rows.
      std::vector<std::vector<float>> audio = {test_audio(1.0, 1), test_audio(ragged ? 0.55 : 1.0, 2),
                                               test_audio(ragged ? 0.8 : 1.0, 3)};
      SessionPtr s = open_session(m.get());
      std::vector<Single> want;
      for (const auto &a : audio) want.push_back(single_run(s.get(), a));
      std::vector<const float *> pcm;
      std::vector<int> n;
      for (const auto &a : audio) {
        pcm.push_back(a.data());
        n.push_back(static_cast<int>(a.size()));
      }
      ASSERT_EQ(sonaro_run_batch(s.get(), pcm.data(), n.data(), 3, nullptr), SONARO_OK);
      ASSERT_EQ(sonaro_batch_n_results(s.get()), 3);
      const auto &gs = gigaam_session(s);
      const int dm = gigaam_model(m).hparams.d_model;
      // The batch output holds the three utterances one after the other with the same number of
      // rows each, so the stride is found by dividing the size by 3 and by the row width.
      const size_t T = gs.enc_out.size() / 3 / dm;
      for (int u = 0; u < 3; ++u) {
        EXPECT_EQ(sonaro_batch_status(s.get(), u), SONARO_OK);
        EXPECT_EQ(want[u].text, sonaro_batch_full_text(s.get(), u)) << u;
        std::vector<int32_t> ids;
        for (const auto &t : s->batch_results[u].tokens) ids.push_back(t.id);
        EXPECT_EQ(ids, want[u].ids) << u;
        // The row count comes from the single run, not from T, so padding rows after a shorter
        // utterance are left out of the comparison.
        const size_t rows = want[u].enc.size() / dm;
        for (size_t i = 0; i < rows * dm; ++i)
          ASSERT_NEAR(want[u].enc[i], gs.enc_out[u * T * dm + i], 1e-4) << u << " " << i;
      }
    }
  }
}

// One bad or overlong utterance must not fail the call or shift the others: results stay at the
// index of their input, and a bad one gets status 1 in its own slot. The 640-frame audio is over
// the 625 limit and needs windows, even inside a batch.
TEST(GigaamBatch, FallbacksKeepTheOrder) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_gigaam(dir, tools::build_gigaam(GigaamDesc{}), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  const std::vector<float> a = test_audio(0.6, 1), c = test_audio(0.7, 3), longer = audio_of_frames(640);
  const Single first = single_run(s.get(), a), third = single_run(s.get(), c), windowed = single_run(s.get(), longer);
  struct Case {
    const char *name;
    std::vector<const float *> pcm;
    std::vector<int> n;
    std::vector<int> status;
    std::vector<const Single *> want;
  };
  // A null entry in want marks an utterance without a result, for which just the status is
  // compared. The cases share one session, so each batch also has to replace the results of the
  // one before.
  const Case cases[] = {
      {"an empty utterance", {a.data(), a.data(), c.data()}, {static_cast<int>(a.size()), 0, static_cast<int>(c.size())},
       {0, 1, 0}, {&first, nullptr, &third}},
      {"a null utterance", {a.data(), nullptr}, {static_cast<int>(a.size()), 5}, {0, 1}, {&first, nullptr}},
      {"an utterance over 625 encoder frames", {c.data(), longer.data()},
       {static_cast<int>(c.size()), static_cast<int>(longer.size())}, {0, 0}, {&third, &windowed}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(sonaro_run_batch(s.get(), k.pcm.data(), k.n.data(), static_cast<int>(k.n.size()), nullptr), SONARO_OK);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), static_cast<int>(k.n.size()));
    for (size_t u = 0; u < k.n.size(); ++u) {
      EXPECT_EQ(sonaro_batch_status(s.get(), static_cast<int>(u)), k.status[u]) << u;
      if (k.want[u] != nullptr) {
        EXPECT_EQ(k.want[u]->text, sonaro_batch_full_text(s.get(), static_cast<int>(u)));
      }
    }
  }
}

}  // namespace
}  // namespace parlivo::test
