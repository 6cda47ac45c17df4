#pragma once

// Shared pieces of the sortformer tests: files written by the model writer, diarize
// sessions and runs through the engine interface, recordings of tones and switches.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/sortformer/model.h"
#include "model_writer/sortformer_file.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace sortformer_test {

using parlivo::test::ModelPtr;
using parlivo::test::TempDir;

struct DiarizeDeleter {
  void operator()(sonaro_diarize_session *s) const { sonaro_diarize_session_free(s); }
};
using DiarizePtr = std::unique_ptr<sonaro_diarize_session, DiarizeDeleter>;

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load(const TempDir &dir, const parlivo::tools::FileDesc &file, ModelPtr &out);
sonaro_status load(const TempDir &dir, const parlivo::tools::SortformerDesc &desc, ModelPtr &out);

// A diarize session on `threads` threads, or null.
DiarizePtr open_diarize(sonaro_model *model, int threads = 2);

struct Segment {
  int64_t t0_ms, t1_ms;
  int32_t speaker;
  bool operator==(const Segment &) const = default;
};

// One run: its status, segments and the probabilities it returned (frames x speakers).
struct Diarization {
  sonaro_status status = SONARO_OK;
  std::vector<Segment> segments;
  std::vector<float> probs;
};
// latency < 0: no extension record.
Diarization diarize(sonaro_diarize_session *s, const std::vector<float> &pcm, int32_t latency = -1);

// A span of a recording: the low tone, the high one, both or neither.
struct Span {
  bool low, high;
  double seconds;
};
// 16 kHz samples: the low tone at 400 Hz and the high one at 4 kHz, amplitude 0.3 each.
std::vector<float> tones(const std::vector<Span> &spans);

// The scripted diarizer of the tests: tiny, hearing the low tone as speaker 1 and the
// high one as speaker 2.
parlivo::tools::SortformerDesc scripted_desc();

// Sets (or with null unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
};

inline const sonaro::sortformer::SortformerModel &model_of(const ModelPtr &m) {
  return *static_cast<const sonaro::sortformer::SortformerModel *>(m.get());
}

}  // namespace sortformer_test
