# Compiling one of ggml's CPU sources from a patched copy in the build tree: the source
# under .deps is never changed, and a ggml that no longer reads as a patch expects
# stops the configure step.

include_guard(GLOBAL)

# Replaces every copy of `old` in the variable `var`; fewer than `min_count` copies
# (default 1) stop the configure step with a message naming `file`.
function(ggml_patch_replace var file old new)
  set(min_count 1)
  if(ARGC GREATER 4)
    set(min_count ${ARGV4})
  endif()
  set(text "${${var}}")
  string(LENGTH "${text}" before)
  string(REPLACE "${old}" "" stripped "${text}")
  string(LENGTH "${stripped}" after)
  string(LENGTH "${old}" len)
  math(EXPR found "(${before} - ${after}) / ${len}")
  if(found LESS min_count)
    message(FATAL_ERROR "${file} holds ${found} copies (${min_count} expected) of:\n${old}")
  endif()
  string(REPLACE "${old}" "${new}" replaced "${text}")
  set(${var} "${replaced}" PARENT_SCOPE)
endfunction()

# The position of `marker` in `text` in the variable `out`; stops the configure step
# when it is missing.
function(ggml_patch_find out file text marker)
  string(FIND "${text}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} no longer contains:\n${marker}")
  endif()
  set(${out} ${at} PARENT_SCOPE)
endfunction()

# Writes the variable `var` as the copy of ggml/src/`rel` into `dir` and compiles the
# copy in the ggml-cpu target instead of the original.
function(ggml_patch_use_copy rel dir var)
  get_filename_component(name "${rel}" NAME)
  file(WRITE "${dir}/${name}.new" "${${var}}")
  configure_file("${dir}/${name}.new" "${dir}/${name}" COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PARLIVO_DEPS_DIR}/ggml/src/${rel}")
  string(REPLACE "." "\\." pattern "${rel}")
  get_target_property(sources ggml-cpu SOURCES)
  list(TRANSFORM sources REPLACE "^(.*/)?${pattern}$" "${dir}/${name}")
  set_property(TARGET ggml-cpu PROPERTY SOURCES ${sources})
endfunction()
