#pragma once

// The host side of silero_vad scoring: the LSTM recurrence and the head, one frame at
// a time, with a single-precision exponential behind the sigmoid and tanh.

#include <cstdint>

namespace sonaro::silero_vad {

float fast_exp(float x);
float fast_sigmoid(float x);
float fast_tanh(float x);

// One frame: g = gates_in + W_hh^T h over tiles of 32 gate values (whh_t: H rows of 4H),
// then the cell update of h and c (H each) and the head on the rectified h. `g` is
// scratch of 4H floats. Returns the speech probability.
float decode_frame(const float *gates_in, const float *whh_t, const float *head_w, float head_b, int32_t hidden,
                   float *h, float *c, float *g);

}  // namespace sonaro::silero_vad
