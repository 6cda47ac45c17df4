# parlivo_rnnoise(): RNNoise (noise suppressor and speech probability) as the static
# library parlivo_rnnoise, compiled from the C source with its built-in model that
# scripts/setup-deps unpacks into .deps/rnnoise-src (bookworm's obs-studio source
# package carries it), the same way for Linux and for Windows. Floating-point
# contraction is off, so that no compiler fuses its products differently on one
# system than on the other.
include_guard(GLOBAL)

function(parlivo_rnnoise)
  set(dir "${PARLIVO_DEPS_DIR}/rnnoise-src")
  if(NOT EXISTS "${dir}/src/denoise.c")
    message(FATAL_ERROR "RNNoise's source is missing: run scripts/setup-deps")
  endif()
  add_library(parlivo_rnnoise STATIC
    "${dir}/src/denoise.c" "${dir}/src/rnn.c" "${dir}/src/rnn_data.c" "${dir}/src/rnn_reader.c"
    "${dir}/src/pitch.c" "${dir}/src/kiss_fft.c" "${dir}/src/celt_lpc.c")
  target_include_directories(parlivo_rnnoise SYSTEM PUBLIC "${dir}/include")
  target_include_directories(parlivo_rnnoise PRIVATE "${dir}/src")
  target_compile_definitions(parlivo_rnnoise PRIVATE COMPILE_OPUS)
  target_compile_options(parlivo_rnnoise PRIVATE -O2 -ffp-contract=off -w)
  set_target_properties(parlivo_rnnoise PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
  if(NOT WIN32)
    target_link_libraries(parlivo_rnnoise PUBLIC m)
  endif()
endfunction()
