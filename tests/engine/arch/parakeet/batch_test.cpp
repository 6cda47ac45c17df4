// The parakeet batch run: one padded encoder graph for several utterances that
// decodes each as its single run does, and the serial path for batches the encoder
// cannot take (an utterance without samples, a long-form utterance), with aborts,
// the diarization warning and thread counts.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "model_writer/sortformer_file.h"
#include "parakeet_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

// Checks batch results against single runs on the same session, by token ids and text, and in the
// first test also by encoder output. Audio goes from utterances through run_batch into the
// session's batch_results and enc_host, while run_with leaves its result in the session itself.
// Because both kinds of run share that session state, the tests copy whatever they compare later
// before starting the next run. The later tests cover batches with an empty slot, an abort, a
// diarize request, other thread counts and a long utterance.
std::vector<int32_t> ids_of(const std::vector<sonaro::ResultToken> &tokens) {
  std::vector<int32_t> out;
  for (const auto &t : tokens) out.push_back(t.id);
  return out;
}

// The L2 norm of a - b relative to the norm of b, so b has to be the reference. The floor of 1e-30
// keeps an all-zero reference from dividing by zero.
double rel_error(const float *a, const float *b, size_t n) {
  double num = 0, den = 0;
  for (size_t i = 0; i < n; ++i) {
    num += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    den += double(b[i]) * b[i];
  }
  return std::sqrt(num / std::max(den, 1e-30));
}

// Passes raw pointers into pcm, which therefore has to outlive the call. An empty utterance
// becomes a null pointer with length 0. An entry in lengths replaces the true size of its slot,
// which allows a length of 0 beside a valid pointer; slots past the end of lengths keep their own
// size.
sonaro_status run_batch(sonaro_session *s, const std::vector<std::vector<float>> &pcm, const char *language = nullptr,
                        int32_t diarize = SONARO_REQUEST_DEFAULT, std::vector<int> lengths = {}) {
  std::vector<const float *> p;
  std::vector<int> n;
  for (size_t i = 0; i < pcm.size(); ++i) {
    p.push_back(pcm[i].empty() ? nullptr : pcm[i].data());
    n.push_back(i < lengths.size() ? lengths[i] : static_cast<int>(pcm[i].size()));
  }
  sonaro_run_params rp;
  sonaro_run_params_default(&rp);
  rp.timestamps = SONARO_TIMESTAMPS_TOKEN;
  rp.language = language;
  rp.diarize = diarize;
  return sonaro_run_batch(s, p.data(), n.data(), static_cast<int>(pcm.size()), &rp);
}

// Each slot gets its own seed (11, 12, 13 and so on), so utterances of equal length still differ
// and results swapped between slots can show up.
std::vector<std::vector<float>> utterances(const std::vector<double> &seconds) {
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < seconds.size(); ++i) out.push_back(test_audio(seconds[i], static_cast<uint32_t>(11 + i)));
  return out;
}

tools::ParakeetDesc seeded(const std::string &head) {
  tools::ParakeetDesc d;
  d.head = head;
  d.vocab_size = 40;
  d.blank_bias = -1.0f;
  d.zero_duration_bias = -3.0f;
  return d;
}

TEST(ParakeetBatch, EqualsSingleRuns) {
  struct Case {
    const char *what;
    tools::ParakeetDesc desc;
    std::vector<double> seconds;
    const char *language;
    // Changes the built file description before it is written and loaded, for settings made by key
    // and not through the description struct.
    std::function<void(tools::FileDesc &)> edit;
  };
  tools::ParakeetDesc prompt = seeded("tdt");
  prompt.num_prompts = 2;
  prompt.prompt_locales = {"en-US", "ro-RO"};
  prompt.prompt_indices = {0, 1};
  tools::ParakeetDesc windowed = seeded("ctc");
  windowed.att_left = windowed.att_right = 3;
  const auto none = [](tools::FileDesc &) {};
  const Case cases[] = {
      {"equal lengths without masks", seeded("tdt"), {1.0, 1.0, 1.0}, nullptr, none},
      {"unequal lengths with masks", seeded("tdt"), {1.0, 2.0, 1.5}, nullptr, none},
      {"length masking", seeded("ctc"), {1.0, 2.0}, nullptr,
       [](tools::FileDesc &f) { f.set("stt.parakeet.encoder.length_masking", std::string("kestrel")); }},
      {"the prompt adapter", prompt, {1.0, 1.6}, "ro-RO", none},
      {"blocked window attention of unequal lengths", windowed, {1.0, 2.0, 3.0}, nullptr, none},
      {"an RNN-T head", seeded("rnnt"), {1.2, 0.7}, nullptr, none},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    tools::FileDesc f = tools::build_parakeet(k.desc);
    k.edit(f);
    ModelPtr model;
    ASSERT_EQ(load_parakeet(dir, f, model), SONARO_OK);
    SessionPtr s = open_session(model.get());
    auto &ps = session_of(s.get());
    const auto pcm = utterances(k.seconds);
    ASSERT_EQ(run_batch(s.get(), pcm, k.language), SONARO_OK);
    // Copied because the single runs below write their encoder output into the same enc_host.
    const std::vector<float> batch_enc = ps.enc_host;
    // Every utterance takes an equal share of the batch output, however short it is, so slot i
    // starts at i * stride.
    const size_t stride = batch_enc.size() / pcm.size();
    std::vector<sonaro::SessionResult> batch = ps.batch_results;
    ASSERT_EQ(batch.size(), pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(run_with(s.get(), pcm[i], SONARO_TIMESTAMPS_TOKEN, k.language), SONARO_OK);
      EXPECT_EQ(batch[i].status, SONARO_OK);
      // Without this check two empty token lists would compare equal and the case would prove
      // nothing.
      EXPECT_FALSE(batch[i].tokens.empty());
      EXPECT_EQ(ids_of(batch[i].tokens), ids_of(s->tokens));
      EXPECT_EQ(batch[i].text, s->text);
      // A shorter utterance fills only the front of its slot. This bound keeps the comparison
      // below inside the slot, and since it spans just the single run's size, the padded tail is
      // left out.
      ASSERT_LE(ps.enc_host.size(), stride);
      EXPECT_LT(rel_error(batch_enc.data() + i * stride, ps.enc_host.data(), ps.enc_host.size()), 1e-3);
    }
  }
}

TEST(ParakeetBatch, SerialPaths) {
  TempDir dir;
  ModelPtr model;
  tools::FileDesc f = tools::build_parakeet(seeded("tdt"));
  // The embedded diarizer is there for the diarize block further down; the other blocks run on the
  // same model without asking for it.
  tools::embed_diarizer(f, tools::build_sortformer(tools::SortformerDesc{}));
  ASSERT_EQ(load_parakeet(dir, f, model), SONARO_OK);
  SessionPtr s = open_session(model.get());
  auto &ps = session_of(s.get());
  const auto pcm = utterances({1.0, 1.5});
  std::vector<sonaro::SessionResult> single;
  // Reference results, taken as snapshots because each run replaces the session's current result.
  for (const auto &u : pcm) {
    ASSERT_EQ(run_with(s.get(), u, SONARO_TIMESTAMPS_TOKEN), SONARO_OK);
    single.push_back(snapshot_result(*s, 0));
  }
  // An utterance without samples: the serial path, status 1 in its slot.
  for (const std::vector<int> &lengths : {std::vector<int>{}, std::vector<int>{16000, 0, 24000}}) {
    // Two forms of a missing utterance. With no lengths the middle vector is empty, so run_batch
    // hands over a null pointer; with {16000, 0, 24000} the pointer is valid and only the length
    // is 0.
    std::vector<std::vector<float>> three = {pcm[0], lengths.empty() ? std::vector<float>{} : pcm[0], pcm[1]};
    // The call as a whole succeeds even though the middle slot fails; the error is found only in
    // that slot's status.
    ASSERT_EQ(run_batch(s.get(), three, nullptr, SONARO_REQUEST_DEFAULT, lengths), SONARO_OK);
    ASSERT_EQ(ps.batch_results.size(), 3u);
    EXPECT_EQ(ps.batch_results[1].status, SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(ps.batch_results[1].has_result);
    EXPECT_EQ(ids_of(ps.batch_results[0].tokens), ids_of(single[0].tokens));
    EXPECT_EQ(ids_of(ps.batch_results[2].tokens), ids_of(single[1].tokens));
  }
  // Diarize on with an embedded diarizer: a warning, and single-speaker results.
  {
    LogCapture log;
    ASSERT_EQ(run_batch(s.get(), pcm, nullptr, SONARO_REQUEST_ON), SONARO_OK);
    EXPECT_TRUE(log.contains("diarize=ON is not yet supported in sonaro_run_batch")) << log.dump();
    ASSERT_EQ(ps.batch_results.size(), 2u);
    EXPECT_EQ(ps.batch_results[1].text, single[1].text);
  }
  // An abort before the second utterance keeps the first.
  static int polls;
  polls = 0;
  // A lambda without captures converts to the plain function pointer the API takes, which is why
  // the counter is static. The first poll returns false and each later one true.
  sonaro_set_abort_callback(s.get(), [](void *) { return ++polls > 1; }, nullptr);
  EXPECT_EQ(run_batch(s.get(), pcm), SONARO_ERR_ABORTED);
  ASSERT_EQ(ps.batch_results.size(), 2u);
  EXPECT_EQ(ps.batch_results[0].status, SONARO_OK);
  EXPECT_EQ(ids_of(ps.batch_results[0].tokens), ids_of(single[0].tokens));
  EXPECT_EQ(ps.batch_results[1].status, SONARO_ERR_ABORTED);
  EXPECT_TRUE(ps.batch_results[1].tokens.empty());
  // The counter is already past 1, so a callback left in place would abort the runs below as well.
  sonaro_set_abort_callback(s.get(), nullptr, nullptr);
  // Thread counts do not change the results.
  std::vector<std::vector<int32_t>> by_threads;
  for (int threads : {1, 3, 8}) {
    ps.n_threads = threads;
    ASSERT_EQ(run_batch(s.get(), pcm), SONARO_OK);
    by_threads.push_back(ids_of(ps.batch_results[1].tokens));
  }
  EXPECT_EQ(by_threads[0], by_threads[1]);
  EXPECT_EQ(by_threads[0], by_threads[2]);
  EXPECT_EQ(by_threads[0], ids_of(single[1].tokens));
}

TEST(ParakeetBatch, ALongFormUtteranceSendsEveryUtteranceToTheSerialPath) {
  const std::string m = "\u2581";
  // The script emits "the cat" once per decode, so the number of repeats in the text tells how
  // many segments were decoded.
  tools::ParakeetDesc d = scripted("tdt", {m + "the", m + "cat"}, {1, 2});
  d.vad_hidden = 4;
  d.scripted_vad = true;
  d.max_segment_seconds = 2.0f;
  d.min_segment_seconds = 0.5f;
  d.scan_block_seconds = 4.0f;
  TempDir dir;
  ModelPtr model;
  ASSERT_EQ(load_parakeet(dir, tools::build_parakeet(d), model), SONARO_OK);
  SessionPtr s = open_session(model.get());
  auto &ps = session_of(s.get());
  std::vector<float> long_one;
  // Each round is 1.2 s of tone and 12800 zeros, 0.8 s at 16 kHz, so three rounds make 6 s, well
  // over the 2 s segment limit, with a pause after each tone to cut at.
  for (int k = 0; k < 3; ++k) {
    const auto tone = test_audio(1.2, 5);
    long_one.insert(long_one.end(), tone.begin(), tone.end());
    long_one.insert(long_one.end(), 12800, 0.0f);
  }
  LogCapture log;
  ASSERT_EQ(run_batch(s.get(), {test_audio(1.0), long_one}), SONARO_OK);
  ASSERT_EQ(ps.batch_results.size(), 2u);
  EXPECT_EQ(ps.batch_results[0].text, "the cat");
  EXPECT_EQ(ps.batch_results[1].text, "the cat the cat the cat");
  EXPECT_EQ(ps.batch_results[1].segments.size(), 3u);
  EXPECT_TRUE(log.contains("parakeet long-form:")) << log.dump();
}

}  // namespace
}  // namespace parlivo::test
