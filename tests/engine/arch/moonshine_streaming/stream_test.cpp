// moonshine_streaming streams: audio fed in pieces of any size finalizes to the single
// run's transcript and encoder frames (whole encoder frames or not, and at the frame
// limit); a decode from an earlier decode's tokens gives the step-by-step tokens; a
// re-decode's transcript is its own decode; the committed text only grows; the time
// counts stay exact and the backlog never negative; the extension record, the
// re-decode interval, the agreement count, the frame limit (and the audio its feed
// leaves pending), finalize right after begin and a reset mid-stream; flash attention
// and thread counts change nothing; the partial decodes' warnings stay at debug level.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/session.h"
#include "moonshine_streaming_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using sonaro::moonshine_streaming::MoonshineStreamingSession;

const std::string kW = "\xE2\x96\x81";  // word start

using sonaro::moonshine_streaming::MoonshineStreamingModel;

MoonshineStreamingSession &session_of(const SessionPtr &s) {
  return *dynamic_cast<MoonshineStreamingSession *>(s.get());
}

const MoonshineStreamingModel &model_of(const ModelPtr &m) {
  return *static_cast<const MoonshineStreamingModel *>(m.get());
}

double max_rel(const std::vector<float> &a, const std::vector<float> &b) {
  EXPECT_EQ(a.size(), b.size());
  double num = 0, den = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    num = std::max(num, static_cast<double>(std::fabs(a[i] - b[i])));
    den = std::max(den, static_cast<double>(std::fabs(b[i])));
  }
  return num / (den > 0 ? den : 1);
}

struct Options {
  int32_t interval_ms = -1;
  int32_t agreement = 0;
};

sonaro_status begin(sonaro_session *s, const Options &o) {
  sonaro_moonshine_streaming_params ext;
  sonaro_moonshine_streaming_params_default(&ext);
  ext.decode_interval_ms = o.interval_ms;
  sonaro_stream_params sp;
  sonaro_stream_params_default(&sp);
  sp.ext = &ext;
  sp.stability_window = o.agreement;
  return sonaro_stream_begin(s, nullptr, &sp);
}

struct Streamed {
  sonaro_status status = SONARO_OK;
  std::string text;
  int redecodes = 0;  // feeds that changed the transcript
};

// Feeds `pcm` in pieces of `piece` samples and finalizes, checking on every update that
// the committed text only grows, the received time is exact, the backlog is not
// negative and no more than P frames are encoded.
Streamed stream(const SessionPtr &s, const std::vector<float> &pcm, int piece, const Options &o = {}) {
  Streamed r;
  EXPECT_EQ(begin(s.get(), o), SONARO_OK);
  std::string committed;
  int64_t fed = 0;
  auto check = [&](const sonaro_stream_update &u) {
    EXPECT_EQ(u.received_ms, fed * 1000 / 16000);
    EXPECT_GE(u.pending_ms, 0);
    sonaro_stream_transcript t;
    sonaro_stream_transcript_default(&t);
    ASSERT_EQ(sonaro_stream_get_transcript(s.get(), &t), SONARO_OK);
    const std::string now(t.committed, t.committed_len);
    EXPECT_EQ(now.compare(0, committed.size(), committed), 0) << "committed text changed: " << committed << " -> " << now;
    committed = now;
  };
  for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(piece)) {
    const int n = static_cast<int>(std::min(pcm.size() - at, static_cast<size_t>(piece)));
    sonaro_stream_update u;
    sonaro_stream_update_default(&u);
    fed += n;
    r.status = sonaro_stream_feed(s.get(), pcm.data() + at, n, &u);
    if (r.status != SONARO_OK) return r;
    r.redecodes += u.changed;
    check(u);
    EXPECT_LE(session_of(s).encoded_frames,
              static_cast<const sonaro::moonshine_streaming::MoonshineStreamingModel *>(s->model)
                  ->hparams.max_position_embeddings);
  }
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  r.status = sonaro_stream_finalize(s.get(), &u);
  check(u);
  EXPECT_EQ(u.pending_ms, 0);
  r.text = sonaro_raw_text(s.get());
  return r;
}

std::string single_run(const SessionPtr &s, const std::vector<float> &pcm) {
  const sonaro_status st = sonaro_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
  EXPECT_TRUE(st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED || st == SONARO_ERR_OUTPUT_REPETITION) << st;
  return sonaro_raw_text(s.get());
}

class MoonshineStreamingStream : public ::testing::Test {
 protected:
  ModelPtr load(const tools::MoonshineStreamingDesc &d) {
    ModelPtr m;
    EXPECT_EQ(load_moonshine_streaming(dir_, tools::build_moonshine_streaming(d), m), SONARO_OK);
    return m;
  }
  TempDir dir_;
};

TEST_F(MoonshineStreamingStream, PiecesFinalizeToTheSingleRun) {
  tools::MoonshineStreamingDesc d;  // seeded: windows (3, 2), (2, 0), (4, 3), 64-sample frames
  d.max_positions = 256;
  d.vocab_size = 64;
  ModelPtr m = load(d);
  SessionPtr s = open_session(m.get());
  // 125 whole encoder frames, and the same with a tail of 100 samples (a partial frame).
  for (int extra : {0, 100}) {
    const std::vector<float> pcm = test_audio((8000 + extra) / 16000.0, 11);
    const std::string whole = single_run(s, pcm);
    ASSERT_FALSE(whole.empty());
    const std::vector<float> frames = session_of(s).enc_host;  // the adapted frames
    for (int piece : {1, 160, 317, 4000}) {
      if (piece == 1 && extra == 0) continue;  // single samples once, with the partial tail
      SCOPED_TRACE(std::to_string(extra) + " extra samples, pieces of " + std::to_string(piece));
      const Streamed r = stream(s, pcm, piece);
      EXPECT_EQ(r.status, SONARO_OK);
      EXPECT_EQ(r.text, whole);
      EXPECT_EQ(session_of(s).encoded_frames, extra ? 127 : 125);
      EXPECT_LT(max_rel(session_of(s).adapted, frames), 1e-5);
    }
  }
}

TEST_F(MoonshineStreamingStream, FramesAtTheLimitSeeTheirRightContext) {
  tools::MoonshineStreamingDesc d;  // seeded: windows (3, 2), (2, 0), (4, 3), 64-sample frames
  d.max_positions = 40;
  d.vocab_size = 64;
  ModelPtr m = load(d);
  SessionPtr s = open_session(m.get());
  MoonshineStreamingSession &ss = session_of(s);
  const MoonshineStreamingModel &mm = model_of(m);
  // The first 40 frames of one window over 43 (three frames of look-ahead), adapted.
  const std::vector<float> pcm = test_audio(0.2, 7);  // 50 frames
  std::vector<float> window, want;
  int32_t T = 0;
  ASSERT_EQ(sonaro::moonshine_streaming::encode_window(ss, mm, pcm.data(), 43 * 64, false, window, &T), SONARO_OK);
  ASSERT_EQ(T, 43);
  ASSERT_EQ(sonaro::moonshine_streaming::run_adapter(ss, mm, window.data(), 40, 0, false, want), SONARO_OK);
  for (int piece : {1, 317, 3200}) {
    SCOPED_TRACE(piece);
    const Streamed r = stream(s, pcm, piece);
    EXPECT_EQ(r.status, SONARO_OK);
    EXPECT_EQ(ss.encoded_frames, 40);
    EXPECT_LT(max_rel(ss.adapted, want), 1e-5);
  }
}

TEST_F(MoonshineStreamingStream, DraftsGiveTheStepByStepTokens) {
  using sonaro::moonshine_streaming::decode_loop;
  tools::MoonshineStreamingDesc seeded;
  seeded.max_positions = 256;
  seeded.vocab_size = 64;
  const struct {
    const char *what;
    tools::MoonshineStreamingDesc desc;
    int samples;
  } cases[] = {
      {"seeded", seeded, 8000},
      {"end of text", scripted_moonshine_streaming({kW + "a", kW + "b", kW + "c"}), 640},
      {"repetition guard", scripted_moonshine_streaming({kW + "one", kW + "two"}, 0, 96, 400), 112000},
      {"budget stop trim", scripted_moonshine_streaming({kW + "x", kW + "y", kW + "z", kW + "la"}, 3, 448, 80), 32000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ModelPtr m = load(c.desc);
    SessionPtr s = open_session(m.get());
    MoonshineStreamingSession &ss = session_of(s);
    const std::vector<float> pcm = test_audio(c.samples / 16000.0, 11);
    single_run(s, pcm);  // fills the cache
    std::vector<int32_t> steps;
    const sonaro_status want = decode_loop(ss, model_of(m), ss.T_enc, false, true, steps);
    ASSERT_FALSE(steps.empty());
    std::vector<int32_t> changed = steps, longer = steps;
    changed[changed.size() / 2] = (changed[changed.size() / 2] + 1) % 4;
    longer.insert(longer.end(), {1, 2, 3});
    const std::vector<int32_t> drafts[] = {steps, {steps.begin(), steps.begin() + steps.size() / 2}, changed, longer,
                                           {steps[0] == 1 ? 2 : 1}};
    for (const std::vector<int32_t> &draft : drafts) {
      std::vector<int32_t> tokens;
      EXPECT_EQ(decode_loop(ss, model_of(m), ss.T_enc, false, true, tokens, &draft), want);
      EXPECT_EQ(tokens, steps);
    }
  }
}

TEST_F(MoonshineStreamingStream, AgreementCommitsTheCommonPrefix) {
  ModelPtr m = load(scripted_moonshine_streaming({kW + "one", kW + "two", kW + "three"}, -1, 128));
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = test_audio(0.5);
  const struct {
    int32_t agreement;
    int32_t after_first, after_second, after_third;
  } cases[] = {{1, 3, 3, 3}, {3, 0, 0, 3}, {2, 0, 3, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.agreement);
    // Interval 0: every feed that completes a frame re-decodes.
    ASSERT_EQ(begin(s.get(), Options{0, c.agreement}), SONARO_OK);
    std::vector<int32_t> committed;
    for (int i = 0; i < 3 + 4; ++i) {  // each 64-sample feed completes one frame once the look-ahead is there
      sonaro_stream_update u;
      sonaro_stream_update_default(&u);
      ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + 64 * i, 64, &u), SONARO_OK);
      if (session_of(s).committed_frames > 0) committed.push_back(sonaro_stream_n_committed_tokens(s.get()));
    }
    ASSERT_GE(committed.size(), 3u);
    EXPECT_EQ(committed[0], c.after_first);
    EXPECT_EQ(committed[1], c.after_second);
    EXPECT_EQ(committed[2], c.after_third);
    sonaro_stream_update u;
    sonaro_stream_update_default(&u);
    ASSERT_EQ(sonaro_stream_finalize(s.get(), &u), SONARO_OK);
    EXPECT_STREQ(sonaro_full_text(s.get()), "one two three");
  }
}

TEST_F(MoonshineStreamingStream, ExtensionAndInterval) {
  ModelPtr m = load(scripted_moonshine_streaming({kW + "a"}));
  SessionPtr s = open_session(m.get());
  sonaro_moonshine_streaming_params ext;
  sonaro_moonshine_streaming_params_default(&ext);
  EXPECT_EQ(ext.decode_interval_ms, -1);
  sonaro_stream_params sp;
  sonaro_stream_params_default(&sp);
  sp.ext = &ext;
  ext.header.struct_size = 16;
  EXPECT_EQ(sonaro_stream_begin(s.get(), nullptr, &sp), SONARO_ERR_STRUCT_SIZE);
  ext.header.struct_size = 24;
  ext.decode_interval_ms = -2;
  EXPECT_EQ(sonaro_stream_begin(s.get(), nullptr, &sp), SONARO_ERR_INVALID_ARGUMENT);

  using sonaro::moonshine_streaming::interval_frames;
  const struct {
    int64_t ms, S;
    int32_t frames;
  } cases[] = {{240, 320, 12}, {0, 320, 1}, {100, 320, 5}, {240, 64, 60}, {INT32_MAX, 320, 107374183}, {5, 0, 80}};
  for (const auto &c : cases) EXPECT_EQ(interval_frames(c.ms, c.S), c.frames) << c.ms << " ms, " << c.S;

  // A large interval re-decodes nothing before finalize.
  const std::vector<float> pcm = test_audio(0.5);
  const Streamed big = stream(s, pcm, 160, Options{INT32_MAX, 0});
  EXPECT_EQ(big.redecodes, 0);
  EXPECT_EQ(big.text, " a");
  const Streamed every = stream(s, pcm, 160, Options{0, 0});
  EXPECT_GT(every.redecodes, 0);
  EXPECT_EQ(every.text, " a");
}

TEST_F(MoonshineStreamingStream, FrameLimitWarnsOnceThenIgnoresAudio) {
  ModelPtr m = load(scripted_moonshine_streaming({kW + "a"}, -1, 24));
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = test_audio(0.25);  // 62 frames of 64 samples
  LogCapture log;
  ASSERT_EQ(begin(s.get(), Options{}), SONARO_OK);
  bool limited = false;
  for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    sonaro_stream_update u;
    sonaro_stream_update_default(&u);
    ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + at, 160, &u), SONARO_OK);
    EXPECT_LE(session_of(s).encoded_frames, 24);
    if (!limited && session_of(s).frame_limit_reached) {
      // The feed that reaches the limit counts as processed only the audio that went
      // into its 24 frames of 64 samples; the rest of what it received is pending.
      const int64_t received_us = static_cast<int64_t>(at + 160) * 1000000 / 16000;
      EXPECT_EQ(u.committed_ms, 24 * 64 * 1000 / 16000);
      EXPECT_EQ(u.pending_ms, (received_us - 24 * 64 * 1000000 / 16000) / 1000);
      EXPECT_GT(u.pending_ms, 0);
    }
    if (limited) {
      EXPECT_EQ(u.changed, 0);
      EXPECT_EQ(u.pending_ms, 0);
      EXPECT_EQ(u.committed_ms, u.received_ms);
    }
    limited = session_of(s).frame_limit_reached;
  }
  EXPECT_TRUE(limited);
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  EXPECT_EQ(sonaro_stream_finalize(s.get(), &u), SONARO_OK);
  EXPECT_STREQ(sonaro_full_text(s.get()), "a");
  EXPECT_EQ(log.count("moonshine_streaming stream: input reached the model's 24-frame limit"), 1u);
}

TEST_F(MoonshineStreamingStream, FinalizeAfterBeginAndResetMidStream) {
  ModelPtr m = load(scripted_moonshine_streaming({kW + "a", kW + "b"}));
  SessionPtr s = open_session(m.get());
  ASSERT_EQ(begin(s.get(), Options{}), SONARO_OK);
  const int32_t revision = sonaro_stream_revision(s.get());
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  EXPECT_EQ(sonaro_stream_finalize(s.get(), &u), SONARO_OK);
  EXPECT_EQ(u.revision, revision + 1);
  EXPECT_STREQ(sonaro_full_text(s.get()), "");

  const std::vector<float> pcm = test_audio(0.3);
  ASSERT_EQ(begin(s.get(), Options{0, 1}), SONARO_OK);
  ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data(), 2000, nullptr), SONARO_OK);
  EXPECT_GT(session_of(s).encoded_frames, 0);
  sonaro_stream_reset(s.get());
  EXPECT_EQ(session_of(s).encoded_frames, 0);
  EXPECT_TRUE(session_of(s).pending_pcm.empty());
  const Streamed r = stream(s, pcm, 317);
  EXPECT_EQ(r.status, SONARO_OK);
  EXPECT_EQ(r.text, " a b");
}

// Every update's committed and full text, then the final text.
std::vector<std::string> stream_texts(const SessionPtr &s, const std::vector<float> &pcm, int piece) {
  std::vector<std::string> texts;
  EXPECT_EQ(begin(s.get(), Options{0, 2}), SONARO_OK);
  auto keep = [&] {
    sonaro_stream_transcript t;
    sonaro_stream_transcript_default(&t);
    EXPECT_EQ(sonaro_stream_get_transcript(s.get(), &t), SONARO_OK);
    texts.emplace_back(t.committed, t.committed_len);
    texts.emplace_back(sonaro_raw_text(s.get()));
  };
  for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(piece)) {
    const int n = static_cast<int>(std::min(pcm.size() - at, static_cast<size_t>(piece)));
    EXPECT_EQ(sonaro_stream_feed(s.get(), pcm.data() + at, n, nullptr), SONARO_OK);
    keep();
  }
  EXPECT_EQ(sonaro_stream_finalize(s.get(), nullptr), SONARO_OK);
  keep();
  return texts;
}

TEST_F(MoonshineStreamingStream, FlashAndThreadCountsGiveTheSameStream) {
  tools::MoonshineStreamingDesc d;  // seeded, windows differing per layer
  d.max_positions = 256;
  d.vocab_size = 64;
  ModelPtr m = load(d);
  const std::vector<float> pcm = test_audio(0.4, 5);
  auto texts = [&](int threads, bool flash) {
    SessionPtr s = open_session_with_threads(m.get(), threads);
    session_of(s).enc_flash = session_of(s).dec_flash = flash;
    return stream_texts(s, pcm, 1000);
  };
  const std::vector<std::string> want = texts(1, true);
  ASSERT_FALSE(want.back().empty());
  EXPECT_EQ(texts(8, true), want);
  EXPECT_EQ(texts(1, false), want);
}

TEST_F(MoonshineStreamingStream, PartialDecodesWarnAtDebugLevelFinalizeOnce) {
  // "a" for ever: every decode stops at the generation budget.
  ModelPtr m = load(scripted_moonshine_streaming({kW + "a"}, 0, 128));
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = test_audio(0.5);  // 125 frames: within the position table
  LogCapture log;
  auto warnings = [&](int level) {
    size_t n = 0;
    for (const char *part : {"output truncated", "the final transcript reached"})
      for (const LogLine &l : log.matching(part)) n += l.level == level;
    return n;
  };
  ASSERT_EQ(begin(s.get(), Options{0, 1}), SONARO_OK);
  for (size_t at = 0; at + 1000 <= pcm.size(); at += 1000)
    ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + at, 1000, nullptr), SONARO_OK);
  EXPECT_EQ(warnings(SONARO_LOG_WARN), 0u);
  EXPECT_GT(warnings(SONARO_LOG_DEBUG), 0u);
  ASSERT_EQ(sonaro_stream_finalize(s.get(), nullptr), SONARO_OK);
  EXPECT_EQ(warnings(SONARO_LOG_WARN), 1u) << log.dump();
}

// Every re-decode's transcript is that decode's own: a token the stream committed
// earlier does not overwrite what a later decode over more frames says. The committed
// token count (every decode agrees with itself when one is enough) only grows.
TEST_F(MoonshineStreamingStream, ARedecodeGivesItsOwnTokens) {
  using sonaro::moonshine_streaming::decode_loop;
  tools::MoonshineStreamingDesc d;  // seeded: its tokens follow the frames
  d.max_positions = 256;
  d.vocab_size = 64;
  ModelPtr m = load(d);
  SessionPtr s = open_session(m.get());
  MoonshineStreamingSession &ss = session_of(s);
  const std::vector<float> pcm = test_audio(0.5, 3);
  ASSERT_EQ(begin(s.get(), Options{0, 1}), SONARO_OK);  // a re-decode at every new frame
  size_t most = 0;
  int rewritten = 0;  // decodes that changed a token of the decode before
  std::vector<int32_t> before;
  for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
    ASSERT_EQ(sonaro_stream_feed(s.get(), pcm.data() + at, 320, nullptr), SONARO_OK);
    if (ss.committed_frames == 0) continue;
    std::vector<int32_t> result;
    for (const auto &t : ss.tokens) result.push_back(t.id);
    std::vector<int32_t> own;  // the decode over the frames so far, step by step
    const sonaro_status st = decode_loop(ss, model_of(m), ss.committed_frames, false, true, own);
    ASSERT_TRUE(st == SONARO_OK || st == SONARO_ERR_OUTPUT_TRUNCATED || st == SONARO_ERR_OUTPUT_REPETITION) << st;
    EXPECT_EQ(result, own);
    most = std::max(most, result.size());
    EXPECT_EQ(sonaro_stream_n_committed_tokens(s.get()), static_cast<int32_t>(most));
    if (!std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(std::min(before.size(), result.size())),
                    result.begin()))
      ++rewritten;
    before = result;
  }
  EXPECT_GT(rewritten, 0);  // the audio makes later decodes revise earlier tokens
}

}  // namespace
}  // namespace parlivo::test
