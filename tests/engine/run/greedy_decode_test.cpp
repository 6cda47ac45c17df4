// Batched greedy decoding with a real ggml step graph, and the repetition guard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/handles.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "run/greedy_decode.h"
#include "support/log_capture.h"

namespace {

using namespace parlivo::test;
using sonaro::EncDecStepIO;

// A step graph over a CPU scheduler. Its next token is either scripted by position
// (row p of a one-hot table) or, in counting mode, the number of mask entries that are
// 0 (so it reads the mask the loop wrote). Every input is consumed: the token picks a
// row that is scaled by 0, the key/value slots receive this step's logits in a cache.
class StepGraph {
 public:
  // Every token id that is scripted or counted must stay below this width.
  static constexpr int kVocab = 256;
  // Bounds the positions, the key/value slots and also the ids fed back, since all three select
  // rows.
  static constexpr int kRows = 512;

  // n is the number of utterances in a step and has to match the takes_part list given to decode.
  StepGraph(int n, bool counting) : n_(n), counting_(counting) {
    backend_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend_, 1);
    sched_ = ggml_backend_sched_new(&backend_, nullptr, 1, 4096, false, true);
    // With no_alloc set the context holds tensor headers alone. The data comes from the backend
    // buffer allocated below, so values can be uploaded only after that.
    ggml_init_params ip{ggml_tensor_overhead() * 8, nullptr, true};
    weights_ctx_ = ggml_init(ip);
    table_ = ggml_new_tensor_2d(weights_ctx_, GGML_TYPE_F32, kVocab, kRows);
    iota_ = ggml_new_tensor_1d(weights_ctx_, GGML_TYPE_F32, kVocab);
    cache_ = ggml_new_tensor_2d(weights_ctx_, GGML_TYPE_F32, kVocab, kRows);
    weights_ = ggml_backend_alloc_ctx_tensors(weights_ctx_, backend_);
    std::vector<float> iota(kVocab);
    // Column i holds i, so counting mode can compare each token id with the count.
    for (int i = 0; i < kVocab; ++i) iota[static_cast<size_t>(i)] = static_cast<float>(i);
    ggml_backend_tensor_set(iota_, iota.data(), 0, sizeof(float) * kVocab);
    // Positions without a script produce token 1, which is not the end-of-text id 0, so decoding
    // does not end there by accident.
    script_.assign(kRows, 1);
    upload_script();
  }
  ~StepGraph() {
    // Everything made on the backend is released before the backend itself.
    if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
    ggml_backend_sched_free(sched_);
    ggml_backend_buffer_free(weights_);
    ggml_free(weights_ctx_);
    ggml_backend_free(backend_);
  }

  // The token produced after position p.
  void script(int p, int token) {
    // Just marks the table as changed. The next step call uploads it once, however many positions
    // were scripted.
    script_[static_cast<size_t>(p)] = token;
    dirty_ = true;
  }

  // Builds the whole step graph anew for the given capacity and passes its inputs and output back
  // through io. The decode loop calls it at the start and again each time the capacity grows, and
  // then fills the inputs for each step itself.
  sonaro_status operator()(int capacity, EncDecStepIO &io) {
    capacities.push_back(capacity);
    if (dirty_) upload_script();
    // The capacity is recorded first, so size - 1 is the zero-based number of this call. The
    // default of -1 matches no call.
    if (fail_at_call >= 0 && static_cast<int>(capacities.size()) - 1 == fail_at_call) return fail_status;
    // Frees the tensors handed out by the previous call, so the loop must use the new ones from
    // here on. The scheduler is reset as well before it can take another graph.
    if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
    ggml_backend_sched_reset(sched_);
    ggml_init_params ip{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
    graph_ctx_ = ggml_init(ip);
    ggml_context *c = graph_ctx_;
    io.tokens = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_);
    io.positions = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_);
    io.kv_slots = ggml_new_tensor_1d(c, GGML_TYPE_I64, n_);
    io.mask = ggml_new_tensor_2d(c, GGML_TYPE_F16, capacity, n_);
    for (ggml_tensor *t : {io.tokens, io.positions, io.kv_slots, io.mask}) ggml_set_input(t);
    // One-hot row p for position p, which makes the scripted token the largest logit.
    ggml_tensor *rows = ggml_get_rows(c, table_, io.positions);  // [V, N]
    // exp turns a mask entry of 0 into 1 and a hugely negative one into 0, so the sum is the
    // number of positions an utterance may see.
    ggml_tensor *count = ggml_sum_rows(c, ggml_exp(c, ggml_cast(c, io.mask, GGML_TYPE_F32)));  // [1, N]
    ggml_tensor *spread = ggml_repeat(c, count, rows);
    // In counting mode the logit of token i is -(count - i) squared, largest at i = count: with 3
    // visible positions the next token is 3. Each mode adds the other's source scaled by 0, which
    // leaves the values alone but keeps both inputs in the graph. An input outside the graph would
    // get no memory for the loop to write to.
    ggml_tensor *logits = counting_ ? ggml_add(c, ggml_neg(c, ggml_sqr(c, ggml_sub(c, spread, iota_))),
                                               ggml_scale(c, rows, 0.0f))
                                    : ggml_add(c, rows, ggml_scale(c, spread, 0.0f));
    logits = ggml_add(c, logits, ggml_scale(c, ggml_get_rows(c, table_, io.tokens), 0.0f));
    io.argmax = ggml_argmax(c, logits);
    // Marked as output so its memory is not reused before the loop has read it.
    ggml_set_output(io.argmax);
    io.graph = ggml_new_graph(c);
    ggml_build_forward_expand(io.graph, io.argmax);
    // Added as a root of its own: argmax does not depend on the cache write, so without this line
    // kv_slots would not be part of the graph.
    ggml_build_forward_expand(io.graph, ggml_set_rows(c, cache_, logits, io.kv_slots));
    if (!ggml_backend_sched_alloc_graph(sched_, io.graph)) return SONARO_ERR_OUT_OF_MEMORY;
    return SONARO_OK;
  }

  ggml_backend_sched_t sched() const { return sched_; }
  sonaro::StepFunction fn() {
    // Captures the object by pointer, so it has to outlive the function. Storing the object itself
    // would copy the raw ggml handles that the destructor frees.
    return [this](int capacity, EncDecStepIO &io) { return (*this)(capacity, io); };
  }

  // One entry per call, a failing one included, so tests can read off how the capacity grew.
  std::vector<int> capacities;
  int fail_at_call = -1;
  sonaro_status fail_status = SONARO_OK;

 private:
  void upload_script() {
    dirty_ = false;
    std::vector<float> t(static_cast<size_t>(kVocab) * kRows, 0.0f);
    // Row p starts at p * 256 and gets a single 1, in the column of its token.
    for (int p = 0; p < kRows; ++p) t[static_cast<size_t>(p) * kVocab + static_cast<size_t>(script_[static_cast<size_t>(p)])] = 1.0f;
    ggml_backend_tensor_set(table_, t.data(), 0, t.size() * sizeof(float));
  }

  int n_;
  bool counting_;
  ggml_backend_t backend_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  ggml_context *weights_ctx_ = nullptr;
  ggml_backend_buffer_t weights_ = nullptr;
  ggml_tensor *table_ = nullptr;
  ggml_tensor *iota_ = nullptr;
  ggml_tensor *cache_ = nullptr;
  ggml_context *graph_ctx_ = nullptr;
  std::vector<int> script_;
  bool dirty_ = false;
};

// The results of one decode. The starting values of -1 stand for outputs that were not written.
struct Decode {
  sonaro_status status = -1;
  std::vector<std::vector<int32_t>> tokens;
  // As the tests show: 0 for end of text and for an utterance that takes no part, 1 for the token
  // budget or the context limit, 2 for the repetition guard.
  std::vector<uint8_t> reasons;
  int positions = -1;
};

constexpr int32_t kEot = 0;

Decode decode(sonaro::SessionCore &session, StepGraph &g, std::vector<int32_t> prompt, int initial, int budget, int max,
              std::vector<uint8_t> takes_part, const std::vector<int> &budgets = {}) {
  Decode d;
  const size_t n = takes_part.size();
  d.tokens.resize(n);
  // 9 is not a reason the decoder gives in these tests, so it reveals entries left alone.
  d.reasons.assign(n, 9);
  std::vector<std::vector<int32_t> *> outs;
  // The addresses are taken after the resize, as a later one could move the lists.
  for (auto &t : d.tokens) outs.push_back(&t);
  // An empty budgets list is passed as null, and then the shared budget alone applies.
  d.status = sonaro::batched_greedy_decode(session, g.sched(), g.fn(), prompt.data(), static_cast<int>(prompt.size()),
                                           initial, budget, max, kEot, static_cast<int>(n), takes_part.data(),
                                           outs.data(), &d.positions, d.reasons.data(),
                                           budgets.empty() ? nullptr : budgets.data());
  return d;
}

// Both ends are included, so range(3, 12) has ten tokens; from above to gives an empty list.
std::vector<int32_t> range(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

class GreedyDecode : public ::testing::Test {
 protected:
  LogCapture log_;
  sonaro::SessionCore session_;
};

TEST_F(GreedyDecode, TheCapacityDoublesAndTheMaskFollowsIt) {
  // Counting mode: after position p the graph sees p + 1 written positions.
  StepGraph g(2, true);
  // The prompt fills positions 0 to 2, so the first token is 3. Ten tokens need nine more
  // positions, as the last is not fed back: 3 + 9 = 12, which takes a capacity of 16. The count
  // runs on without a gap at 4 and 8, so the mask is rebuilt correctly after each growth.
  const Decode d = decode(session_, g, {5, 6, 7}, 2, 10, 64, {1, 1});
  ASSERT_EQ(d.status, SONARO_OK) << log_.dump();
  EXPECT_EQ(g.capacities, (std::vector<int>{2, 4, 8, 16}));
  EXPECT_EQ(d.tokens[0], range(3, 12));  // the budget of 10 tokens
  EXPECT_EQ(d.tokens[1], range(3, 12));
  EXPECT_EQ(d.positions, 12);
  EXPECT_EQ(d.reasons, (std::vector<uint8_t>{1, 1}));
}

TEST_F(GreedyDecode, TheContextLimitStopsDecoding) {
  StepGraph g(1, true);
  // Doubling 4 would give 8, but the limit cuts it to 6. Position 5 still yields token 6, for
  // which there is no room to be fed back, so four tokens come out and the stop counts like a
  // budget stop.
  const Decode d = decode(session_, g, {5, 6, 7}, 2, 100, 6, {1});
  ASSERT_EQ(d.status, SONARO_OK);
  EXPECT_EQ(g.capacities, (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(d.tokens[0], range(3, 6));
  EXPECT_EQ(d.positions, 6);
  EXPECT_EQ(d.reasons[0], 1);
}

TEST_F(GreedyDecode, EndOfTextBudgetOfOneAndParticipation) {
  StepGraph g(3, false);
  g.script(1, 40);  // the first token, after the last prompt position
  g.script(2, 41);
  g.script(3, kEot);
  // The prompt takes two positions and the tokens 40 and 41 two more, which gives 4. The
  // end-of-text token ends the list but is not stored in it.
  Decode d = decode(session_, g, {9, 9}, 4, 50, 64, {1, 0, 1});
  ASSERT_EQ(d.status, SONARO_OK);
  EXPECT_EQ(d.tokens[0], (std::vector<int32_t>{40, 41}));
  EXPECT_TRUE(d.tokens[1].empty());
  EXPECT_EQ(d.reasons, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(d.positions, 4);

  // With a budget of 1 the token taken after the prompt is already the last, so no step beyond the
  // two prompt positions runs.
  d = decode(session_, g, {9, 9}, 4, 1, 64, {1, 1, 1});
  ASSERT_EQ(d.status, SONARO_OK);
  EXPECT_EQ(d.tokens[0], (std::vector<int32_t>{40}));
  EXPECT_EQ(d.positions, 2);
  EXPECT_EQ(d.reasons, (std::vector<uint8_t>{1, 1, 1}));
}

// Own budgets end each utterance where it would end alone; end of text within the
// budget still wins.
TEST_F(GreedyDecode, EachUtteranceKeepsItsOwnBudget) {
  StepGraph g(4, true);
  // The utterances stop after 1, 4 and 10 tokens while the batch goes on for the longest. The
  // budget of 2 for the last one has no effect, because it takes no part.
  const Decode d = decode(session_, g, {5, 6, 7}, 2, 10, 64, {1, 1, 1, 0}, {1, 4, 10, 2});
  ASSERT_EQ(d.status, SONARO_OK) << log_.dump();
  EXPECT_EQ(d.tokens[0], range(3, 3));
  EXPECT_EQ(d.tokens[1], range(3, 6));
  EXPECT_EQ(d.tokens[2], range(3, 12));
  EXPECT_TRUE(d.tokens[3].empty());
  EXPECT_EQ(d.reasons, (std::vector<uint8_t>{1, 1, 1, 0}));

  StepGraph e(2, false);
  e.script(1, 40);
  e.script(2, kEot);
  // Both lists are the same but the reasons differ: the first utterance has used its budget of 1,
  // the second sees end of text with four tokens to spare.
  const Decode ended = decode(session_, e, {9, 9}, 4, 10, 64, {1, 1}, {1, 5});
  ASSERT_EQ(ended.status, SONARO_OK);
  EXPECT_EQ(ended.tokens[0], (std::vector<int32_t>{40}));
  EXPECT_EQ(ended.tokens[1], (std::vector<int32_t>{40}));
  EXPECT_EQ(ended.reasons, (std::vector<uint8_t>{1, 0}));
}

bool always(void *) { return true; }

TEST_F(GreedyDecode, AnAbortAtTheFirstStepGivesNoTokens) {
  StepGraph g(2, true);
  session_.abort_callback = always;
  const Decode d = decode(session_, g, {5, 6}, 4, 10, 64, {1, 1});
  EXPECT_EQ(d.status, SONARO_ERR_ABORTED);
  EXPECT_TRUE(session_.aborted);
  EXPECT_TRUE(d.tokens[0].empty() && d.tokens[1].empty());
  EXPECT_EQ(d.reasons, (std::vector<uint8_t>{9, 9}));  // none handed out
}

TEST_F(GreedyDecode, ARepeatingTokenStopsTheUtterance) {
  StepGraph g(2, false);
  g.script(0, 11);
  g.script(1, 12);
  g.script(2, 13);
  // From here on the same token comes for good, so nothing but the guard, the budget or the limit
  // can end the decode.
  for (int p = 3; p < StepGraph::kRows; ++p) g.script(p, 7);
  // The budget of 400 and the limit of 500 lie far above the 67 tokens at which the guard acts. Of
  // the 64 copies one is kept, which leaves 3 + 1 = 4 tokens.
  const Decode d = decode(session_, g, {9}, 8, 400, 500, {1, 0});
  ASSERT_EQ(d.status, SONARO_OK);
  EXPECT_EQ(d.tokens[0], (std::vector<int32_t>{11, 12, 13, 7}));
  EXPECT_EQ(d.reasons, (std::vector<uint8_t>{2, 0}));
  const auto lines = log_.matching(
      "batched decode: output began repeating a 1-token block; decode stopped with the repeats dropped (4 tokens "
      "kept). The transcript may be incomplete.");
  ASSERT_EQ(lines.size(), 1u) << log_.dump();
  EXPECT_EQ(lines[0].level, SONARO_LOG_WARN);
  // 3 distinct tokens and 64 copies: stopped after 67 tokens.
  EXPECT_EQ(d.positions, 1 + 66);
}

TEST_F(GreedyDecode, TheBudgetStopTrimsATrailingBlock) {
  StepGraph g(1, false);
  // Ten different tokens, then a block of 20 three times: 10 + 60 = 70, exactly the budget.
  for (int p = 0; p < 10; ++p) g.script(p, 100 + p);
  for (int copy = 0; copy < 3; ++copy)
    for (int i = 0; i < 20; ++i) g.script(10 + copy * 20 + i, 200 + i);
  // Three copies of this block do not trip the guard during decoding, so the reason stays 1. At
  // the budget stop three are enough: two copies are dropped and 70 - 40 = 30 tokens remain.
  const Decode d = decode(session_, g, {9}, 8, 70, 500, {1});
  ASSERT_EQ(d.status, SONARO_OK);
  std::vector<int32_t> want = range(100, 109);
  for (int32_t t : range(200, 219)) want.push_back(t);
  EXPECT_EQ(d.tokens[0], want);
  EXPECT_EQ(d.reasons[0], 1);
  EXPECT_EQ(log_.count("batched decode: dropped 40 tokens of a repeating 20-token block at the budget stop"), 1u)
      << log_.dump();
}

TEST_F(GreedyDecode, UnusableCapacitiesAreRefusedWithAStatus) {
  StepGraph g(1, true);
  // A prompt longer than the largest capacity would be written past the mask.
  Decode d = decode(session_, g, range(1, 10), 4, 10, 8, {1});
  EXPECT_EQ(d.status, SONARO_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log_.contains("batched decode: prompt of 10 tokens does not fit the key/value capacity 8"));
  // A capacity of 0 could never grow.
  d = decode(session_, g, {1}, 0, 10, 8, {1});
  EXPECT_EQ(d.status, SONARO_ERR_INVALID_ARGUMENT);
  // An empty prompt has no last position to take a first token from.
  d = decode(session_, g, {}, 4, 10, 8, {1});
  EXPECT_EQ(d.status, SONARO_ERR_INVALID_ARGUMENT);
  // All three refusals come before the first step graph is built.
  EXPECT_TRUE(g.capacities.empty());
  EXPECT_TRUE(d.tokens[0].empty());
  // A prompt that exactly fills the capacity is decoded up to the limit.
  d = decode(session_, g, range(1, 8), 2, 10, 8, {1});
  EXPECT_EQ(d.status, SONARO_OK);
  // The last prompt position sees 8 entries and yields token 8, but there is no slot left to feed
  // it back, so one token is all.
  EXPECT_EQ(d.tokens[0], (std::vector<int32_t>{8}));
  EXPECT_EQ(d.reasons[0], 1);
}

TEST_F(GreedyDecode, StepFailuresPassThrough) {
  StepGraph g(1, true);
  // Fails the very first build, whose status is returned without a message from the decoder.
  g.fail_at_call = 0;
  g.fail_status = SONARO_ERR_BACKEND;
  Decode d = decode(session_, g, {1, 2}, 2, 10, 64, {1});
  EXPECT_EQ(d.status, SONARO_ERR_BACKEND);
  EXPECT_FALSE(log_.contains("batched decode")) << log_.dump();

  StepGraph h(1, true);
  // Call 1 is the growth from 2 to 4 that the three-token prompt needs. Running out of memory
  // there is also logged, with advice on what to lower.
  h.fail_at_call = 1;
  h.fail_status = SONARO_ERR_OUT_OF_MEMORY;
  d = decode(session_, h, {1, 2, 3}, 2, 10, 64, {1});
  EXPECT_EQ(d.status, SONARO_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(log_.contains("batched decode: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
                            "sonaro_session_params.n_ctx or the batch size."));
}

// The decode-time rule and the budget-stop rule on lists.
std::vector<int32_t> repeat_block(std::vector<int32_t> prefix, int block, int copies) {
  // Block tokens count up from 1000, so they differ from each other and from the small prefix ids,
  // and no shorter block repeats inside.
  for (int c = 0; c < copies; ++c)
    for (int i = 0; i < block; ++i) prefix.push_back(1000 + i);
  return prefix;
}

TEST(RepetitionGuard, NeededCopies) {
  // Up to 8 tokens the listed counts are 64 / b rounded up: a block of 7 gives 9.1, so 10. From 27
  // to 48 they equal 192 / b rounded up, as in 192 / 28 = 6.9, so 7. At 128 the count is still 4.
  const std::pair<int, int> decode_copies[] = {{1, 64}, {2, 32}, {3, 22}, {4, 16}, {5, 13}, {6, 11}, {7, 10},
                                               {8, 8},  {27, 8}, {28, 7}, {31, 7}, {32, 6}, {38, 6}, {39, 5},
                                               {47, 5}, {48, 4}, {128, 4}};
  for (auto [b, k] : decode_copies) EXPECT_EQ(sonaro::decode_guard_copies(b), k) << b;
  // These equal 32 / b rounded up with a floor of 3: a block of 10 gives 3.2, so 4, and a block of
  // 11 gives 2.9, so 3.
  const std::pair<int, int> budget_copies[] = {{1, 32}, {2, 16}, {3, 11}, {4, 8}, {5, 7},  {6, 6},
                                               {7, 5},  {8, 4},  {10, 4}, {11, 3}, {256, 3}};
  for (auto [b, k] : budget_copies) EXPECT_EQ(sonaro::budget_guard_copies(b), k) << b;
}

struct TrimCase {
  const char *what;
  std::vector<int32_t> list;
  // What trim_repeating_block has to return; kept is the list length afterwards, prefix included.
  bool trims;
  size_t kept;
};

TEST(RepetitionGuard, DecodeTimeCases) {
  LogCapture log;
  // A trim leaves the prefix and one copy: 2 + 1 = 3 for the first case, 1 + 40 = 41 for the long
  // block. One copy fewer than needed leaves the list whole, as with 1 + 4 * 40 = 161.
  const TrimCase cases[] = {
      {"70 copies of one token", repeat_block({5, 6}, 1, 70), true, 3},
      {"63 copies of one token", repeat_block({5, 6}, 1, 63), false, 65},
      {"a two-token block 31 times", repeat_block({}, 2, 31), false, 62},
      {"a two-token block 32 times", repeat_block({}, 2, 32), true, 2},
      {"a 40-token block 5 times", repeat_block({1}, 40, 5), true, 41},
      {"a 40-token block 4 times", repeat_block({1}, 40, 4), false, 161},
      {"empty", {}, false, 0},
  };
  for (const TrimCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> list = c.list;
    // The capture is shared by all cases, so it is emptied for the count below to cover one case.
    log.clear();
    EXPECT_EQ(sonaro::trim_repeating_block(list, "canary run"), c.trims);
    EXPECT_EQ(list.size(), c.kept);
    EXPECT_EQ(log.count("canary run: output began repeating"), c.trims ? 1u : 0u);
  }
  std::vector<int32_t> list = repeat_block({5, 6}, 1, 70);
  sonaro::trim_repeating_block(list, "canary run");
  EXPECT_TRUE(log.contains("canary run: output began repeating a 1-token block; decode stopped with the repeats "
                           "dropped (3 tokens kept)."));
}

TEST(RepetitionGuard, BudgetStopCases) {
  LogCapture log;
  std::vector<int32_t> list = repeat_block({1, 2}, 20, 3);
  // Returns the number of tokens dropped, here two copies of 20, which leaves 62 - 40 = 22.
  EXPECT_EQ(sonaro::trim_repeats_at_budget_stop(list, "batched decode"), 40);
  EXPECT_EQ(list.size(), 22u);
  list = repeat_block({1, 2}, 20, 2);
  // Two copies are below the minimum of three, so nothing is dropped.
  EXPECT_EQ(sonaro::trim_repeats_at_budget_stop(list, "batched decode"), 0);
  list = repeat_block({}, 1, 32);
  EXPECT_EQ(sonaro::trim_repeats_at_budget_stop(list, "batched decode"), 31);
  // One line for each of the two calls that trimmed something; the call that returned 0 stays
  // silent.
  EXPECT_EQ(log.count("at the budget stop"), 2u);
}

// Runs in its own process with SONARO_NO_REPETITION_GUARD=1 (tests.cmake).
TEST(NoRepetitionGuard, TheSwitchTurnsEveryTrimOff) {
  // The guard setting is fixed for the life of a process, so this case cannot share one with the
  // tests that need the guard. The variable checked here says that the separate run is under way.
  if (std::getenv("PARLIVO_NO_GUARD_CASE") == nullptr) GTEST_SKIP() << "needs its own process";
  EXPECT_FALSE(sonaro::repetition_guard_enabled());
  LogCapture log;
  sonaro::SessionCore session;
  StepGraph g(1, false);
  for (int p = 0; p < StepGraph::kRows; ++p) g.script(p, 7);
  // With the guard on, the 64th copy would end this. Here all 100 tokens of the budget are kept,
  // and the budget stop trims nothing either.
  const Decode d = decode(session, g, {9}, 8, 100, 500, {1});
  ASSERT_EQ(d.status, SONARO_OK);
  EXPECT_EQ(d.tokens[0].size(), 100u);
  EXPECT_EQ(d.reasons[0], 1);
  EXPECT_FALSE(log.contains("batched decode")) << log.dump();
  // Changing the environment later has no effect.
  unsetenv("SONARO_NO_REPETITION_GUARD");
  EXPECT_FALSE(sonaro::repetition_guard_enabled());
}

}  // namespace
