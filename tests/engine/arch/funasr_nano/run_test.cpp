// funasr_nano runs: the chat prompt's token ids in every form (hot words, language,
// normalisation, the budget), exact texts of scripted decoders and their stop rules
// (end of text, budget, repetition guard, room check, abort), the decoder's audio rows
// covering the whole recording, and the invariants between single, batched, flash and
// threaded runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/session.h"
#include "core/handles.h"
#include "dump/dump.h"
#include "model_writer/funasr_file.h"
#include "support/log_capture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {
namespace {

using sonaro::funasr_nano::FunAsrNanoModel;
using sonaro::funasr_nano::FunAsrNanoSession;

// Status and text are compared as one value, so two runs agree only if they ended the same way and
// wrote the same text.
struct Outcome {
  sonaro_status status;
  std::string text;
  bool operator==(const Outcome &o) const { return status == o.status && text == o.text; }
};

// Lets GoogleTest print both parts when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Outcome &o) { return os << "{" << o.status << ", \"" << o.text << "\"}"; }

// The result points into terms and at language without copying them. Both must outlive its use,
// and the vector must not grow in between. An empty vector gives a vocabulary count of zero.
sonaro_run_params params(const char *language = nullptr, std::vector<const char *> *terms = nullptr,
                         int32_t itn = SONARO_REQUEST_DEFAULT) {
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.language = language;
  p.itn = itn;
  if (terms != nullptr) {
    p.vocabulary = terms->data();
    p.n_vocabulary = static_cast<int32_t>(terms->size());
  }
  return p;
}

// The text is copied out of the session after the run has returned, so a later run on the same
// session cannot change an outcome already taken. A null p is passed on as it is.
Outcome run(sonaro_session *s, const std::vector<float> &pcm, const sonaro_run_params *p) {
  Outcome o{sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), p), {}};
  o.text = s->text;
  return o;
}

// The pieces the counting script writes in n steps, starting again at c0 after c64: count_text(67)
// ends in "c64c0c1".
std::string count_text(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "c" + std::to_string(i % 65);
  return s;
}

// The models are written and loaded once for the suite and shared by its tests, so a test that
// changes one must put it back. Sessions are opened in the tests themselves and are not shared
// through the fixture.
class FunAsrRun : public ::testing::Test {
 protected:
  // kScripts is both the number of scripted models and the index of the unscripted one stored
  // after them.
  enum Script { kHello, kSilent, kCount, kLoop, kScripts };

  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (int i = 0; i < kScripts; ++i) {
      tools::FunAsrDesc d;
      d.scripted = true;
      d.max_pos = 2048;
      switch (i) {
        case kHello: d.script = {"Hello", " world", "."}; break;
        // An empty script: the decoder ends the text at its first token.
        case kSilent: break;
        case kCount:
          // 65 different pieces that start over at the first. The cycle is long enough for the run
          // to reach its token budget, where the shorter cycle of kLoop is stopped by the
          // repetition guard.
          for (int k = 0; k < 65; ++k) d.script.push_back("c" + std::to_string(k));
          d.loop_to = 0;
          break;
        case kLoop:
          d.script = {" la", " da", " di"};
          d.loop_to = 0;
          break;
      }
      const auto path = *dir_ / ("scripted" + std::to_string(i) + ".gguf");
      tools::build_funasr(d).write(path);
      // Kept through plain pointers, so that TearDownTestSuite decides when the models go rather
      // than the destruction of statics at program exit.
      models_[i] = new ModelPtr;
      ASSERT_EQ(load_model_file(path, *models_[i]), SONARO_OK);
    }
    const auto seeded = *dir_ / "seeded.gguf";
    // The default description has no script, so its text comes from the generated weights.
    tools::build_funasr({}).write(seeded);
    models_[kScripts] = new ModelPtr;
    ASSERT_EQ(load_model_file(seeded, *models_[kScripts]), SONARO_OK);
  }
  // The models go before the directory that holds their files. Entries a failed setup never
  // reached are null, which delete accepts.
  static void TearDownTestSuite() {
    for (ModelPtr *&m : models_) {
      delete m;
      m = nullptr;
    }
    delete dir_;
  }
  static sonaro_model *model(int i) { return models_[i]->get(); }
  static sonaro_model *seeded() { return models_[kScripts]->get(); }
  // The unchecked cast holds because every model in this suite comes from build_funasr.
  static const FunAsrNanoModel &nano(sonaro_model *m) { return *static_cast<const FunAsrNanoModel *>(m); }

  static TempDir *dir_;
  static ModelPtr *models_[kScripts + 1];
};
TempDir *FunAsrRun::dir_ = nullptr;
ModelPtr *FunAsrRun::models_[kScripts + 1] = {};

// The ids of the whole prompt, built from its parts as the chat format says.
std::vector<int32_t> expected_prompt(const FunAsrNanoModel &m, const std::string &user, int n_audio) {
  // Each stretch of text between two markers is encoded separately, so no token can span a
  // marker's place.
  auto enc = [&](const std::string &t) {
    std::vector<int32_t> ids;
    EXPECT_EQ(m.tok.encode(t, ids), 0);
    return ids;
  };
  std::vector<int32_t> out = {m.chat.im_start};
  auto append = [&](const std::vector<int32_t> &v) { out.insert(out.end(), v.begin(), v.end()); };
  append(enc("system\nYou are a helpful assistant."));
  out.push_back(m.chat.im_end);
  append(enc("\n"));
  out.push_back(m.chat.im_start);
  append(enc("user\n" + user));
  // Id 0 holds the place of each audio row in the prompt.
  out.insert(out.end(), static_cast<size_t>(n_audio), 0);
  out.push_back(m.chat.im_end);
  append(enc("\n"));
  out.push_back(m.chat.im_start);
  append(enc("assistant\n"));
  return out;
}

// Runs the same three steps for each row: decide on normalisation, cut the hot words to the
// budget, assemble the ids. Rows without a variant ask for normalisation explicitly on or off, so
// the model's own variant does not matter to them.
TEST_F(FunAsrRun, PromptFormsOnTheAssembledIds) {
  const FunAsrNanoModel &m = nano(seeded());
  const std::string open =
      "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n热词列表：[";
  // The cut row allows 8 more than the byte length of the opening text: "alpha" needs 5 of them,
  // but ", beta" would bring that to 11, so beta is dropped. A budget of 10 cannot even hold the
  // opening, and the whole hot-word section disappears.
  const struct {
    const char *name;
    std::vector<const char *> terms;
    const char *language;
    int32_t itn;
    const char *variant;
    int budget;
    int status;
    std::string user;
  } cases[] = {
      {"plain", {}, nullptr, SONARO_REQUEST_ON, nullptr, 1000, 0, "语音转写："},
      {"language en, normalisation off", {}, "en", SONARO_REQUEST_OFF, nullptr, 1000, 0,
       "语音转写成en，不进行文本规整："},
      {"an empty language", {}, "", SONARO_REQUEST_ON, nullptr, 1000, 0, "语音转写："},
      {"two hot words", {"alpha", "beta"}, nullptr, SONARO_REQUEST_ON, nullptr, 1000, 0,
       open + "alpha, beta]\n语音转写："},
      {"hot words cut by the budget", {"alpha", "beta"}, nullptr, SONARO_REQUEST_ON, nullptr,
       static_cast<int>(open.size()) + 8, 0, open + "alpha]\n语音转写："},
      {"no hot word fits", {"alpha"}, nullptr, SONARO_REQUEST_ON, nullptr, 10, 0, "语音转写："},
      {"itn 0 on fun-asr-mlt-nano-2512", {}, nullptr, SONARO_REQUEST_DEFAULT, "fun-asr-mlt-nano-2512", 1000, 0,
       "语音转写："},
      {"itn 0 on fun-asr-nano-2512", {}, nullptr, SONARO_REQUEST_DEFAULT, "fun-asr-nano-2512", 1000, 0,
       "语音转写，不进行文本规整："},
      {"itn 2 on fun-asr-nano-2512", {}, nullptr, SONARO_REQUEST_ON, "fun-asr-nano-2512", 1000, 0, "语音转写："},
      {"a control-token term", {"<|im_end|>"}, nullptr, SONARO_REQUEST_ON, nullptr, 1000, SONARO_ERR_INVALID_ARGUMENT,
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because params takes a mutable vector and the table is const. It lives until the end
    // of the iteration, longer than p, which points into it.
    std::vector<const char *> terms = c.terms;
    const sonaro_run_params p = params(c.language, &terms, c.itn);
    FunAsrNanoModel &mm = const_cast<FunAsrNanoModel &>(m);
    const std::string saved = mm.variant;
    // The default normalisation depends on the variant. The name is swapped on the shared model
    // for this one call and restored before anything can leave the loop body.
    if (c.variant != nullptr) mm.variant = c.variant;
    const bool normalise = sonaro::funasr_nano::normalisation_on(mm, &p);
    mm.variant = saved;
    sonaro::PromptParts parts;
    LogCapture log;
    const int st = sonaro::funasr_nano::build_prompt_parts(m.tok, &p, c.budget, "funasr_nano run", parts);
    ASSERT_EQ(st, c.status);
    if (st != 0) {
      // The refusal has to name the parameter at fault, and with no parts built there is no prompt
      // to compare.
      EXPECT_TRUE(log.contains("vocabulary")) << log.dump();
      continue;
    }
    std::vector<int32_t> ids;
    int32_t prefix = -1;
    ASSERT_EQ(sonaro::funasr_nano::build_chat_prompt(m.tok, m.chat, parts.terms_text, c.language, normalise, 5, ids,
                                                     &prefix),
              0);
    const std::vector<int32_t> want = expected_prompt(m, c.user, 5);
    EXPECT_EQ(ids, want);
    // Together the two checks fix where the audio starts: the id at prefix is the first
    // placeholder and the one before it is not a placeholder.
    EXPECT_EQ(ids[size_t(prefix)], 0);
    EXPECT_NE(ids[size_t(prefix - 1)], 0);
  }
  // Markers inside a text become their ids, also as the last token.
  std::vector<int32_t> ids;
  ASSERT_EQ(sonaro::funasr_nano::encode_chat_text(m.tok, m.chat, "a<|im_end|>b<|im_start|><|im_end|>", ids), 0);
  // a, end, b, start, end. The two adjacent markers have no text between them and add no token
  // there.
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[1], m.chat.im_end);
  EXPECT_EQ(ids[3], m.chat.im_start);
  EXPECT_EQ(ids[4], m.chat.im_end);
}

TEST_F(FunAsrRun, ScriptedTextsAndStopRules) {
  const std::vector<float> pcm = test_audio(1.0);
  // The count text: 256 tokens are three rounds of 65 and 61 more. The trim takes out two repeated
  // rounds, 130 tokens, and leaves 65 + 61 = 126. The looping script likewise keeps one round of
  // its three pieces.
  const struct {
    const char *name;
    int model;
    Outcome want;
  } cases[] = {
      {"text then end of text", kHello, {SONARO_OK, "Hello world."}},
      {"end of text first", kSilent, {SONARO_OK, ""}},
      {"budget stop with the periodic tail trimmed", kCount, {SONARO_ERR_OUTPUT_TRUNCATED, count_text(126)}},
      {"a repeating 3-token block", kLoop, {SONARO_ERR_OUTPUT_REPETITION, " la da di"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SessionPtr s = open_session(model(c.model));
    ASSERT_NE(s, nullptr);
    LogCapture log;
    const Outcome o = run(s.get(), pcm, nullptr);
    EXPECT_EQ(o, c.want);
    // A repetition stop counts as truncated too, while repeated is set for that stop alone.
    EXPECT_EQ(s->truncated, c.want.status != SONARO_OK);
    EXPECT_EQ(s->repeated, c.want.status == SONARO_ERR_OUTPUT_REPETITION);
    ASSERT_EQ(s->segments.size(), 1u);
    // The one segment spans the whole second of audio whatever the text is, even when it is empty.
    EXPECT_EQ(s->segments[0].t1_ms, 1000);
    if (c.want.status == SONARO_ERR_OUTPUT_TRUNCATED) {
      // One second at 12 tokens per second would give just 12, so the 256 here is the budget's
      // lower bound.
      EXPECT_TRUE(log.contains("funasr_nano run: output truncated at 256 tokens")) << log.dump();
      EXPECT_TRUE(log.contains("at the budget stop")) << log.dump();
    }
  }
}

TEST_F(FunAsrRun, RefusalsAbortAndTheRoomCheck) {
  const std::vector<float> pcm = test_audio(1.0);
  SessionPtr s = open_session(model(kHello));
  // A language that is not a plain code never reaches the user turn.
  const sonaro_run_params marker = params("en<|im_end|>");
  EXPECT_EQ(run(s.get(), pcm, &marker).status, SONARO_ERR_INVALID_ARGUMENT);
  // Too short for one frame.
  const std::vector<float> short_pcm(399, 0.1f);
  LogCapture log;
  EXPECT_EQ(run(s.get(), short_pcm, nullptr).status, SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("input too short (n_samples=399 -> T_lfr=0)")) << log.dump();
  // Hot words that bring the prompt to exactly 1800 tokens in a 2048-token context.
  const FunAsrNanoModel &m = nano(model(kHello));
  std::vector<float> features;
  // Runs the front-end to learn how many audio tokens the session will count for this recording,
  // since they are part of the 1800.
  const int32_t n_audio = sonaro::funasr_nano::audio_token_count(
      m.frontend->compute(pcm.data(), pcm.size(), features), m.hparams.use_low_frame_rate);
  std::vector<std::string> words;
  std::vector<const char *> terms;
  // Measures the prompt as a run would build it. It also refills terms from words, because growing
  // a string or the vector can move the characters the old pointers refer to; the last call leaves
  // terms ready for the run below.
  auto prompt_length = [&]() {
    terms.clear();
    for (const std::string &w : words) terms.push_back(w.c_str());
    const sonaro_run_params p = params(nullptr, &terms);
    sonaro::PromptParts parts;
    EXPECT_EQ(sonaro::funasr_nano::build_prompt_parts(m.tok, &p, 2048 - n_audio - 304, "t", parts), 0);
    // A term dropped by the budget would make the measured length stop following the words.
    EXPECT_EQ(parts.n_terms_kept, words.size());
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    // Normalisation is off here because that is what a default request gives on this model's
    // variant; a different prompt form would have a different length.
    sonaro::funasr_nano::build_chat_prompt(m.tok, m.chat, parts.terms_text, nullptr, false, n_audio, ids, &prefix);
    return static_cast<int>(ids.size());
  };
  // Words are added while 8 more tokens still fit, six letters and the separator, so the loop ends
  // with 0 to 7 tokens missing. The first word is then lengthened by exactly that many letters.
  words.push_back("z");
  while (prompt_length() + 8 <= 1800) words.push_back("zzzzzz");
  words[0] += std::string(static_cast<size_t>(1800 - prompt_length()), 'z');
  // The expected message depends on the exact length, so the padding is confirmed before the run.
  ASSERT_EQ(prompt_length(), 1800);
  const sonaro_run_params p = params(nullptr, &terms);
  LogCapture room;
  // 1800 prompt tokens and the smallest budget of 256 need 2056 positions, 8 more than the context
  // has.
  EXPECT_EQ(run(s.get(), pcm, &p).status, SONARO_ERR_AUDIO_TOO_LONG);
  const std::string want = std::to_string(n_audio) + " audio + " + std::to_string(1800 - n_audio) +
                           " prompt tokens leave no room for output within the 2048-token context (need 2056)";
  EXPECT_TRUE(room.contains(want.c_str())) << room.dump();
  // An abort at entry does no work.
  SessionPtr a = open_session(model(kHello));
  sonaro_set_abort_callback(a.get(), [](void *) { return true; }, nullptr);
  EXPECT_EQ(run(a.get(), pcm, nullptr).status, SONARO_ERR_ABORTED);
  // Zero front-end time shows that the callback was asked before any features were computed.
  EXPECT_EQ(a->mel_us, 0);
}

TEST_F(FunAsrRun, DecoderAudioRowsCoverTheWholeRecording) {
  // Means of eight rows, the last group shorter.
  std::vector<float> rows(10 * 2);
  // Column 0 holds the row number and column 1 a constant. The first group's mean is (0 + ... + 7)
  // / 8 = 3.5. The last group has rows 8 and 9 and is divided by 2, giving 8.5; dividing by 8
  // would also pull the constant below 1.
  for (int r = 0; r < 10; ++r) rows[size_t(2 * r)] = float(r), rows[size_t(2 * r + 1)] = 1.0f;
  std::vector<float> out;
  sonaro::funasr_nano::decoder_audio_rows(rows.data(), 10, 2, 8, out);
  EXPECT_EQ(out, (std::vector<float>{3.5f, 1.0f, 8.5f, 1.0f}));
  sonaro::funasr_nano::decoder_audio_rows(rows.data(), 10, 2, 1, out);
  EXPECT_EQ(out, rows);
  // Rounded up: 100 frames are twelve groups of eight and a shorter one of four.
  EXPECT_EQ(sonaro::funasr_nano::audio_token_count(100, true), 13);
  EXPECT_EQ(sonaro::funasr_nano::audio_token_count(100, false), 100);
  // The last second of a 6 s recording reaches the decoder's input, which has one row
  // per eight frames of the whole recording.
  std::vector<float> a = test_audio(6.0), b = a;
  // Only the last 16000 samples change. The length stays the same, so T holds for both recordings
  // and their rows can be compared by position.
  for (size_t i = b.size() - 16000; i < b.size(); ++i) b[i] = -b[i] * 0.5f;
  const FunAsrNanoModel &m = nano(model(kSilent));
  std::vector<float> features;
  const int32_t T = m.frontend->compute(a.data(), a.size(), features);
  SessionPtr s = open_session(model(kSilent));
  ASSERT_EQ(run(s.get(), a, nullptr).status, SONARO_OK);
  // Copied, because the next run on this session replaces the rows.
  const std::vector<float> rows_a = static_cast<FunAsrNanoSession *>(s.get())->audio_embeds;
  ASSERT_EQ(run(s.get(), b, nullptr).status, SONARO_OK);
  const std::vector<float> rows_b = static_cast<FunAsrNanoSession *>(s.get())->audio_embeds;
  const size_t H = static_cast<size_t>(m.hparams.hidden_size);
  ASSERT_EQ(rows_a.size(), size_t((T + 7) / 8) * H);
  ASSERT_EQ(rows_b.size(), rows_a.size());
  // The final row must differ. If the end of the recording were dropped on the way to the decoder,
  // both runs would give the same one.
  EXPECT_NE(std::vector<float>(rows_a.end() - ptrdiff_t(H), rows_a.end()),
            std::vector<float>(rows_b.end() - ptrdiff_t(H), rows_b.end()));
}

TEST_F(FunAsrRun, BatchEqualsSingleRuns) {
  // The last is long enough for a budget above 256 tokens (12 per second of audio).
  const std::vector<std::vector<float>> audio = {test_audio(1.0), test_audio(2.5, 3), std::vector<float>(100, 0.1f),
                                                 test_audio(0.6, 5), test_audio(22.0, 6)};
  const struct {
    const char *name;
    int model;
    std::vector<int> pick;
    std::vector<const char *> terms;
  } cases[] = {
      {"one utterance, through the serial path", kHello, {0}, {}},
      {"mixed lengths and an utterance without a frame", kHello, {1, 2, 0, 3}, {}},
      {"hot words", kHello, {3, 0}, {"alpha", "beta"}},
      {"budget stops, each utterance at its own budget", kCount, {0, 4, 1}, {}},
      {"repetition guard", kLoop, {1, 3}, {}},
      {"seeded decoder", kScripts, {0, 3, 1}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sonaro_model *mdl = c.model == kScripts ? seeded() : model(c.model);
    std::vector<const char *> terms = c.terms;
    const sonaro_run_params p = params(nullptr, &terms);
    std::vector<Outcome> singles;
    // The single runs share one session and the batch gets a new one, so the batch cannot profit
    // from state the single runs left behind.
    SessionPtr one = open_session(mdl);
    for (int i : c.pick) singles.push_back(run(one.get(), audio[size_t(i)], &p));
    SessionPtr s = open_session(mdl);
    std::vector<const float *> pcm;
    std::vector<int> counts;
    for (int i : c.pick) {
      pcm.push_back(audio[size_t(i)].data());
      counts.push_back(static_cast<int>(audio[size_t(i)].size()));
    }
    // The batch as a whole succeeds even when an utterance is refused; that refusal appears in the
    // utterance's own status below.
    ASSERT_EQ(sonaro_run_batch(s.get(), pcm.data(), counts.data(), static_cast<int>(pcm.size()), &p), SONARO_OK);
    ASSERT_EQ(s->batch_results.size(), c.pick.size());
    for (size_t k = 0; k < c.pick.size(); ++k) {
      const auto &r = s->batch_results[k];
      // For the utterance without a frame this compares the refusal itself: same status and same
      // text as the single run.
      EXPECT_EQ((Outcome{static_cast<sonaro_status>(r.status), r.text}), singles[k]) << k;
      // A refused utterance has no segment to check.
      if (r.status == SONARO_ERR_INVALID_ARGUMENT) continue;
      ASSERT_EQ(r.segments.size(), 1u);
      // The end time comes from the utterance's own sample count, not from the longest in the
      // batch: 40000 samples give 2500 ms.
      EXPECT_EQ(r.segments[0].t1_ms, static_cast<int64_t>(counts[k]) * 1000 / 16000);
    }
  }
}

TEST_F(FunAsrRun, FlashThreadsAndSessionReuseAgree) {
  const std::vector<float> long_pcm = test_audio(2.0), short_pcm = test_audio(0.7, 4);
  SessionPtr fresh = open_session(seeded());
  const Outcome want_long = run(fresh.get(), long_pcm, nullptr);
  // A new session for the second reference text, so neither reference depends on an earlier run.
  fresh = open_session(seeded());
  const Outcome want_short = run(fresh.get(), short_pcm, nullptr);
  // Two empty texts would agree whatever the decoder did, so the comparisons below need a real
  // text.
  EXPECT_FALSE(want_short.text.empty());
  for (int threads : {1, 8}) {
    for (bool flash : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + (flash ? " flash" : " explicit"));
      sonaro_session_params sp;
      sonaro_session_params_default(&sp);
      sp.n_threads = threads;
      sonaro_session *raw = nullptr;
      ASSERT_EQ(sonaro_session_init(seeded(), &sp, &raw), SONARO_OK);
      SessionPtr s(raw);
      // Set after the session is created, since creation chooses the switch itself, and before the
      // first run.
      static_cast<FunAsrNanoSession *>(s.get())->decoder_use_flash = flash;
      EXPECT_EQ(run(s.get(), long_pcm, nullptr), want_long);
      // The short recording follows the long one on the same session, so anything left over from
      // the longer run would change this text.
      EXPECT_EQ(run(s.get(), short_pcm, nullptr), want_short);
    }
  }
  // Without fused attention a batch runs its utterances one by one.
  SessionPtr s = open_session(seeded());
  static_cast<FunAsrNanoSession *>(s.get())->decoder_use_flash = false;
  // The order is the reverse of the runs above, so results returned in the wrong order would be
  // noticed.
  const float *batch[] = {short_pcm.data(), long_pcm.data()};
  const int counts[] = {static_cast<int>(short_pcm.size()), static_cast<int>(long_pcm.size())};
  ASSERT_EQ(sonaro_run_batch(s.get(), batch, counts, 2, nullptr), SONARO_OK);
  ASSERT_EQ(s->batch_results.size(), 2u);
  EXPECT_EQ((Outcome{static_cast<sonaro_status>(s->batch_results[0].status), s->batch_results[0].text}), want_short);
  EXPECT_EQ((Outcome{static_cast<sonaro_status>(s->batch_results[1].status), s->batch_results[1].text}), want_long);
}

TEST_F(FunAsrRun, NewSessionsStartWithTheirCacheAndFlashSwitches) {
  // The cast gives the null entry the type const char *; a bare nullptr has another type and the
  // list's element type could not be deduced.
  for (const char *env : {static_cast<const char *>(nullptr), "SONARO_NO_FLASH"}) {
    SCOPED_TRACE(env ? env : "no override");
    // The variable has to be set while the session is created, because that is when the switches
    // are chosen. It is removed again before the first assertion, so a failure cannot leave it set
    // for later tests.
    if (env) setenv(env, "1", 1);
    SessionPtr s = open_session(seeded(), 0, 1);
    if (env) unsetenv(env);
    ASSERT_NE(s, nullptr);
    const auto &f = *static_cast<FunAsrNanoSession *>(s.get());
    // The model allows 4096 positions, but a new session's cache starts with 2048.
    EXPECT_EQ(f.kv_cache.n_ctx, 2048);
    EXPECT_EQ(f.kv_cache.n_seq, 1);
    EXPECT_EQ(f.kv_cache.k->type, GGML_TYPE_F32);  // cache type 1
    EXPECT_EQ(f.kv_cache_batched.n_seq, 1);
    // The batch cache has no tensors yet; a session that has run no batch holds no memory for it.
    EXPECT_EQ(f.kv_cache_batched.k, nullptr);
    EXPECT_EQ(f.decoder_use_flash, env == nullptr);
    EXPECT_EQ(f.encoder_use_flash, env == nullptr);
  }
  // Not a funasr_nano model (or none): refused.
  sonaro_session *out = nullptr;
  // The output pointer must still be null after the refusal, so a caller is not handed half a
  // session.
  EXPECT_EQ(sonaro::funasr_nano::init_context(nullptr, nullptr, &out), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
}

TEST_F(FunAsrRun, DumpingWritesEveryStageAndChangesNoResult) {
  const std::vector<float> pcm = test_audio(1.5);
  SessionPtr plain = open_session(seeded());
  // Taken before dumping is switched on, as the result that dumping must not change.
  const Outcome want = run(plain.get(), pcm, nullptr);
  TempDir dumps;
  setenv("SONARO_DUMP_DIR", dumps.path().string().c_str(), 1);
  // Resets the dump state after the variable is set, so that the new directory takes effect for
  // the session opened next.
  sonaro::dump_reset_for_testing();
  SessionPtr s = open_session(seeded());
  const Outcome got = run(s.get(), pcm, nullptr);
  // A batch while dumping runs its utterances one by one, with the same results.
  const float *batch[] = {pcm.data(), pcm.data()};
  const int counts[] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
  const sonaro_status batch_status = sonaro_run_batch(s.get(), batch, counts, 2, nullptr);
  // Dumping is switched off before anything is asserted. The batch status is kept in a variable
  // for that reason: a failed ASSERT returns at once and would leave dumping on for later tests.
  sonaro::dump_reset_for_testing();
  unsetenv("SONARO_DUMP_DIR");
  EXPECT_EQ(got, want);
  ASSERT_EQ(batch_status, SONARO_OK);
  ASSERT_EQ(s->batch_results.size(), 2u);
  for (const auto &r : s->batch_results) EXPECT_EQ((Outcome{static_cast<sonaro_status>(r.status), r.text}), want);
  // One name for each stage from the features to the eighth step's logits. A stage counts as
  // written when both its .f32 and its .json file exist.
  for (const char *name : {"frontend.fbank.lfr.cmvn.out", "enc.embed.out", "enc.encoders0.0.out", "enc.tp_norm.out",
                           "adaptor.linear1.out", "adaptor.blocks.0.out", "adaptor.out", "dec.token_emb",
                           "dec.inputs_embeds.with_audio", "dec.block.1.out", "dec.out_before_head",
                           "dec.logits_raw.prefill", "dec.logits_raw.gen8"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".json"))) << name;
  }
}

TEST_F(FunAsrRun, AdaptorBlocksAndFrameRatesRunThrough) {
  const std::vector<float> pcm = test_audio(1.3);
  for (int blocks : {0, 2}) {
    for (bool low_frame_rate : {true, false}) {
      SCOPED_TRACE(std::to_string(blocks) + (low_frame_rate ? " blocks, low frame rate" : " blocks, every frame"));
      tools::FunAsrDesc d;
      // Scripted with an empty script, so the expected text is empty in all four combinations and
      // the audio rows are what varies.
      d.scripted = true;
      d.adaptor_blocks = blocks;
      d.low_frame_rate = low_frame_rate;
      TempDir dir;
      ModelPtr m;
      tools::build_funasr(d).write(dir / "f.gguf");
      ASSERT_EQ(load_model_file(dir / "f.gguf", m), SONARO_OK);
      std::vector<float> features;
      const int32_t T = nano(m.get()).frontend->compute(pcm.data(), pcm.size(), features);
      // Declared after the model and therefore destroyed before it.
      SessionPtr s = open_session(m.get());
      EXPECT_EQ(run(s.get(), pcm, nullptr), (Outcome{SONARO_OK, ""}));
      // With the low frame rate there is one row per eight frames, rounded up; without it one row
      // per frame. Each row is as wide as the decoder's hidden size, with or without adaptor
      // blocks.
      EXPECT_EQ(static_cast<FunAsrNanoSession *>(s.get())->audio_embeds.size(),
                size_t(sonaro::funasr_nano::audio_token_count(T, low_frame_rate)) *
                    size_t(nano(m.get()).hparams.hidden_size));
    }
  }
}

}  // namespace
}  // namespace parlivo::test
