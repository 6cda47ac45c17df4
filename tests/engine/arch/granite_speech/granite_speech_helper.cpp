#include "granite_speech_helper.h"

namespace parlivo::test {

sonaro_status load_granite_speech(const TempDir &dir, const tools::FileDesc &file, ModelPtr &out,
                                  const std::string &name) {
  const auto path = dir / name;
  file.write(path);
  return load_model_file(path, out);
}

SessionPtr granite_session(sonaro_model *model, int threads, int32_t n_ctx) {
  sonaro_session_params p;
  sonaro_session_params_default(&p);
  p.n_threads = threads;
  p.n_ctx = n_ctx;
  sonaro_session *s = nullptr;
  if (sonaro_session_init(model, &p, &s) != SONARO_OK) return nullptr;
  return SessionPtr(s);
}

}  // namespace parlivo::test
