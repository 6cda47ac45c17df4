// Reading the front-end settings of a model file ("stt.frontend." keys) and building
// the front-ends at load time. A model file is outside input: every setting that
// cannot build a working front-end is a load error with a message, never a crash.
#pragma once

#include <memory>
#include <optional>

#include "frontend/fbank.h"
#include "frontend/mel.h"
#include "gguf.h"

namespace sonaro {

// Groups of "stt.frontend." keys a log-mel model reads; each loader names the groups
// its file format has.
enum MelFrontendKeys : unsigned {
  // "sample_rate", "num_mels", "n_fft", "win_length", "hop_length": u32, required.
  kMelKeysGeometry = 1u << 0,
  // "window" and "normalize": strings, required; "pad_mode": string, default "reflect".
  kMelKeysNames = 1u << 1,
  // "pre_emphasis", "f_min", "f_max": f32, required.
  kMelKeysBand = 1u << 2,
  // "log_clamp_min" (into log_floor) and "top_db": f32, required.
  kMelKeysLogLimits = 1u << 3,
};

// Reads the named key groups into `out`, leaving every other field as it was. The
// names are stored as the file spells them; a loader that maps its file's names onto
// the front-end's (a file's "hann" is the symmetric Hann window) does so afterwards.
// 0, or 4 after the reader's message naming the owner and the key.
int read_mel_frontend_keys(const gguf_context *gguf, const char *owner, unsigned groups,
                           MelFrontendConfig &out);

// Reads "num_mels", "sample_rate", "win_length" (frame length), "hop_length" (frame
// shift), "lfr_m" and "lfr_n" (u32, required) and "upscale_samples" (bool, default
// true). The output width, the normalisation flag and its vectors are the loader's.
// 0, or 4 after the reader's message.
int read_fbank_frontend_keys(const gguf_context *gguf, const char *owner, FbankFrontendConfig &out);

// Builds the front-end into `out` (replacing what it held): 0, or 4 after
// "<owner>: <what is wrong>" at level 3 when the configuration cannot build one
// (check_mel_frontend_config); `out` is then empty.
int build_mel_frontend(const MelFrontendConfig &config, const char *owner, std::optional<MelFrontend> &out);
int build_mel_frontend(const MelFrontendConfig &config, const char *owner, std::unique_ptr<MelFrontend> &out);

// The same for the filter-bank front-end; the configuration's vectors move into it.
int build_fbank_frontend(FbankFrontendConfig &&config, const char *owner, std::unique_ptr<FbankFrontend> &out);

}  // namespace sonaro
