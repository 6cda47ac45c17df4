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
