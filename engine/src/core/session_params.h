#pragma once

// What every speech session takes from the caller's session parameters.

#include "core/handles.h"
#include "sonaro.h"

namespace sonaro {

// The session's model, its thread count and key/value cache type and, when
// `reads_n_ctx` and the record is new enough to carry it, its decoder context. Null
// parameters leave the session's defaults.
void apply_session_params(sonaro_session &session, sonaro_model *model, const sonaro_session_params *params,
                          bool reads_n_ctx);

}  // namespace sonaro
