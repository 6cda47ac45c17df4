// The parallel loop, the encode driver, padding and masks, and speaker segments.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/handles.h"
#include "run/batch_drivers.h"
#include "run/parallel_for.h"

namespace {

TEST(ParallelFor, WorkersFollowTheRequestTheProcessorsAndTheItems) {
  struct Case {
    int n, threads, processors, workers;
  };
  // In these cases the processor count decides only when the request is zero or negative: 10 items
  // with -2 threads on 6 processors get 6 workers, while a request for 3 stays at 3 on 16. The
  // item count then caps the result, and zero or negative items need no worker at all.
  const Case cases[] = {
      {5, 8, 16, 5},  // never more workers than items
      {1, 8, 16, 1},  {10, 3, 16, 3}, {10, 0, 4, 4},  // 0 threads: the processors available
      {10, -2, 6, 6}, {10, 0, 0, 1},                  // no processor count known: the caller alone
      {0, 4, 4, 0},   {-3, 4, 4, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sonaro::parallel_for_workers(c.n, c.threads, c.processors), c.workers)
        << c.n << " " << c.threads << " " << c.processors;
}

TEST(ParallelFor, EveryItemRunsOnceAndOneWorkerStartsNoThread) {
  for (int workers : {1, 2, 5}) {
    std::mutex m;
    // A multiset, because a plain set would hide an item that ran twice.
    std::multiset<int> seen;
    std::set<std::thread::id> threads;
    EXPECT_TRUE(sonaro::parallel_for_on(23, workers, [&](int i) {
      // Bodies can run at the same time on several threads, and the standard containers need a
      // lock for that.
      std::lock_guard<std::mutex> lock(m);
      seen.insert(i);
      threads.insert(std::this_thread::get_id());
      return true;
    }));
    EXPECT_EQ(seen.size(), 23u);
    for (int i = 0; i < 23; ++i) EXPECT_EQ(seen.count(i), 1u);
    // The number of threads is checked for one worker alone. With more, a fast worker may take all
    // the items, so the count is not fixed.
    if (workers == 1) {
      EXPECT_EQ(threads.size(), 1u);
      EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
    }
  }
  // n = 1 with many threads: the calling thread only.
  std::thread::id who;
  EXPECT_TRUE(sonaro::parallel_for_all(1, 8, [&](int) {
    who = std::this_thread::get_id();
    return true;
  }));
  EXPECT_EQ(who, std::this_thread::get_id());
  // With no items the body is not called, so its exception does not show, and the loop counts as
  // successful.
  EXPECT_TRUE(sonaro::parallel_for_all(0, 8, [](int) -> bool { throw std::runtime_error("never"); }));
}

TEST(ParallelFor, AFalseAnswerFailsTheLoopButEveryItemRuns) {
  for (int workers : {1, 3}) {
    // Atomic because the workers count at the same time. All 10 items are counted, which shows
    // that the false answer for item 2 stops nothing.
    std::atomic<int> ran{0};
    EXPECT_FALSE(sonaro::parallel_for_on(10, workers, [&](int i) {
      ++ran;
      return i != 2;
    }));
    EXPECT_EQ(ran.load(), 10);
  }
}

TEST(ParallelFor, AnExceptionReachesTheCallerAfterTheOthersFinish) {
  std::atomic<int> ran{0};
  try {
    sonaro::parallel_for_on(40, 2, [&](int i) {
      // Throws before the counter is raised, so 40 items give a count of 39.
      if (i == 4) throw std::runtime_error("item 4");
      ++ran;
      return true;
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "item 4");
  }
  // The worker that threw stopped; the other took every item left.
  EXPECT_EQ(ran.load(), 39);
  // One worker: propagates directly, no further items.
  ran = 0;
  EXPECT_THROW(sonaro::parallel_for_on(10, 1,
                                       [&](int i) {
                                         if (i == 4) throw std::runtime_error("direct");
                                         ++ran;
                                         return true;
                                       }),
               std::runtime_error);
  // A single worker goes through the items in order: 0 to 3 are counted, 4 throws and 5 to 9 are
  // not reached.
  EXPECT_EQ(ran.load(), 4);
}

TEST(SpeakerSegments, RunsAboveOneHalfBecomeSegments) {
  // Two speakers, frame-major; speaker 1's column is the one from the examples.
  const float probs[] = {0.2f, 0.9f, 0.7f, 0.9f, 0.9f, 0.1f, 0.5f, 0.6f, 0.6f, 0.8f};
  std::vector<sonaro::SpeakerSegment> out;
  sonaro::speaker_probs_to_segments(probs, 5, 2, 80.0, out);
  ASSERT_EQ(out.size(), 4u);
  // Start, end and speaker, sorted by speaker and then by time, with speakers numbered from 1.
  // Speaker 1 has 0.2, 0.7, 0.9, 0.5, 0.6: frames 1 and 2 give 80 to 240 ms, the 0.5 is not above
  // one half and splits the run, and frame 4 gives 320 to 400. A run still open at the last frame
  // ends with the audio, at 5 * 80 = 400.
  const int64_t want[][3] = {{80, 240, 1}, {320, 400, 1}, {0, 160, 2}, {240, 400, 2}};
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].t0_ms, want[i][0]) << i;
    EXPECT_EQ(out[i].t1_ms, want[i][1]) << i;
    EXPECT_EQ(out[i].speaker_id, want[i][2]) << i;
    // The probabilities give no score, and NaN marks that. It needs isnan because NaN does not
    // equal itself.
    EXPECT_TRUE(std::isnan(out[i].score));
  }
  // Rounding to whole milliseconds, halves away from zero.
  out.clear();
  const float one[] = {0.9f, 0.1f, 0.9f};
  // Frames of 12.5 ms: the first run ends at 12.5 and becomes 13, the second goes from 25 to 37.5,
  // which becomes 38.
  sonaro::speaker_probs_to_segments(one, 3, 1, 12.5, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].t1_ms, 13);
  EXPECT_EQ(out[1].t0_ms, 25);
  EXPECT_EQ(out[1].t1_ms, 38);
  out.clear();
  // A negative frame count and a speaker count of zero both leave the list empty.
  sonaro::speaker_probs_to_segments(one, -1, 1, 80.0, out);
  sonaro::speaker_probs_to_segments(one, 3, 0, 80.0, out);
  EXPECT_TRUE(out.empty());
}

TEST(Padding, PackedBatchAndMasks) {
  std::vector<float> out;
  // Two rows each: utterance 0 has 2 frames, utterance 1 has 3, utterance 2 none.
  sonaro::pack_padded_batch(out, {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}, {}}, {2, 3, 0}, 2, 4);
  // Ordered by utterance, then row, then frame, with each row filled up to 4 frames: 3 * 2 * 4 =
  // 24 values. The frames 1, 2 of utterance 0 become 1, 2, 0, 0.
  const std::vector<float> want = {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 7, 0, 8, 9, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(out, want);
  // In this form 0 keeps a frame and -1e30 shuts it out. Length 2 masks the third frame, length 5
  // is cut to the 3 frames there are, and length 0 masks the whole row.
  EXPECT_EQ(sonaro::pad_mask_values({2, 5, 0}, 3, 3, true),
            (std::vector<float>{0, 0, -1e30f, 0, 0, 0, -1e30f, -1e30f, -1e30f}));
  // The other form uses 1 for a real frame and 0 for padding. A negative length counts as 0.
  EXPECT_EQ(sonaro::pad_mask_values({2, -1}, 3, 2, false), (std::vector<float>{1, 1, 0, 0, 0, 0}));
  sonaro::build_pad_mask(nullptr, {1}, 2, 1);  // nothing for a null tensor
}

TEST(EncodeDriver, SlicesAndSharedTimes) {
  sonaro_session session;
  const float enc[] = {1, 2, 3, 4, 5, 6};
  std::vector<float> firsts;
  // Three utterances share six values in slices of two, starting at 1, 3 and 5. The batch times
  // are divided evenly in whole microseconds: 9000 / 3 = 3000 for encoding and 3001 / 3 = 1000 for
  // mel.
  ASSERT_EQ(sonaro::run_batch_encode_driver(session, 3, enc, 2, 9000, 3001,
                                            [&](int i, const float *slice) -> sonaro_status {
                                              firsts.push_back(slice[0]);
                                              // The callback leaves its result in the session, and
                                              // the driver moves it on to the entry of that
                                              // utterance. The decode time is therefore its own,
                                              // 100 * 3 = 300 for the last, not a share.
                                              session.text = "u" + std::to_string(i);
                                              session.has_result = true;
                                              session.decode_us = 100 * (i + 1);
                                              // A truncated utterance is recorded in its entry;
                                              // the others still run and the batch returns OK.
                                              return i == 1 ? SONARO_ERR_OUTPUT_TRUNCATED : SONARO_OK;
                                            }),
            SONARO_OK);
  EXPECT_EQ(firsts, (std::vector<float>{1, 3, 5}));
  ASSERT_EQ(session.batch_results.size(), 3u);
  EXPECT_EQ(session.batch_results[1].text, "u1");
  EXPECT_EQ(session.batch_results[1].status, SONARO_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(session.batch_results[2].encode_us, 3000);
  EXPECT_EQ(session.batch_results[2].mel_us, 1000);
  EXPECT_EQ(session.batch_results[2].decode_us, 300);
  // With no utterances the null callback is not called.
  EXPECT_EQ(sonaro::run_batch_encode_driver(session, 0, enc, 2, 0, 0, nullptr), SONARO_OK);
}

bool abort_now(void *) { return true; }

TEST(SerialDriver, AnAbortBeforeTheFirstUtterance) {
  sonaro_session session;
  session.abort_callback = abort_now;
  const float pcm[] = {0.0f};
  const float *lists[] = {pcm};
  const int n[] = {1};
  int calls = 0;
  // The abort is asked for before the first utterance, so the callback does not run and no entry
  // is made.
  EXPECT_EQ(sonaro::run_batch_serial_driver(session, lists, n, 1, [&](const float *, int) -> sonaro_status {
              ++calls;
              return SONARO_OK;
            }),
            SONARO_ERR_ABORTED);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(session.aborted);
  EXPECT_TRUE(session.batch_results.empty());
  // Set by hand to show that even an empty batch clears the flag. The abort callback is still
  // installed, yet the call returns OK.
  session.truncated = true;
  EXPECT_EQ(sonaro::run_batch_serial_driver(session, lists, n, 0, nullptr), SONARO_OK);
  EXPECT_FALSE(session.truncated);
}

}  // namespace
