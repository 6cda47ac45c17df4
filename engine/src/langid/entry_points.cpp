// Language identification and diarization: argument checks, the allowed-label filter
// and the two softmaxes, speaker segments from the diarization probabilities, and the
// accessors of both roles.

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <vector>

#include "api/guard.h"
#include "api/records.h"
#include "config/switches.h"
#include "core/arch_ops.h"
#include "core/handles.h"
#include "core/log.h"
#include "result/timings.h"
#include "run/batch_drivers.h"
#include "run/run_options.h"

namespace {

constexpr int32_t kMinSamples = 8000;     // half a second at 16 kHz
// Longer input is not refused: langid_run hands the architecture the first 480000 samples only.
constexpr int32_t kMaxSamples = 480000;   // 30 seconds

// Null when the model lacks the role or an architecture, and also when the architecture has no
// such table, so callers need one null test for all three.
const sonaro::LangidOps *langid_ops(const sonaro_model *m) {
  if (m == nullptr || (m->roles & SONARO_ROLE_LANGID) == 0 || m->arch == nullptr) return nullptr;
  return m->arch->langid_ops;
}

// A label's number is its position in this table and also the position of its logit in a run's
// output.
const sonaro::LanguageLabelTable *label_table(const sonaro_model *m) {
  const sonaro::LangidOps *ops = langid_ops(m);
  if (ops == nullptr || ops->info == nullptr) return nullptr;
  return ops->info(m);
}

const sonaro::DiarizeOps *diarize_ops(const sonaro_model *m) {
  if (m == nullptr || (m->roles & SONARO_ROLE_DIARIZE) == 0 || m->arch == nullptr) return nullptr;
  return m->arch->diarize_ops;
}

// Softmax over the labels marked in `use`: float32 exponentials, summed in double.
std::vector<float> softmax(const std::vector<float> &logits, const std::vector<bool> &use) {
  std::vector<float> p(logits.size(), 0.0f);
  // The largest marked logit is subtracted before the exponential, so no exponent is above 0 and
  // nothing overflows. Logits 1000 and 999 become 1 and 0.3679, the sum is 1.3679, and the results
  // are 0.7311 and 0.2689.
  float m = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < logits.size(); ++i)
    if (use[i]) m = std::max(m, logits[i]);
  double sum = 0.0;
  for (size_t i = 0; i < logits.size(); ++i) {
    if (!use[i]) continue;
    const double e = std::exp(static_cast<double>(logits[i]) - static_cast<double>(m));
    p[i] = static_cast<float>(e);
    // The sum takes the double value, not the one just rounded to float.
    sum += e;
  }
  // Unmarked labels keep the 0 they started with, and with no label marked the division by a zero
  // sum is not reached.
  for (size_t i = 0; i < logits.size(); ++i)
    if (use[i]) p[i] = static_cast<float>(static_cast<double>(p[i]) / sum);
  return p;
}

// Parameters, role, allowed labels and length are checked before the session is touched, so a
// refusal there leaves the previous result readable. Once the entries are cleared, a failure no
// longer brings the old result back.
sonaro_status langid_run(sonaro_langid_session &s, const float *pcm, int32_t n, const sonaro_langid_params *params) {
  sonaro_langid_params p;
  // The defaults are filled in first because a null params is valid and means exactly these.
  sonaro_langid_params_default(&p);
  if (params != nullptr) {
    if (params->struct_size < 20) return SONARO_ERR_STRUCT_SIZE;
    p = sonaro::api::copy_params(params, sonaro_langid_params_default);
  }
  const sonaro::LangidOps *ops = langid_ops(s.model);
  const sonaro::LanguageLabelTable *table = label_table(s.model);
  if (ops == nullptr || ops->run == nullptr || table == nullptr) return SONARO_ERR_ROLE;
  const size_t L = table->codes.size();
  std::vector<bool> allowed(L, false);
  size_t n_allowed = 0;
  if (p.allowed != nullptr) {
    if (p.n_allowed < 1) return SONARO_ERR_INVALID_ARGUMENT;
    // All pointers are tested before the first lookup, so a null entry gives the invalid-argument
    // status even when an earlier code is unknown.
    for (int32_t i = 0; i < p.n_allowed; ++i)
      if (p.allowed[i] == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
    for (int32_t i = 0; i < p.n_allowed; ++i) {
      const auto it = table->index.find(p.allowed[i]);
      // The table's index value is checked as well, because it is used as a subscript into
      // allowed.
      if (it == table->index.end() || it->second < 0 || static_cast<size_t>(it->second) >= L) {
        sonaro::engine_log(SONARO_LOG_WARN, "sonaro_langid_run: unknown language '%s'", p.allowed[i]);
        return SONARO_ERR_UNSUPPORTED_LANGUAGE;
      }
      // A label named twice is counted once. n_allowed must equal the number of marked labels,
      // since the final comparison with L depends on it.
      if (!allowed[static_cast<size_t>(it->second)]) {
        allowed[static_cast<size_t>(it->second)] = true;
        ++n_allowed;
      }
    }
  } else {
    // A null list means every label, but only with a count of 0; any other count contradicts it
    // and is refused.
    if (p.n_allowed != 0) return SONARO_ERR_INVALID_ARGUMENT;
    std::fill(allowed.begin(), allowed.end(), true);
    n_allowed = L;
  }
  if (n < kMinSamples) return SONARO_ERR_AUDIO_TOO_SHORT;

  s.entries.clear();
  s.allowed_share = 0.0f;
  s.mel_us = s.encode_us = s.decode_us = 0;
  std::vector<float> logits;
  sonaro_status st;
  try {
    // The cap lasts for this block only: it is destroyed before per_run_reset runs, on the normal
    // path and on the exception path alike.
    const sonaro::RunThreadCap cap(s.n_threads);
    st = ops->run(&s, pcm, std::min(n, kMaxSamples), &logits);
  } catch (...) {
    // The reset is needed on both paths; the exception then goes on to the guard in the public
    // function.
    sonaro::per_run_reset(s);
    throw;
  }
  sonaro::per_run_reset(s);
  if (st != SONARO_OK) return st;
  // Logits and labels are matched by position alone, so with another length no logit could be
  // given a label.
  if (logits.size() != L) {
    sonaro::engine_log(SONARO_LOG_ERROR, "sonaro_langid_run: %zu logits for %zu labels", logits.size(), L);
    return SONARO_ERR_BACKEND;
  }
  for (float v : logits) {
    // A single NaN would spread through the softmax sum to every probability, and would leave the
    // sort below without a valid ordering. An infinite maximum gives NaN too, as infinity minus
    // infinity.
    if (!std::isfinite(v)) {
      sonaro::engine_log(SONARO_LOG_ERROR, "sonaro_langid_run: non-finite logit");
      return SONARO_ERR_BACKEND;
    }
  }
  // Two distributions are needed: full shows how much weight the allowed labels have among all,
  // while among ranks them against each other. If full is 0.6, 0.3, 0.1 and the last two are
  // allowed, among gives them 0.75 and 0.25 and the share is 0.4.
  const std::vector<float> full = softmax(logits, std::vector<bool>(L, true));
  const std::vector<float> among = softmax(logits, allowed);
  double share = 0.0;
  for (size_t i = 0; i < L; ++i)
    if (allowed[i]) share += static_cast<double>(full[i]);
  std::vector<sonaro_langid_session::Entry> entries;
  for (size_t i = 0; i < L; ++i)
    if (allowed[i]) entries.push_back({static_cast<int32_t>(i), among[i], logits[i]});
  // Entries are added in label order and the sort is stable, so equal probabilities keep the lower
  // label first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto &a, const auto &b) { return a.probability > b.probability; });
  s.entries = std::move(entries);
  // With every label allowed the share is set to exactly 1, which a sum of rounded floats might
  // miss slightly.
  s.allowed_share = n_allowed == L ? 1.0f : static_cast<float>(share);
  return SONARO_OK;
}

// Unlike langid_run, this sets no minimum length and passes on all n samples.
sonaro_status diarize_run(sonaro_diarize_session &s, const float *pcm, int32_t n, const sonaro_diarize_params *params) {
  sonaro_diarize_params p;
  sonaro_diarize_params_default(&p);
  if (params != nullptr) {
    if (params->struct_size < 16) return SONARO_ERR_STRUCT_SIZE;
    p = sonaro::api::copy_params(params, sonaro_diarize_params_default);
  }
  const sonaro::DiarizeOps *ops = diarize_ops(s.model);
  if (ops == nullptr || ops->run == nullptr) return SONARO_ERR_ROLE;
  // The extension must pass the common check and then the architecture's own, if it has one. Both
  // come before the old segments are cleared, so a refused extension leaves them in place.
  if (p.ext != nullptr) {
    if (sonaro_status st = sonaro::api::check_entry_extension(s.model, SONARO_EXT_DIARIZE, p.ext); st != SONARO_OK)
      return st;
    if (ops->check_ext != nullptr)
      if (sonaro_status st = ops->check_ext(&p); st != SONARO_OK) return st;
  }
  s.segments.clear();
  s.mel_us = s.encode_us = s.decode_us = 0;
  sonaro::SpeakerProbBlock block;
  sonaro_status st;
  try {
    const sonaro::RunThreadCap cap(s.n_threads);
    st = ops->run(&s, pcm, n, &p, &block);
  } catch (...) {
    sonaro::per_run_reset(s);
    throw;
  }
  sonaro::per_run_reset(s);
  if (st != SONARO_OK) return st;
  // Negative counts are raised to 0 before the conversion, as -1 would turn into a huge size_t.
  // 100 frames of 4 speakers need 400 probabilities.
  const size_t need = static_cast<size_t>(std::max(block.frames, 0)) * static_cast<size_t>(std::max(block.speakers, 0));
  // The clamped counts hide a negative value, so the originals are tested again here. Zero frames
  // or speakers pass with a need of 0, and surplus probabilities are accepted.
  if (block.frames < 0 || block.speakers < 0 || block.probs.size() < need || !std::isfinite(block.frame_seconds)) {
    sonaro::engine_log(SONARO_LOG_ERROR, "sonaro_diarize_run: %zu probabilities for %d frames of %d speakers",
                       block.probs.size(), block.frames, block.speakers);
    return SONARO_ERR_BACKEND;
  }
  // The architecture gives its frame duration in seconds; segments are in milliseconds.
  sonaro::speaker_probs_to_segments(block.probs.data(), block.frames, block.speakers, block.frame_seconds * 1000.0,
                                    s.segments);
  return SONARO_OK;
}

}  // namespace

using sonaro::api::fill_out_record;
using sonaro::api::guard_status;
using sonaro::api::guard_value;

SONARO_API sonaro_status sonaro_langid_get_info(const sonaro_model *model, sonaro_langid_info *out) {
  if (model == nullptr || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  // struct_size is read from the caller's record, so the caller has to set it before the call.
  if (out->struct_size < 24) return SONARO_ERR_STRUCT_SIZE;
  const sonaro::LanguageLabelTable *table = label_table(model);
  if (table == nullptr) return SONARO_ERR_ROLE;
  return fill_out_record(out, 24, [&](sonaro_langid_info &r) {
    r.sample_rate = 16000;
    r.n_labels = static_cast<int32_t>(table->codes.size());
    // These limits are kMinSamples and kMaxSamples at 16 samples per millisecond: 8000 / 16 = 500
    // and 480000 / 16 = 30000. A change to either constant has to be repeated here.
    r.min_audio_ms = 500;
    r.max_audio_ms = 30000;
  });
}

SONARO_API int32_t sonaro_langid_label_index(const sonaro_model *model, const char *code) {
  return guard_value("sonaro_langid_label_index", int32_t{-1}, [&]() -> int32_t {
    const sonaro::LanguageLabelTable *table = label_table(model);
    // A model without the role, a null code and an unknown code all give -1, so the caller cannot
    // tell them apart.
    if (table == nullptr || code == nullptr) return -1;
    const auto it = table->index.find(code);
    return it == table->index.end() ? -1 : it->second;
  });
}

SONARO_API const char *sonaro_langid_label_code(const sonaro_model *model, int32_t label) {
  const sonaro::LanguageLabelTable *table = label_table(model);
  if (table == nullptr || label < 0 || static_cast<size_t>(label) >= table->codes.size()) return nullptr;
  // The pointer refers to the string inside the model's table: the caller must not free it or use
  // it after the table is gone.
  return table->codes[static_cast<size_t>(label)].c_str();
}

SONARO_API const char *sonaro_langid_label_name(const sonaro_model *model, int32_t label) {
  const sonaro::LanguageLabelTable *table = label_table(model);
  // Bounded by the size of names, not codes, so a label can have a code and still get a null name.
  if (table == nullptr || label < 0 || static_cast<size_t>(label) >= table->names.size()) return nullptr;
  return table->names[static_cast<size_t>(label)].c_str();
}

SONARO_API sonaro_status sonaro_langid_run(sonaro_langid_session *session, const float *pcm, int32_t n,
                                           const sonaro_langid_params *params) {
  if (pcm == nullptr || n < 1 || session == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  // The scan covers all n samples, so a NaN past the 30 seconds that are used still refuses the
  // input.
  if (!sonaro::all_finite(pcm, n)) return SONARO_ERR_INVALID_ARGUMENT;
  return guard_status("sonaro_langid_run", [&] { return langid_run(*session, pcm, n, params); });
}

SONARO_API sonaro_status sonaro_langid_get_result(const sonaro_langid_session *session, sonaro_langid_result *out) {
  if (session == nullptr || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (out->struct_size < 16) return SONARO_ERR_STRUCT_SIZE;
  return fill_out_record(out, 16, [&](sonaro_langid_result &r) {
    // Counts the allowed labels of the last run, not all labels of the model.
    r.n_entries = static_cast<uint32_t>(session->entries.size());
    r.allowed_share = session->allowed_share;
  });
}

SONARO_API sonaro_status sonaro_langid_get_entry(const sonaro_langid_session *session, int32_t rank,
                                                 sonaro_langid_entry *out) {
  return fill_out_record(out, 40, [&](sonaro_langid_entry &r) {
    // A bad rank or a null session sets no field and raises no error of its own; the status is the
    // one fill_out_record gives. Callers should stay below n_entries.
    if (session == nullptr || rank < 0 || static_cast<size_t>(rank) >= session->entries.size()) return;
    const auto &e = session->entries[static_cast<size_t>(rank)];
    r.label = e.label;
    r.probability = e.probability;
    r.logit = e.logit;
    r.code = sonaro_langid_label_code(session->model, e.label);
    // Code and name point into the model's table and are not copies, so they must not outlive it.
    r.name = sonaro_langid_label_name(session->model, e.label);
  });
}

SONARO_API sonaro_status sonaro_langid_get_timings(const sonaro_langid_session *session, sonaro_timings *out) {
  return sonaro::session_timings(session, out);
}

SONARO_API sonaro_status sonaro_diarize_get_info(const sonaro_model *model, sonaro_diarize_info *out) {
  if (model == nullptr || out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (out->struct_size < 16) return SONARO_ERR_STRUCT_SIZE;
  const sonaro::DiarizeOps *ops = diarize_ops(model);
  if (ops == nullptr) return SONARO_ERR_ROLE;
  // The guard is here because ops->info is the architecture's own code; without that hook the
  // speaker count is reported as 0.
  return guard_status("sonaro_diarize_get_info", [&] {
    return fill_out_record(out, 16, [&](sonaro_diarize_info &r) {
      r.sample_rate = 16000;
      r.n_speakers = ops->info != nullptr ? ops->info(model) : 0;
    });
  });
}

SONARO_API sonaro_status sonaro_diarize_run(sonaro_diarize_session *session, const float *pcm, int32_t n,
                                            const sonaro_diarize_params *params) {
  if (session == nullptr || pcm == nullptr || n < 1) return SONARO_ERR_INVALID_ARGUMENT;
  if (!sonaro::all_finite(pcm, n)) return SONARO_ERR_INVALID_ARGUMENT;
  return guard_status("sonaro_diarize_run", [&] { return diarize_run(*session, pcm, n, params); });
}

SONARO_API int32_t sonaro_diarize_n_segments(const sonaro_diarize_session *session) {
  return session != nullptr ? static_cast<int32_t>(session->segments.size()) : 0;
}

SONARO_API sonaro_status sonaro_diarize_get_segment(const sonaro_diarize_session *session, int32_t index,
                                                    sonaro_speaker_segment *out) {
  if (out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  if (out->struct_size < 32) return SONARO_ERR_STRUCT_SIZE;
  sonaro_speaker_segment r{};
  r.struct_size = out->struct_size;
  // An index out of range, or a null session, still returns SONARO_OK with times, speaker and
  // score at 0. Speaker 0 may also be a real one, so callers should bound the index with
  // sonaro_diarize_n_segments.
  if (session != nullptr && index >= 0 && static_cast<size_t>(index) < session->segments.size()) {
    const auto &e = session->segments[static_cast<size_t>(index)];
    r.t0_ms = e.t0_ms;
    r.t1_ms = e.t1_ms;
    r.speaker_id = e.speaker_id;
    r.score = e.score;
  }
  std::memcpy(static_cast<void *>(out), &r, sizeof r);
  return SONARO_OK;
}

SONARO_API sonaro_status sonaro_diarize_get_timings(const sonaro_diarize_session *session, sonaro_timings *out) {
  return sonaro::session_timings(session, out);
}
