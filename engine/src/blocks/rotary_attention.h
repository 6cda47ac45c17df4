#pragma once

// Pieces of the rotary-position conformer encoders: the rotation of head-split
// vectors and full multi-head self-attention over batched sequences.

#include <ggml.h>

namespace sonaro::rotary {

// x [d, T, B] viewed as n_heads heads of d / n_heads values, every head rotated in
// NeoX mode over all its values by positions [T] (I32) with frequency base `theta`
// (no context extension; n_ctx only informs ggml). Result [d, T, B].
ggml_tensor *rotate_heads(ggml_context *ctx, ggml_tensor *x, ggml_tensor *positions, int n_heads, float theta,
                          int n_ctx);

// Self-attention of queries, keys and values [d, T, B] (already projected) over
// n_heads heads with scale 1 / sqrt(head size): flash attention when `flash` and no
// mask, otherwise scores K^T Q plus the additive mask [T, 1, 1, B] (may be null),
// soft-max and the weighted values. Result [d, T, B] (heads joined), or null after a
// log line when the shapes do not fit.
ggml_tensor *self_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int n_heads,
                            ggml_tensor *pad_mask, bool flash);

}  // namespace sonaro::rotary
