#pragma once

// The whisper run over one recording and its parameter checks.

#include <cstdint>
#include <string>
#include <vector>

#include "arch/whisper/decode_rules.h"
#include "arch/whisper/model.h"
#include "sonaro.h"

namespace sonaro::whisper {

// Slot 3: transcribes or translates one 16-kHz recording in 30-second windows.
sonaro_status run(sonaro_session *session, const float *pcm, int n_samples, const sonaro_run_params *params);
// Slot 10: the WHRN extension in the run context only.
bool accepts_ext(const sonaro_model *model, int32_t context, uint32_t tag);
// Slot 11: the extension, the transcript prefix and the prompt sources checked.
sonaro_status validate_run_params(sonaro_session *session, const sonaro_run_params *params);
// The transcript prefix as token ids (none for a null or blank text): 0, 1 or the
// encoder's status.
sonaro_status encode_prefix(const WhisperModel &model, const char *text, std::vector<int32_t> &ids);

// The temperature, its increment and the thresholds of an extension are finite: 0 or 1.
sonaro_status check_ext_values(const sonaro_whisper_run_ext &ext);
// The generic prompt (glossary of the run's vocabulary, then its context text) within
// `budget` tokens: 0, 1 (a special id) or build_prompt's status.
sonaro_status build_whisper_prompt(const WhisperModel &model, const sonaro_run_params *params, int budget,
                                   std::vector<int32_t> &ids);

// The user prompt of an extension (its last B prompt_tokens, or its encoded
// initial_prompt): 0, 1 (a special id or <|startofprev|> first) or 4.
sonaro_status extension_prompt_ids(const WhisperModel &model, const sonaro_whisper_run_ext &ext, int32_t B,
                                   std::vector<int32_t> &ids);

class WhisperSession;
// The language of the encoder output in the session (T_enc frames): the table entry
// whose token the decoder start predicts best; `row` receives the logits. 0, 4, 7 or 8.
sonaro_status detect_language_row(WhisperSession &session, const WhisperModel &model, int32_t T_enc,
                                  std::vector<float> &row, int32_t &lang_token, std::string &code);
// The key/value element type of the session (0 F32, 1 F16).
int32_t kv_element_type(const WhisperSession &session, const WhisperModel &model);
// The soft-max probability of `no_speech` over the finite logits of a row.
float no_speech_probability(const std::vector<float> &row, int32_t no_speech);
// The splitter's segments as result segments.
void append_segments(const std::vector<SegmentOut> &from, std::vector<ResultSegment> &to);
// Slot 4: several recordings in one call (see batch.cpp).
sonaro_status run_batch(sonaro_session *session, const float *const *pcm, const int *n, int count,
                        const sonaro_run_params *params);
// Every utterance through the single run, in order.
sonaro_status run_batch_serial(sonaro_session *session, const float *const *pcm, const int *n, int count,
                               const sonaro_run_params *params);

// Publishes the windows decoded so far as the session's result.
void finish_run(WhisperSession &session, const WhisperModel &model, int64_t decode_start, bool timestamps,
                const std::vector<int32_t> &text_tokens, const std::vector<int32_t> &all_tokens);

}  // namespace sonaro::whisper
