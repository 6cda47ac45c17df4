#pragma once

// Debug tensor dumps: when SONARO_DUMP_DIR names a directory, chosen tensors of a run
// are written there as "<stem>.f32" (raw little-endian floats) and "<stem>.json" (their
// description). Problems are reported on standard error and never affect the run.

#include <cstdint>
#include <string>

#include "ggml.h"

namespace sonaro {

// First call: reads SONARO_DUMP_DIR (unset or empty: off); later calls return the
// remembered answer.
bool dump_init();
bool dump_enabled();
const char *dump_dir();

// The innermost stage text prefixes every file stem.
void dump_push_stage(const char *stage);
void dump_pop_stage();

// Marks the tensor and everything it views as a graph output (dumping on only).
void dump_mark_output(ggml_tensor *tensor);

void dump_tensor(const char *name, const ggml_tensor *tensor, const char *stage);
void dump_host_f32(const char *name, const float *data, int64_t n_elem, const int64_t *shape, int rank,
                   const char *stage);

// Per-block encoder dumps stay off.
inline bool dump_blocks_enabled() { return false; }
inline const char *dump_block_names() { return nullptr; }

// The description file's text (exposed for tests).
std::string dump_json_text(const char *name, const char *stage, const int64_t *shape, int rank, const float *data,
                           int64_t n_elem);

// Forgets the cached decision, so a test can read the switch again.
void dump_reset_for_testing();

}  // namespace sonaro
