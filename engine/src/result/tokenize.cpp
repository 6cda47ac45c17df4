// sonaro_tokenize: text to token ids with the model's own tokenizer.

#include <climits>
#include <cstring>
#include <vector>

#include "api/guard.h"
#include "core/handles.h"
#include "tokenizer/tokenizer.h"

SONARO_API int32_t sonaro_tokenize(const sonaro_model *model, const char *text, sonaro_token_id *tokens,
                                   uint64_t capacity) {
  return sonaro::api::guard_value("sonaro_tokenize", INT32_MIN, [&]() -> int32_t {
    if (model == nullptr || text == nullptr) return INT32_MIN;
    const sonaro::Tokenizer *tok = model->tokenizer();
    if (tok == nullptr) return INT32_MIN;
    // The byte-level and raw-bytes encoder; it refuses sentencepiece vocabularies
    // (whose encoder serves only a recogniser's transcript prefix), whatever the text.
    std::vector<int32_t> ids;
    if (tok->encode(text, ids) != 0) return INT32_MIN;
    if (ids.size() > static_cast<size_t>(INT32_MAX)) return INT32_MIN;
    const auto n = static_cast<int32_t>(ids.size());
    if (capacity < static_cast<uint64_t>(n)) return -n;
    if (n == 0) return 0;
    if (tokens == nullptr) return INT32_MIN;
    std::memcpy(tokens, ids.data(), ids.size() * sizeof(int32_t));
    return n;
  });
}
