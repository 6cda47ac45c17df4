/*
 * Decodes a set of prompts together by padding them to a common length, running one prefill over
 * them and then stepping all sequences at once. decode_batch checks the prompts, leaves out the
 * inactive ones and splits the rest into groups that fit the cache budget; decode_group then runs
 * each group and stores its results at the prompts' input places. The groups share the session's
 * scheduler, compute context and batched cache, so they run one after the other. Within a group
 * the prefill's tokens are read back before the context is prepared for the step graph, and the
 * cache carries the prompt rows from one graph to the other.
 */
#include "run/lm_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "config/switches.h"
#include "core/log.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"

namespace sonaro::lm_decode {

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Positions of every sequence's block in the batched cache: what the longest prompt
// and budget need, in whole steps of 64 (so that the attention's dot products over
// the cache keep their vector steps), at most the context. Eight sequences of a
// power-of-two window would hold up to twice what they can use.
int32_t batch_window(int64_t need, int32_t cap) {
  constexpr int64_t kStep = 64;
  // A need of 130 gives (130 + 63) / 64 * 64 = 192, and a need of 0 still gives 64. The cap is
  // applied last, so with a cap of 150 the window is 150 and no longer a multiple of 64.
  const int64_t w = std::max<int64_t>(kStep, (need + kStep - 1) / kStep * kStep);
  return static_cast<int32_t>(std::min<int64_t>(w, cap));
}

// Bytes of one sequence's block of K positions in the batched cache (K and V).
int64_t sequence_bytes(const BatchCache &bc, int32_t K) {
  // Four bytes an element for kv_type 1, two for any other value. At two bytes, 192 positions, 28
  // layers and 2 heads of 128 come to 2 * 2 * 192 * 28 * 2 * 128 = 5505024 bytes. The 64-bit
  // element keeps the whole product in 64 bits.
  const int64_t element = bc.kv_type == 1 ? 4 : 2;
  return 2 * element * int64_t(K) * bc.n_layers * bc.n_kv_heads * bc.head_dim;
}

// One group of active prompts (in the input order), decoded as one batch; the results
// go to the prompts' own places in out (index[j] is prompt j's).
sonaro_status decode_group(SessionCore &s, const std::vector<ggml_backend_t> &backends, const LmDecoder &d,
                           const BatchCache &bc, const std::vector<const BatchPrompt *> &prompts,
                           const std::vector<size_t> &index, int32_t n_ctx, int32_t eos, bool flash,
                           BatchOutcome &out) {
  const int n = static_cast<int>(prompts.size());
  // T_max starts at 1 because build_prefill_graph_batched refuses 0, and a group may have no audio
  // rows. The longest prompt and the largest budget may belong to different prompts: 100 rows with
  // budget 20 beside 40 rows with budget 200 ask for 300 positions, hence a window of 320.
  int32_t P_max = 0, T_max = 1, longest_budget = 0;
  for (const BatchPrompt *u : prompts) {
    P_max = std::max(P_max, static_cast<int32_t>(u->prompt.size()));
    T_max = std::max(T_max, u->T_audio);
    longest_budget = std::max(longest_budget, u->budget);
  }
  const int32_t K = batch_window(int64_t(P_max) + longest_budget, n_ctx);
  out.max_n_kv = std::max(out.max_n_kv, K);
  // Every row a step reads was written by the prefill (rows 0 .. P_max - 1 of every
  // sequence) or by an earlier step; the rest stay masked, so the cache is not cleared.
  if (!ensure_batched_cache(*bc.cache, *bc.made_seqs, *bc.made_size, bc.backend, K, n, bc.n_kv_heads, bc.head_dim,
                            bc.n_layers, bc.kv_type, bc.single, false)) {
    engine_log(3,
               "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
               "sonaro_session_params.n_ctx or the batch size.",
               d.owner, K, n);
    return SONARO_ERR_OUT_OF_MEMORY;
  }

  // Prefill.
  const int64_t t_prefill = ggml_time_us();
  if (!enc_dec::ensure_compute_ctx(s, 32 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  if (!enc_dec::ensure_sched(s, backends, d.owner)) return SONARO_ERR_BACKEND;
  BatchedPrefillGraph pg;
  build_prefill_graph_batched(pg, s.graph_ctx, d, *bc.cache, P_max, T_max, n, flash);
  // The builder reports failure by leaving graph null, after logging the reason.
  if (pg.graph == nullptr || pg.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, pg.graph, d.owner, __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  {
    const size_t rows = size_t(P_max) * n, H = size_t(d.hidden);
    // Padding rows keep token 0 and a keep of 1. They sit behind the real rows, so the causal mask
    // hides them from every real row, and last picks the real final row; what they compute is
    // never used.
    std::vector<int32_t> ids(rows, 0), last(static_cast<size_t>(n), 0), positions(static_cast<size_t>(P_max));
    std::vector<float> audio(rows * H, 0.0f), keep(rows, 1.0f);
    std::vector<int64_t> kv(rows);
    for (int32_t j = 0; j < P_max; ++j) positions[size_t(j)] = j;
    for (int i = 0; i < n; ++i) {
      const BatchPrompt &u = *prompts[size_t(i)];
      // Cache rows count from 0 inside each sequence's own block, so every sequence gets the same
      // 0 .. P_max - 1.
      for (int32_t j = 0; j < P_max; ++j) kv[size_t(i) * P_max + j] = j;
      std::copy(u.prompt.begin(), u.prompt.end(), ids.begin() + ptrdiff_t(size_t(i) * P_max));
      for (int32_t r = 0; r < u.T_audio; ++r) {
        // Without a row list the audio rows are consecutive: with audio_at 5, r = 2 lands on
        // prompt row 7, which for sequence 1 and P_max 100 is flat row 107. The row must lie
        // inside the prompt, as nothing here checks it.
        const int32_t at = u.audio_rows.empty() ? u.audio_at + r : u.audio_rows[size_t(r)];
        const size_t row = size_t(i) * P_max + size_t(at);
        // A keep of 0 wipes the placeholder token's embedding, so that adding the audio row leaves
        // the audio alone.
        keep[row] = 0.0f;
        std::copy(u.audio + size_t(r) * H, u.audio + size_t(r + 1) * H, audio.begin() + ptrdiff_t(row * H));
      }
      // An index within the sequence, not a flat row: the graph gathers from each sequence's slice
      // separately.
      last[size_t(i)] = static_cast<int32_t>(u.prompt.size()) - 1;
    }
    const std::vector<ggml_fp16_t> mask = causal_mask(P_max);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, kv.data(), 0, kv.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  }
  set_backend_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) return SONARO_ERR_BACKEND;
  std::vector<int32_t> first(static_cast<size_t>(n));
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  out.prefill_us += ggml_time_us() - t_prefill;

  // Decode.
  if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  BatchedStepGraph sg;
  build_step_graph_batched(sg, s.graph_ctx, d, *bc.cache, K, n, flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, sg.graph, d.owner, __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  set_backend_threads(s.sched, s.n_threads);
  causal_lm::BatchDecodeState state;
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The first token came from the prefill and already counts against the budget. It has no cache
    // row yet: a prompt of 90 rows filled rows 0 .. 89, so the token is fed at position 90, over
    // what padding may have left there.
    const BatchPrompt &u = *prompts[size_t(i)];
    state.active.push_back(1);
    state.last_token.push_back(first[size_t(i)]);
    state.position.push_back(static_cast<int32_t>(u.prompt.size()));
    state.budget.push_back(u.budget);
    tokens[size_t(i)].push_back(first[size_t(i)]);
  }
  // Filled by position, so the order here must follow the fields of BatchStepGraph.
  causal_lm::BatchStepGraph step{sg.input_ids, sg.positions, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
  causal_lm::BatchDecodeCounters counters;
  std::vector<uint8_t> reasons;
  const int st = causal_lm::run_batched_decode(s, s.sched, step, n, K, eos, longest_budget, state, tokens, &counters,
                                               &reasons);
  out.counters.steps += counters.steps;
  out.counters.elapsed_us += counters.elapsed_us;
  // Results are handed over before the status is looked at, so tokens made before a failure still
  // reach the caller. A prompt without a reported reason keeps the 0 set by decode_batch.
  for (int i = 0; i < n; ++i) {
    out.tokens[index[size_t(i)]] = std::move(tokens[size_t(i)]);
    if (size_t(i) < reasons.size()) out.reasons[index[size_t(i)]] = reasons[size_t(i)];
  }
  return static_cast<sonaro_status>(st);
}

}  // namespace

int64_t batch_cache_budget(const SessionCore &s, uint64_t file_bytes) {
  if (const char *v = env_value("SONARO_BATCH_CACHE_BYTES")) {
    // strtoll signals overflow only through errno, which must therefore be cleared first. The end
    // checks refuse an empty value and trailing text, so "512M" is reported and the derived budget
    // is used.
    errno = 0;
    char *end = nullptr;
    const long long bytes = std::strtoll(v, &end, 10);
    if (errno == 0 && end != v && *end == '\0' && bytes >= 1) return static_cast<int64_t>(bytes);
    engine_log(2, "SONARO_BATCH_CACHE_BYTES=%s is not a byte count from 1 — using the derived budget", v);
  }
  // Clamped before the cast, so that a huge size cannot turn negative.
  const int64_t file = static_cast<int64_t>(std::min<uint64_t>(file_bytes, uint64_t(INT64_MAX)));
  // Stays 0 while the session has no scheduler yet, so a first batch can get a larger budget than
  // a later one with the same prompts.
  int64_t held = 0;
  if (s.sched != nullptr)
    for (int i = 0; i < ggml_backend_sched_get_n_backends(s.sched); ++i)
      held += static_cast<int64_t>(ggml_backend_sched_get_buffer_size(s.sched, ggml_backend_sched_get_backend(s.sched, i)));
  // 1.25 x the file, less the weights (the file), the compute buffers as they stand
  // and 5 % of the file for the host's data (tokenizer, audio rows, prompts) and for
  // what the batched prefill adds to the compute buffers.
  const int64_t room = file / 4 - file / 20 - held;
  // The room can be small or negative. A file of 1000000000 bytes leaves 250000000 - 50000000 =
  // 200000000; with 150000000 held, 50000000 remain, which is below the floor, so the floor is
  // returned.
  return std::max(room, kMinBatchCacheBytes);
}

std::vector<int32_t> batch_groups(int32_t count, int64_t bytes_per_sequence, int64_t budget) {
  if (count < 1) return {};
  // A size of 0 or less puts everything in one group. For 10 sequences of which 4 fit, there are
  // (10 + 3) / 4 = 3 groups of 10 / 3 = 3, and the remainder of 1 goes to the first: 4, 3, 3.
  const int64_t fit = bytes_per_sequence > 0 ? budget / bytes_per_sequence : count;
  const int32_t most = static_cast<int32_t>(std::clamp<int64_t>(fit, 1, count));
  const int32_t groups = (count + most - 1) / most;
  std::vector<int32_t> sizes(static_cast<size_t>(groups), count / groups);
  for (int32_t g = 0; g < count % groups; ++g) ++sizes[size_t(g)];
  return sizes;
}

sonaro_status decode_batch(SessionCore &s, const std::vector<ggml_backend_t> &backends, const LmDecoder &d,
                           const BatchCache &bc, const std::vector<BatchPrompt> &prompts, int32_t n_ctx, int32_t eos,
                           bool flash, BatchOutcome &out) {
  out = BatchOutcome{};
  const size_t n = prompts.size();
  // Parallel lists: active[k] points into prompts and index[k] is its place there, so a slice of
  // both describes a group.
  std::vector<const BatchPrompt *> active;
  std::vector<size_t> index;
  int32_t P_max = 0, longest_budget = 0;
  for (size_t i = 0; i < n; ++i) {
    const BatchPrompt &u = prompts[i];
    if (!u.active) continue;
    // decode_group reads audio_rows[r] for every r below T_audio, so the two must agree.
    if (!u.audio_rows.empty() && u.audio_rows.size() != static_cast<size_t>(u.T_audio))
      return SONARO_ERR_INVALID_ARGUMENT;
    // An empty prompt would have -1 as its last row.
    if (u.prompt.empty()) return SONARO_ERR_INVALID_ARGUMENT;
    P_max = std::max(P_max, static_cast<int32_t>(u.prompt.size()));
    longest_budget = std::max(longest_budget, u.budget);
    active.push_back(&u);
    index.push_back(i);
  }
  if (active.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  // Sized for all prompts, so inactive ones come back with no tokens and reason 0.
  out.tokens.assign(n, {});
  out.reasons.assign(n, 0);
  // Groups sized with the window of the longest prompt and budget of all (a group's own
  // window is at most that).
  const int64_t budget = batch_cache_budget(s, bc.file_bytes);
  const int64_t per_sequence = sequence_bytes(bc, batch_window(int64_t(P_max) + longest_budget, n_ctx));
  const std::vector<int32_t> sizes = batch_groups(static_cast<int32_t>(active.size()), per_sequence, budget);
  out.groups = static_cast<int32_t>(sizes.size());
  out.group_size = sizes.front();
  engine_log(4, "%s run_batch: %zu utterances decoded in %zu groups of at most %d (cache %lld bytes a sequence, "
             "budget %lld bytes)",
             d.owner, active.size(), sizes.size(), sizes.front(), static_cast<long long>(per_sequence),
             static_cast<long long>(budget));
  size_t at = 0;
  for (const int32_t size : sizes) {
    // The first group starts without asking; later ones do not start once an abort is requested.
    // Here, as when a group fails, the results of earlier groups stay in out.
    if (at > 0 && s.abort_requested()) return SONARO_ERR_ABORTED;
    const std::vector<const BatchPrompt *> group(active.begin() + ptrdiff_t(at), active.begin() + ptrdiff_t(at + size));
    const std::vector<size_t> where(index.begin() + ptrdiff_t(at), index.begin() + ptrdiff_t(at + size));
    if (sonaro_status st = decode_group(s, backends, d, bc, group, where, n_ctx, eos, flash, out)) return st;
    at += size_t(size);
  }
  return SONARO_OK;
}

}  // namespace sonaro::lm_decode
