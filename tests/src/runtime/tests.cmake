# The X client that receives typed text, run by the typing tests (Linux only: the
# Windows build leaves those tests out, cmake/windows.cmake).
if(NOT WIN32)
  add_executable(x_text_receiver "${dir}/x_text_receiver.cpp")
  target_link_libraries(x_text_receiver PRIVATE PkgConfig::X11)
  add_dependencies(${exe} x_text_receiver)
  target_compile_definitions(${exe} PRIVATE
    X_TEXT_RECEIVER="$<TARGET_FILE:x_text_receiver>")
endif()
