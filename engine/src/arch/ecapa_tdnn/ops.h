#pragma once

// Fused CPU operations of the ecapa_tdnn graph. Each one replaces a chain of small
// element-wise nodes (and their thread barriers) with a single graph node that does
// the same float arithmetic in the same order; every one splits its work over the
// threads the backend gives it.

#include <cstdint>

#include "ggml.h"

namespace sonaro::ecapa_tdnn {

// One Res2Net sub-band step of a block: which band, its width and its convolution.
struct Res2Step {
  int32_t band = 0;      // 1..7
  int32_t width = 0;     // channels of one band
  int32_t kernel = 0;
  int32_t dilation = 0;
  int32_t pad = 0;       // (kernel - 1) * dilation / 2
};

// relu(y + bias) * scale + shift over {C, T}; without scale and shift, relu(y + bias).
ggml_tensor *op_unit(ggml_context *ctx, ggml_tensor *y, ggml_tensor *bias, ggml_tensor *scale, ggml_tensor *shift);
// relu(((y0 + y1) + y2) + bias) * scale + shift: the aggregation of the three blocks.
ggml_tensor *op_unit3(ggml_context *ctx, ggml_tensor *y0, ggml_tensor *y1, ggml_tensor *y2, ggml_tensor *bias,
                      ggml_tensor *scale, ggml_tensor *shift);
// The convolution input of a sub-band, {width * kernel, T}: for frame t and tap i the
// band's values at the reflected frame t - pad + i * dilation, plus (from band 2 on)
// the previous band's, which already holds that band's output. `bands` is {C, T}.
ggml_tensor *op_res2_gather(ggml_context *ctx, ggml_tensor *bands, const Res2Step *step);
// Writes relu(y + bias) * scale + shift into the step's band of `bands`, in place;
// returns `bands` after the write.
ggml_tensor *op_res2_store(ggml_context *ctx, ggml_tensor *bands, ggml_tensor *y, ggml_tensor *bias,
                           ggml_tensor *scale, ggml_tensor *shift, const Res2Step *step);
// Mean over time of {C, T}: {C}.
ggml_tensor *op_time_mean(ggml_context *ctx, ggml_tensor *x);
// r * sigmoid(z + bias) + x: squeeze-excitation and the block's residual. r, x {C, T}; z, bias {C}.
ggml_tensor *op_se_residual(ggml_context *ctx, ggml_tensor *r, ggml_tensor *z, ggml_tensor *bias, ggml_tensor *x);
// Mean and standard deviation over time of o {C, T}: {C, 2}; each variance is clamped
// to [*eps, FLT_MAX] before the root.
ggml_tensor *op_time_stats(ggml_context *ctx, ggml_tensor *o, const float *eps);
// tanh(relu(y + ((gm + gs) + bias)) * scale + shift): the pooling's attention input, {A, T}.
ggml_tensor *op_attention_input(ggml_context *ctx, ggml_tensor *y, ggml_tensor *gm, ggml_tensor *gs,
                                ggml_tensor *bias, ggml_tensor *scale, ggml_tensor *shift);
// Attentive statistics: per channel the softmax over time of e, K = sum a * (o - mean),
// Q = sum a * (o - mean)^2; the mean + K followed by sqrt(clamp(Q - K^2)), {2C}.
// `stats` is the output of op_time_stats.
ggml_tensor *op_attentive_pool(ggml_context *ctx, ggml_tensor *e, ggml_tensor *o, ggml_tensor *stats,
                               const float *eps);

}  // namespace sonaro::ecapa_tdnn
