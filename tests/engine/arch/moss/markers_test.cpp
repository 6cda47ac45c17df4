// The moss transcript's inline markers and the prompt's audio section, without a
// model: time and speaker readers, segments with their times resolved, the result
// options, and where the seconds are written between the placeholders.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/moss/prompt.h"

namespace parlivo::test {
namespace {

using sonaro::ResultSegment;
using sonaro::SpeakerSegment;

// Both readers take the text, its length and a start offset, here 0. A refused marker must leave
// the outputs as they were, which the odd starting values below make visible.
TEST(MossMarkers, TimeMarkersAndSpeakerTags) {
  const struct {
    const char *text;
    bool ok;
    // Milliseconds, rounded from the decimal seconds: 2.0004 s gives 2000, 2.0005 s gives 2001.
    // 9223372036854775 s is the last whole second accepted, since one more, times 1000, would pass
    // the int64 limit of 9223372036854775807.
    int64_t ms;
    size_t next;
  } times[] = {
      {"[3]", true, 3000, 3},          {"[1.5]", true, 1500, 5},       {"[0.25]", true, 250, 6},
      {"[2.0004]", true, 2000, 8},     {"[2.0005]", true, 2001, 8},    {"[2.00049]", true, 2000, 9},
      {"[12.5]x", true, 12500, 6},     {"[1.]", false, 0, 0},          {"[x]", false, 0, 0},
      {"[1", false, 0, 0},             {"[1.5", false, 0, 0},          {"[S1]", false, 0, 0},
      {"[9223372036854775]", true, 9223372036854775000LL, 18},
      {"[9223372036854776]", false, 0, 0},
      {"[92233720368547758070]", false, 0, 0},
  };
  for (const auto &c : times) {
    SCOPED_TRACE(c.text);
    const std::string s = c.text;
    int64_t ms = -7;
    size_t next = 99;
    EXPECT_EQ(sonaro::moss::parse_time_marker(s.data(), s.size(), 0, &ms, &next), c.ok);
    EXPECT_EQ(ms, c.ok ? c.ms : -7);
    EXPECT_EQ(next, c.ok ? c.next : 99u);
  }
  const struct {
    const char *text;
    bool ok;
    // Tags count from 1 up to the int32 limit, 2147483647. 0 is refused, which leaves it free to
    // mean text without a speaker in the segments below.
    int32_t speaker;
  } tags[] = {{"[S1]", true, 1},         {"[S12]", true, 12},        {"[S0]", false, 0},
              {"[s1]", false, 0},        {"[S]", false, 0},          {"[S1", false, 0},
              {"[S2147483647]", true, 2147483647}, {"[S2147483648]", false, 0}};
  for (const auto &c : tags) {
    SCOPED_TRACE(c.text);
    const std::string s = c.text;
    int32_t k = -7;
    size_t next = 0;
    EXPECT_EQ(sonaro::moss::parse_speaker_tag(s.data(), s.size(), 0, &k, &next), c.ok);
    EXPECT_EQ(k, c.ok ? c.speaker : -7);
  }
  // Space, tab, carriage return and line feed go from both ends; the space inside stays. Vertical
  // tab and form feed are kept, so isspace would trim too much.
  EXPECT_EQ(sonaro::moss::trim_spaces(" \t\r\nab c\n "), "ab c");
  EXPECT_EQ(sonaro::moss::trim_spaces("\vab\f"), "\vab\f");
}

struct Seg {
  std::string text;
  int64_t t0, t1;
  int32_t speaker;
  bool operator==(const Seg &o) const { return text == o.text && t0 == o.t0 && t1 == o.t1 && speaker == o.speaker; }
};
// gtest finds this by argument lookup when a comparison fails and prints readable segments instead
// of raw bytes.
std::ostream &operator<<(std::ostream &os, const Seg &s) {
  return os << "{\"" << s.text << "\", " << s.t0 << ", " << s.t1 << ", S" << s.speaker << "}";
}

// A tag opens a segment; a time marker right before it is the start, and one closing a segment's
// text is its end. In "[1][S1]a[2][3][S2]b" the 2 ends a at 2000 ms and the 3 starts b at 3000 ms.
// A marker with plain words after it, as in "a[1.5]mid", stays text and sets no time. An end
// before its start, as in "[5][S1]a[3]", is raised to the start, 5000.
TEST(MossMarkers, MarkedTranscriptsBecomeTimedSpeakerSegments) {
  const struct {
    const char *text;
    // The last segment ends here when no marker closes it: "[S1]hello[S2]bye" with 4000 gives bye
    // 0 to 4000, while hello, with no time on either side, gets 0 to 0.
    int64_t duration;
    std::vector<Seg> segments;
    int speakers;  // speaker segments
    // The segment texts joined by one space; an empty segment, as in "[S1]   [S2]b", stays in the
    // list but adds no space here.
    const char *out;
  } cases[] = {
      {"[0.00][S1]good morning[1.52][S2]hi there[2.80]", 3000,
       {{"good morning", 0, 1520, 1}, {"hi there", 1520, 2800, 2}}, 2, "good morning hi there"},
      {"[S1]hello[S2]bye", 4000, {{"hello", 0, 0, 1}, {"bye", 0, 4000, 2}}, 2, "hello bye"},
      {"intro [1.0][S1]text", 5000, {{"intro", 0, 1000, 0}, {"text", 1000, 5000, 1}}, 1, "intro text"},
      {"[1.0][2.0][S1]a", 3000, {{"[1.0]", 0, 2000, 0}, {"a", 2000, 3000, 1}}, 1, "[1.0] a"},
      {"[S1]a [x] [S0] [1.] [s1] b", 900, {{"a [x] [S0] [1.] [s1] b", 0, 900, 1}}, 1, "a [x] [S0] [1.] [s1] b"},
      {"[S1]   [S2]b", 800, {{"", 0, 0, 1}, {"b", 0, 800, 2}}, 2, "b"},
      {"[5][S1]a[3]", 9000, {{"a", 5000, 5000, 1}}, 1, "a"},
      {"[1][S1]a[2][3][S2]b", 9000, {{"a", 1000, 2000, 1}, {"b", 3000, 9000, 2}}, 2, "a b"},
      {"[S1]a[1.5]mid[S2]b", 9000, {{"a[1.5]mid", 0, 0, 1}, {"b", 0, 9000, 2}}, 2, "a[1.5]mid b"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<ResultSegment> segs;
    std::vector<SpeakerSegment> spk;
    std::string out;
    ASSERT_TRUE(sonaro::moss::parse_marked_transcript(c.text, c.duration, segs, spk, out));
    std::vector<Seg> got;
    for (const ResultSegment &s : segs) got.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker_id});
    EXPECT_EQ(got, c.segments);
    EXPECT_EQ(static_cast<int>(spk.size()), c.speakers);
    // NaN stands for "no score" and equals nothing, itself included, so the check has to be isnan.
    for (const SpeakerSegment &s : spk) EXPECT_TRUE(std::isnan(s.score));
    EXPECT_EQ(out, c.out);
  }
  // Nothing marked: false, outputs untouched.
  std::vector<ResultSegment> segs(1);
  segs[0].text = "keep";
  std::vector<SpeakerSegment> spk;
  std::string out = "kept";
  EXPECT_FALSE(sonaro::moss::parse_marked_transcript("plain words [1.5] here", 1000, segs, spk, out));
  EXPECT_EQ(segs.size(), 1u);
  EXPECT_EQ(out, "kept");
}

TEST(MossMarkers, ResultOptionsKeepSpeakersAndTimesOnlyWhenAsked) {
  // The filter changes its vectors in place, so each case parses anew. ASSERT_TRUE needs a
  // function returning void and, on failure, leaves just this lambda.
  auto parsed = [](std::vector<ResultSegment> &segs, std::vector<SpeakerSegment> &spk) {
    std::string out;
    ASSERT_TRUE(sonaro::moss::parse_marked_transcript("[0.5][S2]a[1.5][S1]b[2.0]", 3000, segs, spk, out));
  };
  sonaro_run_params p;
  sonaro_run_params_default(&p);
  const struct {
    const char *name;
    bool null_params;
    int32_t diarize, timestamps;
    bool speakers, times;
    // 2 where the times are kept, 0 where they are cleared. A null pointer differs from default
    // parameters: it clears the times, the defaults keep them.
    int32_t kind;
  } cases[] = {
      {"no parameters", true, 0, 0, false, false, 0},
      {"defaults", false, SONARO_REQUEST_DEFAULT, SONARO_TIMESTAMPS_AUTO, false, true, 2},
      {"diarize on", false, SONARO_REQUEST_ON, SONARO_TIMESTAMPS_SEGMENT, true, true, 2},
      {"diarize on, no timestamps", false, SONARO_REQUEST_ON, SONARO_TIMESTAMPS_NONE, true, false, 0},
      {"diarize off", false, SONARO_REQUEST_OFF, SONARO_TIMESTAMPS_AUTO, false, true, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResultSegment> segs;
    std::vector<SpeakerSegment> spk;
    parsed(segs, spk);
    p.diarize = c.diarize;
    p.timestamps = c.timestamps;
    const sonaro_run_params *pp = c.null_params ? nullptr : &p;
    sonaro::moss::filter_result_options(pp, segs, spk);
    EXPECT_EQ(sonaro::moss::result_timestamp_kind(pp), c.kind);
    ASSERT_EQ(segs.size(), 2u);
    // S2 speaks first in the sample, so a kept id is 2. Without speakers the segments stay with id
    // 0, while the speaker list is emptied.
    EXPECT_EQ(segs[0].speaker_id, c.speakers ? 2 : 0);
    EXPECT_EQ(spk.size(), c.speakers ? 2u : 0u);
    EXPECT_EQ(segs[1].t1_ms, c.times ? 2000 : 0);
    for (const SpeakerSegment &s : spk) EXPECT_EQ(s.t0_ms == 0 && s.t1_ms == 0, !c.times);
  }
}

// The section as text: "a" per placeholder, the digits themselves.
std::string section_text(const sonaro::moss::MossHParams &hp, int32_t T, std::vector<int32_t> *positions = nullptr) {
  std::vector<int32_t> ids, pos;
  sonaro::moss::build_audio_section(hp, T, ids, pos);
  std::string s;
  // Digit ids are 100 to 109 in this test, so id 103 becomes '3'.
  for (int32_t id : ids) s += id == hp.audio_token_id ? 'a' : static_cast<char>('0' + (id - 100));
  if (positions) *positions = pos;
  return s;
}

std::string a(int n) { return std::string(static_cast<size_t>(n), 'a'); }

TEST(MossMarkers, AudioSectionWritesTheSecondsBetweenThePlaceholders) {
  sonaro::moss::MossHParams hp;
  hp.audio_token_id = 7;
  for (int d = 0; d < 10; ++d) hp.digit_tokens.push_back(100 + d);
  hp.audio_tokens_per_second = 12.5f;
  hp.time_marker_every_seconds = 5;
  hp.enable_time_marker = true;
  // T = 375 at 12.5/s, every 5 s: 62 placeholders per marker, the last 3 after "30".
  std::string want;
  // 12.5 tokens/s over 5 s make 62.5, cut to 62. The fraction is not carried on: six markers use
  // up 372 of the 375 placeholders.
  for (int m = 5; m <= 30; m += 5) want += a(62) + std::to_string(m);
  want += a(3);
  std::vector<int32_t> pos;
  EXPECT_EQ(section_text(hp, 375, &pos), want);
  ASSERT_EQ(pos.size(), 375u);
  EXPECT_EQ(pos[61], 61);
  EXPECT_EQ(pos[62], 63);  // after the digit of "5"
  // Positions are recorded for placeholders, not for digits. Eleven digits make the section 386
  // tokens long, so the last placeholder is at 385.
  EXPECT_EQ(pos.back(), static_cast<int32_t>(want.size()) - 1);
  // The number of markers follows the time, their spacing the cut token count. 62 tokens last 4.96
  // s, so no "5" is written; 125 last 10 s and give two markers. At 0.1 tokens/s an interval is
  // 0.5 token, cut to 0, and no marker is written.
  const struct {
    const char *name;
    int32_t T;
    float tps;
    int32_t every;
    bool on;
    std::string want;
  } cases[] = {
      {"shorter than one interval", 62, 12.5f, 5, true, a(62)},
      {"exactly two intervals", 125, 12.5f, 5, true, a(62) + "5" + a(62) + "10" + a(1)},
      {"markers off", 125, 12.5f, 5, false, a(125)},
      {"no interval", 125, 12.5f, 0, true, a(125)},
      {"fewer than one token per interval", 125, 0.1f, 5, true, a(125)},
      {"one token", 1, 1.0f, 1, true, a(1) + "1"},
      {"no audio", 0, 12.5f, 5, true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    hp.audio_tokens_per_second = c.tps;
    hp.time_marker_every_seconds = c.every;
    hp.enable_time_marker = c.on;
    EXPECT_EQ(section_text(hp, c.T), c.want);
  }
  // The prompt: prefix, section, suffix; positions are prompt indexes without gaps
  // when the markers are off.
  hp.enable_time_marker = false;
  hp.prompt_prefix = {1, 2};
  hp.prompt_suffix = {3};
  std::vector<int32_t> ids, positions;
  sonaro::moss::build_prompt_tokens(hp, 4, ids, positions, nullptr);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 7, 7, 7, 7, 3}));
  EXPECT_EQ(positions, (std::vector<int32_t>{2, 3, 4, 5}));
  const std::vector<int32_t> other = {9, 9};
  // The given suffix replaces the file's own. The output vectors are overwritten, not appended to:
  // ids still held seven tokens from the call before.
  sonaro::moss::build_prompt_tokens(hp, 1, ids, positions, &other);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 7, 9, 9}));
}

// One token covers 2 x hop x merge samples, here 2 x 160 x 4 = 1280, and a started token counts
// whole: 160000 samples give 125, one sample gives 1.
TEST(MossMarkers, AudioTokensAreCountedPerChunk) {
  sonaro::moss::MossHParams hp;
  hp.hop_length = 160;
  hp.merge_size = 4;
  hp.sample_rate = 16000;
  hp.n_samples = 480000;
  EXPECT_EQ(sonaro::moss::audio_token_count(160000, hp), 125);
  EXPECT_EQ(sonaro::moss::audio_token_count(1, hp), 1);
  EXPECT_EQ(sonaro::moss::audio_token_count(0, hp), 0);
  EXPECT_EQ(sonaro::moss::recording_token_count(480000, hp), 375);
  EXPECT_EQ(sonaro::moss::recording_token_count(480001, hp), 376);
  // A chunk that is not a multiple of 2 x hop x merge: every chunk rounds up.
  hp.n_samples = 16000;
  // Each 16000-sample chunk is 12.5 tokens and rounds up to 13, so two give 26; the same samples
  // counted in one piece give 25.
  EXPECT_EQ(sonaro::moss::recording_token_count(32000, hp), 26);
  EXPECT_EQ(sonaro::moss::audio_token_count(32000, hp), 25);
  hp.merge_size = 0;
  EXPECT_EQ(sonaro::moss::audio_token_count(100, hp), 0);
}

}  // namespace
}  // namespace parlivo::test
