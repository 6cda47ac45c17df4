# ggml's CPU backend in the portable build: one copy of its sources (as patched, and
# as ggml_patches.cmake left the list) per kernel set, each compiled with that set's
# instruction flags, and our entry points (ggml_cpu/cpu_kernels.cpp), compiled for the
# baseline, that pick a set when the backend is first used. Each copy is linked into
# one relocatable object whose symbols all become local but the functions of
# ggml_cpu/functions.h, renamed parlivo_<set>_<name>: the copies share nothing, not
# even the inline functions and templates their C++ instantiates, so no code compiled
# for one set can run in another's place. The ggml-cpu target keeps its name and is
# then the entry points plus the three objects. The Windows build (COFF objects) keeps
# the sets apart by renaming instead: every symbol a set defines becomes
# parlivo_<set>_<name> in each of its objects (ggml_cpu/rename_set.cmake), and the
# ggml-cpu target holds those objects.
#
# PARLIVO_NATIVE=ON instead compiles the backend once for the build machine (the
# program then runs only on processors with the same instructions).

include_guard(GLOBAL)

set(_cpu_dir "${CMAKE_SOURCE_DIR}/cmake/ggml_cpu")
target_include_directories(ggml-cpu PUBLIC "${_cpu_dir}")

if(PARLIVO_NATIVE)
  target_sources(ggml-cpu PRIVATE "${_cpu_dir}/cpu_kernels.cpp")
  target_compile_definitions(ggml-cpu PRIVATE PARLIVO_CPU_NATIVE)
  return()
endif()

if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  message(FATAL_ERROR "The portable build's kernel sets are for x86-64: configure with -DPARLIVO_NATIVE=ON")
endif()
set(_tools CMAKE_OBJCOPY)
if(WIN32)
  list(APPEND _tools CMAKE_NM CMAKE_OBJDUMP)
endif()
foreach(_tool IN LISTS _tools)
  if(NOT ${_tool})
    message(FATAL_ERROR "The portable build needs ${_tool} (binutils): configure with -DPARLIVO_NATIVE=ON without it")
  endif()
endforeach()

# Set name (as in the symbols), then its compiler flags. x86-64-v3 is AVX2, FMA, F16C,
# BMI1/2, LZCNT and MOVBE; x86-64-v4 adds AVX-512 F, BW, CD, DQ and VL.
set(_cpu_sets avx2 avx_vnni avx512)
# -fno-gnu-unique: C++'s function-local statics of inline functions would otherwise be
# one object for the whole process, whichever set defined it.
# (clang never makes such symbols unique, and knows no such flag.)
set(_no_unique)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_no_unique -fno-gnu-unique)
endif()
set(_cpu_flags_avx2 -march=x86-64-v3 -mtune=generic ${_no_unique})
set(_cpu_flags_avx_vnni -march=x86-64-v3 -mavxvnni -mtune=generic ${_no_unique})
set(_cpu_flags_avx512 -march=x86-64-v4 -mavx512vnni -mtune=generic ${_no_unique})

# The names every set exports: the second field of each entry of functions.h.
set(_functions_h "${_cpu_dir}/functions.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_functions_h}")
file(READ "${_functions_h}" _text)
string(REGEX MATCHALL "\n  X\\([^,\n]+, [A-Za-z0-9_]+," _entries "${_text}")
set(_names)
foreach(_e IN LISTS _entries)
  string(REGEX REPLACE "^.*, ([A-Za-z0-9_]+),$" "\\1" _n "${_e}")
  list(APPEND _names "${_n}")
endforeach()
list(LENGTH _names _count)
if(_count LESS 60)
  message(FATAL_ERROR "${_functions_h}: read only ${_count} functions")
endif()

# What the ggml-cpu target compiles today, less its instruction set flags.
get_target_property(_sources ggml-cpu SOURCES)
get_target_property(_source_dir ggml-cpu SOURCE_DIR)
get_target_property(_defs ggml-cpu COMPILE_DEFINITIONS)
# (The definitions of ggml's folder apply to its targets without being theirs.)
get_directory_property(_dir_defs DIRECTORY "${_source_dir}" COMPILE_DEFINITIONS)
get_target_property(_opts ggml-cpu COMPILE_OPTIONS)
get_target_property(_incs ggml-cpu INCLUDE_DIRECTORIES)
get_target_property(_features ggml-cpu COMPILE_FEATURES)
get_target_property(_c_std ggml-cpu C_STANDARD)
get_target_property(_cxx_std ggml-cpu CXX_STANDARD)
set(_abs_sources)
foreach(_s IN LISTS _sources)
  if(NOT IS_ABSOLUTE "${_s}")
    set(_s "${_source_dir}/${_s}")
  endif()
  list(APPEND _abs_sources "${_s}")
endforeach()
foreach(_v _defs _opts _incs _features)
  if(NOT ${_v})
    set(${_v} "")
  endif()
endforeach()
list(FILTER _defs EXCLUDE REGEX "^GGML_(SSE42|AVX|AVX2|AVX_VNNI|AVX512.*|FMA|F16C|BMI2|AMX_.*)$")
list(FILTER _opts EXCLUDE REGEX "^-m")

set(_objects)
set(PARLIVO_GGML_CPU_SET_TARGETS)
foreach(_set IN LISTS _cpu_sets)
  set(_t "ggml-cpu-${_set}")
  add_library(${_t} OBJECT ${_abs_sources})
  list(APPEND PARLIVO_GGML_CPU_SET_TARGETS ${_t})
  set_target_properties(${_t} PROPERTIES
    COMPILE_DEFINITIONS "${_dir_defs};${_defs}" COMPILE_OPTIONS "${_opts};${_cpu_flags_${_set}}"
    INCLUDE_DIRECTORIES "${_incs}" COMPILE_FEATURES "${_features}"
    C_STANDARD "${_c_std}" CXX_STANDARD "${_cxx_std}"
    POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
  target_link_libraries(${_t} PRIVATE ggml-base)

  if(WIN32)
    # COFF: every symbol the set defines, and every section named after one, renamed
    # object by object (ggml_cpu/rename_set.cmake); nothing is made local, as each
    # name is the set's own.
    set(_dir "${CMAKE_BINARY_DIR}/ggml-cpu-sets/${_set}")
    set(_renamed)
    set(_compiled ${_abs_sources})
    list(FILTER _compiled INCLUDE REGEX "\\.(c|cc|cpp|cxx)$")
    list(LENGTH _compiled _n)
    math(EXPR _last "${_n} - 1")
    foreach(_i RANGE ${_last})
      list(APPEND _renamed "${_dir}/${_i}.obj")
    endforeach()
    add_custom_command(OUTPUT ${_renamed}
      COMMAND "${CMAKE_COMMAND}" "-DNM=${CMAKE_NM}" "-DOBJDUMP=${CMAKE_OBJDUMP}" "-DOBJCOPY=${CMAKE_OBJCOPY}"
              "-DPREFIX=parlivo_${_set}_" "-DOUT_DIR=${_dir}" "-DINPUTS=$<TARGET_OBJECTS:${_t}>"
              "-DCOUNT=${_n}" -P "${_cpu_dir}/rename_set.cmake"
      DEPENDS ${_t} "$<TARGET_OBJECTS:${_t}>" "${_cpu_dir}/rename_set.cmake"
      COMMENT "Renaming ggml's ${_set} CPU kernels"
      VERBATIM)
    list(APPEND _objects ${_renamed})
    continue()
  endif()

  set(_map "${CMAKE_BINARY_DIR}/ggml-cpu-sets/${_set}.rename")
  set(_keep "${CMAKE_BINARY_DIR}/ggml-cpu-sets/${_set}.keep")
  set(_map_text "")
  set(_keep_text "")
  foreach(_n IN LISTS _names)
    string(APPEND _map_text "${_n} parlivo_${_set}_${_n}\n")
    string(APPEND _keep_text "parlivo_${_set}_${_n}\n")
  endforeach()
  file(WRITE "${_map}.new" "${_map_text}")
  file(WRITE "${_keep}.new" "${_keep_text}")
  configure_file("${_map}.new" "${_map}" COPYONLY)
  configure_file("${_keep}.new" "${_keep}" COPYONLY)

  # One relocatable object per set. --force-group-allocation resolves the COMDAT
  # groups (inline functions, template instances) inside the set, so the final link
  # cannot swap in another set's copy of one.
  set(_merged "${CMAKE_BINARY_DIR}/ggml-cpu-sets/${_set}.o")
  add_custom_command(OUTPUT "${_merged}"
    COMMAND "${CMAKE_CXX_COMPILER}" -r -nostdlib -Wl,--force-group-allocation -o "${_merged}.tmp"
            "$<TARGET_OBJECTS:${_t}>"
    COMMAND "${CMAKE_OBJCOPY}" "--redefine-syms=${_map}" "${_merged}.tmp"
    COMMAND "${CMAKE_OBJCOPY}" "--keep-global-symbols=${_keep}" "${_merged}.tmp" "${_merged}"
    COMMAND "${CMAKE_COMMAND}" -E remove "${_merged}.tmp"
    DEPENDS ${_t} "$<TARGET_OBJECTS:${_t}>" "${_map}" "${_keep}"
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ggml's ${_set} CPU kernels into one object"
    VERBATIM)
  list(APPEND _objects "${_merged}")
endforeach()
add_custom_target(ggml-cpu-sets DEPENDS ${_objects})
set_source_files_properties(${_objects} TARGET_DIRECTORY ggml-cpu PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)

# The ggml-cpu target: the entry points, compiled for the baseline, and the sets.
set_property(TARGET ggml-cpu PROPERTY SOURCES "${_cpu_dir}/cpu_kernels.cpp" ${_objects})
set_property(TARGET ggml-cpu PROPERTY COMPILE_OPTIONS "${_opts}")
set_property(TARGET ggml-cpu PROPERTY COMPILE_DEFINITIONS "${_defs}")
add_dependencies(ggml-cpu ggml-cpu-sets)
