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

// Rows of n products each that make one item of `products`.
int64_t rows_per_chunk(int64_t n, int64_t products) { return std::max<int64_t>(1, products / std::max<int64_t>(n, 1)); }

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
  team.run(T, [&](int64_t t) {
    float *row = L.data() + static_cast<size_t>(t) * nc;
    host_matvec(w.ctc_w.data(), enc + static_cast<size_t>(t) * d, nc, d, row);
    for (int c = 0; c < nc; ++c) row[c] = w.ctc_b[c] + row[c];
  });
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
  team.run(T, [&](int64_t t) {
    float *e = E.data() + static_cast<size_t>(t) * J;
    host_matvec(w.joint_enc_w.data(), enc + static_cast<size_t>(t) * d, J, d, e);
    for (int j = 0; j < J; ++j) e[j] += w.joint_enc_b[j];
  });
  const int64_t pred_rows = rows_per_chunk(H, chunk_products), out_rows = rows_per_chunk(J, chunk_products),
                units = rows_per_chunk(4 * H, chunk_products);
  // (h, c): the committed state; (hn, cn): the state after the last emitted token.
  std::vector<float> h(H, 0.0f), c(H, 0.0f), hn(H), cn(H), x(H, 0.0f), g(gates), G(J), A(J), score(V);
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
  // The whole vocabulary's scores for frame t, then the first best.
  auto joint = [&](int t) {
    const float *e = E.data() + static_cast<size_t>(t) * J;
    for (int j = 0; j < J; ++j) A[j] = std::max(0.0f, e[j] + G[j]);
    team.run(HostTeam::chunks(V, out_rows), [&](int64_t k) {
      const auto [v0, v1] = HostTeam::chunk(V, out_rows, k);
      host_matvec(w.joint_out_w.data() + v0 * J, A.data(), v1 - v0, J, score.data() + v0);
      for (int64_t v = v0; v < v1; ++v) score[v] += w.joint_out_b[v];
    });
    return V < 2 ? 0 : first_max(score.data(), V);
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
  };
  // The prediction changes only when a token is emitted: a run of blank frames reuses it.
  project_pred();
  for (int t = 0; t < T; ++t) {
    int count = 0;
    while (max_symbols < 1 || count < max_symbols) {
      const int32_t tok = joint(t);
      if (tok == blank) break;
      emit(tok, t);
      project_pred();
      count += 1;
    }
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
