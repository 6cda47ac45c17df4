// Shared graph operations of the encoder and decoder builders. Each appends ggml
// nodes to the caller's context and returns the result, or null (after a log line)
// when the shapes do not fit, so that a bad model never reaches a ggml assertion.
#pragma once

#include <ggml.h>

// Marks an F16 matrix so that the CPU products reading it (views included) compute in
// F32 arithmetic: the bits of the same matrix widened to F32 (our ggml CPU copy).
extern "C" void ggml_cpu_mark_f32_rows(struct ggml_tensor* t);
// Whether the matrix (or the matrix a view reads) carries that mark.
extern "C" bool ggml_cpu_f32_rows_marked(const struct ggml_tensor* t);

namespace sonaro {

// Names the tensor when it is not null; returns it.
ggml_tensor* name_tensor(ggml_tensor* t, const char* name);

// A named graph input of the given type and extents.
ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1 = 1,
                         int64_t ne2 = 1, int64_t ne3 = 1);

// ggml_norm(x, 1e-5) * weight (+ bias).
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// 1-D convolution of input [L, C_in, B] by kernel [K, C_in, C_out]: im2col in the
// kernel's type and one matrix product (F32 precision for F16 kernels).
// Result [L_out, C_out] for B = 1, [L_out, C_out, B] otherwise.
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                           int stride, int padding, int dilation);

// The same for one sequence with the result channels first, [C_out, L_out]: the
// product's rows are the kernel's output channels, so ggml's tiled product runs
// whatever the output length (with the frames as rows it falls back to one-row dot
// products unless their count is a multiple of 4).
ggml_tensor* conv1d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                                   int stride, int padding, int dilation);

// 2-D convolution of input [W, H, C_in, N] by kernel [KW, KH, C_in, C_out] through an
// F32 im2col and one matrix product. Result [W_out, H_out, C_out, N].
ggml_tensor* conv2d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                           int s0, int s1, int p0, int p1, int d0, int d1);

// Columns [c0, c1) of n F32 rows lying `row_bytes` apart from `base`, written
// transposed: out[c * n + k] = row k's value c. Rows go in blocks of 16 so that the
// reads stay near each other; a worker's columns are its own.
void transpose_columns(const char* base, size_t row_bytes, int64_t n, int64_t c0, int64_t c1, float* out);

// n rounded up to whole blocks of 16.
int64_t whole_blocks(int64_t n);

// `t` padded with zeros along `axis` to whole blocks of 16 (F32 only; other types and
// whole extents come back as is), so that the CPU's blocked F32 product takes it: it
// wants row counts and inner lengths of whole blocks and otherwise falls back to one
// dot product per element. Results that read only the first rows, or sums over padded
// zeros, keep their values.
ggml_tensor* pad_to_blocks(ggml_context* ctx, ggml_tensor* t, int axis);

// Joins parts along dim 1 into one tensor of `total` rows, written in place: the first
// part (all null) is extended with zeros to `total` rows, each later part is set at
// row `at`. A chain of ggml_concat would hold the joined rows twice at its end.
ggml_tensor* place_rows(ggml_context* ctx, ggml_tensor* all, ggml_tensor* part, int64_t at, int64_t total);

// t (F32, values of a row contiguous, rows at any strides, e.g. a permuted view) as a
// contiguous [width, ne1, ne2, ne3] whose rows are t's followed by zeros: one copy,
// row by row, where ggml_pad over a permuted view computes every element's source
// and a cont before it copies twice. A width equal to t's gives t made contiguous;
// null for another type or a narrower width.
ggml_tensor* widen_rows(ggml_context* ctx, ggml_tensor* t, int64_t width);

// Depthwise 1-D convolution of input [T, C, B] by kernel [K, 1, C].
ggml_tensor* depthwise_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                              int stride, int padding, int dilation);

// Depthwise 2-D convolution of input [W, H, C, N] by kernel [KW, KH, 1, C] through
// im2col in the kernel's type.
ggml_tensor* depthwise_conv2d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                                     int s0, int s1, int p0, int p1, int d0, int d1);

// ggml's direct depthwise 2-D convolution, the kernel widened to F32 first.
ggml_tensor* depthwise_conv_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                                   int s0, int s1, int p0, int p1, int d0, int d1);

// Depthwise 2-D convolution of input [C, W, H, N] (channels innermost) by kernel
// [KW, KH, 1, C] or [KW, KH, C], no dilation; the result [C, W_out, H_out, N] keeps
// the channels innermost, so that ggml's direct kernel reads them as vectors.
// With `laid_out`, the kernel's channels-innermost copy is made once and kept there
// for the next call on the same kernel in the same graph (a sliced input's slices).
ggml_tensor* depthwise_conv2d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input,
                                             int s0, int s1, int p0, int p1, ggml_tensor** laid_out = nullptr);

// x [T, D, ...] * scale + shift per channel (a folded batch norm). With a graph, the
// operands' views are placed in it at once, so that they do not come between the
// steps (which a backend may then compute as one run).
ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift,
                            ggml_cgraph* graph = nullptr);

// Whether pointwise convolutions run as plain matrix products on this backend.
bool use_direct_pointwise(const char* backend_name);

// True when the force variable is on; else the default unless the disable variable is on.
bool env_switch(const char* force_var, const char* disable_var, bool default_value);

namespace graph_detail {
// Whether a norm's weight and bias (either may be null) fit rows of x; logs when not.
bool norm_params_fit(const ggml_tensor* x, const ggml_tensor* weight, const ggml_tensor* bias, const char* what);
// Matrix product W * x, at F32 precision when W is F16.
ggml_tensor* matmul(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);
// x + bias when the bias is present.
ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias);
// Linear layer: matmul + bias.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// A tensor of the given extents filled with one value.
ggml_tensor* filled(ggml_context* ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
// Output extent of a convolution (may be zero or negative for a too-short input).
int64_t conv_out_size(int64_t in, int64_t kernel, int stride, int pad, int dilation);
// Number of elements of a vector-like tensor (null gives -1).
int64_t count(const ggml_tensor* t);
// A 2-D [in, out] tensor.
bool is_matrix(const ggml_tensor* t, int64_t in, int64_t out);
// n elements; a null tensor passes unless it is required.
bool has_elements(const ggml_tensor* t, int64_t n, bool required);
}  // namespace graph_detail

}  // namespace sonaro
