// Playing a 16 kHz mono recording on the default output device, on a thread of
// its own, converted to the device rate by linear interpolation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"

namespace parlivo {

struct PlaybackShared {
  std::atomic<bool> stop{false};
  std::atomic<bool> active{true};
  std::mutex error_mutex;
  std::optional<std::string> error;
};

// The data callback's state.
struct PlaybackCursor {
  std::shared_ptr<const std::vector<float>> samples;
  std::shared_ptr<PlaybackShared> shared;  // its stop flag
  std::shared_ptr<std::atomic<bool>> done;
  uint16_t channels = 1;
  double position = 0;
  double step = 1;
};

// Fill one interleaved output buffer of `count` samples.
void fill_output_f32(PlaybackCursor &c, float *out, size_t count);
void fill_output_i16(PlaybackCursor &c, int16_t *out, size_t count);
void fill_output_u16(PlaybackCursor &c, uint16_t *out, size_t count);

class Playback {
 public:
  Playback(std::shared_ptr<PlaybackShared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  Playback(Playback &&) = default;
  Playback &operator=(Playback &&other) noexcept {
    finish();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  // Stops the playback and waits for its thread.
  ~Playback() { finish(); }

  bool is_playing() const { return shared_ && shared_->active.load(); }
  std::optional<std::string> take_error();

 private:
  void finish();
  std::shared_ptr<PlaybackShared> shared_;
  std::thread thread_;
};

Playback start_playback(std::shared_ptr<const std::vector<float>> samples);

}  // namespace parlivo
