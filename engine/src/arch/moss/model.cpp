/*
 * Reads a moss model file into a complete model record. The load function drives the work: record
 * header, keys through read_hparams, the mel front-end with its frame-count checks, the context
 * limits, and last the weights through bind_tensors and the fusing of the gate and up projections.
 * The hyperparameters are the state these steps share: later code divides by them and checks
 * tensor shapes against them, so read_hparams must have accepted them first. The first step that
 * fails ends the load with its status, except that an instruction which cannot be encoded only
 * leaves a feature off.
 */
#include "arch/moss/model.h"

#include <climits>
#include <cmath>
#include <string>

#include "arch/moss/prompt.h"
#include "blocks/causal_lm_load.h"
#include "blocks/enc_dec_load.h"
#include "core/log.h"
#include "frontend/load.h"
#include "gguf/readers.h"
#include "run/lm_load.h"
#include "weights/model_weights.h"

namespace sonaro::moss {

namespace {

constexpr const char *kOwner = "moss";

using enc_dec::load_fail;
const std::vector<ggml_type> &kF32 = enc_dec::kF32Types;
const std::vector<ggml_type> &kMatrix = enc_dec::kMatrixTypes;

// A required, non-empty i32 array.
int required_ids(const gguf_context *g, const char *key, std::vector<int32_t> &out) {
  // An empty array is refused as well, so the prefix, suffix and digit lists hold at least one id
  // once this has passed.
  switch (gguf_read_i32_array(g, key, out)) {
    case kGgufAbsent: return load_fail("moss: missing required KV %s", key);
    case kGgufFound:
      if (out.empty()) return load_fail("moss: KV %s is an empty array", key);
      return 0;
    default: return load_fail("moss: KV %s has wrong type (want i32 array)", key);
  }
}

// Valid ids run from 0 to vocab - 1. An empty list passes, which the optional instruction arrays
// rely on.
int check_ids(const char *what, const std::vector<int32_t> &ids, int32_t vocab) {
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] < 0 || ids[i] >= vocab)
      return load_fail("moss: %s[%zu] = %d is outside the vocabulary of %d", what, i, ids[i], vocab);
  return 0;
}

bool is_matrix_type(ggml_type t) {
  for (ggml_type m : kMatrix)
    if (t == m) return true;
  return false;
}

// Length of a non-negative number in base 10: 0 and 9 give 1, 10 gives 2, and 3276 gives 4 after
// three divisions.
int decimal_digits(int64_t v) {
  int d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

// Milliseconds of audio per context position, counting what the audio section adds
// beside the placeholders: the digits of each time marker and the rounding up of every
// chunk's token count.
double ms_per_position(const MossHParams &hp) {
  // The factor 2 is the encoder's halving of the mel frames. With hop 160, merge 4 and 16000 Hz, a
  // placeholder covers 160 * 2 * 4 * 1000 / 16000 = 80 ms. The costs are summed as positions per
  // millisecond, because rates add up and durations do not, and inverted at the end.
  const double plain = static_cast<double>(hp.hop_length) * 2.0 * hp.merge_size * 1000.0 / hp.sample_rate;
  double per_ms = 1.0 / plain + 1.0 / (static_cast<double>(chunk_samples(hp)) * 1000.0 / hp.sample_rate);
  // Each marker is charged the digit count of the longest time the context could hold. With 40960
  // positions of 80 ms that is 3276.8 s, so 4 digits; a marker every 5 s adds 4 / 5000 to 1 / 80 +
  // 1 / 30000, and the result falls from about 79.8 to 75 ms. The test on the interval also
  // prevents a division by zero.
  if (hp.enable_time_marker && hp.time_marker_every_seconds > 0) {
    const double longest_s = static_cast<double>(hp.max_position_embeddings) * plain / 1000.0;
    per_ms += decimal_digits(static_cast<int64_t>(longest_s)) / (hp.time_marker_every_seconds * 1000.0);
  }
  return 1.0 / per_ms;
}

}  // namespace

// Widening before the multiplication keeps a large sample rate from overflowing 32 bits.
int64_t chunk_samples(const MossHParams &hp) {
  return hp.n_samples > 0 ? hp.n_samples : int64_t(hp.sample_rate) * 30;
}

int read_hparams(const gguf_context *g, MossHParams &hp) {
  if (g == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  const std::string p = "stt.moss.";
  struct U32 {
    const char *key;
    int32_t *out;
  };
  const U32 enc[] = {
      {"encoder.n_layers", &hp.enc_n_layers},     {"encoder.d_model", &hp.enc_d_model},
      {"encoder.n_heads", &hp.enc_n_heads},       {"encoder.ffn_dim", &hp.enc_ffn_dim},
      {"encoder.num_mel_bins", &hp.num_mel_bins}, {"encoder.max_source_positions", &hp.max_source_positions},
  };
  for (const U32 &k : enc)
    if (int st = gguf_require_u32(g, (p + k.key).c_str(), kOwner, *k.out)) return st;
  if (int st = gguf_require_string(g, (p + "encoder.activation").c_str(), kOwner, hp.activation)) return st;
  const U32 mid[] = {
      {"adaptor.input_dim", &hp.adaptor_input_dim},
      {"audio_merge_size", &hp.merge_size},
  };
  for (const U32 &k : mid)
    if (int st = gguf_require_u32(g, (p + k.key).c_str(), kOwner, *k.out)) return st;
  if (int st = lm_decode::read_decoder_keys(g, p, kOwner, true, hp)) return st;
  if (int st = gguf_require_u32(g, (p + "audio_token_id").c_str(), kOwner, hp.audio_token_id)) return st;
  if (int st = gguf_require_f32(g, (p + "audio_tokens_per_second").c_str(), kOwner, hp.audio_tokens_per_second))
    return st;
  if (int st = gguf_require_u32(g, (p + "time_marker_every_seconds").c_str(), kOwner, hp.time_marker_every_seconds))
    return st;
  if (int st = gguf_optional_bool(g, (p + "enable_time_marker").c_str(), kOwner, true, hp.enable_time_marker))
    return st;
  if (int st = required_ids(g, (p + "prompt_prefix_tokens").c_str(), hp.prompt_prefix)) return st;
  if (int st = required_ids(g, (p + "prompt_suffix_tokens").c_str(), hp.prompt_suffix)) return st;
  if (int st = required_ids(g, (p + "digit_tokens").c_str(), hp.digit_tokens)) return st;
  if (int st = gguf_optional_string(g, (p + "prompt_instruction").c_str(), kOwner, "", hp.instruction)) return st;
  // The instruction's head and tail count only together; anything else drops all three.
  const bool head = gguf_read_i32_array(g, (p + "prompt_instruction_head_tokens").c_str(), hp.instruction_head) ==
                    kGgufFound;
  const bool tail = gguf_read_i32_array(g, (p + "prompt_instruction_tail_tokens").c_str(), hp.instruction_tail) ==
                    kGgufFound;
  // Clearing the text as well makes load skip its suffix comparison, which runs only for a
  // non-empty instruction.
  if (!head || !tail) {
    hp.instruction.clear();
    hp.instruction_head.clear();
    hp.instruction_tail.clear();
  }
  if (hp.digit_tokens.size() != 10)
    return load_fail("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size());

  if (int st = enc_dec::read_frontend_keys(g, kOwner, hp)) return st;
  if (int st = lm_decode::read_chunk_frontend_keys(g, kOwner, hp)) return st;

  // Has to come before the modulo below, which would divide by zero with no heads.
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.num_mel_bins <= 0)
    return load_fail("moss: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return load_fail("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.activation != "gelu")
    return load_fail("moss: unsupported encoder activation \"%s\" (only gelu)", hp.activation.c_str());
  // The adaptor folds merge-size encoder frames into one row: its input is encoder
  // width x merge size (which equals hidden x merge only when the two widths agree).
  if (hp.merge_size <= 0 || int64_t(hp.adaptor_input_dim) != int64_t(hp.enc_d_model) * hp.merge_size)
    return load_fail("moss: adaptor_input_dim (%d) != encoder d_model (%d) * merge (%d)", hp.adaptor_input_dim,
                     hp.enc_d_model, hp.merge_size);
  if (int st = lm_decode::check_decoder_keys(kOwner, hp)) return st;
  if (hp.frontend_type != "mel") return load_fail("moss: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  // No separate output matrix is bound in bind_tensors, so the token embedding has to serve as the
  // head.
  if (!hp.tie_word_embeddings)
    return load_fail("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
  // What the graphs, the host-side packing and the marker arithmetic rely on.
  if (hp.num_mels != hp.num_mel_bins)
    return load_fail("moss: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels, hp.num_mel_bins);
  if (hp.enc_n_layers > kMaxEncoderLayers || hp.n_layers > kMaxDecoderLayers)
    return load_fail("moss: %d encoder / %d decoder layers exceed the graphs' capacity (at most %d / %d)",
                     hp.enc_n_layers, hp.n_layers, kMaxEncoderLayers, kMaxDecoderLayers);
  if (hp.head_dim % 2 != 0) return load_fail("moss: decoder head_dim (%d) must be even (rotary halves)", hp.head_dim);
  if (hp.max_position_embeddings < 1) return load_fail("moss: decoder max_position_embeddings must be positive");
  if (hp.max_source_positions < 1) return load_fail("moss: encoder max_source_positions must be positive");
  if (hp.vocab_size <= 0) return load_fail("moss: decoder vocab_size must be positive");
  // NaN, infinity, zero and negative rates are refused, but only with markers on; otherwise the
  // value passes unchecked.
  if (hp.enable_time_marker && !(std::isfinite(hp.audio_tokens_per_second) && hp.audio_tokens_per_second > 0.0f))
    return load_fail("moss: audio_tokens_per_second (%g) must be finite and positive with time markers on",
                     static_cast<double>(hp.audio_tokens_per_second));
  // Token ids select rows of the embedding matrix, so an id out of this range would point outside
  // it.
  if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.vocab_size)
    return load_fail("moss: audio_token_id %d is outside the vocabulary of %d", hp.audio_token_id, hp.vocab_size);
  const std::pair<const char *, const std::vector<int32_t> *> arrays[] = {
      {"prompt_prefix_tokens", &hp.prompt_prefix},
      {"prompt_suffix_tokens", &hp.prompt_suffix},
      {"digit_tokens", &hp.digit_tokens},
      {"prompt_instruction_head_tokens", &hp.instruction_head},
      {"prompt_instruction_tail_tokens", &hp.instruction_tail}};
  for (const auto &[name, ids] : arrays)
    if (int st = check_ids(name, *ids, hp.vocab_size)) return st;
  return 0;
}

int bind_tensors(ggml_context *ctx, const MossHParams &hp, MossWeights &w) {
  if (ctx == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  // Failed binds show up in bind.ok, so a run of calls is followed by one test of that flag.
  enc_dec::TensorBinder bind{ctx, kOwner};
  audio_encoder::EncoderWeights &e = w.encoder;
  e.n_mels = hp.num_mel_bins;
  e.d_model = hp.enc_d_model;
  e.n_heads = hp.enc_n_heads;
  e.max_positions = hp.max_source_positions;
  if (!audio_encoder::bind_encoder(bind, e, w.blocks, hp.enc_ffn_dim, hp.enc_n_layers)) return SONARO_ERR_GGUF_LOAD;
  const int64_t H = hp.hidden_size, V = hp.vocab_size;
  // Shapes are in ggml order, input width first: fc1 takes merge_size joined encoder frames and
  // gives the hidden width H.
  bind(w.fc1_w, "adaptor.fc1.weight", kMatrix, {hp.adaptor_input_dim, H});
  bind(w.fc1_b, "adaptor.fc1.bias", kF32, {H});
  bind(w.fc2_w, "adaptor.fc2.weight", kMatrix, {H, H});
  bind(w.fc2_b, "adaptor.fc2.bias", kF32, {H});
  bind(w.norm_out_w, "adaptor.norm_out.weight", kF32, {H});
  bind(w.norm_out_b, "adaptor.norm_out.bias", kF32, {H});
  if (!bind.ok) return SONARO_ERR_GGUF_LOAD;
  lm_decode::LmDecoder &d = w.decoder;
  lm_decode::describe_decoder(d, "moss", hp);
  // Being a reference, this lets the lookup fill the decoder record itself. The expected shape is
  // one row of H values for each of the V tokens.
  ggml_tensor *&embd = d.token_embd;
  embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
  if (embd == nullptr) return load_fail("moss: missing tensor \"dec.token_embd.weight\"");
  if (embd->ne[0] != H || embd->ne[1] != V || embd->ne[2] != 1 || embd->ne[3] != 1)
    return load_fail("moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]", (long long)embd->ne[0],
                     (long long)embd->ne[1], (long long)H, (long long)V);
  // Rows are gathered by token id and the matrix is the output head.
  if (!is_matrix_type(embd->type))
    return load_fail("moss: dec.token_embd.weight must be a matrix of a weight type (got %s)",
                     ggml_type_name(embd->type));
  // The gate and up projections are collected in w.gate_up_parts; load fuses them later, once the
  // weights are loaded.
  const causal_lm::DecoderShape shape{H, V, hp.n_heads, hp.n_kv_heads, hp.head_dim, hp.intermediate_size, hp.n_layers};
  // A gate/up type mismatch names the layer only.
  if (int st = causal_lm::bind_layer_weights(ctx, "dec.blocks.%d", shape, d.layers, w.gate_up_parts, kOwner, false))
    return st;
  bind(d.output_norm, "dec.output_norm.weight", kF32, {H});
  return bind.ok ? 0 : SONARO_ERR_GGUF_LOAD;
}

// The correction can decide whether a file loads: if frame_count gives 3001, the two modes named
// here yield 3000, while another mode keeps 3001, which load refuses as odd.
int64_t chunk_frames(const MossHParams &hp, const MelFrontend &fe) {
  int64_t frames = fe.frame_count(static_cast<uint64_t>(chunk_samples(hp)));
  if (hp.normalize == "per_utterance" || hp.normalize == "global") --frames;  // the front-end drops the last
  return frames;
}

sonaro_status load(ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t t0 = ggml_time_us();
  auto *m = new MossModel;
  *out = m;  // the caller frees it when a step fails
  lm_decode::name_record(*m, file, kMossOps, "moss-transcribe-diarize");
  m->features = (1ull << 3) | (1ull << SONARO_FEATURE_DIARIZATION);
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 2;
  m->caps.translate = 0;
  gguf_context *g = file.gguf;
  if (int st = lm_decode::read_record_header(g, *m)) return static_cast<sonaro_status>(st);
  MossHParams &hp = m->hparams;
  if (int st = read_hparams(g, hp)) return static_cast<sonaro_status>(st);

  // Hotwords rebuild the suffix: only when head + instruction + tail is the suffix.
  if (!hp.instruction.empty() && m->tok.can_encode()) {
    std::vector<int32_t> ids;
    // A failed encode or a mismatch only leaves the feature bit off. With head {5}, instruction
    // ids {8, 9} and tail {6}, for example, the suffix must be exactly {5, 8, 9, 6}.
    if (m->tok.encode(hp.instruction, ids) == 0) {
      std::vector<int32_t> rebuilt = hp.instruction_head;
      rebuilt.insert(rebuilt.end(), ids.begin(), ids.end());
      rebuilt.insert(rebuilt.end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
      if (rebuilt == hp.prompt_suffix) m->features |= 1ull << SONARO_FEATURE_VOCABULARY;
    }
  }

  hp.tokenizer_vocab = static_cast<int32_t>(m->tok.pieces.size());
  hp.eos_id = m->tok.eos_id;
  if (int st = lm_decode::check_tokenizer(m->tok, hp.vocab_size, kOwner)) return static_cast<sonaro_status>(st);

  MelFrontendConfig fc = lm_decode::utterance_mel_config(hp);
  if (int st = enc_dec::read_frontend_tables(g, file, kOwner, fc)) return static_cast<sonaro_status>(st);
  if (int st = build_mel_frontend(fc, kOwner, m->frontend)) return static_cast<sonaro_status>(st);
  // Every chunk is one encoder pass: its frame count must be even and within the
  // position table, whatever the audio.
  const int64_t frames = chunk_frames(hp, *m->frontend);
  // The encoder halves the mel frames, hence twice the position count as the limit. With 1500
  // positions, 3000 frames pass, 3001 is odd and 3002 is too long.
  if (frames < 2 || frames % 2 != 0 || frames > 2 * int64_t(hp.max_source_positions))
    return static_cast<sonaro_status>(
        load_fail("moss: a chunk of %lld samples gives %lld mel frames; the encoder needs an even count of at most %lld",
                  (long long)chunk_samples(hp), (long long)frames, 2 * (long long)hp.max_source_positions));
  // A full chunk keeps tokens x merge encoder frames: they must exist.
  const int64_t kept = int64_t(audio_token_count(chunk_samples(hp), hp)) * hp.merge_size;
  // If a full chunk counts as 375 tokens and the merge size is 4, kept is 1500, which just fits
  // 3000 / 2. A similar comparison in encode runs against the real encoder output of each chunk.
  if (kept > frames / 2)
    return static_cast<sonaro_status>(
        load_fail("moss: a chunk of %lld samples keeps %lld encoder frames but the encoder gives %lld (make the chunk "
                  "a multiple of 2 x hop x merge)",
                  (long long)chunk_samples(hp), (long long)kept, (long long)(frames / 2)));
  // The call to ms_per_position divides by the sample rate and by a duration proportional to the
  // hop, so both must be positive first.
  if (hp.hop_length >= 1 && hp.sample_rate >= 1) {
    m->limits.has_decoder_context = true;
    m->limits.max_n_ctx = hp.max_position_embeddings;
    m->limits.prompt_tokens_reserved = static_cast<int32_t>(hp.prompt_prefix.size() + hp.prompt_suffix.size());
    m->limits.output_tokens_reserved = kReservedOutput;
    m->limits.frame_ms = ms_per_position(hp);
    // Counts elements, not bytes: a key and a value vector for each layer and key/value head. With
    // 28 layers, 8 such heads and head_dim 128 this is 2 * 28 * 8 * 128 = 57344.
    m->limits.kv_elements_per_token = 2ll * hp.n_layers * hp.n_kv_heads * hp.head_dim;
  }

  // The weights come after the key and frame checks, so a file with bad settings is refused before
  // its tensors are loaded.
  if (int st = load_common::open_and_load_weights(
          file, params, kOwner, *m, [&](ggml_context *ctx) { return bind_tensors(ctx, hp, m->weights); }))
    return static_cast<sonaro_status>(st);
  // Must follow the weight loading, because it works on the parts that bind_tensors collected
  // there.
  if (int st = causal_lm::pack_gate_up(m->plan.primary, hp.hidden_size, hp.intermediate_size, m->weights.gate_up_parts,
                                       m->gate_up,
                                       kOwner)) {
    // Drops whatever was packed before the failure; the record itself stays with the caller
    // through *out.
    m->gate_up.release();
    return static_cast<sonaro_status>(st);
  }
  m->load_us = ggml_time_us() - t0;
  return SONARO_OK;
}

}  // namespace sonaro::moss
