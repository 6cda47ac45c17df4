// Streaming entry points over the scripted streaming recognisers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/handles.h"
#include "sonaro.h"
#include "support/guard_bytes.h"
#include "support/log_capture.h"
#include "support/scripted_arch.h"
#include "support/temp_dir.h"

namespace {

using namespace parlivo::test;

// Only the text is set here. The other fields of the step keep their defaults, so a test that
// needs tokens, a status or a thrown exception sets them on the returned step before putting it in
// the script.
StreamStep text_step(std::string text) {
  StreamStep s;
  s.text = std::move(text);
  return s;
}

// Holds one loaded model and one session for each test. The session is made from the model, so it
// is freed first, both in TearDown and when open() replaces the pair. The helpers return the
// status instead of asserting on it, so the same call serves the accepted and the refused cases.
class Streams : public ::testing::Test {
 protected:
  // SetUp has already opened the default architecture, so a test that calls this again swaps in
  // another one, or loads the model anew after changing the script's feature bits. An ASSERT that
  // fails in here returns from this helper only, not from the test body that called it.
  void open(const char *arch = "scripted_stream") {
    if (session_ != nullptr) sonaro_session_free(session_);
    if (model_ != nullptr) sonaro_model_free(model_);
    model_ = load_scripted(dir_.path(), arch);
    ASSERT_NE(model_, nullptr);
    ASSERT_EQ(sonaro_session_init(model_, nullptr, &session_), SONARO_OK);
  }
  void SetUp() override { open(); }
  void TearDown() override {
    sonaro_session_free(session_);
    sonaro_model_free(model_);
  }
  // Each call starts from the default stream record and changes just the two fields, so a status
  // other than OK comes from the preset, the window, the run parameters or the state of the
  // session. Tests that need an extension or a bad struct size build their own record instead.
  sonaro_status begin(int32_t preset = 0, int32_t window = 0, const sonaro_run_params *p = nullptr) {
    sonaro_stream_params sp;
    sonaro_stream_params_default(&sp);
    sp.latency_preset = preset;
    sp.stability_window = window;
    return sonaro_stream_begin(session_, p, &sp);
  }
  // The samples are all zero, because the text comes from the script and not from the audio. The
  // buffer holds at least one sample even for n = 0, so feed(0) passes a real pointer and tests
  // the count alone; the null pointer has its own check in the misuse test.
  sonaro_status feed(int n = 160, sonaro_stream_update *u = nullptr) {
    pcm_.assign(static_cast<size_t>(std::max(n, 1)), 0.0f);
    return sonaro_stream_feed(session_, pcm_.data(), n, u);
  }
  // EXPECT is used because an ASSERT can't be placed in a function that returns a value. The
  // record holds plain pointers to the text, and the tests read them before making another call on
  // the session.
  sonaro_stream_transcript transcript() {
    sonaro_stream_transcript t;
    sonaro_stream_transcript_default(&t);
    EXPECT_EQ(sonaro_stream_get_transcript(session_, &t), SONARO_OK);
    return t;
  }
  // Copied into a string, so the value can be kept and compared after later feeds.
  std::string committed() { return std::string(transcript().committed); }
  std::string tentative() { return std::string(transcript().tentative); }

  TempDir dir_;
  LogCapture log_;
  ScriptedArchs archs_;
  std::vector<float> pcm_;
  sonaro_model *model_ = nullptr;
  sonaro_session *session_ = nullptr;
};

// Works through refused calls in each state: idle, streaming, then finalized. A refused call must
// neither reach the hook nor move the state, which the hook counters and the state checks after
// each group confirm.
TEST_F(Streams, MisuseGivesItsStatusAndLeavesTheState) {
  EXPECT_EQ(feed(), SONARO_ERR_INVALID_ARGUMENT);  // before any begin
  EXPECT_EQ(sonaro_stream_finalize(session_, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_stream_begin(nullptr, nullptr, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  sonaro_run_params rp;
  sonaro_run_params_default(&rp);
  rp.struct_size = 67;
  EXPECT_EQ(sonaro_stream_begin(session_, &rp, nullptr), SONARO_ERR_STRUCT_SIZE);
  sonaro_stream_params sp;
  sonaro_stream_params_default(&sp);
  sp.struct_size = 15;
  EXPECT_EQ(sonaro_stream_begin(session_, nullptr, &sp), SONARO_ERR_STRUCT_SIZE);
  // Presets 0, 1 and 2 are accepted in other tests, so 3 and -1 lie just outside the two ends of
  // the range.
  EXPECT_EQ(begin(3), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(begin(-1), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(begin(0, 33), SONARO_ERR_INVALID_ARGUMENT);
  // Filled again to undo the bad struct size set above, which would otherwise be refused before
  // the task is looked at.
  sonaro_run_params_default(&rp);
  rp.task = SONARO_TASK_TRANSLATE;
  EXPECT_EQ(begin(0, 0, &rp), SONARO_ERR_UNSUPPORTED_TASK);
  rp.task = 7;  // the option check comes first
  EXPECT_EQ(begin(0, 0, &rp), SONARO_ERR_INVALID_ARGUMENT);
  sonaro_run_params_default(&rp);
  rp.transcript_prefix = "So";
  script().features = 0;
  EXPECT_EQ(begin(0, 0, &rp), SONARO_ERR_INVALID_ARGUMENT);  // refused by the option check already
  sonaro_stream_params_default(&sp);
  sonaro_ext_header ext{16, SONARO_EXT_TAG_PARAKEET_STREAM, 0};
  sp.ext = &ext;
  EXPECT_EQ(sonaro_stream_begin(session_, nullptr, &sp), SONARO_ERR_INVALID_ARGUMENT);
  // Once the architecture accepts the tag, only the size is left to refuse: 8 is less than the 16
  // bytes the header was given above. The same header with its right size was refused just before
  // because of its tag.
  script().accepted_tags = {SONARO_EXT_TAG_PARAKEET_STREAM};
  ext.struct_size = 8;
  EXPECT_EQ(sonaro_stream_begin(session_, nullptr, &sp), SONARO_ERR_STRUCT_SIZE);
  // The architecture's own check can refuse a begin too. Its status is passed on unchanged and the
  // stream stays idle, unlike a failure of the begin hook itself, which leaves the stream failed.
  stream_script().check_status = SONARO_ERR_UNSUPPORTED_VARIANT;
  EXPECT_EQ(begin(), SONARO_ERR_UNSUPPORTED_VARIANT);
  stream_script().check_status = SONARO_OK;
  EXPECT_EQ(stream_script().begins, 0);
  EXPECT_EQ(sonaro_stream_get_state(session_), SONARO_STREAM_IDLE);

  ASSERT_EQ(begin(), SONARO_OK);
  EXPECT_EQ(begin(), SONARO_ERR_INVALID_ARGUMENT);  // already open
  sonaro_stream_update small;
  sonaro_stream_update_default(&small);
  // One byte under 40, the smallest update record that the record size test below gets filled.
  small.struct_size = 39;
  EXPECT_EQ(feed(160, &small), SONARO_ERR_STRUCT_SIZE);
  EXPECT_EQ(feed(0), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_stream_feed(session_, nullptr, 10, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  pcm_.assign(10, 0.0f);
  // Only index 4 is not finite. The three-sample run further down therefore sees nothing but
  // zeros, and its refusal comes from the open stream and not from the samples.
  pcm_[4] = INFINITY;
  EXPECT_EQ(sonaro_stream_feed(session_, pcm_.data(), 10, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(stream_script().feeds_seen, 0);
  // A run while the stream is open is refused.
  EXPECT_EQ(sonaro_run(session_, pcm_.data(), 3, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_stream_get_state(session_), SONARO_STREAM_STREAMING);

  // Finalize closes the stream to more audio and to a second finalize. Both are refused as misuse,
  // so the state stays finalized and does not become failed.
  ASSERT_EQ(sonaro_stream_finalize(session_, nullptr), SONARO_OK);
  EXPECT_EQ(sonaro_stream_finalize(session_, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(feed(), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_stream_get_state(session_), SONARO_STREAM_FINALIZED);
  // After finalize a run is accepted and the state becomes idle.
  pcm_.assign(10, 0.0f);
  EXPECT_EQ(sonaro_run(session_, pcm_.data(), 10, nullptr), SONARO_OK);
  EXPECT_EQ(sonaro_stream_get_state(session_), SONARO_STREAM_IDLE);
}

TEST_F(Streams, AModelWithoutStreamingGivesNotImplemented) {
  open("scripted_speech");
  EXPECT_EQ(begin(), SONARO_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(sonaro_stream_get_state(session_), SONARO_STREAM_IDLE);
}

TEST_F(Streams, ATranscriptPrefixIsRefusedWithItsMessage) {
  // The feature bit is set before the model is loaded again, so the option check lets the prefix
  // through and the refusal comes from the streaming rule. Both refusals give the same status, so
  // only the log message tells them apart.
  script().features = uint64_t{1} << SONARO_FEATURE_TRANSCRIPT_PREFIX;
  open();
  sonaro_run_params rp;
  sonaro_run_params_default(&rp);
  rp.transcript_prefix = "So";
  EXPECT_EQ(begin(0, 0, &rp), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.contains("sonaro_stream_begin: a transcript prefix is not accepted for streaming"));
  rp.transcript_prefix = "";
  EXPECT_EQ(begin(0, 0, &rp), SONARO_OK);
}

TEST_F(Streams, BeginHandsTheHookTheSessionsOwnCopies) {
  script().features = uint64_t{1} << SONARO_FEATURE_VOCABULARY;
  open();
  sonaro_run_params rp;
  sonaro_run_params_default(&rp);
  // Kept in a named string so its address is known. The hook must see equal text at a different
  // address, which shows that it was given a copy and not the caller's pointer.
  std::string language = "ro";
  const char *terms[] = {"alpha", "", "beta"};
  rp.language = language.c_str();
  rp.vocabulary = terms;
  rp.n_vocabulary = 3;
  static const sonaro_ext_header ext{16, SONARO_EXT_TAG_PARAKEET_STREAM, 0};
  script().accepted_tags = {SONARO_EXT_TAG_PARAKEET_STREAM};
  sonaro_stream_params sp;
  sonaro_stream_params_default(&sp);
  sp.ext = &ext;
  sp.latency_preset = 2;
  ASSERT_EQ(sonaro_stream_begin(session_, &rp, &sp), SONARO_OK);
  const StreamScript &st = stream_script();
  EXPECT_EQ(st.begin_language, "ro");
  EXPECT_NE(st.begin_params.language, language.c_str());
  // Three terms go in and two reach the hook, in their first order.
  EXPECT_EQ(st.begin_vocabulary, (std::vector<std::string>{"alpha", "beta"}));
  // The extension was passed in the stream record, so the run parameters that the hook sees carry
  // none.
  EXPECT_EQ(st.begin_params.ext, nullptr);
  EXPECT_EQ(st.begin_params.transcript_prefix, nullptr);
  EXPECT_EQ(st.begin_preset, 2);
  // A 20-byte stream record carries the preset but not the window.
  sonaro_stream_reset(session_);
  sp.ext = nullptr;
  sp.struct_size = 20;
  sp.latency_preset = 1;
  // A window of 33 is refused when the record is large enough to carry it, as the misuse test
  // shows. Here begin succeeds and the session's window is 0, so the field beyond the 20 bytes was
  // not read.
  sp.stability_window = 33;
  EXPECT_EQ(sonaro_stream_begin(session_, nullptr, &sp), SONARO_OK);
  EXPECT_EQ(session_->latency_preset, 1);
  EXPECT_EQ(session_->stability_window, 0);
}

TEST_F(Streams, PiecesOfEverySizeFromOneSample) {
  ASSERT_EQ(begin(), SONARO_OK);
  std::vector<int> sizes;
  // Gives 1, 3, 7, 15, 31 and 63; the next value, 127, ends the loop.
  for (int n = 1; n <= 64; n = n * 2 + 1) sizes.push_back(n);
  sizes.push_back(16000);
  for (int n : sizes) ASSERT_EQ(feed(n), SONARO_OK) << n;
  // The hook gets the pieces exactly as they were fed: nothing is joined, split or held back until
  // enough samples have come in.
  EXPECT_EQ(stream_script().piece_sizes, sizes);
  EXPECT_EQ(sonaro_stream_get_state(session_), SONARO_STREAM_STREAMING);
}

TEST_F(Streams, UpdateRecordsOfEachVersion) {
  stream_script().feeds = {text_step("hi")};
  ASSERT_EQ(begin(0, 1), SONARO_OK);
  for (uint64_t size : {uint64_t{40}, uint64_t{41}, uint64_t{44}, uint64_t{48}, uint64_t{56}}) {
    SCOPED_TRACE(size);
    // Reset takes the revision back to 0 and drops the text, so every pass sees the same first
    // change and expects revision 1, whatever the size of the record.
    sonaro_stream_reset(session_);
    ASSERT_EQ(begin(0, 1), SONARO_OK);
    GuardedRecord u(size);
    ASSERT_EQ(feed(160, u.as<sonaro_stream_update>()), SONARO_OK);
    EXPECT_EQ(u.read<uint8_t>(8), 1);   // changed
    EXPECT_EQ(u.read<uint8_t>(9), 0);   // not final
    EXPECT_EQ(u.read<int32_t>(12), 1);  // revision
    EXPECT_EQ(u.read<int64_t>(16), 1);  // received by the hook
    EXPECT_TRUE(u.struct_size_kept() && u.guard_intact());
    // Fields are written only as far as the caller's record reaches. A 40-byte record ends before
    // the committed flag at offset 40, and a 41-byte one ends before the tentative flag at 41. At
    // 44 bytes, the padding from 42 up to 44 must be zero; at 56 it is zero from 42 up to 48, and
    // the bytes from 48 on keep what the caller had there.
    if (size == 40) continue;
    EXPECT_EQ(u.read<uint8_t>(40), 1);  // committed changed (window 1)
    if (size == 41) continue;
    EXPECT_EQ(u.read<uint8_t>(41), 0);  // tentative stayed empty
    EXPECT_TRUE(u.zero(42, std::min<size_t>(48, size)));
    EXPECT_TRUE(u.untouched(48, size));
  }
  GuardedRecord t(63);
  EXPECT_EQ(sonaro_stream_get_transcript(session_, t.as<sonaro_stream_transcript>()), SONARO_ERR_STRUCT_SIZE);
  EXPECT_EQ(sonaro_stream_get_transcript(session_, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  GuardedRecord full(72);
  ASSERT_EQ(sonaro_stream_get_transcript(session_, full.as<sonaro_stream_transcript>()), SONARO_OK);
  // The text left by the last pass is "hi", two bytes long.
  EXPECT_EQ(full.read<uint64_t>(16), 2u);
  EXPECT_TRUE(full.untouched(64, 72));
}

TEST_F(Streams, RevisionsMoveOnlyWhenTheTranscriptChanges) {
  // The revision after each feed runs 1, 1, 2, 3: a new text, the same text, the same text with a
  // change reported by the hook, then a new text. The steps are altered while the stream is open,
  // which works because each one is read only when its feed arrives.
  stream_script().feeds = {text_step("a"), text_step("a"), text_step("a"), text_step("ab")};
  ASSERT_EQ(begin(0, 1), SONARO_OK);
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  ASSERT_EQ(feed(160, &u), SONARO_OK);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.revision, 1);
  ASSERT_EQ(feed(160, &u), SONARO_OK);  // nothing changed
  EXPECT_EQ(u.changed, 0);
  EXPECT_EQ(sonaro_stream_revision(session_), 1);
  // The hook reports a change of its own: one revision more.
  stream_script().feeds[2].report_changed = true;
  ASSERT_EQ(feed(160, &u), SONARO_OK);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.revision, 2);
  // A change the hook also counted moves the revision once.
  stream_script().feeds[3].bump_revision = true;
  ASSERT_EQ(feed(160, &u), SONARO_OK);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.revision, 3);
  // Without an update record the revision still moves.
  stream_script().feeds.push_back(text_step("abc"));
  ASSERT_EQ(feed(160, nullptr), SONARO_OK);
  EXPECT_EQ(sonaro_stream_revision(session_), 4);
  ASSERT_EQ(sonaro_stream_finalize(session_, &u), SONARO_OK);
  EXPECT_EQ(u.final, 1);
}

// The committed text after each feed of these texts, with a stability window.
struct HistoryCase {
  // How many of the latest texts must agree before their common beginning is committed. With 0 the
  // default applies, which acts as three: after "ab", "abc", "abcd" the committed text is "ab",
  // and a second "abcd" moves it on to "abc".
  int32_t window;
  // The three lists run in step: entry i of the other two is what must be seen after feeding text
  // i.
  std::vector<std::string> texts;
  std::vector<std::string> committed;
  std::vector<std::string> tentative;
};

TEST_F(Streams, TheHistorySettlesTheCommittedText) {
  // With window 2, "hello wor" alone commits nothing. "hello world" then agrees with it on "hello
  // wor", which is committed and leaves "ld" tentative. In the diverging case "the cat" settles 7
  // bytes, so the tentative part of "a cat sat" is what follows its first 7 bytes, "at". In the
  // last case the two texts share four bytes, but the fourth is the first half of a two-byte UTF-8
  // character, so the commitment stops at three.
  const HistoryCase cases[] = {
      {2, {"hello wor", "hello world", "hello world", "hello world, you"},
       {"", "hello wor", "hello world", "hello world"}, {"hello wor", "ld", "", ", you"}},
      {0, {"ab", "abc", "abcd", "abcd"}, {"", "", "ab", "abc"}, {"ab", "abc", "cd", "d"}},
      {1, {"one", "one two", "one two"}, {"one", "one two", "one two"}, {"", "", ""}},
      // A later text that no longer begins with the committed part: nothing is taken
      // back, the tentative text starts at the settled length, and commitment waits.
      {1, {"the cat", "a cat sat", "the cat sat"}, {"the cat", "the cat", "the cat sat"}, {"", "at", ""}},
      // Two hypotheses that differ inside a character agree only before it.
      {2, {"caf\xC3\xA9", "caf\xC3\xA8"}, {"", "caf"}, {"caf\xC3\xA9", "\xC3\xA8"}},
  };
  for (const HistoryCase &c : cases) {
    SCOPED_TRACE(c.window);
    // The cases share one session and one script. The old stream is dropped and the script's
    // position is set back to 0, so the first feed of each case plays its own first text.
    sonaro_stream_reset(session_);
    stream_script().feeds.clear();
    for (const auto &t : c.texts) stream_script().feeds.push_back(text_step(t));
    stream_script().feeds_seen = 0;
    ASSERT_EQ(begin(0, c.window), SONARO_OK);
    std::string before;
    for (size_t i = 0; i < c.texts.size(); ++i) {
      SCOPED_TRACE(c.texts[i]);
      ASSERT_EQ(feed(), SONARO_OK);
      const std::string now = committed();
      EXPECT_EQ(now, c.committed[i]);
      EXPECT_EQ(tentative(), c.tentative[i]);
      // Compares the start of the new text with all of the previous one. This fails both when the
      // committed text gets shorter and when a byte already committed changes.
      EXPECT_EQ(now.compare(0, before.size(), before), 0) << "the committed text shrank";
      before = now;
    }
  }
}

TEST_F(Streams, FinalizeCommitsTheWholeText) {
  stream_script().feeds = {text_step("hello"), text_step("hello there")};
  ASSERT_EQ(begin(), SONARO_OK);
  ASSERT_EQ(feed(), SONARO_OK);
  ASSERT_EQ(feed(), SONARO_OK);
  // Two texts are fewer than the three that the default window needs, so nothing has settled
  // before finalize.
  EXPECT_EQ(committed(), "");
  ASSERT_EQ(sonaro_stream_finalize(session_, nullptr), SONARO_OK);
  const sonaro_stream_transcript t = transcript();
  EXPECT_STREQ(t.committed, "hello there");
  EXPECT_STREQ(t.tentative, "");
  EXPECT_EQ(t.stable_prefix_len, 11u);
  EXPECT_STREQ(t.text, "hello there");
}

TEST_F(Streams, LatencyPresetOneHoldsEverythingBack) {
  // This step would commit at once under another preset: window 1 settles each text as it comes,
  // and the hook also reports two committed tokens and two words. Preset 1 must hold back both the
  // text and the counts until finalize.
  StreamStep step = text_step("steady text");
  step.committed_tokens = 2;
  step.committed_words = 2;
  stream_script().feeds = {step};
  ASSERT_EQ(begin(1, 1), SONARO_OK);
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(feed(160, &u), SONARO_OK);
    EXPECT_EQ(committed(), "");
    EXPECT_EQ(tentative(), "steady text");
    EXPECT_EQ(sonaro_stream_n_committed_tokens(session_), 0);
    EXPECT_EQ(sonaro_stream_n_committed_words(session_), 0);
    EXPECT_EQ(u.committed_ms, 0);
  }
  ASSERT_EQ(sonaro_stream_finalize(session_, nullptr), SONARO_OK);
  EXPECT_EQ(committed(), "steady text");
}

TEST_F(Streams, AnArchitectureThatCommitsTokensItself) {
  open("parakeet");
  // The committed text follows the tokens here and not the agreement between texts. One committed
  // token gives "hello" after the first feed, when the default window would still settle nothing.
  StreamStep one = text_step("hello wor");
  one.tokens = {" hello", " wor"};
  one.committed_tokens = 1;
  StreamStep two = text_step("hello world");
  two.tokens = {" hello", " world"};
  two.committed_tokens = 2;
  // Has no tokens and commits none. The 11 bytes already settled stay, and the rest of the new
  // text, " again", is tentative.
  StreamStep none = text_step("hello world again");
  stream_script().feeds = {one, two, none};
  ASSERT_EQ(begin(), SONARO_OK);
  ASSERT_EQ(feed(), SONARO_OK);
  EXPECT_EQ(committed(), "hello");  // the leading space the text lacks is left out
  EXPECT_EQ(tentative(), " wor");
  ASSERT_EQ(feed(), SONARO_OK);
  EXPECT_EQ(committed(), "hello world");
  ASSERT_EQ(feed(), SONARO_OK);  // nothing committed by the architecture: nothing settles
  EXPECT_EQ(committed(), "hello world");
  EXPECT_EQ(tentative(), " again");
}

// A failing status from the hook is returned as it is, and a thrown exception is turned into a
// status. In both cases the stream becomes failed and the status stays readable through
// sonaro_stream_last_status.
TEST_F(Streams, HookFailuresFailTheStream) {
  StreamStep bad;
  bad.status = SONARO_ERR_AUDIO_TOO_LONG;
  stream_script().feeds = {text_step("x"), bad};
  ASSERT_EQ(begin(), SONARO_OK);
  ASSERT_EQ(feed(), SONARO_OK);
  EXPECT_EQ(feed(), SONARO_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(sonaro_stream_get_state(session_), SONARO_STREAM_FAILED);
  EXPECT_EQ(sonaro_stream_last_status(session_), SONARO_ERR_AUDIO_TOO_LONG);
  // Refused because of the failed state, so the caller gets the misuse status here and not the
  // hook's earlier one.
  EXPECT_EQ(feed(), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(transcript().text, "x");  // readable until the next begin, reset or run

  const std::pair<Throw, sonaro_status> throws[] = {{Throw::kOutOfMemory, SONARO_ERR_OUT_OF_MEMORY},
                                                    {Throw::kRuntimeError, SONARO_ERR_BACKEND}};
  for (auto [what, status] : throws) {
    // Cleared on each pass, so the message looked for below can't be one left by the pass before.
    log_.clear();
    stream_script().feeds = {StreamStep{}};
    stream_script().feeds[0].thrown = what;
    stream_script().feeds_seen = 0;
    ASSERT_EQ(begin(), SONARO_OK);  // a failed stream may begin again
    EXPECT_EQ(feed(), status);
    EXPECT_EQ(sonaro_stream_last_status(session_), status);
    EXPECT_TRUE(log_.contains("sonaro_stream_feed: ")) << log_.dump();
  }
  // From here the begin hook itself fails. By then the call has passed the argument checks, so the
  // stream ends up failed and not idle.
  stream_script().begin_status = SONARO_ERR_UNSUPPORTED_LANGUAGE;
  EXPECT_EQ(begin(), SONARO_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_EQ(sonaro_stream_get_state(session_), SONARO_STREAM_FAILED);
  stream_script().begin_status = SONARO_OK;
  stream_script().begin_throw = Throw::kOther;
  EXPECT_EQ(begin(), SONARO_ERR_BACKEND);
  EXPECT_TRUE(log_.contains("sonaro_stream_begin: caught unknown backend exception"));
  // Has to be put back, or the begin below would throw as well and finalize would never be
  // reached.
  stream_script().begin_throw = Throw::kNone;

  ASSERT_EQ(begin(), SONARO_OK);
  stream_script().finalize.status = SONARO_ERR_BACKEND;
  sonaro_stream_update u;
  sonaro_stream_update_default(&u);
  EXPECT_EQ(sonaro_stream_finalize(session_, &u), SONARO_ERR_BACKEND);
  EXPECT_EQ(u.final, 1);  // set whatever the hook returns
  EXPECT_EQ(sonaro_stream_get_state(session_), SONARO_STREAM_FAILED);
}

// Covers reset from a streaming and from a failed stream. It must clear the text, the committed
// part and the revision, and call the architecture's reset hook.
TEST_F(Streams, ResetReturnsToIdleFromAnyState) {
  stream_script().feeds = {text_step("words")};
  ASSERT_EQ(begin(0, 1), SONARO_OK);
  ASSERT_EQ(feed(), SONARO_OK);
  sonaro_stream_reset(session_);  // mid-stream
  EXPECT_EQ(sonaro_stream_get_state(session_), SONARO_STREAM_IDLE);
  EXPECT_STREQ(transcript().text, "");
  EXPECT_STREQ(transcript().committed, "");
  EXPECT_EQ(sonaro_stream_revision(session_), 0);
  EXPECT_EQ(stream_script().resets, 1);
  EXPECT_EQ(feed(), SONARO_ERR_INVALID_ARGUMENT);

  stream_script().feeds[0].status = SONARO_ERR_BACKEND;
  ASSERT_EQ(begin(), SONARO_OK);
  EXPECT_EQ(feed(), SONARO_ERR_BACKEND);
  // The exception must not get out of reset or stop it half way: it is logged, and the stream
  // still becomes idle.
  stream_script().reset_throw = Throw::kRuntimeError;
  sonaro_stream_reset(session_);  // a failed stream, and a hook that throws
  EXPECT_EQ(sonaro_stream_get_state(session_), SONARO_STREAM_IDLE);
  EXPECT_TRUE(log_.contains("sonaro_stream_reset: caught backend exception during teardown: scripted failure"))
      << log_.dump();
  // With a null session, reset does nothing and the three getters return 0.
  sonaro_stream_reset(nullptr);
  EXPECT_EQ(sonaro_stream_get_state(nullptr), 0);
  EXPECT_EQ(sonaro_stream_revision(nullptr), 0);
  EXPECT_EQ(sonaro_stream_last_status(nullptr), 0);
}

}  // namespace
