# The dump folder is decided once per process: the case that checks the decision runs
# in a process of its own with the switch set to a folder that does not exist.
add_test(NAME DumpSwitch.TheFirstDecisionIsAnnouncedOnce.process
  COMMAND ${exe} --gtest_filter=DumpSwitch.TheFirstDecisionIsAnnouncedOnce)
set_tests_properties(DumpSwitch.TheFirstDecisionIsAnnouncedOnce.process PROPERTIES
  ENVIRONMENT "SONARO_DUMP_DIR=/nonexistent/parlivo-dumps;PARLIVO_DUMP_CASE=1" LABELS "${name}" TIMEOUT 120
  FAIL_REGULAR_EXPRESSION "SKIPPED" WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
