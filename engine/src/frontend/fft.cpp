#include "frontend/fft.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sonaro::fft {

bool is_power_of_two(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

Radix2Plan make_radix2_plan(int n) {
  Radix2Plan plan;
  plan.n = n;
  plan.reversed.resize(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0, j = 0; i < n; ++i) {
    plan.reversed[static_cast<size_t>(i)] = j;
    int bit = n >> 1;
    for (; bit > 0 && (j & bit); bit >>= 1) j ^= bit;
    j ^= bit;
  }
  for (int len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * M_PI / len;
    const double rot_re = std::cos(angle);
    const double rot_im = std::sin(angle);
    double w_re = 1.0, w_im = 0.0;
    for (int j = 0; j < len / 2; ++j) {
      plan.twiddle_re.push_back(w_re);
      plan.twiddle_im.push_back(w_im);
      const double next_re = w_re * rot_re - w_im * rot_im;
      w_im = w_re * rot_im + w_im * rot_re;
      w_re = next_re;
    }
  }
  return plan;
}

void radix2(double *re, double *im, const Radix2Plan &plan) {
  const int n = plan.n;
  if (n < 2) return;
  for (int i = 0; i < n; ++i) {
    const int j = plan.reversed[static_cast<size_t>(i)];
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  const double *tw_re = plan.twiddle_re.data();
  const double *tw_im = plan.twiddle_im.data();
  for (int len = 2; len <= n; len <<= 1) {
    const int half = len >> 1;
    for (int start = 0; start < n; start += len) {
      double *a_re = re + start, *a_im = im + start;
      double *b_re = a_re + half, *b_im = a_im + half;
      for (int j = 0; j < half; ++j) {
        const double v_re = b_re[j] * tw_re[j] - b_im[j] * tw_im[j];
        const double v_im = b_re[j] * tw_im[j] + b_im[j] * tw_re[j];
        const double u_re = a_re[j], u_im = a_im[j];
        a_re[j] = u_re + v_re;
        a_im[j] = u_im + v_im;
        b_re[j] = u_re - v_re;
        b_im[j] = u_im - v_im;
      }
    }
    tw_re += half;
    tw_im += half;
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
