#include "frontend/fft.h"

#include <cmath>
#include <utility>

namespace sonaro::fft {

bool is_power_of_two(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

void radix2(double *re, double *im, int n) {
  if (n < 2) return;
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * M_PI / len;
    const double rot_re = std::cos(angle);
    const double rot_im = std::sin(angle);
    const int half = len >> 1;
    for (int start = 0; start < n; start += len) {
      double w_re = 1.0, w_im = 0.0;
      double *a_re = re + start, *a_im = im + start;
      double *b_re = a_re + half, *b_im = a_im + half;
      for (int j = 0; j < half; ++j) {
        const double v_re = b_re[j] * w_re - b_im[j] * w_im;
        const double v_im = b_re[j] * w_im + b_im[j] * w_re;
        const double u_re = a_re[j], u_im = a_im[j];
        a_re[j] = u_re + v_re;
        a_im[j] = u_im + v_im;
        b_re[j] = u_re - v_re;
        b_im[j] = u_im - v_im;
        const double next_re = w_re * rot_re - w_im * rot_im;
        w_im = w_re * rot_im + w_im * rot_re;
        w_re = next_re;
      }
    }
  }
}

void mixed_radix(const float *x, size_t stride, int n, const float *cos_table,
                 const float *sin_table, int table_size, float *out, float *scratch) {
  if (n == 1) {
    out[0] = x[0];
    out[1] = 0.0f;
    return;
  }
  const size_t step = static_cast<size_t>(table_size / n);
  const size_t size = static_cast<size_t>(table_size);
  if (n % 2 != 0) {
    for (int k = 0; k < n; ++k) {
      float acc_re = 0.0f, acc_im = 0.0f;
      const size_t advance = static_cast<size_t>(k) * step % size;
      size_t index = 0;
      for (int j = 0; j < n; ++j) {
        const float v = x[static_cast<size_t>(j) * stride];
        acc_re += v * cos_table[index];
        acc_im -= v * sin_table[index];
        index += advance;
        if (index >= size) index -= size;
      }
      out[2 * k] = acc_re;
      out[2 * k + 1] = acc_im;
    }
    return;
  }
  const int half = n / 2;
  float *even = scratch;
  float *odd = scratch + n;
  float *deeper = scratch + 2 * static_cast<size_t>(n);
  mixed_radix(x, 2 * stride, half, cos_table, sin_table, table_size, even, deeper);
  mixed_radix(x + stride, 2 * stride, half, cos_table, sin_table, table_size, odd, deeper);
  for (int k = 0; k < half; ++k) {
    const size_t index = static_cast<size_t>(k) * step;
    const float w_re = cos_table[index];
    const float w_im = -sin_table[index];
    const float o_re = odd[2 * k], o_im = odd[2 * k + 1];
    const float t_re = w_re * o_re - w_im * o_im;
    const float t_im = w_re * o_im + w_im * o_re;
    out[2 * k] = even[2 * k] + t_re;
    out[2 * k + 1] = even[2 * k + 1] + t_im;
    out[2 * (k + half)] = even[2 * k] - t_re;
    out[2 * (k + half) + 1] = even[2 * k + 1] - t_im;
  }
}

}  // namespace sonaro::fft
