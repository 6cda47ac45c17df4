/*
 * Compares what the engine reports about a model, a run's dumps and a result with facts and arrays
 * from a reference fixture. The CTC checks compare texts first and then go through tokens_of,
 * which reads items one by one from either the single result or a batch utterance. A negative
 * utterance number selects the single result throughout. Mismatches are mostly recorded without
 * stopping, while a wrong size ends the function it is found in, since later comparisons index by
 * it.
 */
#if !defined(PARLIVO_NO_GTEST)
#include "support/indep_test.h"

#include <cstdlib>

namespace parlivo::test::indep {

sonaro_status run(sonaro_session *s, const std::vector<float> &pcm) {
  return sonaro_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
}

SessionPtr open_session_without_flash(sonaro_model *m, int32_t n_ctx, int32_t kv_type) {
  // The environment belongs to the whole process, so the variable is set just around the opening
  // and sessions opened afterwards do not see it.
  setenv("SONARO_NO_FLASH", "1", 1);
  SessionPtr s = open_session(m, n_ctx, kv_type);
  unsetenv("SONARO_NO_FLASH");
  return s;
}

// True on exactly one call: with answer_true_at 3, calls 1 and 2 give false, call 3 true and call
// 4 false again. The default of 0 is not matched, because counting starts at 1.
bool count_abort(void *counter) {
  auto *c = static_cast<AbortCounter *>(counter);
  return ++c->calls == c->answer_true_at;
}

void expect_model_facts(const sonaro_model *m, const ModelFacts &facts, sonaro_capabilities &caps) {
  EXPECT_STREQ(sonaro_model_arch(m), facts.arch);
  EXPECT_STREQ(sonaro_model_variant(m), facts.variant);
  // Equality, not a bit test: a model with a further role fails here.
  EXPECT_EQ(sonaro_model_roles(m), static_cast<uint32_t>(SONARO_ROLE_ASR));
  for (uint32_t f : facts.supported) EXPECT_TRUE(sonaro_model_supports(m, f)) << "feature " << f;
  for (uint32_t f : facts.unsupported) EXPECT_FALSE(sonaro_model_supports(m, f)) << "feature " << f;
  sonaro_capabilities_default(&caps);
  ASSERT_EQ(sonaro_model_get_capabilities(m, &caps), 0);
}

void expect_fixture_dumps(const std::string &dir, const Fixture &fixture, const std::string &ref_prefix,
                          const std::vector<DumpCheck> &checks) {
  for (const DumpCheck &c : checks) {
    SCOPED_TRACE(c.dump);
    // at() throws when the fixture lacks the name, which ends the test rather than just this
    // check.
    const FixtureArray &want = fixture.at(ref_prefix + c.ref);
    std::vector<float> got = read_dump_f32(dir, c.dump);
    ASSERT_EQ(got.size(), want.v.size());
    EXPECT_LT(rel_error(got, want), c.tol);
  }
}

namespace {

// Items 0 .. n - 1 through get(i, &item), each set to its defaults first.
template <class Item, class Get>
std::vector<Item> read_items(int32_t n, void (*init)(Item *), Get get) {
  // ADD_FAILURE is used because ASSERT macros need a function returning void. A negative count
  // skips the loop and gives an empty list; a failed read keeps the items before it, so a caller's
  // size check usually fails as well.
  std::vector<Item> items;
  if (n < 0) ADD_FAILURE() << "item count " << n;
  for (int32_t i = 0; i < n; ++i) {
    Item item;
    init(&item);
    const sonaro_status st = get(i, &item);
    if (st != 0) {
      ADD_FAILURE() << "item " << i << " of " << n << " not read: status " << st;
      break;
    }
    items.push_back(item);
  }
  return items;
}

}  // namespace

std::vector<sonaro_token> tokens_of(const sonaro_session *s, int u) {
  // The count and the getter must choose by the same sign of `u`, or the indices would belong to
  // another result.
  return read_items<sonaro_token>(u < 0 ? sonaro_n_tokens(s) : sonaro_batch_n_tokens(s, u), sonaro_token_default,
                                  [&](int32_t i, sonaro_token *t) {
                                    return u < 0 ? sonaro_get_token(s, i, t) : sonaro_batch_get_token(s, u, i, t);
                                  });
}

std::vector<sonaro_word> words_of(const sonaro_session *s, int u) {
  return read_items<sonaro_word>(u < 0 ? sonaro_n_words(s) : sonaro_batch_n_words(s, u), sonaro_word_default,
                                 [&](int32_t i, sonaro_word *w) {
                                   return u < 0 ? sonaro_get_word(s, i, w) : sonaro_batch_get_word(s, u, i, w);
                                 });
}

std::vector<sonaro_segment> segments_of(const sonaro_session *s, int u) {
  return read_items<sonaro_segment>(u < 0 ? sonaro_n_segments(s) : sonaro_batch_n_segments(s, u),
                                    sonaro_segment_default, [&](int32_t i, sonaro_segment *g) {
                                      return u < 0 ? sonaro_get_segment(s, i, g) : sonaro_batch_get_segment(s, u, i, g);
                                    });
}

// Removes one space at most: "  a" becomes " a", and an empty text stays empty.
std::string without_one_space(const std::string &s) { return !s.empty() && s[0] == ' ' ? s.substr(1) : s; }

void expect_ctc_tokens(const sonaro_session *s, int utterance, const CtcReference &r) {
  const std::vector<float> ids = fixture_values(r.fixture, r.ref + ".ids");
  const std::vector<float> frames = fixture_values(r.fixture, r.ref + ".frames");
  const std::string &k = r.ref;
  const std::vector<sonaro_token> tokens = tokens_of(s, utterance);
  // Only the ids are counted against the tokens; the frames are read by the same index, so the
  // fixture must hold one for each id.
  ASSERT_EQ(tokens.size(), ids.size()) << k;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const int id = static_cast<int>(ids[i]), frame = static_cast<int>(frames[i]);
    const sonaro_token &t = tokens[i];
    EXPECT_EQ(t.id, id) << k << " token " << i;
    // With frame_ms 80, a token at frame 5 runs from 400 to 480.
    EXPECT_EQ(t.t0_ms, frame * r.frame_ms) << k << " token " << i;
    EXPECT_EQ(t.t1_ms, frame * r.frame_ms + r.frame_ms) << k << " token " << i;
    EXPECT_EQ(std::string(t.text), r.vocab.at(static_cast<size_t>(id))) << k << " token " << i;
    EXPECT_EQ(t.score, 0.0f);
    // Segment 0 is expected although expect_ctc_result wants a segment count of 0, whereas a
    // missing word is marked by -1.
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
  // Passing -1 makes tokens_of read the single result, not a batch utterance.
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
