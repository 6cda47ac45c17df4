#include "moonshine_streaming_helper.h"

namespace parlivo::test {

sonaro_status load_moonshine_streaming(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out) {
  const auto path = dir / "moonshine_streaming.gguf";
  file.write(path);
  return load_model_file(path, out);
}

}  // namespace parlivo::test
