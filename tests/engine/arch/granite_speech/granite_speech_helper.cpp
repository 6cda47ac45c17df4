/*
 * Passes model files and session settings on to the shared speech helpers, placing each file
 * inside the test's own folder under the given name.
 */
#include "granite_speech_helper.h"
#include "support/speech_files.h"

namespace parlivo::test {

sonaro_status load_granite_speech(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out,
                                  const std::string &name) {
  return write_and_load(file, dir / name, out);
}

SessionPtr granite_session(sonaro_model *model, int threads, int32_t n_ctx) {
  return open_session_with_threads(model, threads, n_ctx);
}

}  // namespace parlivo::test
