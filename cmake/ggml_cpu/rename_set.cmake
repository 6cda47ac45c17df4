# One kernel set of the portable Windows build made private to itself (cmake -P):
# every symbol the set's objects define takes the prefix PREFIX in every object of
# the set, and so do the sections named after one (COFF's .text$<symbol>,
# .pdata$<symbol> and so on, which hold the inline functions and template instances
# the linker keeps one copy of). The copy each set makes of those then has names of
# its own, so the final link never swaps in another set's copy (or the rest of the
# program's), while within a set it keeps one as usual. This is what the ELF build
# does with one relocatable object whose symbols are local (ggml_cpu_kernels.cmake);
# COFF's relocatable links keep the shared copies' sections and flags, so the objects
# are renamed one by one instead.
#
#   cmake -DNM=... -DOBJDUMP=... -DOBJCOPY=... -DPREFIX=parlivo_avx2_ -DOUT_DIR=...
#         -DINPUTS=<object;object;...> -DCOUNT=<objects> -P rename_set.cmake
# writes OUT_DIR/<n>.obj for the n-th object of INPUTS (from 0); COUNT is the number of
# objects the build expects.

foreach(v NM OBJDUMP OBJCOPY PREFIX OUT_DIR INPUTS COUNT)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "rename_set.cmake: ${v} is not set")
  endif()
endforeach()
list(LENGTH INPUTS _given)
if(NOT _given EQUAL COUNT)
  message(FATAL_ERROR "rename_set.cmake: ${_given} objects where the build expects ${COUNT}")
endif()
file(MAKE_DIRECTORY "${OUT_DIR}")

# The symbols the set defines: nm's lines "<value> <kind> <name>" (its lines of file
# names have no such form).
execute_process(COMMAND "${NM}" --defined-only --extern-only ${INPUTS}
                OUTPUT_VARIABLE _nm RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "rename_set.cmake: ${NM} failed: ${_err}")
endif()
string(REGEX MATCHALL "\n[0-9a-fA-F]+ [A-Za-z] [^\n ]+" _lines "\n${_nm}")
set(_map "")
set(_count 0)
foreach(_l IN LISTS _lines)
  string(REGEX REPLACE "^\n[0-9a-fA-F]+ [A-Za-z] " "" _name "${_l}")
  if(NOT DEFINED "_defined_${_name}")
    set("_defined_${_name}" 1)
    string(APPEND _map "${_name} ${PREFIX}${_name}\n")
    math(EXPR _count "${_count} + 1")
  endif()
endforeach()
if(_count EQUAL 0)
  message(FATAL_ERROR "rename_set.cmake: the objects define no symbols")
endif()

set(_n 0)
foreach(_in IN LISTS INPUTS)
  # The object's sections named after a symbol of the set take the prefix too, and so
  # does the section's own symbol (which carries its name).
  execute_process(COMMAND "${OBJDUMP}" -h "${_in}" OUTPUT_VARIABLE _sections RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "rename_set.cmake: ${OBJDUMP} -h ${_in} failed: ${_err}")
  endif()
  string(REGEX MATCHALL "\n *[0-9]+ [^\n ]+" _heads "\n${_sections}")
  set(_object_map "${_map}")
  set(_args "")
  foreach(_h IN LISTS _heads)
    string(REGEX REPLACE "^\n *[0-9]+ " "" _section "${_h}")
    if(NOT _section MATCHES "^([^$]+)\\$(.+)$")
      continue()
    endif()
    set(_kind "${CMAKE_MATCH_1}")
    set(_suffix "${CMAKE_MATCH_2}")
    if(NOT DEFINED "_defined_${_suffix}" OR DEFINED "_renamed_${_n}_${_section}")
      continue()
    endif()
    set("_renamed_${_n}_${_section}" 1)
    set(_new "${_kind}$${PREFIX}${_suffix}")
    string(APPEND _args "--rename-section \"${_section}=${_new}\"\n")
    string(APPEND _object_map "${_section} ${_new}\n")
  endforeach()
  set(_base "${OUT_DIR}/${_n}")
  file(WRITE "${_base}.map" "${_object_map}")
  file(WRITE "${_base}.args" "${_args}")
  execute_process(COMMAND "${OBJCOPY}" "--redefine-syms=${_base}.map" "@${_base}.args" "${_in}" "${_base}.obj"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0 OR NOT _err STREQUAL "")
    file(REMOVE "${_base}.obj")
    message(FATAL_ERROR "rename_set.cmake: ${OBJCOPY} ${_in}: ${_out}${_err}")
  endif()
  math(EXPR _n "${_n} + 1")
endforeach()
