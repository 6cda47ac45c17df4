/*
 * Works on plain arrays: a row of logits goes in and a token, a score or a masked row comes out,
 * while a window's finished token ids are turned into segments, a ratio or text. The timestamp
 * rules write -inf into the row, and choosing and scoring leave non-finite entries out of their
 * sums, so the rules must run first on the same row. No state is kept between calls; the random
 * generator and the vector of weights belong to the caller.
 */
#include "arch/whisper/decode_rules.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace sonaro::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

bool finite(float v) { return std::isfinite(v); }

// max over finite entries, false when there is none.
bool finite_max(const float *x, int64_t n, double &m) {
  // m stays untouched when nothing is finite, so callers must test the result before using it.
  bool any = false;
  for (int64_t i = 0; i < n; ++i) {
    if (!finite(x[i])) continue;
    if (!any || x[i] > m) m = x[i];
    any = true;
  }
  return any;
}

double log_sum_exp(const float *x, int64_t n, double m) {
  // m is the maximum of the row, so the largest term is exp(0) = 1 and large logits cannot
  // overflow the sum; adding m after the log undoes the shift.
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i)
    if (finite(x[i])) s += std::exp(static_cast<double>(x[i]) - m);
  return s > 0.0 ? std::log(s) + m : -std::numeric_limits<double>::infinity();
}

}  // namespace

Choice greedy_token(const float *logits, int64_t n) {
  Choice c;
  if (n < 1) {
    c.logprob = -std::numeric_limits<double>::infinity();
    return c;
  }
  int64_t best = 0;
  for (int64_t i = 1; i < n; ++i)
    if (logits[i] > logits[best]) best = i;
  c.id = static_cast<int32_t>(best);
  double m = 0.0;
  if (!finite_max(logits, n, m)) {
    c.logprob = -std::numeric_limits<double>::infinity();
    return c;
  }
  c.logprob = static_cast<double>(logits[best]) - log_sum_exp(logits, n, m);
  return c;
}

int32_t sample_token(const float *logits, int64_t n, float T, std::mt19937 &gen, std::vector<double> &p) {
  double m = 0.0;
  if (n < 1 || !finite_max(logits, n, m)) return 0;
  p.assign(static_cast<size_t>(n), 0.0);
  double S = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    if (!finite(logits[i])) continue;
    // Subtracting the maximum first gives the top entry the weight 1 for T > 0, however large the
    // logits are.
    p[static_cast<size_t>(i)] = std::exp((static_cast<double>(logits[i]) - m) / static_cast<double>(T));
    S += p[static_cast<size_t>(i)];
  }
  // The negated test also catches a NaN sum: with T = 0 the top entry becomes 0 / 0, and the draw
  // turns into the greedy choice.
  if (!(S > 0.0)) return greedy_token(logits, n).id;
  // The first output supplies the low 32 bits and the second the high 32, so their order decides
  // which token a given seed draws.
  const uint64_t a = gen(), b = gen();
  double u = (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) * std::ldexp(1.0, -64);
  // A 64-bit value close to 2^64 rounds up to it as a double, which would make u exactly 1.
  if (u >= 1.0) u = std::nextafter(1.0, 0.0);
  u *= S;
  double run = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    run += p[static_cast<size_t>(i)];
    // Strictly greater, so an entry of weight 0, such as a masked token, is passed over even when
    // u is 0.
    if (run > u) return static_cast<int32_t>(i);
  }
  return static_cast<int32_t>(n - 1);
}

double token_logprob(const float *logits, int64_t n, int64_t index, float T) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  double m = 0.0;
  if (index < 0 || index >= n || !finite_max(logits, n, m)) return kNone;
  const double scale = T > 0.0f ? static_cast<double>(T) : 1.0;
  m *= scale;  // the scale is positive: the maximum of the scaled row
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i)
    if (finite(logits[i])) sum += std::exp(scale * static_cast<double>(logits[i]) - m);
  if (!(sum > 0.0)) return kNone;
  const double lse = std::log(sum) + m;
  if (!std::isfinite(lse)) return kNone;
  return scale * static_cast<double>(logits[index]) - lse;
}

void apply_timestamp_rules(float *x, const std::vector<int32_t> &sampled, bool on, const TimestampLayout &L,
                           int32_t max_initial) {
  if (!on) return;
  // The clamp keeps x + tb and V - tb inside the row whatever timestamp_begin holds.
  const int64_t V = L.n_vocab, tb = std::clamp<int64_t>(L.timestamp_begin, 0, V);
  auto mask = [&](int64_t from, int64_t to) {
    for (int64_t i = std::max<int64_t>(from, 0); i < std::min<int64_t>(to, V); ++i) x[i] = kNegInf;
  };
  auto is_ts = [&](int32_t id) { return id >= tb && id < V; };
  if (L.no_timestamps >= 0 && L.no_timestamps < V) x[L.no_timestamps] = kNegInf;
  if (sampled.empty()) {
    mask(0, tb);
    if (max_initial >= 0) mask(tb + static_cast<int64_t>(max_initial) + 1, V);
  } else {
    const size_t n = sampled.size();
    const bool last_ts = is_ts(sampled[n - 1]);
    // A lone first timestamp counts as following another one, so the opening timestamp of a window
    // cannot be followed directly by a second.
    const bool penult_ts = n < 2 || is_ts(sampled[n - 2]);
    if (last_ts) {
      if (penult_ts) mask(tb, V);
      else mask(0, std::min<int64_t>(L.eot, V));
    }
    int32_t last_seen = -1;
    for (size_t i = n; i-- > 0;)
      if (is_ts(sampled[i])) {
        last_seen = sampled[i];
        break;
      }
    if (last_seen >= 0) {
      const bool keep_last = last_ts && !penult_ts;
      // After text and a timestamp, the same timestamp may come again to open the next segment;
      // otherwise only later ones stay. With tb = 100, the tokens 100, 5, 110 mask 100 to 109 and
      // keep 110.
      mask(tb, keep_last ? last_seen : last_seen + 1);
    }
  }
  double m = 0.0;
  double mass = -std::numeric_limits<double>::infinity();
  // Both sides are raw logits under the same soft-max denominator, so comparing them compares
  // probabilities. Two timestamps at 1.0 have a mass of 1 + ln 2, about 1.69, and beat a best text
  // logit of 1.5 that neither beats alone.
  if (finite_max(x + tb, V - tb, m)) mass = log_sum_exp(x + tb, V - tb, m);
  double text_max = -std::numeric_limits<double>::infinity();
  for (int64_t i = 0; i < tb; ++i)
    if (x[i] > text_max) text_max = x[i];
  if (mass > text_max) mask(0, tb);
}

float compression_ratio(const std::vector<int32_t> &ids, int32_t n_vocab) {
  if (ids.empty()) return 0.0f;
  // Bytes per id: 51865 entries give a log2 of about 15.7, hence 1 + 1 = 2 bytes, while 65536
  // gives exactly 16 and hence 3.
  const int w = n_vocab <= 1 ? 1 : static_cast<int>(std::floor(std::log2(static_cast<double>(n_vocab)) / 8.0)) + 1;
  std::vector<unsigned char> raw;
  raw.reserve(ids.size() * static_cast<size_t>(w));
  for (int32_t id : ids) {
    const auto u = static_cast<uint32_t>(id);
    for (int b = 0; b < w; ++b) raw.push_back(static_cast<unsigned char>((u >> (8 * b)) & 0xFF));
  }
  uLongf out_len = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> out(out_len);
  if (compress2(out.data(), &out_len, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
      out_len == 0)
    return 0.0f;
  return static_cast<float>(raw.size()) / static_cast<float>(out_len);
}

std::string trim_blanks(const std::string &s) {
  const char *blanks = " \t\r\n";
  const size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(blanks);
  return s.substr(a, b - a + 1);
}

SplitResult split_segments(const std::vector<int32_t> &T, const Tokenizer &tok, int64_t O, int32_t L, bool on,
                           int32_t tb, int32_t te, int32_t eot) {
  SplitResult r;
  r.advance = L;
  const size_t n = T.size();
  if (n == 0) return r;
  auto is_ts = [&](size_t i) { return T[i] >= tb && T[i] < te; };
  auto text_of = [&](size_t from, size_t to) {
    std::vector<int32_t> text;
    for (size_t i = from; i < to; ++i)
      if (T[i] >= 0 && T[i] < eot && !is_ts(i)) text.push_back(T[i]);
    return trim_blanks(tok.decode(text.data(), static_cast<int32_t>(text.size())));
  };
  std::vector<size_t> slices;
  // A cut falls between two adjacent timestamps, the first closing a segment and the second
  // opening the next.
  for (size_t i = 0; i + 1 < n; ++i)
    if (is_ts(i) && is_ts(i + 1)) slices.push_back(i + 1);
  const bool single_ending = n >= 2 && !is_ts(n - 2) && is_ts(n - 1);
  if (slices.empty()) {
    r.token_lists.push_back(T);
    if (on) {
      const std::string text = text_of(0, n);
      if (!text.empty()) {
        // A timestamp step is 20 ms or two frames, so L / 2 steps cover the whole window when no
        // end is found. tb is not accepted as an end, since the segment would have no length.
        int64_t w = L / 2;
        for (size_t i = n; i-- > 0;)
          if (is_ts(i) && T[i] != tb) {
            w = T[i] - tb;
            break;
          }
        r.segments.push_back({text, O, O + 20 * w});
      }
    }
    return r;
  }
  // With tb = 100, the ids 100, 5, 110, 110, 6 have their cut at 3, widened to 4 to take in both
  // halves of the last pair. The closing timestamp is then at s - 2 = 2, the segment runs from 0
  // to 200 ms after O, and the window advances 2 * 10 = 20 frames; the trailing 6 is in no slice.
  // With a single closing timestamp at the end, the last slice runs to n and the window advances
  // by L.
  if (single_ending) slices.push_back(n);
  else slices.back() += 1;
  size_t last = 0;
  for (size_t j = 0; j < slices.size(); ++j) {
    const size_t s = slices[j];
    const bool is_last = j + 1 == slices.size();
    const int64_t e = (!is_last || single_ending) ? static_cast<int64_t>(s) - 1 : static_cast<int64_t>(s) - 2;
    const bool used = last < s && is_ts(last) && static_cast<int64_t>(last) <= e && e < static_cast<int64_t>(n) &&
                      is_ts(static_cast<size_t>(e));
    if (used) {
      r.token_lists.emplace_back(T.begin() + static_cast<std::ptrdiff_t>(last),
                                 T.begin() + static_cast<std::ptrdiff_t>(std::min(s, n)));
      if (on) {
        const std::string text = text_of(last, std::min(s, n));
        if (!text.empty()) {
          const int64_t t0 = O + 20 * static_cast<int64_t>(T[last] - tb);
          int64_t t1 = O + 20 * static_cast<int64_t>(T[static_cast<size_t>(e)] - tb);
          // An end before the start is collapsed to a zero-length segment, so t1 is not below t0.
          if (T[static_cast<size_t>(e)] < T[last]) t1 = t0;
          r.segments.push_back({text, t0, t1});
        }
      }
    }
    last = s;
  }
  if (!single_ending) r.advance = last > 1 && last - 2 < n && is_ts(last - 2) ? 2 * (T[last - 2] - tb) : L;
  return r;
}

std::string timestamp_text(const std::vector<int32_t> &ids, const Tokenizer &tok, int32_t tb) {
  std::string out;
  std::vector<int32_t> pending;
  auto flush = [&]() {
    out += tok.decode(pending.data(), static_cast<int32_t>(pending.size()));
    pending.clear();
  };
  for (int32_t id : ids) {
    if (id < tb) {
      pending.push_back(id);
      continue;
    }
    flush();
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", (id - tb) * 0.02);
    out += buf;
  }
  flush();
  return out;
}

std::vector<float> temperature_schedule(float first, float increment) {
  std::vector<float> out{first};
  if (!(increment > 0.0f)) return out;
  float v = first;
  while (out.size() < 16) {
    const float next = v + increment;
    // The slack above 1 absorbs the rounding of repeated float additions: 0 with an increment of
    // 0.2 gives six values, the last about 1.0. The second test stops an increment too small to
    // change v.
    if (!(next <= 1.0001f) || next == v) break;
    out.push_back(next);
    v = next;
  }
  return out;
}

int32_t max_initial_index(float seconds, int32_t n_timestamps) {
  if (!std::isfinite(seconds) || seconds < 0.0f) return -1;
  const double k = std::floor(static_cast<double>(seconds) / 0.02);
  const double cap = std::max(0, n_timestamps - 1);
  // The minimum is taken in double, because a huge number of seconds would not fit the cast. With
  // 1.0 s, k is 50.
  return static_cast<int32_t>(std::min(k, cap));
}

}  // namespace sonaro::whisper
