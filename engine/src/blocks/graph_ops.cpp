/*
 * Appends ggml nodes for convolutions, norms, padding and row joining to a caller's context; the
 * arithmetic runs later, when the finished graph is computed. The convolutions take one route:
 * check stride, dilation and padding, derive the output extents with conv_out_size, compare
 * shapes, and only then add nodes, either im2col with a matrix product or ggml's direct depthwise
 * operation. A misfit in a convolution is logged and comes back as null, so callers must test a
 * result before building on it. Two functions touch values themselves: transpose_columns, when it
 * is called, and widen_rows_fn, which ggml's workers run during compute.
 */
#include "blocks/graph_ops.h"

#include <algorithm>

#include <cstring>
#include <initializer_list>

#include "blocks/support.h"

namespace sonaro {

using blocks::engine_log;

namespace graph_detail {

// The weight goes first because ggml pairs dim 0 of both operands: w [in, out] times x [in, n]
// gives [out, n]. The precision request is made on the product node, not on the weight.
ggml_tensor* matmul(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return y;
}

// Without a bias x itself comes back and no node is added, so the result may be the very tensor
// that was passed in.
ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  return bias ? ggml_add(ctx, x, bias) : x;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return add_bias(ctx, matmul(ctx, w, x), b);
}

// The values are written when the graph runs; until then there is nothing to read in the tensor.
ggml_tensor* filled(ggml_context* ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
  return ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3), value);
}

// A dilated kernel spans dilation * (kernel - 1) + 1 inputs. For in = 100, kernel = 3, stride = 2,
// pad = 1, dilation = 1 the result is (100 + 2 - 2 - 1) / 2 + 1 = 49 + 1 = 50. A stride below 1
// yields 0 before it can divide.
int64_t conv_out_size(int64_t in, int64_t kernel, int stride, int pad, int dilation) {
  if (stride < 1) return 0;
  return (in + 2 * int64_t(pad) - int64_t(dilation) * (kernel - 1) - 1) / stride + 1;
}

int64_t count(const ggml_tensor* t) { return t ? ggml_nelements(t) : -1; }

bool is_matrix(const ggml_tensor* t, int64_t in, int64_t out) {
  return t && t->ne[0] == in && t->ne[1] == out && t->ne[2] == 1 && t->ne[3] == 1;
}

// Only the total counts, not the shape: [n] and [1, n] both pass.
bool has_elements(const ggml_tensor* t, int64_t n, bool required) { return t ? ggml_nelements(t) == n : !required; }

}  // namespace graph_detail

using namespace graph_detail;

namespace {

// Contiguity matters because the convolutions reshape the kernel, and ggml asserts when a reshaped
// tensor has gaps or permuted strides.
bool conv_type_ok(const ggml_tensor* kernel) {
  return (kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16) && ggml_is_contiguous(kernel);
}

// Runs before conv_out_size in each convolution, so that the stride is a usable divisor by then.
// One-dimensional callers pass stride 1, dilation 1 and padding 0 for the second axis, which
// satisfy the test.
bool conv_params_ok(const char* what, int s0, int s1, int d0, int d1, int p0, int p1) {
  if (s0 < 1 || s1 < 1 || d0 < 1 || d1 < 1 || p0 < 0 || p1 < 0) {
    engine_log(3, "%s: bad stride/dilation/padding (s=%d,%d d=%d,%d p=%d,%d)", what, s0, s1, d0, d1, p0, p1);
    return false;
  }
  return true;
}

}  // namespace

// Adding 15 before the integer division rounds up: 17 becomes 32 / 16 * 16 = 32, 16 becomes 31 /
// 16 * 16 = 16, and 0 stays 0.
int64_t whole_blocks(int64_t n) { return (n + 15) / 16 * 16; }

// The output index uses the absolute column c, so `out` is the start of the whole result, not of
// this call's share, and calls with disjoint column ranges write disjoint parts of it. With n = 40
// the rows are taken as 0-15, 16-31 and 32-39.
void transpose_columns(const char* base, size_t row_bytes, int64_t n, int64_t c0, int64_t c1, float* out) {
  constexpr int64_t kBlock = 16;
  for (int64_t k0 = 0; k0 < n; k0 += kBlock) {
    const int64_t k1 = std::min(n, k0 + kBlock);
    for (int64_t c = c0; c < c1; ++c)
      for (int64_t k = k0; k < k1; ++k) out[c * n + k] = reinterpret_cast<const float*>(base + k * row_bytes)[c];
  }
}

// An extent of 100 gets 112 - 100 = 12 zeros at its end. The result can be longer than t along the
// axis, so later reshapes must use its ne rather than t's.
ggml_tensor* pad_to_blocks(ggml_context* ctx, ggml_tensor* t, int axis) {
  const int64_t extra = whole_blocks(t->ne[axis]) - t->ne[axis];
  if (extra == 0 || t->type != GGML_TYPE_F32) return t;
  int p[4] = {0, 0, 0, 0};
  p[axis] = int(extra);
  return ggml_pad(ctx, t, p[0], p[1], p[2], p[3]);
}

ggml_tensor* place_rows(ggml_context* ctx, ggml_tensor* all, ggml_tensor* part, int64_t at, int64_t total) {
  // A first part starts at row 0 whatever `at` says, so `at` must be 0 here for the result to have
  // `total` rows: 4 rows of 10 gain 6 rows of zeros.
  if (all == nullptr) return ggml_pad(ctx, part, 0, int(total - at - part->ne[1]), 0, 0);
  // The offset is in bytes, `at` rows of nb[1] each. The returned node has to be passed on as the
  // next `all`: depending on it is what makes the graph carry out this write.
  return ggml_set_inplace(ctx, all, part, all->nb[1], all->nb[2], all->nb[3], size_t(at) * all->nb[1]);
}

namespace {

// dst [width, ne1, ne2, ne3]: each row of src (values contiguous, rows at any strides)
// copied and followed by zeros; the rows shared out between the workers.
void widen_rows_fn(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* src = dst->src[0];
  const int64_t n = src->ne[0], width = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
  // Rounding the share up covers all rows: 10 rows for 4 workers give 3 each, so the ranges are
  // 0-3, 3-6, 6-9 and 9-10, the end excluded. The min calls leave surplus workers an empty range.
  const int64_t rows = ne1 * ne2 * dst->ne[3], per = (rows + nth - 1) / nth;
  const int64_t first = std::min(rows, per * ith), last = std::min(rows, first + per);
  for (int64_t r = first; r < last; ++r) {
    // The flat row number is split into three indices because src may have its rows at permuted
    // strides, while dst is contiguous and needs only r * width. With ne1 = 4 and ne2 = 3, row 17
    // is i1 = 1, i2 = 1, i3 = 1.
    const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
    const char* from = static_cast<const char*>(src->data) + i1 * src->nb[1] + i2 * src->nb[2] + i3 * src->nb[3];
    float* to = static_cast<float*>(dst->data) + r * width;
    std::memcpy(to, from, static_cast<size_t>(n) * sizeof(float));
    std::memset(to + n, 0, static_cast<size_t>(width - n) * sizeof(float));
  }
}

}  // namespace

ggml_tensor* widen_rows(ggml_context* ctx, ggml_tensor* t, int64_t width) {
  // widen_rows_fn relies on these conditions: it copies each row with one memcpy of floats and
  // then zeroes width - n values, a count that must not be negative.
  if (t->type != GGML_TYPE_F32 || t->nb[0] != sizeof(float) || width < t->ne[0]) return nullptr;
  if (width == t->ne[0]) return ggml_cont(ctx, t);
  ggml_tensor* args[] = {t};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, width, t->ne[1], t->ne[2], t->ne[3], args, 1, widen_rows_fn,
                        GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* name_tensor(ggml_tensor* t, const char* name) {
  if (t && name) ggml_set_name(t, name);
  return t;
}

bool graph_detail::norm_params_fit(const ggml_tensor* x, const ggml_tensor* weight, const ggml_tensor* bias, const char* what) {
  for (const ggml_tensor* t : {weight, bias}) {
    // Both tests together force the shape [D, 1, 1, 1]: a [1, D] tensor has the right count but
    // the wrong dim 0, and ggml would broadcast it along the wrong axis or assert.
    if (t && (t->ne[0] != x->ne[0] || ggml_nelements(t) != x->ne[0])) {
      engine_log(3, "%s: weight of %lld values for rows of %lld", what, (long long)ggml_nelements(t),
                 (long long)x->ne[0]);
      return false;
    }
  }
  return true;
}

// The input flag tells ggml's allocator that the data is written from outside before the graph
// runs.
ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1, int64_t ne2,
                         int64_t ne3) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// ggml_norm brings each row along dim 0 to zero mean and unit variance; weight and bias, both
// optional, are then broadcast over the remaining dims.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  if (!ctx || !x || !norm_params_fit(x, weight, bias, "layer_norm")) return nullptr;
  ggml_tensor* y = ggml_norm(ctx, x, 1e-5f);
  if (weight) y = ggml_mul(ctx, y, weight);
  return add_bias(ctx, y, bias);
}

namespace {

// The im2col columns [K * C_in, L_out, B] of a 1-D convolution in the kernel's type,
// or null (logged under `what`) when the kernel does not fit the input.
ggml_tensor* conv1d_columns(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                            int dilation, const char* what) {
  // A null argument gives null without a log line; the failures below do log.
  if (!ctx || !kernel || !input) return nullptr;
  if (!conv_params_ok(what, stride, 1, dilation, 1, padding, 0)) return nullptr;
  if (!conv_type_ok(kernel) || kernel->ne[3] != 1 || input->ne[1] != kernel->ne[1] || input->ne[3] != 1) {
    engine_log(3, "%s: kernel [%lld, %lld, %lld] (type %d) does not fit input [%lld, %lld, %lld]", what,
        (long long)kernel->ne[0], (long long)kernel->ne[1], (long long)kernel->ne[2], int(kernel->type),
        (long long)input->ne[0], (long long)input->ne[1], (long long)input->ne[2]);
    return nullptr;
  }
  const int64_t out_len = conv_out_size(input->ne[0], kernel->ne[0], stride, padding, dilation);
  if (out_len < 1) {
    engine_log(3, "%s: input of %lld frames is too short for kernel width %lld", what, (long long)input->ne[0],
        (long long)kernel->ne[0]);
    return nullptr;
  }
  // Each column holds K * C_in values, one window over all input channels, so its dot product with
  // one flattened filter is one output value.
  return ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, kernel->type);
}

}  // namespace

// The columns are the first operand, which makes the output frames dim 0 and saves a transpose. A
// batch is flattened into the frames: with K = 3, C_in = 80, C_out = 512, L_out = 100 and B = 2,
// columns [240, 200] times kernel [240, 512] give [200, 512].
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                           int stride, int padding, int dilation) {
  ggml_tensor* cols = conv1d_columns(ctx, kernel, input, stride, padding, dilation, "conv1d_im2col");
  if (!cols) return nullptr;
  const int64_t out_len = cols->ne[1], batch = input->ne[2];
  const int64_t k_in = kernel->ne[0] * kernel->ne[1];
  const int64_t c_out = kernel->ne[2];
  ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, k_in, c_out);
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, k_in, out_len * batch), k2);  // [L_out*B, C_out]
  if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  if (batch == 1) return ggml_reshape_3d(ctx, y, out_len, c_out, 1);
  // Frames of one sequence lie together, so [200, 512] splits into [100, 2, 512]; the permute
  // swaps batch and channels to [100, 512, 2], and the cont puts the values in that order in
  // memory.
  y = ggml_reshape_3d(ctx, y, out_len, batch, c_out);
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
}

ggml_tensor* conv1d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                                   int padding, int dilation) {
  // More than one sequence would leave the columns with a batch dim that the two-dimensional
  // reshape below cannot hold. A null input skips this test and is caught in conv1d_columns.
  if (input && input->ne[2] != 1) {
    engine_log(3, "conv1d_channels_first: one sequence expected, got %lld", (long long)input->ne[2]);
    return nullptr;
  }
  ggml_tensor* cols = conv1d_columns(ctx, kernel, input, stride, padding, dilation, "conv1d_channels_first");
  if (!cols) return nullptr;
  const int64_t k_in = kernel->ne[0] * kernel->ne[1];
  // The operands are swapped against conv1d_im2col: with the kernel first, its C_out filters
  // become dim 0 of the result and the frames dim 1.
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, k_in, kernel->ne[2]),
                                ggml_reshape_2d(ctx, cols, k_in, cols->ne[1]));  // [C_out, L_out]
  if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return y;
}

ggml_tensor* conv2d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                           int s0, int s1, int p0, int p1, int d0, int d1) {
  if (!ctx || !kernel || !input) return nullptr;
  const char* what = "conv2d_im2col";
  if (!conv_params_ok(what, s0, s1, d0, d1, p0, p1)) return nullptr;
  const int64_t ow = conv_out_size(input->ne[0], kernel->ne[0], s0, p0, d0);
  const int64_t oh = conv_out_size(input->ne[1], kernel->ne[1], s1, p1, d1);
  if (input->ne[2] != kernel->ne[2] || ow < 1 || oh < 1) {
    engine_log(3, "%s: kernel [%lld, %lld, %lld, %lld] does not fit input [%lld, %lld, %lld, %lld]", what,
        (long long)kernel->ne[0], (long long)kernel->ne[1], (long long)kernel->ne[2], (long long)kernel->ne[3],
        (long long)input->ne[0], (long long)input->ne[1], (long long)input->ne[2], (long long)input->ne[3]);
    return nullptr;
  }
  const int64_t n = input->ne[3];
  const int64_t k_in = kernel->ne[0] * kernel->ne[1] * kernel->ne[2];
  const int64_t c_out = kernel->ne[3];
  // Kernel [3, 3, 64, 128] on input [80, 100, 64, 1] with stride 2 and padding 1 gives ow = 40 and
  // oh = 50, so the columns are [576, 2000] and the product is [128, 2000].
  ggml_tensor* cols = ggml_im2col(ctx, kernel, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
  ggml_tensor* y = matmul(ctx, ggml_reshape_2d(ctx, kernel, k_in, c_out),
                          ggml_reshape_2d(ctx, cols, k_in, ow * oh * n));  // [C_out, OW*OH*N]
  y = ggml_reshape_4d(ctx, y, c_out, ow, oh, n);
  // ggml_permute takes the place each source axis moves to: channels to 2, width to 0, height to
  // 1, giving [W_out, H_out, C_out, N].
  return ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3));
}

ggml_tensor* depthwise_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                              int stride, int padding, int dilation) {
  if (!ctx || !kernel || !input) return nullptr;
  const char* what = "depthwise_conv1d";
  if (!conv_params_ok(what, stride, 1, dilation, 1, padding, 0)) return nullptr;
  const int64_t channels = input->ne[1];
  const int64_t out_len = conv_out_size(input->ne[0], kernel->ne[0], stride, padding, dilation);
  // Testing the product of ne[2] and ne[3] lets the kernel be [K, 1, C] or [K, 1, 1, C]; both hold
  // the same values in the same order.
  if (!conv_type_ok(kernel) || kernel->ne[1] != 1 || kernel->ne[2] * kernel->ne[3] != channels ||
      input->ne[3] != 1 || out_len < 1) {
    engine_log(3, "%s: kernel [%lld, %lld, %lld] (type %d) does not fit input [%lld, %lld, %lld]", what,
        (long long)kernel->ne[0], (long long)kernel->ne[1], (long long)kernel->ne[2], int(kernel->type),
        (long long)input->ne[0], (long long)input->ne[1], (long long)input->ne[2]);
    return nullptr;
  }
  const int64_t batch = input->ne[2];
  const int64_t width = kernel->ne[0];
  ggml_tensor* x = ggml_is_contiguous(input) ? input : ggml_cont(ctx, input);
  // For one sequence, dim 2 carries the channels in place of a batch, so each channel meets only
  // its own filter: columns [K, L_out, C] and kernel [K, 1, C] multiply slice by slice. That
  // leaves no dim for a batch, hence the other route below.
  if (batch < 2) {
    ggml_tensor* k3 = ggml_reshape_3d(ctx, kernel, width, 1, channels);
    ggml_tensor* x4 = ggml_reshape_4d(ctx, x, x->ne[0], 1, channels, 1);
    ggml_tensor* cols = ggml_im2col(ctx, k3, x4, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    ggml_tensor* y = ggml_mul_mat(ctx, cols, k3);  // [L_out, 1, C]
    if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return ggml_reshape_3d(ctx, y, out_len, channels, 1);
  }
  // Several sequences go through the two-dimensional direct operation as images of height 1;
  // stride 1, padding 0 and dilation 1 on that axis keep the height at 1, so the final reshape
  // fits.
  ggml_tensor* k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
  k = ggml_reshape_4d(ctx, k, width, 1, 1, channels);
  ggml_tensor* x4 = ggml_reshape_4d(ctx, x, x->ne[0], 1, channels, batch);
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, k, x4, stride, 1, padding, 0, dilation, 1);
  return ggml_reshape_3d(ctx, y, out_len, channels, batch);
}

ggml_tensor* depthwise_conv2d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                                     int s0, int s1, int p0, int p1, int d0, int d1) {
  if (!ctx || !kernel || !input) return nullptr;
  const char* what = "depthwise_conv2d_im2col";
  if (!conv_params_ok(what, s0, s1, d0, d1, p0, p1)) return nullptr;
  const int64_t ow = conv_out_size(input->ne[0], kernel->ne[0], s0, p0, d0);
  const int64_t oh = conv_out_size(input->ne[1], kernel->ne[1], s1, p1, d1);
  if (!conv_type_ok(kernel) || kernel->ne[2] * kernel->ne[3] != input->ne[2] || ow < 1 || oh < 1) {
    engine_log(3, "%s: kernel [%lld, %lld, %lld, %lld] does not fit input [%lld, %lld, %lld, %lld]", what,
        (long long)kernel->ne[0], (long long)kernel->ne[1], (long long)kernel->ne[2], (long long)kernel->ne[3],
        (long long)input->ne[0], (long long)input->ne[1], (long long)input->ne[2], (long long)input->ne[3]);
    return nullptr;
  }
  const int64_t c = input->ne[2], n = input->ne[3];
  ggml_tensor* x = ggml_is_contiguous(input) ? input : ggml_cont(ctx, input);
  ggml_tensor* k = ggml_reshape_4d(ctx, kernel, kernel->ne[0], kernel->ne[1], 1, c);
  // Each channel of each image becomes a one-channel image of its own, so im2col does not mix
  // channels. With C = 64 and N = 2 there are 128 planes.
  ggml_tensor* planes = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, c * n);
  ggml_tensor* cols = ggml_im2col(ctx, k, planes, s0, s1, p0, p1, d0, d1, true, kernel->type);  // [KW*KH, OW, OH, C*N]
  cols = ggml_reshape_4d(ctx, cols, cols->ne[0], ow * oh, c, n);
  ggml_tensor* k2 = ggml_reshape_4d(ctx, k, kernel->ne[0] * kernel->ne[1], 1, c, 1);
  // The kernel has to be the first operand: ggml repeats only that one over dim 3, so a single set
  // of C filters serves all N images.
  ggml_tensor* y = ggml_mul_mat(ctx, k2, cols);  // [1, OW*OH, C, N]
  if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return ggml_reshape_4d(ctx, y, ow, oh, c, n);
}

ggml_tensor* depthwise_conv_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                                   int s0, int s1, int p0, int p1, int d0, int d1) {
  if (!ctx || !kernel || !input) return nullptr;
  const char* what = "depthwise_conv_direct";
  if (!conv_params_ok(what, s0, s1, d0, d1, p0, p1)) return nullptr;
  const int64_t ow = conv_out_size(input->ne[0], kernel->ne[0], s0, p0, d0);
  const int64_t oh = conv_out_size(input->ne[1], kernel->ne[1], s1, p1, d1);
  if (kernel->ne[2] != 1 || kernel->ne[3] != input->ne[2] || input->type != GGML_TYPE_F32 || ow < 1 || oh < 1 ||
      !(kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16 || kernel->type == GGML_TYPE_BF16)) {
    engine_log(3, "%s: kernel [%lld, %lld, %lld, %lld] does not fit input [%lld, %lld, %lld, %lld]", what,
        (long long)kernel->ne[0], (long long)kernel->ne[1], (long long)kernel->ne[2], (long long)kernel->ne[3],
        (long long)input->ne[0], (long long)input->ne[1], (long long)input->ne[2], (long long)input->ne[3]);
    return nullptr;
  }
  // A BF16 kernel can be accepted here, unlike where conv_type_ok decides, because the cast brings
  // it to F32 before the convolution sees it.
  ggml_tensor* k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
  return ggml_conv_2d_dw_direct(ctx, k, input, s0, s1, p0, p1, d0, d1);
}

ggml_tensor* depthwise_conv2d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                                             int s0, int s1, int p0, int p1, ggml_tensor** laid_out) {
  if (!ctx || !kernel || !input) return nullptr;
  const char* what = "depthwise_conv2d_channels_first";
  if (!conv_params_ok(what, s0, s1, 1, 1, p0, p1)) return nullptr;
  const int64_t c = input->ne[0], w = input->ne[1], h = input->ne[2], n = input->ne[3];
  const int64_t kw = kernel->ne[0], kh = kernel->ne[1];
  const int64_t ow = conv_out_size(w, kw, s0, p0, 1), oh = conv_out_size(h, kh, s1, p1, 1);
  // The input must be contiguous because the channels-innermost layout is expressed below through
  // permuted strides alone, without a copy.
  if (!conv_type_ok(kernel) || kernel->ne[2] * kernel->ne[3] != c || input->type != GGML_TYPE_F32 ||
      !ggml_is_contiguous(input) || ow < 1 || oh < 1) {
    engine_log(3, "%s: kernel [%lld, %lld, %lld, %lld] does not fit input [%lld, %lld, %lld, %lld]", what,
        (long long)kernel->ne[0], (long long)kernel->ne[1], (long long)kernel->ne[2], (long long)kernel->ne[3],
        (long long)c, (long long)w, (long long)h, (long long)n);
    return nullptr;
  }
  // With C = 1 or W = 1 two neighbouring axes have equal strides, so the strides no longer show
  // which axis is innermost. This route copies on the way in and out and leaves laid_out
  // untouched.
  if (c < 2 || w < 2) {
    // Too narrow for the channels-innermost form: through the plain layout.
    ggml_tensor* k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    ggml_tensor* planes = ggml_cont(ctx, ggml_permute(ctx, input, 2, 0, 1, 3));  // [W, H, C, N]
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, ggml_reshape_4d(ctx, k, kw, kh, 1, c), planes, s0, s1, p0, p1, 1, 1);
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 2, 0, 3));
  }
  // The kernel as [C, KW * KH] in memory, seen as [KW, KH, 1, C] with the channels innermost.
  ggml_tensor* k = laid_out != nullptr ? *laid_out : nullptr;
  // A tensor already in laid_out is used without being compared with this kernel, so the caller
  // must start each new kernel or context with null.
  if (k == nullptr) {
    k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    k = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, k, kw * kh, c)));
    // C moves to axis 3, the 1 to axis 2, KW to 0 and KH to 1. Only strides change, so the
    // channels stay adjacent in memory; a cont here would undo that.
    k = ggml_permute(ctx, ggml_reshape_4d(ctx, k, c, 1, kw, kh), 3, 2, 0, 1);
    if (laid_out != nullptr) *laid_out = k;
  }
  ggml_tensor* view = ggml_permute(ctx, input, 2, 0, 1, 3);  // [W, H, C, N], channels innermost
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, k, view, s0, s1, p0, p1, 1, 1);  // the same layout
  return ggml_permute(ctx, y, 1, 2, 0, 3);  // [C, W_out, H_out, N], contiguous
}

ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift,
                            ggml_cgraph* graph) {
  if (!ctx || !x) return nullptr;
  const int64_t d = x->ne[1];
  // count gives -1 for a null operand, so a logged -1 means that it was absent.
  if ((scale && count(scale) != d) || (shift && count(shift) != d)) {
    engine_log(3, "channel_affine: scale/shift of %lld/%lld values for %lld channels", (long long)count(scale),
        (long long)count(shift), (long long)d);
    return nullptr;
  }
  // The vector becomes [1, D, 1, 1], so that each value is repeated along dim 0 over its channel.
  // y is not put in the graph here, so both views come before the multiplication and the addition.
  auto per_channel = [&](ggml_tensor* v) {
    ggml_tensor* r = ggml_reshape_4d(ctx, v, 1, d, 1, 1);
    if (graph) ggml_build_forward_expand(graph, r);
    return r;
  };
  ggml_tensor* y = x;
  if (scale) y = ggml_mul(ctx, y, per_channel(scale));
  if (shift) y = ggml_add(ctx, y, per_channel(shift));
  return y;
}

// The force variable is read first and wins if both are set. With neither, a name containing
// "Vulkan", such as "Vulkan0", gives false, and a null name gives true.
bool use_direct_pointwise(const char* backend_name) {
  if (sonaro::env_flag("SONARO_CONV_DIRECT_PW")) return true;
  if (sonaro::env_flag("SONARO_CONV_NO_DIRECT_PW")) return false;
  return !(backend_name && std::strstr(backend_name, "Vulkan"));
}

// Force wins when both variables are on, and a null variable name skips its test.
bool env_switch(const char* force_var, const char* disable_var, bool default_value) {
  if (force_var && sonaro::env_flag(force_var)) return true;
  if (disable_var && sonaro::env_flag(disable_var)) return false;
  return default_value;
}

}  // namespace sonaro
