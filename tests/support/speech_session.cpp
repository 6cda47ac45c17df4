/*
 * Wraps the engine's C calls for loading a model and opening a session in owning handles, and
 * synthesises a repeatable test signal. Sessions start from the engine's default parameters and
 * override only a few; a failed init gives a null handle.
 */
#include "support/speech_session.h"

#include "support/speech_files.h"

#include <cmath>

namespace parlivo::test {

sonaro_status load_model_file(const std::filesystem::path &path, ModelPtr &out) {
  sonaro_model *m = nullptr;
  const sonaro_status st = sonaro_model_load_file(path.string().c_str(), nullptr, &m);
  // This also frees any model `out` held before, so sessions still using that one must be closed
  // first.
  out.reset(m);
  return st;
}

SessionPtr open_session(sonaro_model *model, int32_t n_ctx, int32_t kv_type) {
  sonaro_session_params p;
  sonaro_session_params_default(&p);
  p.n_threads = 2;
  p.n_ctx = n_ctx;
  p.kv_type = kv_type;
  sonaro_session *s = nullptr;
  if (sonaro_session_init(model, &p, &s) != SONARO_OK) return nullptr;
  return SessionPtr(s);
}

SessionPtr open_session_with_threads(sonaro_model *model, int threads) {
  sonaro_session_params p;
  sonaro_session_params_default(&p);
  return open_session_with_threads(model, threads, p.n_ctx);
}

SessionPtr open_session_with_threads(sonaro_model *model, int threads, int32_t n_ctx) {
  sonaro_session_params p;
  sonaro_session_params_default(&p);
  p.n_threads = threads;
  p.n_ctx = n_ctx;
  sonaro_session *s = nullptr;
  if (sonaro_session_init(model, &p, &s) != SONARO_OK) return nullptr;
  return SessionPtr(s);
}

std::vector<float> test_audio(double seconds, uint32_t seed) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  uint32_t s = seed;
  for (size_t i = 0; i < pcm.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits of the state divided by 2^24 lie in [0, 1), so noise lies in [-0.5, 0.5) and
    // adds at most 0.025 to the tone's 0.3.
    const double noise = static_cast<double>(s >> 8) / 16777216.0 - 0.5;
    pcm[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * i / 16000.0) + 0.05 * noise);
  }
  return pcm;
}

}  // namespace parlivo::test
