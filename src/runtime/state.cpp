/*
 * Measures recordings and gives locked access to the shared state and settings. Readers receive a
 * copy made under the mutex, so they can use it after the lock is gone. The status setters replace
 * title and detail in one locked step, so no locked reader sees a new title beside an old detail.
 */
#include "runtime/state.h"

#include <algorithm>
#include <cmath>

namespace parlivo {

RecordingStats compute_recording_stats(std::span<const float> samples) {
  RecordingStats stats;
  // Keeps the division by n below away from zero; an empty recording reports the defaults, -120
  // dBFS and quiet.
  if (samples.empty()) return stats;
  double sum = 0;
  float peak = 0;
  size_t clipped = 0;
  for (float x : samples) {
    sum += static_cast<double>(x) * x;
    const float a = std::fabs(x);
    peak = std::max(peak, a);
    if (a >= 0.999f) ++clipped;
  }
  const double n = static_cast<double>(samples.size());
  const double rms = std::sqrt(sum / n);
  stats.clipped_percent = static_cast<float>(static_cast<double>(clipped) * 100.0 / n);
  // Both limits must hold: RMS below about -35 dBFS and peak below -20 dBFS. A nearly silent
  // recording with one sample at 0.2 is therefore not quiet.
  stats.quiet = rms < 0.0178 && peak < 0.1f;
  stats.rms_dbfs = static_cast<float>(20.0 * std::log10(std::max(rms, 0.000001)));
  stats.peak_dbfs = static_cast<float>(20.0 * std::log10(std::max(static_cast<double>(peak), 0.000001)));
  return stats;
}

AppStateHandle new_app_state(std::string title, std::string detail) {
  auto shared = std::make_shared<SharedAppState>();
  shared->state.title = std::move(title);
  shared->state.detail = std::move(detail);
  return shared;
}

AppState clone_app_state(SharedAppState &shared) {
  std::lock_guard lock(shared.mutex);
  return shared.state;
}

void request_repaint_locked(const AppState &state) {
  if (state.gui_context) state.gui_context->request_repaint();
}

void set_status(SharedAppState &shared, std::string_view title, std::string_view detail) {
  std::lock_guard lock(shared.mutex);
  shared.state.title.assign(title);
  shared.state.detail.assign(detail);
  request_repaint_locked(shared.state);
}

void set_status_message(SharedAppState &shared, std::string_view title, std::string detail) {
  std::lock_guard lock(shared.mutex);
  shared.state.title.assign(title);
  shared.state.detail = std::move(detail);
  request_repaint_locked(shared.state);
}

Settings copy_settings(SharedSettings &shared) {
  std::lock_guard lock(shared.mutex);
  return shared.settings;
}

}  // namespace parlivo
