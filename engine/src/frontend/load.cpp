/*
 * Fills front-end configurations from a model file's metadata and turns them into ready
 * front-ends. The readers collect values in locals and write to the caller's configuration after
 * the last key has been read, so a failed read changes nothing there. The builders run the
 * matching configuration check first, log what it found, and construct when it found nothing. A
 * loader calls a reader, may adjust the configuration, then calls a builder.
 */
#include "frontend/load.h"

#include <string>

#include "core/log.h"
#include "gguf/readers.h"
#include "sonaro.h"

namespace sonaro {

namespace {

// The joined key is a temporary string that lives until the end of the full expression, so its
// c_str() stays valid for the whole call.
int require_u32(const gguf_context *gguf, const char *key, const char *owner, int32_t &out) {
  return gguf_require_u32(gguf, (std::string("stt.frontend.") + key).c_str(), owner, out);
}

int require_f32(const gguf_context *gguf, const char *key, const char *owner, float &out) {
  return gguf_require_f32(gguf, (std::string("stt.frontend.") + key).c_str(), owner, out);
}

int require_string(const gguf_context *gguf, const char *key, const char *owner, std::string &out) {
  return gguf_require_string(gguf, (std::string("stt.frontend.") + key).c_str(), owner, out);
}

// Returns the load error itself, so a builder can log and leave in one statement.
int refuse(const char *owner, const std::string &problem) {
  engine_log(3, "%s: %s", owner, problem.c_str());
  return SONARO_ERR_GGUF_LOAD;
}

}  // namespace

int read_mel_frontend_keys(const gguf_context *gguf, const char *owner, unsigned groups,
                           MelFrontendConfig &out) {
  // Starting from a copy of `out` keeps the fields of groups not asked for, and lets an error drop
  // the half-read values.
  MelFrontendConfig c = out;
  int status = SONARO_OK;
  // Keeps the first failure and returns false from then on, so each && chain stops at the key that
  // failed and the later groups are skipped.
  auto step = [&](int s) {
    if (status == SONARO_OK) status = s;
    return status == SONARO_OK;
  };
  if (groups & kMelKeysGeometry) {
    step(require_u32(gguf, "sample_rate", owner, c.sample_rate)) &&
        step(require_u32(gguf, "num_mels", owner, c.n_mels)) &&
        step(require_u32(gguf, "n_fft", owner, c.n_fft)) &&
        step(require_u32(gguf, "win_length", owner, c.win_length)) &&
        step(require_u32(gguf, "hop_length", owner, c.hop_length));
  }
  if (status == SONARO_OK && (groups & kMelKeysNames)) {
    step(require_string(gguf, "window", owner, c.window)) &&
        step(require_string(gguf, "normalize", owner, c.normalize)) &&
        step(gguf_optional_string(gguf, "stt.frontend.pad_mode", owner, "reflect", c.pad_mode));
  }
  if (status == SONARO_OK && (groups & kMelKeysBand)) {
    step(require_f32(gguf, "pre_emphasis", owner, c.pre_emphasis)) &&
        step(require_f32(gguf, "f_min", owner, c.f_min)) && step(require_f32(gguf, "f_max", owner, c.f_max));
  }
  if (status == SONARO_OK && (groups & kMelKeysLogLimits)) {
    step(require_f32(gguf, "log_clamp_min", owner, c.log_floor)) &&
        step(require_f32(gguf, "top_db", owner, c.top_db));
  }
  // Whatever code the reader gave, the caller sees the load error.
  if (status != SONARO_OK) return SONARO_ERR_GGUF_LOAD;
  out = std::move(c);
  return SONARO_OK;
}

int read_fbank_frontend_keys(const gguf_context *gguf, const char *owner, FbankFrontendConfig &out) {
  int32_t n_mels = 0, rate = 0, length = 0, shift = 0, lfr_m = 0, lfr_n = 0;
  bool upscale = true;
  if (require_u32(gguf, "num_mels", owner, n_mels) != SONARO_OK ||
      require_u32(gguf, "sample_rate", owner, rate) != SONARO_OK ||
      require_u32(gguf, "win_length", owner, length) != SONARO_OK ||
      require_u32(gguf, "hop_length", owner, shift) != SONARO_OK ||
      require_u32(gguf, "lfr_m", owner, lfr_m) != SONARO_OK ||
      require_u32(gguf, "lfr_n", owner, lfr_n) != SONARO_OK ||
      gguf_optional_bool(gguf, "stt.frontend.upscale_samples", owner, true, upscale) != SONARO_OK) {
    return SONARO_ERR_GGUF_LOAD;
  }
  out.n_mels = n_mels;
  out.sample_rate = rate;
  out.frame_length = length;
  out.frame_shift = shift;
  out.lfr_m = lfr_m;
  out.lfr_n = lfr_n;
  out.upscale_samples = upscale;
  return SONARO_OK;
}

int build_mel_frontend(const MelFrontendConfig &config, const char *owner, std::optional<MelFrontend> &out) {
  // Emptied before the check, so a refusal cannot leave an earlier front-end in place.
  out.reset();
  const std::string problem = check_mel_frontend_config(config);
  if (!problem.empty()) return refuse(owner, problem);
  out.emplace(config);
  return SONARO_OK;
}

int build_mel_frontend(const MelFrontendConfig &config, const char *owner, std::unique_ptr<MelFrontend> &out) {
  out.reset();
  // The MelFrontend constructor throws on the same problems; checking here first turns them into a
  // logged error code.
  const std::string problem = check_mel_frontend_config(config);
  if (!problem.empty()) return refuse(owner, problem);
  out = std::make_unique<MelFrontend>(config);
  return SONARO_OK;
}

int build_fbank_frontend(FbankFrontendConfig &&config, const char *owner, std::unique_ptr<FbankFrontend> &out) {
  out.reset();
  const std::string problem = check_fbank_frontend_config(config);
  if (!problem.empty()) return refuse(owner, problem);
  // The check has to read the configuration before this line hands it over.
  out = std::make_unique<FbankFrontend>(std::move(config));
  return SONARO_OK;
}

}  // namespace sonaro
