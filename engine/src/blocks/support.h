// Small services the graph builders share: their log line and the environment
// switches they read.
#pragma once

#include <cstdint>

namespace sonaro::blocks {

// Engine log line (levels 1 info, 2 warning, 3 error, 4 debug), printf-style.
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The environment value, with an empty value treated as unset (null).
const char* env_value(const char* name);
// True when the variable is set, non-empty and does not begin with the digit 0.
bool env_flag(const char* name);

// Status codes the builders hand back.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusBadModel = 4;
inline constexpr int kStatusOutOfMemory = 7;
inline constexpr int kStatusBackend = 8;
inline constexpr int kStatusAborted = 13;

}  // namespace sonaro::blocks
