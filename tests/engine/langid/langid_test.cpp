// Language identification and diarization entry points over the scripted models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// Runs language identification through the public C functions on a scripted model, whose logits,
// status and exceptions a test sets through script(). SetUp loads that model and a speech model,
// which serves to check refusals for the wrong role, and opens a session. A test calls run() and
// then reads the outcome with result() and entry(). The Diarize fixture further down follows the
// same pattern with a block of speaker probabilities. In both, the scripted architectures are
// members, so they exist before SetUp loads a model.
class Langid : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = load_scripted(dir_.path(), "scripted_langid");
    speech_ = load_scripted(dir_.path(), "scripted_speech");
    ASSERT_NE(model_, nullptr);
    ASSERT_NE(speech_, nullptr);
    ASSERT_EQ(sonaro_langid_session_init(model_, nullptr, &session_), SONARO_OK);
  }
  // The session goes first because it was opened on the model.
  void TearDown() override {
    sonaro_langid_session_free(session_);
    sonaro_model_free(model_);
    sonaro_model_free(speech_);
  }
  // An empty list is passed as a null pointer. A count of zero or more overrides the list's real
  // size, which lets a test send a pointer and a count that disagree. The audio is silence, and
  // the buffer keeps at least one sample so that its pointer is valid even for n = 0.
  sonaro_status run(std::vector<const char *> allowed, int n = 16000, int count = -1) {
    sonaro_langid_params p;
    sonaro_langid_params_default(&p);
    p.allowed = allowed.empty() ? nullptr : allowed.data();
    p.n_allowed = count >= 0 ? count : static_cast<int32_t>(allowed.size());
    pcm_.resize(static_cast<size_t>(std::max(n, 1)), 0.0f);
    return sonaro_langid_run(session_, pcm_.data(), n, &p);
  }
  // Rank 0 is the most probable label. A rank past the end also returns OK, with a zeroed record,
  // so the check in here does not catch it.
  sonaro_langid_entry entry(int rank) {
    sonaro_langid_entry e;
    sonaro_langid_entry_default(&e);
    EXPECT_EQ(sonaro_langid_get_entry(session_, rank, &e), SONARO_OK);
    return e;
  }
  sonaro_langid_result result() {
    sonaro_langid_result r;
    sonaro_langid_result_default(&r);
    EXPECT_EQ(sonaro_langid_get_result(session_, &r), SONARO_OK);
    return r;
  }

  TempDir dir_;
  LogCapture log_;
  ScriptedArchs archs_;
  std::vector<float> pcm_;
  sonaro_model *model_ = nullptr;
  sonaro_model *speech_ = nullptr;
  sonaro_langid_session *session_ = nullptr;
};

TEST_F(Langid, InfoAndLabels) {
  // The record is given 32 bytes but the library fills 24, and the rest must stay as it was.
  // Reading by byte offset instead of by field name fixes the binary layout that callers depend
  // on.
  GuardedRecord info(32);
  ASSERT_EQ(sonaro_langid_get_info(model_, info.as<sonaro_langid_info>()), SONARO_OK);
  EXPECT_EQ(info.read<int32_t>(8), 16000);
  EXPECT_EQ(info.read<int32_t>(12), 4);
  EXPECT_EQ(info.read<int32_t>(16), 500);
  EXPECT_EQ(info.read<int32_t>(20), 30000);
  EXPECT_TRUE(info.untouched(24, 32));
  // One byte less than the 24 that the library fills.
  GuardedRecord small(23);
  EXPECT_EQ(sonaro_langid_get_info(model_, small.as<sonaro_langid_info>()), SONARO_ERR_STRUCT_SIZE);
  EXPECT_EQ(sonaro_langid_get_info(speech_, info.as<sonaro_langid_info>()), SONARO_ERR_ROLE);
  EXPECT_EQ(sonaro_langid_get_info(nullptr, info.as<sonaro_langid_info>()), SONARO_ERR_INVALID_ARGUMENT);

  EXPECT_EQ(sonaro_langid_label_index(model_, "ro"), 1);
  // A label can be found by more than one code: "ro" and "rum" lead to the same index. Case
  // matters, as the next check shows.
  EXPECT_EQ(sonaro_langid_label_index(model_, "rum"), 1);
  EXPECT_EQ(sonaro_langid_label_index(model_, "RO"), -1);
  EXPECT_EQ(sonaro_langid_label_index(model_, nullptr), -1);
  EXPECT_EQ(sonaro_langid_label_index(speech_, "ro"), -1);
  EXPECT_STREQ(sonaro_langid_label_code(model_, 3), "fr");
  EXPECT_STREQ(sonaro_langid_label_name(model_, 1), "Romanian");
  // The four labels have indexes 0 to 3, so these are the nearest values outside on either side.
  for (int32_t bad : {-1, 4}) {
    EXPECT_EQ(sonaro_langid_label_code(model_, bad), nullptr);
    EXPECT_EQ(sonaro_langid_label_name(model_, bad), nullptr);
  }
  EXPECT_EQ(sonaro_langid_label_code(speech_, 0), nullptr);
}

TEST_F(Langid, ArgumentChecksInTheirOrder) {
  EXPECT_EQ(sonaro_langid_run(session_, nullptr, 16000, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  std::vector<float> pcm(16000, 0.0f);
  EXPECT_EQ(sonaro_langid_run(session_, pcm.data(), 0, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_langid_run(nullptr, pcm.data(), 16000, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  // One non-finite sample anywhere is enough to refuse the audio. It is put back to zero below so
  // that the next refusal can come only from the params size.
  pcm[9] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(sonaro_langid_run(session_, pcm.data(), 16000, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  pcm[9] = 0.0f;
  sonaro_langid_params p;
  sonaro_langid_params_default(&p);
  p.struct_size = 19;
  EXPECT_EQ(sonaro_langid_run(session_, pcm.data(), 16000, &p), SONARO_ERR_STRUCT_SIZE);

  ASSERT_EQ(run({"en", "ro"}), SONARO_OK);
  // This good run is the single call that reaches the model before the refusals, which is what the
  // call count and the saved result are compared with.
  const sonaro_langid_result before = result();
  EXPECT_EQ(run({"en"}, 16000, 0), SONARO_ERR_INVALID_ARGUMENT);  // a list with count 0
  EXPECT_EQ(run({}, 16000, 3), SONARO_ERR_INVALID_ARGUMENT);      // no list, count 3
  EXPECT_EQ(run({"en", nullptr, "xx"}), SONARO_ERR_INVALID_ARGUMENT);  // null before unknown
  // 100 samples would be too short as well, so the returned code shows which check comes first.
  EXPECT_EQ(run({"en", "xx"}, 100), SONARO_ERR_UNSUPPORTED_LANGUAGE);  // the list before the length
  EXPECT_TRUE(log_.contains("sonaro_langid_run: unknown language 'xx'"));
  // The minimum is 500 ms, and at 16 samples per millisecond that is 8000 samples. 7999 fails and
  // 8000 passes below.
  EXPECT_EQ(run({"en"}, 7999), SONARO_ERR_AUDIO_TOO_SHORT);
  // None of these touched the previous result or reached the model.
  EXPECT_EQ(script().langid_calls, 1);
  EXPECT_EQ(result().n_entries, before.n_entries);
  EXPECT_EQ(run({"en"}, 8000), SONARO_OK);
  // Audio that is too long is cut, not refused: the model sees 30 s x 16000 = 480000 of the
  // million samples.
  EXPECT_EQ(run({"en"}, 1000000), SONARO_OK);
  EXPECT_EQ(script().langid_samples_seen, 480000);
}

TEST_F(Langid, ProbabilitiesAmongTheAllowedAndTheShare) {
  // Logits 1, 2, 0.5, 0.5 for en, ro, de, fr.
  ASSERT_EQ(run({}), SONARO_OK);
  sonaro_langid_result r = result();
  EXPECT_EQ(r.n_entries, 4u);
  EXPECT_EQ(r.allowed_share, 1.0f);
  // This is the softmax sum over all four labels, about 13.405. It gives ro 7.389 / 13.405 =
  // 0.551.
  const double z = std::exp(1.0) + std::exp(2.0) + 2 * std::exp(0.5);
  EXPECT_EQ(entry(0).label, 1);
  EXPECT_STREQ(entry(0).code, "ro");
  EXPECT_STREQ(entry(0).name, "Romanian");
  EXPECT_NEAR(entry(0).probability, std::exp(2.0) / z, 1e-6);
  EXPECT_FLOAT_EQ(entry(0).logit, 2.0f);
  // Equal probabilities keep label order.
  EXPECT_EQ(entry(2).label, 2);
  EXPECT_EQ(entry(3).label, 3);
  EXPECT_EQ(entry(2).probability, entry(3).probability);

  // Every label named: the same numbers, share exactly 1.
  const float full0 = entry(0).probability;
  // The list is in reverse label order, and ro must still come first: the order of the list has no
  // effect on the ranking.
  ASSERT_EQ(run({"fr", "de", "ro", "en"}), SONARO_OK);
  EXPECT_EQ(result().allowed_share, 1.0f);
  EXPECT_EQ(entry(0).probability, full0);

  ASSERT_EQ(run({"en", "eng"}), SONARO_OK);  // a label named twice counts once
  r = result();
  EXPECT_EQ(r.n_entries, 1u);
  EXPECT_EQ(entry(0).probability, 1.0f);
  // The share is the allowed labels' part of the full softmax: 2.718 / 13.405 = 0.203 for en
  // alone, although its probability among the allowed is 1.
  EXPECT_NEAR(r.allowed_share, std::exp(1.0) / z, 1e-6);

  ASSERT_EQ(run({"en", "ro"}), SONARO_OK);
  r = result();
  // Probabilities are renormalized over the allowed labels, so ro rises from 0.551 to 7.389 /
  // 10.107 = 0.731, while the share of en and ro together is 0.754.
  EXPECT_NEAR(entry(0).probability, std::exp(2.0) / (std::exp(1.0) + std::exp(2.0)), 1e-6);
  EXPECT_NEAR(entry(0).probability + entry(1).probability, 1.0, 1e-6);
  EXPECT_NEAR(r.allowed_share, (std::exp(1.0) + std::exp(2.0)) / z, 1e-6);
}

TEST_F(Langid, EntryAndResultRecords) {
  ASSERT_EQ(run({"en", "ro"}), SONARO_OK);
  GuardedRecord e(48);
  ASSERT_EQ(sonaro_langid_get_entry(session_, 2, e.as<sonaro_langid_entry>()), SONARO_OK);  // rank = count
  // Zeroing starts at byte 8, after the size field, and ends at byte 40, where the known record
  // ends.
  EXPECT_TRUE(e.zero(8, 40));
  EXPECT_TRUE(e.untouched(40, 48));
  GuardedRecord small(39);
  EXPECT_EQ(sonaro_langid_get_entry(session_, 0, small.as<sonaro_langid_entry>()), SONARO_ERR_STRUCT_SIZE);
  EXPECT_EQ(sonaro_langid_get_entry(session_, 0, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  GuardedRecord zero_session(40);
  // A null session reads like one without entries, whereas a null output is an error.
  EXPECT_EQ(sonaro_langid_get_entry(nullptr, 0, zero_session.as<sonaro_langid_entry>()), SONARO_OK);
  EXPECT_TRUE(zero_session.zero(8, 40));
  GuardedRecord r(24);
  ASSERT_EQ(sonaro_langid_get_result(session_, r.as<sonaro_langid_result>()), SONARO_OK);
  EXPECT_EQ(r.read<uint32_t>(8), 2u);
  EXPECT_TRUE(r.untouched(16, 24));
  GuardedRecord rs(15);
  EXPECT_EQ(sonaro_langid_get_result(session_, rs.as<sonaro_langid_result>()), SONARO_ERR_STRUCT_SIZE);
  sonaro_timings t;
  sonaro_timings_default(&t);
  ASSERT_EQ(sonaro_langid_get_timings(session_, &t), SONARO_OK);
  EXPECT_FLOAT_EQ(t.load_ms, 2.5f);
  EXPECT_FLOAT_EQ(t.encode_ms, 4.0f);
}

TEST_F(Langid, BadLogitsAndFailuresOfTheModel) {
  script().logits = {1.0f, 2.0f};
  EXPECT_EQ(run({}), SONARO_ERR_BACKEND);
  EXPECT_TRUE(log_.contains("sonaro_langid_run: 2 logits for 4 labels"));
  // The graph context must be released when a run fails, not just when it succeeds.
  EXPECT_EQ(session_->graph_ctx, nullptr);
  script().logits = {1.0f, NAN, 0.0f, 0.0f};
  EXPECT_EQ(run({}), SONARO_ERR_BACKEND);
  EXPECT_TRUE(log_.contains("sonaro_langid_run: non-finite logit"));
  // The logits are made valid again so that the next failure can come only from the scripted
  // status, which is handed on unchanged.
  script().logits = {1.0f, 2.0f, 0.5f, 0.5f};
  script().langid_status = SONARO_ERR_AUDIO_TOO_LONG;
  EXPECT_EQ(run({}), SONARO_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(result().n_entries, 0u);
  script().langid_status = SONARO_OK;
  // Exceptions must not leave the C function. Running out of memory keeps its own status, and the
  // other two become a backend error.
  const std::pair<Throw, sonaro_status> throws[] = {{Throw::kOutOfMemory, SONARO_ERR_OUT_OF_MEMORY},
                                                    {Throw::kRuntimeError, SONARO_ERR_BACKEND},
                                                    {Throw::kOther, SONARO_ERR_BACKEND}};
  for (auto [what, status] : throws) {
    // Without clearing, messages from earlier failures would break the count of exactly one below.
    log_.clear();
    script().langid_throw = what;
    EXPECT_EQ(run({}), status);
    EXPECT_EQ(log_.count("sonaro_langid_run: "), 1u) << log_.dump();
    EXPECT_EQ(session_->graph_ctx, nullptr);
  }
}

class Diarize : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = load_scripted(dir_.path(), "scripted_diarize");
    ASSERT_NE(model_, nullptr);
    ASSERT_EQ(sonaro_diarize_session_init(model_, nullptr, &session_), SONARO_OK);
    // 80 ms frames, given in seconds.
    script().block = {{0.2f, 0.9f, 0.7f, 0.9f, 0.9f, 0.1f, 0.5f, 0.6f, 0.6f, 0.8f}, 5, 2, 0.08};
  }
  void TearDown() override {
    sonaro_diarize_session_free(session_);
    sonaro_model_free(model_);
  }
  sonaro_status run(const sonaro_diarize_params *p = nullptr) {
    return sonaro_diarize_run(session_, pcm_.data(), static_cast<int32_t>(pcm_.size()), p);
  }

  TempDir dir_;
  LogCapture log_;
  ScriptedArchs archs_;
  // Parentheses are needed: braces would make a vector of the two values 1600 and 0. The audio
  // lasts 100 ms, yet segments reach 400 ms, because times come from the scripted frames and not
  // from the sample count.
  std::vector<float> pcm_ = std::vector<float>(1600, 0.0f);
  sonaro_model *model_ = nullptr;
  sonaro_diarize_session *session_ = nullptr;
};

TEST_F(Diarize, SegmentsInMillisecondsFromFramesInSeconds) {
  ASSERT_EQ(run(), SONARO_OK);
  // 0.5 does not count as speech and 0.6 does. Speaker one is active in frames 1-2 and 4, speaker
  // two in frames 0-1 and 3-4, which makes four segments.
  ASSERT_EQ(sonaro_diarize_n_segments(session_), 4);
  GuardedRecord rec(32);
  ASSERT_EQ(sonaro_diarize_get_segment(session_, 1, rec.as<sonaro_speaker_segment>()), SONARO_OK);
  // Segments are grouped by speaker, then by time, so index 1 is speaker one's second stretch:
  // frame 4, from 4 x 80 = 320 to 400 ms. Speaker numbers start at 1.
  EXPECT_EQ(rec.read<int64_t>(8), 320);
  EXPECT_EQ(rec.read<int64_t>(16), 400);
  EXPECT_EQ(rec.read<int32_t>(24), 1);
  // NaN is not equal to itself, so this needs isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(rec.read<float>(28)));
  EXPECT_TRUE(rec.guard_intact());
  GuardedRecord out_of_range(40);
  // Index 4 equals the count. As with language entries, the call succeeds and gives a zeroed
  // record.
  ASSERT_EQ(sonaro_diarize_get_segment(session_, 4, out_of_range.as<sonaro_speaker_segment>()), SONARO_OK);
  EXPECT_TRUE(out_of_range.zero(8, 32));
  EXPECT_TRUE(out_of_range.untouched(32, 40));
  GuardedRecord small(31);
  EXPECT_EQ(sonaro_diarize_get_segment(session_, 0, small.as<sonaro_speaker_segment>()), SONARO_ERR_STRUCT_SIZE);
  EXPECT_EQ(sonaro_diarize_get_segment(session_, 0, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_diarize_n_segments(nullptr), 0);
  EXPECT_EQ(session_->graph_ctx, nullptr);

  GuardedRecord info(24);
  ASSERT_EQ(sonaro_diarize_get_info(model_, info.as<sonaro_diarize_info>()), SONARO_OK);
  EXPECT_EQ(info.read<int32_t>(8), 16000);
  EXPECT_EQ(info.read<int32_t>(12), 4);
  EXPECT_TRUE(info.untouched(16, 24));
  GuardedRecord small_info(15);
  EXPECT_EQ(sonaro_diarize_get_info(model_, small_info.as<sonaro_diarize_info>()), SONARO_ERR_STRUCT_SIZE);
}

TEST_F(Diarize, ExtensionsAndRefusalsLeaveThePreviousSegments) {
  ASSERT_EQ(run(), SONARO_OK);
  sonaro_diarize_params p;
  sonaro_diarize_params_default(&p);
  sonaro_sortformer_params ext{};
  ext.header = {24, SONARO_EXT_TAG_SORTFORMER, 0};
  p.ext = &ext;
  EXPECT_EQ(run(&p), SONARO_ERR_INVALID_ARGUMENT);  // the model accepts no tag
  // The same extension gets past the tag check from here on, so the next refusal is about its
  // size.
  script().accepted_tags = {SONARO_EXT_TAG_SORTFORMER};
  ext.header.struct_size = 15;
  EXPECT_EQ(run(&p), SONARO_ERR_STRUCT_SIZE);
  // With tag and size both good, the model's own check runs and its status is returned as it is.
  ext.header.struct_size = 24;
  script().diarize_check_status = SONARO_ERR_UNSUPPORTED_VARIANT;
  EXPECT_EQ(run(&p), SONARO_ERR_UNSUPPORTED_VARIANT);
  // The scripted check would still refuse, so getting the size error shows that the params size is
  // tested before the model is asked.
  p.struct_size = 15;
  EXPECT_EQ(run(&p), SONARO_ERR_STRUCT_SIZE);
  std::vector<float> bad(10, 0.0f);
  bad[3] = NAN;
  EXPECT_EQ(sonaro_diarize_run(session_, bad.data(), 10, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_diarize_run(session_, bad.data(), 0, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_diarize_n_segments(session_), 4);
  EXPECT_EQ(script().diarize_calls, 1);
  script().diarize_check_status = SONARO_OK;
  // 16 bytes is the smallest size accepted here, one more than the 15 refused above.
  p.struct_size = 16;
  EXPECT_EQ(run(&p), SONARO_OK);
  EXPECT_EQ(script().diarize_calls, 2);
}

TEST_F(Diarize, FailuresOfTheModel) {
  script().diarize_status = SONARO_ERR_AUDIO_TOO_LONG;
  EXPECT_EQ(run(), SONARO_ERR_AUDIO_TOO_LONG);
  // No run in this test has succeeded yet, so there are no segments to report.
  EXPECT_EQ(sonaro_diarize_n_segments(session_), 0);
  script().diarize_status = SONARO_OK;
  // A block that does not hold frames x speakers values is refused, never read past.
  script().block.frames = 50;
  EXPECT_EQ(run(), SONARO_ERR_BACKEND);
  EXPECT_TRUE(log_.contains("sonaro_diarize_run: 10 probabilities for 50 frames of 2 speakers"));
  // The block is valid again, so the error that follows comes from the exception.
  script().block.frames = 5;
  script().diarize_throw = Throw::kOutOfMemory;
  EXPECT_EQ(run(), SONARO_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(log_.contains("sonaro_diarize_run: out of memory"));
  EXPECT_EQ(session_->graph_ctx, nullptr);
}

}  // namespace
