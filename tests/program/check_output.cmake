# Runs the program once (cmake -P) and compares what it prints with a file of
# tests/program/expected, in which @PROGRAM@ stands for the program's file name (the
# usage lines name it). Windows line ends are read as line feeds.
#   PROGRAM    the program; EMULATOR  what runs it (empty: nothing)
#   ARGS       its arguments (separated by spaces); EXIT  the exit code it must end with
#   STDOUT / STDERR  expected files for standard output / error (empty: prints nothing)
cmake_minimum_required(VERSION 3.25)
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${emulator} "${PROGRAM}" ${args}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
get_filename_component(name "${PROGRAM}" NAME)
if(NOT code STREQUAL "${EXIT}")
  message(SEND_ERROR "${name} ${ARGS}: exit code ${code}, expected ${EXIT}")
endif()
foreach(stream out err)
  string(TOUPPER "STD${stream}" var)
  set(expected "")
  if(${var})
    file(READ "${${var}}" expected)
    string(REPLACE "@PROGRAM@" "${name}" expected "${expected}")
  endif()
  string(REPLACE "\r\n" "\n" actual "${${stream}}")
  if(NOT actual STREQUAL expected)
    message(SEND_ERROR "${name} ${ARGS}: standard ${stream}put differs.\n--- expected\n${expected}--- printed\n${actual}---")
  endif()
endforeach()
