#pragma once

// Multi-talker transcription: a parakeet model with an embedded diarizer divides the
// recording among its speaker slots, transcribes every active speaker with that
// speaker's activity made known to the encoder (through the speaker kernels, or by
// masking the features outside the speaker's turns) and merges the transcripts by
// time. The speakers are transcribed by the cache-aware stream where the model has
// one, else (or with SONARO_MULTITALKER_OFFLINE) by one offline run each.

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/session.h"
#include "arch/sortformer/model.h"

namespace sonaro::parakeet {

// One speaker's transcript (slot 0-based), in the session result's formats.
struct SpeakerTranscript {
  int32_t slot = 0;
  std::vector<ResultToken> tokens;
  std::vector<ResultWord> words;
  std::vector<ResultSegment> segments;
  std::string text, raw_text;
};

// Whether the model transcribes speakers (an embedded diarizer with both front-ends). A
// diarizer chunk (the encoder's attention chunk) of no frame is refused by the run.
bool multitalker_available(const ParakeetModel &model);

// The embedded diarizer's configuration in a multi-talker run: chunks of the
// encoder's attention chunk (att_context_right + 1 frames) without context, cache and
// FIFO of 188 frames, first chunk, history and drop as the encoder's stream cuts them.
sortformer::SortformerStreamConfig diarizer_config(const ParakeetModel &model);

// The diarizer's pass over the recording's log-mel features (`mels` rows of
// `mel_frames`) in that configuration: the probabilities, `frames` rows of the
// model's slots, dumped as "mt.diar.probs". 0 or the pass's status.
sonaro_status diarize_speakers(ParakeetSession &session, const ParakeetModel &model, const float *mel, int32_t mels,
                               int32_t mel_frames, std::vector<float> &probs, int32_t &frames);

// What only the diarizer's pass needs goes before the speakers are transcribed: the
// session's scheduler and per-run context with the pass's compute buffers, and the
// resident pages of the diarizer's weights in the mapped file (read from the file
// again at the next pass).
void release_diarizer(ParakeetSession &session, const ParakeetModel &model);

// The whole run: diarization, the per-speaker transcripts and their merge into the
// session's result. 0, 1 (no diarizer, a configuration it cannot run), 13 (aborted)
// or the failing step's status.
sonaro_status run_multitalker(ParakeetSession &session, const ParakeetModel &model, const float *pcm, int n,
                              const sonaro_run_params *params);

// The streaming pass: the listed speakers' transcripts (those that decoded a token,
// in list order) from the probabilities (P frames of Sn slots, row-major). inject:
// the speaker kernels receive each speaker's activity, else the features outside it
// are masked. The three accumulators receive microseconds of features, streaming and
// finalisation.
sonaro_status run_multitalker_reference(ParakeetSession &session, const ParakeetModel &model, const float *pcm, int n,
                                        const sonaro_run_params *params, const float *probs, int32_t P, int32_t Sn,
                                        const std::vector<int32_t> &speakers, bool inject,
                                        std::vector<SpeakerTranscript> &out, int64_t &mel_us, int64_t &encode_us,
                                        int64_t &decode_us);

// The background of one speaker's chunk as SONARO_MULTITALKER_REF_BG_COMPAT gathers
// it: `count` frames from probability frame w, 1 where any of the first `active`
// slots (the number of listed speakers active in the chunk's window) other than
// `slot` is above 0.5, else 0 (frames at or beyond P stay 0).
void compat_background(const float *probs, int32_t P, int32_t Sn, int32_t slot, int32_t active, int64_t w,
                       int32_t count, std::vector<float> &out);

// Moves the session's current result into a transcript of `slot`.
SpeakerTranscript take_transcript(sonaro_session &session, int32_t slot);

// Rebuilds the session's result from the transcripts: segments ordered by start
// (stably), tokens and words rebased, speaker ids slot + 1, the text and raw text
// joined, then thinned to the granularity `timestamps` (AUTO: the model's).
void merge_transcripts(sonaro_session &session, const ParakeetModel &model, std::vector<SpeakerTranscript> &parts,
                       int32_t timestamps);

}  // namespace sonaro::parakeet
