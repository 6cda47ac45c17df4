/*
 * Takes a recording from samples to token ids in stages that share one session: compute_features
 * fills s.mel, encode_to_host turns that into s.enc_host, cross_kv_pass writes the decoder's cross
 * keys and values into s.cache, and decode_greedy extends the token list from there. The stages
 * also share one graph context and one scheduler. Building a stage's graph frees the previous
 * graph, and allocating it drops the earlier tensor storage, so results must reach host memory or
 * the cache before the next stage starts. The scheduler is made in encode_to_host; the later
 * stages use it without testing for null, so they must follow it.
 */
#include "run/enc_dec_run.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <new>
#include <string>

#include "backend/backends.h"
#include "config/switches.h"
#include "core/step_governor.h"
#include "core/cpu_pool.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/greedy_decode.h"

namespace sonaro::enc_dec {

EncDecSession::~EncDecSession() {
  kv_cache_free(cache);
  // Swapping with an empty temporary releases the vector's storage at once, which clear() would
  // not do.
  std::vector<float>().swap(mel);
  std::vector<float>().swap(pos_table);
  std::vector<float>().swap(inv_freq);
  std::vector<float>().swap(enc_host);
}

void init_session(EncDecSession &s, sonaro_model *model, const sonaro_session_params *params, int32_t primary_kind) {
  s.model = model;
  if (params != nullptr) {
    s.n_threads = params->n_threads;
    s.kv_type = params->kv_type;
    // A shorter record ends before n_ctx, and reading the field would run past the caller's
    // memory; the session then keeps the n_ctx it had.
    if (params->struct_size >= 20) s.n_ctx = params->n_ctx;
  }
  s.enc_flash = primary_kind != kDeviceMetal;
  s.dec_flash = true;
  apply_flash_overrides(&s.enc_flash, &s.dec_flash);
}

bool ensure_compute_ctx(EncDecSession &s, size_t bytes) {
  s.encoder_out = nullptr;
  // The cast selects the SessionCore overload; without it this function would call itself without
  // end.
  return ensure_compute_ctx(static_cast<SessionCore &>(s), bytes);
}

// Every tensor and graph of the old context is dead after this call, even when it fails. The
// memory block under the context belongs to the session and is kept: it grows when a request
// exceeds it and never shrinks here, so the encoder's 8 MiB also serve the later 4 MiB requests.
bool ensure_compute_ctx(SessionCore &s, size_t bytes) {
  if (s.graph_ctx != nullptr) ggml_free(s.graph_ctx);
  s.graph_ctx = nullptr;
  using Line = SessionCore::ContextLine;
  // Rounds up to whole lines: if a line were 64 bytes, a request of 100 would take (100 + 63) / 64
  // = 2 lines.
  const size_t lines = (bytes + sizeof(Line) - 1) / sizeof(Line);
  if (lines * sizeof(Line) > s.graph_ctx_memory_size) {
    // The old block goes first, so that both are not held at once, and the size drops to 0 so that
    // a failed allocation leaves a matching null and 0 and the next call tries again.
    s.graph_ctx_memory.reset();
    s.graph_ctx_memory_size = 0;
    // Left uninitialised: the context writes what it uses.
    s.graph_ctx_memory.reset(new (std::nothrow) Line[lines]);
    if (s.graph_ctx_memory == nullptr) return false;
    s.graph_ctx_memory_size = lines * sizeof(Line);
  }
  // The last field is no_alloc: the context holds only tensor and graph descriptions, and the data
  // gets its storage from the scheduler.
  ggml_init_params ip{s.graph_ctx_memory_size, s.graph_ctx_memory.get(), true};
  s.graph_ctx = ggml_init(ip);
  return s.graph_ctx != nullptr;
}

bool ensure_sched(SessionCore &s, const std::vector<ggml_backend_t> &backends, const char *owner) {
  // A scheduler once made is kept, so `backends` has an effect only on the call that makes it.
  if (s.sched != nullptr) return true;
  s.sched = new_session_sched(s, backends, 16384, owner);
  return s.sched != nullptr;
}

bool sched_alloc(SessionCore &s, ggml_cgraph *graph, const char *owner, int line, int extent) {
  // ggml wants a reset before a different graph is allocated. It gives up the storage of the
  // previous graph's tensors, so their data must have been read by now, and the new graph's inputs
  // can be set only after the allocation.
  ggml_backend_sched_reset(s.sched);
  return sched_alloc_logged(s.sched, graph, owner, line, extent);
}

// An unknown device counts as a CPU here; any kind not listed gets decode_greedy's step graph of
// fixed size.
bool uses_cpu_decode_path(int32_t kind) { return kind == kDeviceUnknown || kind == kDeviceCpu || kind == kDeviceAccel; }

// For example, 1000 frames of 80 ms are 80 s and give 960 tokens, while 100 such frames give 96,
// raised to 512. The context limit is applied after that floor, so it wins: with n_ctx 448 and a
// prompt of 10 the result is 438. A prompt that fills the context gives 0.
int32_t token_budget(int32_t T, double frame_ms, int32_t n_ctx, int32_t prompt_len) {
  int64_t B;
  if (frame_ms > 0) {
    const double b = static_cast<double>(T) * frame_ms / 1000.0 * 12.0;
    // The range is tested on the double, because converting a value too large for the integer type
    // is undefined.
    B = b <= 0 ? 0 : b >= 2147483647.0 ? INT32_MAX : static_cast<int64_t>(b);
  } else {
    // Without a frame duration the budget is one token per encoder frame.
    B = T;
  }
  int64_t max_new = std::max<int64_t>(B, 512);
  max_new = std::min<int64_t>(max_new, static_cast<int64_t>(n_ctx) - prompt_len);
  return static_cast<int32_t>(std::max<int64_t>(max_new, 0));
}

// A need of 1500 under a cap of 4096 gives 2048; a need of 5000 stops at 4096. The result can thus
// be smaller than `need`, and the caller must check for the window's end itself. The 64-bit
// counter keeps the doubling from overflowing near a large cap.
int32_t step_window(int64_t need, int32_t cap) {
  int64_t w = 1024;
  while (w < need && w < cap) w *= 2;
  return static_cast<int32_t>(std::min<int64_t>(w, cap));
}

std::string final_text(const Tokenizer &tok, const std::vector<int32_t> &tokens, bool keep_special) {
  std::vector<int32_t> kept;
  kept.reserve(tokens.size());
  for (int32_t t : tokens)
    if (keep_special || !tok.is_special(t)) kept.push_back(t);
  std::string text = tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

// The copy goes through the backend, since the tensor may lie in device memory; it must already
// have storage, so call this after sched_alloc.
void set_i32(ggml_tensor *t, int32_t v) { ggml_backend_tensor_set(t, &v, 0, sizeof v); }

int32_t read_i32(const ggml_tensor *t) {
  int32_t v = 0;
  ggml_backend_tensor_get(t, &v, 0, sizeof v);
  return v;
}

// The strict comparison keeps the first of equal values: {1, 3, 3} gives 1. With n below 2 the row
// is not read at all.
int32_t host_argmax(const float *row, int64_t n) {
  int32_t best = 0;
  if (n >= 2)
    for (int64_t i = 1; i < n; ++i)
      if (row[i] > row[best]) best = static_cast<int32_t>(i);
  return best;
}

// A tensor of 5000 values is read as pieces of 2048, 2048 and 904, and a hit at offset 3 of the
// last piece is index 4096 + 3 = 4099. The byte offsets assume 4-byte floats.
int32_t tensor_argmax(const ggml_tensor *t) {
  constexpr int64_t kPiece = 2048;
  float piece[kPiece];
  const int64_t n = ggml_nelements(t);
  int32_t best = 0;
  float best_value = 0.0f;
  for (int64_t at = 0; at < n; at += kPiece) {
    const int64_t m = std::min(kPiece, n - at);
    ggml_backend_tensor_get(t, piece, static_cast<size_t>(at) * sizeof(float), static_cast<size_t>(m) * sizeof(float));
    // Starting from the first value rather than 0 matters when all values are negative: none would
    // beat 0.
    if (at == 0) best_value = piece[0];
    for (int64_t i = 0; i < m; ++i)
      if (piece[i] > best_value) {
        best_value = piece[i];
        best = static_cast<int32_t>(at + i);
      }
  }
  return best;
}

namespace {

constexpr size_t kMiB = 1024 * 1024;
// The first window of the reusable step graph on the one-graph-per-step path.
constexpr int32_t kStepWindow = 64;

}  // namespace

sonaro_status compute_features(EncDecSession &s, const MelFrontend &frontend, const char *owner, const float *pcm,
                               int n_samples, int32_t subsampling_factor, int32_t pos_emb_max_len, int64_t max_audio_ms,
                               int32_t *n_frames) {
  int32_t n_mels = 0;
  *n_frames = 0;
  const int64_t t0 = ggml_time_us();
  const int st = frontend.compute(pcm, static_cast<uint64_t>(n_samples), s.mel, n_mels, *n_frames, 0, 0);
  s.mel_us += ggml_time_us() - t0;
  if (st != 0) {
    engine_log(3, "%s run: MelFrontend::compute failed (%s)", owner, sonaro_status_string(static_cast<sonaro_status>(st)));
    return static_cast<sonaro_status>(st);
  }
  // The encoder length follows from the mel frame count, so a recording that is too long is
  // refused before any encoder graph is built or given memory.
  if (pos_emb_max_len >= 1 && subsampling_factor >= 1 && *n_frames >= 1) {
    const int32_t T = encoder_frames(*n_frames, subsampling_factor);
    if (T > pos_emb_max_len) {
      engine_log(3,
                 "%s run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                 "sonaro_capabilities.max_audio_ms.",
                 owner, T, pos_emb_max_len, static_cast<double>(max_audio_ms) / 1000.0);
      return SONARO_ERR_AUDIO_TOO_LONG;
    }
  }
  return SONARO_OK;
}

// Needs s.mel as compute_features left it for the same `n_frames`. On success the result exists
// twice: as a copy in s.enc_host, and as s.encoder_out, which is valid only until the next
// ensure_compute_ctx.
sonaro_status encode_to_host(EncDecSession &s, const char *owner, const std::vector<ggml_backend_t> &backends,
                             int32_t enc_d_model, const EncoderBuilder &build, int32_t n_frames,
                             const std::function<void(const EncoderGraph &)> &dump_taps, int32_t *T_out) {
  if (!ensure_compute_ctx(s, 8 * kMiB)) {
    engine_log(3, "%s run: compute context allocation failed — out of memory.", owner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  EncoderGraph eg = build(s.graph_ctx, n_frames, encoder_kv_type(s.kv_type), s.enc_flash);
  if (eg.mel_in == nullptr || eg.output == nullptr || eg.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!ensure_sched(s, backends, owner)) return SONARO_ERR_BACKEND;
  if (!sched_alloc(s, eg.graph, owner, __LINE__)) {
    engine_log(3, "%s run: encoder graph allocation failed — out of memory.", owner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Inputs have storage only after sched_alloc. The byte count comes from the graph's tensor, so
  // s.mel must hold at least that much.
  ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, ggml_nbytes(eg.mel_in));
  dump_tensor("enc.mel.in", eg.mel_in, "encoder.mel");
  if (eg.pos_in != nullptr) {
    // The table has 2T - 1 rows, one for each relative distance between two of T frames, so 199
    // rows give (199 + 1) / 2 = 100 frames.
    const int32_t T = static_cast<int32_t>((eg.pos_in->ne[1] + 1) / 2);
    fill_position_table(enc_d_model, T, s.pos_table, s.inv_freq);
    ggml_backend_tensor_set(eg.pos_in, s.pos_table.data(), 0, ggml_nbytes(eg.pos_in));
    dump_tensor("enc.pos_emb", eg.pos_in, "encoder.pos_emb");
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, eg.graph);
  s.encode_us += ggml_time_us() - t0;
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "%s run: encoder compute failed (%d)", owner, static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  // The taps must be read here, while the encoder graph still has its storage.
  dump_taps(eg);
  const int64_t Dp = eg.output->ne[0], Tp = eg.output->ne[1];
  if (Dp < 1 || Tp < 1) {
    engine_log(3, "%s run: encoder output has degenerate shape [%d, %d]", owner, static_cast<int>(Dp),
               static_cast<int>(Tp));
    return SONARO_ERR_GGUF_LOAD;
  }
  // The host copy is what carries the encoder output into cross_kv_pass, which frees this context
  // and resets the scheduler.
  s.enc_host.resize(static_cast<size_t>(Dp * Tp));
  ggml_backend_tensor_get(eg.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  s.encoder_out = eg.output;
  *T_out = static_cast<int32_t>(Tp);
  return SONARO_OK;
}

sonaro_status cross_kv_pass(EncDecSession &s, const DecoderDesc &dec, int32_t T, const char *owner) {
  if (!ensure_compute_ctx(s, 4 * kMiB)) {
    engine_log(3, "%s run: cross-KV compute context allocation failed — out of memory.", owner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  DecoderGraph cg = build_cross_kv_graph(s.graph_ctx, dec, s.cache, T);
  if (cg.graph == nullptr || cg.encoder_out == nullptr) {
    engine_log(3, "%s run: build_cross_kv_graph failed", owner);
    return SONARO_ERR_GGUF_LOAD;
  }
  if (!sched_alloc(s, cg.graph, owner, __LINE__)) {
    engine_log(3, "%s run: cross-KV graph allocation failed — out of memory.", owner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // The upload below reads as many bytes as the graph's input holds, so a T that differs from the
  // encoded length would read past the end of enc_host or leave frames out.
  if (static_cast<size_t>(ggml_nelements(cg.encoder_out)) != s.enc_host.size()) {
    engine_log(3, "%s run: encoder output of %zu values does not fit the decoder's %lld", owner, s.enc_host.size(),
               static_cast<long long>(ggml_nelements(cg.encoder_out)));
    return SONARO_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_set(cg.encoder_out, s.enc_host.data(), 0, ggml_nbytes(cg.encoder_out));
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, cg.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "%s run: cross_kv compute failed (%d)", owner, static_cast<int>(cs));
    return SONARO_ERR_BACKEND;
  }
  // Set only once the compute has succeeded, so a failed pass does not mark the cache as filled.
  s.cache.cross_ready = true;
  return SONARO_OK;
}

// Between steps, `last` is a token already chosen but not yet in the cache. A step feeds it at
// position n_past and chooses its successor, so n_past - X + 1 tokens have been chosen, counting
// `first`. With max_new 3 the steps run at X and X + 1 and then stop. Progress is counted by
// n_past and not by tokens.size(), which the repetition guard can shorten.
sonaro_status decode_greedy(EncDecSession &s, const DecoderDesc &dec, int32_t device_kind, int32_t T, int32_t X,
                            int32_t first, int32_t max_new, int32_t eos, const char *owner,
                            std::vector<int32_t> &tokens, const char *limit, const char *advice,
                            int32_t limit_value, int32_t dump_at, const char *dump_name, int warn_level,
                            bool step_windows, const char *truncation_line) {
  const std::string who = std::string(owner) + " run";
  bool truncation_logged = false;
  // The cache ran out inside a step loop: the line of the caller's own, or the
  // shared one naming the position.
  auto cache_end = [&](const char *shared_format, int32_t a, int32_t b) {
    if (truncation_line != nullptr) {
      engine_log(warn_level, truncation_line, who.c_str(), static_cast<int>(tokens.size()));
      truncation_logged = true;
    } else if (b < 0) {
      // A negative `b` marks a format that takes a single number.
      engine_log(warn_level, shared_format, who.c_str(), a);
    } else {
      engine_log(warn_level, shared_format, who.c_str(), a, b);
    }
  };
  // Stored even when the budget is 1 or less; no step runs then, and the result is a truncation
  // unless `first` is the end token.
  if (first != eos) tokens.push_back(first);
  int32_t last = first;
  bool repeated = false;
  auto accept = [&](int32_t tok) {
    last = tok;
    if (tok == eos) return;
    tokens.push_back(tok);
    if (repetition_guard_enabled() && trim_repeating_block(tokens, who.c_str(), warn_level)) {
      s.truncated = true;
      s.repeated = true;
      repeated = true;
    }
  };
  // The reusable step graph over the first `window` cache positions, allocated; its
  // mask opens the prompt's positions.
  StepGraph sg;
  std::vector<ggml_fp16_t> mask;
  // The mask is added to the attention scores: minus infinity shuts a position out, and 0 leaves
  // it as it is.
  const ggml_fp16_t neg = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()), zero = ggml_fp32_to_fp16(0.0f);
  auto make_step_graph = [&](int32_t window) {
    if (!ensure_compute_ctx(s, 8 * kMiB)) {
      engine_log(3, "%s: step compute context allocation failed — out of memory.", who.c_str());
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    // The pointers in `sg` live in the session's context and die at the next call. The keys and
    // values of past tokens stay in s.cache, so a larger window carries on without recomputing
    // them.
    sg = build_step_graph(s.graph_ctx, dec, s.cache, window, T, s.dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) {
      engine_log(3, "%s: build_step_graph failed", who.c_str());
      return SONARO_ERR_GGUF_LOAD;
    }
    if (!sched_alloc(s, sg.graph, owner, __LINE__)) {
      engine_log(3, "%s: step graph allocation failed — out of memory.", who.c_str());
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    mask.assign(static_cast<size_t>(window), neg);
    for (int32_t i = 0; i < X && i < window; ++i) mask[static_cast<size_t>(i)] = zero;
    return SONARO_OK;
  };
  // One step of the step graph at n_past: the token's row written, its position opened.
  auto step = [&](int32_t n_past) {
    set_i32(sg.token_id, last);
    set_i32(sg.pos_id, n_past);
    const int64_t row = n_past;
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    // Starts at X and not at n_past because a new window's mask opens only the prompt. With X = 10
    // and a new window at n_past = 64, this opens 10 to 64 in one go.
    for (int32_t i = X; i <= n_past; ++i) mask[static_cast<size_t>(i)] = zero;
    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const ggml_status cs = compute_decode_step(s, s.sched, sg.graph);
    if (cs != GGML_STATUS_SUCCESS) {
      engine_log(3, "%s: decoder step compute failed (%d, n_past=%d)", who.c_str(), static_cast<int>(cs), n_past);
      return SONARO_ERR_BACKEND;
    }
    s.cache.n_past = n_past + 1;
    accept(read_i32(sg.argmax));
    return SONARO_OK;
  };
  // With dumping on, the step whose logits are dumped needs the one-token graph.
  const bool windowed = step_windows && !(dump_name != nullptr && dump_enabled());
  if (!uses_cpu_decode_path(device_kind)) {
    // The window is fixed for the whole decode, so it must cover prompt and budget: 10 + 512 = 522
    // positions give 1024, or the cache's size if that is smaller.
    const int32_t max_n_kv = step_window(static_cast<int64_t>(X) + max_new, s.cache.n_ctx);
    if (sonaro_status st = make_step_graph(max_n_kv)) return st;
    int32_t n_past = X;
    while ((n_past - X + 1) < max_new && last != eos && !repeated) {
      if (s.abort_requested()) return SONARO_ERR_ABORTED;
      // Must come before the step, which writes the mask at index n_past.
      if (n_past >= max_n_kv) {
        cache_end("%s: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past);
        break;
      }
      if (sonaro_status st = step(n_past)) return st;
      n_past += 1;
    }
  } else if (windowed) {
    // The one-graph-per-step path's tokens from a step graph reused over windows of
    // kStepWindow positions, doubled as the decode reaches the window's end: the
    // positions past the step's are masked, so each step attends to what the
    // one-token graph would, without building and allocating a graph per token.
    int32_t n_past = X, window = 0;
    while (max_new > 1 && last != eos && !repeated) {
      if (s.abort_requested()) return SONARO_ERR_ABORTED;
      if (n_past >= s.cache.n_ctx) {
        cache_end("%s: KV cache full at n_past=%d", n_past, -1);
        break;
      }
      if (n_past >= window) {
        // A prompt of 100 starts with 128 positions, and the step at 128 moves to 256. The cap
        // cannot bring the window down to n_past, because the check above has ensured n_past <
        // n_ctx.
        window = std::max(window, kStepWindow);
        while (window <= n_past) window *= 2;
        window = std::min(window, s.cache.n_ctx);
        if (sonaro_status st = make_step_graph(window)) return st;
      }
      if (sonaro_status st = step(n_past)) return st;
      n_past += 1;
      // Tested before the loop comes round to the cache check, so a full cache is reported only
      // when another token was still due.
      if ((n_past - X + 1) >= max_new) break;
    }
  } else {
    // The largest step graph reserved first, so that the scheduler's buffers do not
    // grow step by step.
    if (ensure_compute_ctx(s, 4 * kMiB)) {
      DecoderGraph rg = build_decoder_graph_kv(s.graph_ctx, dec, s.cache, 1, s.cache.n_ctx - 1, T, true, s.dec_flash);
      // The result is ignored: a failed reservation does not stop the decode, as each step
      // allocates its own graph anyway.
      if (rg.graph != nullptr) ggml_backend_sched_reserve(s.sched, rg.graph);
    }
    int32_t n_past = X;
    while (max_new > 1 && last != eos && !repeated) {
      if (s.abort_requested()) return SONARO_ERR_ABORTED;
      if (n_past >= s.cache.n_ctx) {
        cache_end("%s: KV cache full at n_past=%d", n_past, -1);
        break;
      }
      // Frees the previous step's graph, so that step's argmax has to be read before the loop
      // comes back here.
      if (!ensure_compute_ctx(s, 4 * kMiB)) {
        engine_log(3, "%s: decoder step compute context allocation failed — out of memory.", who.c_str());
        return SONARO_ERR_OUT_OF_MEMORY;
      }
      DecoderGraph dg = build_decoder_graph_kv(s.graph_ctx, dec, s.cache, 1, n_past, T, true, s.dec_flash);
      if (dg.token_ids == nullptr || dg.graph == nullptr || dg.argmax == nullptr) {
        engine_log(3, "%s: decoder step graph build failed", who.c_str());
        return SONARO_ERR_GGUF_LOAD;
      }
      const bool dump_step = dump_name != nullptr && n_past == dump_at && dg.logits_raw != nullptr && dump_enabled();
      // Has to precede the allocation: the logits are an intermediate result, and the allocator
      // could otherwise reuse their memory before they are dumped.
      if (dump_step) dump_mark_output(dg.logits_raw);
      if (!sched_alloc(s, dg.graph, owner, __LINE__)) {
        engine_log(3, "%s: step graph allocation failed — out of memory.", who.c_str());
        return SONARO_ERR_OUT_OF_MEMORY;
      }
      set_i32(dg.token_ids, last);
      set_i32(dg.pos_ids, n_past);
      const ggml_status cs = compute_decode_step(s, s.sched, dg.graph);
      if (cs != GGML_STATUS_SUCCESS) {
        engine_log(3, "%s: decoder step compute failed (%d, n_past=%d)", who.c_str(), static_cast<int>(cs), n_past);
        return SONARO_ERR_BACKEND;
      }
      if (dump_step) dump_tensor(dump_name, dg.logits_raw, "decoder.logits_raw.gen");
      n_past += 1;
      s.cache.n_past = n_past;
      accept(read_i32(dg.argmax));
      if ((n_past - X + 1) >= max_new) break;
    }
  }
  // Tested first, because a decode cut by the guard has not reached the end token and would
  // otherwise be reported as a plain truncation. An end token chosen on the last step of the
  // budget still counts as a normal end.
  if (repeated) return SONARO_ERR_OUTPUT_REPETITION;
  if (last == eos) return SONARO_OK;
  s.truncated = true;
  if (truncation_line != nullptr) {
    if (!truncation_logged) engine_log(warn_level, truncation_line, who.c_str(), static_cast<int>(tokens.size()));
  } else {
    engine_log(warn_level,
               "%s: output truncated at %d tokens — decode reached %s (%d) before end-of-stream; the transcript may "
               "be incomplete.%s",
               who.c_str(), static_cast<int>(tokens.size()), limit, limit_value < 0 ? s.cache.n_ctx : limit_value,
               advice);
  }
  // Runs after the warning, so the count logged there is the one before this trim, and `tokens`
  // may come back shorter.
  if (repetition_guard_enabled()) trim_repeats_at_budget_stop(tokens, who.c_str(), warn_level);
  return SONARO_ERR_OUTPUT_TRUNCATED;
}

}  // namespace sonaro::enc_dec
