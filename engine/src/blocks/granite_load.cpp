/*
 * Fills a model's descriptor, front end, folded norms and published limits from an opened file and
 * its hyperparameters. The steps are separate calls that share state only through their arguments,
 * and those that can fail return 0 or a status to pass on. Norm folding reads weight values, so
 * load_weights calls it once the data is in place.
 */
#include "blocks/granite_load.h"

#include <exception>

#include "frontend/load.h"

namespace sonaro::granite_load {

// The model keeps a pointer to ops, which therefore has to outlive it. The language list is
// cleared after defaults, so nothing set there survives.
int open_model(const ModelFile &file, const ArchOps &ops, const char *default_variant, void (*defaults)(sonaro_model &),
               sonaro_model &m) {
  m.arch = &ops;
  m.variant = file.variant.empty() ? default_variant : file.variant;
  m.backend_name.clear();
  defaults(m);
  m.caps.n_languages = 0;
  m.caps.languages = nullptr;
  return read_capability_flags(file.gguf, &m.caps);
}

// The configuration is a copy, and the tables read from the file go into it before the build.
int make_frontend(gguf_context *g, const ModelFile &file, const char *owner, MelFrontendConfig fc, bool tables_required,
                  std::optional<MelFrontend> &out) {
  if (const std::string problem = check_mel_frontend_config(fc); !problem.empty())
    return enc_dec::load_fail("%s: %s", owner, problem.c_str());
  if (tables_required) {
    // A real FFT of n_fft points has n_fft / 2 + 1 bins: 80 mels at n_fft = 512 need 20560 values.
    const size_t n_bank = static_cast<size_t>(fc.n_mels) * static_cast<size_t>(fc.n_fft / 2 + 1);
    if (load_common::read_f32_tensor(g, file, "frontend.mel_filterbank", n_bank, owner, fc.mel_filterbank) !=
            load_common::kReadF32Ok ||
        load_common::read_f32_tensor(g, file, "frontend.window", static_cast<size_t>(fc.win_length), owner,
                                     fc.window_samples) != load_common::kReadF32Ok)
      return SONARO_ERR_GGUF_LOAD;
  } else if (int st = enc_dec::read_frontend_tables(g, file, owner, fc)) {
    return st;
  }
  // Turns an exception from the build into a load status, so callers handle one kind of failure.
  try {
    return build_mel_frontend(fc, owner, out);
  } catch (const std::exception &e) {
    return enc_dec::load_fail("%s: front end cannot be built: %s", owner, e.what());
  }
}

// The folding writes through the addresses of bn_scale and bn_shift inside blocks, so the vector
// must not be resized meanwhile. The new context and buffer go to the caller; release_model frees
// them.
int fold_block_norms(std::vector<granite_conformer::BlockWeights> &blocks, int64_t channels, ggml_backend_t backend,
                     const char *owner, ggml_context *&ctx, ggml_backend_buffer_t &buffer) {
  std::vector<enc_dec::BatchNormFold> norms;
  norms.reserve(blocks.size());
  for (granite_conformer::BlockWeights &b : blocks)
    norms.push_back({b.bn_w, b.bn_b, b.bn_running_mean, b.bn_running_var, &b.bn_scale, &b.bn_shift});
  return enc_dec::fold_batch_norms(norms, channels, backend, owner, ctx, buffer);
}

void publish_limits(sonaro_model &m, const AudioTokenRate &rate, int64_t pmax, int64_t audio_reserve,
                    int32_t prompt_reserved, int64_t kv_elements_per_token) {
  const int64_t q = rate.tokens_per_window, W = rate.window, hop = rate.hop_length, sr = rate.sample_rate;
  m.caps.max_audio_ms = 0;
  if (W <= 0 || q == 0 || hop <= 0 || sr <= 0) return;
  // Integer steps from left to right count whole windows only; 2000 is two mel frames per stacked
  // frame times 1000 ms. With 4000 free positions, q = 3, W = 15, hop = 160 and sr = 16000: 1333
  // windows, 19995 stacked frames, 399900 ms.
  if (pmax > audio_reserve) m.caps.max_audio_ms = (pmax - audio_reserve) / q * W * hop * 2000 / sr;
  if (pmax > 0) {
    m.limits.has_decoder_context = true;
    m.limits.max_n_ctx = static_cast<int32_t>(pmax);
    m.limits.prompt_tokens_reserved = prompt_reserved;
    m.limits.output_tokens_reserved = 256;
    // The duration one audio token covers, in floating point: the same rate gives 15 / 3 x 2 x 160
    // x 1000 / 16000 = 100 ms.
    m.limits.frame_ms = (static_cast<double>(W) / static_cast<double>(q)) * 2.0 * static_cast<double>(hop) * 1000.0 /
                        static_cast<double>(sr);
    m.limits.kv_elements_per_token = kv_elements_per_token;
  }
}

int check_normalize(const char *owner, const FrontendHParams &hp) {
  if (hp.normalize != "per_utterance")
    return enc_dec::load_fail("%s: unsupported frontend normalize \"%s\" (only \"per_utterance\")", owner,
                              hp.normalize.c_str());
  return 0;
}

// A file without the key passes, since read_frontend_keys falls back to "htk".
int check_mel_norm(const char *owner, const FrontendHParams &hp) {
  if (hp.mel_norm != "htk")
    return enc_dec::load_fail("%s: unsupported frontend mel_norm \"%s\" (only \"htk\")", owner, hp.mel_norm.c_str());
  return 0;
}

}  // namespace sonaro::granite_load
