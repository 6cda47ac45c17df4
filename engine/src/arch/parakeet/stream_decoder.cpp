// The RNN-T decoder of a stream: greedy decoding of one chunk of encoder frames that
// continues exactly where the previous chunk stopped.
#include <algorithm>
#include <vector>

#include "arch/parakeet/stream.h"
#include "config/switches.h"
#include "core/cpu_pool.h"
#include "core/log.h"
#include "run/host_math.h"

namespace sonaro::parakeet {

namespace {

bool state_fits(const PredictorState &s, const HostDecoderWeights &w) {
  if (s.h.size() != w.lstm.size() || s.c.size() != w.lstm.size()) return false;
  for (size_t l = 0; l < s.h.size(); ++l)
    if (s.h[l].size() != static_cast<size_t>(w.H) || s.c[l].size() != static_cast<size_t>(w.H)) return false;
  return true;
}

bool same_state(const PredictorState &a, const PredictorState &b) { return a.h == b.h && a.c == b.c; }

int first_max(const float *v, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

}  // namespace

void reset_stream_decoder_state(PredictorState &s, int layers, int hidden) {
  const size_t n = static_cast<size_t>(std::max(layers, 0));
  s.h.assign(n, std::vector<float>(static_cast<size_t>(std::max(hidden, 0)), 0.0f));
  s.c.assign(n, std::vector<float>(static_cast<size_t>(std::max(hidden, 0)), 0.0f));
}

int decode_rnnt_stream(const HostDecoderWeights &w, const float *enc, int n, int d, PredictorState &state,
                       int32_t &last_token, int64_t frame_offset, int n_threads, std::vector<TdtToken> &out,
                       PredictorMemo *memo, const RowSplit *split) {
  if (enc == nullptr || n < 1 || d < 1) return SONARO_ERR_INVALID_ARGUMENT;
  if (w.kind != kHeadRnnt) {
    engine_log(3,
               "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not "
               "RNN-T");
    return SONARO_ERR_NOT_IMPLEMENTED;
  }
  if (d != w.d_enc) {
    engine_log(3, "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", d, w.d_enc);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  if (w.H < 1 || w.lstm.empty() || w.J < 1 || w.n_out < w.V) {
    engine_log(3, "parakeet decoder: ggml decode graph build failed");
    return SONARO_ERR_BACKEND;
  }
  if (!state_fits(state, w)) {
    reset_stream_decoder_state(state, static_cast<int>(w.lstm.size()), w.H);
    last_token = -1;
  }
  std::vector<float> proj;
  if (!project_encoder(w, enc, n, d, session_thread_count(n_threads), proj, split)) {
    engine_log(3, "parakeet decoder (rnnt-stream): enc_proj graph failed");
    return SONARO_ERR_BACKEND;
  }
  // (cur, last) is always the pair whose predictor step gives the output the next
  // joint step needs: a blank keeps it, an emission moves it on. Committing it at
  // the end of the chunk lets the next chunk begin with that step.
  PredictorState cur = state, next = state;
  int32_t last = last_token;
  std::vector<float> pred_proj(static_cast<size_t>(w.J)), logits;
  // The joint's logits of frames [block_at, block_at + block_n) for the current
  // predictor output, computed a few frames ahead (most frames are blank, and the
  // output weights are then read once for several of them); an emission changes the
  // predictor output and drops them.
  constexpr int kBlockFrames = 4;
  int block_at = 0, block_n = 0;
  const int64_t cap = (static_cast<int64_t>(n) + 64) * 16;
  int64_t iterations = 0;
  int m = 0, s = 0;
  bool need_pred = true;
  if (memo != nullptr) {
    if (memo->valid && memo->token == last && memo->pred_proj.size() == pred_proj.size() &&
        same_state(memo->from, state) && state_fits(memo->next, w)) {
      next = memo->next;
      pred_proj = memo->pred_proj;
      need_pred = false;
    }
    memo->valid = false;
  }
  while (m < n) {
    if (need_pred) {
      const float *g = predictor_step(w, last, cur, next, split);
      for (int j = 0; j < w.J; ++j)
        pred_proj[static_cast<size_t>(j)] =
            host_dot(w.pred_w.data() + static_cast<size_t>(j) * w.H, g, w.H) + w.pred_b[static_cast<size_t>(j)];
      block_n = 0;
    }
    if (m < block_at || m >= block_at + block_n) {
      block_at = m;
      block_n = std::min(kBlockFrames, n - m);
      joint_steps(w, proj.data() + static_cast<size_t>(m) * w.J, block_n, pred_proj.data(), logits, split);
    }
    const float *frame_logits = logits.data() + static_cast<size_t>(m - block_at) * static_cast<size_t>(w.n_out);
    const int tok = first_max(frame_logits, w.V);
    iterations += 1;
    if (tok == w.blank_id) {
      if (iterations >= cap) {
        engine_log(3, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", static_cast<int>(cap));
        return SONARO_ERR_BACKEND;
      }
      m += 1;
      s = 0;
      need_pred = false;
      continue;
    }
    out.push_back({tok, token_confidence(frame_logits, w.V), static_cast<int32_t>(frame_offset + m), 1});
    s += 1;
    if (w.max_symbols > 0 && s >= w.max_symbols) {
      m += 1;
      s = 0;
    }
    std::swap(cur, next);
    last = tok;
    need_pred = true;
    if (m < n && iterations >= cap) {
      engine_log(3, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", static_cast<int>(cap));
      return SONARO_ERR_BACKEND;
    }
  }
  if (memo != nullptr && !need_pred) {
    memo->from = cur;
    memo->token = last;
    memo->next = std::move(next);
    memo->pred_proj = std::move(pred_proj);
    memo->valid = true;
  }
  state = std::move(cur);
  last_token = last;
  return SONARO_OK;
}

RowSplit pool_row_split(SessionCore &session) {
  return [&session](int rows, const std::function<void(int, int)> &part) {
    return run_on_cpu_pool(session, [&](int ith, int nth) {
      part(static_cast<int>(int64_t{rows} * ith / nth), static_cast<int>(int64_t{rows} * (ith + 1) / nth));
    });
  };
}

}  // namespace sonaro::parakeet
