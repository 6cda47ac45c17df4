// The batched greedy decode loop over a toy step graph: a transition table picks each
// sequence's next token and every fed token is written into a per-sequence cache
// block at its row index, as a decoder's key/value writes would be.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blocks/causal_lm.h"
#include "core/handles.h"
#include "graph_helper.h"
#include "support/log_capture.h"

namespace {

using blocks_test::Array;
using blocks_test::GraphRun;
using namespace sonaro::causal_lm;

// The vocabulary covers the chains and loops that next_token defines, with the end token as its
// last id. A vocabulary this small lets the table be a dense 128 x 128 matrix.
constexpr int kVocab = 128;
constexpr int32_t kEos = 127;

// Three behaviours share one table. Tokens 1 to 59 count up to 60, which leads to the end token,
// 70 and 71 alternate forever, and 100 to 119 form a loop of 20. Any other token, 0 and the end
// token included, leads to the end token.
int32_t next_token(int t) {
  if (t >= 1 && t < 60) return t + 1;
  if (t == 70) return 71;
  if (t == 71) return 70;
  if (t >= 100 && t < 119) return t + 1;
  if (t == 119) return 100;
  return kEos;
}

// The graph is allocated once, in the constructor, and its input tensors stay valid for as long as
// the Toy lives. A Toy serves one decode in these tests, because the cache keeps whatever was
// written to it.
struct Toy {
  GraphRun run;
  BatchStepGraph step;
  ggml_tensor* cache = nullptr;
  ggml_backend_sched_t sched = nullptr;
  int n_seq, max_n_kv;

  Toy(int n_seq_, int max_n_kv_) : n_seq(n_seq_), max_n_kv(max_n_kv_) {
    Array table{{kVocab, kVocab}, std::vector<float>(kVocab * kVocab)};
    Array values{{1, kVocab}, std::vector<float>(kVocab)};
    for (int t = 0; t < kVocab; ++t) {
      // Row t holds a single 1 in the column of the successor, so looking up row t and taking its
      // argmax gives next_token(t). Row 5, for example, has its 1 in column 6.
      table.data[t * kVocab + next_token(t)] = 1.0f;
      values.data[t] = float(t);
    }
    ggml_context* ctx = run.ctx();
    ggml_tensor* tw = run.weight(table);
    ggml_tensor* vw = run.weight(values);
    // A fill of -1 marks a row nobody wrote, since the values written are token ids and so never
    // negative.
    cache = run.weight(Array{{1, max_n_kv, n_seq}, std::vector<float>(size_t(max_n_kv) * n_seq, -1.0f)});
    step.token_ids = run.input_empty(GGML_TYPE_I32, {n_seq});
    step.positions = run.input_empty(GGML_TYPE_I32, {n_seq});
    // One row index per sequence, counted inside that sequence's own block: ggml_set_rows pairs
    // the third dimension of the cache with the second dimension of the index.
    step.kv_index = run.input_empty(GGML_TYPE_I64, {1, n_seq});
    step.mask = run.input_empty(GGML_TYPE_F16, {max_n_kv, 1, 1, n_seq});
    step.argmax = ggml_argmax(ctx, ggml_get_rows(ctx, tw, step.token_ids));
    // The reshape gives every sequence a block of one row of width 1, matching the cache's {1,
    // max_n_kv, n_seq}. Without it the fed values would count as n_seq rows of a single block.
    ggml_tensor* fed = ggml_reshape_3d(ctx, ggml_get_rows(ctx, vw, step.token_ids), 1, 1, n_seq);
    step.graph = run.graph();
    // argmax does not depend on the cache write, so the write must be expanded on its own or the
    // graph would leave it out.
    ggml_build_forward_expand(step.graph, ggml_set_rows(ctx, cache, fed, step.kv_index));
    ggml_build_forward_expand(step.graph, step.argmax);
    // No operation reads the positions or the mask. They are added to the graph by hand because
    // graph allocation reaches only the tensors a graph contains, and a decode step needs
    // somewhere to write them.
    ggml_build_forward_expand(step.graph, step.positions);
    ggml_build_forward_expand(step.graph, step.mask);
    // The weights get their memory before the scheduler allocates the rest of the graph. The
    // checks are EXPECT because the fatal ASSERT form returns from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(run.allocate_weights());
    ggml_backend_t be = run.backend();
    sched = ggml_backend_sched_new(&be, nullptr, 1, 1024, false, false);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, step.graph));
  }
  // The destructor body runs before the members are destroyed, so the scheduler goes while the
  // backend held by run still exists.
  ~Toy() { ggml_backend_sched_free(sched); }

  // Cache block of sequence i.
  std::vector<float> block(int i) {
    // Rows are one float wide, so sequence i owns the floats from i * max_n_kv up to (i + 1) *
    // max_n_kv: with 16 rows, sequence 1 owns 16 to 31.
    std::vector<float> all = run.read(cache);
    return std::vector<float>(all.begin() + i * max_n_kv, all.begin() + (i + 1) * max_n_kv);
  }
};

// Where a sequence stands before the decode: last is the token fed first, and pos is the cache row
// and position it is fed at.
struct Seq {
  bool active;
  int32_t last, pos;
};

BatchDecodeState state_of(const std::vector<Seq>& seqs) {
  BatchDecodeState s;
  for (const auto& q : seqs) {
    s.active.push_back(q.active);
    s.last_token.push_back(q.last);
    s.position.push_back(q.pos);
  }
  return s;
}

std::vector<int32_t> range(int first, int n) {
  std::vector<int32_t> v;
  for (int i = 0; i < n; ++i) v.push_back(first + i);
  return v;
}

// Reason 0 covers both a sequence that met the end token and one that never ran; reason 1 is a
// stop at the budget. The inactive and the ended sequence sit beside a running one, so the test
// also shows that they do not shift its tokens.
TEST(BatchedDecode, StopRulesPerSequence) {
  struct Case {
    const char* name;
    std::vector<Seq> seqs;
    int budget;
    std::vector<std::vector<int32_t>> want;
    std::vector<uint8_t> reasons;
  };
  // Starting from 55 the chain yields 56 to 60 and then the end token: six tokens, within the
  // budget of 8.
  std::vector<int32_t> to_eos = range(56, 5);
  to_eos.push_back(kEos);
  const Case cases[] = {
      {"inactive or already ended sequences produce nothing",
       {{false, 1, 0}, {true, kEos, 4}, {true, 1, 0}}, 3, {{}, {}, {2, 3, 4}}, {0, 0, 1}},
      {"a budget of 5 gives exactly 5 tokens", {{true, 1, 0}, {true, 20, 3}}, 5, {range(2, 5), range(21, 5)}, {1, 1}},
      {"the end token ends a sequence and is kept", {{true, 55, 0}, {true, 1, 0}}, 8, {to_eos, range(2, 8)}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Toy toy(int(c.seqs.size()), 32);
    sonaro::SessionCore session;
    std::vector<std::vector<int32_t>> tokens(c.seqs.size());
    std::vector<uint8_t> reasons;
    BatchDecodeCounters counters;
    ASSERT_EQ(run_batched_decode(session, toy.sched, toy.step, int(c.seqs.size()), 32, kEos, c.budget,
                                 state_of(c.seqs), tokens, &counters, &reasons),
              0);
    EXPECT_EQ(tokens, c.want);
    EXPECT_EQ(reasons, c.reasons);
    size_t longest = 0;
    for (const auto& t : tokens) longest = std::max(longest, t.size());
    // One step feeds the whole batch, so the step count follows the longest output and not the
    // sum: 8 for outputs of 6 and 8 tokens.
    EXPECT_EQ(size_t(counters.steps), longest);
  }
}

TEST(BatchedDecode, ASequenceAtTheEndOfItsCacheNeverWritesPastItsBlock) {
  // Capacity 16 with a sequence starting at 13: it stops after 3 tokens, while the
  // second sequence runs on and the first keeps being fed inside its own block.
  Toy toy(2, 16);
  sonaro::SessionCore session;
  std::vector<std::vector<int32_t>> tokens(2);
  std::vector<uint8_t> reasons;
  ASSERT_EQ(run_batched_decode(session, toy.sched, toy.step, 2, 16, kEos, 8, state_of({{true, 1, 13}, {true, 10, 2}}),
                               tokens, nullptr, &reasons),
            0);
  EXPECT_EQ(tokens[0], (std::vector<int32_t>{2, 3, 4}));
  EXPECT_EQ(tokens[1], range(11, 8));
  EXPECT_EQ(reasons, (std::vector<uint8_t>{1, 1}));
  std::vector<float> first = toy.block(0), second = toy.block(1);
  // Row r receives the token fed there, not the token it produced. The first sequence feeds 1, 2
  // and 3 at rows 13 to 15, and its last output, 4, then replaces the 3 at row 15 while the other
  // sequence runs on.
  for (int r = 0; r < 13; ++r) EXPECT_EQ(first[r], -1.0f) << "row " << r;
  EXPECT_EQ(first[13], 1.0f);
  EXPECT_EQ(first[14], 2.0f);
  EXPECT_EQ(first[15], 4.0f);  // fed again at its last row after it ended
  // The second sequence feeds 10 to 17 at rows 2 to 9, hence 8 + r. The rows on either side keep
  // their -1, which shows that the first sequence's repeated writes stayed out of this block.
  for (int r = 0; r < 16; ++r) EXPECT_EQ(second[r], r >= 2 && r < 10 ? float(8 + r) : -1.0f) << "row " << r;
}

TEST(BatchedDecode, AbortAtTheSecondPollKeepsOneTokenEach) {
  Toy toy(2, 32);
  sonaro::SessionCore session;
  int calls = 0;
  session.abort_user_data = &calls;
  // The lambda captures nothing and reaches its counter through abort_user_data. It lets the first
  // poll pass and asks for the abort from the second on.
  session.abort_callback = [](void* ud) { return ++*static_cast<int*>(ud) >= 2; };
  std::vector<std::vector<int32_t>> tokens(2);
  BatchDecodeCounters counters;
  // A value no decode could report, so the last check can tell that an aborted run leaves the
  // counters alone.
  counters.steps = -1;
  // An abort returns 13 and keeps the tokens already decoded, one for each sequence here.
  EXPECT_EQ(run_batched_decode(session, toy.sched, toy.step, 2, 32, kEos, 10, state_of({{true, 1, 0}, {true, 30, 0}}),
                               tokens, &counters, nullptr),
            13);
  EXPECT_TRUE(session.aborted);
  EXPECT_EQ(tokens, (std::vector<std::vector<int32_t>>{{2}, {31}}));
  EXPECT_EQ(counters.steps, -1);
}

TEST(BatchedDecode, RepetitionGuardStopsALoopAndTrimsAtTheBudget) {
  if (std::getenv("SONARO_NO_REPETITION_GUARD")) GTEST_SKIP() << "guard switched off in this process";
  Toy toy(2, 256);
  sonaro::SessionCore session;
  parlivo::test::LogCapture log;
  std::vector<std::vector<int32_t>> tokens(2);
  std::vector<uint8_t> reasons;
  // The first sequence alternates 71 and 70 and stops at 64 tokens, short of the budget of 100.
  // The second starts at 119, so its output begins with 100 and the 100 budgeted tokens are
  // exactly five whole blocks. The capacity of 256 keeps the cache end from stopping either one
  // first.
  ASSERT_EQ(run_batched_decode(session, toy.sched, toy.step, 2, 256, kEos, 100,
                               state_of({{true, 70, 0}, {true, 119, 0}}), tokens, nullptr, &reasons),
            0);
  // 32 copies of the 2-token block stop the first sequence, keeping one copy.
  EXPECT_EQ(tokens[0], (std::vector<int32_t>{71, 70}));
  // Five copies of a 20-token block (eight would stop it early) are cut to one at the budget stop.
  EXPECT_EQ(tokens[1], range(100, 20));
  // Trimming does not change the reason: the second sequence lost 80 tokens but still counts as
  // stopped by its budget, while 2 is kept for a stop by the guard.
  EXPECT_EQ(reasons, (std::vector<uint8_t>{2, 1}));
  EXPECT_TRUE(log.contains("batched decode: output began repeating a 2-token block; decode stopped with the repeats "
                           "dropped (2 tokens kept). The transcript may be incomplete."))
      << log.dump();
  EXPECT_TRUE(log.contains("batched decode: dropped 80 tokens of a repeating 20-token block at the budget stop"))
      << log.dump();
}

// Run in a process of its own with SONARO_NO_REPETITION_GUARD set (tests.cmake).
TEST(BatchedDecode, GuardSwitchedOffRunsToTheBudget) {
  if (!std::getenv("SONARO_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs SONARO_NO_REPETITION_GUARD";
  Toy toy(1, 256);
  sonaro::SessionCore session;
  parlivo::test::LogCapture log;
  std::vector<std::vector<int32_t>> tokens(1);
  std::vector<uint8_t> reasons;
  // The same 70 and 71 loop that the guard cuts to two tokens must now fill the whole budget, end
  // with the budget reason and log nothing.
  ASSERT_EQ(run_batched_decode(session, toy.sched, toy.step, 1, 256, kEos, 100, state_of({{true, 70, 0}}), tokens,
                               nullptr, &reasons),
            0);
  EXPECT_EQ(tokens[0].size(), 100u);
  EXPECT_EQ(reasons, (std::vector<uint8_t>{1}));
  EXPECT_FALSE(log.contains("batched decode")) << log.dump();
}

}  // namespace

namespace {

// The per-step hook sees every step's fed positions before it computes, and a decode
// without the guard runs a loop to its budgets.
TEST(BatchedDecode, StepHookSeesTheFedPositionsAndTheGuardCanBeLeftOut) {
  Toy toy(2, 64);
  sonaro::SessionCore session;
  parlivo::test::LogCapture log;
  BatchDecodeState state = state_of({{true, 70, 3}, {true, 1, 10}});
  // Per-sequence budgets take the place of the common budget argument, which is set to 1000 here
  // so that it cannot be what stops either sequence.
  state.budget = {40, 2};
  state.repetition_guard = false;
  std::vector<std::vector<int32_t>> fed;
  // The hook copies the positions at each step, so fed ends up with one entry per step, in order.
  state.before_step = [&](const std::vector<int32_t>& positions) { fed.push_back(positions); };
  std::vector<std::vector<int32_t>> tokens(2);
  std::vector<uint8_t> reasons;
  ASSERT_EQ(run_batched_decode(session, toy.sched, toy.step, 2, 64, kEos, 1000, state, tokens, nullptr, &reasons), 0);
  EXPECT_EQ(tokens[0].size(), 40u);
  EXPECT_EQ(tokens[1], (std::vector<int32_t>{2, 3}));
  // This check is fatal because the lines below index up to fed[39].
  ASSERT_EQ(fed.size(), 40u);
  EXPECT_EQ(fed[0], (std::vector<int32_t>{3, 10}));
  EXPECT_EQ(fed[1], (std::vector<int32_t>{4, 11}));
  // The second sequence, done after two steps, is still fed at its own position.
  EXPECT_EQ(fed[39], (std::vector<int32_t>{42, 12}));
  EXPECT_FALSE(log.contains("batched decode")) << log.dump();
}

}  // namespace
