# The repetition-guard switch is read once per process: its case runs in a process of
# its own with the switch set.
add_test(NAME NoRepetitionGuard.TheSwitchTurnsEveryTrimOff.process
  COMMAND ${exe} --gtest_filter=NoRepetitionGuard.TheSwitchTurnsEveryTrimOff)
set_tests_properties(NoRepetitionGuard.TheSwitchTurnsEveryTrimOff.process PROPERTIES
  ENVIRONMENT "SONARO_NO_REPETITION_GUARD=1;PARLIVO_NO_GUARD_CASE=1" LABELS "${name}" TIMEOUT 120
  FAIL_REGULAR_EXPRESSION "SKIPPED" WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
