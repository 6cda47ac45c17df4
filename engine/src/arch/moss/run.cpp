/*
 * Takes one recording from samples to a finished result on a moss session. run encodes the audio
 * into s.audio_embeds, builds the prompt, makes room in the key/value cache, prefills it and then
 * extends the first token greedily. The step graph goes on from the cache rows that prefill wrote,
 * so cache, prefill and steps must keep this order. The phases share the session's scheduler;
 * prefill copies its logits to a host vector before the step graph is built. With the
 * per-operation profile on, the scheduler points at counters on run's stack until finish_profile
 * detaches them.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/moss/decoder.h"
#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "arch/moss/run.h"
#include "arch/moss/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "core/session_params.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"
#include "prompt/prompt.h"
#include "run/lm_decode.h"
#include "run/lm_graphs.h"

namespace sonaro::moss {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr const char *kRun = "moss run";

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

}  // namespace

MossSession::~MossSession() {
  causal_lm::kv_free(kv_cache);
  causal_lm::kv_free(kv_cache_batched);
}

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // The arch comparison is what makes the static_cast below valid; a model of another architecture
  // is turned away here.
  if (model == nullptr || model->arch != &kMossOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *m = static_cast<MossModel *>(model);
  auto *s = new MossSession;
  apply_session_params(*s, model, params, true);
  s->encoder_use_flash = s->decoder_use_flash = true;
  apply_flash_overrides(&s->encoder_use_flash, &s->decoder_use_flash);
  const MossHParams &hp = m->hparams;
  if (!causal_lm::kv_reserve(s->kv_cache, m->plan.primary, 2048, hp.head_dim, hp.n_kv_heads, hp.n_layers,
                          s->kv_type == 1 ? 0 : 1)) {
    engine_log(3, "moss init_context: KV cache allocation failed");
    // *out is written only on success, so nobody else holds s yet and it must be freed here.
    delete s;
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  *out = s;
  return SONARO_OK;
}

// The ggml scheduler calls this before a node with ask set, where true requests the node on its
// own, and again once it is computed, where true means go on. The calls come in pairs, so one
// start_us is enough.
bool profile_eval_callback(ggml_tensor *node, bool ask, void *user) {
  auto *acc = static_cast<OpProfile *>(user);
  if (acc == nullptr) return true;
  if (ask) {
    acc->start_us = ggml_time_us();
    return true;
  }
  const int op = static_cast<int>(node->op);
  // kProfileOps is a fixed size, so an operation number beyond it is left out rather than written
  // past the arrays.
  if (op >= 0 && op < kProfileOps) {
    acc->total_us[op] += ggml_time_us() - acc->start_us;
    ++acc->count[op];
  }
  return true;
}

void print_op_profile(const char *phase, const OpProfile &acc) {
  int64_t total = 0;
  for (int64_t t : acc.total_us) total += t;
  engine_log(4, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", phase, ms(total));
  std::vector<int> order(kProfileOps);
  for (int i = 0; i < kProfileOps; ++i) order[static_cast<size_t>(i)] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return acc.total_us[a] > acc.total_us[b]; });
  for (int op : order) {
    // The order is descending, so the first operation without time ends the list.
    if (acc.total_us[op] < 1) break;
    engine_log(4, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", ggml_op_name(static_cast<ggml_op>(op)),
               ms(acc.total_us[op]), total > 0 ? 100.0 * acc.total_us[op] / total : 0.0,
               static_cast<long long>(acc.count[op]));
  }
}

namespace {

// Host inputs of prompt rows [from, from + count): the audio row of every placeholder
// and the keep mask that lets the other rows keep their embedding.
void audio_rows(const std::vector<int32_t> &positions, const std::vector<float> &embeds, int64_t H, int32_t from,
                int32_t count, std::vector<float> &dense, std::vector<float> &keep) {
  dense.assign(static_cast<size_t>(count) * H, 0.0f);
  keep.assign(static_cast<size_t>(count), 1.0f);
  for (size_t k = 0; k < positions.size(); ++k) {
    // k runs over all placeholders, also for a later chunk, because it is the row in embeds too.
    // With from = 512, placeholder k at prompt index 600 lands in row 88; one at 300 gives -212
    // and is skipped.
    const int32_t p = positions[k] - from;
    if (p < 0 || p >= count) continue;
    keep[static_cast<size_t>(p)] = 0.0f;
    std::copy(embeds.begin() + static_cast<ptrdiff_t>(k * H), embeds.begin() + static_cast<ptrdiff_t>((k + 1) * H),
              dense.begin() + static_cast<ptrdiff_t>(p * H));
  }
}

sonaro_status compute(MossSession &s, ggml_cgraph *graph, const char *failure, int chunk = 0, int chunks = 0) {
  set_backend_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS) return SONARO_OK;
  engine_log(3, failure, chunk, chunks);
  return SONARO_ERR_BACKEND;
}

// The prompt through the decoder into the cache; the last row's logits into `logits`.
sonaro_status prefill(MossSession &s, const MossModel &m, const std::vector<int32_t> &ids,
                      const std::vector<int32_t> &positions, bool dumping, std::vector<float> &logits) {
  const MossHParams &hp = m.hparams;
  const int64_t H = hp.hidden_size;
  const int32_t T = static_cast<int32_t>(ids.size());
  const int32_t P = causal_lm::prefill_chunk_size();
  std::vector<float> dense, keep;
  if (P >= T) {
    if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
    PrefillGraph g;
    build_prefill_graph(g, s.graph_ctx, m.weights, s.kv_cache, T, s.decoder_use_flash, !dumping);
    if (g.graph == nullptr || g.logits == nullptr) return SONARO_ERR_GGUF_LOAD;
    // Allocation must come before the tensor_set calls, which need tensors with backend memory.
    if (!enc_dec::sched_alloc(s, g.graph, "moss", 910)) return SONARO_ERR_OUT_OF_MEMORY;
    audio_rows(positions, s.audio_embeds, H, 0, T, dense, keep);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    causal_lm::fill_prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    // The status is tested as a truth value, which relies on SONARO_OK being 0.
    if (sonaro_status st = compute(s, g.graph, "moss run: prefill compute failed")) return st;
    if (dumping) {
      dump_tensor("dec.token_emb", g.dump_token_emb, "dec.token_emb");
      dump_tensor("dec.audio_injected", g.dump_injected, "dec.audio_injected");
      dump_tensor("dec.block.0.out", g.dump_block0, "dec.block.0");
      if (g.dump_block_last) dump_tensor(g.dump_block_last->name, g.dump_block_last, "dec.block.last");
      dump_tensor("dec.out_before_head", g.dump_before_head, "dec.out_before_head");
      dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
    }
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return SONARO_OK;
  }
  // Rounds up: 1300 tokens with P = 512 give 1811 / 512 = 3 chunks, the last of 276.
  const int32_t chunks = (T + P - 1) / P;
  if (dumping)
    engine_log(2,
               "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped (per-chunk "
               "hidden states have no single-shot counterpart)",
               T, P);
  engine_log(4, "moss prefill: %d tokens in %d chunks of %d", T, chunks, P);
  for (int32_t k = 0; k < chunks; ++k) {
    // n_kv counts the cache rows in view, those of earlier chunks plus its own, so chunks must run
    // in ascending order. The third chunk of the 1300 tokens has start = 1024, Tc = 276 and n_kv =
    // 1300.
    const int32_t start = k * P, Tc = std::min(P, T - start), n_kv = start + Tc;
    const bool last = k + 1 == chunks;
    if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
    PrefillChunkGraph g;
    // Earlier chunks only fill the cache; logits are needed from the last alone, so a missing
    // logits tensor is an error just there.
    build_prefill_chunk_graph(g, s.graph_ctx, m.weights, s.kv_cache, Tc, n_kv, s.decoder_use_flash, last);
    if (g.graph == nullptr || (last && g.logits == nullptr)) return SONARO_ERR_GGUF_LOAD;
    if (!enc_dec::sched_alloc(s, g.graph, "moss", 673)) {
      engine_log(3, "moss prefill: chunk %d/%d graph alloc failed", k + 1, chunks);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    audio_rows(positions, s.audio_embeds, H, start, Tc, dense, keep);
    std::vector<int32_t> pos(static_cast<size_t>(Tc));
    std::vector<int64_t> rows(static_cast<size_t>(Tc));
    for (int32_t i = 0; i < Tc; ++i) {
      // Position and cache row are the same absolute prompt index, in the two integer widths the
      // tensors take.
      pos[static_cast<size_t>(i)] = start + i;
      rows[static_cast<size_t>(i)] = start + i;
    }
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * Tc);
    causal_lm::fill_prefill_mask(mask.data(), n_kv, Tc, start);
    ggml_backend_tensor_set(g.input_ids, ids.data() + start, 0, static_cast<size_t>(Tc) * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (sonaro_status st = compute(s, g.graph, "moss prefill: chunk %d/%d compute failed", k + 1, chunks)) return st;
    if (last) {
      if (dumping) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  return SONARO_OK;
}

}  // namespace

int32_t token_budget(int32_t cap, int32_t T_prompt, int32_t T_enc) {
  // With cap 4096, a prompt of 1000 and 900 audio tokens, the budget is 2 x 900 + 128 = 1928; 50
  // audio tokens get the floor of 256, and a prompt of 3900 leaves 196. A prompt beyond cap would
  // give a negative budget, so run rejects it first.
  return static_cast<int32_t>(std::min<int64_t>(int64_t(cap) - T_prompt, std::max<int64_t>(256, 2ll * T_enc + 128)));
}

sonaro_status run(sonaro_session *session, const float *samples, int n, const sonaro_run_params *params) {
  if (samples == nullptr || n < 1 || session == nullptr || session->model == nullptr)
    return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<MossSession *>(session);
  const auto *mp = dynamic_cast<const MossModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty() || !mp->frontend) return SONARO_ERR_INVALID_ARGUMENT;
  MossSession &s = *sp;
  const MossModel &m = *mp;
  const MossHParams &hp = m.hparams;
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  const bool dumping = dump_enabled();
  const bool profile = env_flag("SONARO_PERF_DEBUG");
  // The per-operation profile computes the graphs node by node, which slows every phase:
  // only when the switch's value asks for it ("ops"), so that the phase times hold.
  const char *perf_value = env_value("SONARO_PERF_DEBUG");
  const bool op_profile = profile && perf_value != nullptr && std::strstr(perf_value, "ops") != nullptr;
  OpProfile enc_profile, dec_profile;
  if (op_profile) {
    if (!enc_dec::ensure_sched(s, m.plan.backends, "moss")) return SONARO_ERR_BACKEND;
    ggml_backend_sched_set_eval_callback(s.sched, profile_eval_callback, &enc_profile);
  }
  int32_t T_enc = 0;
  int64_t mel_us = 0, encode_us = 0;
  sonaro_status st = encode(s, m, samples, n, true, s.audio_embeds, &T_enc, &mel_us, &encode_us);
  s.mel_us = mel_us;
  s.encode_us = encode_us;
  if (st != SONARO_OK) {
    // enc_profile lives on this stack while the scheduler belongs to the session, so the pointer
    // must not outlive the call.
    if (op_profile && s.sched) ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
    return st;
  }
  const int64_t decode_start = ggml_time_us();
  if (op_profile) ggml_backend_sched_set_eval_callback(s.sched, profile_eval_callback, &dec_profile);
  // Every return from here to the end of the steps has to call this first, as dec_profile is on
  // the stack too.
  auto finish_profile = [&]() {
    if (op_profile && s.sched) ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
  };

  std::vector<int32_t> ids, positions;
  // Built with the usual suffix first, because the resulting length tells how much room hotwords
  // have.
  build_prompt_tokens(hp, T_enc, ids, positions, nullptr);
  const int32_t cap = lm_decode::effective_context(s.n_ctx, hp.max_position_embeddings);
  if (!collect_vocabulary_terms(params).empty()) {
    std::vector<int32_t> suffix;
    int32_t term_tokens = 0;
    // For example, a cap of 4096, a reserve of 256 and a prompt of 3000 would leave 840 tokens for
    // terms.
    if (int hs = build_hotword_suffix(m, params, cap - kReservedOutput - static_cast<int32_t>(ids.size()), suffix,
                                      &term_tokens)) {
      finish_profile();
      return static_cast<sonaro_status>(hs);
    }
    build_prompt_tokens(hp, T_enc, ids, positions, &suffix);
  }
  // audio_rows copies one row of audio_embeds per position, so the counts must agree before
  // prefill.
  if (static_cast<int32_t>(positions.size()) != T_enc) {
    engine_log(3, "moss run: audio_positions(%zu) != T_enc(%d)", positions.size(), T_enc);
    finish_profile();
    return SONARO_ERR_GGUF_LOAD;
  }
  const int32_t T_prompt = static_cast<int32_t>(ids.size());
  // Passing this leaves at least kReservedOutput tokens up to cap, so cap - T_prompt in
  // token_budget is no smaller than the reserve. The sum is 64-bit to rule out overflow.
  if (int64_t(T_prompt) + kReservedOutput - 1 >= cap) {
    engine_log(3, "moss run: input too long — %d prompt + %d generation exceed the %d-token context.", T_prompt,
               kReservedOutput, cap);
    finish_profile();
    return SONARO_ERR_AUDIO_TOO_LONG;
  }
  const int32_t B = token_budget(cap, T_prompt, T_enc);
  const int32_t K = causal_lm::kv_capacity(T_prompt + B, cap);
  if (!lm_decode::ensure_cache(s.kv_cache, m.plan.primary, K, hp.n_kv_heads, hp.head_dim, hp.n_layers, s.kv_type,
                               &s.kv_cache_batched)) {
    engine_log(3, "moss run: KV cache allocation failed (n_ctx=%d)", K);
    finish_profile();
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Sized here because prefill reads exactly logits.size() floats.
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  const int64_t t_prefill = ggml_time_us();
  if ((st = prefill(s, m, ids, positions, dumping, logits)) != SONARO_OK) {
    finish_profile();
    return st;
  }
  const int64_t prefill_us = ggml_time_us() - t_prefill;
  // The first output token comes from the prefill's logits, so the steps start with one token
  // already in the list.
  std::vector<int32_t> tokens = {enc_dec::host_argmax(logits.data(), hp.vocab_size)};

  // The step graph is built once with a fixed window M, so M is taken from the prompt plus the
  // whole budget.
  const int32_t M = lm_decode::cache_window(int64_t(T_prompt) + B, s.kv_cache.n_ctx);
  if (!enc_dec::ensure_compute_ctx(s, 8 * kMiB)) {
    finish_profile();
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const lm_decode::StepGraph sg =
      lm_decode::build_step_graph(s.graph_ctx, m.weights.decoder, s.kv_cache, M, s.decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) {
    finish_profile();
    return SONARO_ERR_GGUF_LOAD;
  }
  if (!enc_dec::sched_alloc(s, sg.graph, "moss", 984)) {
    finish_profile();
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // greedy_steps gets the scheduler directly and not through compute, so the thread count is set
  // here.
  set_backend_threads(s.sched, s.n_threads);
  lm_decode::StepIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph, M};
  io.logits = sg.logits;  // the eighth step's are dumped
  io.gen8_stage = "dec.logits_raw.gen";
  io.poll_abort = true;
  io.on_budget_stop = [](int32_t length) { engine_log(2, "moss run: output truncated at %d tokens", length); };
  lm_decode::StepTimes times;
  bool truncated = false, repeated = false;
  st = lm_decode::greedy_steps(s, s.sched, io, T_prompt, B, hp.eos_id, kRun, tokens, &truncated, &repeated, &times);
  finish_profile();
  if (st != SONARO_OK) return st;
  // The end token is missing when something else stopped the steps; it is dropped so that it is
  // not decoded into text.
  if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
  const std::string raw = m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  s.decode_us = ggml_time_us() - decode_start;
  if (profile) {
    engine_log(4,
               "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
               "encoder_use_flash=%d)",
               ms(s.mel_us), ms(s.encode_us), ms(s.decode_us), s.decoder_use_flash ? 1 : 0,
               s.encoder_use_flash ? 1 : 0);
    engine_log(4, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d", ms(prefill_us), times.steps,
               T_prompt, T_enc);
    // Guards the divisions by steps and the reads from each, which need at least one entry.
    if (times.steps > 0) {
      std::vector<int64_t> each = times.compute_each_us;
      std::sort(each.begin(), each.end());
      const size_t n_steps = each.size();
      // Takes the sample at or below the quantile without interpolation: for 10 steps q = 0.9
      // gives index 8, the ninth smallest.
      auto at = [&](double q) { return ms(each[std::min(n_steps - 1, static_cast<size_t>((n_steps - 1) * q))]); };
      engine_log(4,
                 "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
                 ms(times.compute_us), ms(times.compute_us) / times.steps, at(0.5), at(0.9), at(0.99), ms(each.back()));
      engine_log(4, "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
                 ms(times.set_us), ms(times.set_us) / times.steps, ms(times.get_us), ms(times.get_us) / times.steps);
    }
    lm_decode::PrefillTimes prefill_times;
    prefill_times.compute_us = prefill_us;
    lm_decode::log_decode_profile(T_prompt, M, s.decoder_use_flash, prefill_times, times);
    if (op_profile) {
      print_op_profile("ENCODE", enc_profile);
      print_op_profile("DECODE", dec_profile);
    }
  }
  SessionResult r;
  // The product is 64-bit because an int would overflow after about 134 s at 16 kHz; 24000 samples
  // at that rate give 1500 ms.
  finish_transcript(raw, int64_t(n) * 1000 / hp.sample_rate, params, r);
  s.raw_text = r.raw_text;
  s.text = r.text;
  s.segments = std::move(r.segments);
  s.speaker_segments = std::move(r.speaker_segments);
  s.timestamp_kind = r.timestamp_kind;
  // The result is stored also for a truncated or repeated output, so callers can read the text
  // although the status is an error.
  s.has_result = true;
  s.truncated = truncated;
  s.repeated = repeated;
  // Repetition wins when both flags are set.
  return repeated ? SONARO_ERR_OUTPUT_REPETITION : truncated ? SONARO_ERR_OUTPUT_TRUNCATED : SONARO_OK;
}

}  // namespace sonaro::moss
