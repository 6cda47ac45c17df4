# The program the end-to-end tests run, and the X client that receives typed text.
add_executable(parlivo_e2e "${dir}/e2e_program.cpp")
target_link_libraries(parlivo_e2e PRIVATE parlivo_app sonaro parlivo_flags)
add_dependencies(${exe} parlivo_e2e x_text_receiver)
target_compile_definitions(${exe} PRIVATE
  PARLIVO_E2E="$<TARGET_FILE:parlivo_e2e>"
  X_TEXT_RECEIVER="$<TARGET_FILE:x_text_receiver>")
