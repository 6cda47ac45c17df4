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
    if(f MATCHES "/(gguf_writer|guard_bytes|indep_model|indep_test|log_capture|reference_fixture|scripted_arch|speech_session|stage_compare|temp_dir|test_arch|threads|tone_audio)\\.cpp$")
      list(APPEND kept "${f}")
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# parlivo_windows_ggml(): what ggml's CPU backend needs on mingw-w64 (called once its
# targets exist).
function(parlivo_windows_ggml)
  set_source_files_properties("${PARLIVO_GGML_DIR}/src/ggml-cpu/ggml-cpu.c"
    TARGET_DIRECTORY ggml-cpu ${PARLIVO_GGML_CPU_SET_TARGETS}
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

# parlivo_windows_platform(): the program's Windows layers (src/platform/*_windows.cpp,
# *_wasapi.cpp and *_winhttp.cpp) as the library parlivo_platform_windows, with what
# they share of the program (its error type, the shortcut texts, the audio layers'
# texts, the HTTPS client's common part and the version), so that the Windows build compiles and tests them while the rest of
# the program is not part of it yet. The layer over GLFW joins when GLFW is built for
# Windows (scripts/setup-deps windows puts it in .deps/windows).
function(parlivo_windows_platform)
  set(src "${CMAKE_SOURCE_DIR}/src")
  file(GLOB layers CONFIGURE_DEPENDS "${src}/platform/*_windows.cpp" "${src}/platform/*_wasapi.cpp"
    "${src}/platform/*_winhttp.cpp")
  set(glfw "${PARLIVO_DEPS_DIR}/windows/lib/libglfw3.a")
  if(NOT EXISTS "${glfw}")
    list(FILTER layers EXCLUDE REGEX "/window_system_windows\\.cpp$")
  endif()
  set(generated "${CMAKE_BINARY_DIR}/windows-generated")
  configure_file("${src}/build_config.h.in" "${generated}/build_config.h" @ONLY)
  add_library(parlivo_platform_windows STATIC "${src}/error.cpp" "${src}/version.cpp"
    "${src}/platform/hotkey.cpp" "${src}/platform/audio.cpp" "${src}/net/https_client.cpp" ${layers})
  target_include_directories(parlivo_platform_windows PUBLIC "${src}" "${generated}")
  target_compile_definitions(parlivo_platform_windows PUBLIC _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
  target_link_libraries(parlivo_platform_windows PUBLIC parlivo_flags Threads::Threads
    winhttp ws2_32 bcrypt shell32 ole32 advapi32 user32)
  if(EXISTS "${glfw}")
    target_include_directories(parlivo_platform_windows PUBLIC "${PARLIVO_DEPS_DIR}/windows/include")
    target_link_libraries(parlivo_platform_windows PUBLIC "${glfw}" gdi32 opengl32)
  endif()
  # Dear ImGui with its GLFW and OpenGL 3 backends, compiled from Debian's source as
  # Debian's static library holds them on Linux (include paths alike: <imgui.h>,
  # <backends/imgui_impl_glfw.h>).
  set(imgui "${PARLIVO_DEPS_DIR}/windows/imgui")
  if(EXISTS "${glfw}" AND EXISTS "${imgui}/imgui.cpp")
    add_library(parlivo_imgui_windows STATIC
      "${imgui}/imgui.cpp" "${imgui}/imgui_draw.cpp" "${imgui}/imgui_tables.cpp"
      "${imgui}/imgui_widgets.cpp" "${imgui}/backends/imgui_impl_glfw.cpp"
      "${imgui}/backends/imgui_impl_opengl3.cpp")
    target_include_directories(parlivo_imgui_windows SYSTEM PUBLIC "${imgui}" "${PARLIVO_DEPS_DIR}/windows/include")
    target_link_libraries(parlivo_imgui_windows PUBLIC "${glfw}" gdi32 opengl32)
  endif()
  # RNNoise, compiled from the same source as on Linux (cmake/rnnoise.cmake).
  include("${CMAKE_SOURCE_DIR}/cmake/rnnoise.cmake")
  parlivo_rnnoise()
  # libsodium (strict Ed25519 verification), static.
  set(sodium "${PARLIVO_DEPS_DIR}/windows/lib/libsodium.a")
  if(EXISTS "${sodium}")
    add_library(parlivo_sodium_windows STATIC IMPORTED GLOBAL)
    set_target_properties(parlivo_sodium_windows PROPERTIES IMPORTED_LOCATION "${sodium}"
      INTERFACE_INCLUDE_DIRECTORIES "${PARLIVO_DEPS_DIR}/windows/include"
      INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
  endif()
endfunction()

# parlivo_windows_platform_tests(): their tests (tests/windows), one program that needs
# neither the engine nor the test support of the engine's tests; with them the check
# that RNNoise cleans a recording as on Linux. Run under wine as the
# others are.
function(parlivo_windows_platform_tests)
  include(GoogleTest)
  add_executable(test_windows_platform
    "${CMAKE_SOURCE_DIR}/tests/windows/platform_test.cpp" "${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp"
    "${CMAKE_SOURCE_DIR}/tests/windows/denoise_test.cpp" "${CMAKE_SOURCE_DIR}/src/denoise/suppressor.cpp")
  target_include_directories(test_windows_platform PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_options(test_windows_platform PRIVATE
    "SHELL:-include ${CMAKE_SOURCE_DIR}/tests/support/posix_compat.h")
  target_link_libraries(test_windows_platform PRIVATE parlivo_platform_windows parlivo_rnnoise GTest::gtest_main)
  gtest_discover_tests(test_windows_platform
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    PROPERTIES TIMEOUT 600 LABELS "windows_platform")
endfunction()

# parlivo_windows_audio_tests(): the audio layer's tests (tests/windows/audio_test.cpp),
# each run beside a private PulseAudio server that wine's WASAPI plays and records
# through (tests/windows/with-pulse).
function(parlivo_windows_audio_tests)
  include(GoogleTest)
  add_executable(test_windows_audio "${CMAKE_SOURCE_DIR}/tests/windows/audio_test.cpp")
  target_link_libraries(test_windows_audio PRIVATE parlivo_platform_windows GTest::gtest_main)
  set_target_properties(test_windows_audio PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_SOURCE_DIR}/tests/windows/with-pulse;${CMAKE_CROSSCOMPILING_EMULATOR}")
  gtest_discover_tests(test_windows_audio
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    PROPERTIES TIMEOUT 600 LABELS "windows_audio")
endfunction()
