// Whole runs of scripted granite_speech models, whose answer follows the prompt and the
// audio: the exact texts of each variant's instruction, translation, keywords (kept,
// trimmed, dropped), the transcript prefix in both prompt forms, word timestamps and
// speaker turns taken from the answer, the end of text first, the output budget, the
// repetition guard, and ragged batches against single runs.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "granite_speech_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

constexpr const char *kPlus = "granite-speech-4.1-2b-plus";
constexpr const char *k2b = "granite-speech-4.1-2b";

tools::GraniteSpeechDesc scripted(const std::string &variant = "", bool chat = true) {
  tools::GraniteSpeechDesc d;
  d.scripted = true;
  d.vocab_size = 0;
  d.variant = variant;
  d.chat = chat;
  return d;
}

// A scripted model loaded into a folder of its own.
struct Scripted {
  TempDir dir;
  ModelPtr model;
  explicit Scripted(const tools::GraniteSpeechDesc &d) {
    EXPECT_EQ(load_granite_speech(dir, tools::build_granite_speech(d), model), SONARO_OK);
  }
};

// Run parameters with their strings kept alive.
struct Request {
  std::vector<std::string> terms;
  std::vector<const char *> term_ptrs;
  std::string target, prefix;
  bool translate = false, words = false, speakers = false, prefixed = false;

  sonaro_run_params params() {
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    if (translate) {
      p.task = SONARO_TASK_TRANSLATE;
      p.target_language = target.c_str();
    }
    if (words) p.timestamps = SONARO_TIMESTAMPS_WORD;
    if (speakers) p.diarize = SONARO_REQUEST_ON;
    term_ptrs.clear();
    for (const std::string &t : terms) term_ptrs.push_back(t.c_str());
    p.vocabulary = term_ptrs.empty() ? nullptr : term_ptrs.data();
    p.n_vocabulary = static_cast<int32_t>(term_ptrs.size());
    if (prefixed) p.transcript_prefix = prefix.c_str();
    return p;
  }
};

Request keywords(std::vector<std::string> terms) {
  Request r;
  r.terms = std::move(terms);
  return r;
}
Request translation(const std::string &target, std::vector<std::string> terms = {}) {
  Request r = keywords(std::move(terms));
  r.translate = true;
  r.target = target;
  return r;
}
Request prefixed(const std::string &prefix) {
  Request r;
  r.prefixed = true;
  r.prefix = prefix;
  return r;
}

struct Answer {
  sonaro_status status;
  std::string text, raw;
};

Answer run(sonaro_session *s, const std::vector<float> &pcm, Request r, int32_t *segments = nullptr) {
  const sonaro_run_params p = r.params();
  Answer a;
  a.status = sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
  a.text = sonaro_full_text(s);
  a.raw = sonaro_raw_text(s);
  if (segments != nullptr) *segments = sonaro_n_segments(s);
  return a;
}

// A long keyword that ends in a selector: kept whole, it changes the answer; past the
// keyword budget it is dropped from the end of the list.
std::string long_term() { return std::string(262, 'x') + " Sonaro"; }

TEST(GraniteScripted, AnswersFollowThePrompt) {
  struct Case {
    const char *name;
    const char *variant;
    bool chat;
    Request request;
    const char *text, *raw;
  };
  const Case cases[] = {
      {"other variant", "", true, {}, "Hello world.", "Hello world."},
      {"2b variant", k2b, true, {}, "Properly punctuated text.", "Properly punctuated text."},
      {"plus variant", kPlus, true, {}, "Plus variant here.", "Plus variant here."},
      {"named variant", "granite-speech-4.1-2b-plus-extra", true, {}, "Hello world.", "Hello world."},
      {"plain form", k2b, false, {}, "Properly punctuated text.", "Properly punctuated text."},
      {"translation", "", true, translation("de"), "Hallo Welt!", "Hallo Welt!"},
      {"translation, any case", k2b, true, translation("FRENCH"), "Bonjour le monde!", "Bonjour le monde!"},
      {"keywords kept", "", true, keywords({"Parlivo", "Sonaro"}), "Parlivo and Sonaro.", "Parlivo and Sonaro."},
      {"keyword, plus variant", kPlus, true, keywords({"Parlivo"}), "Only Parlivo.", "Only Parlivo."},
      {"long keyword kept", "", true, keywords({"Parlivo", long_term()}), "Parlivo and Sonaro.",
       "Parlivo and Sonaro."},
      {"keywords dropped in translation", "", true, translation("de", {"Parlivo"}), "Hallo Welt!", "Hallo Welt!"},
      {"keywords kept in 2b translation", k2b, true, translation("de", {"Parlivo"}), "Only Parlivo.",
       "Only Parlivo."},
      {"transcript prefix", "", true, prefixed("Hello"), "world.", "Hello world."},
      {"prefix left out of the plain form", "", false, prefixed("Hello"), "Hello world.", "HelloHello world."},
      {"empty prefix", "", true, prefixed(""), "Hello world.", "Hello world."},
  };
  const std::vector<float> pcm = test_audio(0.43);
  std::map<std::pair<std::string, bool>, std::unique_ptr<Scripted>> models;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Scripted> &m = models[{c.variant, c.chat}];
    if (!m) m = std::make_unique<Scripted>(scripted(c.variant, c.chat));
    SessionPtr s = granite_session(m->model.get(), 2);
    ASSERT_NE(s, nullptr);
    int32_t segments = 0;
    const Answer a = run(s.get(), pcm, c.request, &segments);
    EXPECT_EQ(a.status, SONARO_OK);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.raw, c.raw);
    EXPECT_EQ(segments, 1);
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 0);
  }
}

TEST(GraniteScripted, KeywordsPastTheBudgetAreTrimmed) {
  // The context leaves the keywords fewer tokens than the long term needs: the list
  // keeps its first term only.
  Scripted m(scripted());
  SessionPtr s = granite_session(m.model.get(), 2, 600);
  LogCapture log;
  const Answer a = run(s.get(), test_audio(0.43), keywords({"Parlivo", long_term()}));
  EXPECT_EQ(a.status, SONARO_OK);
  EXPECT_EQ(a.text, "Only Parlivo.");
}

TEST(GraniteScripted, WordTimestampsComeFromTheTimeTags) {
  // "hello [T:45] there [T:990] again [T:10] end [T:123456789012]": the drop from 990
  // to 10 opens the next ten-second window, and a number too long to be a time stays
  // text of the last word, which ends at the last tag (later than the audio's end).
  Scripted m(scripted());
  SessionPtr s = granite_session(m.model.get(), 2);
  Request r = keywords({"Parlivo"});  // dropped: keywords are for plain transcription
  r.words = true;
  LogCapture log;
  const Answer a = run(s.get(), test_audio(0.43), r);
  ASSERT_EQ(a.status, SONARO_OK);
  EXPECT_TRUE(log.contains("vocabulary applies to plain transcription only")) << log.dump();
  EXPECT_EQ(a.text, "hello there again end [T:123456789012]");
  EXPECT_EQ(a.raw, "hello [T:45] there [T:990] again [T:10] end [T:123456789012]");
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), SONARO_TIMESTAMPS_WORD);
  struct Word {
    const char *text;
    int64_t t0, t1;
  };
  const Word expected[] = {{"hello", 0, 450}, {"there", 450, 9900}, {"again", 9900, 10100},
                           {"end [T:123456789012]", 10100, 10100}};
  ASSERT_EQ(sonaro_n_words(s.get()), 4);
  for (int i = 0; i < 4; ++i) {
    sonaro_word w;
    sonaro_word_default(&w);
    ASSERT_EQ(sonaro_get_word(s.get(), i, &w), SONARO_OK);
    EXPECT_STREQ(w.text, expected[i].text);
    EXPECT_EQ(w.t0_ms, expected[i].t0);
    EXPECT_EQ(w.t1_ms, expected[i].t1);
  }
  ASSERT_EQ(sonaro_n_segments(s.get()), 1);
  sonaro_segment seg;
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), SONARO_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 10100);
  EXPECT_EQ(seg.n_words, 4);
}

TEST(GraniteScripted, SpeakerTurnsComeFromTheSpeakerTags) {
  // "[Speaker 1]: good morning [Speaker 2]: bye [Speaker 99999999999]:": a speaker
  // number beyond 32 bits is no tag and stays text of the second turn.
  Scripted m(scripted());
  SessionPtr s = granite_session(m.model.get(), 2);
  Request r;
  r.speakers = true;
  const Answer a = run(s.get(), test_audio(0.43), r);
  ASSERT_EQ(a.status, SONARO_OK);
  EXPECT_EQ(a.text, "good morning bye [Speaker 99999999999]:");
  EXPECT_EQ(a.raw, "[Speaker 1]: good morning [Speaker 2]: bye [Speaker 99999999999]:");
  EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 0);
  const std::pair<const char *, int32_t> turns[] = {{"good morning", 1}, {"bye [Speaker 99999999999]:", 2}};
  ASSERT_EQ(sonaro_n_segments(s.get()), 2);
  ASSERT_EQ(sonaro_n_speaker_segments(s.get()), 2);
  for (int i = 0; i < 2; ++i) {
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    ASSERT_EQ(sonaro_get_segment(s.get(), i, &seg), SONARO_OK);
    EXPECT_STREQ(seg.text, turns[i].first);
    EXPECT_EQ(seg.speaker_id, turns[i].second);
    EXPECT_EQ(seg.t1_ms, 0);
    sonaro_speaker_segment sp;
    sonaro_speaker_segment_default(&sp);
    ASSERT_EQ(sonaro_get_speaker_segment(s.get(), i, &sp), SONARO_OK);
    EXPECT_EQ(sp.speaker_id, turns[i].second);
  }
}

TEST(GraniteScripted, HowTheAnswerEnds) {
  Scripted m(scripted());
  SessionPtr s = granite_session(m.model.get(), 2);
  const std::vector<float> pcm = test_audio(0.43);
  {
    SCOPED_TRACE("end of text first");
    int32_t segments = 0;
    const Answer a = run(s.get(), pcm, keywords({"silent"}), &segments);
    EXPECT_EQ(a.status, SONARO_OK);
    EXPECT_EQ(a.text, "");
    EXPECT_FALSE(sonaro_was_truncated(s.get()));
    ASSERT_EQ(segments, 1);
    sonaro_segment seg;
    sonaro_segment_default(&seg);
    ASSERT_EQ(sonaro_get_segment(s.get(), 0, &seg), SONARO_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(pcm.size()) * 1000 / 16000);
  }
  {
    SCOPED_TRACE("budget");
    LogCapture log;
    const Answer a = run(s.get(), pcm, keywords({"count"}));
    EXPECT_EQ(a.status, SONARO_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(sonaro_was_truncated(s.get()));
    EXPECT_EQ(a.text.rfind(" c0 c1 c2 c3", 0), 0u) << a.text;
    EXPECT_TRUE(log.contains("output truncated at")) << log.dump();
  }
  {
    SCOPED_TRACE("repetition");
    const Answer a = run(s.get(), pcm, keywords({"loop"}));
    EXPECT_EQ(a.status, SONARO_ERR_OUTPUT_REPETITION);
    EXPECT_EQ(a.text, " La da");
  }
  // A plain run after them is unaffected by the cache they left.
  EXPECT_EQ(run(s.get(), pcm, {}).text, "Hello world.");
}

struct BatchAnswer {
  sonaro_status status;
  std::string text;
  int32_t words;
};

std::vector<BatchAnswer> run_batch(sonaro_session *s, const std::vector<std::vector<float>> &pcm, Request r) {
  const sonaro_run_params p = r.params();
  std::vector<const float *> ptr;
  std::vector<int> counts;
  for (const auto &x : pcm) {
    ptr.push_back(x.data());
    counts.push_back(static_cast<int>(x.size()));
  }
  std::vector<BatchAnswer> out;
  EXPECT_EQ(sonaro_run_batch(s, ptr.data(), counts.data(), static_cast<int>(pcm.size()), &p), SONARO_OK);
  for (int i = 0; i < sonaro_batch_n_results(s); ++i)
    out.push_back({sonaro_batch_status(s, i), sonaro_batch_full_text(s, i), sonaro_batch_n_words(s, i)});
  return out;
}

TEST(GraniteScripted, RaggedBatchesEqualSingleRuns) {
  // Utterances of different lengths (different audio-token counts) end before their
  // budget: each gives what it gives alone.
  Scripted m(scripted());
  const std::vector<std::vector<float>> pcm = {test_audio(0.43, 3), test_audio(1.0, 5), test_audio(0.3, 9)};
  Request word_request;
  word_request.words = true;
  const std::pair<const char *, Request> requests[] = {
      {"plain", {}},
      {"translation", translation("de")},
      {"word timestamps", word_request},
      // The keywords (275 tokens rendered) fit the 600-token context less 320 but not
      // less each utterance's audio as well: the batch is run again one by one, each
      // utterance with its own keyword budget.
      {"keyword budget per utterance", keywords({"Parlivo", long_term()})},
  };
  for (const auto &[name, request] : requests) {
    SCOPED_TRACE(name);
    const int32_t n_ctx = std::string(name) == "keyword budget per utterance" ? 600 : 0;
    std::vector<BatchAnswer> single;
    SessionPtr one = granite_session(m.model.get(), 2, n_ctx);
    for (const auto &x : pcm) {
      const Answer a = run(one.get(), x, request);
      single.push_back({a.status, a.text, sonaro_n_words(one.get())});
    }
    SessionPtr s = granite_session(m.model.get(), 2, n_ctx);
    const std::vector<BatchAnswer> batch = run_batch(s.get(), pcm, request);
    ASSERT_EQ(batch.size(), single.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(batch[i].status, single[i].status);
      EXPECT_EQ(batch[i].text, single[i].text);
      EXPECT_EQ(batch[i].words, single[i].words);
    }
  }
}

}  // namespace
}  // namespace parlivo::test
