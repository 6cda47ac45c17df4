#pragma once

// Frees of ggml objects that never let an exception escape into a teardown path: a
// failure costs at most the object being freed and leaves one warning in the log.

#include "ggml-backend.h"
#include "ggml.h"

namespace sonaro {

void free_buffer_contained(ggml_backend_buffer_t buffer) noexcept;
void free_backend_contained(ggml_backend_t backend) noexcept;
void free_sched_contained(ggml_backend_sched_t sched) noexcept;

// Frees a session's per-run scheduler and graph context and clears both slots.
void release_session_graph(ggml_backend_sched_t &sched, ggml_context *&graph_ctx) noexcept;

}  // namespace sonaro
