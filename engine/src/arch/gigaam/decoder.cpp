#include "arch/gigaam/decoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/host_math.h"
#include "run/host_team.h"
#include "run/token_result.h"

namespace sonaro::gigaam {

namespace {

void dump_rows(const char *name, const float *v, int64_t rows, int64_t cols, const char *stage) {
  if (!dump_enabled()) return;
  const int64_t shape[2] = {rows, cols};
  dump_host_f32(name, v, rows * cols, shape, 2, stage);
}

// Frames scored at once against one prediction.
constexpr int kMaxSpan = 32;

// Rows of one item when `rows` rows of n products each are shared by `workers`: items of
// about `products`, as many for every worker (a phase lasts as long as its busiest).
int64_t rows_per_item(int64_t rows, int64_t n, int64_t products, int workers) {
  const int64_t wanted = std::max<int64_t>(1, (rows * std::max<int64_t>(n, 1) + products - 1) / products);
  const int64_t items = (wanted + workers - 1) / workers * workers;
  return std::max<int64_t>(1, (rows + items - 1) / items);
}

// out[t] = W x_t + b for the T rows x_t of d values (W: `rows` rows of d values), the
// frames four at a time so that each weight row is read once for four of them; every
// value is host_dot's plus the bias, whatever the team.
void project_frames(HostTeam &team, const float *W, const float *b, int64_t rows, int64_t d, const float *x,
                    int64_t T, float *out) {
  constexpr int64_t kGroup = 4;
  team.run(HostTeam::chunks(T, kGroup), [&](int64_t k) {
    const auto [t0, t1] = HostTeam::chunk(T, kGroup, k);
    const float *xs[kGroup] = {};
    for (int64_t t = t0; t < t1; ++t) xs[t - t0] = x + t * d;
    float *o = out + t0 * rows;
    host_matvecs(W, rows, d, xs, t1 - t0, o, rows);
    for (int64_t t = 0; t < t1 - t0; ++t)
      for (int64_t r = 0; r < rows; ++r) o[t * rows + r] += b[r];
  });
}

}  // namespace

int decoder_workers(const GigaamHParams &hp, int threads) {
  // A worker per item of a step (or of a CTC frame): a head too small to give two
  // items stays on one thread.
  const int64_t H = hp.pred_hidden, J = hp.joint_hidden;
  const int64_t per_step = hp.head_kind == kHeadCtc
                               ? static_cast<int64_t>(hp.d_model) * hp.head_n_classes
                               : static_cast<int64_t>(hp.joint_n_classes) * J + 4 * H * H + J * H;
  return static_cast<int>(std::clamp<int64_t>(per_step / kDecodeChunkProducts, 1, std::max(threads, 1)));
}

int decode_ctc(const GigaamHostWeights &w, const GigaamHParams &hp, const float *enc, int T,
               std::vector<int32_t> &tokens, std::vector<int32_t> &frames, int workers) {
  tokens.clear();
  frames.clear();
  const int d = hp.d_model, nc = hp.head_n_classes;
  if (enc == nullptr || T < 1 || d < 1 || nc < 1) return SONARO_ERR_INVALID_ARGUMENT;
  if (w.ctc_w.size() != static_cast<size_t>(d) * nc || w.ctc_b.size() != static_cast<size_t>(nc)) {
    engine_log(3, "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
               w.ctc_w.size(), d * nc, w.ctc_b.size(), nc);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  std::vector<float> L(static_cast<size_t>(T) * nc);
  HostTeam team(std::min(workers, T));
  project_frames(team, w.ctc_w.data(), w.ctc_b.data(), nc, d, enc, T, L.data());
  dump_rows("ctc.logits.raw", L.data(), T, nc, "decoder.ctc.logits_raw");
  team.run(T, [&](int64_t t) {
    float *row = L.data() + static_cast<size_t>(t) * nc;
    float m = row[0];
    for (int c = 1; c < nc; ++c) m = std::max(m, row[c]);
    double s = 0.0;
    for (int c = 0; c < nc; ++c) s += std::exp(static_cast<double>(row[c] - m));
    const float Z = m + static_cast<float>(std::log(s));
    for (int c = 0; c < nc; ++c) row[c] -= Z;
  });
  dump_rows("ctc.log_probs", L.data(), T, nc, "decoder.ctc.log_probs");
  const int blank = nc - 1;
  int prev = -1;
  for (int t = 0; t < T; ++t) {
    const int best = first_max(L.data() + static_cast<size_t>(t) * nc, nc);
    if (best != prev && best != blank) {
      tokens.push_back(best);
      frames.push_back(t);
    }
    prev = best;
  }
  return 0;
}

int decode_rnnt(const GigaamHostWeights &w, const GigaamHParams &hp, const float *enc, int T, int max_symbols,
                std::vector<int32_t> &tokens, std::vector<int32_t> &frames, int workers, int64_t chunk_products) {
  tokens.clear();
  frames.clear();
  if (enc == nullptr || T < 1) return 0;
  const int d = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_n_classes, blank = V - 1;
  const size_t gates = static_cast<size_t>(4) * H;
  if (w.lstm.empty() || w.lstm[0].wx.size() != gates * H || w.lstm[0].wh.size() != gates * H ||
      w.lstm[0].bias.size() != gates || w.embed.size() != static_cast<size_t>(hp.pred_vocab) * H ||
      w.joint_enc_w.size() != static_cast<size_t>(J) * d || w.joint_enc_b.size() != static_cast<size_t>(J) ||
      w.joint_pred_w.size() != static_cast<size_t>(J) * H || w.joint_pred_b.size() != static_cast<size_t>(J) ||
      w.joint_out_w.size() != static_cast<size_t>(V) * J || w.joint_out_b.size() != static_cast<size_t>(V)) {
    engine_log(3, "gigaam decoder (rnnt): host head shape mismatch");
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  const GigaamHostWeights::Lstm &L = w.lstm[0];
  // Every product below is shared by output rows, in chunks, over the team; each row is
  // computed as one thread alone would, so the tokens do not depend on the count.
  HostTeam team(workers);
  std::vector<float> E(static_cast<size_t>(T) * J);
  project_frames(team, w.joint_enc_w.data(), w.joint_enc_b.data(), J, d, enc, T, E.data());
  const int n_workers = team.workers();
  const int64_t pred_rows = rows_per_item(J, H, chunk_products, n_workers),
                units = rows_per_item(H, 4 * H, chunk_products, n_workers);
  // (h, c): the committed state; (hn, cn): the state after the last emitted token.
  std::vector<float> h(H, 0.0f), c(H, 0.0f), hn(H), cn(H), x(H, 0.0f), g(gates), G(J);
  std::vector<float> A(static_cast<size_t>(kMaxSpan) * J), score(static_cast<size_t>(kMaxSpan) * V);
  // The input term of the predictor's first layer per token, kept once a token has
  // been emitted: a transcript repeats few distinct tokens.
  std::vector<std::vector<float>> token_gates(static_cast<size_t>(hp.pred_vocab));
  lstm_cell(x.data(), h.data(), c.data(), L.wx.data(), L.wh.data(), L.bias.data(), H, hn.data(), cn.data(), g.data());
  auto project_pred = [&] {
    team.run(HostTeam::chunks(J, pred_rows), [&](int64_t k) {
      const auto [j0, j1] = HostTeam::chunk(J, pred_rows, k);
      host_matvec(w.joint_pred_w.data() + j0 * H, hn.data(), j1 - j0, H, G.data() + j0);
      for (int64_t j = j0; j < j1; ++j) G[j] = w.joint_pred_b[j] + G[j];
    });
  };
  // The whole vocabulary's scores for frames t .. t + n - 1 against the current
  // prediction (each frame's as if scored alone), then the first frame whose first best
  // is not the blank: its offset and token, or offset n.
  auto joint = [&](int t, int n) -> std::pair<int, int32_t> {
    const float *acts[kMaxSpan];
    for (int f = 0; f < n; ++f) {
      const float *e = E.data() + static_cast<size_t>(t + f) * J;
      float *a = A.data() + static_cast<size_t>(f) * J;
      for (int j = 0; j < J; ++j) a[j] = std::max(0.0f, e[j] + G[j]);
      acts[f] = a;
    }
    const int64_t out_rows = rows_per_item(V, static_cast<int64_t>(J) * n, chunk_products, n_workers);
    team.run(HostTeam::chunks(V, out_rows), [&](int64_t k) {
      const auto [v0, v1] = HostTeam::chunk(V, out_rows, k);
      host_matvecs(w.joint_out_w.data() + v0 * J, v1 - v0, J, acts, n, score.data() + v0, V);
      for (int f = 0; f < n; ++f) {
        float *row = score.data() + static_cast<size_t>(f) * V;
        for (int64_t v = v0; v < v1; ++v) row[v] += w.joint_out_b[v];
      }
    });
    for (int f = 0; f < n; ++f) {
      const int32_t tok = V < 2 ? 0 : first_max(score.data() + static_cast<size_t>(f) * V, V);
      if (tok != blank) return {f, tok};
    }
    return {n, blank};
  };
  auto emit = [&](int32_t tok, int t) {
    tokens.push_back(tok);
    frames.push_back(t);
    h.swap(hn);
    c.swap(cn);
    std::vector<float> &xg = token_gates[static_cast<size_t>(tok)];
    const bool fresh = xg.empty();
    if (fresh) xg.resize(gates);
    const float *embed = w.embed.data() + static_cast<size_t>(tok) * H;
    team.run(HostTeam::chunks(H, units), [&](int64_t k) {
      const auto [u0, u1] = HostTeam::chunk(H, units, k);
      if (fresh)
        for (int q = 0; q < 4; ++q)
          host_matvec(L.wx.data() + (q * H + u0) * H, embed, u1 - u0, H, xg.data() + q * H + u0);
      lstm_units_from_input(xg.data(), h.data(), c.data(), L.wh.data(), L.bias.data(), H, static_cast<int>(u0),
                            static_cast<int>(u1), hn.data(), cn.data());
    });
    project_pred();
  };
  // The prediction changes only when a token is emitted: a run of blank frames reuses
  // it. The frames of a run are scored in spans of half the run so far (one frame up to
  // four blanks, at most kMaxSpan): speech, whose emissions come every few frames, goes
  // frame by frame, while a pause takes few phases, each weight row read once for a
  // span, and at most a third of a run's scores fall past the emission that ends it.
  project_pred();
  int blanks = 0;  // blank frames since the last emission
  for (int t = 0; t < T;) {
    const int n = std::min({std::max(1, blanks / 2), kMaxSpan, T - t});
    const auto [f, first] = joint(t, n);
    if (f == n) {
      t += n;
      blanks += n;
      continue;
    }
    t += f;
    emit(first, t);
    for (int count = 1; max_symbols < 1 || count < max_symbols; ++count) {
      const int32_t tok = joint(t, 1).second;
      if (tok == blank) break;
      emit(tok, t);
    }
    t += 1;
    blanks = 0;
  }
  return 0;
}

sonaro_status decode_encoder_output(sonaro_session &s, const GigaamModel &m, const float *enc, int T, int d,
                                    int utterance) {
  const int64_t t0 = ggml_time_us();
  if (dump_enabled() && enc != nullptr && T > 0 && d > 0) {
    std::string name = "dec.enc_out";
    if (utterance >= 0) name += ".b" + std::to_string(utterance);
    dump_rows(name.c_str(), enc, T, d, "decoder.enc_out");
  }
  if (d != m.hparams.d_model) {
    engine_log(3, "gigaam decoder: encoder width %d != d_model %d", d, m.hparams.d_model);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  std::vector<int32_t> tokens, frames;
  const int workers = decoder_workers(m.hparams, session_thread_count(s.n_threads));
  const int st = m.hparams.head_kind == kHeadCtc
                     ? decode_ctc(m.host, m.hparams, enc, T, tokens, frames, workers)
                     : decode_rnnt(m.host, m.hparams, enc, T, 10, tokens, frames, workers);
  if (st != 0) return static_cast<sonaro_status>(st);
  s.decode_us = ggml_time_us() - t0;
  fill_frame_token_result(s, m.tok, tokens, frames, kFrameMs);
  return SONARO_OK;
}

}  // namespace sonaro::gigaam
