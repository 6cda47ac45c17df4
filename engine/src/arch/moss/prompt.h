#pragma once

// What the moss language model reads and writes as text: the prompt of one utterance
// (the file's prefix, one placeholder per audio token with the seconds written between
// them every few seconds, the suffix, which may carry hotwords), and the transcript's
// inline markers ("[1.52]" a time in seconds, "[S2]" a speaker) turned into timed
// segments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/moss/model.h"
#include "core/handles.h"
#include "sonaro.h"

namespace sonaro::moss {

// Audio tokens of r real samples: ceil(r / (2 x hop x merge)); 0 when r <= 0 or the
// divisor is not positive.
int32_t audio_token_count(int64_t real_samples, const MossHParams &hp);
// The tokens of a whole recording: the sum over its chunks.
int64_t recording_token_count(int64_t samples, const MossHParams &hp);

// The audio section of T tokens: ids (placeholders and marker digits) and the local
// index of every placeholder.
void build_audio_section(const MossHParams &hp, int32_t T, std::vector<int32_t> &ids, std::vector<int32_t> &positions);

// prefix + audio section + suffix (the file's when `suffix` is null); positions are
// prompt indexes.
void build_prompt_tokens(const MossHParams &hp, int32_t T, std::vector<int32_t> &ids, std::vector<int32_t> &positions,
                         const std::vector<int32_t> *suffix);

// The suffix with the run's vocabulary as hotwords (the file's suffix when there are
// none or none fits `budget`); *term_tokens counts the kept terms' tokens. 0, or the
// status of the prompt builder or the tokenizer.
int build_hotword_suffix(const MossModel &m, const sonaro_run_params *params, int budget, std::vector<int32_t> &suffix,
                         int32_t *term_tokens);

// Markers.
bool parse_time_marker(const char *s, size_t length, size_t pos, int64_t *ms, size_t *next);
bool parse_speaker_tag(const char *s, size_t length, size_t pos, int32_t *speaker, size_t *next);
// Without leading and trailing tab, line feed, carriage return and space.
std::string trim_spaces(const std::string &text);
// Segments, speaker segments and plain text of a marked transcript; false (outputs
// untouched) when it holds no segment.
bool parse_marked_transcript(const std::string &text, int64_t duration_ms, std::vector<ResultSegment> &segments,
                             std::vector<SpeakerSegment> &speakers, std::string &out_text);

// The run's diarize and timestamp requests applied to a parsed result.
void filter_result_options(const sonaro_run_params *params, std::vector<ResultSegment> &segments,
                           std::vector<SpeakerSegment> &speakers);
// 0 without parameters or with timestamps NONE, else 2 (segments).
int32_t result_timestamp_kind(const sonaro_run_params *params);

// The result of one decoded utterance: raw text, then the markers' segments filtered by
// the run's options, or the text as one segment over the whole duration.
void finish_transcript(const std::string &raw, int64_t duration_ms, const sonaro_run_params *params, SessionResult &r);

}  // namespace sonaro::moss
