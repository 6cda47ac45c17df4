/*
 * Decodes encoder frames to tokens on host floats, either with the CTC head or with one of two
 * greedy transducer loops. The transducers share one helper struct: setup projects the encoder
 * frames once, step runs predictor and joint for a frame, and emit records a token and moves the
 * predictor state on. step must come before emit, because emit reads the logits and swaps in the
 * state that step left. The predictor, joint and projection functions also stand alone and can
 * share their rows among workers through a RowSplit.
 */
#include "arch/parakeet/decoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "ggml.h"
#include "run/host_math.h"
#include "run/parallel_for.h"

namespace sonaro::parakeet {

namespace {

float dot(const float *a, const float *b, int n) { return host_dot(a, b, n); }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void init_state(PredictorState &s, size_t layers, int H) {
  s.h.assign(layers, std::vector<float>(static_cast<size_t>(H), 0.0f));
  s.c.assign(layers, std::vector<float>(static_cast<size_t>(H), 0.0f));
}

// The maximum is taken out before the exponentials, so the largest term is exp(0) = 1 and cannot
// overflow. Two equal logits of 0 give a sum of 2 and become -0.693 each.
void log_softmax(std::vector<float> &v) {
  if (v.empty()) return;
  const float m = *std::max_element(v.begin(), v.end());
  double s = 0;
  for (float x : v) s += std::exp(static_cast<double>(x - m));
  const float lse = m + static_cast<float>(std::log(s));
  for (float &x : v) x -= lse;
}

void dump_vector(const char *name, const float *v, int64_t n, const char *stage) {
  const int64_t shape[1] = {n};
  dump_host_f32(name, v, n, shape, 1, stage);
}

// What both transducers share: the projection, the two predictor states and the
// iteration step.
struct Transducer {
  const HostDecoderWeights &w;
  int T;
  std::vector<float> proj;  // T x J
  // `cur` is the state before the last token was fed, `next` the state after it. The predictor
  // reads one and writes the other.
  PredictorState cur, next;
  std::vector<float> pred_proj, logits;
  // -1 stands for no token yet and gives the predictor a zero input.
  int32_t last = -1;
  bool need_pred = true;
  // Counts joint steps, and in the TDT loop also the steps that were skipped as repeats; the loops
  // compare it with their cap.
  int64_t iterations = 0;
  bool dumped = false;
  int64_t pred_us = 0, joint_us = 0, conf_us = 0, proj_us = 0;

  explicit Transducer(const HostDecoderWeights &weights, int frames) : w(weights), T(frames) {}

  // Must succeed before step is called. `mismatch` is a format string that takes two integers, the
  // given and the expected width.
  int setup(const float *enc, int d, int n_threads, const char *mismatch) {
    if (enc == nullptr || T < 1 || d < 1) return SONARO_ERR_INVALID_ARGUMENT;
    if (d != w.d_enc) {
      engine_log(3, mismatch, d, w.d_enc);
      return SONARO_ERR_INVALID_ARGUMENT;
    }
    // The greedy search reads the first V logits, so fewer outputs than V would be read past the
    // end.
    if (w.H < 1 || w.lstm.empty() || w.J < 1 || w.n_out < w.V) {
      engine_log(3, "parakeet decoder: ggml decode graph build failed");
      return SONARO_ERR_BACKEND;
    }
    init_state(cur, w.lstm.size(), w.H);
    // `next` needs its full size too, since predictor_step writes through its data pointers and
    // does not resize it.
    init_state(next, w.lstm.size(), w.H);
    const int64_t t0 = ggml_time_us();
    if (!project_encoder(w, enc, T, d, n_threads, proj)) {
      engine_log(3, "parakeet decoder: enc_proj graph failed");
      return SONARO_ERR_BACKEND;
    }
    proj_us = ggml_time_us() - t0;
    pred_proj.assign(static_cast<size_t>(w.J), 0.0f);
    return 0;
  }

  // One predictor (when needed) and joint step at frame t; the logits are left in
  // `logits`.
  void step(int t) {
    int64_t t0 = ggml_time_us();
    // After a blank neither the last token nor `cur` has changed, so pred_proj and `next` still
    // hold and the predictor is skipped.
    if (need_pred) {
      const float *g = predictor_step(w, last, cur, next);
      for (int j = 0; j < w.J; ++j)
        pred_proj[static_cast<size_t>(j)] =
            dot(w.pred_w.data() + static_cast<size_t>(j) * w.H, g, w.H) + w.pred_b[static_cast<size_t>(j)];
    }
    const int64_t t1 = ggml_time_us();
    pred_us += t1 - t0;
    joint_step(w, proj.data() + static_cast<size_t>(t) * w.J, pred_proj.data(), logits);
    joint_us += ggml_time_us() - t1;
    iterations += 1;
    // Only the first iteration is dumped. It is done here, before emit swaps `next` away.
    if (!dumped && dump_enabled()) {
      dumped = true;
      std::vector<float> x(static_cast<size_t>(w.H), 0.0f);
      if (last >= 0) std::copy_n(w.embed.begin() + static_cast<ptrdiff_t>(last) * w.H, w.H, x.begin());
      dump_vector("dec.embed.0", x.data(), w.H, "decoder.embed");
      for (size_t l = 0; l < next.h.size(); ++l) {
        const std::string h = "dec.lstm." + std::to_string(l) + ".h.0", c = "dec.lstm." + std::to_string(l) + ".c.0";
        dump_vector(h.c_str(), next.h[l].data(), w.H, "decoder.lstm");
        dump_vector(c.c_str(), next.c[l].data(), w.H, "decoder.lstm");
      }
      std::vector<float> lp = logits;
      log_softmax(lp);
      dump_vector("dec.joint.0", lp.data(), w.n_out, "decoder.joint");
    }
  }

  // After an iteration: an emission appends the token and advances the state.
  bool emit(int tok, int t, int dur, std::vector<TdtToken> &out) {
    // A blank leaves the state alone, so the next step can reuse the predictor's result.
    if (tok == w.blank_id) {
      need_pred = false;
      return false;
    }
    const int64_t t0 = ggml_time_us();
    // Only the first V logits count for the confidence; duration logits that follow them are left
    // out.
    out.push_back({tok, token_confidence(logits.data(), w.V), t, dur});
    conf_us += ggml_time_us() - t0;
    last = tok;
    // The state after the previous token becomes the input for the new one. The swap copies
    // nothing, and the old state is overwritten by the next predictor step.
    std::swap(cur, next);
    need_pred = true;
    return true;
  }

  double ms(int64_t us) const { return static_cast<double>(us) / 1000.0; }
};

}  // namespace

namespace {

// Runs the whole range on the calling thread when there is no split or its workers could not run.
void split_rows(const RowSplit *split, int rows, const std::function<void(int, int)> &part) {
  if (split == nullptr || !(*split)(rows, part)) part(0, rows);
}

}  // namespace

// `in` and `out` must be different objects: with the units split into ranges, one range would
// otherwise overwrite state that another still reads. `out` must already be sized, and w.lstm must
// not be empty.
const float *predictor_step(const HostDecoderWeights &w, int32_t token, const PredictorState &in, PredictorState &out,
                            const RowSplit *split) {
  const int H = w.H;
  std::vector<float> x(static_cast<size_t>(H), 0.0f);
  // A token outside [0, V) keeps the zero input instead of reading beyond the embedding table.
  if (token >= 0 && token < w.V) std::copy_n(w.embed.begin() + static_cast<ptrdiff_t>(token) * H, H, x.begin());
  // Input terms for the four gates, one gate after the other: with H = 640, gate 2 of unit 5 is at
  // 2 * 640 + 5 = 1285.
  std::vector<float> z(static_cast<size_t>(4) * H);
  for (size_t l = 0; l < w.lstm.size(); ++l) {
    const HostDecoderWeights::Lstm &L = w.lstm[l];
    // A range of units at a time (all of them without a split): the input terms of
    // their four gate rows, then the units themselves, with lstm_cell's bits.
    split_rows(split, H, [&](int u0, int u1) {
      for (int g = 0; g < 4; ++g)
        for (int u = u0; u < u1; ++u) {
          const size_t r = static_cast<size_t>(g) * H + u;
          z[r] = host_dot(L.wx.data() + r * H, x.data(), H);
        }
      lstm_units_from_input(z.data(), in.h[l].data(), in.c[l].data(), L.wh.data(), L.bias.data(), H, u0, u1,
                            out.h[l].data(), out.c[l].data());
    });
    // The next layer reads this layer's new hidden vector, so the layers run strictly in order and
    // only units within a layer are shared out.
    x = out.h[l];
  }
  // The pointer stays valid only as long as `out` keeps its vectors.
  return out.h.back().data();
}

namespace {

// The joint's hidden vector of one projected frame.
void joint_hidden(const HostDecoderWeights &w, const float *enc_proj, const float *pred_proj, float *a) {
  // An activation name other than these two falls through to tanh.
  const bool relu = w.activation == "relu", sig = w.activation == "sigmoid";
  for (int j = 0; j < w.J; ++j) {
    const float z = enc_proj[j] + pred_proj[j];
    a[j] = relu ? std::max(z, 0.0f) : sig ? sigmoid(z) : std::tanh(z);
  }
}

}  // namespace

// Adds the two projections, applies the activation and multiplies by the output weights, one row
// of J weights per logit. `logits` is resized here, so callers can pass the same vector for each
// step.
void joint_step(const HostDecoderWeights &w, const float *enc_proj, const float *pred_proj, std::vector<float> &logits) {
  std::vector<float> a(static_cast<size_t>(w.J));
  joint_hidden(w, enc_proj, pred_proj, a.data());
  logits.resize(static_cast<size_t>(w.n_out));
  for (int k = 0; k < w.n_out; ++k)
    logits[static_cast<size_t>(k)] =
        dot(w.out_w.data() + static_cast<size_t>(k) * w.J, a.data(), w.J) + w.out_b[static_cast<size_t>(k)];
}

void joint_steps(const HostDecoderWeights &w, const float *enc_proj, int count, const float *pred_proj,
                 std::vector<float> &logits, const RowSplit *split) {
  const size_t J = static_cast<size_t>(w.J), n_out = static_cast<size_t>(w.n_out);
  // A negative count is treated as zero and leaves `logits` empty.
  const size_t frames = static_cast<size_t>(std::max(count, 0));
  std::vector<float> a(frames * J);
  std::vector<const float *> xs(frames);
  for (size_t f = 0; f < frames; ++f) {
    joint_hidden(w, enc_proj + f * J, pred_proj, a.data() + f * J);
    xs[f] = a.data() + f * J;
  }
  logits.resize(frames * n_out);
  // The split is over output rows, not frames, so a worker reads only its own part of the weights.
  // It writes columns [r0, r1) of every frame: with n_out = 1000 and r0 = 500, its values for
  // frame 2 start at 2500.
  split_rows(split, w.n_out, [&](int r0, int r1) {
    host_matvecs(w.out_w.data() + static_cast<size_t>(r0) * J, r1 - r0, w.J, xs.data(), static_cast<int64_t>(frames),
                 logits.data() + r0, static_cast<int64_t>(n_out));
    for (size_t f = 0; f < frames; ++f)
      for (int k = r0; k < r1; ++k) logits[f * n_out + static_cast<size_t>(k)] += w.out_b[static_cast<size_t>(k)];
  });
}

namespace {

// Rows [r0, r1) of the projection for the four frames or fewer from t0: each weight
// row read once for all of them, then the bias.
void project_group(const HostDecoderWeights &w, const float *enc, int T, int d, int t0, int r0, int r1, float *out) {
  constexpr int kGroup = 4;
  // The last group may be short: with T = 10 and t0 = 8 only two frames are left.
  const int count = std::min(kGroup, T - t0);
  const float *xs[kGroup];
  for (int f = 0; f < count; ++f) xs[f] = enc + static_cast<size_t>(t0 + f) * d;
  float *y = out + static_cast<size_t>(t0) * w.J;
  // Writing starts at column r0 and moves J values per frame, so groups with other row ranges can
  // fill the same frames at the same time.
  host_matvecs(w.enc_w.data() + static_cast<size_t>(r0) * d, r1 - r0, d, xs, count, y + r0, w.J);
  for (int f = 0; f < count; ++f)
    for (int j = r0; j < r1; ++j) y[static_cast<size_t>(f) * w.J + j] += w.enc_b[j];
}

}  // namespace

// Returns false, with `out` untouched, when the input is missing or the width or weight size does
// not fit. With a split, n_threads is not used.
bool project_encoder(const HostDecoderWeights &w, const float *enc, int T, int d, int n_threads,
                     std::vector<float> &out, const RowSplit *split) {
  if (enc == nullptr || T < 1 || d != w.d_enc || w.enc_w.size() != static_cast<size_t>(w.J) * d) return false;
  out.assign(static_cast<size_t>(T) * w.J, 0.0f);
  if (split != nullptr) {
    // Each worker takes a range of the projection's rows for every frame.
    split_rows(split, w.J, [&](int r0, int r1) {
      for (int t0 = 0; t0 < T; t0 += 4) project_group(w, enc, T, d, t0, r0, r1, out.data());
    });
    return true;
  }
  // A few frames (a stream chunk) are done sooner on the calling thread than by
  // workers started for them; each worker gets at least a few million products.
  constexpr int64_t kProductsPerWorker = int64_t{4} << 20;
  // 100 frames with J = 640 and d = 1024 make 65,536,000 products, enough for 15 workers before
  // the limit applies; 10 frames make 6,553,600 and stay with one. The 64-bit type keeps long
  // inputs from overflowing.
  const int64_t products = static_cast<int64_t>(T) * w.J * d;
  const int limit = n_threads > 0 ? n_threads : std::max(parallel_for_processors(), 1);
  const int workers = static_cast<int>(std::clamp<int64_t>(products / kProductsPerWorker, 1, limit));
  // A task is a group of four frames, rounded up: 10 frames make 3 groups. Group g writes only its
  // own frames, so the workers need no lock.
  return parallel_for_all((T + 3) / 4, workers, [&](int g) {
    project_group(w, enc, T, d, 4 * g, 0, w.J, out.data());
    return true;
  });
}

// Near 1 when one logit dominates and near 0 when all are alike: two equal logits have entropy ln
// 2, and 1 - ln 2 / ln 2 = 0.
float token_confidence(const float *logits, int count) {
  if (count < 1) return 1.0f;
  const double lnc = std::log(static_cast<double>(count));
  // ln(1) is 0, so a single class is answered here instead of dividing by zero.
  if (lnc <= 0) return 1.0f;
  const float m = *std::max_element(logits, logits + count);
  std::vector<float> e(static_cast<size_t>(count));
  double s = 0;
  for (int k = 0; k < count; ++k) {
    e[k] = std::exp(logits[k] - m);
    s += e[k];
  }
  const float inv = static_cast<float>(1.0 / s);
  double H = 0;
  for (int k = 0; k < count; ++k) {
    const double p = e[k] * inv;
    // The small term keeps the logarithm finite when a probability has underflowed to zero.
    H -= p * std::log(p + 1e-10);
  }
  return static_cast<float>(1.0 - H / lnc);
}

// Writes only row t, which lets the frames run in parallel. The bias is left to ctc_log_probs.
bool CtcProjectFrame::operator()(int t) const {
  const int NC = w.n_classes;
  float *row = logits + static_cast<size_t>(t) * NC;
  if (d < 1) {
    std::fill(row, row + NC, 0.0f);
    return true;
  }
  const float *x = enc + static_cast<size_t>(t) * d;
  for (int k = 0; k < NC; ++k) row[k] = dot(w.ctc_w.data() + static_cast<size_t>(k) * d, x, d);
  return true;
}

void ctc_log_probs(const HostDecoderWeights &w, const float *enc, int T, int d, int n_threads,
                   std::vector<float> &lp) {
  const int NC = w.n_classes;
  const int threads = session_thread_count(n_threads);
  lp.assign(static_cast<size_t>(T) * NC, 0.0f);
  parallel_for_all(T, threads, CtcProjectFrame{w, enc, d, lp.data()});
  // Adds the bias and normalises each row in place, again with the row's maximum taken out so that
  // the exponentials cannot overflow.
  for (int t = 0; t < T; ++t) {
    float *row = lp.data() + static_cast<size_t>(t) * NC;
    for (int k = 0; k < NC; ++k) row[k] += w.ctc_b[k];
    float m = row[0];
    for (int k = 1; k < NC; ++k) m = std::max(m, row[k]);
    double s = 0;
    for (int k = 0; k < NC; ++k) s += std::exp(static_cast<double>(row[k] - m));
    const float lse = m + static_cast<float>(std::log(s));
    for (int k = 0; k < NC; ++k) row[k] -= lse;
  }
}

// Takes the best class of each frame, drops blanks and merges runs of the same class. Tokens are
// appended to `out`, which is not cleared.
int decode_ctc_greedy(const HostDecoderWeights &w, const float *enc, int T, int d, int n_threads,
                      std::vector<TdtToken> &out) {
  if (enc == nullptr || T < 1 || d < 1) return SONARO_ERR_INVALID_ARGUMENT;
  if (d != w.ctc_d) {
    engine_log(3, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d, w.ctc_d);
    return SONARO_ERR_INVALID_ARGUMENT;
  }
  const int NC = w.n_classes;
  const int64_t t0 = ggml_time_us();
  std::vector<float> lp;
  ctc_log_probs(w, enc, T, d, n_threads, lp);
  const double proj_ms = static_cast<double>(ggml_time_us() - t0) / 1000.0;
  if (dump_enabled()) {
    dump_vector("dec.ctc.logprobs.0", lp.data(), NC, "decoder.ctc.logprobs.0");
    const int64_t shape[2] = {T, NC};
    dump_host_f32("dec.ctc.logprobs", lp.data(), static_cast<int64_t>(lp.size()), shape, 2, "decoder.ctc.logprobs");
  }
  int prev = -1;
  for (int t = 0; t < T; ++t) {
    const float *row = lp.data() + static_cast<size_t>(t) * NC;
    const int k = first_max(row, NC);
    // The classes 7 7 blank 7 give two tokens, at frames 0 and 3. The exponential turns the
    // log-probability back into a probability, which serves as the confidence.
    if (k != prev && k != w.blank_id) out.push_back({k, std::exp(row[k]), t, 1});
    // Blanks are remembered as well; without that, the same class after a blank would be merged
    // with the one before it.
    prev = k;
  }
  engine_log(4, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj_ms, static_cast<int>(out.size()));
  return 0;
}

// Each step yields a token or blank and a duration, the number of frames to move. Two stopping
// rules exist: a step budget for the whole utterance, or a limit on the steps spent on one frame.
int decode_tdt_greedy(const HostDecoderWeights &w, const float *enc, int T, int d, int n_threads,
                      std::vector<TdtToken> &out) {
  Transducer x(w, T);
  if (int st = x.setup(enc, d, session_thread_count(n_threads),
                       "parakeet decoder: enc d_model mismatch (got %d, expected %d)"))
    return st;
  // Bounds the loop even if the frame never advances: 100 frames allow (100 + 64) * 16 = 2624
  // iterations.
  const int64_t cap = (static_cast<int64_t>(T) + 64) * 16;
  const int D = static_cast<int>(w.durations.size());
  const int ms = w.max_symbols;
  const bool global = w.symbol_budget_global;
  // With 10 symbols and 100 frames the global budget is 1000 steps. Running out ends the loop, and
  // the tokens found so far are returned with status 0.
  int64_t budget = static_cast<int64_t>(ms) * T;
  int t = 0, s = 0;
  while (t < T && x.iterations < cap) {
    if (global) {
      if (budget <= 0) break;
      budget -= 1;
    }
    x.step(t);
    const int tok = first_max(x.logits.data(), w.V);
    // The duration logits follow the V token logits. With a single duration there is nothing to
    // choose, and without a table each step moves one frame.
    const int di = D > 1 ? first_max(x.logits.data() + w.V, D) : 0;
    int dur = D > 0 ? w.durations[static_cast<size_t>(di)] : 1;
    const bool blank = tok == w.blank_id;
    // Called before a blank's duration is adjusted; the adjustment cannot alter a stored token,
    // because blanks are not stored.
    x.emit(tok, t, dur, out);
    // Under the global budget a blank that does not move counts as one frame. With no
    // per-frame limit it stays, and the loop runs into its cap.
    if (blank && dur == 0 && global) dur = 1;
    // Under the global budget a token of duration 0 also comes here and stays on its frame; there
    // only the budget and the cap limit such repeats.
    if (global || dur > 0) {
      t += dur;
      s = 0;
      continue;
    }
    // Counts the steps that did not move off the current frame.
    s += 1;
    if (ms <= 0) continue;  // no per-frame limit: the frame stays
    // After max_symbols such steps the frame is left anyway, by one.
    if (s >= ms) {
      t += 1;
      s = 0;
    } else if (blank) {
      // A blank that stays would meet the same frame with the same predictor output and give the
      // same blank again. The remaining repeats are therefore counted but not computed: with a
      // limit of 10 and s = 3, seven are added. Near the cap they run one by one.
      if (x.iterations + (ms - s) < cap) {
        x.iterations += ms - s;
        t += 1;
        s = 0;
      }
    }
  }
  const double total = x.ms(x.proj_us + x.pred_us + x.joint_us + x.conf_us);
  engine_log(4,
             "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
             "total=%.1f ms  per_iter=%.0f us",
             static_cast<int>(x.iterations), static_cast<int>(out.size()), T, x.ms(x.proj_us), x.ms(x.pred_us),
             x.ms(x.joint_us), x.ms(x.conf_us), total,
             static_cast<double>(x.pred_us + x.joint_us) / static_cast<double>(std::max<int64_t>(x.iterations, 1)));
  if (!global && x.iterations >= cap) {
    engine_log(3, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug", static_cast<int>(cap));
    return SONARO_ERR_BACKEND;
  }
  return 0;
}

// A blank moves to the next frame and a token stays on it, so one frame can give several tokens.
// The stored duration is always 1.
int decode_rnnt_greedy(const HostDecoderWeights &w, const float *enc, int T, int d, int n_threads,
                       std::vector<TdtToken> &out) {
  Transducer x(w, T);
  if (int st = x.setup(enc, d, session_thread_count(n_threads),
                       "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)"))
    return st;
  const int64_t cap = (static_cast<int64_t>(T) + 64) * 16;
  int t = 0, s = 0;
  while (t < T && x.iterations < cap) {
    x.step(t);
    const int tok = first_max(x.logits.data(), w.V);
    if (!x.emit(tok, t, 1, out)) {
      t += 1;
      // The counter rises only for tokens and only when a limit is set: with a limit of 10, the
      // tenth token on a frame also moves on. Without a limit, the cap ends a frame that never
      // gives a blank.
      s = 0;
    } else if (w.max_symbols > 0 && ++s >= w.max_symbols) {
      t += 1;
      s = 0;
    }
  }
  engine_log(4,
             "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f "
             "ms  total=%.1f ms",
             static_cast<int>(x.iterations), static_cast<int>(out.size()), T, x.ms(x.proj_us), x.ms(x.pred_us),
             x.ms(x.joint_us), x.ms(x.conf_us), x.ms(x.proj_us + x.pred_us + x.joint_us + x.conf_us));
  if (x.iterations >= cap) {
    engine_log(3, "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
               static_cast<int>(cap));
    return SONARO_ERR_BACKEND;
  }
  return 0;
}

}  // namespace sonaro::parakeet
