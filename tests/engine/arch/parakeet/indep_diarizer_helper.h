// The embedded diarizer of the independent parakeet models: every weight zero (norm
// gains and variances one), so the speaker head gives its bias in every frame, and the
// speaker probabilities are sigmoid(logit); `over` replaces tensors by name (without
// the diarizer's "sortformer." prefix).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/reference_fixture.h"
#include "support/gguf_writer.h"

namespace parakeet_indep {

void add_diarizer(parlivo::test::GgufWriter &w, const std::vector<float> &logits,
                  const std::map<std::string, parlivo::test::FixtureArray> &over = {});

}  // namespace parakeet_indep
