#include "core/session_params.h"

namespace sonaro {

void apply_session_params(sonaro_session &s, sonaro_model *model, const sonaro_session_params *params,
                          bool reads_n_ctx) {
  s.model = model;
  if (params == nullptr) return;
  s.n_threads = params->n_threads;
  s.kv_type = params->kv_type;
  // Records from before the context field end ahead of it.
  if (reads_n_ctx && params->struct_size >= 20) s.n_ctx = params->n_ctx;
}

}  // namespace sonaro
