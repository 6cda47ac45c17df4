/*
 * Reads the header of a GGUF file and prepares an empty tensor context from it. open_model_file
 * fills a ModelFile with the architecture, the variant and the string metadata;
 * open_weight_context then uses the gguf handle kept there, so the open must have succeeded first.
 * The handle is released by the ModelFile, while the context passes to the caller.
 */
#include "loader/model_file.h"

#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "gguf/readers.h"
#include "sonaro.h"

namespace sonaro {

ModelFile::~ModelFile() {
  if (gguf != nullptr) gguf_free(gguf);
}

int open_model_file(ModelFile &file, const char *path) {
  if (path == nullptr) return 1;
  file.path = path;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::u8path(path), ec)) return 3;
  if (file.gguf != nullptr) gguf_free(file.gguf);
  // The flag asks for no tensor data and the null for no tensor context, so opening stays cheap
  // even for a large file.
  file.gguf = gguf_init_from_file(path, gguf_init_params{true, nullptr});
  if (file.gguf == nullptr) return 4;  // ggml has logged its reason
  if (gguf_try_string(file.gguf, "general.architecture", file.architecture) != kGgufFound) {
    engine_log(SONARO_LOG_ERROR, "sonaro_model_load_file: %s: \"general.architecture\" is missing or not a string",
               path);
    return 4;
  }
  file.variant.clear();
  // An absent variant is accepted and stays empty; only a value of another type is refused.
  if (gguf_try_string(file.gguf, "stt.variant", file.variant) == kGgufWrongType) {
    engine_log(SONARO_LOG_ERROR, "sonaro_model_load_file: %s: \"stt.variant\" is not a string", path);
    return 4;
  }
  const int64_t n = gguf_get_n_kv(file.gguf);
  for (int64_t i = 0; i < n; ++i) {
    if (gguf_get_kv_type(file.gguf, i) != GGUF_TYPE_STRING) continue;
    const char *value = gguf_get_val_str(file.gguf, i);
    file.string_metadata.emplace(gguf_get_key(file.gguf, i), value ? value : "");
  }
  return 0;
}

ggml_context *open_weight_context(const ModelFile &file, const char *owner) {
  if (file.gguf == nullptr) {
    engine_log(SONARO_LOG_ERROR, "%s: model file %s is not open", owner, file.path.c_str());
    return nullptr;
  }
  const int64_t n = gguf_get_n_tensors(file.gguf);
  // Room for the tensor headers alone, as the last field turns data allocation off. The count is
  // at least 1, so the size is not zero for a file without tensors.
  ggml_init_params params{ggml_tensor_overhead() * static_cast<size_t>(n > 0 ? n : 1), nullptr, true};
  ggml_context *ctx = ggml_init(params);
  if (ctx == nullptr) {
    engine_log(SONARO_LOG_ERROR, "%s: cannot create the weight context of %s", owner, file.path.c_str());
    return nullptr;
  }
  // ggml's reader has checked every name, type and shape of the file.
  for (int64_t i = 0; i < n; ++i) {
    ggml_tensor *t = ggml_new_tensor(ctx, gguf_get_tensor_type(file.gguf, i), GGML_MAX_DIMS,
                                     gguf_get_tensor_ne(file.gguf, i));
    ggml_set_name(t, gguf_get_tensor_name(file.gguf, i));
  }
  return ctx;
}

}  // namespace sonaro
