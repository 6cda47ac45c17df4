#pragma once

// An ecapa_tdnn file whose answer does not depend on the audio: the classifier's
// output weights are zero, so its logits are its bias, which the caller chooses.
// Tests use it to make the language identifier pick a given label with a given
// probability.

#include <vector>

#include "ecapa_writer/ecapa_file.h"

namespace parlivo::tools {

class FixedLogits {
 public:
  // `logits` holds one value per label, in the label table's order. The values are
  // bound to `file` and must live until it has been written.
  FixedLogits(EcapaFile &file, std::vector<float> logits);

 private:
  std::vector<unsigned char> zero_weights_;
  std::vector<float> bias_;
};

}  // namespace parlivo::tools
