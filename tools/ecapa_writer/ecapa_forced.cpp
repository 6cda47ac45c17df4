/*
 * Points the classifier's entries in the GGUF context at buffers held by the FixedLogits object,
 * leaving the seeded data in EcapaFile untouched.
 */
#include "ecapa_writer/ecapa_forced.h"

#include <stdexcept>

namespace parlivo::tools {

// Construct it after any EcapaFile::drop, which would bring the seeded data back. Five labels need
// a bias of 20 bytes.
FixedLogits::FixedLogits(EcapaFile &file, std::vector<float> logits) : bias_(std::move(logits)) {
  gguf_context *g = file.gguf();
  const int64_t weight = gguf_find_tensor(g, "cls.out.weight");
  const int64_t bias = gguf_find_tensor(g, "cls.out.bias");
  if (weight < 0 || bias < 0) throw std::invalid_argument("fixed logits: the classifier output is missing");
  if (gguf_get_tensor_size(g, bias) != bias_.size() * sizeof(float)) {
    throw std::invalid_argument("fixed logits: one value per label is needed");
  }
  // All-zero bytes are zero in F32, F16 and Q8_0 alike.
  zero_weights_.assign(gguf_get_tensor_size(g, weight), 0);
  gguf_set_tensor_data(g, "cls.out.weight", zero_weights_.data());
  gguf_set_tensor_data(g, "cls.out.bias", bias_.data());
}

}  // namespace parlivo::tools
