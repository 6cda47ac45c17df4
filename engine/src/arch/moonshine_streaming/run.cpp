/*
 * Takes one utterance from samples to tokens. The samples pass through the encoder (in overlapping
 * slices when the input is long) and the adapter, then a cross key/value pass fills the decoder's
 * cache, and a greedy loop picks tokens, optionally starting from a checked draft. The stages
 * share the session's graph context and scheduler, so the encoder and the adapter copy their
 * results to host vectors before another graph is built. Order matters: preparing the cache clears
 * cross_ready, and decoding refuses to start until the cross part has been filled again.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "arch/moonshine/session.h"
#include "arch/moonshine_streaming/session.h"
#include "backend/backends.h"
#include "config/switches.h"
#include "core/log.h"
#include "core/step_governor.h"
#include "dump/dump.h"
#include "run/greedy_decode.h"

namespace sonaro::moonshine_streaming {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr const char *kOwner = "moonshine_streaming";

// `line` is the caller's __LINE__, handed on with the owner label to the family's shared
// allocator; callers log which graph failed and choose the status.
bool alloc(MoonshineStreamingSession &s, ggml_cgraph *graph, int line) {
  return enc_dec::sched_alloc(s, graph, kOwner, line);
}

// Logs the failure itself, so callers just return SONARO_ERR_BACKEND.
bool ensure_sched(MoonshineStreamingSession &s, const MoonshineStreamingModel &m) {
  if (enc_dec::ensure_sched(s, m.plan.backends, nullptr)) return true;
  engine_log(3, "moonshine_streaming: ggml_backend_sched_new failed");
  return false;
}

}  // namespace

// Reads the environment on every call, so a changed value takes effect with the next encode.
int32_t encoder_window() {
  const char *v = env_value("SONARO_MOONSHINE_STREAMING_ENC_WINDOW");
  if (v == nullptr) return 1024;
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success; a stale value would make a
  // good number look out of range.
  errno = 0;
  const long w = std::strtol(v, &end, 10);
  if (end == v || errno != 0 || w < 1 || w > 1048576) return 1024;
  return static_cast<int32_t>(w);
}

// Builds, allocates, feeds and computes one encoder graph for exactly n samples. `out` and *T_out
// are written only after a successful compute, so a failed call leaves the caller's values as they
// were.
sonaro_status encode_window(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm, int n,
                            bool dump, std::vector<float> &out, int32_t *T_out) {
  const MoonshineStreamingHParams &hp = m.hparams;
  // The graph works on whole raw frames, so a partial one is refused here; run pads with zeros
  // before it gets this far.
  if (pcm == nullptr || hp.frame_len <= 0 || n <= 0 || n % hp.frame_len != 0) {
    engine_log(3, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n, hp.frame_len);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (!enc_dec::ensure_compute_ctx(s, 16 * kMiB)) {
    engine_log(3, "moonshine_streaming encode_window: compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const EncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, n, s.enc_flash);
  if (eg.audio_in == nullptr || eg.output == nullptr || eg.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!ensure_sched(s, m)) return SONARO_ERR_BACKEND;
  if (!alloc(s, eg.graph, __LINE__)) {
    engine_log(3, "moonshine_streaming encode_window: encoder graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Inputs are written after the allocation because until then the graph's tensors have no backend
  // memory behind them.
  ggml_backend_tensor_set(eg.audio_in, pcm, 0, static_cast<size_t>(n) * sizeof(float));
  std::vector<float> &mask = s.mask_host;
  // Layers with equal windows may share one mask tensor, so the search over the earlier entries
  // fills each distinct tensor once. With masks {A, B, A}, i = 2 finds A at index 0 and skips it.
  // The window pair of layer i sits at 2i (left) and 2i + 1 (right).
  for (size_t i = 0; i < eg.masks.size(); ++i) {
    if (std::find(eg.masks.begin(), eg.masks.begin() + static_cast<std::ptrdiff_t>(i), eg.masks[i]) !=
        eg.masks.begin() + static_cast<std::ptrdiff_t>(i))
      continue;  // shared with an earlier layer of the same windows
    fill_swa_mask(eg.T, hp.sliding_windows[2 * i], hp.sliding_windows[2 * i + 1], mask);
    ggml_backend_tensor_set(eg.masks[i], mask.data(), 0, mask.size() * sizeof(float));
  }
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, eg.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    engine_log(3, "moonshine_streaming encode_window: encoder compute failed");
    return SONARO_ERR_BACKEND;
  }
  // The intermediate tensors are read here, while this graph is still the one held by the
  // session's context and scheduler.
  if (dump) {
    dump_tensor("enc.audio.in", eg.audio_in, "encoder.audio.in");
    dump_tensor("enc.embedder.cmvn.out", eg.cmvn, "encoder.embedder.cmvn");
    dump_tensor("enc.embedder.comp.out", eg.comp, "encoder.embedder.comp");
    dump_tensor("enc.embedder.linear.out", eg.linear, "encoder.embedder.linear");
    dump_tensor("enc.embedder.conv1.out", eg.conv1, "encoder.embedder.conv1");
    dump_tensor("enc.embedder.conv2.out", eg.conv2, "encoder.embedder.conv2");
    for (size_t i = 0; i < eg.blocks.size(); ++i)
      if (eg.blocks[i] != nullptr)
        dump_tensor(("enc.block." + std::to_string(i) + ".out").c_str(), eg.blocks[i],
                    ("encoder.block" + std::to_string(i) + ".out").c_str());
    dump_tensor("enc.final", eg.output, "encoder.final");
  }
  out.resize(static_cast<size_t>(hp.enc_d_model) * static_cast<size_t>(eg.T));
  ggml_backend_tensor_get(eg.output, out.data(), 0, out.size() * sizeof(float));
  *T_out = eg.T;
  // Added up rather than assigned, since a long input passes through here once per slice; run sets
  // the counter to zero first.
  s.encode_us += ggml_time_us() - t0;
  return SONARO_OK;
}

// Cuts the T output frames into cores of W frames and encodes each core with enough past and
// future frames around it that its own frames see their full context; the surrounding frames are
// then thrown away. The result is swapped into `out` at the very end, so an abort or error midway
// leaves `out` untouched.
sonaro_status encode_windowed(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm, int n,
                              bool dump, std::vector<float> &out, int32_t *T_out) {
  const MoonshineStreamingHParams &hp = m.hparams;
  const int32_t T = expected_encoder_frames(hp, n);
  const int64_t W = encoder_window();
  // left_context and right_context cover what the attention layers reach. The 4 further past
  // frames keep the slice's start, where the causal convolutions have no real samples before them,
  // away from the frames the core depends on.
  const int64_t LC = 4 + left_context(hp), RC = right_context(hp);
  // An input that fits in one core plus its context goes through in one pass. T == 0 takes this
  // path too, so that encode_window's argument check rejects it.
  if (T == 0 || T <= W + LC + RC) return encode_window(s, m, pcm, n, dump, out, T_out);
  const size_t E = static_cast<size_t>(hp.enc_d_model);
  const int64_t S = samples_per_encoder_frame(hp);
  std::vector<float> result(E * static_cast<size_t>(T), 0.0f), piece;
  if (dump)
    engine_log(4, "moonshine_streaming: windowed encode (%d frames in windows of %d), encoder dumps skipped", T,
               static_cast<int>(W));
  // Example with W = 1024, LC = 64, RC = 20 and T = 3000: the cores are [0, 1024), [1024, 2048)
  // and [2048, 3000), encoded from [0, 1044), [960, 2068) and [1984, 3000).
  for (int64_t start = 0; start < T; start += W) {
    // The abort callback is asked between slices, so W also bounds how much encoding runs before
    // an abort is noticed.
    if (aborted_now(s)) return SONARO_ERR_ABORTED;
    const int64_t ce = std::min<int64_t>(start + W, T), a0 = std::max<int64_t>(start - LC, 0);
    const int64_t ae = std::min<int64_t>(ce + RC, T);
    // Slices start on a multiple of four raw frames, which keeps both stride-2 convolutions in
    // step with a whole-input pass. The last slice ends at n because its final frame may be partly
    // filled: 4097 raw frames give 1025 encoder frames, and 1025 * 4 = 4100 would read past the
    // input.
    const int64_t from = a0 * S, to = ae < T ? ae * S : n;
    if (from >= to || to > n) return SONARO_ERR_INVALID_ARGUMENT;
    int32_t got = 0;
    // Dumping is off for slices: the dump names carry no slice number, so every slice would write
    // under the same names.
    if (sonaro_status st = encode_window(s, m, pcm + from, static_cast<int>(to - from), false, piece, &got)) return st;
    // The copy below indexes `piece` by frame offsets, so a slice of another length would misplace
    // frames or read out of bounds.
    if (got != ae - a0) {
      engine_log(3, "moonshine_streaming: encoder window [%d, %d) produced %d frames, expected %d",
                 static_cast<int>(a0), static_cast<int>(ae), got, static_cast<int>(ae - a0));
      return SONARO_ERR_GGUF_LOAD;
    }
    // Drops the start - a0 context frames at the front and whatever follows the core. For the core
    // [1024, 2048) with a0 = 960, frames 64 to 1087 of the piece land at 1024 to 2047 of the
    // result.
    std::copy(piece.begin() + static_cast<std::ptrdiff_t>((start - a0) * static_cast<int64_t>(E)),
              piece.begin() + static_cast<std::ptrdiff_t>((ce - a0) * static_cast<int64_t>(E)),
              result.begin() + static_cast<std::ptrdiff_t>(start * static_cast<int64_t>(E)));
  }
  out.swap(result);
  *T_out = T;
  return SONARO_OK;
}

// `frames` must hold T x E floats, as the upload copies the whole input tensor from it. The time
// spent here counts as decode time, not encode time.
sonaro_status run_adapter(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *frames,
                          int32_t T, int32_t offset, bool dump, std::vector<float> &out) {
  const MoonshineStreamingHParams &hp = m.hparams;
  if (aborted_now(s)) return SONARO_ERR_ABORTED;
  if (frames == nullptr || T < 1 || offset < 0) return SONARO_ERR_INVALID_ARGUMENT;
  const int32_t P = hp.max_position_embeddings;
  // Added in 64 bits so that a large offset cannot wrap around and pass the check. The last
  // position used is offset + T - 1, so offset + T == P still fits.
  if (static_cast<int64_t>(offset) + T > P) {
    engine_log(3, "moonshine_streaming adapter: frames [%d, %lld) exceed the %d-entry position table", offset,
               static_cast<long long>(offset) + T, P);
    return SONARO_ERR_AUDIO_TOO_LONG;
  }
  if (!ensure_sched(s, m)) return SONARO_ERR_BACKEND;
  if (!enc_dec::ensure_compute_ctx(s, 4 * kMiB)) {
    engine_log(3, "moonshine_streaming adapter: compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const AdapterGraph ag = build_adapter_graph(s.graph_ctx, m.weights, hp, T);
  if (ag.graph == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!alloc(s, ag.graph, __LINE__)) {
    engine_log(3, "moonshine_streaming adapter: graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(ag.frames_in, frames, 0, ggml_nbytes(ag.frames_in));
  std::vector<int32_t> pos(static_cast<size_t>(T));
  // The learned positions are looked up by absolute frame number: a stream that has already
  // adapted 40 frames passes offset 40, and its next frames get entries 40, 41 and so on.
  for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = offset + i;
  ggml_backend_tensor_set(ag.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  set_backend_threads(s.sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, ag.graph) != GGML_STATUS_SUCCESS) {
    engine_log(3, "moonshine_streaming adapter: compute failed");
    return SONARO_ERR_BACKEND;
  }
  if (dump) {
    dump_tensor("adapter.pos_emb", ag.pos_emb, "adapter.pos_emb");
    dump_tensor("adapter.out", ag.output, "adapter.out");
  }
  out.resize(static_cast<size_t>(hp.dec_d_model) * static_cast<size_t>(T));
  ggml_backend_tensor_get(ag.output, out.data(), 0, out.size() * sizeof(float));
  s.decode_us += ggml_time_us() - t0;
  return SONARO_OK;
}

// Leaves an empty cache in either case; the caller must fill the cross part before decode_loop
// will accept it.
sonaro_status ensure_kv_cache(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T,
                              bool fills_cross) {
  const int32_t P = m.hparams.max_position_embeddings > 0 ? m.hparams.max_position_embeddings : 512;
  // Cleared before the reuse test, so that a kept cache cannot pass off the previous utterance's
  // cross keys and values as the new one's.
  s.cache.cross_ready = false;
  s.cache.n_past = 0;
  s.cross_frames = 0;
  // A batch leaves a cache of several sequences: only a one-sequence cache of P
  // positions serves a single run or a stream.
  if (s.cache.buffer != nullptr && s.cache.n_seq == 1 && s.cache.n_ctx == P && s.cache.T_enc == T) return SONARO_OK;
  // The old cache is released before the new one is made, so the two never take up memory
  // together. If the allocation then fails, the session has no usable cache and the next call
  // tries again.
  enc_dec::kv_cache_free(s.cache);
  if (!kv_cache_init(s.cache, m.backend, m.hparams, P, T, 1, s.kv_type == 2 ? 1 : 0)) {
    engine_log(3, "moonshine_streaming: KV cache allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  if (fills_cross) enc_dec::make_cross_resident(s.cache);
  return SONARO_OK;
}

int32_t decode_cap(const MoonshineStreamingHParams &hp, int32_t T, bool *budget_binds) {
  const int64_t P = hp.max_position_embeddings;
  // 6.5 tokens a second at 16000 samples a second is 13 / 32000 tokens a sample, and a frame
  // covers 4 * frame_len samples. With frame_len = 80 and T = 500 (10 seconds) that is 24 + 13 *
  // 320 * 500 / 32000 = 89. The product is 64-bit, and the division comes last so that short
  // inputs do not round to nothing.
  const int64_t B = 24 + 13 * (4 * static_cast<int64_t>(hp.frame_len)) * T / 32000;
  if (hp.frame_len > 0 && T > 0 && B > 0) {
    *budget_binds = P < 1 || B < P;
    return static_cast<int32_t>(P < 1 ? std::min<int64_t>(B, INT32_MAX) : std::min(B, P));
  }
  *budget_binds = false;
  // Without a usable frame length or frame count there is no budget, and the position cap stands
  // alone.
  return static_cast<int32_t>(P);
}

namespace {

// The draft's tokens after the start token through the decoder at once: *accepted
// gets the length of the draft's prefix the model predicts itself (each token the
// argmax after the tokens before it), *next the model's token after that prefix; the
// cache then holds the start token and the accepted prefix.
sonaro_status check_draft(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T,
                          const std::vector<int32_t> &draft, size_t n, size_t *accepted, int32_t *next) {
  // One more than the draft, because the start token goes first; the caller keeps n below the cap,
  // so count positions fit in the cache.
  const int32_t count = static_cast<int32_t>(n) + 1;
  if (!enc_dec::ensure_compute_ctx(s, 4 * kMiB)) {
    engine_log(3, "moonshine_streaming decode: compute context allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  const enc_dec::DecoderDesc dec = decoder_desc(m.weights, m.hparams);
  const enc_dec::DecoderGraph dg = enc_dec::build_decoder_graph_kv(s.graph_ctx, dec, s.cache, count, 0, T, true,
                                                                   s.dec_flash);
  if (dg.graph == nullptr || dg.logits_raw == nullptr || dg.causal_mask == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Taking the argmax inside the graph brings back one integer per position instead of a row of
  // vocabulary-sized logits.
  ggml_tensor *picks = ggml_argmax(s.graph_ctx, dg.logits_raw);  // one per position
  // Marked as an output so that the allocator does not reuse its memory before it is read back.
  ggml_set_output(picks);
  ggml_build_forward_expand(dg.graph, picks);
  if (!alloc(s, dg.graph, __LINE__)) {
    engine_log(3, "moonshine_streaming decode: draft graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  std::vector<int32_t> ids(static_cast<size_t>(count)), pos(static_cast<size_t>(count));
  ids[0] = m.hparams.decoder_start_id;
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) ids[static_cast<size_t>(i)] = draft[static_cast<size_t>(i - 1)];
    pos[static_cast<size_t>(i)] = i;
  }
  // Row q belongs to the querying position: entries after q are minus infinity, so each prediction
  // depends only on the tokens up to its own position, just as in step-by-step decoding.
  std::vector<float> mask(static_cast<size_t>(count) * static_cast<size_t>(count), 0.0f);
  for (int32_t q = 0; q < count; ++q)
    for (int32_t k = q + 1; k < count; ++k)
      mask[static_cast<size_t>(q) * static_cast<size_t>(count) + static_cast<size_t>(k)] =
          -std::numeric_limits<float>::infinity();
  ggml_backend_tensor_set(dg.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(dg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(dg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  set_backend_threads(s.sched, s.n_threads);
  if (compute_decode_step(s, s.sched, dg.graph) != GGML_STATUS_SUCCESS) {
    engine_log(3, "moonshine_streaming decode: draft compute failed");
    return SONARO_ERR_BACKEND;
  }
  std::vector<int32_t> pred(static_cast<size_t>(count));
  ggml_backend_tensor_get(picks, pred.data(), 0, pred.size() * sizeof(int32_t));
  // pred[j] is the model's choice after the start token and j draft tokens. For the draft {5, 9,
  // 7} and predictions {5, 9, 4, 8}, j stops at 2 and the next token is 4. The end token is never
  // accepted as part of the prefix; if the model predicts it too, it comes back as *next and ends
  // the decode. pred has n + 1 entries, so pred[j] exists even when the whole draft matches.
  size_t j = 0;
  while (j < n && pred[j] == draft[j] && draft[j] != m.hparams.eos_id) ++j;
  *accepted = j;
  *next = pred[j];
  // Counts the start token and the accepted prefix, 3 in the example above; the rejected draft
  // tokens' entries lie beyond n_past and are not part of the decoded past.
  s.cache.n_past = static_cast<int32_t>(j) + 1;
  return SONARO_OK;
}

}  // namespace

// The truncated and repetition statuses still come with usable tokens, while other errors leave
// `tokens` empty. An utterance whose first prediction is the end token gives success and an empty
// list.
sonaro_status decode_loop(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T, bool dump,
                          bool quiet, std::vector<int32_t> &tokens, const std::vector<int32_t> *draft) {
  const MoonshineStreamingHParams &hp = m.hparams;
  tokens.clear();
  if (aborted_now(s)) return SONARO_ERR_ABORTED;
  if (T <= 0 || !s.cache.cross_ready) return SONARO_ERR_INVALID_ARGUMENT;
  if (!ensure_sched(s, m)) return SONARO_ERR_BACKEND;
  s.truncated = s.repeated = false;
  const int64_t t0 = ggml_time_us();
  bool budget_binds = false;
  // Also bounded by the cache's own length, since every decoded position needs a slot there.
  const int32_t cap = std::min(decode_cap(hp, T, &budget_binds), s.cache.n_ctx);
  const enc_dec::DecoderDesc dec = decoder_desc(m.weights, hp);
  int32_t first = -1;
  size_t accepted = 0;
  // A draft leaves room for the budget's last token; dumps keep the one-token path.
  const bool dumping = dump && dump_enabled();
  const size_t n_draft =
      draft == nullptr || dumping || cap < 2 ? 0 : std::min(draft->size(), static_cast<size_t>(cap - 1));
  if (n_draft > 0) {
    if (sonaro_status st = check_draft(s, m, T, *draft, n_draft, &accepted, &first)) return st;
    tokens.assign(draft->begin(), draft->begin() + static_cast<std::ptrdiff_t>(accepted));
  } else if (sonaro_status st = moonshine::first_decoder_step(s, dec, hp.decoder_start_id, hp.dec_n_layers, T, dump,
                                                              dump_layer_selected, "moonshine_streaming decode",
                                                              &first)) {
    return st;
  }
  sonaro_status st = SONARO_OK;
  // Needed only after an accepted prefix: without one there is just a single token, which cannot
  // repeat anything.
  if (accepted > 0 && first != hp.eos_id && repetition_guard_enabled()) {
    // The steps check every token after the first against the repetition guard; the
    // draft's own tokens passed it in the decode that made them, the model's next one
    // is checked here.
    std::vector<int32_t> probe = tokens;
    probe.push_back(first);
    if (trim_repeating_block(probe, "moonshine_streaming run", quiet ? SONARO_LOG_DEBUG : SONARO_LOG_WARN)) {
      // The probe comes back with the repeated block trimmed, and that shortened list becomes the
      // result.
      tokens.swap(probe);
      s.truncated = s.repeated = true;
      s.decode_us += ggml_time_us() - t0;
      return SONARO_ERR_OUTPUT_REPETITION;
    }
  }
  if (first != hp.eos_id) {
    // Dumps keep every step on the one-graph-per-token path.
    const int32_t kind = dump_enabled() ? kDeviceCpu : m.plan.primary_kind;
    // The next free position: the start token takes 0 and the accepted tokens 1 to `accepted`.
    // With a cap of 89 and 40 tokens accepted, decoding goes on at position 41 with 89 - 40 = 49
    // tokens left.
    const int32_t X = static_cast<int32_t>(accepted) + 1;
    st = enc_dec::decode_greedy(s, dec, kind, T, X, first, cap - static_cast<int32_t>(accepted), hp.eos_id, kOwner,
                                tokens, budget_binds ? "the generation budget" : "the position cap",
                                " See sonaro_capabilities.max_audio_ms.", cap, kGen20Position,
                                dump ? "dec.logits_raw.gen20" : nullptr, quiet ? SONARO_LOG_DEBUG : SONARO_LOG_WARN,
                                true);
    if (st != SONARO_OK && st != SONARO_ERR_OUTPUT_TRUNCATED && st != SONARO_ERR_OUTPUT_REPETITION) {
      tokens.clear();
      return st;
    }
  }
  s.decode_us += ggml_time_us() - t0;
  return st;
}

// The run parameters are not used. Results of an earlier run are cleared once the session and
// model types are confirmed, so a later failure cannot leave old text behind.
sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *) {
  if (pcm == nullptr || n_samples < 1 || session == nullptr || session->model == nullptr)
    return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<MoonshineStreamingSession *>(session);
  const auto *mp = dynamic_cast<const MoonshineStreamingModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  MoonshineStreamingSession &s = *sp;
  const MoonshineStreamingModel &m = *mp;
  const MoonshineStreamingHParams &hp = m.hparams;
  reset_result(s);
  if (aborted_now(s)) return SONARO_ERR_ABORTED;
  dump_init();
  s.mel_us = s.encode_us = s.decode_us = 0;

  // Right-padded with zeros to whole raw frames.
  const int64_t padded = (static_cast<int64_t>(n_samples) + hp.frame_len - 1) / hp.frame_len * hp.frame_len;
  const int32_t P = hp.max_position_embeddings;
  const int32_t T_exp = expected_encoder_frames(hp, padded);
  // Checked before any encoding, so an input the adapter's position table could not cover fails at
  // once. The INT32_MAX bound protects the narrowing to int in the encode call.
  if (T_exp > P || padded > INT32_MAX) {
    const double seconds = P < 1 || hp.frame_len < 1 ? 0.0 : static_cast<double>(m.caps.max_audio_ms) / 1000.0;
    engine_log(3,
               "moonshine_streaming run: input too long - %d encoder frames exceed the model's %d-frame limit (%.1f "
               "s). Shorten the audio or stream it. See sonaro_capabilities.max_audio_ms.",
               T_exp, P, seconds);
    return SONARO_ERR_AUDIO_TOO_LONG;
  }
  std::vector<float> &audio = s.padded_pcm;
  audio.assign(pcm, pcm + n_samples);
  audio.resize(static_cast<size_t>(padded), 0.0f);

  int32_t T = 0;
  if (sonaro_status st = encode_windowed(s, m, audio.data(), static_cast<int>(padded), true, s.enc_frames, &T))
    return st;
  if (T < 1) return SONARO_ERR_INVALID_ARGUMENT;
  // Offset 0, as a single run holds the whole utterance. The adapted frames go to enc_host, from
  // which the cross pass below makes its keys and values.
  if (sonaro_status st = run_adapter(s, m, s.enc_frames.data(), T, 0, true, s.enc_host)) return st;
  s.T_enc = T;
  if (sonaro_status st = ensure_kv_cache(s, m, T, true)) return st;
  if (aborted_now(s)) return SONARO_ERR_ABORTED;
  const int64_t t0 = ggml_time_us();
  if (sonaro_status st = enc_dec::cross_kv_pass(s, decoder_desc(m.weights, hp), T, kOwner)) return st;
  s.decode_us += ggml_time_us() - t0;

  std::vector<int32_t> tokens;
  const sonaro_status st = decode_loop(s, m, T, true, false, tokens);
  // Output cut short by the cap or the repetition guard is still written to the session, and the
  // status tells the caller that it is incomplete.
  if (st != SONARO_OK && st != SONARO_ERR_OUTPUT_TRUNCATED && st != SONARO_ERR_OUTPUT_REPETITION) return st;
  fill_result(s, m.tok, tokens);
  return st;
}

}  // namespace sonaro::moonshine_streaming
