// One microphone recording: captured at the device's own rate and channel count,
// reduced to mono on the stream thread, at most 60 seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "platform/audio.h"

namespace parlivo {

struct CaptureErrors {
  std::optional<std::string> first_error;
  uint32_t interruptions = 0;
};

// Mono samples at the device rate, shared with the stream thread.
struct CaptureBuffer {
  std::mutex mutex;
  std::vector<float> samples;
};

struct SharedCaptureErrors {
  std::mutex mutex;
  CaptureErrors errors;
};

// The data callback's own state.
struct CaptureContext {
  std::shared_ptr<CaptureBuffer> samples;
  uint64_t limit = 0;
  uint16_t channels = 0;
  std::optional<uint16_t> channel;
};

// Appends the whole frames of one delivered buffer (I16, U16 or F32 samples).
void capture_input_f32(CaptureContext &ctx, const float *data, size_t count);
void capture_input_i16(CaptureContext &ctx, const int16_t *data, size_t count);
void capture_input_u16(CaptureContext &ctx, const uint16_t *data, size_t count);
// Records one stream error: interruptions are counted, the first other error kept.
void record_stream_error(SharedCaptureErrors &errors, const platform::audio::StreamError &e);

class AudioRecorder {
 public:
  AudioRecorder(std::unique_ptr<platform::audio::Stream> stream,
                std::shared_ptr<CaptureBuffer> samples,
                std::shared_ptr<SharedCaptureErrors> errors, uint32_t sample_rate,
                std::unique_ptr<platform::audio::Host> host = nullptr);
  AudioRecorder(AudioRecorder &&) = default;
  AudioRecorder &operator=(AudioRecorder &&) = default;
  ~AudioRecorder();

  bool has_audio() const;
  // Samples kept so far (at most the 60 seconds a recording holds).
  size_t samples_kept() const;
  // 10 x the RMS of the last 50 ms, at most 1.
  float level() const;
  std::optional<std::string> stream_error() const;
  uint32_t interruptions() const;
  uint32_t sample_rate() const { return sample_rate_; }

  // Stops the stream and hands back what was captured (or the stream's error).
  friend Result<std::vector<float>> finish_recording(AudioRecorder recorder);

 private:
  void stop();

  std::unique_ptr<platform::audio::Host> host_;  // keeps the connection of the stream
  std::unique_ptr<platform::audio::Stream> stream_;
  std::shared_ptr<CaptureBuffer> samples_;
  std::shared_ptr<SharedCaptureErrors> errors_;
  uint32_t sample_rate_ = 0;
};

// Splits "host:device_id"; the host must be this platform's.
Result<std::string> parse_device_id(const std::string &text);

// Opens the named device ("pulse:<name>") or the default capture device, and
// starts recording the given channel (or the mean of all channels).
Result<AudioRecorder> open_microphone(const std::optional<std::string> &device,
                                      std::optional<uint16_t> channel);
// The same on a given audio host.
Result<AudioRecorder> open_microphone(std::unique_ptr<platform::audio::Host> host,
                                      const std::optional<std::string> &device,
                                      std::optional<uint16_t> channel);

// The captured samples at 16 kHz mono.
Result<std::vector<float>> finish_recording(AudioRecorder recorder);

}  // namespace parlivo
