// The voxtral_realtime batch: every recording encoded on its own (the chunked encoder
// bounds its memory), then one prefill of all the prompts and one greedy decode of all
// the sequences over a batched cache, each sequence stopping at its end of text or its
// last audio token. Without decoder flash attention, with dumping on or for a single
// recording the offline run handles each recording in turn.

#include <algorithm>
#include <climits>

#include "arch/voxtral_realtime/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/enc_dec_run.h"
#include "run/lm_decode.h"

namespace sonaro::voxtral_realtime {

namespace {

constexpr const char *kOwner = "voxtral_realtime";

// Outcome of one recording's encode. The default status stays for a null or empty recording and
// for one whose audio does not reach past the prompt. An item that is not valid still takes up its
// sequence in the batch, so index i means the same recording in all the arrays.
struct Item {
  bool valid = false;
  int32_t status = SONARO_ERR_INVALID_ARGUMENT;
  int32_t tokens = 0;  // audio tokens
  std::vector<float> embeds;
  std::vector<int32_t> out;
};

sonaro_status serial(Session &s, const float *const *samples, const int *counts, int n, const sonaro_run_params *p) {
  return run_batch_serial_driver(s, samples, counts, n, [&](const float *pcm, int count) { return run(&s, pcm, count, p); });
}

// Doubles from 1024 until the cache is larger than the longest recording, then clips to maxpos
// when that is positive. 900 tokens give 1024, 1500 give 2048, and exactly 2048 give 4096.
int32_t batched_cap(int32_t longest, int32_t maxpos) {
  int64_t cap = 1024;
  while (cap <= longest && longest >= 1024) cap *= 2;
  if (longest < 1024) cap = 1024;
  if (maxpos > 0 && cap > maxpos) cap = maxpos;
  return static_cast<int32_t>(cap);
}

}  // namespace

sonaro_status run_batch(sonaro_session *session, const float *const *samples, const int *counts, int n,
                        const sonaro_run_params *params) {
  auto *sp = session != nullptr ? dynamic_cast<Session *>(session) : nullptr;
  const auto *mp = sp != nullptr ? dynamic_cast<const Model *>(sp->model) : nullptr;
  if (mp == nullptr || mp->plan.backends.empty() || !mp->mel_frontend) return SONARO_ERR_INVALID_ARGUMENT;
  Session &s = *sp;
  const Model &m = *mp;
  const HParams &hp = m.hparams;
  dump_init();
  // build_batched_decoder_graph refuses to build without flash attention, so that case has to
  // leave here.
  if (!s.decoder_use_flash || dump_enabled() || n == 1) return serial(s, samples, counts, n, params);
  if (n <= 0) return SONARO_OK;
  // P is the prompt length: bos, then the left pads and the delay pads. It is the same for all
  // recordings, which is why one mask and one row of positions can serve the whole prefill.
  const int32_t delay = kOfflineDelay, P = 1 + m.n_left_pad_tokens + delay, D = hp.hidden_size;
  const int64_t spt = samples_per_token(hp);

  // Each recording's audio tokens.
  std::vector<Item> items(static_cast<size_t>(n));
  int64_t mel_us = 0, enc_us = 0;
  int32_t longest = 0;
  for (int i = 0; i < n; ++i) {
    Item &it = items[size_t(i)];
    if (samples[i] == nullptr || counts[i] < 1) continue;
    // Samples round up to whole tokens: if spt were 1280, 3000 samples would count as 3. The pads
    // are added because they take positions too. Testing this before the encoder runs spares the
    // work on a recording that could not be decoded.
    const int64_t need = m.n_left_pad_tokens + (int64_t(counts[i]) + spt - 1) / spt + delay + kRightPadTokens;
    if (need >= hp.dec_max_position) {
      engine_log(3,
                 "voxtral_realtime run_batch: utterance %d input too long — %lld audio tokens exceed the model's "
                 "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                 "sonaro_capabilities.max_audio_ms.",
                 i, static_cast<long long>(need), hp.dec_max_position);
      it.status = SONARO_ERR_AUDIO_TOO_LONG;
      continue;
    }
    int32_t n_audio = 0;
    const sonaro_status st = encode_recording(s, m, samples[i], counts[i], delay, false, &n_audio);
    // An abort leaves before anything is added to batch_results.
    if (st == SONARO_ERR_ABORTED) return st;
    mel_us += s.mel_us;
    enc_us += s.encode_us;
    if (st != SONARO_OK) {
      // A failure of the shared machinery ends the batch; a recording's own one drops it.
      if (st == SONARO_ERR_OUT_OF_MEMORY || st == SONARO_ERR_BACKEND) return st;
      it.status = st;
      continue;
    }
    // With no audio row beyond the prompt there is nothing to step over, so the item keeps its
    // invalid-argument status. This also ensures that a valid item has tokens > P, on which its
    // budget below relies.
    if (n_audio <= P) continue;
    it.valid = true;
    it.status = SONARO_OK;
    it.tokens = n_audio;
    // The rows are copied out because encode_recording delivers each recording through the same
    // session vector.
    it.embeds.assign(s.audio_embeds.begin(), s.audio_embeds.begin() + size_t(n_audio) * D);
    longest = std::max(longest, n_audio);
  }
  auto empty_results = [&] {
    for (const Item &it : items) {
      SessionResult r;
      r.status = it.status;
      s.batch_results.push_back(std::move(r));
    }
    return SONARO_OK;
  };
  // A valid item has more than P tokens, so longest is still 0 here exactly when no recording is
  // valid.
  if (longest <= P) return empty_results();
  int32_t valid = 0;
  for (const Item &it : items) valid += it.valid ? 1 : 0;

  // This must come before the prefill graph is built: when the delay changes, it builds a graph of
  // its own in the same session compute context.
  if (sonaro_status st = compute_ada_scale(s, m, s.ada, delay)) return st;
  const int32_t cap = batched_cap(longest, hp.dec_max_position);
  causal_lm::KvCache &kv = s.kv_cache_batched;
  // The sequence count must match exactly, as the graph builder demands, while a longer cache than
  // needed is kept. A batch of 4 after a batch of 3 therefore allocates anew, but a shorter batch
  // of the same count does not.
  if (kv.k == nullptr || kv.n_seq != n || kv.n_ctx < cap) {
    causal_lm::kv_free(kv);
    if (!causal_lm::kv_init_batched(kv, m.plan.primary, cap, hp.head_dim, hp.n_kv_heads, hp.n_layers, n,
                                    s.kv_type == 1 ? 0 : 1)) {
      engine_log(3, "voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }
  causal_lm::kv_clear(kv.buffer);
  const int64_t t_dec = ggml_time_us();

  // One prefill of every prompt.
  if (sonaro_status st = new_compute_ctx(s, 64)) return st;
  const DecGraph pg = build_batched_decoder_graph(s.graph_ctx, m, kv, s.ada.scale, true, P, n, P, s.decoder_use_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  // Each sequence starts as pads only, and its first id becomes bos below. Sequences that are not
  // valid get the same ids with audio rows left at zero; they are computed along with the others
  // and their output is dropped.
  std::vector<int32_t> ids(size_t(P) * n, m.streaming_pad_id), pos(static_cast<size_t>(P));
  std::vector<int64_t> rows(size_t(P) * n);
  std::vector<float> audio(size_t(P) * n * D, 0.0f);
  std::vector<ggml_fp16_t> mask(size_t(P) * P, mask_closed());
  // Causal mask shared by the sequences. With P = 3, row 0 opens column 0, row 1 opens columns 0
  // and 1, and row 2 opens all three.
  for (int32_t r = 0; r < P; ++r) {
    pos[size_t(r)] = r;
    for (int32_t c = 0; c <= r; ++c) mask[size_t(r) * P + c] = mask_open();
  }
  for (int i = 0; i < n; ++i) {
    ids[size_t(i) * P] = m.bos_id;
    // Cache rows are counted within each sequence, so every sequence writes rows 0 to P - 1 with
    // no offset for i.
    for (int32_t r = 0; r < P; ++r) rows[size_t(i) * P + r] = r;
    const Item &it = items[size_t(i)];
    if (it.valid) std::copy(it.embeds.begin(), it.embeds.begin() + size_t(P) * D, audio.begin() + size_t(i) * P * D);
  }
  auto set_prefill = [&] {
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio_in, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  };
  if (sonaro_status st = compute_graph(s, m, pg.graph, set_prefill)) return st;
  std::vector<int32_t> first(static_cast<size_t>(n));
  // Read the tokens now, since the compute context that holds pg is set up again for the step
  // graph.
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

  // One token per position of every sequence, its audio row fed by the step hook.
  if (sonaro_status st = new_compute_ctx(s, 32)) return st;
  // The last position fed is tokens - 1, so a window of the longest recording's token count covers
  // all the rows a sequence may write within its budget.
  const int32_t max_n_kv = std::min(longest, cap);
  const DecGraph g =
      build_batched_decoder_graph(s.graph_ctx, m, kv, s.ada.scale, false, 1, n, max_n_kv, s.decoder_use_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) return SONARO_ERR_BACKEND;
  // The step graph is allocated once and run again for each position, so its inputs are rewritten
  // before every step while the tensors stay where they are.
  if (!enc_dec::sched_alloc(s, g.graph, kOwner, __LINE__)) {
    engine_log(3, "voxtral_realtime run_batch: step graph allocation failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  set_backend_threads(s.sched, s.n_threads);
  causal_lm::BatchDecodeState state;
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
  std::vector<float> step_audio(size_t(n) * D, 0.0f);
  for (int i = 0; i < n; ++i) {
    const Item &it = items[size_t(i)];
    state.active.push_back(it.valid ? 1 : 0);
    state.last_token.push_back(first[size_t(i)]);
    // The prompt filled rows 0 to P - 1, so the first step feeds the prefill's token at position
    // P. With P = 10 and 14 audio tokens the budget is 5: the prefill's token and those from
    // positions 10, 11, 12 and 13.
    state.position.push_back(P);
    // The first token and one per position up to the last audio token.
    state.budget.push_back(it.valid ? it.tokens - P + 1 : 0);
    if (it.valid) tokens[size_t(i)].push_back(first[size_t(i)]);
  }
  state.repetition_guard = false;
  state.before_step = [&](const std::vector<int32_t> &fed) {
    for (int i = 0; i < n; ++i) {
      const Item &it = items[size_t(i)];
      if (!it.valid) continue;
      // The position can pass the end of a short recording while longer ones still run. The clamp
      // keeps the copy inside embeds: with 14 tokens, position 14 reads row 13 again.
      const int32_t row = std::min(fed[size_t(i)], it.tokens - 1);
      std::copy(it.embeds.begin() + size_t(row) * D, it.embeds.begin() + size_t(row + 1) * D,
                step_audio.begin() + size_t(i) * D);
    }
    ggml_backend_tensor_set(g.audio_in, step_audio.data(), 0, step_audio.size() * sizeof(float));
  };
  causal_lm::BatchStepGraph step;
  step.token_ids = g.input_ids;
  step.positions = g.positions;
  step.kv_index = g.kv_idx;
  step.mask = g.mask;
  step.argmax = g.argmax;
  step.graph = g.graph;
  if (int st = causal_lm::run_batched_decode(s, s.sched, step, n, max_n_kv, m.eos_id, INT_MAX, state, tokens, nullptr,
                                             nullptr))
    return static_cast<sonaro_status>(st);
  const int64_t dec_us = ggml_time_us() - t_dec;

  // The batch ran as a whole, so its times are split evenly: 900 us over 3 valid recordings shows
  // as 300 us each.
  const int32_t share = std::max(valid, 1);
  for (int i = 0; i < n; ++i) {
    Item &it = items[size_t(i)];
    SessionResult r;
    r.status = it.status;
    if (it.valid) {
      // Tokens 5, 9, eos become 5, 9, while a list that holds nothing but eos keeps it.
      std::vector<int32_t> &out = tokens[size_t(i)];
      // The end of text ends the list and is not part of it, as in the offline run.
      if (out.size() > 1 && out.back() == m.eos_id) out.pop_back();
      r.text = tokens_to_text(m, out);
      r.raw_text = m.tok.decode(out.data(), static_cast<int32_t>(out.size()));
      r.has_result = true;
      ResultSegment seg;
      seg.text = r.text;
      // The end time comes from the caller's sample count, so the padding around the audio does
      // not lengthen the segment.
      seg.t1_ms = lm_decode::samples_to_ms(counts[i], hp.sample_rate);
      r.segments.push_back(seg);
      r.mel_us = mel_us / share;
      r.encode_us = enc_us / share;
      r.decode_us = dec_us / share;
    }
    // One result per recording, in input order, failed ones included. The batch itself returns OK
    // even then, so callers must look at each status.
    s.batch_results.push_back(std::move(r));
  }
  return SONARO_OK;
}

}  // namespace sonaro::voxtral_realtime
