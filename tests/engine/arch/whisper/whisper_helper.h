#pragma once

// Shared pieces of the whisper tests: model files written by the model writer and
// loading them through the engine interface.

#include <string>
#include <vector>

#include "model_writer/whisper_file.h"
#include "model_writer/whisper_legacy.h"
#include "sonaro.h"
#include "support/speech_session.h"
#include "support/temp_dir.h"

namespace parlivo::test {

// Writes the file into the folder and loads it: the status, and the model on 0.
sonaro_status load_whisper(const TempDir &dir, const tools::WhisperFile &file, ModelPtr &out,
                           const std::string &name = "whisper.gguf");

// A small file of the real token layout but only 300 text pieces (vocabulary 1908).
tools::WhisperDesc small_desc();

// A scripted file (the real layout after 320 text pieces, width 64) whose decoding
// follows fixed chains:
//   timestamps off: " hello world"; with a prefix "la": " da la da ..." for ever;
//   transcribe with timestamps: <|0.00|> one two <|1.00|><|1.20|> three four <|2.00|>;
//   translate with timestamps: <|0.02|> five six <|4.00|><|4.20|> seven <|10.00|><|10.40|>
//   eight (an open segment: the next window starts at 10 s);
//   language detection finds "ro"; every window's no-speech probability is high.
tools::WhisperDesc scripted_desc();

// The smallest description with a legacy twin: the released token layout of a
// vocabulary of 51864 (English-only), 51865 or 51866 ids, one layer each way, width 8.
tools::WhisperDesc legacy_desc(int32_t n_vocab);
// scripted_desc() of the released token layout with feed-forward widths of four times
// the width, so that it has a legacy twin.
tools::WhisperDesc scripted_full_desc();
// Writes the legacy file into the folder and loads it.
sonaro_status load_whisper_legacy(const TempDir &dir, const tools::LegacyWhisperFile &file, ModelPtr &out,
                                  const std::string &name = "whisper.bin");

// A session with its own thread count.
SessionPtr open_session_threads(sonaro_model *model, int32_t n_threads);

// The outcome of one run.
struct RunOutcome {
  sonaro_status status = SONARO_OK;
  std::string text, raw_text, language;
  struct Seg {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Seg &) const = default;
  };
  std::vector<Seg> segments;
  std::vector<sonaro_whisper_decode_info> infos;
};
RunOutcome run_whisper(sonaro_session *s, const std::vector<float> &audio, const sonaro_run_params *params);
// Utterance i's entry of the session's last batch.
RunOutcome batch_outcome(const sonaro_session *s, int32_t i);

}  // namespace parlivo::test
