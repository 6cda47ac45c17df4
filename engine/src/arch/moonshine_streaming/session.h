#pragma once

// The streaming moonshine session: the encoder-decoder family's session (key/value
// cache, host encoder output, flash switches) that the runs and the stream build on.

#include "arch/moonshine_streaming/model.h"
#include "core/handles.h"
#include "run/enc_dec_run.h"
#include "sonaro.h"

namespace sonaro::moonshine_streaming {

class MoonshineStreamingSession : public enc_dec::EncDecSession {};

// Slot 2 of the descriptor: 1 for a model of another architecture.
sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out);

}  // namespace sonaro::moonshine_streaming
