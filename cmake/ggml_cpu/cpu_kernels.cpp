// The CPU backend's entry points in the portable build: each function of functions.h
// forwards to the kernel set chosen for the process (see cpu_kernels.h). This file is
// compiled for the baseline processor: it runs before anything knows which
// instructions are there. The sets themselves are copies of ggml's CPU backend, each
// compiled with its own instruction set flags into one object whose symbols are all
// local but the listed functions, renamed parlivo_<set>_<name>
// (cmake/ggml_cpu_kernels.cmake); no loader feature (symbol resolvers, loading
// libraries at run time) is involved, so the same works wherever the program is linked
// statically.

#include "cpu_kernels.h"

#include <cpuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "functions.h"

namespace {

struct Functions {
#define PARLIVO_FIELD(ret, name, params, args) decltype(&::name) name;
  PARLIVO_GGML_CPU_FUNCTIONS(PARLIVO_FIELD)
#undef PARLIVO_FIELD
};

struct KernelSet {
  unsigned bit;
  const char *name;
};

constexpr KernelSet kSets[] = {
    {PARLIVO_CPU_AVX2, "avx2"},
    {PARLIVO_CPU_AVX_VNNI, "avx-vnni"},
    {PARLIVO_CPU_AVX512, "avx512"},
};

unsigned widest(unsigned mask) {
  unsigned best = 0;
  for (const KernelSet &s : kSets)
    if (mask & s.bit) best = s.bit;
  return best;
}

}  // namespace

extern "C" const char *parlivo_cpu_kernel_set_name(unsigned set) {
  for (const KernelSet &s : kSets)
    if (s.bit == set) return s.name;
  return nullptr;
}

extern "C" unsigned parlivo_cpu_kernels_choose(const char *request, unsigned runnable, char *note, size_t note_size) {
  if (note != nullptr && note_size > 0) note[0] = '\0';
  const unsigned best = widest(runnable);
  if (request == nullptr || request[0] == '\0') return best;
  unsigned named = 0;
  for (const KernelSet &s : kSets)
    if (std::strcmp(request, s.name) == 0) named = s.bit;
  if (named == 0) {
    if (note != nullptr && note_size > 0)
      std::snprintf(note, note_size, "%s=\"%s\" names no kernel set (avx2, avx-vnni, avx512): using %s",
                    PARLIVO_CPU_KERNELS_ENV, request, best ? parlivo_cpu_kernel_set_name(best) : "none");
    return best;
  }
  const unsigned allowed = widest(runnable & (named | (named - 1)));
  if (allowed == 0) {
    if (note != nullptr && note_size > 0)
      std::snprintf(note, note_size, "%s=%s: this processor does not run those kernels: using %s",
                    PARLIVO_CPU_KERNELS_ENV, request, best ? parlivo_cpu_kernel_set_name(best) : "none");
    return best;
  }
  return allowed;
}

#ifdef PARLIVO_CPU_NATIVE

extern "C" unsigned parlivo_cpu_kernels_runnable(void) { return 0; }
extern "C" const char *parlivo_cpu_kernels(void) { return "native"; }
extern "C" ggml_backend_t parlivo_cpu_kernels_backend(unsigned) { return nullptr; }

#else

extern "C" {
#define PARLIVO_DECLARE_AVX2(ret, name, params, args) decltype(::name) parlivo_avx2_##name;
#define PARLIVO_DECLARE_AVX_VNNI(ret, name, params, args) decltype(::name) parlivo_avx_vnni_##name;
#define PARLIVO_DECLARE_AVX512(ret, name, params, args) decltype(::name) parlivo_avx512_##name;
PARLIVO_GGML_CPU_FUNCTIONS(PARLIVO_DECLARE_AVX2)
PARLIVO_GGML_CPU_FUNCTIONS(PARLIVO_DECLARE_AVX_VNNI)
PARLIVO_GGML_CPU_FUNCTIONS(PARLIVO_DECLARE_AVX512)
}

namespace {

#define PARLIVO_ENTRY_AVX2(ret, name, params, args) &parlivo_avx2_##name,
#define PARLIVO_ENTRY_AVX_VNNI(ret, name, params, args) &parlivo_avx_vnni_##name,
#define PARLIVO_ENTRY_AVX512(ret, name, params, args) &parlivo_avx512_##name,
const Functions kAvx2 = {PARLIVO_GGML_CPU_FUNCTIONS(PARLIVO_ENTRY_AVX2)};
const Functions kAvxVnni = {PARLIVO_GGML_CPU_FUNCTIONS(PARLIVO_ENTRY_AVX_VNNI)};
const Functions kAvx512 = {PARLIVO_GGML_CPU_FUNCTIONS(PARLIVO_ENTRY_AVX512)};

const Functions *functions_of(unsigned set) {
  switch (set) {
    case PARLIVO_CPU_AVX2: return &kAvx2;
    case PARLIVO_CPU_AVX_VNNI: return &kAvxVnni;
    case PARLIVO_CPU_AVX512: return &kAvx512;
    default: return nullptr;
  }
}

// The set in use: chosen once, on the first call from any thread.
unsigned chosen_set() {
  static const unsigned set = [] {
    char note[160];
    const unsigned s = parlivo_cpu_kernels_choose(std::getenv(PARLIVO_CPU_KERNELS_ENV), parlivo_cpu_kernels_runnable(),
                                                  note, sizeof note);
    if (note[0] != '\0') std::fprintf(stderr, "%s\n", note);
    if (s == 0) {
      std::fprintf(stderr,
                   "This program needs a processor with AVX2, FMA and F16C (x86-64 from 2013 on); this one lacks "
                   "them.\n");
      std::abort();
    }
    return s;
  }();
  return set;
}

const Functions &in_use() {
  static const Functions *const f = functions_of(chosen_set());
  return *f;
}

}  // namespace

namespace {

// The processor's feature bits, read with cpuid, and whether the system saves the wide
// registers (xgetbv): what each kernel set's -march level needs, named as the
// processor manuals name them (some are unknown to older compilers' feature tests).
struct CpuFeatures {
  bool avx2 = false, avx_vnni = false, avx512 = false;
};

CpuFeatures read_cpu_features() {
  CpuFeatures f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool fma = c & (1u << 12), movbe = c & (1u << 22), osxsave = c & (1u << 27), avx = c & (1u << 28),
             f16c = c & (1u << 29);
  if (!(osxsave && avx)) return f;
  unsigned xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  const bool ymm_saved = (xcr0_lo & 0x6u) == 0x6u, zmm_saved = (xcr0_lo & 0xe6u) == 0xe6u;
  if (!ymm_saved || __get_cpuid_max(0, nullptr) < 7) return f;
  unsigned b7, c7, d7, a7;
  __cpuid_count(7, 0, a7, b7, c7, d7);
  const unsigned max_sub7 = a7;
  bool lzcnt = false;
  if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000001u && __get_cpuid(0x80000001u, &a, &b, &c, &d))
    lzcnt = c & (1u << 5);
  const bool bmi1 = b7 & (1u << 3), avx2 = b7 & (1u << 5), bmi2 = b7 & (1u << 8);
  f.avx2 = avx2 && fma && f16c && bmi1 && bmi2 && lzcnt && movbe;
  if (max_sub7 >= 1) {
    unsigned a71, b71, c71, d71;
    __cpuid_count(7, 1, a71, b71, c71, d71);
    f.avx_vnni = f.avx2 && (a71 & (1u << 4));
  }
  const bool avx512f = b7 & (1u << 16), avx512dq = b7 & (1u << 17), avx512cd = b7 & (1u << 28),
             avx512bw = b7 & (1u << 30), avx512vl = b7 & (1u << 31), avx512vnni = c7 & (1u << 11);
  f.avx512 = f.avx2 && zmm_saved && avx512f && avx512dq && avx512cd && avx512bw && avx512vl && avx512vnni;
  return f;
}

}  // namespace

extern "C" unsigned parlivo_cpu_kernels_runnable(void) {
  static const CpuFeatures f = read_cpu_features();
  unsigned mask = 0;
  if (f.avx2) mask |= PARLIVO_CPU_AVX2;
  if (f.avx_vnni) mask |= PARLIVO_CPU_AVX_VNNI;
  if (f.avx512) mask |= PARLIVO_CPU_AVX512;
  return mask;
}

extern "C" const char *parlivo_cpu_kernels(void) { return parlivo_cpu_kernel_set_name(chosen_set()); }

extern "C" ggml_backend_t parlivo_cpu_kernels_backend(unsigned set) {
  const Functions *f = functions_of(set);
  if (f == nullptr || (parlivo_cpu_kernels_runnable() & set) == 0) return nullptr;
  return f->ggml_backend_cpu_init();
}

// The entry points themselves.
#define PARLIVO_FORWARD(ret, name, params, args) \
  extern "C" ret name params { return in_use().name args; }
PARLIVO_GGML_CPU_FUNCTIONS(PARLIVO_FORWARD)

#endif
