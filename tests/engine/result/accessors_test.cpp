// The result accessors against records of every size, before and after runs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/arch_ops.h"
#include "core/handles.h"
#include "sonaro.h"
#include "support/guard_bytes.h"
#include "support/log_capture.h"
#include "support/scripted_arch.h"
#include "support/temp_dir.h"

namespace {

using namespace parlivo::test;

// Gives each test its own loaded model and session. The directory, log capture and scripted
// architectures are members, so they exist before SetUp and outlive the frees in TearDown.
class Accessors : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = load_scripted(dir_.path(), "scripted_speech");
    ASSERT_NE(model_, nullptr);
    ASSERT_EQ(sonaro_session_init(model_, nullptr, &session_), SONARO_OK);
  }
  // Frees the session before the model it was made from. GoogleTest also calls this after a failed
  // SetUp, when the pointers can still be null.
  void TearDown() override {
    sonaro_session_free(session_);
    sonaro_model_free(model_);
  }
  sonaro_status run() { return sonaro_run(session_, pcm_.data(), 160, nullptr); }

  TempDir dir_;
  LogCapture log_;
  ScriptedArchs archs_;
  // Written with parentheses because braces would make a list of two values instead of 160 zeros.
  std::vector<float> pcm_ = std::vector<float>(160, 0.0f);
  sonaro_model *model_ = nullptr;
  sonaro_session *session_ = nullptr;
};

TEST_F(Accessors, BeforeAnyRunEverythingIsEmpty) {
  // A session that has not run and a null session have to give the same answers, so one loop
  // checks both.
  for (const sonaro_session *s : {static_cast<const sonaro_session *>(session_), static_cast<const sonaro_session *>(nullptr)}) {
    EXPECT_STREQ(sonaro_full_text(s), "");
    EXPECT_STREQ(sonaro_raw_text(s), "");
    EXPECT_STREQ(sonaro_detected_language(s), "");
    EXPECT_EQ(sonaro_result_timestamp_kind(s), 0);
    EXPECT_EQ(sonaro_n_segments(s) + sonaro_n_words(s) + sonaro_n_tokens(s) + sonaro_n_speaker_segments(s), 0);
    EXPECT_EQ(sonaro_batch_n_results(s), 0);
    EXPECT_EQ(sonaro_batch_status(s, 0), SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(sonaro_batch_full_text(s, 0), "");
    EXPECT_FALSE(sonaro_was_aborted(s));
    EXPECT_FALSE(sonaro_was_truncated(s));
  }
  // A result left in the lists without the result flag is not shown.
  session_->text = "stale";
  EXPECT_STREQ(sonaro_full_text(session_), "");
}

// One record getter: (session, utterance or -1 for the single form, index, record).
struct Getter {
  const char *name;
  // min is the smallest struct_size the getter accepts, full the number of bytes it can fill.
  // Anything between the two is written in part.
  uint64_t min, full;
  // Takes the record as void * so that one test loop can drive four record types.
  std::function<sonaro_status(const sonaro_session *, int, int, void *)> get;
};

// A negative utterance number selects the single-run function, any other the batch function. The
// segment is the one record with min below full, because its speaker field came after the first 48
// bytes.
const Getter kGetters[] = {
    {"segment", 48, 56,
     [](const sonaro_session *s, int u, int i, void *r) {
       auto *rec = static_cast<sonaro_segment *>(r);
       return u < 0 ? sonaro_get_segment(s, i, rec) : sonaro_batch_get_segment(s, u, i, rec);
     }},
    {"word", 48, 48,
     [](const sonaro_session *s, int u, int i, void *r) {
       auto *rec = static_cast<sonaro_word *>(r);
       return u < 0 ? sonaro_get_word(s, i, rec) : sonaro_batch_get_word(s, u, i, rec);
     }},
    {"token", 48, 48,
     [](const sonaro_session *s, int u, int i, void *r) {
       auto *rec = static_cast<sonaro_token *>(r);
       return u < 0 ? sonaro_get_token(s, i, rec) : sonaro_batch_get_token(s, u, i, rec);
     }},
    {"speaker segment", 32, 32,
     [](const sonaro_session *s, int u, int i, void *r) {
       auto *rec = static_cast<sonaro_speaker_segment *>(r);
       return u < 0 ? sonaro_get_speaker_segment(s, i, rec) : sonaro_batch_get_speaker_segment(s, u, i, rec);
     }},
};

TEST_F(Accessors, RecordsOfEverySizeAreWrittenUpToTheirSize) {
  ASSERT_EQ(run(), SONARO_OK);
  for (const Getter &g : kGetters) {
    for (int u : {-1, 0}) {
      SCOPED_TRACE(std::string(g.name) + (u < 0 ? " single" : " batch"));
      EXPECT_EQ(g.get(session_, u, 0, nullptr), SONARO_ERR_INVALID_ARGUMENT);
      // For the segment this gives 0, 47, 48, 52, 56 and 80: too small twice, the minimum, a size
      // that ends between the two limits, the full record, and one larger than the library knows.
      for (uint64_t size : {uint64_t{0}, g.min - 1, g.min, g.min + 4, g.full, g.full + 24}) {
        SCOPED_TRACE(size);
        GuardedRecord rec(size);
        const sonaro_status st = g.get(session_, u, 0, rec.data());
        EXPECT_TRUE(rec.struct_size_kept());
        EXPECT_TRUE(rec.guard_intact());
        // A refused record must come back as it was, apart from nothing: neither struct_size nor
        // the bytes behind it change.
        if (size < g.min) {
          EXPECT_EQ(st, SONARO_ERR_STRUCT_SIZE);
          EXPECT_TRUE(rec.untouched(8, static_cast<size_t>(size)));
          continue;
        }
        EXPECT_EQ(st, SONARO_OK);
        // The smaller of both sizes bounds the write. A segment record of 80 bytes is filled up to
        // 56 and bytes 56 to 79 stay as the caller left them.
        const size_t written = static_cast<size_t>(std::min(size, g.full));
        EXPECT_FALSE(rec.untouched(8, written));
        EXPECT_TRUE(rec.untouched(written, static_cast<size_t>(size)));
        // An index out of range (either side) gives zeros and status 0.
        for (int index : {-1, 99}) {
          // A fresh record for each index, so zeros found here were written by this call and are
          // not left from another.
          GuardedRecord empty(size);
          EXPECT_EQ(g.get(session_, u, index, empty.data()), SONARO_OK);
          EXPECT_TRUE(empty.zero(8, written));
          EXPECT_TRUE(empty.struct_size_kept() && empty.guard_intact());
        }
      }
    }
  }
}

TEST_F(Accessors, FieldsComeFromTheResult) {
  ASSERT_EQ(run(), SONARO_OK);
  EXPECT_STREQ(sonaro_full_text(session_), "hello world");
  EXPECT_STREQ(sonaro_raw_text(session_), "raw:hello world");
  EXPECT_STREQ(sonaro_detected_language(session_), "en");
  EXPECT_EQ(sonaro_result_timestamp_kind(session_), SONARO_TIMESTAMPS_TOKEN);
  EXPECT_EQ(sonaro_n_segments(session_), 1);
  EXPECT_EQ(sonaro_n_words(session_), 2);
  EXPECT_EQ(sonaro_n_tokens(session_), 2);
  EXPECT_EQ(sonaro_n_speaker_segments(session_), 1);

  sonaro_segment seg;
  // The record is uninitialised until this call, and the getter needs a valid struct_size in it to
  // accept it.
  sonaro_segment_default(&seg);
  ASSERT_EQ(sonaro_get_segment(session_, 0, &seg), SONARO_OK);
  EXPECT_EQ(seg.t1_ms, 200);
  EXPECT_EQ(seg.n_words, 2);
  EXPECT_EQ(seg.n_tokens, 2);
  EXPECT_STREQ(seg.text, "hello world");
  EXPECT_EQ(seg.speaker_id, 3);
  // A version-1 segment record ends before the speaker.
  GuardedRecord v1(48);
  ASSERT_EQ(sonaro_get_segment(session_, 0, v1.as<sonaro_segment>()), SONARO_OK);
  // Compares addresses, not characters: both records point to the same string. The pointer
  // occupies bytes 40 to 47 and so just fits the 48-byte record.
  EXPECT_EQ(v1.read<const char *>(40), seg.text);
  EXPECT_TRUE(v1.guard_intact());

  sonaro_word w;
  sonaro_word_default(&w);
  ASSERT_EQ(sonaro_get_word(session_, 1, &w), SONARO_OK);
  EXPECT_STREQ(w.text, "w1");
  EXPECT_EQ(w.t0_ms, 100);
  EXPECT_EQ(w.t1_ms, 190);
  // Words and tokens refer to each other: word 1 starts at token 1 and has one token, and token 1
  // below names word 1. The token text keeps its leading space, the word text does not.
  EXPECT_EQ(w.first_token, 1);
  EXPECT_EQ(w.n_tokens, 1);
  sonaro_token t;
  sonaro_token_default(&t);
  ASSERT_EQ(sonaro_get_token(session_, 1, &t), SONARO_OK);
  EXPECT_EQ(t.id, 101);
  EXPECT_FLOAT_EQ(t.score, 0.5f);
  EXPECT_STREQ(t.text, " w1");
  EXPECT_EQ(t.word_index, 1);
  sonaro_speaker_segment sp;
  sonaro_speaker_segment_default(&sp);
  ASSERT_EQ(sonaro_get_speaker_segment(session_, 0, &sp), SONARO_OK);
  EXPECT_EQ(sp.speaker_id, 1);
  EXPECT_EQ(sp.t1_ms, 200);
  EXPECT_FLOAT_EQ(sp.score, 0.25f);
}

TEST_F(Accessors, TimingsAndTheirPrinter) {
  // One byte short of the 24 the record needs: 8 for struct_size and four floats of 4 bytes each.
  GuardedRecord small(23);
  EXPECT_EQ(sonaro_get_timings(session_, small.as<sonaro_timings>()), SONARO_ERR_STRUCT_SIZE);
  EXPECT_TRUE(small.untouched(8, 23));
  sonaro_timings t;
  sonaro_timings_default(&t);
  EXPECT_EQ(sonaro_get_timings(nullptr, &t), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_get_timings(session_, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  // No result is needed.
  ASSERT_EQ(sonaro_get_timings(session_, &t), SONARO_OK);
  EXPECT_FLOAT_EQ(t.load_ms, 1.5f);
  EXPECT_FLOAT_EQ(t.decode_ms, 0.0f);
  ASSERT_EQ(run(), SONARO_OK);
  // Larger than the known record, so bytes 24 to 39 must stay untouched. The offsets 12, 16 and 20
  // read below are the mel, encode and decode times.
  GuardedRecord big(40);
  ASSERT_EQ(sonaro_get_timings(session_, big.as<sonaro_timings>()), SONARO_OK);
  EXPECT_TRUE(big.untouched(24, 40));
  EXPECT_FLOAT_EQ(big.read<float>(12), 1.0f);
  EXPECT_FLOAT_EQ(big.read<float>(16), 2.0f);
  EXPECT_FLOAT_EQ(big.read<float>(20), 3.0f);
  sonaro_print_timings(session_);
  const auto lines = log_.matching("timings: load=1.50 ms  mel=1.00 ms  encode=2.00 ms  decode=3.00 ms");
  ASSERT_EQ(lines.size(), 1u) << log_.dump();
  EXPECT_EQ(lines[0].level, SONARO_LOG_INFO);
  // The two null calls have no result to check; they just have to return.
  sonaro_print_timings(nullptr);
  sonaro_reset_timings(nullptr);
  sonaro_reset_timings(session_);
  // The reset clears the three run stages. The load time stays, as it does not belong to a run.
  ASSERT_EQ(sonaro_get_timings(session_, &t), SONARO_OK);
  EXPECT_EQ(t.mel_ms + t.encode_ms + t.decode_ms, 0.0f);
  EXPECT_FLOAT_EQ(t.load_ms, 1.5f);
}

TEST_F(Accessors, BatchAccessorsPresentASingleRunAsUtteranceZero) {
  ASSERT_EQ(run(), SONARO_OK);
  EXPECT_EQ(sonaro_batch_n_results(session_), 1);
  EXPECT_EQ(sonaro_batch_status(session_, 0), SONARO_OK);
  // The index is checked at both ends, 1 being just past the single utterance.
  EXPECT_EQ(sonaro_batch_status(session_, 1), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_batch_status(session_, -1), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(sonaro_batch_full_text(session_, 0), "hello world");
  EXPECT_STREQ(sonaro_batch_raw_text(session_, 0), "raw:hello world");
  EXPECT_STREQ(sonaro_batch_detected_language(session_, 0), "en");
  EXPECT_EQ(sonaro_batch_result_timestamp_kind(session_, 0), SONARO_TIMESTAMPS_TOKEN);
  EXPECT_EQ(sonaro_batch_n_words(session_, 0), 2);
  // Out of range, texts are empty and counts are 0, while the status and timing functions report
  // an error instead.
  EXPECT_STREQ(sonaro_batch_full_text(session_, 1), "");
  EXPECT_EQ(sonaro_batch_n_tokens(session_, 1), 0);
  sonaro_timings t;
  sonaro_timings_default(&t);
  EXPECT_EQ(sonaro_batch_get_timings(session_, 1, &t), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_batch_get_timings(session_, 0, &t), SONARO_OK);
  EXPECT_FLOAT_EQ(t.encode_ms, 2.0f);
}

TEST_F(Accessors, BatchTimingsIgnoreTheResultFlag) {
  const float *lists[] = {pcm_.data(), pcm_.data()};
  const int n[] = {160, 160};
  script().speech = {SpeechOutcome{SONARO_ERR_BACKEND, false}};
  // The batch call itself succeeds although utterance 1 fails; that failure is found in the status
  // of the utterance.
  ASSERT_EQ(sonaro_run_batch(session_, lists, n, 2, nullptr), SONARO_OK);
  EXPECT_EQ(sonaro_batch_n_results(session_), 2);
  EXPECT_EQ(sonaro_batch_status(session_, 1), SONARO_ERR_BACKEND);
  EXPECT_STREQ(sonaro_batch_full_text(session_, 1), "");
  sonaro_timings t;
  sonaro_timings_default(&t);
  // An utterance without result still has its own entry (here without times).
  EXPECT_EQ(sonaro_batch_get_timings(session_, 1, &t), SONARO_OK);
  EXPECT_EQ(sonaro_batch_get_timings(session_, 2, &t), SONARO_ERR_INVALID_ARGUMENT);
  GuardedRecord small(20);
  EXPECT_EQ(sonaro_batch_get_timings(session_, 0, small.as<sonaro_timings>()), SONARO_ERR_STRUCT_SIZE);
}

TEST_F(Accessors, WhisperDecodeInfoOnlyForWhisper) {
  // An entry is put into the session by hand, so the calls below have something to hide while the
  // architecture is not whisper.
  sonaro_whisper_decode_info info{};
  info.struct_size = 48;
  info.t0_ms = 30000;
  info.fallbacks = 2;
  session_->whisper_decode.push_back(info);
  EXPECT_EQ(sonaro_get_whisper_decode_count(session_), 0);
  EXPECT_EQ(sonaro_get_whisper_decode_count(nullptr), 0);
  GuardedRecord rec(64);
  // For another architecture the getter succeeds and writes zeros, the same answer as for an index
  // out of range.
  ASSERT_EQ(sonaro_get_whisper_decode_info(session_, 0, rec.as<sonaro_whisper_decode_info>()), SONARO_OK);
  EXPECT_TRUE(rec.zero(8, 48));
  EXPECT_TRUE(rec.untouched(48, 64));
  GuardedRecord small(47);
  EXPECT_EQ(sonaro_get_whisper_decode_info(session_, 0, small.as<sonaro_whisper_decode_info>()),
            SONARO_ERR_STRUCT_SIZE);
  EXPECT_EQ(sonaro_get_whisper_decode_info(session_, 0, nullptr), SONARO_ERR_INVALID_ARGUMENT);

  // The getters go by the architecture name, so a copy of the operations with another name is
  // enough to switch them. The saved pointer has to be put back before the copy leaves scope,
  // because TearDown still uses the model.
  const sonaro::ArchOps *saved = model_->arch;
  sonaro::ArchOps whisper = *saved;
  whisper.name = "whisper";
  model_->arch = &whisper;
  EXPECT_EQ(sonaro_get_whisper_decode_count(session_), 1);
  ASSERT_EQ(sonaro_get_whisper_decode_info(session_, 0, rec.as<sonaro_whisper_decode_info>()), SONARO_OK);
  EXPECT_EQ(rec.read<int64_t>(8), 30000);
  EXPECT_EQ(rec.read<int32_t>(44), 2);
  // The caller's struct_size of 64 survives; the 48 stored in the session's own entry is not
  // copied over it.
  EXPECT_EQ(rec.read<uint64_t>(0), 64u);
  EXPECT_TRUE(rec.untouched(48, 64));
  // Index 1 is past the single entry, so the values just read from this same record are
  // overwritten with zeros.
  ASSERT_EQ(sonaro_get_whisper_decode_info(session_, 1, rec.as<sonaro_whisper_decode_info>()), SONARO_OK);
  EXPECT_TRUE(rec.zero(8, 48));
  model_->arch = saved;
}

}  // namespace
