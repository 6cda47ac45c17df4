# The repetition guard's switch is read once per process: its off state gets a
# process of its own.
add_test(NAME engine_blocks_guard_off COMMAND ${exe} --gtest_filter=BatchedDecode.GuardSwitchedOffRunsToTheBudget)
set_tests_properties(engine_blocks_guard_off PROPERTIES
  ENVIRONMENT "SONARO_NO_REPETITION_GUARD=1" LABELS "${name}" TIMEOUT 120)
