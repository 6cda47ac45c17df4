/*
 * Model files are written to a temporary folder and loaded back, so the tests go through the real
 * loader. Sessions and runs then use the public interface, except that a run's probabilities are
 * read from the session's stream cache. Recordings are synthesized sample by sample, and a tiny
 * scripted model gives them exact expected segments.
 */
#include "sortformer_helper.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sortformer_test {

sonaro_status load(const TempDir &dir, const parlivo::tools::FileDesc &file, ModelPtr &out) {
  const auto path = dir / "sortformer.gguf";
  file.write(path);
  return parlivo::test::load_model_file(path, out);
}

sonaro_status load(const TempDir &dir, const parlivo::tools::SortformerDesc &desc, ModelPtr &out) {
  return load(dir, parlivo::tools::build_sortformer(desc), out);
}

DiarizePtr open_diarize(sonaro_model *model, int threads) {
  sonaro_diarize_session_params p;
  sonaro_diarize_session_params_default(&p);
  p.n_threads = threads;
  sonaro_diarize_session *s = nullptr;
  if (sonaro_diarize_session_init(model, &p, &s) != SONARO_OK) return nullptr;
  return DiarizePtr(s);
}

Diarization diarize(sonaro_diarize_session *s, const std::vector<float> &pcm, int32_t latency) {
  Diarization d;
  sonaro_diarize_params p;
  sonaro_diarize_params_default(&p);
  sonaro_sortformer_params ext;
  sonaro_sortformer_params_default(&ext);
  // Only -1 means no extension; -2 is passed on, so that a test can see the engine refuse it.
  if (latency >= 0 || latency < -1) {
    ext.latency = latency;
    p.ext = &ext;
  }
  d.status = sonaro_diarize_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  if (d.status != SONARO_OK) return d;
  const int32_t n = sonaro_diarize_n_segments(s);
  for (int32_t i = 0; i < n; ++i) {
    sonaro_speaker_segment seg;
    seg.struct_size = sizeof seg;
    if (sonaro_diarize_get_segment(s, i, &seg) == SONARO_OK) d.segments.push_back({seg.t0_ms, seg.t1_ms, seg.speaker_id});
  }
  // The cast is unchecked: the handle must come from a sortformer model.
  const auto &session = *static_cast<const sonaro::sortformer::SortformerSession *>(s);
  d.probs = session.stream.cache.out_preds;
  return d;
}

std::vector<float> tones(const std::vector<Span> &spans) {
  std::vector<float> pcm;
  for (const Span &s : spans) {
    // Rounded, not truncated: 0.52 s gives 8320 samples, which is 6.5 frames of 80 ms.
    const size_t n = static_cast<size_t>(std::lround(s.seconds * 16000));
    for (size_t i = 0; i < n; ++i) {
      // Each span fades in and out over 20 ms, so that no click is heard in every band.
      const double edge = std::min<double>({1.0, static_cast<double>(i) / 320.0, static_cast<double>(n - i) / 320.0});
      // Time counts from the start of the recording, so a tone keeps its phase across spans.
      const double t = static_cast<double>(pcm.size()) / 16000.0;
      double v = 0.0;
      if (s.low) v += 0.3 * std::sin(2 * M_PI * 400.0 * t);
      if (s.high) v += 0.3 * std::sin(2 * M_PI * 4000.0 * t);
      pcm.push_back(static_cast<float>(v * edge));
    }
  }
  return pcm;
}

parlivo::tools::SortformerDesc scripted_desc() {
  parlivo::tools::SortformerDesc d;
  d.enc_layers = 1;
  d.enc_d = 16;
  d.enc_heads = 2;
  d.enc_ff = 16;
  d.sub_channels = 1;
  d.tf_layers = 1;
  d.tf_d = 8;
  d.tf_heads = 2;
  d.tf_ff = 8;
  d.scripted = true;
  return d;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  if (value != nullptr) setenv(name, value, 1);
  else unsetenv(name);
}

// The variable is removed, not put back to an earlier value, so two objects on one name must not
// be nested.
ScopedEnv::~ScopedEnv() { unsetenv(name_.c_str()); }

}  // namespace sortformer_test
