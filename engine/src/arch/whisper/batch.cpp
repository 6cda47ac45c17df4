// The whisper batch run. On CPU-like devices every utterance goes through the single
// run in turn. On an accelerator with flash attention, utterances of at most one
// window are decoded together: features in parallel, the encoder one utterance after
// another, then one step graph that advances every utterance by one token per
// computation, with the single run's fallback, acceptance and segment rules.
// Whatever the batched preparation cannot take goes to the single run afterwards.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/decode_rules.h"
#include "arch/whisper/run.h"
#include "arch/whisper/session.h"
#include "config/switches.h"
#include "core/step_governor.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/batch_drivers.h"
#include "run/enc_dec_run.h"
#include "run/parallel_for.h"

namespace sonaro::whisper {

namespace {

// Gives each utterance a slot whose index is also its row in the cache, masks, token inputs and
// logits, so a slot that drops out keeps a filler row. run_batch checks the request and puts the
// shared settings into a Batch; batched then takes that Batch through features, encoding, decoder
// set-up, decoding and the left-over single runs. The order matters: encode_all fixes T_max and
// the prompts from which prepare_decoder sizes the cache, and the single runs use the same
// session, so they come last. Results reach the session only through store_results at the end, so
// an earlier error return hands over none.
constexpr uint64_t kExtSize = 80;
constexpr size_t kMiB = 1024 * 1024;
// Counts every token chosen in one attempt, the end token included: decode_batch_attempt takes one
// from the prompt's last logits and at most 255 more in its loop.
constexpr int32_t kMaxTokens = 256;
constexpr uint32_t kDefaultSeed = 1463005566u;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

bool non_empty(const char *s) { return s != nullptr && s[0] != '\0'; }

// The flags route the utterance. batchable means it takes part in the shared decode, serial that
// it is left to the single run, finished that the temperature loop has settled it, and done that
// its entry in Batch::results is final. A finished slot can still be serial and not done, when
// finish_batch_utterance hands it over.
struct Slot {
  bool done = false, serial = false, batchable = false, finished = false;
  const float *pcm = nullptr;
  int n = 0;
  std::vector<float> feats;  // frame-major, window frames x n_mels
  std::vector<float> enc;    // T_enc x D
  int32_t t_enc = 0;
  std::vector<int32_t> init;
  std::string language;
  float no_speech_prob = 0.0f;
  std::mt19937 gen;
  // The current attempt.
  std::vector<int32_t> sampled, text;
  // Sum over all chosen tokens, the end token included, although that token is not put into
  // sampled. It therefore has to be divided by n_chosen and not by sampled.size().
  double sum_logprob = 0.0;
  int32_t n_chosen = 0;
  bool ended = false, attempt_done = false;
  int32_t last = 0;
  // The attempt an unfinished utterance falls back on.
  std::vector<int32_t> last_sampled, last_text;
};

// State of one run_batch call. The session, the model and the parameters are borrowed, so they
// must outlive it. W is the number of self-attention positions the current step graph covers, and
// cap is the number the cache holds; W grows towards cap during decoding.
struct Batch {
  Batch(WhisperSession &session, const WhisperModel &model, const sonaro_run_params *params)
      : s(session), m(model), hp(model.hparams), p(params) {}
  WhisperSession &s;
  const WhisperModel &m;
  const WhisperHParams &hp;
  const sonaro_run_params *p;
  sonaro_whisper_run_ext ext{};
  int32_t count = 0;
  std::vector<Slot> slots;
  std::vector<SessionResult> results;
  int32_t n_vocab = 0, n_ctx = 0, n_mels = 0, eot = 0, no_ts = 0, ts_begin = 0, no_speech = 0;
  int32_t window_frames = 0;
  int64_t window_samples = 0;
  bool timestamps = false, multilingual = false;
  int32_t task_token = -1, lang_token = -1;
  // Prompt tokens placed before the decoder start token in every slot. When not empty it begins
  // with the start-of-previous token, so its length is also the position of the decoder start
  // token.
  std::vector<int32_t> Q;
  std::vector<float> schedule;
  int32_t max_initial = -1;
  int32_t T_max = 0, n_init = 0, cap = 0, W = 0;
  std::vector<ggml_fp16_t> cross_mask, self_mask;
  std::vector<float> logits;
  StepGraph g;
  // Batch steps are larger than the session's single steps: their own governor.
  StepGovernor governor;
  int64_t mel_us = 0, enc_us = 0, decode_us = 0;
  int32_t batched = 0;
  std::vector<double> scratch;
};

// Step 3 of the batch: the task, the language and the user prompt shared by every
// utterance. False sends the whole batch to the single run, which reports the case.
bool shared_prompt(Batch &b) {
  const sonaro_run_params *p = b.p;
  const int32_t task = p != nullptr ? p->task : 0;
  if (b.multilingual) {
    b.task_token = task == 1 ? b.hp.task_translate : b.hp.task_transcribe;
    // A multilingual model without a token for the requested task cannot build the initial tokens.
    if (b.task_token < 0) return false;
  } else if (task == 1) {
    return false;
  }
  const std::string code = p != nullptr && p->language != nullptr ? p->language : "";
  if (!code.empty()) {
    if (b.multilingual) {
      for (size_t i = 0; i < b.m.language_codes.size() && i < b.m.language_token_ids.size(); ++i)
        if (b.m.language_codes[i] == code) b.lang_token = b.m.language_token_ids[i];
      // lang_token stays negative when no code matched. An empty code skips this check and leaves
      // it negative too, which makes encode_all detect the language for each utterance.
      if (b.lang_token < 0) return false;
    } else if (code != "en") {
      return false;
    }
  }
  const int32_t sop = b.m.startofprev_id;
  // Without an explicit limit, just under half the context goes to the prompt: n_ctx = 448 gives
  // 223 tokens.
  const int32_t B = b.ext.max_prompt_tokens >= 1 ? b.ext.max_prompt_tokens : b.n_ctx / 2 - 1;
  const bool generic = p != nullptr && (p->n_vocabulary >= 1 || non_empty(p->prompt));
  const bool ext_prompt =
      non_empty(b.ext.initial_prompt) || (b.ext.prompt_tokens != nullptr && b.ext.n_prompt_tokens != 0);
  // A prompt may come from the general parameters or from the extension, but not from both at
  // once.
  if (generic && ext_prompt) return false;
  if (sop < 0 && (generic || ext_prompt || b.ext.condition_on_prev_tokens)) return false;
  std::vector<int32_t> P;
  if (generic) {
    if (build_whisper_prompt(b.m, p, B, P) != SONARO_OK) return false;
  } else {
    if (extension_prompt_ids(b.m, b.ext, B, P) != SONARO_OK) return false;
    // Keeps the last B tokens, those nearest to the speech: 300 ids with B = 223 lose the first
    // 77.
    if (static_cast<int64_t>(P.size()) > B) P.erase(P.begin(), P.end() - B);
  }
  b.Q.clear();
  if (!P.empty()) {
    b.Q.push_back(sop);
    b.Q.insert(b.Q.end(), P.begin(), P.end());
  }
  return true;
}

// Features of one batchable utterance over a zero-padded window.
bool batch_mel_job(Batch &b, int i) {
  Slot &u = b.slots[static_cast<size_t>(i)];
  // This return has to come before the copy below: other slots may have a null pcm or more samples
  // than the padded window can hold.
  if (!u.batchable) return true;
  std::vector<float> padded(static_cast<size_t>(b.window_samples), 0.0f);
  std::copy(u.pcm, u.pcm + u.n, padded.begin());
  std::vector<float> bins;
  int32_t fm = 0, nf = 0;
  // The encoder reads exactly one window of frames: any other count goes to the
  // single run, which reports it.
  if (b.m.frontend->compute(padded.data(), padded.size(), bins, fm, nf, 1, 0) != 0 || fm != b.n_mels ||
      nf != b.window_frames) {
    // Only the flag records the failure, and the job still returns true. batched turns the cleared
    // flag into a serial run once all jobs are over. Each job writes to its own slot only, so the
    // jobs need no lock.
    u.batchable = false;
    return true;
  }
  // The front end delivers all frames of bin 0, then all of bin 1; the encoder is given all bins
  // of frame 0 first. With 80 bins and 3000 frames, bin 2 of frame 5 moves from index 2 * 3000 + 5
  // = 6005 to 5 * 80 + 2 = 402.
  u.feats.resize(static_cast<size_t>(nf) * fm);
  for (int32_t k = 0; k < fm; ++k)
    for (int32_t t = 0; t < nf; ++t) u.feats[static_cast<size_t>(t) * fm + k] = bins[static_cast<size_t>(k) * nf + t];
  return true;
}

// Also sets the session's aborted flag, so callers only have to return SONARO_ERR_ABORTED. It is
// polled before each encoding, each decoder step and each single run, which means a computation
// already started runs to its end.
bool aborted(Batch &b) {
  if (!b.s.abort_requested()) return false;
  b.s.aborted = true;
  return true;
}

// Builds an attention mask with one row per slot: the first open[r] columns hold 0 and the rest
// minus infinity, which removes them in the softmax. Two rows of width 4 with open = {1, 3} give
// one open column, then three. An open count above the width is cut to the width. The vector open
// needs at least rows entries.
std::vector<ggml_fp16_t> fp16_mask(int64_t rows, int64_t width, const std::vector<int64_t> &open) {
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(rows * width), ggml_fp32_to_fp16(kNegInf));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < open[static_cast<size_t>(r)] && c < width; ++c)
      mask[static_cast<size_t>(r * width + c)] = ggml_fp32_to_fp16(0.0f);
  return mask;
}

// A fresh step graph over the current window.
sonaro_status build_step(Batch &b) {
  // The graph's tensors live in the session's compute context, which the cross-attention graph
  // uses as well. That graph must have been computed before this one is built.
  if (!ensure_compute_ctx(b.s, 32 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  b.g = build_step_graph_batched(b.s.graph_ctx, b.m.tensors, b.hp, b.s.kv, b.W, b.T_max, b.count, true);
  if (b.g.graph == nullptr || b.g.token_ids == nullptr || b.g.pos_ids == nullptr || b.g.kv_idx == nullptr ||
      b.g.self_mask == nullptr || b.g.cross_mask == nullptr || b.g.logits == nullptr) {
    engine_log(3, "whisper run_batch: build_step_graph_batched failed (window %d)", b.W);
    return SONARO_ERR_GGUF_LOAD;
  }
  if (!enc_dec::sched_alloc(b.s, b.g.graph, "whisper", __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  return SONARO_OK;
}

// Grows the window so that position `pos` is inside it (at most the cap).
sonaro_status grow_window(Batch &b, int32_t pos) {
  // Doubling keeps the number of graph rebuilds small. With cap = 448 the window goes 64, 128, 256
  // and then 448, because 512 is cut to the cap.
  int32_t w = b.W;
  while (w <= pos && w < b.cap) w *= 2;
  w = std::min(w, b.cap);
  if (w == b.W) return SONARO_OK;
  b.W = w;
  // The row stride is the window width, so the old mask cannot simply be extended. Positions
  // before pos are opened again here, and step opens pos itself. The cache was allocated for cap
  // positions, so its contents stay where they are.
  b.self_mask = fp16_mask(b.count, w, std::vector<int64_t>(static_cast<size_t>(b.count), pos));
  return build_step(b);
}

// One computation of the step graph: token per slot at position `pos`; logits of all
// slots into b.logits.
sonaro_status step(Batch &b, const std::vector<int32_t> &tokens, int32_t pos) {
  if (pos >= b.W)
    if (sonaro_status st = grow_window(b, pos)) return st;
  // One position serves all slots because their initial token lists have the same length: they
  // share the prompt and differ at most in the language token.
  const std::vector<int32_t> positions(static_cast<size_t>(b.count), pos);
  const std::vector<int64_t> idx(static_cast<size_t>(b.count), pos);
  for (int32_t r = 0; r < b.count; ++r) b.self_mask[static_cast<size_t>(r) * b.W + pos] = ggml_fp32_to_fp16(0.0f);
  ggml_backend_tensor_set(b.g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
  ggml_backend_tensor_set(b.g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(b.g.kv_idx, idx.data(), 0, idx.size() * sizeof(int64_t));
  ggml_backend_tensor_set(b.g.self_mask, b.self_mask.data(), 0, b.self_mask.size() * sizeof(ggml_fp16_t));
  // Every input again: the allocator may lend an input's memory to later nodes.
  ggml_backend_tensor_set(b.g.cross_mask, b.cross_mask.data(), 0, b.cross_mask.size() * sizeof(ggml_fp16_t));
  if (compute_decode_step(b.governor, session_thread_count(b.s.n_threads), b.s.sched, b.g.graph) !=
      GGML_STATUS_SUCCESS) {
    engine_log(3, "whisper run_batch: step compute failed at position %d", pos);
    return SONARO_ERR_BACKEND;
  }
  // Row i starts at i * n_vocab. choose edits these rows in place, and the next step overwrites
  // them, so whatever needs the raw values must read them before choose runs.
  b.logits.resize(static_cast<size_t>(b.count) * b.n_vocab);
  ggml_backend_tensor_get(b.g.logits, b.logits.data(), 0, b.logits.size() * sizeof(float));
  return SONARO_OK;
}

void suppress(float *row, int32_t n_vocab, const std::vector<int32_t> &ids) {
  for (int32_t id : ids)
    if (id >= 0 && id < n_vocab) row[id] = kNegInf;
}

// Chooses and records slot i's next token from its logit row.
void choose(Batch &b, int32_t i, float T, bool first) {
  Slot &u = b.slots[static_cast<size_t>(i)];
  float *row = b.logits.data() + static_cast<size_t>(i) * b.n_vocab;
  // Suppression and the timestamp rules come before the choice, so both the chosen token and its
  // log probability refer to the restricted row.
  suppress(row, b.n_vocab, b.hp.suppress_tokens);
  // first is true only for the token that directly follows the initial tokens;
  // begin_suppress_tokens apply to that one alone.
  if (first) suppress(row, b.n_vocab, b.hp.begin_suppress_tokens);
  apply_timestamp_rules(row, u.sampled, b.timestamps, {b.no_ts, b.ts_begin, b.n_vocab, b.eot}, b.max_initial);
  int32_t id;
  double lp;
  if (T <= 0.0f) {
    const Choice c = greedy_token(row, b.n_vocab);
    id = c.id;
    lp = c.logprob;
  } else {
    // The generator belongs to the slot, so the draws of one utterance do not shift those of
    // another. The scratch buffer is shared, which works because slots are handled one after
    // another.
    id = sample_token(row, b.n_vocab, T, u.gen, b.scratch);
    lp = token_logprob(row, b.n_vocab, id, T);
  }
  u.sum_logprob += lp;
  // The end token counts here as well: five recorded tokens plus the end token make n_chosen = 6.
  u.n_chosen += 1;
  if (id == b.eot) {
    u.ended = true;
    u.attempt_done = true;
  } else {
    u.sampled.push_back(id);
    // text leaves out special and timestamp tokens, which remain in sampled for the timestamp
    // rules and for the split into segments.
    if (id >= 0 && id < b.eot && id < b.ts_begin) u.text.push_back(id);
  }
  u.last = id;
}

// One batched decode of every batchable utterance at temperature T.
sonaro_status decode_batch_attempt(Batch &b, float T, size_t attempt) {
  for (Slot &u : b.slots) {
    u.sampled.clear();
    u.text.clear();
    u.sum_logprob = 0.0;
    u.n_chosen = 0;
    u.ended = false;
    // Slots outside the batch start as done, so they neither choose tokens nor hold up the loop.
    // Utterances accepted at an earlier temperature are decoded again along with the others, and
    // decode_all ignores their new tokens.
    u.attempt_done = !u.batchable;
    u.last = 0;
  }
  std::vector<int32_t> tokens(static_cast<size_t>(b.count));
  // The initial tokens are fed one position at a time through the same step graph as the generated
  // ones, so no separate prompt graph is needed. Only the logits of the last one lead to a token
  // choice.
  for (int32_t c = 0; c < b.n_init; ++c) {
    if (aborted(b)) return SONARO_ERR_ABORTED;
    for (int32_t i = 0; i < b.count; ++i) {
      const Slot &u = b.slots[static_cast<size_t>(i)];
      // The graph always computes count rows, so a slot outside the batch needs some valid token;
      // its logits are not used.
      tokens[static_cast<size_t>(i)] = u.batchable ? u.init[static_cast<size_t>(c)] : b.eot;
    }
    if (sonaro_status st = step(b, tokens, c)) return st;
    // The no-speech probability is read from the logits after the decoder start token, which sits
    // at position Q.size(): with 3 prompt tokens in Q, that is step 3. It is taken in the first
    // attempt only, from unedited logits, and kept for the later temperatures.
    if (attempt == 0 && c == static_cast<int32_t>(b.Q.size()))
      for (int32_t i = 0; i < b.count; ++i) {
        Slot &u = b.slots[static_cast<size_t>(i)];
        if (!u.batchable) continue;
        const float *row = b.logits.data() + static_cast<size_t>(i) * b.n_vocab;
        u.no_speech_prob = no_speech_probability(std::vector<float>(row, row + b.n_vocab), b.no_speech);
      }
  }
  for (int32_t i = 0; i < b.count; ++i)
    if (b.slots[static_cast<size_t>(i)].batchable) choose(b, i, T, true);
  for (int32_t j = b.n_init; j < b.n_init + kMaxTokens - 1; ++j) {
    if (aborted(b)) return SONARO_ERR_ABORTED;
    const bool all_done =
        std::all_of(b.slots.begin(), b.slots.end(), [](const Slot &u) { return u.attempt_done; });
    // Checked before the step, since position n_ctx is already outside the decoder's context. An
    // utterance cut off here, or by the token limit, keeps ended = false.
    if (all_done || j >= b.n_ctx) break;
    for (int32_t i = 0; i < b.count; ++i) {
      const Slot &u = b.slots[static_cast<size_t>(i)];
      // u.last is the token chosen from the previous logits and is not in the cache yet; this step
      // adds it. Slots that are done are fed the end token as filler.
      tokens[static_cast<size_t>(i)] = u.attempt_done ? b.eot : u.last;
    }
    if (sonaro_status st = step(b, tokens, j)) return st;
    for (int32_t i = 0; i < b.count; ++i)
      if (!b.slots[static_cast<size_t>(i)].attempt_done) choose(b, i, T, false);
  }
  return SONARO_OK;
}

// The utterance's result from its lists, or the single run when its last segment
// stayed open.
void finish_batch_utterance(Batch &b, int32_t i, const std::vector<int32_t> &sampled,
                            const std::vector<int32_t> &text) {
  Slot &u = b.slots[static_cast<size_t>(i)];
  // Set before the hand-over below, so the temperature loop leaves the utterance alone even when
  // it still goes to the single run.
  u.finished = true;
  const SplitResult split =
      split_segments(sampled, b.m.tok, 0, b.window_frames, b.timestamps, b.ts_begin, b.n_vocab, b.eot);
  // An advance inside the window means that decoding would have to go on from that frame, and the
  // batch decodes just one window. With 3000 frames an advance of 2400 goes to the single run,
  // while 0 or 3000 is accepted here. done stays false, which is how batched finds the slot later.
  if (split.advance > 0 && split.advance < b.window_frames) {
    u.serial = true;
    return;
  }
  SessionResult &r = b.results[static_cast<size_t>(i)];
  r = SessionResult{};
  r.text = trim_blanks(b.m.tok.decode(text.data(), static_cast<int32_t>(text.size())));
  if (b.timestamps) {
    append_segments(split.segments, r.segments);
    r.timestamp_kind = 2;
  } else {
    // Without timestamps the whole text becomes one segment that keeps its default times.
    ResultSegment seg;
    seg.text = r.text;
    r.segments.push_back(seg);
    r.timestamp_kind = 0;
  }
  r.raw_text = timestamp_text(sampled, b.m.tok, b.ts_begin);
  r.language = u.language;
  r.has_result = true;
  r.status = SONARO_OK;
  u.done = true;
}

// Steps 7 and 8: every batchable utterance encoded (and its language found) one after
// another; its output kept on the host.
sonaro_status encode_all(Batch &b) {
  const int32_t D = b.hp.dec_d_model;
  // Without a language token inside the vocabulary no language can be detected: such
  // utterances go to the single run, which reports it.
  const bool detectable = std::any_of(b.m.language_token_ids.begin(), b.m.language_token_ids.end(),
                                      [&](int32_t id) { return id >= 0 && id < b.n_vocab; });
  for (int32_t i = 0; i < b.count; ++i) {
    Slot &u = b.slots[static_cast<size_t>(i)];
    if (!u.batchable) continue;
    if (aborted(b)) return SONARO_ERR_ABORTED;
    if (b.multilingual && b.lang_token < 0 && !detectable) {
      u.batchable = false;
      u.serial = true;
      continue;
    }
    const int64_t t0 = ggml_time_us();
    int32_t T = 0;
    // A failed encoding costs only this utterance its place in the batch; the others carry on, and
    // the single run takes it up later.
    if (run_encoder(b.s, b.m, u.feats.data(), b.n_mels, b.window_frames, false, &T) != SONARO_OK || T < 1 ||
        b.s.enc_out.tensor == nullptr) {
      u.batchable = false;
      u.serial = true;
      continue;
    }
    b.enc_us += ggml_time_us() - t0;
    u.t_enc = T;
    // The copy is needed because the encoder output tensor belongs to the session and is used
    // again for the next utterance, while prepare_decoder needs all the outputs together.
    u.enc.resize(static_cast<size_t>(T) * D);
    const int64_t t1 = ggml_time_us();
    ggml_backend_tensor_get(b.s.enc_out.tensor, u.enc.data(), 0, u.enc.size() * sizeof(float));
    b.s.perf.enc.tget_us += ggml_time_us() - t1;
    b.T_max = std::max(b.T_max, T);
    int32_t lang = b.lang_token;
    // Detection runs while this utterance's encoder output is still the current one in the
    // session. An error here ends the whole batch, unlike an encoder failure.
    if (b.multilingual && lang < 0) {
      std::vector<float> row;
      if (sonaro_status st = detect_language_row(b.s, b.m, T, row, lang, u.language)) return st;
    }
    // The order is prompt, decoder start, language, task, no-timestamps. With 3 tokens in Q, a
    // multilingual model and no timestamps, the list has 3 + 1 + 2 + 1 = 7 tokens. Each slot must
    // get the same length, since batched takes n_init from the first batchable one.
    u.init = b.Q;
    u.init.push_back(b.hp.decoder_start_id);
    if (b.multilingual) {
      u.init.push_back(lang);
      u.init.push_back(b.task_token);
    }
    if (!b.timestamps) u.init.push_back(b.no_ts);
  }
  return SONARO_OK;
}

// Steps 10 to 12: the batched cache, its cross keys and values and the first step graph.
sonaro_status prepare_decoder(Batch &b) {
  WhisperSession &s = b.s;
  // The cap must hold the initial tokens plus 255 generated ones that are fed back. n_init = 7
  // needs 262 positions, so 256 doubles to 512, and a context of 448 then cuts it to 448.
  b.cap = 256;
  while (b.cap <= b.n_init + 255) b.cap *= 2;
  b.cap = std::min(b.cap, b.n_ctx);
  // Starting with a small window keeps the early steps cheap; grow_window widens it on demand.
  b.W = 64;
  while (b.W > b.cap) b.W /= 2;
  if (b.W < 1) b.W = b.cap;
  const int32_t D = b.hp.dec_d_model;
  WhisperKvCache &kv = s.kv;
  // A cache of exactly the same shape from an earlier batch is cleared and used again, which saves
  // the allocation. Any difference in slots, encoder length or cap means a new one.
  if (kv.buffer != nullptr && kv.n_seq == b.count && kv.cross_capacity == b.T_max && kv.n_ctx == b.cap) {
    ggml_backend_buffer_clear(kv.buffer, 0);
  } else {
    kv_cache_free(kv);
    // Two or more sequences: a one-sequence cache has the single layout, which the
    // batched graphs must never address.
    if (b.count < 2 ||
        !kv_cache_init_batched(kv, b.m.backend, b.cap, b.T_max, D, b.hp.dec_n_layers, b.count,
                               kv_element_type(s, b.m)) ||
        kv.n_seq != b.count) {
      engine_log(3, "whisper run_batch: kv_cache_init_batched failed");
      kv_cache_free(kv);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }
  // Lowered before any step that can fail, and raised only after the computation has succeeded, so
  // an early return cannot leave unfinished cross keys and values marked as ready.
  kv.cross_ready = false;
  if (!ensure_sched(s, b.m)) return SONARO_ERR_OUT_OF_MEMORY;
  if (!ensure_compute_ctx(s, 16 * kMiB)) return SONARO_ERR_OUT_OF_MEMORY;
  CrossKvGraph cg = build_cross_kv_graph_batched(s.graph_ctx, b.m.tensors, b.hp, kv, b.T_max, b.count);
  if (cg.graph == nullptr || cg.encoder_out == nullptr) {
    engine_log(3, "whisper run_batch: build_cross_kv_graph_batched failed");
    return SONARO_ERR_GGUF_LOAD;
  }
  if (!enc_dec::sched_alloc(s, cg.graph, "whisper", __LINE__)) return SONARO_ERR_OUT_OF_MEMORY;
  // Every slot gets T_max encoder frames, with zeros after its own; cross_mask later hides that
  // padding. Slots outside the batch stay all zero.
  std::vector<float> block(static_cast<size_t>(b.count) * b.T_max * D, 0.0f);
  // One column stays open even for slots outside the batch. With every column at minus infinity
  // the softmax of that row would yield NaN.
  std::vector<int64_t> open(static_cast<size_t>(b.count), 1);
  for (int32_t i = 0; i < b.count; ++i) {
    const Slot &u = b.slots[static_cast<size_t>(i)];
    if (!u.batchable) continue;
    std::copy(u.enc.begin(), u.enc.end(), block.begin() + static_cast<std::ptrdiff_t>(i) * b.T_max * D);
    open[static_cast<size_t>(i)] = u.t_enc;
  }
  ggml_backend_tensor_set(cg.encoder_out, block.data(), 0, block.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) {
    engine_log(3, "whisper run_batch: cross_kv compute failed");
    return SONARO_ERR_BACKEND;
  }
  kv.cross_ready = true;
  b.cross_mask = fp16_mask(b.count, b.T_max, open);
  // No column is open yet: step opens the column of its position just before it computes.
  b.self_mask = fp16_mask(b.count, b.W, std::vector<int64_t>(static_cast<size_t>(b.count), 0));
  return build_step(b);
}

// Steps 13 and 14: the temperature loop over every batchable utterance.
sonaro_status decode_all(Batch &b) {
  const uint32_t base = b.ext.seed != 0 ? b.ext.seed : kDefaultSeed;
  // Seeded once, before the first temperature, so later attempts continue the sequence and do not
  // repeat the same draws. The slot index is added so that utterances draw different numbers.
  for (int32_t i = 0; i < b.count; ++i) b.slots[static_cast<size_t>(i)].gen.seed(base + static_cast<uint32_t>(i));
  auto pending = [&] {
    return std::any_of(b.slots.begin(), b.slots.end(), [](const Slot &u) { return u.batchable && !u.finished; });
  };
  for (size_t a = 0; a < b.schedule.size() && pending(); ++a) {
    if (sonaro_status st = decode_batch_attempt(b, b.schedule[a], a)) return st;
    for (int32_t i = 0; i < b.count; ++i) {
      Slot &u = b.slots[static_cast<size_t>(i)];
      if (!u.batchable || u.finished) continue;
      // The end token joins the compression measure if the model produced it, in line with the
      // average, which counts it too.
      std::vector<int32_t> scored = u.sampled;
      if (u.ended) scored.push_back(b.eot);
      const float ratio = compression_ratio(scored, b.n_vocab);
      // Log probabilities of -0.5, -1.0 and -0.6 give -2.1 / 3 = -0.7, which passes a threshold of
      // -1.0.
      const float avg = u.n_chosen > 0 ? static_cast<float>(u.sum_logprob / u.n_chosen) : kNegInf;
      // Stored before the checks, so after the last temperature an utterance that met neither
      // condition still has its most recent attempt to fall back on.
      u.last_sampled = u.sampled;
      u.last_text = u.text;
      // This test comes first: a likely silent utterance with a weak average is settled with empty
      // token lists and does not go on to higher temperatures.
      if (u.no_speech_prob > b.ext.no_speech_threshold && avg < b.ext.logprob_threshold) {
        finish_batch_utterance(b, i, {}, {});
      } else if (ratio <= b.ext.compression_ratio_threshold && avg >= b.ext.logprob_threshold) {
        finish_batch_utterance(b, i, u.sampled, u.text);
      }
    }
  }
  for (int32_t i = 0; i < b.count; ++i) {
    Slot &u = b.slots[static_cast<size_t>(i)];
    if (u.batchable && !u.finished) finish_batch_utterance(b, i, u.last_sampled, u.last_text);
  }
  return SONARO_OK;
}

// The results of every slot, in order; slots without one carry `missing`.
void store_results(Batch &b, int32_t missing) {
  for (int32_t i = 0; i < b.count; ++i) {
    SessionResult &r = b.results[static_cast<size_t>(i)];
    if (!b.slots[static_cast<size_t>(i)].done) {
      r = SessionResult{};
      r.status = missing;
    }
    b.s.batch_results.push_back(std::move(r));
  }
}

// Runs the stages in their fixed order. Problems with a single utterance change only its flags or
// its status, while an error from encode_all, prepare_decoder or decode_all, or an abort, returns
// at once, before store_results.
sonaro_status batched(Batch &b, const float *const *pcm, const int *n) {
  WhisperSession &s = b.s;
  b.slots.assign(static_cast<size_t>(b.count), Slot{});
  b.results.assign(static_cast<size_t>(b.count), SessionResult{});
  for (int32_t i = 0; i < b.count; ++i) {
    Slot &u = b.slots[static_cast<size_t>(i)];
    u.pcm = pcm[i];
    u.n = n[i];
    if (u.pcm == nullptr || u.n < 1) {
      // Invalid audio fails only its own entry. done keeps the slot out of every later stage.
      b.results[static_cast<size_t>(i)].status = SONARO_ERR_INVALID_ARGUMENT;
      u.done = true;
    } else if (u.n > b.window_samples) {
      u.serial = true;
    } else {
      u.batchable = true;
    }
  }
  const int64_t t_mel = ggml_time_us();
  parallel_for_all(b.count, s.n_threads >= 1 ? s.n_threads : 8, [&](int i) { return batch_mel_job(b, i); });
  b.mel_us = ggml_time_us() - t_mel;
  // Picks up the slots whose feature job cleared batchable.
  for (Slot &u : b.slots)
    if (!u.done && !u.serial && !u.batchable) u.serial = true;

  if (sonaro_status st = encode_all(b)) return st;
  for (const Slot &u : b.slots) b.batched += u.batchable ? 1 : 0;
  const Slot *first = nullptr;
  for (const Slot &u : b.slots)
    if (u.batchable && first == nullptr) first = &u;
  if (first != nullptr && b.T_max >= 1) {
    b.n_init = static_cast<int32_t>(first->init.size());
    const int64_t t_dec = ggml_time_us();
    if (sonaro_status st = prepare_decoder(b)) return st;
    const sonaro_status st = decode_all(b);
    b.decode_us = ggml_time_us() - t_dec;
    // A failure of the batched decoder, an abort included, ends the whole batch without results.
    if (st != SONARO_OK) return st;
    // The stages were timed for the batch as a whole, so each utterance reports an equal share:
    // 120 ms of encoding over 4 batched utterances gives 30 ms each. Utterances still waiting for
    // the single run count in the divisor but receive no share here.
    const int32_t shared = std::max(b.batched, 1);
    for (int32_t i = 0; i < b.count; ++i) {
      if (!b.slots[static_cast<size_t>(i)].done || !b.slots[static_cast<size_t>(i)].batchable) continue;
      SessionResult &r = b.results[static_cast<size_t>(i)];
      r.mel_us = b.mel_us / shared;
      r.encode_us = b.enc_us / shared;
      r.decode_us = b.decode_us / shared;
    }
  }

  int32_t serial = 0;
  for (const Slot &u : b.slots) serial += !u.done && u.serial ? 1 : 0;
  for (int32_t i = 0; i < b.count; ++i) {
    Slot &u = b.slots[static_cast<size_t>(i)];
    if (u.done || !u.serial) continue;
    // An abort here, as one during encoding or decoding, leaves no result.
    if (aborted(b)) return SONARO_ERR_ABORTED;
    const sonaro_status st = run(&s, u.pcm, u.n, b.p);
    if (st == SONARO_OK) {
      // The result is taken out of the session straight away, since the next single run uses the
      // same session.
      b.results[static_cast<size_t>(i)] = snapshot_result(s, st);
    } else {
      b.results[static_cast<size_t>(i)] = SessionResult{};
      b.results[static_cast<size_t>(i)].status = st;
    }
    u.done = true;
  }
  if (env_flag("SONARO_PERF_DEBUG"))
    engine_log(4,
               "whisper run_batch: n=%d batched=%d serial=%d tiers=%zu want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
               "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
               b.count, b.batched, serial, b.schedule.size(), b.timestamps ? 1 : 0, b.T_max, b.W, b.cap, b.n_init,
               static_cast<double>(b.mel_us) / 1000.0, static_cast<double>(b.enc_us) / 1000.0, b.batched,
               static_cast<double>(b.decode_us) / 1000.0);
  // Every slot is done by now; failed ones already carry their error status in results.
  store_results(b, SONARO_OK);
  return SONARO_OK;
}

}  // namespace

sonaro_status run_batch_serial(sonaro_session *session, const float *const *pcm, const int *n, int count,
                               const sonaro_run_params *params) {
  if (session == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  return run_batch_serial_driver(*session, pcm, n, count, [&](const float *samples, int length) {
    return run(session, samples, length, params);
  });
}

sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n, int count,
                        const sonaro_run_params *p) {
  if (session == nullptr || pcm == nullptr || n == nullptr || count < 1 || session->model == nullptr)
    return SONARO_ERR_INVALID_ARGUMENT;
  auto *sp = dynamic_cast<WhisperSession *>(session);
  const auto *mp = dynamic_cast<const WhisperModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->device_plan.backends.empty() || !mp->frontend)
    return SONARO_ERR_INVALID_ARGUMENT;
  const void *ext = p != nullptr ? p->ext : nullptr;
  // Tag and size are checked before the memcpy below reads the caller's structure. A null
  // extension ends up with the defaults.
  if (sonaro_status st = sonaro_ext_check(ext, SONARO_EXT_TAG_WHISPER_RUN, kExtSize)) return st;
  Batch b(*sp, *mp, p);
  if (ext != nullptr) std::memcpy(&b.ext, ext, sizeof b.ext);
  else sonaro_whisper_run_ext_default(&b.ext);
  const int32_t ts_request = p != nullptr ? p->timestamps : 0;
  // Whether dumping is on is known once the dump switch has been read.
  dump_init();
  // Every condition must hold for the shared decode; if one fails, the whole batch takes the
  // serial route. Extension values that do not pass the check go there as well instead of being
  // reported here.
  const bool take = count >= 2 && !enc_dec::uses_cpu_decode_path(mp->device_plan.primary_kind) &&
                    sp->flash_decoder && ts_request != 3 && !dump_enabled() &&
                    !(b.ext.prompt_condition == 1 && !b.ext.condition_on_prev_tokens) &&
                    check_ext_values(b.ext) == SONARO_OK;
  if (!take) return run_batch_serial(session, pcm, n, count, p);
  const WhisperHParams &hp = mp->hparams;
  b.count = count;
  b.n_vocab = hp.vocab_size;
  b.n_ctx = hp.max_target_positions;
  b.n_mels = hp.num_mel_bins;
  b.eot = mp->eot_id;
  b.no_ts = hp.no_timestamps_id;
  // The ids next to the no-timestamps token are derived from it: for no_ts = 50363, timestamps
  // start at 50364 and the no-speech token is 50362.
  b.ts_begin = b.no_ts + 1;
  b.no_speech = b.no_ts - 1;
  b.window_frames = hp.nb_max_frames >= 1 ? hp.nb_max_frames : 3000;
  // The two fallback values belong together: 480000 samples over 3000 frames make 160 samples per
  // frame.
  b.window_samples = hp.n_samples >= 1 ? hp.n_samples : 480000;
  b.multilingual = mp->caps.lang_detect != 0;
  b.timestamps = ts_request == 1 || ts_request == 2;
  if (!shared_prompt(b)) return run_batch_serial(session, pcm, n, count, p);
  b.schedule = temperature_schedule(b.ext.temperature, b.ext.temperature_increment);
  // The second argument is the number of timestamp tokens, from ts_begin to the end of the
  // vocabulary.
  b.max_initial = max_initial_index(b.ext.max_initial_timestamp, b.n_vocab - b.ts_begin);
  return batched(b, pcm, n);
}

}  // namespace sonaro::whisper
