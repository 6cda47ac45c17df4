/*
 * Records a microphone into a capped mono buffer and hands it over as engine input.
 * open_microphone chooses a device and starts a stream whose data callback ends in capture_frames
 * and whose error callback ends in record_stream_error. Those callbacks and the AudioRecorder
 * share two objects, the sample buffer and the error record, under separate mutexes, so the
 * recorder can be polled while the stream runs. finish_recording takes the recorder over and stops
 * the stream before it reads either object.
 */
#include "audio/capture.h"

#include <cmath>

#include "audio/convert.h"

namespace parlivo {

namespace audio = platform::audio;

namespace {

// The lock is held for the whole delivered buffer, so readers see it added in one go. Integer
// division drops an incomplete last frame: 7 samples at 2 channels give 3 frames. Once the buffer
// holds ctx.limit samples, further input is discarded without an error.
template <typename T, typename Convert>
void capture_frames(CaptureContext &ctx, const T *data, size_t count, Convert convert) {
  if (ctx.channels == 0) return;
  std::lock_guard<std::mutex> lock(ctx.samples->mutex);
  std::vector<float> &out = ctx.samples->samples;
  size_t frames = count / ctx.channels;
  for (size_t f = 0; f < frames && out.size() < ctx.limit; ++f) {
    const T *frame = data + f * ctx.channels;
    if (ctx.channel) {
      out.push_back(convert(frame[*ctx.channel]));
    } else {
      // Negative zero is the neutral start for a float sum: -0.0 + -0.0 stays -0.0, while 0.0 +
      // -0.0 would give 0.0.
      float sum = -0.0f;
      for (uint16_t c = 0; c < ctx.channels; ++c) sum += convert(frame[c]);
      out.push_back(sum / static_cast<float>(ctx.channels));
    }
  }
}

}  // namespace

void capture_input_f32(CaptureContext &ctx, const float *data, size_t count) {
  capture_frames(ctx, data, count, [](float v) { return v; });
}

void capture_input_i16(CaptureContext &ctx, const int16_t *data, size_t count) {
  // The factor is 1/32768, so -32768 becomes -1.0 and 32767 lands just under 1.0.
  capture_frames(ctx, data, count,
                 [](int16_t v) { return static_cast<float>(v) * 0.000030517578125f; });
}

void capture_input_u16(CaptureContext &ctx, const uint16_t *data, size_t count) {
  capture_frames(ctx, data, count, [](uint16_t v) {
    return static_cast<float>(static_cast<int32_t>(v) - 32768) * 0.000030517578125f;
  });
}

void record_stream_error(SharedCaptureErrors &shared, const audio::StreamError &e) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  CaptureErrors &errors = shared.errors;
  if (e.kind == audio::StreamErrorKind::BufferUnderrunOrOverrun) {
    // The count stops at its maximum instead of wrapping to 0. Interruptions do not fail a
    // recording, since finish_recording looks at first_error alone.
    if (errors.interruptions != UINT32_MAX) ++errors.interruptions;
  } else if (!errors.first_error) {
    errors.first_error = audio::stream_error_text(e);
  }
}

AudioRecorder::AudioRecorder(std::unique_ptr<audio::Stream> stream,
                             std::shared_ptr<CaptureBuffer> samples,
                             std::shared_ptr<SharedCaptureErrors> errors, uint32_t sample_rate,
                             std::unique_ptr<audio::Host> host)
    : host_(std::move(host)), stream_(std::move(stream)), samples_(std::move(samples)),
      errors_(std::move(errors)), sample_rate_(sample_rate) {}

AudioRecorder::~AudioRecorder() { stop(); }

void AudioRecorder::stop() {
  // The stream goes before the host that keeps its connection. After a move or an earlier stop
  // both pointers are null and this does nothing, so the destructor can follow finish_recording's
  // own call.
  stream_.reset();  // no callback runs after this
  host_.reset();
}

bool AudioRecorder::has_audio() const {
  std::lock_guard<std::mutex> lock(samples_->mutex);
  return !samples_->samples.empty();
}

size_t AudioRecorder::samples_kept() const {
  std::lock_guard<std::mutex> lock(samples_->mutex);
  return samples_->samples.size();
}

float AudioRecorder::level() const {
  std::lock_guard<std::mutex> lock(samples_->mutex);
  const std::vector<float> &s = samples_->samples;
  // At 48000 Hz the window is 2400 samples; early on it is whatever has arrived, and an empty
  // buffer returns before the division by w.
  size_t w = std::min<size_t>(s.size(), sample_rate_ / 20);
  if (w == 0) return 0.0f;
  float sum = -0.0f;
  for (size_t i = s.size() - w; i < s.size(); ++i) sum += s[i] * s[i];
  // An RMS of 0.05 gives 0.5, and anything from 0.1 up shows as full level.
  float level = 10.0f * std::sqrt(sum / static_cast<float>(w));
  return std::min(std::max(level, 0.0f), 1.0f);
}

std::optional<std::string> AudioRecorder::stream_error() const {
  std::lock_guard<std::mutex> lock(errors_->mutex);
  return errors_->errors.first_error;
}

uint32_t AudioRecorder::interruptions() const {
  std::lock_guard<std::mutex> lock(errors_->mutex);
  return errors_->errors.interruptions;
}

Result<std::string> parse_device_id(const std::string &text) {
  // The first colon splits the text, so the device id may itself contain colons: "pulse:a:b"
  // yields "a:b".
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    return Error("Invalid device id \"" + text + "\": expected the \"host:device_id\" format");
  }
  std::string host = text.substr(0, colon);
  if (host != audio::kHostName) {
    return Error("Audio host \"" + host + "\" is not supported on this platform");
  }
  return text.substr(colon + 1);
}

Result<AudioRecorder> open_microphone(const std::optional<std::string> &device,
                                      std::optional<uint16_t> channel) {
  Result<std::unique_ptr<audio::Host>> host = audio::default_host();
  if (!host) return std::move(host).error();
  return open_microphone(std::move(host).value(), device, channel);
}

Result<AudioRecorder> open_microphone(std::unique_ptr<audio::Host> host,
                                      const std::optional<std::string> &device,
                                      std::optional<uint16_t> channel) {
  std::optional<audio::Device> chosen;
  if (device) {
    Result<std::string> id = parse_device_id(*device);
    if (!id) return std::move(id).error();
    Result<std::vector<audio::Device>> all = host->devices();
    if (!all) return std::move(all).error();
    for (audio::Device &d : *all) {
      if (d.id == *id) {
        chosen = std::move(d);
        break;
      }
    }
    if (!chosen) return Error("Selected microphone is unavailable");
  } else {
    Result<std::optional<audio::Device>> def = host->default_input_device();
    if (!def) return std::move(def).error();
    chosen = std::move(def).value();
    if (!chosen) return Error("No microphone available");
  }
  if (chosen->direction != audio::Direction::Capture) {
    return Error("Device does not support input");
  }
  audio::StreamConfig config = chosen->config;
  if (config.sample_rate == 0 || config.channels == 0) {
    return Error("The microphone reports no usable configuration");
  }
  auto errors = std::make_shared<SharedCaptureErrors>();
  // Channels count from 0, so a stereo device accepts 0 and 1. capture_frames indexes with this
  // value and does not check it again.
  if (channel && *channel >= config.channels) return Error("Selected audio channel is unavailable");

  auto samples = std::make_shared<CaptureBuffer>();
  // At 48000 Hz this is 2880000 samples. Reserving them all now means push_back on the stream
  // thread does not reallocate, as capture_frames stops at the same limit.
  uint64_t limit = static_cast<uint64_t>(config.sample_rate) * 60;
  samples->samples.reserve(limit);
  auto ctx = std::make_shared<CaptureContext>(CaptureContext{samples, limit, config.channels, channel});

  audio::InputCallback data;
  switch (config.format) {
    case audio::SampleFormat::I16:
      data = [ctx](const void *p, size_t n) {
        capture_input_i16(*ctx, static_cast<const int16_t *>(p), n);
      };
      break;
    case audio::SampleFormat::U16:
      data = [ctx](const void *p, size_t n) {
        capture_input_u16(*ctx, static_cast<const uint16_t *>(p), n);
      };
      break;
    case audio::SampleFormat::F32:
      data = [ctx](const void *p, size_t n) {
        capture_input_f32(*ctx, static_cast<const float *>(p), n);
      };
      break;
    default:
      return Error(std::string("Unsupported microphone format: ") +
                   audio::sample_format_name(config.format));
  }
  audio::ErrorCallback on_error = [errors](const audio::StreamError &e) {
    record_stream_error(*errors, e);
  };

  Result<std::unique_ptr<audio::Stream>> stream =
      host->build_input_stream(*chosen, config, data, on_error);
  if (!stream) stream = host->build_input_stream(*chosen, config, data, on_error);
  if (!stream) return std::move(stream).error();
  if (Status started = (*stream)->play(); !started) return std::move(started).error();
  return AudioRecorder(std::move(stream).value(), samples, errors, config.sample_rate,
                       std::move(host));
}

Result<std::vector<float>> finish_recording(AudioRecorder recorder) {
  recorder.stop();
  std::optional<std::string> error;
  {
    std::lock_guard<std::mutex> lock(recorder.errors_->mutex);
    // A stream error wins over whatever was captured. Moving out of an optional leaves it engaged,
    // hence the reset.
    error = std::move(recorder.errors_->errors.first_error);
    recorder.errors_->errors.first_error.reset();
  }
  if (error) return Error(*error);
  std::lock_guard<std::mutex> lock(recorder.samples_->mutex);
  // The buffer is already mono, hence 1 channel. Its cap of 60 seconds at the device rate is
  // exactly what prepare_engine_audio still accepts, so a full recording passes.
  return prepare_engine_audio(recorder.samples_->samples, recorder.sample_rate_, 1);
}

}  // namespace parlivo
