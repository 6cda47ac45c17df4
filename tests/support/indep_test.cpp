#if !defined(PARLIVO_NO_GTEST)
#include "support/indep_test.h"

namespace parlivo::test::indep {

sonaro_status run(sonaro_session *s, const std::vector<float> &pcm) {
  return sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
}

bool count_abort(void *counter) {
  auto *c = static_cast<AbortCounter *>(counter);
  return ++c->calls == c->answer_true_at;
}

FixtureArray shaped(std::vector<int64_t> ne, float v) {
  FixtureArray a;
  a.ne = ne;
  int64_t n = 1;
  for (int64_t e : ne) n *= e;
  a.v.assign(static_cast<size_t>(n), v);
  return a;
}

void expect_fixture_dumps(const std::string &dir, const Fixture &fixture, const std::string &ref_prefix,
                          const std::vector<DumpCheck> &checks) {
  for (const DumpCheck &c : checks) {
    SCOPED_TRACE(c.dump);
    const FixtureArray &want = fixture.at(ref_prefix + c.ref);
    std::vector<float> got = read_dump_f32(dir, c.dump);
    ASSERT_EQ(got.size(), want.v.size());
    EXPECT_LT(rel_error(got, want), c.tol);
  }
}

std::string without_one_space(const std::string &s) { return !s.empty() && s[0] == ' ' ? s.substr(1) : s; }

void expect_ctc_tokens(const sonaro_session *s, int utterance, const CtcReference &r) {
  const std::vector<float> ids = fixture_values(r.fixture, r.ref + ".ids");
  const std::vector<float> frames = fixture_values(r.fixture, r.ref + ".frames");
  const std::string &k = r.ref;
  const int n = utterance < 0 ? sonaro_n_tokens(s) : sonaro_batch_n_tokens(s, utterance);
  ASSERT_EQ(n, static_cast<int>(ids.size())) << k;
  for (int i = 0; i < n; ++i) {
    const int id = static_cast<int>(ids[i]), frame = static_cast<int>(frames[i]);
    sonaro_token t;
    sonaro_token_default(&t);
    ASSERT_EQ(utterance < 0 ? sonaro_get_token(s, i, &t) : sonaro_batch_get_token(s, utterance, i, &t), 0);
    EXPECT_EQ(t.id, id) << k << " token " << i;
    EXPECT_EQ(t.t0_ms, frame * r.frame_ms) << k << " token " << i;
    EXPECT_EQ(t.t1_ms, frame * r.frame_ms + r.frame_ms) << k << " token " << i;
    EXPECT_EQ(std::string(t.text), r.vocab.at(static_cast<size_t>(id))) << k << " token " << i;
    EXPECT_EQ(t.score, 0.0f);
    EXPECT_EQ(t.seg_index, 0);
    EXPECT_EQ(t.word_index, -1);
  }
}

void expect_ctc_result(const sonaro_session *s, const CtcReference &r) {
  const std::string ref = fixture_text(r.fixture, r.ref + ".text");
  EXPECT_EQ(sonaro_raw_text(s), ref) << r.ref;
  EXPECT_EQ(sonaro_full_text(s), without_one_space(ref)) << r.ref;
  EXPECT_EQ(sonaro_result_timestamp_kind(s), 4) << r.ref;
  EXPECT_EQ(sonaro_n_words(s), 0) << r.ref;
  EXPECT_EQ(sonaro_n_segments(s), 0) << r.ref;
  expect_ctc_tokens(s, -1, r);
}

void expect_ctc_batch_result(const sonaro_session *s, int utterance, const CtcReference &r) {
  const std::string ref = fixture_text(r.fixture, r.ref + ".text");
  EXPECT_EQ(sonaro_batch_status(s, utterance), 0) << r.ref;
  EXPECT_EQ(sonaro_batch_raw_text(s, utterance), ref) << r.ref;
  EXPECT_EQ(sonaro_batch_full_text(s, utterance), without_one_space(ref)) << r.ref;
  EXPECT_EQ(sonaro_batch_result_timestamp_kind(s, utterance), 4) << r.ref;
  expect_ctc_tokens(s, utterance, r);
}

}  // namespace parlivo::test::indep
#endif
