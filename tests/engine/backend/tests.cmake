# A stand-in backend module, and the tests that need an environment or a fresh
# process of their own: SONARO_BACKENDS is read once per process, and the first
# registration decision fixes the allowed-backend mask for the life of the process.
# Linux only (cmake/windows.cmake says why).
if(WIN32)
  return()
endif()
add_library(parlivo_fake_backend MODULE "${dir}/fake_backend_module.c")
set_target_properties(parlivo_fake_backend PROPERTIES PREFIX "" OUTPUT_NAME fake_backend)
target_link_libraries(parlivo_fake_backend PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(${exe} parlivo_fake_backend)
target_compile_definitions(${exe} PRIVATE PARLIVO_FAKE_BACKEND="$<TARGET_FILE:parlivo_fake_backend>")

# case name | SONARO_BACKENDS (or -) | test
set(parlivo_backend_process_cases
  "capitals|CUDA, VULKAN|BackendProcess.NamesInCapitals"
  "unknown|gpu|BackendProcess.AnUnknownName"
  "all_unknown|all,gpu|BackendProcess.AllAndAnUnknownName"
  "separators|, ,,|BackendProcess.OnlySeparators"
  "empty||BackendProcess.EmptyAllowsEverything"
  "fixing|-|BackendProcess.TheFirstDecisionFixesTheMask"
  "scan_mask|cpu,vulkan|BackendProcess.AScanLoadsOnlyAllowedFamilies"
  "scan_all|-|BackendProcess.AScanLoadsAllowedModules"
  "startup|-|BackendProcess.TheStartUpPathLoadsNoCode")
foreach(entry ${parlivo_backend_process_cases})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 case)
  list(GET parts 1 value)
  list(GET parts 2 test)
  set(env "PARLIVO_BACKEND_CASE=${case}")
  if(NOT value STREQUAL "-")
    list(APPEND env "SONARO_BACKENDS=${value}")
  endif()
  add_test(NAME ${test}.process COMMAND ${exe} --gtest_filter=${test})
  # A skip here would mean the case did not get its environment.
  set_tests_properties(${test}.process PROPERTIES ENVIRONMENT "${env}" LABELS "${name}" TIMEOUT 120
    FAIL_REGULAR_EXPRESSION "SKIPPED"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
endforeach()
