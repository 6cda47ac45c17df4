// parakeet's cache-aware and buffered streams against the independent float64 reference
// (tools/reference/parakeet_stream_indep_ref.py): every feed's update record, the final
// tokens with their times and the texts of the reference's cases, the chunk inputs and
// encoder frames of every chunk or window (through the debug dumps), and the streams'
// choices, refusals, statuses and log lines.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "indep_stream_model_helper.h"
#include "sonaro.h"
#include "support/dump_switch.h"
#include "support/indep_test.h"
#include "support/log_capture.h"
#include "support/reference_fixture.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace {

using namespace parakeet_stream_indep;
using parlivo::test::DumpSwitch;
using parlivo::test::FixtureArray;
using parlivo::test::LogCapture;
using parlivo::test::ModelPtr;
using parlivo::test::SessionPtr;
using parlivo::test::TempDir;

// Members are destroyed in reverse order, so the model is released before the directory that holds
// its file. The status starts at -1 so that a load that never ran cannot pass for success, which
// is 0.
struct Loaded {
  TempDir dir;
  ModelPtr model;
  sonaro_status status = -1;
};

// Keeps the status instead of asserting it, so each test decides what to expect and can attach its
// captured log to the failure.
void load(Loaded &l, Kind kind, const ModelEdits &edits = {}) {
  l.status = parlivo::test::load_model_file(write_model(l.dir.path(), kind, edits), l.model);
}

sonaro_parakeet_stream_params pkst(int right) {
  sonaro_parakeet_stream_params p;
  // The defaults fill the header's tag and size, which the stream checks when it opens, so they
  // must be set before the one field is changed.
  sonaro_parakeet_stream_params_default(&p);
  p.att_context_right = right;
  return p;
}

// Takes milliseconds, not encoder frames; -1 leaves a field at the model's default.
sonaro_parakeet_buffered_params pkbs(int left, int chunk, int right) {
  sonaro_parakeet_buffered_params p;
  sonaro_parakeet_buffered_params_default(&p);
  p.left_ms = left;
  p.chunk_ms = chunk;
  p.right_ms = right;
  return p;
}

// Opens a stream (after ending any earlier one).
sonaro_status begin(sonaro_session *s, const void *ext, const sonaro_run_params *rp = nullptr) {
  // Resetting first lets a test call this repeatedly on one session, whatever became of the
  // previous stream: refused, finalized or left half-way.
  sonaro_stream_reset(s);
  sonaro_stream_params sp;
  sonaro_stream_params_default(&sp);
  sp.ext = ext;
  sonaro_run_params def;
  sonaro_run_params_default(&def);
  return sonaro_stream_begin(s, rp ? rp : &def, &sp);
}

// A copy of the library's update record. The -1 values differ from what a real step reports, so an
// unfilled field shows up in a comparison.
struct Update {
  int changed = -1;
  int revision = -1;
  int64_t received = -1, committed = -1, pending = -1;
};

// The status comes back through a pointer so that the update can be the return value; callers
// should check it before relying on the fields.
Update feed(sonaro_session *s, const float *pcm, int n, sonaro_status *status) {
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  *status = sonaro_stream_feed(s, pcm, n, &u);
  return {u.changed, u.revision, u.received_ms, u.committed_ms, u.pending_ms};
}

Update finalize(sonaro_session *s, sonaro_status *status) {
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  *status = sonaro_stream_finalize(s, &u);
  return {u.changed, u.revision, u.received_ms, u.committed_ms, u.pending_ms};
}

// The fixture stores floats, so the piece lengths, counted in samples, are converted back to
// integers.
std::vector<int> pieces_of(const std::string &kase) {
  std::vector<int> out;
  for (float v : values("ref." + kase + ".pieces")) out.push_back(static_cast<int>(v));
  return out;
}

// Runs one of the reference's cases through the stream functions and checks every
// update, the committed counts and the final result.
void run_case(sonaro_session *s, const std::string &kase, const void *ext, const std::string &what) {
  SCOPED_TRACE(kase + " " + what);
  const std::vector<float> audio = values("audio");
  const std::vector<int> pieces = pieces_of(kase);
  const std::vector<float> want_updates = values("ref." + kase + ".updates");
  // Each step has five values, with one row per piece and a last row for finalize: 3 pieces need
  // (3 + 1) * 5 = 20 values. The check also guards the row pointer used below. A failed ASSERT
  // leaves this helper only, and the calling test goes on.
  ASSERT_EQ(want_updates.size(), (pieces.size() + 1) * 5);
  ASSERT_EQ(begin(s, ext), 0);
  size_t at = 0;
  for (size_t i = 0; i <= pieces.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    sonaro_status st = -1;
    // The extra pass, with i equal to the number of pieces, finalizes the stream. The sample
    // offset is moved after the feed, so each piece starts where the one before it ended.
    Update u = i < pieces.size() ? feed(s, audio.data() + at, pieces[i], &st) : finalize(s, &st);
    ASSERT_EQ(st, 0);
    if (i < pieces.size()) at += static_cast<size_t>(pieces[i]);
    // A row holds changed, revision, received, committed and pending, the last three in
    // milliseconds. The revision is compared twice, in the update and through the session's
    // getter, since both must agree.
    const float *w = &want_updates[i * 5];
    EXPECT_EQ(u.changed, static_cast<int>(w[0]));
    EXPECT_EQ(u.revision, static_cast<int>(w[1]));
    EXPECT_EQ(sonaro_stream_revision(s), static_cast<int>(w[1]));
    EXPECT_EQ(u.received, static_cast<int64_t>(w[2]));
    EXPECT_EQ(u.committed, static_cast<int64_t>(w[3]));
    EXPECT_EQ(u.pending, static_cast<int64_t>(w[4]));
    // After a feed that changed something, all tokens present count as committed, and there are no
    // words or segments. Finalize is left out here because its counts are checked after the loop.
    if (u.changed && i < pieces.size()) {
      EXPECT_EQ(sonaro_stream_n_committed_tokens(s), sonaro_n_tokens(s));
      EXPECT_EQ(sonaro_stream_n_committed_words(s), 0);
      EXPECT_EQ(sonaro_stream_n_committed_segments(s), 0);
    }
  }
  EXPECT_EQ(sonaro_stream_get_state(s), SONARO_STREAM_FINALIZED);
  const std::vector<float> toks = values("ref." + kase + ".tokens");
  // Four values per token: id, score, start and end. With 12 values there are 3 tokens, and the
  // second one starts at index 4.
  const int n = static_cast<int>(toks.size() / 4);
  const std::vector<sonaro_token> got = parlivo::test::indep::tokens_of(s);
  ASSERT_EQ(static_cast<int>(got.size()), n);
  for (int i = 0; i < n; ++i) {
    const sonaro_token &t = got[i];
    EXPECT_EQ(t.id, static_cast<int>(toks[i * 4])) << "token " << i;
    // The score is computed in floating point and gets a tolerance; ids and times must match
    // exactly.
    EXPECT_NEAR(t.score, toks[i * 4 + 1], 1e-3) << "token " << i;
    EXPECT_EQ(t.t0_ms, static_cast<int64_t>(toks[i * 4 + 2])) << "token " << i;
    EXPECT_EQ(t.t1_ms, static_cast<int64_t>(toks[i * 4 + 3])) << "token " << i;
    EXPECT_EQ(t.seg_index, 0);
    EXPECT_EQ(t.word_index, -1);
  }
  EXPECT_EQ(std::string(sonaro_full_text(s)), reference_text(kase, "text"));
  EXPECT_EQ(std::string(sonaro_raw_text(s)), reference_text(kase, "raw"));
  EXPECT_EQ(sonaro_n_words(s), 0);
  EXPECT_EQ(sonaro_n_segments(s), 0);
  EXPECT_EQ(sonaro_stream_n_committed_tokens(s), n);
  // The condition covers both operands of the "or": kind 4 is expected if there are visible tokens
  // or if anything at all was decoded. A result whose decoded tokens were all filtered out still
  // reports 4, and an empty decode reports 0.
  EXPECT_EQ(sonaro_result_timestamp_kind(s), n > 0 || !values("ref." + kase + ".all_tokens").empty() ? 4 : 0);
}

// Looks for the file only; the content is compared separately where the reference has a matching
// tensor.
bool dumped(const std::filesystem::path &dir, const std::string &name) {
  return std::filesystem::exists(dir / (name + ".f32"));
}

// ------------------------------------------------------------------ fixture and load

TEST(ParakeetStreamIndepTest, FixtureIsPresent) {
  // Checks one stored tensor for each streaming mode, so that a missing or outdated fixture is
  // reported here plainly and not just as lookup errors in the other tests.
  ASSERT_FALSE(fixture().empty());
  EXPECT_TRUE(fixture().count("ref.ca_default.chunk.0.enc_out"));
  EXPECT_TRUE(fixture().count("ref.bf_default.chunk.0.enc_final"));
}

TEST(ParakeetStreamIndepTest, StreamingCapabilityFollowsTheStyle) {
  // The regular style still loads and gives a session. It differs in the capability flag, which is
  // 0, and in begin, which returns 2.
  for (Kind kind : {Kind::CacheAware, Kind::Buffered, Kind::Regular}) {
    LogCapture log;
    Loaded l;
    load(l, kind);
    ASSERT_EQ(l.status, 0) << log.dump();
    sonaro_capabilities caps;
    sonaro_capabilities_default(&caps);
    ASSERT_EQ(sonaro_model_get_capabilities(l.model.get(), &caps), 0);
    EXPECT_EQ(caps.streaming, kind == Kind::Regular ? 0 : 1);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_TRUE(s);
    EXPECT_EQ(begin(s.get(), nullptr), kind == Kind::Regular ? 2 : 0) << log.dump();
  }
}

// ------------------------------------------------------------------ extensions and choices

TEST(ParakeetStreamIndepTest, ExtensionTagsAndSizes) {
  Loaded ca, bf;
  load(ca, Kind::CacheAware);
  load(bf, Kind::Buffered);
  ASSERT_EQ(ca.status, 0);
  ASSERT_EQ(bf.status, 0);
  SessionPtr sca = parlivo::test::open_session(ca.model.get());
  SessionPtr sbf = parlivo::test::open_session(bf.model.get());
  ASSERT_TRUE(sca);
  ASSERT_TRUE(sbf);
  sonaro_parakeet_stream_params st = pkst(-1);
  sonaro_parakeet_buffered_params bu = pkbs(-1, -1, -1);
  EXPECT_EQ(st.header.struct_size, 24u);
  EXPECT_EQ(st.header.tag, 0x54534B50u);
  // The two extensions differ in both size and tag: the stream one has a single context field, the
  // buffered one has three.
  EXPECT_EQ(bu.header.struct_size, 32u);
  EXPECT_EQ(bu.header.tag, 0x53424B50u);
  EXPECT_EQ(bu.left_ms, -1);
  EXPECT_EQ(bu.chunk_ms, -1);
  EXPECT_EQ(bu.right_ms, -1);
  // Each mode takes only its own tag.
  EXPECT_EQ(begin(sca.get(), &bu), 1);
  EXPECT_EQ(begin(sbf.get(), &st), 1);
  EXPECT_EQ(begin(sca.get(), &st), 0);
  EXPECT_EQ(begin(sbf.get(), &bu), 0);
  // Too short.
  sonaro_parakeet_stream_params st_short = pkst(-1);
  // Four bytes less than the full 24, with the tag still right, so the size alone causes status
  // 14. A wrong tag gives status 1 instead.
  st_short.header.struct_size = 20;
  EXPECT_EQ(begin(sca.get(), &st_short), 14);
  sonaro_parakeet_buffered_params bu_short = pkbs(-1, -1, -1);
  bu_short.header.struct_size = 28;
  EXPECT_EQ(begin(sbf.get(), &bu_short), 14);
}

TEST(ParakeetStreamIndepTest, RightContextChoice) {
  LogCapture log;
  Loaded l;
  load(l, Kind::CacheAware);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  sonaro_parakeet_stream_params bad = pkst(-2);
  // Negative values other than -1 are refused before the menu matters, with a message of their
  // own.
  EXPECT_EQ(begin(s.get(), &bad), 1);
  EXPECT_TRUE(log.has_line(3,
                           "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an "
                           "entry from the model's training menu"))
      << log.dump();
  sonaro_parakeet_stream_params missing = pkst(5);
  EXPECT_EQ(begin(s.get(), &missing), 1);
  // The message lists the right-hand value of each (left, right) pair in file order. The pairs (4,
  // 1), (4, 0) and (2, 0) print as "1 0 0", repeats included.
  EXPECT_TRUE(log.has_line(3, "parakeet: requested att_context_right=5 not in model's training menu; available: 1 0 0 "))
      << log.dump();
  sonaro_parakeet_stream_params zero = pkst(0);
  // The same session is used after two refusals, so a failed begin must not block a later valid
  // one. A right context of 0 is a real menu entry and not a request for the default.
  EXPECT_EQ(begin(s.get(), &zero), 0);
  sonaro_parakeet_stream_params dflt = pkst(-1);
  EXPECT_EQ(begin(s.get(), &dflt), 0);
}

TEST(ParakeetStreamIndepTest, BufferedWindowChoice) {
  struct Case {
    int l, c, r;
    sonaro_status want;
    std::string line;
  };
  const std::string invalid =
      " is invalid. Use -1 on any field to select the model default; otherwise the value must be 0 or a positive exact "
      "multiple of the 80 ms encoder frame.";
  // An encoder frame is 80 ms: a hop of 160 samples at 16000 Hz is 10 ms, times a subsampling
  // factor of 8. So 160 ms becomes 2 frames, while 120 ms is no whole multiple and fails before
  // the menu is consulted. In the last case 240 and 400 ms become 3 and 5 frames, and the -1
  // resolves to the default left context of 4.
  const std::vector<Case> cases = {
      {-1, 160, -1, 0, ""},
      {160, 80, 80, 0, ""},
      {-1, 120, -1, 1, "parakeet buffered: requested (L, C, R)_ms = (-1, 120, -1)" + invalid},
      {-2, 80, -1, 1, "parakeet buffered: requested (L, C, R)_ms = (-2, 80, -1)" + invalid},
      {0, -1, -1, 1,
       "parakeet buffered: requested (L, C, R) = (0, 2, 2) encoder frames not in model menu. Allowed L=2,4, C=1,2, "
       "R=1,2,"},
      {-1, 240, 400, 1,
       "parakeet buffered: requested (L, C, R) = (4, 3, 5) encoder frames not in model menu. Allowed L=2,4, C=1,2, "
       "R=1,2,"},
  };
  Loaded l;
  load(l, Kind::Buffered);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  for (const Case &c : cases) {
    // A fresh capture for each case, so that a line logged by an earlier case cannot satisfy this
    // one.
    LogCapture log;
    sonaro_parakeet_buffered_params p = pkbs(c.l, c.c, c.r);
    EXPECT_EQ(begin(s.get(), &p), c.want) << c.l << " " << c.c << " " << c.r;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has_line(3, c.line)) << log.dump();
    }
  }
  // A chunk of 0 frames that the menu lists is still refused, without a message.
  Loaded z;
  ModelEdits e;
  // Putting 0 in the menu lets a chunk of 0 ms pass both the multiple-of-80 rule and the menu
  // lookup, which leaves the refusal to a separate check.
  e.i32_arrays["stt.parakeet.encoder.att_chunk_chunk_choices"] = {0, 2};
  load(z, Kind::Buffered, e);
  ASSERT_EQ(z.status, 0);
  SessionPtr sz = parlivo::test::open_session(z.model.get());
  ASSERT_TRUE(sz);
  LogCapture log;
  sonaro_parakeet_buffered_params p = pkbs(-1, 0, -1);
  EXPECT_EQ(begin(sz.get(), &p), 1);
  EXPECT_EQ(log.count("parakeet buffered:"), 0u) << log.dump();
}

// ------------------------------------------------------------------ the reference's cases

struct CaCase {
  const char *kase;
  int right;
};

TEST(ParakeetStreamIndepTest, CacheAwareCasesMatchTheReference) {
  LogCapture log;
  Loaded l;
  load(l, Kind::CacheAware);
  ASSERT_EQ(l.status, 0) << log.dump();
  // Both values of this session option must give the same results, so they are compared with the
  // same reference.
  for (int kv : {0, 1}) {
    SessionPtr s = parlivo::test::open_session(l.model.get(), 0, kv);
    ASSERT_TRUE(s);
    // The cases share one session and run one after another, so state left over from an earlier
    // stream would show up as a mismatch in the next.
    for (const CaCase &c : {CaCase{"ca_default", -1}, CaCase{"ca_right0", 0}, CaCase{"ca_whole", 1},
                            CaCase{"ca_short", -1}}) {
      sonaro_parakeet_stream_params p = pkst(c.right);
      run_case(s.get(), c.kase, &p, "kv " + std::to_string(kv));
    }
  }
}

TEST(ParakeetStreamIndepTest, CacheAwareChunksMatchTheReferenceThroughTheDumps) {
  for (const CaCase &c : {CaCase{"ca_default", -1}, CaCase{"ca_right0", 0}, CaCase{"ca_short", -1}}) {
    SCOPED_TRACE(c.kase);
    // Each case gets its own directory. Chunk numbers start at 0 in every stream, so files of an
    // earlier case would otherwise be mixed up with these.
    TempDir dumps;
    LogCapture log;
    Loaded l;
    load(l, Kind::CacheAware);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_TRUE(s);
    {
      // The switch is limited to this block, so dumping covers the run and has ended before the
      // files are read back.
      DumpSwitch on(dumps.path().string());
      sonaro_parakeet_stream_params p = pkst(c.right);
      run_case(s.get(), c.kase, &p, "dumps on");
    }
    const int n = static_cast<int>(values(std::string("ref.") + c.kase + ".n_chunks").at(0));
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      const std::string pre = std::string("ref.") + c.kase + ".chunk." + std::to_string(i) + ".";
      const std::string got = "stream.chunk." + std::to_string(i) + ".";
      // Input features and encoder output are compared separately: a mismatch in mel_in points at
      // the front end or the chunk boundaries, while one in enc_out alone points at the encoder or
      // its caches.
      EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(dumps.path().string(), got + "mel_in"),
                                         fixture().at(pre + "mel_in")),
                1e-4);
      EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(dumps.path().string(), got + "enc_out"),
                                         fixture().at(pre + "enc_out")),
                1e-4);
    }
    // A file with index n would mean that the stream ran more chunks than the reference did.
    // Missing chunks already fail in the loop above.
    EXPECT_FALSE(dumped(dumps.path(), "stream.chunk." + std::to_string(n) + ".mel_in"));
    // The cache dumps are checked for presence only; their effect on the result is covered by the
    // encoder output of the later chunks.
    EXPECT_TRUE(dumped(dumps.path(), "stream.chunk.0.cache_lc_in_0"));
    EXPECT_TRUE(dumped(dumps.path(), "stream.chunk.0.cache_lt_out_1"));
  }
}

TEST(ParakeetStreamIndepTest, BufferedCasesMatchTheReference) {
  LogCapture log;
  Loaded l;
  load(l, Kind::Buffered);
  ASSERT_EQ(l.status, 0) << log.dump();
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  sonaro_parakeet_buffered_params dflt = pkbs(-1, -1, -1);
  sonaro_parakeet_buffered_params small = pkbs(160, 80, 80);
  run_case(s.get(), "bf_default", &dflt, "");
  run_case(s.get(), "bf_small", &small, "");
  // Runs without an extension, which must select the same window as an extension with -1 in all
  // three fields. The dump test below runs this case with such an extension.
  run_case(s.get(), "bf_short", nullptr, "");
}

TEST(ParakeetStreamIndepTest, BufferedWindowsMatchTheReferenceThroughTheDumps) {
  struct BfCase {
    const char *kase;
    sonaro_parakeet_buffered_params p;
  };
  // Each entry pairs a case with the window it was recorded with. For bf_small, 160, 80 and 80 ms
  // are 2, 1 and 1 encoder frames, the smallest entry of each menu.
  for (const BfCase &c : {BfCase{"bf_default", pkbs(-1, -1, -1)}, BfCase{"bf_small", pkbs(160, 80, 80)},
                          BfCase{"bf_short", pkbs(-1, -1, -1)}}) {
    SCOPED_TRACE(c.kase);
    TempDir dumps;
    LogCapture log;
    Loaded l;
    load(l, Kind::Buffered);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_TRUE(s);
    {
      DumpSwitch on(dumps.path().string());
      run_case(s.get(), c.kase, &c.p, "dumps on");
    }
    const int n = static_cast<int>(values(std::string("ref.") + c.kase + ".n_chunks").at(0));
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("window " + std::to_string(i));
      const std::string pre = std::string("ref.") + c.kase + ".chunk." + std::to_string(i) + ".";
      const std::string got = "stream.chunk." + std::to_string(i) + ".";
      // The reference keeps the early stages for some windows only, so these comparisons depend on
      // the stored audio; the encoder output below is compared for every window. The limits widen
      // along the path, from 1e-6 for the samples to 1e-4 for the features and 1e-3 for the
      // encoder blocks, as rounding differences add up.
      if (fixture().count(pre + "audio_in")) {
        EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(dumps.path().string(), got + "audio_in"),
                                           fixture().at(pre + "audio_in")),
                  1e-6);
        EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(dumps.path().string(), got + "enc.mel.in"),
                                           fixture().at(pre + "mel")),
                  1e-4);
        EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(dumps.path().string(), got + "enc.block.0.out"),
                                           fixture().at(pre + "block0_out")),
                  1e-3);
      }
      // The window's encoder stages: the first block's, and the middle and last
      // block's output (both block 1 here, the last one being the encoder's output).
      for (const char *stage : {"enc.pre_encode.out", "enc.conv.pad_mask", "enc.block.0.ff1", "enc.block.0.attn",
                                "enc.block.0.conv", "enc.block.0.ff2", "enc.block.0.out", "enc.block.1.out"}) {
        EXPECT_TRUE(dumped(dumps.path(), got + stage)) << stage;
      }
      EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(dumps.path().string(), got + "enc.block.1.out"),
                                         fixture().at(pre + "enc_final")),
                1e-3);
      EXPECT_LT(parlivo::test::rel_error(parlivo::test::read_dump_f32(dumps.path().string(), got + "enc.final"),
                                         fixture().at(pre + "enc_final")),
                1e-3);
    }
    // One index past the last window must be absent, otherwise the stream ran a window that the
    // reference did not.
    EXPECT_FALSE(dumped(dumps.path(), "stream.chunk." + std::to_string(n) + ".enc.final"));
  }
}

TEST(ParakeetStreamIndepTest, KeepSpecialTokensKeepsEveryDecodedToken) {
  for (Kind kind : {Kind::CacheAware, Kind::Buffered}) {
    const std::string kase = kind == Kind::CacheAware ? "ca_default" : "bf_default";
    SCOPED_TRACE(kase);
    Loaded l;
    load(l, kind);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_TRUE(s);
    sonaro_run_params rp;
    sonaro_run_params_default(&rp);
    // Turns off the filtering of special tokens, so the session's tokens can be compared with the
    // reference's complete decoded list.
    rp.keep_special_tokens = 1;
    const std::vector<float> audio = values("audio");
    ASSERT_EQ(begin(s.get(), nullptr, &rp), 0);
    sonaro_status st = -1;
    feed(s.get(), audio.data(), static_cast<int>(audio.size()), &st);
    ASSERT_EQ(st, 0);
    finalize(s.get(), &st);
    ASSERT_EQ(st, 0);
    const std::vector<float> all = values("ref." + kase + ".all_tokens");
    // One feed of everything decodes the same frames as the scripted pieces only for the
    // buffered stream; the cache-aware whole-feed case has its own reference.
    const std::vector<float> want = kind == Kind::CacheAware ? values("ref.ca_whole.all_tokens") : all;
    // This list has two values per token, the id and the encoder frame, unlike the four of the
    // "tokens" entries.
    ASSERT_EQ(sonaro_n_tokens(s.get()), static_cast<int>(want.size() / 2));
    for (int i = 0; i < sonaro_n_tokens(s.get()); ++i) {
      sonaro_token t;
      sonaro_token_default(&t);
      ASSERT_EQ(sonaro_get_token(s.get(), i, &t), 0);
      EXPECT_EQ(t.id, static_cast<int>(want[i * 2])) << i;
      if (kind == Kind::CacheAware) {
        // An encoder frame lasts 80 ms, so a token at frame 3 starts at 240 ms. Start times are
        // checked for the cache-aware stream only; the buffered one is checked by id.
        EXPECT_EQ(t.t0_ms, std::llround(want[i * 2 + 1] * 80.0)) << i;
      }
    }
  }
}

// ------------------------------------------------------------------ edges

TEST(ParakeetStreamIndepTest, FinalizeWithoutAudio) {
  for (Kind kind : {Kind::CacheAware, Kind::Buffered}) {
    Loaded l;
    load(l, kind);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_TRUE(s);
    ASSERT_EQ(begin(s.get(), nullptr), 0);
    sonaro_status st = -1;
    // Nothing was fed, so there is no chunk to decode: the call must succeed with an empty text,
    // no tokens, timestamp kind 0 and all time counters at 0.
    Update u = finalize(s.get(), &st);
    EXPECT_EQ(st, 0);
    // The hook leaves its flag clear but moves the revision, and the stream function
    // reports a step whose revision moved as a change.
    EXPECT_EQ(u.changed, 1);
    EXPECT_EQ(u.revision, 1);
    EXPECT_EQ(u.received, 0);
    EXPECT_EQ(u.committed, 0);
    EXPECT_EQ(u.pending, 0);
    EXPECT_EQ(sonaro_n_tokens(s.get()), 0);
    EXPECT_EQ(sonaro_result_timestamp_kind(s.get()), 0);
    EXPECT_STREQ(sonaro_full_text(s.get()), "");
  }
}

TEST(ParakeetStreamIndepTest, FeedTooShortForTheFrontEnd) {
  Loaded l;
  load(l, Kind::CacheAware);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  ASSERT_EQ(begin(s.get(), nullptr), 0);
  const std::vector<float> audio = values("audio");
  sonaro_status st = -1;
  // 100 samples are 6.25 ms, less than one hop of 160. The feed succeeds without output, the
  // revision stays at 0 and the stream goes on waiting for more.
  Update u = feed(s.get(), audio.data(), 100, &st);  // one frame: too short
  EXPECT_EQ(st, 0);
  EXPECT_EQ(u.changed, 0);
  EXPECT_EQ(sonaro_stream_revision(s.get()), 0);
  EXPECT_EQ(sonaro_stream_get_state(s.get()), SONARO_STREAM_STREAMING);
  // The audio stays: the rest of the reference's first piece completes the first chunk
  // as one feed of 3000 samples would.
  u = feed(s.get(), audio.data() + 100, 2900, &st);
  EXPECT_EQ(st, 0);
  // The first chunk covers two encoder frames of 80 ms, hence 160. The received time counts both
  // feeds: 3000 samples at 16 per millisecond are 187.5, reported as 187.
  EXPECT_EQ(u.committed, 160);
  EXPECT_EQ(u.received, 187);
}

TEST(ParakeetStreamIndepTest, SecondStreamStartsAfresh) {
  for (Kind kind : {Kind::CacheAware, Kind::Buffered}) {
    Loaded l;
    load(l, kind);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_TRUE(s);
    const std::string kase = kind == Kind::CacheAware ? "ca_default" : "bf_default";
    run_case(s.get(), kase, nullptr, "first");
    // A stream dropped half-way, then the case again.
    ASSERT_EQ(begin(s.get(), nullptr), 0);
    // 9000 samples are 562.5 ms, enough to have decoded chunks and filled caches before the stream
    // is dropped.
    const std::vector<float> audio = values("audio");
    sonaro_status st = -1;
    feed(s.get(), audio.data(), 9000, &st);
    ASSERT_EQ(st, 0);
    sonaro_stream_reset(s.get());
    // The explicit reset lets the idle state be checked; begin would reset as well. The repeated
    // case then compares every update and token, so leftover audio, decoder state or revision
    // numbers would be noticed.
    EXPECT_EQ(sonaro_stream_get_state(s.get()), SONARO_STREAM_IDLE);
    run_case(s.get(), kase, nullptr, "after a reset");
  }
}

// Asks for a stop each time it is polled, so the first poll during the feed ends it.
bool always_abort(void *) { return true; }

TEST(ParakeetStreamIndepTest, AbortStopsAFeed) {
  for (Kind kind : {Kind::CacheAware, Kind::Buffered}) {
    Loaded l;
    load(l, kind);
    ASSERT_EQ(l.status, 0);
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_TRUE(s);
    ASSERT_EQ(begin(s.get(), nullptr), 0);
    // Installed after begin has succeeded, so the abort can strike only in the feed. That feed
    // must return 13, set the aborted flag and leave the stream failed, not idle.
    sonaro_set_abort_callback(s.get(), always_abort, nullptr);
    const std::vector<float> audio = values("audio");
    sonaro_status st = -1;
    feed(s.get(), audio.data(), 8000, &st);
    EXPECT_EQ(st, 13);
    EXPECT_TRUE(sonaro_was_aborted(s.get()));
    EXPECT_EQ(sonaro_stream_get_state(s.get()), SONARO_STREAM_FAILED);
  }
}

TEST(ParakeetStreamIndepTest, HeadsOtherThanRnntFailTheFirstChunk) {
  for (Kind kind : {Kind::CacheAware, Kind::Buffered}) {
    LogCapture log;
    Loaded l;
    ModelEdits e;
    // Loading and opening accept the CTC head. The refusal comes when the first chunk reaches the
    // decoder, so it is the feed that returns 2.
    e.ctc_head = true;
    load(l, kind, e);
    ASSERT_EQ(l.status, 0) << log.dump();
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_TRUE(s);
    ASSERT_EQ(begin(s.get(), nullptr), 0);
    const std::vector<float> audio = values("audio");
    sonaro_status st = -1;
    feed(s.get(), audio.data(), 8000, &st);
    EXPECT_EQ(st, 2);
    EXPECT_EQ(sonaro_stream_get_state(s.get()), SONARO_STREAM_FAILED);
    // The failing status stays readable after the call, alongside the failed state.
    EXPECT_EQ(sonaro_stream_last_status(s.get()), 2);
    EXPECT_TRUE(log.has_line(
        3, "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not RNN-T"))
        << log.dump();
    // A failed stream takes no more audio. The exact code is left open here, as any status other
    // than 0 will do.
    feed(s.get(), audio.data(), 100, &st);
    EXPECT_NE(st, 0);
  }
}

TEST(ParakeetStreamIndepTest, PromptLanguageOfTheStream) {
  Loaded l;
  ModelEdits e;
  // Adds the prompt adapter with its two languages, "en-US" and "ro-RO". Its weights are made up
  // by the model writer and have no reference output, so this test checks statuses and log lines
  // and not the decoded text.
  e.prompt = true;
  load(l, Kind::CacheAware, e);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  const std::vector<float> audio = values("audio");
  {
    // A language the prompt dictionary lacks is refused before any audio is taken.
    LogCapture log;
    sonaro_run_params rp;
    sonaro_run_params_default(&rp);
    rp.language = "de";
    EXPECT_EQ(begin(s.get(), nullptr, &rp), 10);
    EXPECT_TRUE(log.has_line(3, "parakeet stream: language \"de\" not in prompt dictionary")) << log.dump();
  }
  // A null language must open as well as a listed one; a run need not name a language even though
  // the model has a prompt dictionary.
  for (const char *lang : {"ro-RO", static_cast<const char *>(nullptr)}) {
    LogCapture log;
    sonaro_run_params rp;
    sonaro_run_params_default(&rp);
    rp.language = lang;
    ASSERT_EQ(begin(s.get(), nullptr, &rp), 0) << log.dump();
    sonaro_status st = -1;
    feed(s.get(), audio.data(), 8000, &st);
    EXPECT_EQ(st, 0) << log.dump();
    finalize(s.get(), &st);
    EXPECT_EQ(st, 0) << log.dump();
  }
}

TEST(ParakeetStreamIndepTest, CacheAwareStreamsNeedFixedFeaturesAndACausalConvolution) {
  struct Case {
    const char *what;
    ModelEdits edits;
    std::string line;
  };
  // Each case changes one property of a model that otherwise streams, so the expected line can be
  // traced to that property. The file still loads with status 0, and the refusal comes from begin
  // with status 2.
  std::vector<Case> cases(2);
  cases[0].what = "per-feature statistics";
  cases[0].edits.str["stt.frontend.normalize"] = "per_feature";
  cases[0].line =
      "parakeet: cache-aware streaming needs fixed features (frontend normalize \"none\"); per-feature statistics "
      "would depend on how the audio is fed";
  cases[1].what = "symmetric convolution";
  // write_model normally sets 2 and 0, which is causal for the kernel of 3. Without both keys the
  // model no longer declares a causal convolution.
  cases[1].edits.drop_keys = {"stt.parakeet.encoder.conv_context_left", "stt.parakeet.encoder.conv_context_right"};
  cases[1].line =
      "parakeet: cache-aware streaming needs a causal convolution (conv_context_left = conv_kernel - 1, "
      "conv_context_right = 0)";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Loaded l;
    load(l, Kind::CacheAware, c.edits);
    ASSERT_EQ(l.status, 0) << log.dump();
    SessionPtr s = parlivo::test::open_session(l.model.get());
    ASSERT_TRUE(s);
    EXPECT_EQ(begin(s.get(), nullptr), 2);
    EXPECT_TRUE(log.has_line(3, c.line)) << log.dump();
  }
}

TEST(ParakeetStreamIndepTest, DiarizeWithoutDiarizerStreamsQuietly) {
  LogCapture log;
  Loaded l;
  load(l, Kind::CacheAware);
  ASSERT_EQ(l.status, 0);
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  sonaro_run_params rp;
  sonaro_run_params_default(&rp);
  // The model has no embedded diarizer, yet asking for one must neither fail the stream nor log
  // the "not yet supported" notice.
  rp.diarize = 2;
  ASSERT_EQ(begin(s.get(), nullptr, &rp), 0);
  EXPECT_EQ(log.count("is not yet supported on the streaming API"), 0u) << log.dump();
}

TEST(ParakeetStreamIndepTest, LeftContextZeroStreamsWithoutAKeyCache) {
  LogCapture log;
  Loaded l;
  ModelEdits e;
  // Both the model's own left context and its menu are set to 0, so that they agree. The array is
  // one pair, left 0 and right 1, which makes it the default that a null extension selects.
  e.i32["stt.parakeet.encoder.att_context_left"] = 0;
  e.i32_arrays["stt.parakeet.encoder.att_context_size_choices"] = {0, 1};
  load(l, Kind::CacheAware, e);
  ASSERT_EQ(l.status, 0) << log.dump();
  SessionPtr s = parlivo::test::open_session(l.model.get());
  ASSERT_TRUE(s);
  run_case(s.get(), "ca_noleft", nullptr, "");
  // With no left context there are no earlier frames to keep, and an empty cache must not lead to
  // a message from the cache setup. The case run above checks that the tokens are still right.
  EXPECT_EQ(log.count("init_caches"), 0u) << log.dump();
}

}  // namespace
