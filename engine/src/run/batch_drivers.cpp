/*
 * Runs a batch one utterance at a time and turns each outcome into an entry of
 * session.batch_results, either from raw samples or from slices of an encoder output computed
 * beforehand. Both drivers use the session's single-result fields as a scratch area: reset, let
 * the callback fill them, snapshot, append. Entries therefore follow input order, and an abort
 * leaves a shorter list. The remaining functions prepare padded inputs and masks for a batched
 * graph and turn speaker probabilities into time segments.
 */
#include "run/batch_drivers.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "ggml-backend.h"

namespace sonaro {

namespace {

// The counters restart along with the result, so an utterance is not charged for the time of those
// before it.
void clear_for_utterance(sonaro_session &session) {
  reset_result(session);
  session.mel_us = 0;
  session.encode_us = 0;
  session.decode_us = 0;
}

}  // namespace

sonaro_status run_batch_serial_driver(sonaro_session &session, const float *const *pcm, const int *n, int count,
                                      const UtteranceRun &run) {
  // Collected outside the session and written to it on every exit, so the flag describes the batch
  // and not just its last utterance.
  bool any_truncated = false;
  if (count < 1) {
    session.truncated = false;
    return SONARO_OK;
  }
  for (int i = 0; i < count; ++i) {
    // Polled before an utterance starts: an abort seen at i = 2 leaves two entries and none for
    // the third.
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data)) {
      session.aborted = true;
      session.truncated = any_truncated;
      return SONARO_ERR_ABORTED;
    }
    clear_for_utterance(session);
    const float *samples = pcm != nullptr ? pcm[i] : nullptr;
    const int length = n != nullptr ? n[i] : 0;
    // Missing or empty audio keeps this status without calling run, yet still gets an entry, so
    // entry i stays matched to input i.
    sonaro_status st = SONARO_ERR_INVALID_ARGUMENT;
    if (samples != nullptr && length >= 1) st = run(samples, length);
    if (st == SONARO_ERR_OUTPUT_TRUNCATED || st == SONARO_ERR_OUTPUT_REPETITION) any_truncated = true;
    // A failing status can come with usable output, such as truncated text, which is kept. Without
    // a result only the status is stored.
    if (st == SONARO_OK || session.has_result) {
      session.batch_results.push_back(snapshot_result(session, st));
    } else {
      SessionResult empty;
      empty.status = st;
      session.batch_results.push_back(std::move(empty));
    }
    // Tested after the append, so an utterance aborted midway still has its entry.
    if (st == SONARO_ERR_ABORTED) {
      session.truncated = any_truncated;
      return SONARO_ERR_ABORTED;
    }
  }
  session.truncated = any_truncated;
  return SONARO_OK;
}

sonaro_status run_batch_encode_driver(sonaro_session &session, int count, const float *encoder_out,
                                      int64_t stride, int64_t encode_us, int64_t mel_us,
                                      const UtteranceOutput &output) {
  // Also guards the divisions by count below.
  if (count < 1) return SONARO_OK;
  // Whole microseconds: 10 shared by 3 gives 3 each and the remainder is dropped.
  const int64_t encode_each = encode_us / count;
  const int64_t mel_each = mel_us / count;
  const float *slice = encoder_out;
  for (int i = 0; i < count; ++i) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data)) {
      session.aborted = true;
      return SONARO_ERR_ABORTED;
    }
    reset_result(session);
    const sonaro_status st = output(i, slice);
    SessionResult r = snapshot_result(session, st);
    // Set after the snapshot, replacing the times it took from the session; decode time is left as
    // captured.
    r.mel_us = mel_each;
    r.encode_us = encode_each;
    session.batch_results.push_back(std::move(r));
    // stride counts floats, not bytes. A null encoder output stays null for every utterance.
    if (slice != nullptr) slice += stride;
  }
  return SONARO_OK;
}

void pack_padded_batch(std::vector<float> &out, const std::vector<std::vector<float>> &features,
                       const std::vector<int> &lengths, int rows, int padded) {
  const size_t count = features.size();
  out.assign(count * static_cast<size_t>(rows) * static_cast<size_t>(padded), 0.0f);
  for (size_t i = 0; i < count; ++i) {
    const int len = i < lengths.size() ? lengths[i] : 0;
    if (len <= 0) continue;
    const size_t copy = static_cast<size_t>(std::min(len, padded));
    for (int r = 0; r < rows; ++r) {
      // Source rows lie len apart, destination rows padded apart. With len 3 and padded 5, row 1
      // of utterance 0 is read from offset 3 and written at offset 5.
      const size_t src = static_cast<size_t>(r) * static_cast<size_t>(len);
      // A feature vector shorter than its length promises ends the copy; its remaining rows stay
      // zero.
      if (src + copy > features[i].size()) break;
      std::memcpy(&out[(i * static_cast<size_t>(rows) + static_cast<size_t>(r)) * static_cast<size_t>(padded)],
                  features[i].data() + src, copy * sizeof(float));
    }
  }
}

std::vector<float> pad_mask_values(const std::vector<int> &lengths, int T, int batch, bool additive) {
  const float in_use = additive ? 0.0f : 1.0f;
  const float padding = additive ? -1e30f : 0.0f;
  // Starts as all padding, then opens the used frames. Length 2 with T = 4 gives 0, 0, -1e30,
  // -1e30 when additive and 1, 1, 0, 0 otherwise.
  std::vector<float> mask(static_cast<size_t>(batch) * static_cast<size_t>(T), padding);
  for (int i = 0; i < batch; ++i) {
    const int len = i < static_cast<int>(lengths.size()) ? lengths[static_cast<size_t>(i)] : 0;
    const int used = len < 1 ? 0 : std::min(len, T);
    for (int t = 0; t < used; ++t) mask[static_cast<size_t>(i) * static_cast<size_t>(T) + static_cast<size_t>(t)] = in_use;
  }
  return mask;
}

namespace {

void upload_mask(ggml_tensor *tensor, const std::vector<int> &lengths, int T, int batch, bool additive) {
  if (tensor == nullptr) return;
  const std::vector<float> mask = pad_mask_values(lengths, T, batch, additive);
  const size_t bytes = mask.size() * sizeof(float);
  // Uploads nothing unless the tensor holds 32-bit floats and has room for the whole mask.
  if (bytes == 0 || tensor->type != GGML_TYPE_F32 || ggml_nbytes(tensor) < bytes) return;
  ggml_backend_tensor_set(tensor, mask.data(), 0, bytes);
}

}  // namespace

void build_pad_mask(ggml_tensor *tensor, const std::vector<int> &lengths, int T, int batch) {
  upload_mask(tensor, lengths, T, batch, true);
}

void build_valid_mask(ggml_tensor *tensor, const std::vector<int> &lengths, int T, int batch) {
  upload_mask(tensor, lengths, T, batch, false);
}

void speaker_probs_to_segments(const float *probs, int frames, int speakers, double frame_ms,
                               std::vector<SpeakerSegment> &out) {
  if (probs == nullptr || frames < 0 || speakers <= 0) return;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto at = [&](int f, int s) { return probs[static_cast<size_t>(f) * static_cast<size_t>(speakers) + static_cast<size_t>(s)]; };
  for (int s = 0; s < speakers; ++s) {
    int f = 0;
    while (f < frames) {
      // Written as a negation so that NaN, like exactly 0.5, counts as not speaking.
      if (!(at(f, s) > 0.5f)) {
        ++f;
        continue;
      }
      // The run is [a, f): frames 3 to 5 at 80 ms leave a = 3 and f = 6, giving 240 to 480 ms.
      const int a = f;
      while (f < frames && at(f, s) > 0.5f) ++f;
      SpeakerSegment seg;
      seg.t0_ms = static_cast<int64_t>(std::llround(a * frame_ms));
      seg.t1_ms = static_cast<int64_t>(std::llround(f * frame_ms));
      seg.speaker_id = s + 1;
      seg.score = nan;
      out.push_back(seg);
    }
  }
}

}  // namespace sonaro
