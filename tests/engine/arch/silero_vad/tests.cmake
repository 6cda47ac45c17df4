target_link_libraries(${exe} PRIVATE silero_vad_writer)
