/*
 * Turns one frame's gate inputs into a speech probability while advancing the LSTM state that the
 * caller holds in h and c. decode_frame adds the recurrent product to the inputs, runs the gates
 * through the fast sigmoid and tanh, and scores the new h. Frames must be passed in stream order,
 * because a call starts from the state the previous one left.
 */
#include "arch/silero_vad/decoder/decoder.h"

#include <cmath>
#include <cstring>

namespace sonaro::silero_vad {

float fast_exp(float x) {
  x = std::fmin(std::fmax(x, -87.0f), 88.0f);
  const float n = std::nearbyint(x * 1.44269502f);
  // Subtracts n*ln 2 in two parts, 0.693359375 less 0.000212194442, to keep r accurate; x = 1
  // gives n = 1 and r near 0.307.
  const float r = std::fma(n, 0.000212194442f, std::fma(n, -0.693359375f, x));
  const float p =
      0.5f + r * (0.166666657f + r * (0.0416657962f + r * (0.00833345205f + r * (0.00139819994f + r * 0.000198756912f))));
  const float e = 1.0f + r + r * r * p;
  // 2^n from the exponent bits; n lies in [-126, 127] after the clamp.
  const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return e * scale;
}

float fast_sigmoid(float x) { return 1.0f / (1.0f + fast_exp(-x)); }

float fast_tanh(float x) {
  const float e = fast_exp(-2.0f * std::fabs(x));
  const float t = (1.0f - e) / (1.0f + e);
  return x < 0.0f ? -t : t;
}

float decode_frame(const float *gates_in, const float *whh_t, const float *head_w, float head_b, int32_t hidden,
                   float *h, float *c, float *g) {
  // Must be a multiple of 32, or the last tile runs past the buffers; load_hparams ensures it by
  // requiring hidden to be a multiple of 8.
  const int32_t n_gates = 4 * hidden;
  constexpr int32_t kTile = 32;
  for (int32_t g0 = 0; g0 < n_gates; g0 += kTile) {
    float acc[kTile];
    for (int32_t u = 0; u < kTile; ++u) acc[u] = gates_in[g0 + u];
    for (int32_t k = 0; k < hidden; ++k) {
      const float hk = h[k];
      const float *w = whh_t + static_cast<int64_t>(k) * n_gates + g0;
      for (int32_t u = 0; u < kTile; ++u) acc[u] += w[u] * hk;
    }
    for (int32_t u = 0; u < kTile; ++u) g[g0 + u] = acc[u];
  }
  float sum = head_b;
  for (int32_t j = 0; j < hidden; ++j) {
    const float i = fast_sigmoid(g[j]);
    const float f = fast_sigmoid(g[hidden + j]);
    const float z = fast_tanh(g[2 * hidden + j]);
    const float o = fast_sigmoid(g[3 * hidden + j]);
    c[j] = f * c[j] + i * z;
    h[j] = o * fast_tanh(c[j]);
    sum += std::fmax(h[j], 0.0f) * head_w[j];
  }
  return fast_sigmoid(sum);
}

}  // namespace sonaro::silero_vad
