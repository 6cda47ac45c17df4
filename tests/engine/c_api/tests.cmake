# The exported-symbol test reads build/libsonaro.so.
add_dependencies(${exe} sonaro_shared)
target_link_libraries(${exe} PRIVATE ${CMAKE_DL_LIBS})
# The C user of the header is strict C99.
set_target_properties(${exe} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
set_source_files_properties("${dir}/c_api_helper.c" PROPERTIES COMPILE_OPTIONS "-pedantic-errors")
