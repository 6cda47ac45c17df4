#pragma once

// Host arithmetic of the decoders that run beside a ggml encoder: dot products,
// the first maximum of a row, one LSTM step, and weight tensors copied to floats.

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace sonaro {

// Sum of a[i] * b[i] over n values in float, in eight running sums.
float host_dot(const float *a, const float *b, int64_t n);

// out[r] = host_dot(rows[r], x, n) for `count` rows of n values, several rows at a
// time, with the same bits as one call per row.
void host_dot_rows(const float *const *rows, int64_t count, const float *x, int64_t n, float *out);

// out[r] = host_dot(row r of m, x, n) for the rows x n row-major matrix m, with the
// same bits as row-by-row calls.
void host_matvec(const float *m, const float *x, int64_t rows, int64_t n, float *out);

// out[f * out_stride + r] = host_dot(row r of m, xs[f], n) for `count` vectors xs and
// the rows x n row-major matrix m: each row is read once for several vectors, and every
// result has the bits of its own host_dot.
void host_matvecs(const float *m, int64_t rows, int64_t n, const float *const *xs, int64_t count, float *out,
                  int64_t out_stride);

// The index of the first largest value (a later value must be strictly greater); 0
// when n < 2.
int32_t first_max(const float *v, int64_t n);

// One LSTM step of width H: gates g = Wx x + Wh h + bias in the rows input, forget,
// cell, output (4H rows of H values each); c_out = sig(f) c + sig(i) tanh(cell),
// h_out = sig(o) tanh(c_out). `gates` is scratch of 4H floats. The outputs may not
// alias the inputs.
void lstm_cell(const float *x, const float *h, const float *c, const float *wx, const float *wh, const float *bias,
               int H, float *h_out, float *c_out, float *gates);

// lstm_cell with the input term given: x_gates[r] = host_dot(row r of wx, x, H), as
// lstm_cell computes it (a decoder may keep it per input token). x_gates may be
// `gates` itself.
void lstm_cell_from_input(const float *x_gates, const float *h, const float *c, const float *wh, const float *bias,
                          int H, float *h_out, float *c_out, float *gates);

// The units [u0, u1) of lstm_cell_from_input (the same bits): the four gate rows of
// each unit, then its cell and output. Workers may each take a range of units.
void lstm_units_from_input(const float *x_gates, const float *h, const float *c, const float *wh, const float *bias,
                           int H, int u0, int u1, float *h_out, float *c_out);

// The tensor's elements in memory order as floats (F32 read as is, other types
// through ggml's to-float routine): false and `out` emptied after a level-3 message
// naming `owner` for a null tensor or a type without such a routine.
bool tensor_to_f32(const ggml_tensor *t, std::vector<float> &out, const char *owner);

}  // namespace sonaro
