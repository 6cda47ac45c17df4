// The keys of a parakeet model file, read with their defaults and checked.
#include <climits>
#include <cmath>
#include <cstdio>

#include "arch/parakeet/longform.h"
#include "arch/parakeet/model.h"
#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "gguf/readers.h"

namespace sonaro::parakeet {

namespace {

// The name handed to the shared key readers and checks. Messages built here spell it out
// themselves, so changing it does not change those texts.
constexpr const char *kOwner = "parakeet";
using enc_dec::is_pow2;
using enc_dec::load_fail;

// The index of a found key may be 0, so only a negative result means absent. The readers of
// optional feature groups use this to tell a missing group from a group with a broken key.
bool present(const gguf_context *g, const char *key) { return gguf_find_key(g, key) >= 0; }

// An INT32 array: its values, or emptied when absent; 4 for another type.
int read_i32_choices(const gguf_context *g, const char *key, std::vector<int32_t> &out) {
  // An absent array is no error at this point. The list is emptied so nothing older survives in
  // it, and read_attention decides later, once the style is known, whether an empty list is
  // acceptable.
  const int found = gguf_read_i32_array(g, key, out);
  if (found == kGgufWrongType) return load_fail("parakeet: %s has wrong type (expected int32 array)", key);
  if (found == kGgufAbsent) out.clear();
  return 0;
}

// Like the other readers here, it returns 0 to go on and a nonzero status that callers pass
// straight up with `if (int st = ...) return st`.
int read_optional_i32(const gguf_context *g, const char *key, int32_t def, int32_t &out) {
  return gguf_optional_i32(g, key, kOwner, def, out);
}

// An enumerated text key: its index in `names`, 4 for any other text.
int read_choice(const gguf_context *g, const char *key, const char *def, const std::vector<const char *> &names,
                const char *message, int32_t &out, std::string *text = nullptr) {
  // The default goes through the same lookup as a value from the file, so `def` has to be one of
  // `names`. `message` must hold exactly one %s, which receives the refused text.
  std::string v;
  if (int st = gguf_optional_string(g, key, kOwner, def, v)) return st;
  // The text is stored before the lookup, so it is filled even when the value is then refused.
  if (text != nullptr) *text = v;
  for (size_t i = 0; i < names.size(); ++i)
    if (v == names[i]) {
      // The position in `names` is the stored value, and callers compare it with constants such as
      // kHeadRnnt. The order of each list is therefore part of its meaning: "rnnt" in {"tdt",
      // "rnnt", "ctc"} gives 1. Append new names rather than reordering them.
      out = static_cast<int32_t>(i);
      return 0;
    }
  return load_fail(message, v.c_str());
}

// Reads the scalar contexts first, because the list of choices is either built from them or
// compared with them. After success att_context_size_choices holds at least one pair, and its
// first pair equals att_context_left/right.
int read_attention(const gguf_context *g, ParakeetHParams &hp) {
  const std::string e = "stt.parakeet.encoder.";
  if (int st = read_optional_i32(g, (e + "att_context_left").c_str(), -1, hp.att_context_left)) return st;
  if (int st = read_optional_i32(g, (e + "att_context_right").c_str(), -1, hp.att_context_right)) return st;
  std::vector<int32_t> flat;
  const int found = gguf_read_i32_array(g, (e + "att_context_size_choices").c_str(), flat);
  hp.att_context_size_choices.clear();
  if (found == kGgufWrongType)
    return load_fail("parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)");
  if (found == kGgufAbsent) {
    // Without a list the scalar pair becomes the only choice. With the scalar keys absent too,
    // that is (-1, -1), which read_hparams may later turn into a local window.
    hp.att_context_size_choices.emplace_back(hp.att_context_left, hp.att_context_right);
  } else {
    // Zero is even, so an array that is present but empty needs its own test. It is refused,
    // unlike an absent one, since the next step reads the first pair.
    if (flat.empty() || flat.size() % 2 != 0)
      return load_fail("parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)",
                       flat.size());
    // The flat array holds left, right, left, right: {70, 13, 70, 6} becomes the choices (70, 13)
    // and (70, 6).
    for (size_t i = 0; i < flat.size(); i += 2) hp.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
    // The first choice doubles as the default. A file that lists (70, 13) first but leaves out the
    // scalar keys is refused, because those then read as -1 and -1.
    const auto [l0, r0] = hp.att_context_size_choices[0];
    if (l0 != hp.att_context_left || r0 != hp.att_context_right)
      return load_fail(
          "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is inconsistent",
          l0, r0, hp.att_context_left, hp.att_context_right);
  }
  // These three lists are read whatever the style is, so a wrong type fails the load even for a
  // regular model. Only their emptiness depends on the style, tested once that has been read.
  if (int st = read_i32_choices(g, (e + "att_chunk_left_choices").c_str(), hp.att_chunk_left_choices)) return st;
  if (int st = read_i32_choices(g, (e + "att_chunk_chunk_choices").c_str(), hp.att_chunk_chunk_choices)) return st;
  if (int st = read_i32_choices(g, (e + "att_chunk_right_choices").c_str(), hp.att_chunk_right_choices)) return st;
  if (int st = read_choice(g, (e + "att_context_style").c_str(), "regular",
                           {"regular", "chunked_limited", "chunked_limited_with_rc"},
                           "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                           "chunked_limited_with_rc)",
                           hp.att_context_style))
    return st;
  if (hp.att_context_style == kStyleChunkedLimitedRc &&
      (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() || hp.att_chunk_right_choices.empty()))
    return load_fail(
        "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
        "arrays in the GGUF; got %zu/%zu/%zu entries",
        hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(), hp.att_chunk_right_choices.size());
  // A chunked-limited model masks by chunks of right + 1 frames and whole chunks of left
  // context: a negative context leaves no chunk size or rows that see no key.
  if (hp.att_context_style == kStyleChunkedLimited)
    for (const auto &[l, r] : hp.att_context_size_choices)
      if (l < 0 || r < 0)
        return load_fail("parakeet: att_context_style=chunked_limited needs non-negative attention contexts (got %d, %d)",
                         l, r);
  // Here -1 marks a side as unset. The pair is compared with the kernel size in check_encoder,
  // after all keys have been read.
  if (int st = read_optional_i32(g, (e + "conv_context_left").c_str(), -1, hp.conv_context_left)) return st;
  if (int st = read_optional_i32(g, (e + "conv_context_right").c_str(), -1, hp.conv_context_right)) return st;
  if (int st = read_choice(g, (e + "conv_norm_type").c_str(), "batch_norm", {"batch_norm", "layer_norm"},
                           "parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                           hp.conv_norm_type))
    return st;
  if (int st = read_optional_i32(g, (e + "streaming.pre_encode_cache_size").c_str(), 0, hp.pre_encode_cache_size))
    return st;
  if (int st = read_optional_i32(g, (e + "streaming.drop_extra_pre_encoded").c_str(), 0, hp.drop_extra_pre_encoded))
    return st;
  return read_optional_i32(g, (e + "streaming.sampling_frames_first").c_str(), 0, hp.sampling_frames_first);
}

// Fills the decoder fields for the chosen head and leaves their ranges to check_head. Each head
// kind sets durations and max_symbols itself, so neither depends on what the record held before.
int read_head(const gguf_context *g, ParakeetHParams &hp) {
  if (int st = read_choice(g, "stt.parakeet.head_kind", "tdt", {"tdt", "rnnt", "ctc"},
                           "parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", hp.head_kind))
    return st;
  // A CTC head has no predictor or joint network, so none of their keys are required and the
  // function ends before asking for them.
  if (hp.head_kind == kHeadCtc) {
    hp.durations.clear();
    hp.max_symbols = 0;
    return 0;
  }
  const std::pair<const char *, int32_t *> u32[] = {
      {"stt.parakeet.predictor.hidden", &hp.predictor_hidden},
      {"stt.parakeet.predictor.n_layers", &hp.predictor_n_layers},
      {"stt.parakeet.predictor.vocab", &hp.predictor_vocab},
      {"stt.parakeet.joint.hidden", &hp.joint_hidden},
      {"stt.parakeet.joint.num_extra_outputs", &hp.num_extra_outputs},
  };
  for (const auto &[key, out] : u32)
    if (int st = gguf_require_u32(g, key, kOwner, *out)) return st;
  if (int st = gguf_require_string(g, "stt.parakeet.joint.activation", kOwner, hp.joint_activation)) return st;
  // RNN-T shares the predictor and joint keys with TDT but predicts no durations. Its cap of 10
  // symbols is fixed here; the max_symbols key is read for TDT alone.
  if (hp.head_kind == kHeadRnnt) {
    hp.durations.clear();
    hp.max_symbols = 10;
    return 0;
  }
  if (gguf_read_i32_array(g, "stt.parakeet.tdt.durations", hp.durations) != kGgufFound)
    return load_fail("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
  // The starting value 10 is the default for a file without the key; only a wrong type is an
  // error.
  uint32_t ms = 10;
  const int found = gguf_try_u32(g, "stt.parakeet.tdt.max_symbols", ms);
  if (found == kGgufWrongType) return load_fail("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
  // A value above INT32_MAX turns negative in this cast, for example 3000000000 into -1294967296,
  // and check_head then refuses it.
  hp.max_symbols = static_cast<int32_t>(ms);
  return 0;
}

// The prompt group is optional as a whole: an absent or zero num_prompts ends the read with
// success. Once the count is positive, every other key except auto_id is required.
int read_prompt(const gguf_context *g, ParakeetHParams &hp) {
  if (!present(g, "stt.parakeet.prompt.num_prompts")) return 0;
  if (int st = gguf_require_u32(g, "stt.parakeet.prompt.num_prompts", kOwner, hp.num_prompts)) return st;
  if (hp.num_prompts < 1) return 0;
  hp.has_prompt = true;
  if (int st = gguf_require_u32(g, "stt.parakeet.prompt.hidden", kOwner, hp.prompt_hidden)) return st;
  if (int st = gguf_require_string(g, "stt.parakeet.prompt.field", kOwner, hp.prompt_field)) return st;
  if (int st = gguf_require_string(g, "stt.parakeet.prompt.activation", kOwner, hp.prompt_activation)) return st;
  int found = gguf_read_string_array(g, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales);
  if (found == kGgufAbsent)
    return load_fail("parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
  if (found == kGgufWrongType)
    return load_fail("parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
  found = gguf_read_i32_array(g, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices);
  if (found == kGgufAbsent)
    return load_fail("parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
  if (found == kGgufWrongType)
    return load_fail("parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
  // The two arrays are parallel: locale i selects prompt index i. Unequal lengths would leave a
  // language without an index, or an index without a language.
  if (hp.prompt_locales.size() != hp.prompt_indices.size())
    return load_fail("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)", hp.prompt_locales.size(),
                     hp.prompt_indices.size());
  // -1 stands for no automatic prompt, and it passes the upper-bound test further down.
  hp.prompt_auto_id = -1;
  if (present(g, "stt.parakeet.prompt.auto_id"))
    if (int st = gguf_require_u32(g, "stt.parakeet.prompt.auto_id", kOwner, hp.prompt_auto_id)) return st;
  if (hp.prompt_activation != "relu")
    return load_fail("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                     hp.prompt_activation.c_str());
  if (hp.prompt_hidden <= 0) return load_fail("parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
  // Each index names one of num_prompts positions of a one-hot input, so with 128 prompts 0 to 127
  // are accepted. Several locales may share an index; duplicates are not refused.
  for (int32_t idx : hp.prompt_indices)
    if (idx < 0 || idx >= hp.num_prompts)
      return load_fail("parakeet: prompt dictionary index %d out of range [0, %d)", idx, hp.num_prompts);
  if (hp.prompt_auto_id >= hp.num_prompts)
    return load_fail("parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id, hp.num_prompts);
  return 0;
}

// The presence of vad.hidden switches the whole group on, after which each of its keys is
// required. The sample counts worked out at the end use hp.sample_rate, so this has to run after
// the front-end keys have been read.
int read_vad(const gguf_context *g, ParakeetHParams &hp) {
  if (!present(g, "stt.parakeet.vad.hidden")) return 0;
  hp.has_vad = true;
  if (int st = gguf_require_u32(g, "stt.parakeet.vad.hidden", kOwner, hp.vad_hidden)) return st;
  if (int st = gguf_require_u32(g, "stt.parakeet.vad.context_kernel", kOwner, hp.vad_context_kernel)) return st;
  if (int st = gguf_require_string(g, "stt.parakeet.vad.activation", kOwner, hp.vad_activation)) return st;
  // This table is walked twice, first to read the values and then to test that they are finite. A
  // float added here gets both steps.
  const std::pair<const char *, float *> f32[] = {
      {"stt.parakeet.vad.speech_threshold", &hp.speech_threshold},
      {"stt.parakeet.vad.min_speech_seconds", &hp.min_speech_seconds},
      {"stt.parakeet.vad.min_gap_seconds", &hp.min_gap_seconds},
      {"stt.parakeet.segmenter.max_segment_seconds", &hp.max_segment_seconds},
      {"stt.parakeet.segmenter.min_segment_seconds", &hp.min_segment_seconds},
      {"stt.parakeet.segmenter.min_pause_seconds", &hp.min_pause_seconds},
      {"stt.parakeet.segmenter.scan_block_seconds", &hp.scan_block_seconds},
  };
  for (const auto &[key, out] : f32)
    if (int st = gguf_require_f32(g, key, kOwner, *out)) return st;
  // The comparisons are written as !(a > b) so that a NaN, for which every ordering is false, is
  // refused as well. An infinite maximum can still pass here, which is why the finite test
  // follows. An odd kernel has a centre frame: size 5 reaches two frames to each side.
  if (hp.vad_activation != "silu" || hp.vad_hidden < 1 || hp.vad_context_kernel < 1 || hp.vad_context_kernel % 2 == 0 ||
      !(hp.max_segment_seconds > hp.min_segment_seconds) || !(hp.scan_block_seconds >= hp.max_segment_seconds))
    return load_fail("parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                     hp.vad_activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
  // Values with which the segmenter would never advance or whose sample counts
  // overflow.
  for (const auto &[key, v] : f32)
    if (!std::isfinite(*v)) return load_fail("parakeet: %s is not a finite number", key);
  // Zero is refused here, while min_segment_seconds below may be zero.
  if (!(hp.min_pause_seconds > 0.0f))
    return load_fail("parakeet: segmenter.min_pause_seconds must be above 0 (got %g)",
                     static_cast<double>(hp.min_pause_seconds));
  if (hp.min_segment_seconds < 0.0f)
    return load_fail("parakeet: segmenter.min_segment_seconds must not be negative (got %g)",
                     static_cast<double>(hp.min_segment_seconds));
  const LongformConfig cfg = longform_config(hp);
  // The product stays a double so it can be compared with INT32_MAX before anything is narrowed to
  // an integer. At 16000 Hz a block of 134217 s gives 2147472000 samples and fits; 134218 s gives
  // 2147488000 and does not.
  const double block = std::nearbyint(cfg.scan_block_seconds * hp.sample_rate);
  if (cfg.scan_block_seconds < 1.0 || block > static_cast<double>(INT32_MAX))
    return load_fail("parakeet: segmenter.scan_block_seconds %g must be at least 1 s and fit %d samples",
                     cfg.scan_block_seconds, INT32_MAX);
  // A positive number of seconds can still amount to less than one sample, so the sample count is
  // tested rather than the seconds.
  if (max_segment_samples(cfg) < 1)
    return load_fail("parakeet: segmenter.max_segment_seconds %g is shorter than one sample", cfg.max_segment_seconds);
  return 0;
}

// An absent key and an empty list both mean a model without speaker kernels. The kernel type is
// required only when at least one layer is listed.
int read_speaker_kernels(const gguf_context *g, ParakeetHParams &hp) {
  const char *key = "stt.parakeet.encoder.spk_kernel_layers";
  if (!present(g, key)) return 0;
  if (gguf_read_i32_array(g, key, hp.spk_kernel_layers) != kGgufFound)
    return load_fail("parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
  if (hp.spk_kernel_layers.empty()) return 0;
  hp.has_spk_kernel = true;
  if (int st = gguf_require_string(g, "stt.parakeet.encoder.spk_kernel_type", kOwner, hp.spk_kernel_type)) return st;
  if (hp.spk_kernel_type != "ff")
    return load_fail("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                     hp.spk_kernel_type.c_str());
  if (int st = gguf_optional_bool(g, "stt.parakeet.encoder.add_bg_spk_kernel", kOwner, false, hp.add_bg_spk_kernel))
    return st;
  // The list {0} passes and {0, 3} fails on the 3. The test looks at values only, so a repeated 0
  // is accepted.
  for (int32_t l : hp.spk_kernel_layers)
    if (l != 0)
      return load_fail("parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", l);
  return 0;
}

int check_encoder(const ParakeetHParams &hp) {
  // The shared checks refuse an even convolution kernel too.
  if (int st = enc_dec::check_encoder_keys(kOwner, hp)) return st;
  // A subsampling other than 8 loads: the encoder graph refuses it at each run.
  const int32_t cl = hp.conv_context_left, cr = hp.conv_context_right;
  // The sum is tested only when both sides are set. With a kernel of 9, (4, 4) and (8, 0) pass and
  // (4, 3) fails, while (-1, 8) passes because one side is unset. Values below -1 have no meaning
  // and are refused.
  if (cl < -1 || cr < -1 || (cl >= 0 && cr >= 0 && cl + cr != hp.conv_kernel - 1))
    return load_fail("parakeet: conv_context_left/right (%d, %d) must sum to conv_kernel - 1 = %d", cl, cr,
                     hp.conv_kernel - 1);
  return 0;
}

// Tests what read_head stored, and must follow the same split by head kind: the CTC path returns
// first because its predictor and joint fields were never read.
int check_head(const ParakeetHParams &hp) {
  if (hp.head_kind == kHeadCtc) return 0;
  if (hp.predictor_hidden < 1 || hp.predictor_n_layers < 1 || hp.predictor_vocab < 2)
    return load_fail("parakeet: predictor hparams must be positive");
  if (hp.joint_hidden < 1 || hp.num_extra_outputs < 0) return load_fail("parakeet: joint hparams invalid");
  const std::string &a = hp.joint_activation;
  if (a != "relu" && a != "sigmoid" && a != "tanh")
    return load_fail("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                     a.c_str());
  // Extra joint outputs score durations, which RNN-T lacks, so their count must be zero.
  if (hp.head_kind == kHeadRnnt) {
    if (hp.num_extra_outputs != 0)
      return load_fail("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", hp.num_extra_outputs);
    return 0;
  }
  if (hp.durations.empty()) return load_fail("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
  // The joint has one extra output per duration, so durations {0, 1, 2, 3, 4} need
  // num_extra_outputs = 5. A mismatch would pair outputs with the wrong durations or with none.
  if (static_cast<int64_t>(hp.durations.size()) != hp.num_extra_outputs)
    return load_fail("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                     hp.durations.size(), hp.num_extra_outputs);
  // A duration is the number of frames to advance after a prediction. Zero is allowed and stays on
  // the same frame; a negative one would move backwards.
  for (int32_t d : hp.durations)
    if (d < 0) return load_fail("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
  if (hp.max_symbols < 0) return load_fail("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
  return 0;
}

// Runs last in read_hparams and reads nothing itself. Positive sizes are established first, so the
// later comparisons work on meaningful numbers.
int check_frontend(const ParakeetHParams &hp) {
  if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1)
    return load_fail("parakeet: frontend dimensions must be positive");
  // The window has to fit in the transform: 400 samples in an n_fft of 512 pass, 512 samples in an
  // n_fft of 400 do not.
  if (hp.win_length > hp.n_fft) return load_fail("parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  // Written as negations so that a NaN band edge fails too; the dither test works the same way.
  if (!(hp.f_min >= 0) || !(hp.f_max > hp.f_min))
    return load_fail("parakeet: frontend mel band invalid: f_min=%f f_max=%f", hp.f_min, hp.f_max);
  if (!(hp.dither >= 0)) return load_fail("parakeet: frontend dither must be >= 0 (got %f)", hp.dither);
  if (hp.frontend_type != "mel") return load_fail("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann")
    return load_fail("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
  if (hp.normalize != "per_feature" && hp.normalize != "none")
    return load_fail("parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
                     hp.normalize.c_str());
  if (!is_pow2(hp.n_fft))
    return load_fail("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.n_fft);
  // Audio reaches the front-end at 16 kHz. A mel count that three halvings do not
  // divide loads: the encoder graph refuses it at each run.
  if (hp.sample_rate != 16000)
    return load_fail("parakeet: frontend sample_rate %d is not supported (input audio is 16000 Hz)", hp.sample_rate);
  return 0;
}

}  // namespace

// Reads all keys before the general checks, since some rules join fields from different groups.
// The first failure returns at once and leaves hp partly filled, so the record is usable only
// after a 0.
int read_hparams(const gguf_context *g, ParakeetHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (int st = enc_dec::read_encoder_keys(g, "stt.parakeet.", kOwner, false, hp)) return st;
  if (int st = gguf_optional_bool(g, "stt.parakeet.encoder.xscaling", kOwner, false, hp.xscaling)) return st;
  if (int st = read_attention(g, hp)) return st;
  if (int st = read_head(g, hp)) return st;
  if (int st = enc_dec::read_frontend_keys(g, kOwner, hp)) return st;
  // Set after the front-end keys so that it overrides any padding mode they may have stored.
  hp.pad_mode = "constant";
  if (int st = read_prompt(g, hp)) return st;
  std::string masking;
  int32_t masking_kind = 0;
  if (int st = read_choice(g, "stt.parakeet.encoder.length_masking", "none", {"none", "kestrel", "transformers"},
                           "parakeet: unsupported encoder.length_masking \"%s\"", masking_kind))
    return st;
  // Both "kestrel" (1) and "transformers" (2) turn masking on; the second flag tells the two apart
  // and is set for 2 alone.
  hp.length_masking = masking_kind != 0;
  hp.length_masking_transformers = masking_kind == 2;
  int32_t budget = 0;
  if (int st = read_choice(g, "stt.parakeet.tdt.symbol_budget", "per_frame", {"per_frame", "global"},
                           "parakeet: unsupported tdt.symbol_budget \"%s\"", budget))
    return st;
  hp.symbol_budget_global = budget == 1;
  // Applies only when both contexts are negative, meaning unlimited attention on both sides; a
  // file with one limited side keeps its values. It comes after length_masking is known, because a
  // model with length masks keeps full attention.
  if (hp.att_context_style == kStyleRegular && hp.att_context_left < 0 && hp.att_context_right < 0 &&
      !hp.length_masking) {
    hp.att_context_left = hp.att_context_right = 256;
    // The choices are replaced together with the scalars, which keeps the first choice equal to
    // att_context_left/right.
    hp.att_context_size_choices.assign(1, {256, 256});
    engine_log(1, "parakeet: full-attention checkpoint; using local attention [%d, %d]", 256, 256);
  }
  if (int st = read_vad(g, hp)) return st;
  // Tested here because has_vad is known only once read_vad has run.
  if ((hp.length_masking || hp.has_vad) && hp.att_context_style != kStyleRegular)
    return load_fail("parakeet: kestrel masking / VAD head require regular attention");
  if (hp.symbol_budget_global && hp.head_kind != kHeadTdt)
    return load_fail("parakeet: tdt.symbol_budget=global requires a TDT head");
  if (int st = read_speaker_kernels(g, hp)) return st;
  // The checks come after the window replacement above, so they see the final values.
  if (int st = check_encoder(hp)) return st;
  if (int st = check_head(hp)) return st;
  return check_frontend(hp);
}

}  // namespace sonaro::parakeet
