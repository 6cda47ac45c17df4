/*
 * Builds the prefill and step graphs of a decoder-only language model, for one sequence or a
 * batch, and runs the single-sequence ones. A single run builds the prefill graph, computes it
 * with run_prefill to get the first token, and passes that to run_steps, which builds the step
 * graph once and lets greedy_steps repeat it. Prefill and step graphs share no tensors but the
 * key/value cache: the first fills the prompt's rows, the second reads them and adds one row per
 * token. The builders log a failure and leave graph null, so callers must test it before use.
 */
#include "run/lm_graphs.h"

#include <string>

#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"

namespace sonaro::lm_decode {

namespace {

using graph_detail::matmul;

ggml_tensor *scale_input(ggml_context *ctx, const LmDecoder &d, ggml_tensor *x) {
  // A scale of 1 adds no node to the graph.
  return d.emb_scale != 1.0f ? ggml_scale(ctx, x, d.emb_scale) : x;
}

// Final norm and the tied head.
ggml_tensor *head(ggml_context *ctx, const LmDecoder &d, ggml_tensor *x) {
  return tied_head(ctx, d, final_norm(ctx, d, x));
}

bool layers_present(const LmDecoder &d, const char *what) {
  // d.output is not required, because tied_head falls back on the token embedding.
  if (d.token_embd != nullptr && d.output_norm != nullptr && !d.layers.empty()) return true;
  engine_log(3, "%s %s: decoder weights missing", d.owner, what);
  return false;
}

}  // namespace

ggml_tensor *graph_input(ggml_context *ctx, ggml_type type, const char *name, int64_t a, int64_t b, int64_t c,
                         int64_t d) {
  // Trailing dimensions of 1 are dropped, leading ones kept: (K, 1, 1, n) stays four-dimensional
  // for n = 3 and becomes a plain row of K for n = 1. ggml treats absent dimensions as 1, so the
  // shape means the same.
  const int64_t ne[4] = {a, b, c, d};
  int dims = 4;
  while (dims > 1 && ne[dims - 1] == 1) --dims;
  ggml_tensor *t = ggml_new_tensor(ctx, type, dims, ne);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor *final_norm(ggml_context *ctx, const LmDecoder &d, ggml_tensor *x) {
  // ggml_rms_norm has no weights of its own; the learned scale is multiplied in afterwards and
  // broadcast over the rows.
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, d.params.rms_norm_eps), d.output_norm);
}

ggml_tensor *tied_head(ggml_context *ctx, const LmDecoder &d, ggml_tensor *x) {
  // A decoder with an output matrix of its own uses that; otherwise the embedding table serves as
  // the head as well.
  ggml_tensor *logits = matmul(ctx, d.output != nullptr ? d.output : d.token_embd, x);
  return d.logits_scale != 1.0f ? ggml_scale(ctx, logits, d.logits_scale) : logits;
}

ggml_tensor *inject_audio(ggml_context *ctx, const LmDecoder &d, ggml_tensor *ids, ggml_tensor *keep,
                          ggml_tensor *audio, ggml_tensor **embedded) {
  // A text row has keep 1 and audio 0 and stays its embedding; an audio row has keep 0 and becomes
  // the audio. Audio must therefore be zero on text rows. The caller can get the embedding as it
  // was before this gating through `embedded`.
  ggml_tensor *e = ggml_get_rows(ctx, d.token_embd, ids);
  if (embedded) *embedded = e;
  return ggml_add(ctx, ggml_mul(ctx, e, keep), audio);
}

PrefillGraph build_prefill_graph(ggml_context *ctx, const LmDecoder &d, const causal_lm::KvCache &cache, int T_prompt,
                                 int T_audio, int prefix_len, int suffix_len, bool use_flash, bool last_row_only,
                                 int seq_index, int seq_count) {
  // The lengths are filled in first and stay set on a failure, so only graph tells whether the
  // build succeeded.
  PrefillGraph g;
  g.T_prompt = T_prompt;
  g.T_audio = T_audio;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  // Only a decoder marked audio_optional may have no audio rows; audio_in then stays null and
  // run_prefill skips it.
  if (ctx == nullptr || T_audio < (d.audio_optional ? 0 : 1) || T_prompt <= 0) {
    engine_log(3, "%s decoder: invalid arg (T_prompt=%d, %s=%d)", d.owner, T_prompt, d.audio_label, T_audio);
    return g;
  }
  // Summed in 64 bits so that large lengths cannot wrap around into a match. The three parts must
  // cover the prompt exactly, since the splice below takes its rows from them.
  if (prefix_len < 0 || suffix_len < 0 || int64_t(prefix_len) + T_audio + suffix_len != T_prompt) {
    engine_log(3, "%s decoder: prefix_len(%d) + %s(%d) + suffix_len(%d) != T_prompt(%d)", d.owner, prefix_len,
               d.audio_label, T_audio, suffix_len, T_prompt);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    engine_log(3, "%s decoder: kv_cache not initialized", d.owner);
    return g;
  }
  // The prefill needs a cache row for every prompt row.
  if (T_prompt > cache.n_ctx) {
    engine_log(3, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", d.owner, T_prompt, cache.n_ctx);
    return g;
  }
  if (!layers_present(d, "decoder")) return g;
  const int64_t H = d.hidden;
  g.input_ids = graph_input(ctx, GGML_TYPE_I32, "dec.input_ids", T_prompt);
  if (T_audio > 0) g.audio_in = graph_input(ctx, GGML_TYPE_F32, d.audio_input, d.audio_width, T_audio);
  g.positions = graph_input(ctx, GGML_TYPE_I32, "dec.positions", T_prompt);
  g.attn_mask = graph_input(ctx, GGML_TYPE_F16, "dec.attn_mask", T_prompt, T_prompt);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    engine_log(3, "%s decoder: ggml_new_graph_custom failed", d.owner);
    return g;
  }
  // The placeholder ids are embedded as well, but the splice below leaves their rows out.
  ggml_tensor *emb = name_tensor(ggml_get_rows(ctx, d.token_embd, g.input_ids), "dec.token_emb");
  g.dump_token_emb = emb;
  ggml_tensor *x = emb;
  if (T_audio > 0) {
    // The audio replaces the middle of the prompt. With prefix 5, audio 100 and suffix 3 the
    // result is embedding rows 0 .. 4, the audio, then embedding rows 105 .. 107. The
    // concatenation needs rows of equal width, so audio_width must be the hidden size when there
    // is text around the audio.
    x = g.audio_in;
    if (prefix_len > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, emb, H, prefix_len, emb->nb[1], 0), x, 1);
    if (suffix_len > 0)
      x = ggml_concat(ctx, x,
                      ggml_view_2d(ctx, emb, H, suffix_len, emb->nb[1], size_t(prefix_len + T_audio) * emb->nb[1]), 1);
  }
  // The copy also gives this stage a tensor of its own: without audio, x is still the embedding,
  // and naming it directly would overwrite that name.
  x = name_tensor(ggml_cont(ctx, x), d.injected_name);
  g.dump_injected = x;
  // Scaled after the splice, so the audio rows are multiplied as well and must come in unscaled.
  x = scale_input(ctx, d, x);
  const int32_t L = static_cast<int32_t>(d.layers.size());
  // For 28 layers the middle is block 14; -1 matches no block.
  const int32_t mid = d.middle_tap ? L / 2 : -1;
  // Declared outside the loop so that the text outlives the turn that builds it.
  std::string mid_name, last_name;
  for (int32_t i = 0; i < L; ++i) {
    causal_lm::PrefillOptions o;
    o.flash = use_flash;
    // Earlier blocks must output every row because the next block attends over them. After the
    // last block only the final row matters to the head, so the others can be left out there.
    o.last_row_only = last_row_only && i == L - 1;
    o.seq_index = seq_index;
    o.seqs_per_layer = seq_count;
    x = causal_lm::block_prefill(ctx, graph, x, d.layers[size_t(i)], d.params, cache, i, T_prompt, g.attn_mask,
                                 g.positions, o);
    if (x == nullptr) {
      engine_log(3, "%s decoder: block %d failed", d.owner, i);
      return g;
    }
    // The first match wins. With one layer only the block 0 tap is set; with two and a middle tap,
    // block 1 is taken as the middle, and the last tap stays null.
    if (i == 0) {
      g.dump_block0 = name_tensor(x, "dec.block.0.out");
    } else if (i == mid) {
      mid_name = "dec.block." + std::to_string(i) + ".out";
      g.dump_block_mid = name_tensor(x, mid_name.c_str());
    } else if (i == L - 1) {
      last_name = "dec.block." + std::to_string(i) + ".out";
      g.dump_block_last = name_tensor(x, last_name.c_str());
    }
  }
  x = name_tensor(final_norm(ctx, d, x), "dec.out_before_head");
  g.dump_before_head = x;
  // Reduces x to its last row when the last block returned all of them, so that the head
  // multiplies one row and the reshape to vocab values fits.
  if (x->ne[1] > 1) x = ggml_cont(ctx, ggml_view_2d(ctx, x, H, 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]));
  g.logits = name_tensor(ggml_reshape_1d(ctx, tied_head(ctx, d, x), d.vocab), d.logits_name);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  // Taps that were not taken are null and skipped. The others are marked as outputs only while
  // dumping, so a normal run does not carry that mark on them.
  for (ggml_tensor *t : {g.dump_token_emb, g.dump_injected, g.dump_block0, g.dump_block_mid, g.dump_block_last,
                         g.dump_before_head}) {
    if (t == nullptr) continue;
    if (dump_enabled()) dump_mark_output(t);
    ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
  return g;
}

StepGraph build_step_graph(ggml_context *ctx, const LmDecoder &d, const causal_lm::KvCache &cache, int max_n_kv,
                           bool use_flash) {
  StepGraph g;
  // Set before the checks, so a failed build still reports the window it was asked for.
  g.max_n_kv = max_n_kv;
  if (ctx == nullptr || max_n_kv <= 0) {
    engine_log(3, "%s step: invalid arg (max_n_kv=%d)", d.owner, max_n_kv);
    return g;
  }
  if (cache.k == nullptr) {
    engine_log(3, "%s step: kv_cache not initialized", d.owner);
    return g;
  }
  // The step attends over the first max_n_kv cache rows, so the window may be smaller than the
  // cache but never larger.
  if (max_n_kv > cache.n_ctx) {
    engine_log(3, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", d.owner, max_n_kv, cache.n_ctx);
    return g;
  }
  if (!layers_present(d, "step")) return g;
  g.input_id = graph_input(ctx, GGML_TYPE_I32, "step.input_id", 1);
  // greedy_steps writes the same number to position and kv_idx, but in different types: four bytes
  // here and eight for the cache row. A caller must match those sizes.
  g.position = graph_input(ctx, GGML_TYPE_I32, "step.position", 1);
  g.kv_idx = graph_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  g.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1);
  ggml_set_name(g.mask, "step.mask");
  ggml_set_input(g.mask);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    engine_log(3, "%s step: ggml_new_graph_custom failed", d.owner);
    return g;
  }
  ggml_tensor *x = scale_input(ctx, d, ggml_get_rows(ctx, d.token_embd, g.input_id));
  for (size_t i = 0; i < d.layers.size(); ++i) {
    x = causal_lm::block_step(ctx, graph, x, d.layers[i], d.params, cache, static_cast<int>(i), max_n_kv, g.mask,
                              g.position, g.kv_idx, use_flash);
    if (x == nullptr) {
      engine_log(3, "%s step: block %zu build failed", d.owner, i);
      return g;
    }
  }
  g.logits = name_tensor(ggml_reshape_1d(ctx, head(ctx, d, x), d.vocab), "step.logits");
  // With the arg-max in the graph the host fetches one integer per step in place of vocab floats.
  // The logits are marked as an output too, so that they can still be read for a dump.
  g.argmax = name_tensor(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, d.vocab, 1)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

void build_prefill_graph_batched(BatchedPrefillGraph &g, ggml_context *ctx, const LmDecoder &d,
                                 const causal_lm::KvCache &cache, int P, int T, int n, bool flash) {
  // Cleared first, so that a reused struct cannot show the graph of an earlier build after a
  // failure.
  g = BatchedPrefillGraph{};
  if (ctx == nullptr || P <= 0 || T <= 0 || n <= 0) {
    engine_log(3, "%s prefill(batched): invalid arg (T_prompt_max=%d, %s_max=%d, n_batch=%d)", d.owner, P,
               d.audio_label, T, n);
    return;
  }
  // The cache must have been made for exactly n sequences; a larger one is refused as well.
  if (cache.k == nullptr || cache.v == nullptr || cache.n_seq != n) {
    engine_log(3, "%s prefill(batched): kv_cache mismatch", d.owner);
    return;
  }
  // The batched blocks are built with flash attention on, so a caller that turned it off gets an
  // error here and not a silent switch.
  if (!flash) {
    engine_log(3, "%s prefill(batched): requires use_flash", d.owner);
    return;
  }
  if (cache.n_ctx < P) {
    engine_log(3, "%s prefill(batched): T_prompt_max=%d > n_ctx=%d", d.owner, P, cache.n_ctx);
    return;
  }
  if (!layers_present(d, "prefill(batched)")) return;
  g.P_max = P;
  g.T_max = T;
  g.n = n;
  // Sequences lie one after the other in the flat inputs: row j of sequence i is i * P + j, so
  // with P = 100, row 7 of sequence 1 is 107. The caller must fill audio and keep in this order.
  const int64_t H = d.hidden, rows = int64_t(P) * n;
  g.input_ids = graph_input(ctx, GGML_TYPE_I32, "prefill.input_ids", P, n);
  g.audio = graph_input(ctx, GGML_TYPE_F32, "prefill.audio_dense", H, rows);
  g.keep = graph_input(ctx, GGML_TYPE_F32, "prefill.keep_mask", 1, rows);
  // One set of positions and one mask serve all sequences, which works because each prompt starts
  // at row 0 and is padded at its end.
  g.positions = graph_input(ctx, GGML_TYPE_I32, "prefill.positions", P);
  g.mask = graph_input(ctx, GGML_TYPE_F16, "prefill.mask", P, P);
  g.kv_idx = graph_input(ctx, GGML_TYPE_I64, "prefill.kv_idx", P, n);
  g.last_idx = graph_input(ctx, GGML_TYPE_I32, "prefill.last_idx", 1, n);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    engine_log(3, "%s prefill(batched): ggml_new_graph_custom failed", d.owner);
    return;
  }
  // The ids are flattened so that gating and adding work on plain rows; the reshape after it
  // splits them into sequences again for the attention.
  ggml_tensor *x = scale_input(ctx, d, inject_audio(ctx, d, ggml_reshape_1d(ctx, g.input_ids, rows), g.keep, g.audio));
  x = ggml_reshape_3d(ctx, x, H, P, n);
  for (size_t i = 0; i < d.layers.size(); ++i) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, d.layers[i], d.params, cache, static_cast<int>(i), P, n,
                                         g.mask, g.positions, g.kv_idx, true);
    if (x == nullptr) {
      engine_log(3, "%s prefill(batched): block %zu failed", d.owner, i);
      return;
    }
  }
  // ggml_get_rows picks from each sequence's slice with that sequence's own index, giving one row
  // per sequence. The norm and head then handle n rows: 4 and not 400 for four prompts padded to
  // 100.
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, n);
  g.logits = name_tensor(head(ctx, d, x), "prefill.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "prefill.argmax");
  // Only the arg-max is marked as an output. The buffer of the logits may be reused during the
  // compute, so callers should read the arg-max.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
}

void build_step_graph_batched(BatchedStepGraph &g, ggml_context *ctx, const LmDecoder &d,
                              const causal_lm::KvCache &cache, int K, int n, bool flash) {
  g = BatchedStepGraph{};
  if (ctx == nullptr || n <= 0 || K <= 0) {
    engine_log(3, "%s step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", d.owner, K, n);
    return;
  }
  if (cache.k == nullptr) {
    engine_log(3, "%s step(batched): kv_cache not initialized", d.owner);
    return;
  }
  if (cache.n_seq != n) {
    engine_log(3, "%s step(batched): kv_cache.n_batch=%d != %d", d.owner, cache.n_seq, n);
    return;
  }
  if (K > cache.n_ctx) {
    engine_log(3, "%s step(batched): max_n_kv=%d exceeds n_ctx=%d", d.owner, K, cache.n_ctx);
    return;
  }
  if (!flash) {
    engine_log(3, "%s step(batched): requires use_flash", d.owner);
    return;
  }
  if (!layers_present(d, "step(batched)")) return;
  g.max_n_kv = K;
  g.n = n;
  g.input_ids = graph_input(ctx, GGML_TYPE_I32, "step.input_ids", n);
  g.positions = graph_input(ctx, GGML_TYPE_I32, "step.position", n);
  // One cache row per sequence, counted inside its own block, because the sequences stand at
  // different lengths.
  g.kv_idx = graph_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, n);
  // Each sequence has its own row of K columns: one at position 90 and one at position 40 must not
  // see the same number of cache rows.
  g.mask = graph_input(ctx, GGML_TYPE_F16, "step.mask", K, 1, 1, n);
  ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    engine_log(3, "%s step(batched): ggml_new_graph_custom failed", d.owner);
    return;
  }
  ggml_tensor *x = scale_input(ctx, d, ggml_get_rows(ctx, d.token_embd, g.input_ids));
  for (size_t i = 0; i < d.layers.size(); ++i) {
    x = causal_lm::block_step_batched(ctx, graph, x, d.layers[i], d.params, cache, static_cast<int>(i), K, n, g.mask,
                                      g.positions, g.kv_idx, true);
    if (x == nullptr) {
      engine_log(3, "%s step(batched): block %zu build failed", d.owner, i);
      return;
    }
  }
  g.logits = name_tensor(head(ctx, d, x), "step.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
}

bool init_session_cache(causal_lm::KvCache &cache, ggml_backend_t backend, const LmDecoder &d, int32_t kv_type) {
  const int n_layers = static_cast<int>(d.layers.size());
  // The start size is fixed at 2048 since no prompt is known yet. kv_type is mapped to the
  // allocator's value as in ensure_cache, 1 to 0 and the rest to 1; the two must agree or the
  // element type would change when the cache is replaced.
  if (causal_lm::kv_reserve(cache, backend, 2048, d.params.head_dim, d.params.n_head_kv, n_layers, kv_type == 1 ? 0 : 1))
    return true;
  engine_log(3,
             "%s init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d layers) — out of "
             "memory.",
             d.owner, d.params.n_head_kv, d.params.head_dim, n_layers);
  return false;
}

sonaro_status run_prefill(SessionCore &s, const LmDecoder &d, const PrefillGraph &g, const std::vector<int32_t> &ids,
                          const float *audio, int32_t *first, PrefillTimes *times) {
  const int32_t T = g.T_prompt;
  // Comes before the inputs are written, because they have no memory until the scheduler has
  // allocated the graph.
  if (!enc_dec::sched_alloc(s, g.graph, d.owner, __LINE__)) {
    engine_log(3,
               "%s run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
               "sonaro_session_params.n_ctx or shorten the audio.",
               d.owner, T);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  std::vector<int32_t> positions(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
  const std::vector<ggml_fp16_t> mask = causal_mask(T);
  // The byte count comes from the tensor, so ids must hold at least T_prompt entries and audio at
  // least audio_width * T_audio floats.
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
  if (g.audio_in != nullptr) ggml_backend_tensor_set(g.audio_in, audio, 0, ggml_nbytes(g.audio_in));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  const int64_t t1 = ggml_time_us();
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "%s run: prefill compute failed (%d)", d.owner, static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  // Unlike the step graph, the prefill returns the whole logits row and the arg-max is taken on
  // the host; logits_us covers both. On an earlier failure *first is left untouched.
  std::vector<float> logits(static_cast<size_t>(d.vocab));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  *first = enc_dec::host_argmax(logits.data(), d.vocab);
  if (times) {
    times->compute_us = t1 - t0;
    times->logits_us = ggml_time_us() - t1;
  }
  return SONARO_OK;
}

void log_decode_profile(int32_t T_prompt, int32_t max_n_kv, bool flash, const PrefillTimes &prefill,
                        const StepTimes &times) {
  if (!env_flag("SONARO_PERF_DEBUG")) return;
  engine_log(4,
             "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d\n[profile_decode] prefill_compute=%.2f "
             "ms\n[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
             T_prompt, max_n_kv, times.steps, flash ? 1 : 0, prefill.compute_us / 1000.0, times.set_us / 1000.0,
             times.compute_us / 1000.0, times.get_us / 1000.0);
}

sonaro_status run_steps(SessionCore &s, const LmDecoder &d, const causal_lm::KvCache &cache, int32_t max_n_kv,
                        bool flash, int32_t position, int32_t max_new, int32_t eos, std::vector<int32_t> &tokens,
                        bool *truncated, bool *repeated, StepTimes *times) {
  if (!enc_dec::ensure_compute_ctx(s, size_t(16) << 20)) {
    engine_log(3, "%s step: compute context allocation failed — out of memory.", d.owner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const StepGraph sg = build_step_graph(s.graph_ctx, d, cache, max_n_kv, flash);
  if (sg.graph != nullptr && d.profile_step_graph && env_flag("SONARO_PERF_DEBUG")) {
    int32_t per_op[GGML_OP_COUNT] = {};
    const int n_nodes = ggml_graph_n_nodes(sg.graph);
    // Counts nodes per operation. The log shows the first 12 kinds present in enum order, which
    // need not be the most frequent.
    for (int i = 0; i < n_nodes; ++i) ++per_op[ggml_graph_node(sg.graph, i)->op];
    engine_log(4, "[profile_decode] step graph: n_nodes=%d", n_nodes);
    int lines = 0;
    for (int op = 0; op < GGML_OP_COUNT && lines < 12; ++op)
      if (per_op[op] > 0) {
        engine_log(4, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)), per_op[op]);
        ++lines;
      }
  }
  if (sg.graph == nullptr || sg.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::sched_alloc(s, sg.graph, d.owner, __LINE__)) {
    engine_log(3,
               "%s step: decode graph allocation failed — out of memory. Lower sonaro_session_params.n_ctx or shorten "
               "the audio.",
               d.owner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  set_backend_threads(s.sched, s.n_threads);
  // Filled by position, so the order must follow StepIO. The fields left out keep their defaults:
  // without grow the loop ends when the position reaches max_n_kv, and without poll_abort it does
  // not ask for an abort.
  StepIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph, max_n_kv};
  io.logits = sg.logits;  // the eighth step's are dumped
  io.peek_at_budget = d.peek_at_budget;
  const std::string label = std::string(d.owner) + " run";
  // The step count is needed for the message below even when the caller wants no times.
  StepTimes own;
  if (times == nullptr) times = &own;
  // A caller's times add up over several calls, so only the difference belongs to this one. One
  // token passed in and 99 steps are reported as 100, even if the trim then shortened the list to
  // 80.
  const int32_t steps_before = times->steps;
  const size_t fed = tokens.size();
  if (sonaro_status st =
          greedy_steps(s, s.sched, io, position, max_new, eos, label.c_str(), tokens, truncated, repeated, times))
    return st;
  // The count the budget stopped at: the trim of a repeating tail has already run.
  if (*truncated && !*repeated)
    engine_log(2,
               "%s: output truncated at %d tokens — decode reached the generation budget before end-of-stream; the "
               "transcript may be incomplete.",
               label.c_str(), static_cast<int>(fed + size_t(times->steps - steps_before)));
  return SONARO_OK;
}

}  // namespace sonaro::lm_decode
