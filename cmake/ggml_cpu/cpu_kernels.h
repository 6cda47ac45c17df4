#pragma once

// Which of ggml's CPU kernel sets runs. The portable build (the default) carries one
// copy of ggml's CPU backend per kernel set and picks, on the first call into the
// backend, the widest set the processor runs: AVX-512 with VNNI, else AVX2 with
// AVX-VNNI, else AVX2. The environment variable SONARO_CPU_KERNELS names the widest
// set the process may use ("avx2", "avx-vnni" or "avx512"), so the AVX2 kernels can
// be measured and tested on any processor. The native build (PARLIVO_NATIVE=ON) has
// one backend compiled for the build machine and reports the set "native".

#include <stddef.h>

#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PARLIVO_CPU_KERNELS_ENV "SONARO_CPU_KERNELS"

// Kernel sets, narrowest first; each is also a bit of a set mask.
enum parlivo_cpu_kernel_set {
  PARLIVO_CPU_AVX2 = 1,
  PARLIVO_CPU_AVX_VNNI = 2,
  PARLIVO_CPU_AVX512 = 4,
};

// The set's name ("avx2", "avx-vnni", "avx512"), or null for anything else.
const char * parlivo_cpu_kernel_set_name(unsigned set);

// The kernel set a request allows on a processor that runs the sets of `runnable`:
// the widest runnable set no wider than the one `request` names, or the widest
// runnable set when `request` is null or empty. A request that names no set, or no
// set that the processor runs, takes the widest runnable set and writes why into
// `note` (when not null), else `note` gets an empty string. 0 when nothing runs.
unsigned parlivo_cpu_kernels_choose(const char * request, unsigned runnable, char * note, size_t note_size);

// The sets this processor runs (0 in the native build).
unsigned parlivo_cpu_kernels_runnable(void);

// The name of the set in use: chosen (and written to standard error when the request
// could not be met) on the first call; "native" in the native build.
const char * parlivo_cpu_kernels(void);

// A CPU backend of the given set, for comparing the sets in one process: null when
// the processor does not run it (or in the native build). The other functions of
// ggml-cpu.h act on the set in use; they handle this backend only as far as the sets
// share their data layouts, so use it through ggml-backend.h alone.
ggml_backend_t parlivo_cpu_kernels_backend(unsigned set);

#ifdef __cplusplus
}
#endif
