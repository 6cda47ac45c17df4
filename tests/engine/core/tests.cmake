# The kernel set is chosen once per process: the kernel tests run again in a process
# held to the AVX2 kernels (on a processor with wider ones, the AVX2 path).
add_test(NAME engine_core_avx2_kernels COMMAND ${exe}
  --gtest_filter=CpuKernels.*:SharedMatrixProducts.*:F16RowProducts.*:RowRuns.*:VectorMath.*)
set_tests_properties(engine_core_avx2_kernels PROPERTIES
  ENVIRONMENT "SONARO_CPU_KERNELS=avx2" LABELS "${name}" TIMEOUT 600)
