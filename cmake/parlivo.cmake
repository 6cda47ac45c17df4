# Small helpers shared by the CMake files of the tree.

# parlivo_glob_sources(<var> <dir>...): every .cpp/.c below the folders, sorted.
function(parlivo_glob_sources var)
  set(all)
  foreach(d ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${d}/*.cpp" "${d}/*.c")
    list(APPEND all ${found})
  endforeach()
  list(SORT all)
  set(${var} ${all} PARENT_SCOPE)
endfunction()

# PARLIVO_PCH: the standard headers most of our sources read (and, for the tests,
# GoogleTest's) are parsed once per target instead of once per source. The sanitizer
# tree turns it on (its compile time is most of CI's); a source never relies on it, as
# each still includes what it uses.
# PARLIVO_TEST_PCH does so for the tests alone. (Not in the optimised tree: GCC 12 at
# -O1 then reports a -Warray-bounds false positive in libstdc++'s string concatenation
# inside tests/support.)
option(PARLIVO_PCH "Precompile the common standard headers (and GoogleTest's, in the tests)" OFF)
option(PARLIVO_TEST_PCH "Precompile GoogleTest's and the common standard headers in the tests" ${PARLIVO_PCH})
set(PARLIVO_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <set> <string>
  <string_view> <utility> <vector>)

# parlivo_precompile_std(<target>): the target's C++ sources read the standard headers
# above from one precompiled header (when PARLIVO_PCH is on).
function(parlivo_precompile_std target)
  if(PARLIVO_PCH AND NOT WIN32)
    set(headers)
    foreach(h ${PARLIVO_PCH_STD_HEADERS})
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()
