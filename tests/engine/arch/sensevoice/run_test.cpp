// sensevoice runs on scripted files whose prefix rows emit chosen control tokens and
// whose audio frames emit one label per tone: the exact texts, the detected language,
// the normalisation prefix, blanks, abort, the duration warning; the greedy collapse
// on crafted tables; and batches, which must give each utterance its single run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/sensevoice/model.h"
#include "sensevoice_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

namespace sv = sonaro::sensevoice;
constexpr double kSlot = 0.2;  // seconds per entry of a tone script
constexpr int S = -1;          // silence

// Keeps a scripted model together with its folder. Members are destroyed in reverse order, so the
// model is freed before the folder object goes. Sessions opened on the model must be declared
// after the Scripted object so that they close first.
struct Scripted {
  tools::SenseVoiceDesc desc;
  TempDir dir;
  ModelPtr model;
  explicit Scripted(tools::SenseVoiceDesc d) : desc(std::move(d)) {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed load
    // is recorded with EXPECT and the test carries on.
    EXPECT_EQ(load_sensevoice(dir, tools::build_sensevoice(desc), model), SONARO_OK);
  }
  // Each label becomes 0.2 s of sound, which is 3200 samples at 16 kHz, so a script of 6 entries
  // lasts 1200 ms.
  std::vector<float> audio(const std::vector<int> &labels) const { return tools::sensevoice_tones(desc, labels, kSlot); }
};

// Starts from the library defaults and overrides three fields. As the cases below show, itn 1
// selects the "<|woitn|>" prefix, while 0 and 2 select "<|withitn|>". Only the language pointer is
// stored, so the string has to outlive the parameters; the tests pass literals.
sonaro_run_params params(const char *language = nullptr, int itn = 0, bool keep = false) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.language = language;
  p.itn = itn;
  p.keep_special_tokens = keep ? 1 : 0;
  return p;
}

// Returns null when the session cannot be opened, so callers check the result before use. On
// success the returned pointer owns the session.
SessionPtr session_with_threads(sonaro_model *m, int threads) {
  sonaro_session_params sp;
  sonaro_session_params_default(&sp);
  sp.n_threads = threads;
  sonaro_session *s = nullptr;
  if (sonaro_session_init(m, &sp, &s) != SONARO_OK) return nullptr;
  return SessionPtr(s);
}

const std::string kPrefix = "<|en|><|Speech|><|NEUTRAL|><|withitn|>";

TEST(SenseVoiceRun, ScriptedTextsLanguagesAndPrefixes) {
  Scripted sc(scripted_labels());
  SessionPtr s = session_with_threads(sc.model.get(), 1);
  ASSERT_NE(s, nullptr);
  struct Case {
    const char *what;
    std::vector<int> labels;
    sonaro_run_params p;
    // False passes a null parameter pointer to the run, which must behave like the defaults.
    bool with_params;
    // Expected results: text leaves out the control tokens unless they are kept, raw holds them in
    // either case, and language is empty whenever the caller named a language other than "auto".
    const char *text, *raw, *language;
  };
  // The doubled label 1 must come out as a single "two", because consecutive equal labels merge.
  // Six slots also make the expected segment end 6 * 200 = 1200 ms.
  const std::vector<int> one_two = {S, 0, S, 1, 1, S};
  const Case cases[] = {
      {"auto", one_two, params("auto"), true, "one two", "<|en|><|Speech|><|NEUTRAL|><|withitn|> one two", "en"},
      {"no parameters", one_two, {}, false, "one two", "<|en|><|Speech|><|NEUTRAL|><|withitn|> one two", "en"},
      {"no language", one_two, params(nullptr), true, "one two", "<|en|><|Speech|><|NEUTRAL|><|withitn|> one two", "en"},
      // An unknown code runs with the automatic row but reports no language.
      {"unknown language", one_two, params("fr"), true, "one two", "<|en|><|Speech|><|NEUTRAL|><|withitn|> one two", ""},
      {"requested language", one_two, params("en"), true, "one two", "<|en|><|Speech|><|NEUTRAL|><|withitn|> one two", ""},
      {"another language", one_two, params("zh"), true, "one two", "<|zh|><|Speech|><|NEUTRAL|><|withitn|> one two", ""},
      {"nospeech", one_two, params("nospeech"), true, "one two",
       "<|nospeech|><|Speech|><|NEUTRAL|><|withitn|> one two", ""},
      {"itn off", one_two, params("auto", 1), true, "one two", "<|en|><|Speech|><|NEUTRAL|><|woitn|> one two", "en"},
      {"itn on", one_two, params("auto", 2), true, "one two", "<|en|><|Speech|><|NEUTRAL|><|withitn|> one two", "en"},
      {"control tokens kept", one_two, params("auto", 0, true), true,
       "<|en|><|Speech|><|NEUTRAL|><|withitn|> one two", "<|en|><|Speech|><|NEUTRAL|><|withitn|> one two", "en"},
      {"repeats merged", {S, 2, 2, 2, S}, params(), true, "three", "<|en|><|Speech|><|NEUTRAL|><|withitn|> three", "en"},
      {"repeats split by a blank", {S, 0, S, 0, S, 2, 0, S}, params(), true, "one one three one",
       "<|en|><|Speech|><|NEUTRAL|><|withitn|> one one three one", "en"},
      {"silence only", {S, S}, params(), true, "", "<|en|><|Speech|><|NEUTRAL|><|withitn|>", "en"},
  };
  // The cases share one session, so each run also shows that nothing from the run before leaks
  // into its text, language or tokens.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> pcm = sc.audio(c.labels);
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), c.with_params ? &c.p : nullptr), SONARO_OK);
    EXPECT_EQ(std::string(sonaro_full_text(s.get())), c.text);
    EXPECT_EQ(std::string(sonaro_raw_text(s.get())), c.raw);
    EXPECT_EQ(std::string(sonaro_detected_language(s.get())), c.language);
    // Even the silent case has one segment, since the four prefix rows still emit their control
    // tokens.
    ASSERT_EQ(sonaro_n_segments(s.get()), 1);
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), SONARO_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    // The segment spans the whole audio, including leading and trailing silence, and not just the
    // part with words.
    EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(c.labels.size() * 200));
    // Control tokens count as tokens of the segment, even when the full text leaves them out.
    EXPECT_EQ(seg.n_tokens, sonaro_n_tokens(s.get()));
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 0);
  }
  // The token list holds the control tokens, each decoded alone.
  const std::vector<float> pcm = sc.audio({S, 1, S});
  ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
  // The word-start mark of the piece decodes to a space, so the token reads " two". The full text
  // drops that leading space, as the expected "one two" above shows.
  const char *want[] = {"<|en|>", "<|Speech|>", "<|NEUTRAL|>", "<|withitn|>", " two"};
  ASSERT_EQ(sonaro_n_tokens(s.get()), 5);
  for (int i = 0; i < 5; ++i) {
    sonaro_token t;
    sonaro_token_default(&t);
    ASSERT_EQ(sonaro_get_token(s.get(), i, &t), SONARO_OK);
    EXPECT_STREQ(t.text, want[i]);
    EXPECT_EQ(t.seg_index, 0);
    // The run gives no word timing (timestamp kind 0 above), and the tokens belong to no word.
    EXPECT_EQ(t.word_index, -1);
  }
}

TEST(SenseVoiceRun, DetectedLanguageNeedsALanguageTokenFirst) {
  struct Case {
    const char *what;
    // Maps a prefix row to the control token it emits. A row left out emits a blank, so an empty
    // map lets the first spoken label become the first token of the result.
    std::map<int, std::string> rows;
    std::vector<int> labels;
    const char *text, *language;
    // False only when each row is blank. The run itself still succeeds, but it leaves no segment
    // and no result.
    bool has_result;
  };
  const Case cases[] = {
      {"nospeech detected", {{0, "<|nospeech|>"}}, {S, 0, S}, "one", "", true},
      {"text first", {}, {S, 0, S}, "one", "", true},
      {"event first", {{1, "<|Speech|>"}}, {S, 0, S}, "one", "", true},
      {"all blank", {}, {S, S, S}, "", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tools::SenseVoiceDesc d = scripted_labels();
    // The rows are written into the model's weights, so each case needs a file and a session of
    // its own.
    d.row_pieces = c.rows;
    Scripted sc(d);
    SessionPtr s = session_with_threads(sc.model.get(), 1);
    ASSERT_NE(s, nullptr);
    const std::vector<float> pcm = sc.audio(c.labels);
    ASSERT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_OK);
    EXPECT_EQ(std::string(sonaro_full_text(s.get())), c.text);
    EXPECT_EQ(std::string(sonaro_detected_language(s.get())), c.language);
    EXPECT_EQ(sonaro_n_segments(s.get()), c.has_result ? 1 : 0);
    // The flag is read from the session itself: it separates a successful run that produced
    // nothing from one that produced a result.
    EXPECT_EQ(static_cast<const sonaro_session *>(s.get())->has_result, c.has_result);
  }
}

TEST(SenseVoiceRun, AbortShortInputAndDurationWarning) {
  Scripted sc(scripted_labels());
  SessionPtr s = session_with_threads(sc.model.get(), 1);
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = sc.audio({S, 0, S});
  // The callback asks for an abort whenever it is polled, so the run must end at its first check.
  sonaro_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
  EXPECT_EQ(sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SONARO_ERR_ABORTED);
  EXPECT_TRUE(sonaro_was_aborted(s.get()));
  // A feature time of zero shows that the run stopped before the frontend had done any work.
  EXPECT_EQ(static_cast<const sonaro_session *>(s.get())->mel_us, 0);
  const float *one[1] = {pcm.data()};
  const int n_one[1] = {static_cast<int>(pcm.size())};
  // The batch entry point must honour the same callback, even with a single utterance.
  EXPECT_EQ(sonaro_run_batch(s.get(), one, n_one, 1, nullptr), SONARO_ERR_ABORTED);
  // Removes the callback; the runs below would otherwise be aborted as well.
  sonaro_set_abort_callback(s.get(), nullptr, nullptr);

  {
    LogCapture log;
    // A 25 ms analysis window at 16 kHz takes 400 samples, so 399 is the longest input that yields
    // no frame at all.
    const std::vector<float> short_pcm(399, 0.1f);
    EXPECT_EQ(sonaro_run(s.get(), short_pcm.data(), 399, nullptr), SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)")) << log.dump();
    // A refused input leaves an empty result and an empty string, not a null text.
    EXPECT_EQ(sonaro_n_segments(s.get()), 0);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
  }
  // 480000 samples are exactly 30 s and must not warn. 16 more samples add one millisecond and
  // must. The message rounds to one decimal, so it would read 30.0 s for either length; the
  // comparison has to use the exact duration.
  for (const int n : {480000, 480016}) {
    SCOPED_TRACE(n);
    LogCapture log;
    // 150 slots of 0.2 s make the 30 s. The resize then only appends 16 zero samples in the second
    // case.
    std::vector<float> pcm30 = sc.audio(std::vector<int>(150, S));
    pcm30.resize(static_cast<size_t>(n), 0.0f);
    ASSERT_EQ(sonaro_run(s.get(), pcm30.data(), n, nullptr), SONARO_OK);
    EXPECT_EQ(log.contains("sensevoice run: audio is 30.0 s, beyond the ~30 s window this model was trained on"),
              n == 480016)
        << log.dump();
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), SONARO_OK);
    // 480016 / 16 = 30001, so the extra millisecond also shows up in the segment end.
    EXPECT_EQ(seg.t1_ms, n == 480000 ? 30000 : 30001);
  }
}

TEST(SenseVoiceDecode, GreedyCollapseTiesAndLongCounts) {
  // Rows of 10 values whose argmax is given; a second equal maximum sits later.
  auto table = [](const std::vector<int> &argmax, int V) {
    std::vector<float> lp(argmax.size() * static_cast<size_t>(V), -5.0f);
    // Each row gets one value of -0.1 among values of -5, so its maximum is unambiguous.
    for (size_t t = 0; t < argmax.size(); ++t) lp[t * V + static_cast<size_t>(argmax[t])] = -0.1f;
    return lp;
  };
  std::vector<int32_t> ids;
  // Index 0 is the blank. The pair 5 5 merges, the blank after it lets the next 5 count again, and
  // 7 7 merges, which gives 5, 5, 7.
  const std::vector<float> a = table({0, 5, 5, 0, 5, 7, 7}, 10);
  sv::ctc_greedy(a.data(), 7, 10, ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{5, 5, 7}));
  std::vector<float> tie(10, -3.0f);
  // Two equal maxima: the lower index, 3, must win over 9.
  tie[3] = tie[9] = -0.5f;
  sv::ctc_greedy(tie.data(), 1, 10, ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{3}));
  // With one value per row the blank is the only choice, so nothing is emitted. The ids left by
  // the call before must be cleared as well.
  sv::ctc_greedy(a.data(), 7, 1, ids);
  EXPECT_TRUE(ids.empty());

  // Counts whose milliseconds need more than 32 bits: the segment ends where it should.
  Scripted sc(scripted_labels());
  SessionPtr s = open_session(sc.model.get());
  auto &ss = *static_cast<sv::SenseVoiceSession *>(s.get());
  const auto &m = *static_cast<const sv::SenseVoiceModel *>(sc.model.get());
  const int V = m.hparams.n_vocab;
  const int32_t two = m.tok.piece_to_id("\u2581two");
  // Three rows, blank, "two", blank: the smallest table that yields one word.
  const std::vector<float> lp = table({0, two, 0}, V);
  // 3000000 * 1000 already exceeds a signed 32-bit integer. The last count is 134217727.94 ms,
  // which the segment end gives as 134217728.
  for (const auto &[n, ms] : {std::pair<int64_t, int64_t>{24000, 1500}, {3000000, 187500}, {2147483647, 134217728}}) {
    // Clears the result of the pass before, so that the segment count below covers one decode
    // only.
    sonaro::reset_result(ss);
    sv::decode_ctc_result(ss, m, nullptr, lp.data(), 3, V, nullptr, n);
    ASSERT_EQ(ss.segments.size(), 1u);
    EXPECT_EQ(ss.segments[0].t1_ms, ms) << n;
    EXPECT_EQ(ss.text, "two");
    // This conversion truncates: for the largest count it gives 134217727, one less than the
    // segment end checked above.
    EXPECT_EQ(sv::duration_ms(n, 16000), n * 1000 / 16000);
  }
}

// Texts, languages and token ids of every result of a batch against single runs.
void expect_batch_matches_single(sonaro_session *s, const std::vector<std::vector<float>> &utts,
                                 const sonaro_run_params *p) {
  // Holds pointers into utts, which must stay unchanged until the batch has run.
  std::vector<const float *> ptr;
  std::vector<int> n;
  for (const auto &u : utts) {
    ptr.push_back(u.data());
    n.push_back(static_cast<int>(u.size()));
  }
  std::vector<std::string> texts, langs;
  std::vector<std::vector<sonaro_token_id>> tokens;
  for (const auto &u : utts) {
    ASSERT_EQ(sonaro_run(s, u.data(), static_cast<int>(u.size()), p), SONARO_OK);
    // Texts and languages are copied into strings at once, because the next run on the session
    // replaces its result.
    texts.emplace_back(sonaro_full_text(s));
    langs.emplace_back(sonaro_detected_language(s));
    std::vector<sonaro_token_id> ids;
    for (int i = 0; i < sonaro_n_tokens(s); ++i) {
      sonaro_token t;
      sonaro_token_default(&t);
      sonaro_get_token(s, i, &t);
      ids.push_back(t.id);
    }
    tokens.push_back(ids);
  }
  // The batch runs on the same session as the single runs, so both use the same model, thread
  // count and parameters.
  ASSERT_EQ(sonaro_run_batch(s, ptr.data(), n.data(), static_cast<int>(utts.size()), p), SONARO_OK);
  ASSERT_EQ(sonaro_batch_n_results(s), static_cast<int>(utts.size()));
  for (int i = 0; i < static_cast<int>(utts.size()); ++i) {
    SCOPED_TRACE("utterance " + std::to_string(i));
    EXPECT_EQ(sonaro_batch_status(s, i), SONARO_OK);
    EXPECT_EQ(std::string(sonaro_batch_full_text(s, i)), texts[i]);
    EXPECT_EQ(std::string(sonaro_batch_detected_language(s, i)), langs[i]);
    // The counts have to be equal before the ids are compared, since the loop below indexes the
    // saved list by the batch's own count.
    ASSERT_EQ(sonaro_batch_n_tokens(s, i), static_cast<int>(tokens[i].size()));
    for (int k = 0; k < sonaro_batch_n_tokens(s, i); ++k) {
      sonaro_token t;
      sonaro_token_default(&t);
      sonaro_batch_get_token(s, i, k, &t);
      EXPECT_EQ(t.id, tokens[i][k]);
    }
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    // An utterance may legitimately have no segment, for instance when all its rows are blank. The
    // end time is therefore checked only when there is exactly one.
    if (sonaro_batch_n_segments(s, i) == 1 && sonaro_batch_get_segment(s, i, 0, &seg) == SONARO_OK) {
      // 16 samples make a millisecond. The end must follow the utterance's own length and not the
      // padded length of the batch.
      EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(utts[i].size()) / 16);
    }
  }
}

TEST(SenseVoiceBatch, EachUtteranceGetsItsSingleRun) {
  Scripted sc(scripted_labels());
  // The scripts last 1.0, 2.0 and 0.6 s, so the first and third are padded to the second. Padding
  // that leaked into the result would add or change tokens there.
  const std::vector<std::vector<float>> mixed = {sc.audio({S, 0, S, 1, S}), sc.audio({S, 2, 2, S, 0, S, 1, S, S, S}),
                                                 sc.audio({S, 1, S})};
  const std::vector<std::vector<float>> equal = {sc.audio({S, 0, S}), sc.audio({S, 1, S}), sc.audio({S, 2, S})};
  const sonaro_run_params woitn = params("auto", 1);
  SessionPtr s = session_with_threads(sc.model.get(), 1);
  ASSERT_NE(s, nullptr);
  {
    SCOPED_TRACE("mixed lengths");
    expect_batch_matches_single(s.get(), mixed, &woitn);
    // Reads the batch result the helper left in the session. It pins the actual words, which a
    // comparison of batch and single run alone would not.
    EXPECT_EQ(std::string(sonaro_batch_full_text(s.get(), 1)), "three one two");
  }
  {
    SCOPED_TRACE("equal lengths");
    expect_batch_matches_single(s.get(), equal, nullptr);
  }
  {
    SCOPED_TRACE("batch of one");
    expect_batch_matches_single(s.get(), {mixed[1]}, nullptr);
  }
  // Eight threads: the same texts as one.
  SessionPtr wide = session_with_threads(sc.model.get(), 8);
  ASSERT_NE(wide, nullptr);
  std::vector<const float *> ptr;
  std::vector<int> n;
  for (const auto &u : mixed) {
    ptr.push_back(u.data());
    n.push_back(static_cast<int>(u.size()));
  }
  // The session's last result is the batch of one, so the mixed batch is run again to give the
  // one-thread reference.
  ASSERT_EQ(sonaro_run_batch(s.get(), ptr.data(), n.data(), 3, &woitn), SONARO_OK);
  ASSERT_EQ(sonaro_run_batch(wide.get(), ptr.data(), n.data(), 3, &woitn), SONARO_OK);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::string(sonaro_batch_raw_text(wide.get(), i)), sonaro_batch_raw_text(s.get(), i)) << i;
  // Crosses both differences at once: a single run on eight threads against the batch on one.
  ASSERT_EQ(sonaro_run(wide.get(), mixed[1].data(), n[1], &woitn), SONARO_OK);
  EXPECT_STREQ(sonaro_raw_text(wide.get()), sonaro_batch_raw_text(s.get(), 1));
}

TEST(SenseVoiceBatch, SeededModelMatchesSingleRunsWithAndWithoutFlash) {
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_sensevoice(dir, tools::build_sensevoice(tools::SenseVoiceDesc{}), model), SONARO_OK);
  SessionPtr s = session_with_threads(model.get(), 1);
  auto &ss = *static_cast<sv::SenseVoiceSession *>(s.get());
  // 0.6 s and 1.0 s, so the first utterance is padded in the batch.
  const std::vector<std::vector<float>> utts = {test_audio(0.6, 3), test_audio(1.0, 4)};
  const int V = static_cast<const sv::SenseVoiceModel *>(model.get())->hparams.n_vocab;
  std::vector<std::vector<float>> single;
  // The order matters: the flash pass fills single, and the pass without flash is compared with
  // those values.
  for (const bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "no flash");
    // The model and session are already open here, so this pass relies on the variable being
    // looked up after that point.
    if (!flash) setenv("SONARO_NO_FLASH", "1", 1);
    for (size_t i = 0; i < utts.size(); ++i) {
      ASSERT_EQ(sonaro_run(s.get(), utts[i].data(), static_cast<int>(utts[i].size()), nullptr), SONARO_OK);
      if (flash) {
        single.push_back(ss.log_probs);
      } else {
        ASSERT_EQ(ss.log_probs.size(), single[i].size());
        // The two attention paths round differently, so the log probabilities agree within 2e-3
        // and not bit for bit.
        for (size_t k = 0; k < single[i].size(); ++k) ASSERT_NEAR(ss.log_probs[k], single[i][k], 2e-3) << k;
      }
    }
    const float *ptr[2] = {utts[0].data(), utts[1].data()};
    const int n[2] = {static_cast<int>(utts[0].size()), static_cast<int>(utts[1].size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), ptr, n, 2, nullptr), SONARO_OK);
    // Both utterances take up the same padded size in the batch output, so half of it is the
    // distance between them. Only the first single[i].size() values of each part are compared,
    // which leaves out the padded rows.
    const size_t stride = ss.log_probs.size() / 2;
    for (size_t i = 0; i < 2; ++i)
      for (size_t k = 0; k < single[i].size(); ++k)
        ASSERT_NEAR(ss.log_probs[i * stride + k], single[i][k], 2e-3) << i << " " << k;
    expect_batch_matches_single(s.get(), utts, nullptr);
    EXPECT_GT(V, 0);
  }
  // The variable belongs to the whole process, so it is removed before other tests run.
  unsetenv("SONARO_NO_FLASH");
}

TEST(SenseVoiceBatch, SerialFallbackAndLongUtterances) {
  Scripted sc(scripted_labels());
  SessionPtr s = session_with_threads(sc.model.get(), 1);
  ASSERT_NE(s, nullptr);
  const std::vector<float> a = sc.audio({S, 0, S}), b = sc.audio({S, 1, S});
  const std::vector<float> tiny(100, 0.1f);
  {
    LogCapture log;
    // A null pointer and an input too short for one frame sit between two valid utterances. The
    // call as a whole still succeeds; each failure appears only in that utterance's own status,
    // and its neighbours keep their texts.
    const float *ptr[4] = {a.data(), nullptr, tiny.data(), b.data()};
    const int n[4] = {static_cast<int>(a.size()), 0, 100, static_cast<int>(b.size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), ptr, n, 4, nullptr), SONARO_OK);
    ASSERT_EQ(sonaro_batch_n_results(s.get()), 4);
    EXPECT_EQ(sonaro_batch_status(s.get(), 0), SONARO_OK);
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), 0), "one");
    EXPECT_EQ(sonaro_batch_status(s.get(), 1), SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), 1), "");
    EXPECT_EQ(sonaro_batch_status(s.get(), 2), SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("sensevoice run: input too short for kaldi fbank (n_samples=100 → T_lfr=0)")) << log.dump();
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), 3), "two");
  }
  {
    LogCapture log;
    // 155 silent slots are 31.0 s, and the two slots added below bring the total to the 31.4 s in
    // the message. The word starts only after 31.0 s, so the text "one" shows that long audio is
    // warned about but not cut at 30 s.
    std::vector<float> long_one = sc.audio(std::vector<int>(155, S));
    const std::vector<float> tail = sc.audio({0, S});
    long_one.insert(long_one.end(), tail.begin(), tail.end());
    const float *ptr[2] = {a.data(), long_one.data()};
    const int n[2] = {static_cast<int>(a.size()), static_cast<int>(long_one.size())};
    ASSERT_EQ(sonaro_run_batch(s.get(), ptr, n, 2, nullptr), SONARO_OK);
    EXPECT_TRUE(log.contains("sensevoice run: utterance 1: audio is 31.4 s, beyond the ~30 s window")) << log.dump();
    // The warning names the long utterance by its index in the batch and must not appear for the
    // short one.
    EXPECT_FALSE(log.contains("utterance 0: audio"));
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), 0), "one");
    EXPECT_STREQ(sonaro_batch_full_text(s.get(), 1), "one");
  }
}

}  // namespace
}  // namespace parlivo::test
