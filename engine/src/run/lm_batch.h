#pragma once

// The decoder half of the batch runs of the recognisers whose audio rows fill
// placeholder rows of a decoder-only language model's prompt: every utterance's
// prompt padded to the longest, one batched prefill (text rows gated, audio rows
// added, each sequence's last row gathered), then one batched greedy decode over a
// batched cache that is kept between calls of the same shape. When the cache of all
// the utterances would exceed the memory budget (batch_cache_budget), they are
// decoded in groups, one after the other, each group a batch of its own: the same
// tokens, in the input order, for less memory.

#include <cstdint>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/handles.h"
#include "run/lm_graphs.h"
#include "sonaro.h"

namespace sonaro::lm_decode {

// One utterance of the batch; an inactive one takes a sequence slot and decodes
// nothing.
struct BatchPrompt {
  bool active = false;
  std::vector<int32_t> prompt;
  int32_t audio_at = 0;     // first audio row of the prompt
  int32_t T_audio = 0;      // audio rows
  // When not empty, the prompt row of each audio row (T_audio of them), for audio
  // rows that do not follow each other; audio_at is then unused.
  std::vector<int32_t> audio_rows;
  const float *audio = nullptr;  // T_audio rows of the decoder's width
  int32_t budget = 0;       // tokens it may decode, the first included
};

// Where the batched cache lives and how it is shaped.
struct BatchCache {
  causal_lm::KvCache *cache = nullptr;
  int32_t *made_seqs = nullptr, *made_size = nullptr;
  ggml_backend_t backend = nullptr;
  int32_t n_kv_heads = 0, head_dim = 0, n_layers = 0, kv_type = 0;
  // The session's single-sequence cache, freed while the batch runs (may be null).
  causal_lm::KvCache *single = nullptr;
  uint64_t file_bytes = 0;  // the model file's size, for the cache budget
};

struct BatchOutcome {
  std::vector<std::vector<int32_t>> tokens;
  std::vector<uint8_t> reasons;  // 0 end of text, 1 budget or cache end, 2 repetition
  causal_lm::BatchDecodeCounters counters;  // summed over the groups
  int64_t prefill_us = 0;                   // summed over the groups
  int32_t max_n_kv = 0;  // positions of each sequence's cache block (the largest group's)
  int32_t groups = 0;    // batches decoded one after the other
  int32_t group_size = 0;  // sequences of the largest group
};

// Bytes the batched cache may take for one batch: the room a peak of 1.25 x the
// model file leaves beside the weights (about the file's size), the scheduler's
// compute buffers as they stand and a margin of 5 % of the file; never below
// kMinBatchCacheBytes, so that small models decode every batch in one group.
// SONARO_BATCH_CACHE_BYTES (a byte count from 1) replaces it.
constexpr int64_t kMinBatchCacheBytes = int64_t(64) << 20;
int64_t batch_cache_budget(const SessionCore &session, uint64_t file_bytes);

// Sequences of `bytes_per_sequence` that fit `budget` (at least 1, at most `count`),
// and the group sizes that share `count` sequences out evenly in as few groups of at
// most that many as there can be (larger groups first).
std::vector<int32_t> batch_groups(int32_t count, int64_t bytes_per_sequence, int64_t budget);

// Prefill and decode of every active prompt (at least one) on the session's
// scheduler, each within its own budget and the context n_ctx, in as few groups as
// the cache budget allows (inactive prompts take no slot). 0; 7 (cache, context or
// allocation, with the owner's message for the cache), 4 (a graph not built), 8 (a
// compute failed) or 13 (aborted between steps or groups).
sonaro_status decode_batch(SessionCore &session, const std::vector<ggml_backend_t> &backends, const LmDecoder &d,
                           const BatchCache &cache, const std::vector<BatchPrompt> &prompts, int32_t n_ctx,
                           int32_t eos, bool flash, BatchOutcome &out);

}  // namespace sonaro::lm_decode
