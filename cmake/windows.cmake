# What the Windows cross-build (cmake/mingw-w64-x86_64.cmake) needs beyond the Linux
# one: GoogleTest built from Debian's source with the cross compiler, and the list of
# test support files the engine's tests use (the rest drive the desktop program).

include_guard(GLOBAL)

# mingw-w64's own C99 printf family (%zu, %lld), not the system's older one.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
# M_PI and the other constants of math.h, which strict C++ modes hide on mingw-w64.
add_compile_definitions(_USE_MATH_DEFINES)

# zlib linked in (Debian's libz-mingw-w64-dev has both forms): no zlib1.dll to ship.
set(ZLIB_USE_STATIC_LIBS ON)

if(PARLIVO_TESTS)
  set(PARLIVO_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's source (Debian's googletest package)")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory("${PARLIVO_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()

# parlivo_windows_test_support(<var>): keeps in <var> the support files of the engine's
# tests. Every test source then reads tests/support/posix_compat.h first.
function(parlivo_windows_test_support var)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/tests/support/posix_compat.h>")
  set(kept)
  foreach(f ${${var}})
    if(f MATCHES "/(gguf_writer|guard_bytes|log_capture|reference_fixture|scripted_arch|speech_session|stage_compare|temp_dir|test_arch|threads|tone_audio)\\.cpp$")
      list(APPEND kept "${f}")
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# parlivo_windows_ggml(): what ggml's CPU backend needs on mingw-w64 (called once its
# targets exist).
function(parlivo_windows_ggml)
  set_source_files_properties("${PARLIVO_GGML_DIR}/src/ggml-cpu/ggml-cpu.c" TARGET_DIRECTORY ggml-cpu
    PROPERTIES COMPILE_OPTIONS "-include;${CMAKE_SOURCE_DIR}/cmake/windows/ggml_compat.h")
  # The workers' sleeping barrier (patches/ggml) waits on WaitOnAddress.
  target_link_libraries(ggml-cpu PRIVATE synchronization)
endfunction()

# Engine tests left out of the Windows build, with why:
#   engine/backend/backend_process_test.cpp  its stand-in backend module is an ELF
#       shared object that names itself through dladdr, and the test counts the loaded
#       modules with dl_iterate_phdr (the directory scan itself is the same code on
#       Windows, with ggml-*.dll names, and backends_test.cpp runs there).
#
# One case skips itself where the system makes no symbolic link: under wine always
# (its CreateSymbolicLinkW does nothing), on Windows without the privilege or developer
# mode. Dumps.SymbolicLinksAreNotFollowed (engine/dump/dump_test.cpp) shows that a
# dump does not write through a link in its file's place; the same refusal (the file
# opened as a reparse point) cannot be reached without a link.
set(PARLIVO_WINDOWS_SKIPPED_TESTS "/engine/backend/backend_process_test\\.cpp$")

# parlivo_windows_test_sources(<var>): <var> without the tests left out above.
function(parlivo_windows_test_sources var)
  set(kept)
  foreach(f ${${var}})
    if(NOT f MATCHES "${PARLIVO_WINDOWS_SKIPPED_TESTS}")
      list(APPEND kept "${f}")
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
