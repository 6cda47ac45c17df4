// Small services the graph builders share: their log line and the environment
// switches they read.
#pragma once

#include "config/switches.h"
#include "core/log.h"
#include "sonaro.h"

namespace sonaro::blocks {

// Every builder message goes through the engine's log sink.
using sonaro::engine_log;

}  // namespace sonaro::blocks
