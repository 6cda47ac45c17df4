#pragma once

// Pieces of the moss runs shared by the single and the batch run: the token budget
// and the per-operation profile of SONARO_PERF_DEBUG.

#include <cstdint>

#include "ggml.h"

namespace sonaro::moss {

// Output tokens of a prompt of T_prompt rows for T_enc audio tokens within `cap`:
// min(cap - T_prompt, max(256, 2 T_enc + 128)).
int32_t token_budget(int32_t cap, int32_t T_prompt, int32_t T_enc);

inline constexpr int kProfileOps = 101;

// Microseconds and node counts per ggml operation.
struct OpProfile {
  int64_t total_us[kProfileOps] = {};
  int64_t count[kProfileOps] = {};
  int64_t start_us = 0;
};

// The scheduler's evaluation callback: times every node into the OpProfile at `user`.
bool profile_eval_callback(ggml_tensor *node, bool ask, void *user);
// "[profile] <phase> per-op wall ..." and one line per operation, largest first.
void print_op_profile(const char *phase, const OpProfile &profile);

}  // namespace sonaro::moss
