#pragma once

// Kernels with an AVX2 copy beside the plain one, the copy chosen at the first call
// from the processor's cpuid bits (and the system's saving of the wide registers), as
// GCC's __builtin_cpu_supports reads them. Nothing here needs ELF ifuncs, so Linux
// and Windows builds choose the same way.
//
//   SONARO_AVX2_DISPATCH(float, host_dot, (const float *a, const float *b, int64_t n), (a, b, n))
//
// defines host_dot from host_dot_body, which must be an always-inline function (so
// that each copy is compiled for its own instruction set).

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SONARO_AVX2_COPIES 1
#else
#define SONARO_AVX2_COPIES 0
#endif

#define SONARO_KERNEL_BODY inline __attribute__((always_inline))

namespace sonaro {

// Whether the processor runs AVX2 code: asked once.
inline bool cpu_has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

}  // namespace sonaro

#if SONARO_AVX2_COPIES
#define SONARO_AVX2_DISPATCH(ret, name, params, args)                                      \
  namespace {                                                                              \
  __attribute__((target("avx2"))) ret name##_avx2 params { return name##_body args; }      \
  ret name##_plain params { return name##_body args; }                                     \
  }                                                                                        \
  ret name params {                                                                        \
    static ret(*const chosen) params = ::sonaro::cpu_has_avx2() ? name##_avx2 : name##_plain; \
    return chosen args;                                                                    \
  }
#else
#define SONARO_AVX2_DISPATCH(ret, name, params, args) \
  ret name params { return name##_body args; }
#endif
