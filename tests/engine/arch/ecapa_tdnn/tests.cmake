target_link_libraries(${exe} PRIVATE ecapa_writer)
