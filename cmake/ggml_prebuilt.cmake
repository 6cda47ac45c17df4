# ggml taken from another build tree of this source (PARLIVO_GGML_FROM) instead of
# compiled again: the sanitizer tree links the optimised tree's ggml, the very objects
# the program ships (ggml is never built with the sanitizers). The targets keep their
# names and what they give their users: ggml's headers and our kernel-set header,
# GGML_USE_CPU, and the libraries ggml links.

include_guard(GLOBAL)

set(PARLIVO_GGML_DIR "${PARLIVO_DEPS_DIR}/ggml")
set(_ggml_libs "${PARLIVO_GGML_FROM}/ggml/src")
foreach(_l ggml ggml-base ggml-cpu)
  if(NOT EXISTS "${_ggml_libs}/lib${_l}.a")
    message(FATAL_ERROR "${_ggml_libs}/lib${_l}.a is missing: build the targets ggml ggml-base "
                        "ggml-cpu in ${PARLIVO_GGML_FROM} first")
  endif()
endforeach()

find_package(Threads REQUIRED)
add_library(ggml-base STATIC IMPORTED GLOBAL)
set_target_properties(ggml-base PROPERTIES
  IMPORTED_LOCATION "${_ggml_libs}/libggml-base.a"
  INTERFACE_INCLUDE_DIRECTORIES "${PARLIVO_GGML_DIR}/include"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
add_library(ggml-cpu STATIC IMPORTED GLOBAL)
set_target_properties(ggml-cpu PROPERTIES
  IMPORTED_LOCATION "${_ggml_libs}/libggml-cpu.a"
  INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_SOURCE_DIR}/cmake/ggml_cpu"
  INTERFACE_LINK_LIBRARIES ggml-base)
add_library(ggml STATIC IMPORTED GLOBAL)
set_target_properties(ggml PROPERTIES
  IMPORTED_LOCATION "${_ggml_libs}/libggml.a"
  INTERFACE_INCLUDE_DIRECTORIES "${PARLIVO_GGML_DIR}/include"
  INTERFACE_COMPILE_DEFINITIONS GGML_USE_CPU
  INTERFACE_LINK_LIBRARIES "ggml-base;${CMAKE_DL_LIBS};ggml-cpu")
