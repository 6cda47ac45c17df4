#pragma once

// The functions of ggml's CPU backend that the rest of the program may call: those of
// ggml-cpu.h and the ones our patches to ggml add. In the portable build every kernel
// set (a copy of the CPU backend compiled for one instruction set) exports them under
// its own prefix and cpu_kernels.cpp defines them once, forwarding each call to the
// set chosen for the process. cmake/ggml_cpu_kernels.cmake reads the names below
// (the second field of each entry) to rename and keep those symbols in every set, so
// a function the program calls must be listed here or the link fails.
//
// X(return type, name, (parameters), (arguments))

#include "ggml-cpu.h"

#ifdef __cplusplus
extern "C" {
#endif
// Added by our patches to ggml (patches/ggml).
void ggml_threadpool_set_crowded(int crowded);
void ggml_cpu_mark_f32_rows(struct ggml_tensor * t);
bool ggml_cpu_f32_rows_marked(const struct ggml_tensor * t);
void ggml_cpu_set_attention_rows(int on);
#ifdef __cplusplus
}
#endif

#define PARLIVO_GGML_CPU_FUNCTIONS(X) \
  X(void, ggml_numa_init, (enum ggml_numa_strategy numa), (numa)) \
  X(bool, ggml_is_numa, (void), ()) \
  X(struct ggml_tensor *, ggml_new_i32, (struct ggml_context * ctx, int32_t value), (ctx, value)) \
  X(struct ggml_tensor *, ggml_new_f32, (struct ggml_context * ctx, float value), (ctx, value)) \
  X(struct ggml_tensor *, ggml_set_i32, (struct ggml_tensor * tensor, int32_t value), (tensor, value)) \
  X(struct ggml_tensor *, ggml_set_f32, (struct ggml_tensor * tensor, float value), (tensor, value)) \
  X(int32_t, ggml_get_i32_1d, (const struct ggml_tensor * tensor, int i), (tensor, i)) \
  X(void, ggml_set_i32_1d, (const struct ggml_tensor * tensor, int i, int32_t value), (tensor, i, value)) \
  X(int32_t, ggml_get_i32_nd, (const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3), (tensor, i0, i1, i2, i3)) \
  X(void, ggml_set_i32_nd, (const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value), (tensor, i0, i1, i2, i3, value)) \
  X(float, ggml_get_f32_1d, (const struct ggml_tensor * tensor, int i), (tensor, i)) \
  X(void, ggml_set_f32_1d, (const struct ggml_tensor * tensor, int i, float value), (tensor, i, value)) \
  X(float, ggml_get_f32_nd, (const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3), (tensor, i0, i1, i2, i3)) \
  X(void, ggml_set_f32_nd, (const struct ggml_tensor * tensor, int i0, int i1, int i2, int i3, float value), (tensor, i0, i1, i2, i3, value)) \
  X(struct ggml_threadpool *, ggml_threadpool_new, (struct ggml_threadpool_params * params), (params)) \
  X(void, ggml_threadpool_free, (struct ggml_threadpool * threadpool), (threadpool)) \
  X(void, ggml_threadpool_pause, (struct ggml_threadpool * threadpool), (threadpool)) \
  X(void, ggml_threadpool_resume, (struct ggml_threadpool * threadpool), (threadpool)) \
  X(struct ggml_cplan, ggml_graph_plan, (const struct ggml_cgraph * cgraph, int n_threads, struct ggml_threadpool * threadpool), (cgraph, n_threads, threadpool)) \
  X(enum ggml_status, ggml_graph_compute, (struct ggml_cgraph * cgraph, struct ggml_cplan * cplan), (cgraph, cplan)) \
  X(enum ggml_status, ggml_graph_compute_with_ctx, (struct ggml_context * ctx, struct ggml_cgraph * cgraph, int n_threads), (ctx, cgraph, n_threads)) \
  X(int, ggml_cpu_has_sse3, (void), ()) \
  X(int, ggml_cpu_has_ssse3, (void), ()) \
  X(int, ggml_cpu_has_avx, (void), ()) \
  X(int, ggml_cpu_has_avx_vnni, (void), ()) \
  X(int, ggml_cpu_has_avx2, (void), ()) \
  X(int, ggml_cpu_has_bmi2, (void), ()) \
  X(int, ggml_cpu_has_f16c, (void), ()) \
  X(int, ggml_cpu_has_fma, (void), ()) \
  X(int, ggml_cpu_has_avx512, (void), ()) \
  X(int, ggml_cpu_has_avx512_vbmi, (void), ()) \
  X(int, ggml_cpu_has_avx512_vnni, (void), ()) \
  X(int, ggml_cpu_has_avx512_bf16, (void), ()) \
  X(int, ggml_cpu_has_amx_int8, (void), ()) \
  X(int, ggml_cpu_has_neon, (void), ()) \
  X(int, ggml_cpu_has_arm_fma, (void), ()) \
  X(int, ggml_cpu_has_fp16_va, (void), ()) \
  X(int, ggml_cpu_has_dotprod, (void), ()) \
  X(int, ggml_cpu_has_matmul_int8, (void), ()) \
  X(int, ggml_cpu_has_sve, (void), ()) \
  X(int, ggml_cpu_get_sve_cnt, (void), ()) \
  X(int, ggml_cpu_has_sme, (void), ()) \
  X(int, ggml_cpu_has_sme2, (void), ()) \
  X(int, ggml_cpu_has_riscv_v, (void), ()) \
  X(int, ggml_cpu_get_rvv_vlen, (void), ()) \
  X(int, ggml_cpu_has_vsx, (void), ()) \
  X(int, ggml_cpu_has_vxe, (void), ()) \
  X(int, ggml_cpu_has_wasm_simd, (void), ()) \
  X(int, ggml_cpu_has_llamafile, (void), ()) \
  X(const struct ggml_type_traits_cpu *, ggml_get_type_traits_cpu, (enum ggml_type type), (type)) \
  X(void, ggml_cpu_init, (void), ()) \
  X(ggml_backend_t, ggml_backend_cpu_init, (void), ()) \
  X(bool, ggml_backend_is_cpu, (ggml_backend_t backend), (backend)) \
  X(void, ggml_backend_cpu_set_n_threads, (ggml_backend_t backend_cpu, int n_threads), (backend_cpu, n_threads)) \
  X(void, ggml_backend_cpu_set_threadpool, (ggml_backend_t backend_cpu, ggml_threadpool_t threadpool), (backend_cpu, threadpool)) \
  X(void, ggml_backend_cpu_set_abort_callback, (ggml_backend_t backend_cpu, ggml_abort_callback abort_callback, void * abort_callback_data), (backend_cpu, abort_callback, abort_callback_data)) \
  X(void, ggml_backend_cpu_set_use_ref, (ggml_backend_t backend_cpu, bool use_ref), (backend_cpu, use_ref)) \
  X(ggml_backend_reg_t, ggml_backend_cpu_reg, (void), ()) \
  X(void, ggml_cpu_fp32_to_fp32, (const float * a0, float * a1, int64_t a2), (a0, a1, a2)) \
  X(void, ggml_cpu_fp32_to_i32, (const float * a0, int32_t * a1, int64_t a2), (a0, a1, a2)) \
  X(void, ggml_cpu_fp32_to_fp16, (const float * a0, ggml_fp16_t * a1, int64_t a2), (a0, a1, a2)) \
  X(void, ggml_cpu_fp16_to_fp32, (const ggml_fp16_t * a0, float * a1, int64_t a2), (a0, a1, a2)) \
  X(void, ggml_cpu_fp32_to_bf16, (const float * a0, ggml_bf16_t * a1, int64_t a2), (a0, a1, a2)) \
  X(void, ggml_cpu_bf16_to_fp32, (const ggml_bf16_t * a0, float * a1, int64_t a2), (a0, a1, a2)) \
  X(void, ggml_threadpool_set_crowded, (int crowded), (crowded)) \
  X(void, ggml_cpu_mark_f32_rows, (struct ggml_tensor * t), (t)) \
  X(bool, ggml_cpu_f32_rows_marked, (const struct ggml_tensor * t), (t)) \
  X(void, ggml_cpu_set_attention_rows, (int on), (on))
