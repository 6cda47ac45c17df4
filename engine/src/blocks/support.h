// Small services the graph builders share: their log line and the environment
// switches they read.
#pragma once

#include <cstdint>

#include "core/log.h"
#include "sonaro.h"

namespace sonaro::blocks {

// Every builder message goes through the engine's log sink.
using sonaro::engine_log;

// The environment value, with an empty value treated as unset (null).
const char* env_value(const char* name);
// True when the variable is set, non-empty and does not begin with the digit 0.
bool env_flag(const char* name);

}  // namespace sonaro::blocks
