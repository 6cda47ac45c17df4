# The end-to-end cases load canary and ecapa_tdnn files that the model writers make.
target_link_libraries(${exe} PRIVATE parlivo_model_writer ecapa_writer)
