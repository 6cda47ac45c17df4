/*
 * Turns one utterance of PCM into a transcript: mel features, an encoder pass, a cross-attention
 * pass, one decoder pass over the whole prompt, then a greedy loop that starts from the token
 * predicted after the prompt. The session carries the state from step to step (encoder output,
 * key/value cache with its fill count, graph context, scheduler), so the order in run is fixed. A
 * failure up to and including the prompt pass returns its status at once. After the greedy loop
 * the collected tokens are published whatever its status, and that status is then returned.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "arch/cohere/session.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"
#include "run/greedy_decode.h"

namespace sonaro::cohere {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr const char *kOwner = "cohere";

using enc_dec::read_i32;
using enc_dec::set_i32;

// The line is a parameter so that the caller's own __LINE__ is passed on; taken in here it would
// be the same for every graph.
bool alloc(CohereSession &s, ggml_cgraph *graph, int line) { return enc_dec::sched_alloc(s, graph, kOwner, line); }

// A tap that the graph builder left null is skipped, so callers can list their taps without
// testing each one.
void dump_if(const char *name, ggml_tensor *t, const char *stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

}  // namespace

// The result borrows the caller's string or a literal: it is not to be freed, and it must not be
// used after the parameters' string is gone.
const char *prompt_language(const sonaro_run_params *p) {
  return p != nullptr && p->language != nullptr ? p->language : "en";
}

// All or nothing: either ten ids come back, or ids is empty and missing names the first piece that
// failed. The array order is the decoder's position order. For "en" the piece "<|en|>" is looked
// up twice, at positions 4 and 5.
CoherePrompt build_cohere_prompt(const Tokenizer &tok, const char *language) {
  const std::string lang = std::string("<|") + (language != nullptr ? language : "en") + "|>";
  const std::string pieces[kPromptLength] = {"\xE2\x96\x81",      "<|startofcontext|>", "<|startoftranscript|>",
                                             "<|emo:undefined|>", lang,                 lang,
                                             "<|pnc|>",           "<|noitn|>",          "<|notimestamp|>",
                                             "<|nodiarize|>"};
  CoherePrompt out;
  for (const std::string &piece : pieces) {
    const int32_t id = tok.piece_to_id(piece);
    // The upper bound is tested as well, so an accepted id is also a valid index into tok.pieces.
    if (id < 0 || static_cast<size_t>(id) >= tok.pieces.size()) {
      // The ids found so far are dropped, because run recognises failure by an empty list and a
      // shortened prompt would shift every later position.
      out.ids.clear();
      out.missing = piece;
      return out;
    }
    out.ids.push_back(id);
  }
  return out;
}

// With max_seq_len 1024, a request of 512 gives 512, while 0, -1, 1024 and 4096 all give 1024. The
// constant 1024 stands in when the hyperparameters hold no positive length.
int32_t effective_context(const CohereHParams &hp, int32_t n_ctx) {
  const int32_t limit = hp.max_seq_len > 0 ? hp.max_seq_len : 1024;
  return n_ctx >= 1 && n_ctx < limit ? n_ctx : limit;
}

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  // Comparing the descriptor's address establishes the concrete model type, which the unchecked
  // static_cast below relies on.
  if (model == nullptr || model->arch != &kCohereOps || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  auto *s = new CohereSession;
  enc_dec::init_session(*s, model, params, static_cast<CohereModel *>(model)->plan.primary_kind);
  *out = s;
  return SONARO_OK;
}

// Without tokens only the decode time is recorded; text, segments and has_result stay as they
// were.
void finish_run(CohereSession &s, int64_t decode_start, const std::vector<int32_t> &tokens, const CohereModel &m) {
  s.decode_us = ggml_time_us() - decode_start;
  if (tokens.empty()) return;
  s.raw_text = m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  s.text = enc_dec::final_text(m.tok, tokens, true);
  ResultSegment seg;
  seg.text = s.text;
  // This appends, so a list that still held an earlier run's segment would end up with two.
  s.segments.push_back(seg);
  s.timestamp_kind = 0;
  s.has_result = true;
}

namespace {

// Encodes the session's mel features into s.enc_host; T' in *T_out.
sonaro_status encode(CohereSession &s, const CohereModel &m, int32_t n_frames, int32_t *T_out) {
  const CohereHParams &hp = m.hparams;
  // Binds the model's part of the arguments; the frame count, cache type and flash flag are
  // supplied by encode_to_host when it calls back.
  auto build = [&](ggml_context *ctx, int frames, int32_t kv_type, bool flash) {
    return build_encoder_graph(ctx, m.weights, hp, frames, kv_type, flash, m.backend_name.c_str());
  };
  auto dump_taps = [&](const EncoderGraph &eg) {
    dump_if("enc.pre_encode.out", eg.tap_pre_encode, "encoder.pre_encode");
    dump_if("enc.block.0.out", eg.tap_block0, "encoder.block0.out");
    const int32_t nl = hp.enc_n_layers;
    // The middle tap can be the same tensor as block 0 in a shallow encoder, and is then not
    // dumped twice; the last tap is tested the same way. The names come from the layer count: 48
    // layers give "enc.block.23.out" and "enc.block.47.out".
    if (eg.tap_block_mid != nullptr && eg.tap_block_mid != eg.tap_block0)
      dump_tensor(("enc.block." + std::to_string(nl / 2 - 1) + ".out").c_str(), eg.tap_block_mid,
                  "encoder.block_mid.out");
    if (eg.tap_block_last != nullptr && eg.tap_block_last != eg.tap_block0)
      dump_tensor(("enc.block." + std::to_string(nl - 1) + ".out").c_str(), eg.tap_block_last,
                  "encoder.block_last.out");
    dump_if("enc.final", eg.tap_native, "encoder.final");
    dump_if("enc_dec_proj.out", eg.tap_final, "encoder.enc_dec_proj");
  };
  return enc_dec::encode_to_host(s, kOwner, m.plan.backends, hp.enc_d_model, build, n_frames, dump_taps, T_out);
}

// A context of fewer positions than the prompt cannot hold it: refused before any
// audio work, since nothing of the run could be decoded.
bool prompt_fits(int32_t n_ctx_eff) { return n_ctx_eff >= kPromptLength; }

}  // namespace

sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *p) {
  if (pcm == nullptr || n_samples < 1 || session == nullptr || session->model == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  // The casts check that both the session and its model belong to this architecture; either one
  // failing ends the run as an invalid argument.
  auto *sp = dynamic_cast<CohereSession *>(session);
  const auto *mp = dynamic_cast<const CohereModel *>(session->model);
  if (sp == nullptr || mp == nullptr || mp->plan.backends.empty()) return SONARO_ERR_INVALID_ARGUMENT;
  CohereSession &s = *sp;
  const CohereModel &m = *mp;
  const CohereHParams &hp = m.hparams;
  if (s.abort_requested()) return SONARO_ERR_ABORTED;
  dump_init();
  // The front-end is an optional that stays empty until a load has built it, and it is
  // dereferenced below without a further test.
  if (!m.frontend) {
    engine_log(3, "cohere run: model has no MelFrontend (load skipped?)");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  // This one value is used for the prompt check, the test for reusing the cache and the size of a
  // new cache.
  const int32_t n_ctx_eff = effective_context(hp, s.n_ctx);
  if (!prompt_fits(n_ctx_eff)) {
    engine_log(3,
               "cohere run: the %d-token decoder prompt does not fit the %d-token decoder context; raise "
               "sonaro_session_params.n_ctx",
               kPromptLength, n_ctx_eff);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  int32_t n_frames = 0;
  if (sonaro_status st = enc_dec::compute_features(s, *m.frontend, kOwner, pcm, n_samples, hp.subsampling_factor,
                                                   hp.pos_emb_max_len, m.caps.max_audio_ms, &n_frames))
    return st;
  // T is the encoder's output length, not the mel frame count. It sizes the cross-attention half
  // of the cache and enters the token budget.
  int32_t T = 0;
  if (sonaro_status st = encode(s, m, n_frames, &T)) return st;

  const CoherePrompt built = build_cohere_prompt(m.tok, prompt_language(p));
  if (built.ids.empty()) {
    engine_log(3, "cohere run: unknown prompt token '%s'", built.missing.c_str());
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  const std::vector<int32_t> &prompt = built.ids;
  // Equal to prompt.size(), since build_cohere_prompt returns either exactly this many ids or
  // none.
  const int32_t X = kPromptLength;
  // A cache is reused only when a single run of this session made it for the same
  // encoder length; a batch's caches (several sequences, their own capacity) never are.
  const bool reuse = s.cache.buffer != nullptr && s.cache.n_seq == 1 && s.cache.T_enc == T && s.cache.n_ctx == n_ctx_eff;
  if (reuse) {
    // The buffers fit but still hold the last utterance. Writing restarts at position 0, and the
    // cross-attention entries count as stale even though T is equal, because equal length does not
    // mean equal audio.
    s.cache.n_past = 0;
    s.cache.cross_ready = false;
  } else {
    // The old cache goes first, so that the two are not held in memory together.
    enc_dec::kv_cache_free(s.cache);
    if (!kv_cache_init(s.cache, m.backend, n_ctx_eff, T, hp.hidden_size, hp.dec_n_layers, s.kv_type == 1 ? 0 : 1)) {
      engine_log(3,
                 "cohere run: KV cache allocation failed — out of memory. Lower sonaro_session_params.n_ctx or shorten "
                 "the audio.");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
  }
  const enc_dec::DecoderDesc dec = decoder_desc(m.weights, hp);
  // Taken before the cross-attention pass, so decode_us covers that pass, the prompt and the
  // greedy loop.
  const int64_t decode_start = ggml_time_us();
  // Has to come before the prompt graph, which reads the encoder output through the cached
  // cross-attention keys and values.
  if (sonaro_status st = enc_dec::cross_kv_pass(s, dec, T, kOwner)) return st;
  if (!ensure_compute_ctx(s, 4 * kMiB)) {
    engine_log(3, "cohere run: ggml_init for decoder prompt failed — out of memory.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Dumping changes how the first token is found. Normally the graph computes the argmax and a
  // single integer is read back; with dumps on, the logits are fetched and the argmax is taken on
  // the host.
  const bool dumping = dump_enabled();
  int32_t first = 0;
  {
    DecoderGraph dg = enc_dec::build_decoder_graph_kv(s.graph_ctx, dec, s.cache, X, 0, T, !dumping, s.dec_flash);
    if (dg.logits == nullptr || dg.graph == nullptr) {
      engine_log(3, "cohere run: build_decoder_graph_kv (prompt) failed");
      return SONARO_ERR_GGUF_LOAD;
    }
    // The input tensors have no memory until the scheduler has allocated the graph, so the ids,
    // positions and mask are written only after this.
    if (!alloc(s, dg.graph, __LINE__)) {
      engine_log(3, "cohere run: decoder prompt graph allocation failed — out of memory.");
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    std::vector<int32_t> pos(static_cast<size_t>(X));
    for (int32_t i = 0; i < X; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(dg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(dg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    // An additive mask of 10 x 10 values, row i for the token that looks and column j for the one
    // looked at. Zero leaves an attention score alone and -1e9 drives its softmax weight to
    // nothing: row 0 sees only itself, row 9 sees all ten.
    std::vector<float> mask(static_cast<size_t>(X) * X, -1e9f);
    for (int32_t i = 0; i < X; ++i)
      for (int32_t j = 0; j <= i; ++j) mask[static_cast<size_t>(i) * X + j] = 0.0f;
    ggml_backend_tensor_set(dg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, dg.graph);
    if (cs != GGML_STATUS_SUCCESS) {
      engine_log(3, "cohere run: decoder prompt compute failed (%d)", static_cast<int>(cs));
      return SONARO_ERR_BACKEND;
    }
    dump_if("dec.token_emb", dg.tap_token_emb, "decoder.embedding");
    dump_if("dec.pos_emb", dg.tap_pos_emb, "decoder.position_embedding");
    dump_if("dec.embed_norm", dg.tap_embed_norm, "decoder.embed_norm");
    // Blocks without a tap have a null entry and are passed over.
    for (int l = 0; l < enc_dec::kMaxLayerTaps; ++l) {
      if (dg.tap_block[l] == nullptr) continue;
      const std::string n = std::to_string(l);
      dump_tensor(("dec.block." + n + ".out").c_str(), dg.tap_block[l], ("decoder.block" + n + ".out").c_str());
    }
    dump_if("dec.out_before_head", dg.out_before_head, "decoder.out_before_head");
    dump_if("dec.logits_raw", dg.logits_raw, "decoder.logits_raw");
    dump_if("dec.logits", dg.logits, "decoder.logits");
    if (dumping) {
      // V is the width of one row of logits. Only the last prompt position predicts the first new
      // token, and its row starts at 9 * V.
      const int64_t V = dg.logits->ne[0];
      std::vector<float> lp(static_cast<size_t>(ggml_nelements(dg.logits)));
      ggml_backend_tensor_get(dg.logits, lp.data(), 0, lp.size() * sizeof(float));
      first = enc_dec::host_argmax(lp.data() + static_cast<size_t>(X - 1) * V, V);
    } else {
      first = read_i32(dg.argmax);
    }
  }
  // Counted only once the pass has succeeded; the greedy loop then continues at position X.
  s.cache.n_past = X;
  reset_result(s);
  const int32_t max_new = enc_dec::token_budget(T, m.limits.frame_ms, s.cache.n_ctx, X);
  std::vector<int32_t> tokens;
  const sonaro_status st =
      enc_dec::decode_greedy(s, dec, m.plan.primary_kind, T, X, first, max_new, hp.eos_id, "cohere", tokens,
                             "the generation budget / decoder context", "", -1, -1, nullptr, SONARO_LOG_WARN, false,
                             "%s: output truncated at %d tokens — decode reached the context/budget before "
                             "end-of-stream; transcript may be incomplete.");
  // Runs before the status is looked at, so a decode that stopped early still leaves its partial
  // text in the session.
  finish_run(s, decode_start, tokens, m);
  return st;
}

}  // namespace sonaro::cohere
