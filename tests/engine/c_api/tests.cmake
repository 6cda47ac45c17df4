# The exported-symbol test reads build/libsonaro.so.
add_dependencies(${exe} sonaro_shared)
target_link_libraries(${exe} PRIVATE ${CMAKE_DL_LIBS})
