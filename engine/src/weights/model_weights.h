#pragma once

// The steps every loader takes to put a model file's weights in place: the weight
// context opened on the file, the tensors bound and checked, the devices planned and
// the data loaded (mapped where it can be).

#include <vector>

#include "backend/backends.h"
#include "core/handles.h"
#include "ggml-backend.h"
#include "loader/model_file.h"
#include "weights/weights.h"

namespace sonaro::load_common {

// m.weight_ctx opened on the file; `bind(m.weight_ctx)` binds and checks the tensors
// (0 or its status); the devices planned into m.plan, whose primary becomes the
// model's backend; the data loaded into m.storage (`products` as for
// load_model_weights). 0, or the failing step's status (4 when the context cannot be
// opened). The model keeps whatever was made for its destructor to free.
template <class Model, class Bind>
int open_and_load_weights(ModelFile &file, const sonaro_model_load_params &params, const char *owner, Model &m,
                          Bind &&bind, const std::vector<ggml_tensor *> *products = nullptr) {
  m.weight_ctx = open_weight_context(file, owner);
  if (m.weight_ctx == nullptr) return SONARO_ERR_GGUF_LOAD;
  if (int st = bind(m.weight_ctx)) return st;
  if (int st = plan_model_devices(params.backend, to_ggml_device(params.device), owner, m.plan)) return st;
  m.backend = m.plan.primary;
  m.backend_name = ggml_backend_name(m.plan.primary);
  return load_model_weights(file.gguf, m.weight_ctx, m.plan, file, &params, owner, m.storage, products);
}

}  // namespace sonaro::load_common
