#pragma once

// The opened model file that the loader hands to an architecture's load hook.

#include <map>
#include <string>

#include "ggml.h"
#include "gguf.h"

namespace sonaro {

struct ModelFile {
  std::string path;          // UTF-8, as given
  std::string architecture;  // general.architecture
  std::string variant;       // stt.variant, empty when absent
  // Every key whose value is a single string (the first occurrence of a key wins).
  // Moved into the model after a successful load.
  std::map<std::string, std::string> string_metadata;
  // Metadata and tensor information only; no tensor data. Owned.
  gguf_context *gguf = nullptr;

  ModelFile() = default;
  ModelFile(const ModelFile &) = delete;
  ModelFile &operator=(const ModelFile &) = delete;
  ~ModelFile();
};

// Opens a GGUF model file: 0; 1 null path; 3 path does not exist; 4 not a GGUF file,
// general.architecture missing or not a string, stt.variant not a string.
int open_model_file(ModelFile &file, const char *path);

// A ggml context (no data) holding one tensor per tensor of the file, with the file's
// names, types and shapes, for a load hook to check and bind its weights against; null
// (after a level-3 message under the owner's name) when the file cannot be read again.
// The weights' tensors live in it: the model keeps it (ggml_free) for as long as it
// keeps the weights.
ggml_context *open_weight_context(const ModelFile &file, const char *owner);

}  // namespace sonaro
