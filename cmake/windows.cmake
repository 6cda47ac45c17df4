# What the Windows cross-build (cmake/mingw-w64-x86_64.cmake) needs beyond the Linux
# one: GoogleTest built from Debian's source with the cross compiler, and the list of
# test support files the Windows build's tests use (the rest drive the Linux desktop:
# Xvfb, PulseAudio, X11 windows, child processes, the OpenSSL test HTTPS server).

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

# parlivo_windows_test_support(<var>): keeps in <var> the support files of the tests that
# the Windows build runs. Every test source then reads tests/support/posix_compat.h first.
function(parlivo_windows_test_support var)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/tests/support/posix_compat.h>")
  set(kept)
  foreach(f ${${var}})
    if(f MATCHES "/(eventually|gguf_writer|guard_bytes|indep_model|indep_test|log_capture|program_windows|reference_fixture|scripted_arch|signing_key|speech_models|speech_session|stage_compare|temp_dir|test_arch|threads|tone_audio)\\.cpp$")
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

# Tests left out of the Windows build, with why (each a file below tests/):
#   engine/backend/backend_process_test.cpp  its stand-in backend module is an ELF
#       shared object that names itself through dladdr, and the test counts the loaded
#       modules with dl_iterate_phdr (the directory scan itself is the same code on
#       Windows, with ggml-*.dll names, and backends_test.cpp runs there).
# The desktop tests, which drive a Linux desktop (Xvfb, X11 windows, PulseAudio) or the
# running program on one:
#   src/app/app_test.cpp                 the program itself on Xvfb with PulseAudio
#   src/audio/(capture|playback)_test    a private PulseAudio server
#   src/e2e/e2e_test.cpp                 a whole dictation on the Linux desktop
#   src/runtime/(runtime|typing)_test    the runtime recording from PulseAudio, typing through X11
#   src/shortcut/shortcut_test.cpp       the shortcut through Xvfb's keyboard
#   src/ui/(app|desktop)_test.cpp        the window and tray on Xvfb
#   src/ui/settings/                     the settings pages drawn on Xvfb (gui_harness_helper)
# Tests whose fixture is the test HTTPS server (OpenSSL's TLS over POSIX sockets and a
# child process):
#   src/net/https_client_test.cpp, src/model/(model_files|prepare_models)_test.cpp,
#   src/updater/updater_test.cpp, src/vocabulary/database_test.cpp
# Tests built on POSIX process and file mechanisms that Windows does not have:
#   src/platform/system_test.cpp         the lock held by a fork()ed child, POSIX file modes
#
# Single cases left out (a GoogleTest filter), with why:
#   Wav.FilesMadeBySox                 sox, a Linux program here, writes its files
#   RecognizeScripted.SpokenWordsThroughTheRealDetector, RecognizeToolModels.(TextInTheDetectedLanguage|
#       SilenceAndTheHalfSecondRule|LongRecordingTranscribedInPieces)
#   Denoising.RnnoiseOutputLinesUpWithItsInput, SpeechDetection.FindsSpokenEnglishAndRomanian,
#       RnnoiseScores.StretchesAgreeWithOneLongPass
#                                      espeak-ng, a Linux program here, speaks their recordings
#   Fonts.GlyphRangesCoverEveryInterfaceText  loads the faces a program finds beside it, and
#                                      the test programs have no "fonts" folder there (the same
#                                      DejaVu files and code as on Linux; tests/windows/fonts_test.cpp
#                                      checks the Windows faces and their glyphs)
#   LanguageEnvironment.*              the languages of LANGUAGE, LC_ALL, LC_MESSAGES and LANG;
#                                      Windows asks GetUserPreferredUILanguages instead
set(PARLIVO_WINDOWS_SKIPPED_CASES "Wav.FilesMadeBySox:RecognizeScripted.SpokenWordsThroughTheRealDetector:\
RecognizeToolModels.TextInTheDetectedLanguage:RecognizeToolModels.SilenceAndTheHalfSecondRule:\
RecognizeToolModels.LongRecordingTranscribedInPieces:\
Fonts.GlyphRangesCoverEveryInterfaceText:LanguageEnvironment.*:\
Denoising.RnnoiseOutputLinesUpWithItsInput:SpeechDetection.FindsSpokenEnglishAndRomanian:\
RnnoiseScores.StretchesAgreeWithOneLongPass")
#
# One case skips itself where the system makes no symbolic link: under wine always
# (its CreateSymbolicLinkW does nothing), on Windows without the privilege or developer
# mode. Dumps.SymbolicLinksAreNotFollowed (engine/dump/dump_test.cpp) shows that a
# dump does not write through a link in its file's place; the same refusal (the file
# opened as a reparse point) cannot be reached without a link.
string(JOIN "|" PARLIVO_WINDOWS_SKIPPED_TESTS
  "/engine/backend/backend_process_test\\.cpp$"
  "/src/app/app_test\\.cpp$" "/src/audio/(capture|playback)_test\\.cpp$" "/src/e2e/"
  "/src/runtime/(runtime|typing)_test\\.cpp$" "/src/shortcut/" "/src/ui/(app|desktop)_test\\.cpp$"
  "/src/ui/settings/"
  "/src/net/https_client_test\\.cpp$" "/src/model/(model_files|prepare_models)_test\\.cpp$"
  "/src/updater/updater_test\\.cpp$" "/src/vocabulary/database_test\\.cpp$"
  "/src/platform/system_test\\.cpp$")

# parlivo_windows_test_sources(<var>): <var> (test files or helpers) without the tests
# left out above.
function(parlivo_windows_test_sources var)
  set(kept)
  foreach(f ${${var}})
    if(NOT f MATCHES "${PARLIVO_WINDOWS_SKIPPED_TESTS}")
      list(APPEND kept "${f}")
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# parlivo_windows_platform(): the libraries built by scripts/setup-deps windows in
# .deps/windows that the program links on Windows: GLFW (its Win32 backend), Dear ImGui
# and libsodium.
function(parlivo_windows_platform)
  set(glfw "${PARLIVO_DEPS_DIR}/windows/lib/libglfw3.a")
  if(NOT EXISTS "${glfw}")
    message(FATAL_ERROR "GLFW for Windows is missing: run scripts/setup-deps windows")
  endif()
  # Dear ImGui with its GLFW and OpenGL 3 backends, compiled from Debian's source as
  # Debian's static library holds them on Linux (include paths alike: <imgui.h>,
  # <backends/imgui_impl_glfw.h>).
  set(imgui "${PARLIVO_DEPS_DIR}/windows/imgui")
  if(EXISTS "${imgui}/imgui.cpp")
    add_library(parlivo_imgui_windows STATIC
      "${imgui}/imgui.cpp" "${imgui}/imgui_draw.cpp" "${imgui}/imgui_tables.cpp"
      "${imgui}/imgui_widgets.cpp" "${imgui}/backends/imgui_impl_glfw.cpp"
      "${imgui}/backends/imgui_impl_opengl3.cpp" "${imgui}/misc/cpp/imgui_stdlib.cpp")
    target_include_directories(parlivo_imgui_windows SYSTEM PUBLIC "${imgui}" "${imgui}/misc/cpp"
      "${PARLIVO_DEPS_DIR}/windows/include")
    target_link_libraries(parlivo_imgui_windows PUBLIC "${glfw}" gdi32 opengl32)
  endif()
  # The interface's faces where Windows has no Segoe UI: Debian's DejaVu Sans
  # (fonts-dejavu-core) in "fonts" beside the programs, copied by the build.
  set(dejavu "/usr/share/fonts/truetype/dejavu")
  add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/fonts/DejaVuSans.ttf" "${CMAKE_BINARY_DIR}/fonts/DejaVuSans-Bold.ttf"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/fonts"
    COMMAND "${CMAKE_COMMAND}" -E copy "${dejavu}/DejaVuSans.ttf" "${dejavu}/DejaVuSans-Bold.ttf" "${CMAKE_BINARY_DIR}/fonts/"
    DEPENDS "${dejavu}/DejaVuSans.ttf" "${dejavu}/DejaVuSans-Bold.ttf"
    COMMENT "Copying the DejaVu fonts beside the programs")
  add_custom_target(parlivo_fonts_windows ALL
    DEPENDS "${CMAKE_BINARY_DIR}/fonts/DejaVuSans.ttf" "${CMAKE_BINARY_DIR}/fonts/DejaVuSans-Bold.ttf")
  # libsodium (strict Ed25519 verification and SHA-256), static.
  set(sodium "${PARLIVO_DEPS_DIR}/windows/lib/libsodium.a")
  if(EXISTS "${sodium}")
    add_library(parlivo_sodium_windows STATIC IMPORTED GLOBAL)
    set_target_properties(parlivo_sodium_windows PROPERTIES IMPORTED_LOCATION "${sodium}"
      INTERFACE_INCLUDE_DIRECTORIES "${PARLIVO_DEPS_DIR}/windows/include"
      INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
  endif()
endfunction()

# parlivo_windows_platform_tests(): the tests of the program's Windows layers on their
# own (tests/windows), with them the check that RNNoise cleans a recording as on Linux;
# one program run under wine as the others are.
function(parlivo_windows_platform_tests)
  include(GoogleTest)
  add_executable(test_windows_platform
    "${CMAKE_SOURCE_DIR}/tests/windows/platform_test.cpp" "${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp"
    "${CMAKE_SOURCE_DIR}/tests/windows/denoise_test.cpp")
  target_include_directories(test_windows_platform PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_options(test_windows_platform PRIVATE
    "SHELL:-include ${CMAKE_SOURCE_DIR}/tests/support/posix_compat.h")
  target_link_libraries(test_windows_platform PRIVATE parlivo_app parlivo_rnnoise GTest::gtest_main)
  gtest_discover_tests(test_windows_platform
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    PROPERTIES TIMEOUT 600 LABELS "windows_platform")
endfunction()

# parlivo_windows_desktop_tests(): the tests of the tray, the program's windows and
# the fonts (tests/windows), on a desktop: Xvfb with openbox, where wine shows its
# windows and its own notification area (scripts/windows-test --desktop), against the
# program's library.
function(parlivo_windows_desktop_tests)
  if(NOT TARGET parlivo_imgui_windows)
    return()
  endif()
  include(GoogleTest)
  set(t "${CMAKE_SOURCE_DIR}/tests")
  add_executable(test_windows_desktop
    "${t}/windows/tray_test.cpp" "${t}/windows/indicator_test.cpp" "${t}/windows/fonts_test.cpp"
    "${t}/windows/desktop_support.cpp" "${t}/support/eventually.cpp" "${t}/support/temp_dir.cpp")
  target_include_directories(test_windows_desktop PRIVATE "${t}")
  target_compile_options(test_windows_desktop PRIVATE
    "SHELL:-include ${CMAKE_SOURCE_DIR}/tests/support/posix_compat.h")
  target_link_libraries(test_windows_desktop PRIVATE parlivo_app GTest::gtest_main)
  add_dependencies(test_windows_desktop parlivo_fonts_windows)
  gtest_discover_tests(test_windows_desktop
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    PROPERTIES TIMEOUT 600 LABELS "windows_desktop" RUN_SERIAL TRUE)
endfunction()

# parlivo_windows_app_libraries(): what the program's library links on Windows in place
# of the Linux system's libraries, compiled here from the sources scripts/setup-deps
# put in .deps/windows-src:
#   parlivo_icu_windows  ICU's "common" library (the Linux build's libicu72, same
#       release) with ICU's stub data: the Unicode properties and the case mapping the
#       program uses come from tables built into the code and need no data file.
#   parlivo_png_windows  libpng, with its prebuilt configuration.
function(parlivo_windows_app_libraries)
  find_package(ZLIB REQUIRED)
  set(winsrc "${PARLIVO_DEPS_DIR}/windows-src")
  if(NOT EXISTS "${winsrc}/.parlivo-stamp")
    message(FATAL_ERROR "ICU and libpng's sources for Windows are missing: run scripts/setup-deps windows")
  endif()
  file(GLOB icu_sources "${winsrc}/icu/common/*.cpp")
  add_library(parlivo_icu_windows STATIC ${icu_sources} "${winsrc}/icu/stubdata/stubdata.cpp")
  set_target_properties(parlivo_icu_windows PROPERTIES CXX_STANDARD 17 POSITION_INDEPENDENT_CODE OFF)
  target_compile_definitions(parlivo_icu_windows PRIVATE U_COMMON_IMPLEMENTATION U_ATTRIBUTE_DEPRECATED=
    PUBLIC U_STATIC_IMPLEMENTATION)
  target_compile_options(parlivo_icu_windows PRIVATE -w)
  target_include_directories(parlivo_icu_windows PRIVATE "${winsrc}/icu/common")
  target_include_directories(parlivo_icu_windows SYSTEM INTERFACE "${winsrc}/icu/common")
  target_link_libraries(parlivo_icu_windows PUBLIC advapi32)

  set(png "${winsrc}/libpng")
  add_library(parlivo_png_windows STATIC
    "${png}/png.c" "${png}/pngerror.c" "${png}/pngget.c" "${png}/pngmem.c" "${png}/pngpread.c"
    "${png}/pngread.c" "${png}/pngrio.c" "${png}/pngrtran.c" "${png}/pngrutil.c" "${png}/pngset.c"
    "${png}/pngtrans.c" "${png}/pngwio.c" "${png}/pngwrite.c" "${png}/pngwtran.c" "${png}/pngwutil.c")
  target_compile_options(parlivo_png_windows PRIVATE -w)
  target_include_directories(parlivo_png_windows SYSTEM PUBLIC "${png}")
  target_link_libraries(parlivo_png_windows PUBLIC ZLIB::ZLIB)
endfunction()

# parlivo_windows_audio_tests(): the audio layer's tests (tests/windows/audio_test.cpp),
# each run beside a private PulseAudio server that wine's WASAPI plays and records
# through (tests/windows/with-pulse), and alone: the sound flows in real time, and a
# machine busy with other tests can starve wine's sound path of the processor.
function(parlivo_windows_audio_tests)
  include(GoogleTest)
  add_executable(test_windows_audio "${CMAKE_SOURCE_DIR}/tests/windows/audio_test.cpp")
  target_link_libraries(test_windows_audio PRIVATE parlivo_app GTest::gtest_main)
  set_target_properties(test_windows_audio PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_SOURCE_DIR}/tests/windows/with-pulse;${CMAKE_CROSSCOMPILING_EMULATOR}")
  gtest_discover_tests(test_windows_audio
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    PROPERTIES TIMEOUT 600 LABELS "windows_audio" RUN_SERIAL TRUE)
endfunction()
