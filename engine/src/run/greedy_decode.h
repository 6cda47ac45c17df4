#pragma once

// The shared greedy decode loop of the encoder-decoder recognisers' batch runs, and
// the repetition guard every greedy decoder of the engine applies.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/handles.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "sonaro.h"

namespace sonaro {

// What a step function hands back: the step graph and its inputs and output.
struct EncDecStepIO {
  ggml_tensor *tokens = nullptr;     // I32 [N]
  ggml_tensor *positions = nullptr;  // I32 [N]
  ggml_tensor *kv_slots = nullptr;   // I64 [N]
  ggml_tensor *mask = nullptr;       // F16 [capacity][N]
  ggml_tensor *argmax = nullptr;     // I32 [N]
  ggml_cgraph *graph = nullptr;
};

// Builds and allocates the step graph for `capacity` key/value positions and fills io.
using StepFunction = std::function<sonaro_status(int capacity, EncDecStepIO &io)>;

// Why an utterance stopped.
enum StopReason : uint8_t {
  kStopEndOfText = 0,    // or it did not take part
  kStopBudget = 1,       // the token budget or the context limit
  kStopRepetition = 2,   // the repetition guard
};

// Decodes N utterances in lockstep from one prompt: the prompt is fed one position per
// step, then each utterance's own last token, until its end-of-text token, `budget`
// tokens, `max_capacity` positions, or the repetition guard. The capacity starts at
// `initial_capacity` and doubles (at most to max_capacity) whenever a position reaches
// it. 0 on a normal end (reasons filled); 13 on abort (session's aborted flag set);
// the step function's status; 8 when a step fails to compute; 1 for unusable
// arguments (no prompt, no utterances, a capacity below 1); 17 when the prompt does
// not fit max_capacity. With `budgets`, utterance i stops at budgets[i] tokens (at most
// `budget`) as it would alone.
sonaro_status batched_greedy_decode(SessionCore &session, ggml_backend_sched_t sched, const StepFunction &step,
                                    const int32_t *prompt, int prompt_len, int initial_capacity, int budget,
                                    int max_capacity, int32_t eot, int n_utterances, const uint8_t *takes_part,
                                    std::vector<int32_t> *const *outputs, int *positions_used,
                                    uint8_t *stop_reasons, const int *budgets = nullptr);

// True unless SONARO_NO_REPETITION_GUARD is on; read once per process.
bool repetition_guard_enabled();

// The decode-time rule: when the list ends in enough copies of one block (1 to 128
// tokens), drops the trailing copies down to one, logs under `label` (at `level`) and
// answers true.
bool trim_repeating_block(std::vector<int32_t> &tokens, const char *label, int level = SONARO_LOG_WARN);

// The rule at a budget stop (blocks of 1 to 256 tokens, fewer copies needed). Returns
// the number of tokens dropped, logged under `label` (at `level`).
int trim_repeats_at_budget_stop(std::vector<int32_t> &tokens, const char *label, int level = SONARO_LOG_WARN);

// Copies of a b-token block each rule needs.
int decode_guard_copies(int block);
int budget_guard_copies(int block);

}  // namespace sonaro
