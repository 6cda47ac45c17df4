// The chat prompt around the audio tokens, the run-parameter rules, and the two
// parsers of the model's answer (time tags and speaker tags).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "granite_speech_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using sonaro::ResultSegment;
using sonaro::ResultWord;
using sonaro::SpeakerSegment;
using sonaro::granite::GraniteModel;

constexpr const char *kShortSystem =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
constexpr const char *kPlusSystem =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
    "a helpful AI assistant";
constexpr const char *kWord =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
constexpr const char *kSpeakers =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
    "speaker turns.";

std::vector<int32_t> enc(const GraniteModel &m, const std::string &text) {
  std::vector<int32_t> ids;
  EXPECT_EQ(m.tok.encode(text, ids), 0);
  return ids;
}

// The chat form's two lists for an instruction, a system text and a continuation.
void chat_lists(const GraniteModel &m, const std::string &system, const std::string &instruction,
                const std::string &continuation, std::vector<int32_t> &prefix, std::vector<int32_t> &suffix) {
  const int32_t S = m.start_of_role_id, E = m.end_of_role_id, T = m.end_of_text_id;
  auto add = [&](std::vector<int32_t> &to, const std::string &text) {
    const std::vector<int32_t> ids = enc(m, text);
    to.insert(to.end(), ids.begin(), ids.end());
  };
  prefix = {S};
  add(prefix, "system");
  prefix.push_back(E);
  add(prefix, system);
  prefix.push_back(T);
  add(prefix, "\n");
  prefix.push_back(S);
  add(prefix, "user");
  prefix.push_back(E);
  suffix.clear();
  add(suffix, instruction);
  suffix.push_back(T);
  add(suffix, "\n");
  suffix.push_back(S);
  add(suffix, "assistant");
  suffix.push_back(E);
  add(suffix, continuation);
}

struct PromptCase {
  const char *name;
  std::string variant;
  std::function<void(sonaro_run_params &)> params;  // null: no parameter record
  std::string system, instruction, continuation;
  const char *warning;
};

TEST(GranitePrompt, InstructionsByVariantAndTask) {
  const char *terms[] = {"a", "b"};
  auto keywords = [&](sonaro_run_params &p) {
    p.vocabulary = terms;
    p.n_vocabulary = 2;
  };
  auto translate = [](const char *to) {
    return [to](sonaro_run_params &p) {
      p.task = SONARO_TASK_TRANSLATE;
      p.target_language = to;
    };
  };
  auto words = [](sonaro_run_params &p) { p.timestamps = SONARO_TIMESTAMPS_WORD; };
  auto speakers = [](sonaro_run_params &p) { p.diarize = SONARO_REQUEST_ON; };
  const std::string plus = "granite-speech-4.1-2b-plus", two_b = "granite-speech-4.1-2b";
  const PromptCase cases[] = {
      {"plain, no parameters", "", nullptr, kShortSystem, "can you transcribe the speech into a written format?", "",
       nullptr},
      {"plus variant", plus, [](sonaro_run_params &) {}, kPlusSystem,
       " can you transcribe the speech into a written format?", "", nullptr},
      {"2b variant", two_b, [](sonaro_run_params &) {}, kShortSystem,
       "transcribe the speech with proper punctuation and capitalization.", "", nullptr},
      {"a longer variant name is neither", plus + "-x", [](sonaro_run_params &) {}, kShortSystem,
       "can you transcribe the speech into a written format?", "", nullptr},
      {"plus variant with keywords", plus, keywords, kPlusSystem,
       " Can you transcribe the speech into a written format? Keywords: a, b", "", nullptr},
      {"2b variant with keywords", two_b, keywords, kShortSystem,
       "transcribe the speech with proper punctuation and capitalization. Keywords: a, b", "", nullptr},
      {"other variant with keywords", "", keywords, kShortSystem,
       "can you transcribe the speech into a written format? Keywords: a, b", "", nullptr},
      {"translation", "", translate("de"), kShortSystem, "translate the speech to German.", "", nullptr},
      {"translation, zh-CN in capitals", "", translate("ZH-CN"), kShortSystem, "translate the speech to Mandarin.", "",
       nullptr},
      {"translation drops keywords off the 2b variant", "",
       [&](sonaro_run_params &p) {
         translate("fr")(p);
         keywords(p);
       },
       kShortSystem, "translate the speech to French.", "", "not supported with translation on this variant; ignoring 2"},
      {"translation keeps keywords on the 2b variant", two_b,
       [&](sonaro_run_params &p) {
         translate("en")(p);
         keywords(p);
       },
       kShortSystem, "translate the speech to English. Keywords: a, b", "", nullptr},
      {"word timestamps", "", words, kShortSystem, kWord, "", nullptr},
      {"word timestamps drop keywords", "",
       [&](sonaro_run_params &p) {
         words(p);
         keywords(p);
       },
       kShortSystem, kWord, "", "applies to plain transcription only (not word timestamps or speaker attribution); ignoring 2 term(s)"},
      {"speaker attribution", plus, speakers, kPlusSystem, kSpeakers, "", nullptr},
      {"transcript prefix continues the answer", "", [](sonaro_run_params &p) { p.transcript_prefix = "Hello"; },
       kShortSystem, "can you transcribe the speech into a written format?", "Hello", nullptr},
      {"an empty transcript prefix adds nothing", "", [](sonaro_run_params &p) { p.transcript_prefix = ""; },
       kShortSystem, "can you transcribe the speech into a written format?", "", nullptr},
      {"a keyword budget too small keeps none", plus,
       [&](sonaro_run_params &p) {
         keywords(p);
         p.speculative_tokens = -2;  // marks the case: the test passes a budget of 0
       },
       kPlusSystem, " can you transcribe the speech into a written format?", "", nullptr},
  };
  for (const PromptCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    tools::GraniteSpeechDesc d;
    d.variant = c.variant;
    ModelPtr m;
    ASSERT_EQ(load_granite_speech(dir, tools::build_granite_speech(d), m), SONARO_OK);
    const GraniteModel &gm = granite_model(m.get());
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    if (c.params) c.params(p);
    const int32_t budget = p.speculative_tokens == -2 ? 0 : 1000;
    std::vector<int32_t> prefix, suffix, want_prefix, want_suffix;
    uint64_t vocabulary_tokens = 0;
    LogCapture log;
    ASSERT_EQ(sonaro::granite::build_chat_prompt(gm, c.params ? &p : nullptr, budget, prefix, suffix,
                                                 &vocabulary_tokens),
              0)
        << log.dump();
    chat_lists(gm, c.system, c.instruction, c.continuation, want_prefix, want_suffix);
    EXPECT_EQ(prefix, want_prefix);
    EXPECT_EQ(suffix, want_suffix);
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << log.dump();
    }
    if (std::string(c.instruction).find("Keywords") != std::string::npos) {
      EXPECT_EQ(vocabulary_tokens, enc(gm, " Keywords: a, b").size());
    }
  }
}

TEST(GranitePrompt, PlainFormWithoutTheChatRoles) {
  for (const bool template_missing : {true, false}) {
    SCOPED_TRACE(template_missing ? "no chat template" : "no role pieces");
    TempDir dir;
    tools::GraniteSpeechDesc d;
    d.chat = !template_missing;
    tools::FileDesc f = tools::build_granite_speech(d);
    if (!template_missing) {
      auto &tokens = std::get<std::vector<std::string>>(f.key("tokenizer.ggml.tokens")->value);
      for (std::string &t : tokens)
        if (t == "<|end_of_role|>") t = "<|eor|>";
    }
    ModelPtr m;
    ASSERT_EQ(load_granite_speech(dir, f, m), SONARO_OK);
    const GraniteModel &gm = granite_model(m.get());
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    p.transcript_prefix = "ignored";
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(sonaro::granite::build_chat_prompt(gm, &p, 1000, prefix, suffix, nullptr), 0);
    EXPECT_EQ(prefix, enc(gm, "USER: "));
    EXPECT_EQ(suffix, enc(gm, "can you transcribe the speech into a written format?\n ASSISTANT:"));
  }
}

struct Failing {
  const char *name;
  std::function<void(sonaro_run_params &)> params;
  bool diarization;  // the model's feature
  int status;
  const char *message;
};

TEST(GranitePrompt, RefusesContradictoryRequests) {
  const Failing cases[] = {
      {"translation without a target", [](sonaro_run_params &p) { p.task = SONARO_TASK_TRANSLATE; }, true, 1,
       "translate task requires --target-language"},
      {"a target outside the table",
       [](sonaro_run_params &p) {
         p.task = SONARO_TASK_TRANSLATE;
         p.target_language = "Deutsch";
       },
       true, 1, "target_language 'Deutsch' is not advertised"},
      {"a target with a region", [](sonaro_run_params &p) { p.task = 1, p.target_language = "de-DE"; }, true, 1,
       "target_language 'de-DE' is not advertised"},
      {"a target with a leading space", [](sonaro_run_params &p) { p.task = 1, p.target_language = " de"; }, true, 1,
       "target_language ' de' is not advertised"},
      {"word timestamps with speakers",
       [](sonaro_run_params &p) {
         p.timestamps = SONARO_TIMESTAMPS_WORD;
         p.diarize = SONARO_REQUEST_ON;
       },
       true, 1, "diarize=ON and timestamps=word are mutually exclusive"},
      {"a prefix with word timestamps",
       [](sonaro_run_params &p) {
         p.timestamps = SONARO_TIMESTAMPS_WORD;
         p.transcript_prefix = "";
       },
       true, 1, "a transcript prefix is supported in plain transcription only"},
      {"a prefix with a control token", [](sonaro_run_params &p) { p.transcript_prefix = "a <|end_of_text|>"; }, true,
       1, "prefix"},
  };
  for (const Failing &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    tools::GraniteSpeechDesc d;
    d.diarization = c.diarization;
    ModelPtr m;
    ASSERT_EQ(load_granite_speech(dir, tools::build_granite_speech(d), m), SONARO_OK);
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    c.params(p);
    std::vector<int32_t> prefix, suffix;
    LogCapture log;
    EXPECT_EQ(sonaro::granite::build_chat_prompt(granite_model(m.get()), &p, 1000, prefix, suffix, nullptr), c.status);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(GranitePrompt, SpeakersOnlyWithTheModelsFeature) {
  TempDir dir;
  tools::GraniteSpeechDesc d;
  d.diarization = false;
  ModelPtr m;
  ASSERT_EQ(load_granite_speech(dir, tools::build_granite_speech(d), m), SONARO_OK);
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  p.diarize = SONARO_REQUEST_ON;
  EXPECT_FALSE(sonaro::granite::wants_speaker_attribution(m.get(), &p));
  EXPECT_FALSE(sonaro::granite::wants_speaker_attribution(nullptr, &p));
  std::vector<int32_t> prefix, suffix, want_prefix, want_suffix;
  const GraniteModel &gm = granite_model(m.get());
  ASSERT_EQ(sonaro::granite::build_chat_prompt(gm, &p, 1000, prefix, suffix, nullptr), 0);
  chat_lists(gm, kShortSystem, "can you transcribe the speech into a written format?", "", want_prefix, want_suffix);
  EXPECT_EQ(suffix, want_suffix);
}

TEST(GraniteRunParams, RefusesWhatTheRunsCannotDo) {
  struct Case {
    const char *name;
    std::function<void(sonaro_run_params &)> params;
    sonaro_status status;
  };
  const Case cases[] = {
      {"plain", [](sonaro_run_params &) {}, SONARO_OK},
      {"prefix in plain transcription", [](sonaro_run_params &p) { p.transcript_prefix = "x"; }, SONARO_OK},
      {"prefix with word timestamps", [](sonaro_run_params &p) { p.transcript_prefix = "", p.timestamps = 3; },
       SONARO_ERR_INVALID_ARGUMENT},
      {"prefix with speakers", [](sonaro_run_params &p) { p.transcript_prefix = "x", p.diarize = 2; },
       SONARO_ERR_INVALID_ARGUMENT},
      {"speakers with translation", [](sonaro_run_params &p) { p.diarize = 2, p.task = 1; },
       SONARO_ERR_INVALID_ARGUMENT},
      {"speakers with segment times", [](sonaro_run_params &p) { p.diarize = 2, p.timestamps = 2; },
       SONARO_ERR_UNSUPPORTED_TIMESTAMPS},
      {"speakers with automatic times", [](sonaro_run_params &p) { p.diarize = 2, p.timestamps = 1; }, SONARO_OK},
  };
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_granite_speech(dir, tools::build_granite_speech({}), m), SONARO_OK);
  SessionPtr s = granite_session(m.get());
  ASSERT_NE(s, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sonaro_run_params p;
    sonaro_run_params_default(&p);
    c.params(p);
    EXPECT_EQ(sonaro::granite::validate_run_params(s.get(), &p), c.status);
  }
  EXPECT_EQ(sonaro::granite::validate_run_params(s.get(), nullptr), SONARO_OK);
}

struct WordCase {
  const char *name;
  std::string text;
  int64_t duration;
  std::vector<std::tuple<std::string, int64_t, int64_t>> words;
  std::string joined;
};

TEST(GraniteTags, WordTimestamps) {
  const WordCase cases[] = {
      {"the instruction's example", "hello [T:45] world [T:82]", 1000,
       {{"hello", 0, 450}, {"world", 450, 820}}, "hello world"},
      {"a wrap opens the next ten seconds", "a [T:990] b [T:10]", 20000, {{"a", 0, 9900}, {"b", 9900, 10100}}, "a b"},
      {"text after the last tag ends at the audio", "a [T:10] tail", 3000, {{"a", 0, 100}, {"tail", 100, 3000}},
       "a tail"},
      {"or at the last tag when that is later", "a [T:50] tail", 100, {{"a", 0, 500}, {"tail", 500, 500}}, "a tail"},
      {"spaces inside the tag", "a [T: 7 ] b", 1000, {{"a", 0, 70}, {"b", 70, 1000}}, "a b"},
      {"an underscore is dropped but advances the time", "_ [T:20] b [T:30]", 1000, {{"b", 200, 300}}, "b"},
      {"malformed tags stay text", "x [Q:1] [T:] [T:5 y [T:9]", 1000, {{"x [Q:1] [T:] [T:5 y", 0, 90}},
       "x [Q:1] [T:] [T:5 y"},
      {"a number too long stays text", "a [T:12345678901] b [T:30]", 1000, {{"a [T:12345678901] b", 0, 300}},
       "a [T:12345678901] b"},
      {"nine digits still count", "a [T:999999999]", 1000, {{"a", 0, 9999999990}}, "a"},
  };
  for (const WordCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResultWord> words;
    std::vector<ResultSegment> segments;
    EXPECT_EQ(sonaro::granite::parse_word_timestamps(c.text, c.duration, words, segments), c.joined);
    ASSERT_EQ(words.size(), c.words.size());
    for (size_t k = 0; k < words.size(); ++k) {
      EXPECT_EQ(words[k].text, std::get<0>(c.words[k]));
      EXPECT_EQ(words[k].t0_ms, std::get<1>(c.words[k]));
      EXPECT_EQ(words[k].t1_ms, std::get<2>(c.words[k]));
    }
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].text, c.joined);
    EXPECT_EQ(segments[0].t0_ms, std::get<1>(c.words.front()));
    EXPECT_EQ(segments[0].t1_ms, std::get<2>(c.words.back()));
    EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(words.size()));
  }
  std::vector<ResultWord> words;
  std::vector<ResultSegment> segments;
  for (const char *untimed : {"  ", "no tags [T:] here", "[T:5"}) {
    EXPECT_EQ(sonaro::granite::parse_word_timestamps(untimed, 100, words, segments), "");
    EXPECT_TRUE(words.empty());
    EXPECT_TRUE(segments.empty());
  }
}

struct TurnCase {
  const char *name;
  std::string text;
  bool tagged;
  std::vector<std::pair<int32_t, std::string>> turns;
  std::string joined;
};

TEST(GraniteTags, SpeakerTurns) {
  const TurnCase cases[] = {
      {"two speakers", "[Speaker 1]: good morning [Speaker 2]: hi", true, {{1, "good morning"}, {2, "hi"}},
       "good morning hi"},
      {"text before the first tag", "so [Speaker 2] yes", true, {{0, "so"}, {2, "yes"}}, "so yes"},
      {"a tag right after a tag", "[Speaker 1]:[Speaker 2]: x", true, {{1, ""}, {2, "x"}}, "x"},
      {"speaker 0 is text", "[Speaker 0]: a", false, {}, ""},
      {"no digits, no bracket, cut off", "[Speaker x] [Speaker 3 [Speaker 12", false, {}, ""},
      {"a number beyond 32 bits is text", "[Speaker 99999999999]: a [Speaker 1]: b", true,
       {{0, "[Speaker 99999999999]: a"}, {1, "b"}}, "[Speaker 99999999999]: a b"},
      {"no tag at all", "plain text", false, {}, ""},
  };
  for (const TurnCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResultSegment> segments = {ResultSegment{}};
    std::vector<SpeakerSegment> speakers;
    std::string text = "untouched";
    ASSERT_EQ(sonaro::granite::parse_speaker_turns(c.text, segments, speakers, text), c.tagged);
    if (!c.tagged) {
      EXPECT_EQ(segments.size(), 1u);
      EXPECT_EQ(text, "untouched");
      continue;
    }
    EXPECT_EQ(text, c.joined);
    ASSERT_EQ(segments.size(), c.turns.size());
    size_t n_speakers = 0;
    for (size_t k = 0; k < segments.size(); ++k) {
      EXPECT_EQ(segments[k].speaker_id, c.turns[k].first);
      EXPECT_EQ(segments[k].text, c.turns[k].second);
      EXPECT_EQ(segments[k].t0_ms, 0);
      EXPECT_EQ(segments[k].t1_ms, 0);
      n_speakers += c.turns[k].first >= 1 ? 1 : 0;
    }
    ASSERT_EQ(speakers.size(), n_speakers);
    for (const SpeakerSegment &sp : speakers) EXPECT_TRUE(std::isnan(sp.score));
  }
}

}  // namespace
}  // namespace parlivo::test
