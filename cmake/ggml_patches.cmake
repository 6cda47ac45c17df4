# ggml as the build compiles it: the release with our patches (patches/ggml, see its
# README), which scripts/setup-deps applies to a copy of the release in .deps/ggml (the
# release itself stays in .deps/ggml-release); this adds that copy's targets. A copy
# made from another series than the one in the tree stops the configure step, and the
# patches are dependencies of the configure step, so a changed series stops the next
# build too until scripts/setup-deps has run.

include_guard(GLOBAL)

set(PARLIVO_GGML_DIR "${PARLIVO_DEPS_DIR}/ggml")
set(_ggml_patch_dir "${CMAKE_SOURCE_DIR}/patches/ggml")
if(NOT EXISTS "${PARLIVO_GGML_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "ggml is missing: run scripts/setup-deps")
endif()

# The series' digest as scripts/setup-deps writes it: the SHA-256 of the lines
# "<SHA-256 of the patch>  <name>" of every patch, in name order.
file(GLOB _ggml_patches CONFIGURE_DEPENDS RELATIVE "${_ggml_patch_dir}" "${_ggml_patch_dir}/*.patch")
list(SORT _ggml_patches)
set(_ggml_series "")
foreach(_p IN LISTS _ggml_patches)
  file(SHA256 "${_ggml_patch_dir}/${_p}" _h)
  string(APPEND _ggml_series "${_h}  ${_p}\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_ggml_patch_dir}/${_p}")
endforeach()
string(SHA256 _ggml_series "${_ggml_series}")
set(_ggml_stamp "${PARLIVO_GGML_DIR}/.parlivo-patches")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_ggml_stamp}")
set(_ggml_applied "")
if(EXISTS "${_ggml_stamp}")
  file(STRINGS "${_ggml_stamp}" _ggml_applied LIMIT_COUNT 1)
endif()
if(NOT _ggml_applied STREQUAL _ggml_series)
  message(FATAL_ERROR "${PARLIVO_GGML_DIR} does not hold ggml with the patches of patches/ggml "
                      "as they are now: run scripts/setup-deps")
endif()

add_subdirectory("${PARLIVO_GGML_DIR}" "${CMAKE_BINARY_DIR}/ggml" EXCLUDE_FROM_ALL SYSTEM)

# OFF keeps the 256-bit quantized tiles everywhere (for comparing the two builds):
# sgemm.cpp is then compiled from a copy in the build tree without the switch of the
# wide tiles (0004-q0-tiles-claimed-and-wide) and the include they need.
option(PARLIVO_WIDE_Q0 "Use the 512-bit quantized product tiles where the processor has them" ON)
if(NOT PARLIVO_WIDE_Q0)
  set(_sgemm_src "${PARLIVO_GGML_DIR}/src/ggml-cpu/llamafile/sgemm.cpp")
  file(READ "${_sgemm_src}" _sgemm_text)
  foreach(_wide IN ITEMS
      "#if defined(__AVX512F__) && defined(__AVX512VNNI__) && defined(__F16C__)\n#define SGEMM_Q0_WIDE 1\n#endif\n"
      "#include <vector>\n")
    string(FIND "${_sgemm_text}" "${_wide}" _at)
    if(_at EQUAL -1)
      message(FATAL_ERROR "${_sgemm_src} no longer contains:\n${_wide}")
    endif()
    string(REPLACE "${_wide}" "" _sgemm_text "${_sgemm_text}")
  endforeach()
  set(_sgemm_copy "${CMAKE_BINARY_DIR}/ggml-cpu-narrow/sgemm.cpp")
  file(WRITE "${_sgemm_copy}.new" "${_sgemm_text}")
  configure_file("${_sgemm_copy}.new" "${_sgemm_copy}" COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_sgemm_src}")
  get_target_property(_sources ggml-cpu SOURCES)
  list(TRANSFORM _sources REPLACE "^(.*/)?llamafile/sgemm\\.cpp$" "${_sgemm_copy}")
  set_property(TARGET ggml-cpu PROPERTY SOURCES ${_sources})
  target_include_directories(ggml-cpu PRIVATE "${PARLIVO_GGML_DIR}/src/ggml-cpu/llamafile"
                             "${PARLIVO_GGML_DIR}/src/ggml-cpu" "${PARLIVO_GGML_DIR}/src")
endif()
