/*
 * Provides three transforms: a radix-2 FFT in double precision, the same FFT over several
 * interleaved inputs, and a single-precision transform for lengths that need not be powers of two.
 * The radix-2 variants share a plan from make_radix2_plan, which holds the permutation and
 * twiddles, and run the same butterflies. The lane variant picks an instruction set at run time.
 * The mixed-length transform instead recurses over tables and scratch memory supplied by the
 * caller.
 */
#include "frontend/fft.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sonaro::fft {

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 is 8. Zero would pass that test,
// hence n > 0.
bool is_power_of_two(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

Radix2Plan make_radix2_plan(int n) {
  Radix2Plan plan;
  plan.n = n;
  plan.reversed.resize(static_cast<size_t>(std::max(n, 0)));
  // j counts in bit-reversed order: the inner loop carries from the top bit downwards. For n = 8
  // it runs 0, 4, 2, 6, 1, 5, 3, 7.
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
      // Held in a temporary because the next line still needs the old w_re.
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
    // Each pair is met twice, at i and at j; swapping only when i < j keeps the second visit from
    // undoing the first.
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
        // The butterfly: v is b times the twiddle, and one product serves both outputs because the
        // twiddle half a turn further on is its negative.
        const double v_re = b_re[j] * tw_re[j] - b_im[j] * tw_im[j];
        const double v_im = b_re[j] * tw_im[j] + b_im[j] * tw_re[j];
        const double u_re = a_re[j], u_im = a_im[j];
        a_re[j] = u_re + v_re;
        a_im[j] = u_im + v_im;
        b_re[j] = u_re - v_re;
        b_im[j] = u_im - v_im;
      }
    }
    // Moves on to the next stage's twiddles. For n = 8 the stages start at offsets 0, 1 and 3 of
    // the 7 stored values.
    tw_re += half;
    tw_im += half;
  }
}

namespace {

typedef double Lanes __attribute__((vector_size(kRadix2Lanes * sizeof(double))));

// The lanes live in ordinary vectors of doubles: loads and stores assume no more than
// a double's alignment.
// (Values go by reference: a vector argument's passing differs with the instruction set.)
inline __attribute__((always_inline)) void load(Lanes &v, const double *p) { __builtin_memcpy(&v, p, sizeof v); }
inline __attribute__((always_inline)) void store(double *p, const Lanes &v) { __builtin_memcpy(p, &v, sizeof v); }

// The stages of radix2 on lanes of inputs. Each lane's values meet exactly the
// multiplications, additions and subtractions of radix2, one rounding each (no fused
// multiply-add is enabled on either path).
inline __attribute__((always_inline)) void radix2_lanes_body(double *re, double *im, const Radix2Plan &plan) {
  constexpr size_t L = kRadix2Lanes;
  const int n = plan.n;
  if (n < 2) return;
  for (int i = 0; i < n; ++i) {
    const int j = plan.reversed[static_cast<size_t>(i)];
    if (i < j) {
      // One element spans L consecutive doubles, one per input, so element indices are multiplied
      // by L.
      double *ri = re + i * L, *rj = re + j * L, *ii = im + i * L, *ij = im + j * L;
      Lanes a, b, c, d;
      load(a, ri);
      load(b, rj);
      load(c, ii);
      load(d, ij);
      store(ri, b);
      store(rj, a);
      store(ii, d);
      store(ij, c);
    }
  }
  const double *tw_re = plan.twiddle_re.data();
  const double *tw_im = plan.twiddle_im.data();
  for (int len = 2; len <= n; len <<= 1) {
    const int half = len >> 1;
    for (int start = 0; start < n; start += len) {
      double *a_re = re + start * L, *a_im = im + start * L;
      double *b_re = a_re + half * L, *b_im = a_im + half * L;
      for (int j = 0; j < half; ++j) {
        // One twiddle applies to all lanes, since every input is at the same position of the same
        // stage.
        const double wr = tw_re[j], wi = tw_im[j];
        const size_t o = j * L;
        Lanes br, bi, u_re, u_im;
        load(br, b_re + o);
        load(bi, b_im + o);
        load(u_re, a_re + o);
        load(u_im, a_im + o);
        const Lanes v_re = br * wr - bi * wi;
        const Lanes v_im = br * wi + bi * wr;
        const Lanes sum_re = u_re + v_re, sum_im = u_im + v_im, diff_re = u_re - v_re, diff_im = u_im - v_im;
        store(a_re + o, sum_re);
        store(a_im + o, sum_im);
        store(b_re + o, diff_re);
        store(b_im + o, diff_im);
      }
    }
    tw_re += half;
    tw_im += half;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The body is force-inlined here so that it is compiled with AVX2. The target leaves out fma on
// purpose of equal bits: contracted multiply-adds would round differently from radix2. Call it
// only after the CPU check, as other processors fault on these instructions.
__attribute__((target("avx2"))) void radix2_lanes_avx2(double *re, double *im, const Radix2Plan &plan) {
  radix2_lanes_body(re, im, plan);
}
#endif

void radix2_lanes_plain(double *re, double *im, const Radix2Plan &plan) { radix2_lanes_body(re, im, plan); }

}  // namespace

void radix2_lanes(double *re, double *im, const Radix2Plan &plan) {
#if defined(__x86_64__) && defined(__GNUC__)
  // A function-local static, so the CPU is queried once, on the first call.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    radix2_lanes_avx2(re, im, plan);
    return;
  }
#endif
  radix2_lanes_plain(re, im, plan);
}

void mixed_radix(const float *x, size_t stride, int n, const float *cos_table,
                 const float *sin_table, int table_size, float *out, float *scratch) {
  if (n == 1) {
    out[0] = x[0];
    out[1] = 0.0f;
    return;
  }
  // Table entries per step of 2*pi/n; exact only because n divides table_size. With a table of 400
  // and n = 25 the step is 16.
  const size_t step = static_cast<size_t>(table_size / n);
  const size_t size = static_cast<size_t>(table_size);
  if (n % 2 != 0) {
    for (int k = 0; k < n; ++k) {
      float acc_re = 0.0f, acc_im = 0.0f;
      // advance and index both stay below size, so one subtraction is enough to wrap. For n = 3,
      // size 12 and k = 2, advance is 8 and index runs 0, 8, 4.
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
  // Each half-length result takes n floats, so deeper calls start at 2n. Both may share that
  // region, because the even result is complete and lies below it when the odd call starts. The
  // total, 2n + n + n/2 and so on, stays under 4n.
  float *even = scratch;
  float *odd = scratch + n;
  float *deeper = scratch + 2 * static_cast<size_t>(n);
  mixed_radix(x, 2 * stride, half, cos_table, sin_table, table_size, even, deeper);
  mixed_radix(x + stride, 2 * stride, half, cos_table, sin_table, table_size, odd, deeper);
  // Writes out only after both halves are done, reading them from scratch, so out must not overlap
  // scratch. index stays below half the table and needs no wrap.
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
