target_link_libraries(${exe} PRIVATE parlivo_model_writer)
