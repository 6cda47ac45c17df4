#pragma once

#include "core/handles.h"
#include "sonaro.h"

namespace sonaro {

// Fills a timings record from any session: 1 for a null session or record, 14 below
// 24 bytes, else 0 with the model's load time and the session's three counters.
sonaro_status session_timings(const SessionCore *session, sonaro_timings *out);

}  // namespace sonaro
