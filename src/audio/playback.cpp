/*
 * Plays mono float samples on the default output device from a background thread. start_playback
 * launches that thread, which opens the device and hands it a data callback; the callback pulls
 * interpolated values from a cursor and writes them in the device's sample format. The thread then
 * polls until the recording is done, a stop is asked for or a deadline passes, and tears the
 * stream down. Caller, thread and callbacks meet in one shared block: stop flows in, while the
 * active flag and an error text flow out.
 */
#include "audio/playback.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace parlivo {

namespace audio = platform::audio;

namespace {

// The next interpolated value, or nothing once the recording is done.
std::optional<float> next_value(PlaybackCursor &c) {
  const std::vector<float> &s = *c.samples;
  uint64_t i;
  // Written as a negated comparison so that NaN also lands here; converting a NaN or a negative
  // double to uint64_t is undefined.
  if (!(c.position > 0)) {
    i = 0;
  } else if (c.position >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    i = std::numeric_limits<uint64_t>::max();
  } else {
    i = static_cast<uint64_t>(c.position);
  }
  // An empty recording ends here on the first call. The position is not advanced, so later calls
  // keep returning nothing.
  if (i >= s.size() || c.shared->stop.load()) {
    c.done->store(true);
    return std::nullopt;
  }
  float s0 = s[i];
  // The last sample has no right neighbour and is paired with itself, which holds its value.
  float s1 = i + 1 < s.size() ? s[i + 1] : s0;
  float f = static_cast<float>(c.position - static_cast<double>(i));
  c.position += c.step;
  return (s1 - s0) * f + s0;
}

// Copies one mono value to all channels of a frame and writes silence once the recording is over.
// Zero channels count as one, since otherwise the frame loop would never reach count. A count that
// is no multiple of the channels is cut by the inner bound: with 5 samples and 2 channels, the
// third frame writes index 4 alone.
template <typename T, typename Convert>
void fill(PlaybackCursor &c, T *out, size_t count, Convert convert) {
  size_t channels = std::max<size_t>(c.channels, 1);
  for (size_t frame = 0; frame * channels < count; ++frame) {
    std::optional<float> v = next_value(c);
    T value = convert(v.value_or(0.0f));
    for (size_t ch = 0; ch < channels && frame * channels + ch < count; ++ch) {
      out[frame * channels + ch] = value;
    }
  }
}

void store_error(PlaybackShared &shared, std::string text) {
  std::lock_guard<std::mutex> lock(shared.error_mutex);
  shared.error = std::move(text);
}

void playback_thread(std::shared_ptr<const std::vector<float>> samples,
                     std::shared_ptr<PlaybackShared> shared) {
  // The error is stored before active is cleared, so a caller that sees playback ended can already
  // take the error.
  auto fail = [&](const std::string &text) {
    store_error(*shared, text);
    shared->active.store(false);
  };
  Result<std::unique_ptr<audio::Host>> host = audio::default_host();
  if (!host) return fail(host.error().message());
  Result<std::optional<audio::Device>> device = (*host)->default_output_device();
  if (!device) return fail(device.error().message());
  if (!*device) return fail("No audio output device");
  if ((*device)->direction != audio::Direction::Render) return fail("Device does not support output");
  audio::StreamConfig config = (*device)->config;
  if (config.sample_rate == 0 || config.channels == 0) {
    return fail("The audio output reports no usable configuration");
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The step is the distance in input samples per output frame: a 48000 Hz device gives 1/3, so
  // three output frames span one input sample.
  auto cursor = std::make_shared<PlaybackCursor>(
      PlaybackCursor{samples, shared, done, config.channels, 0.0, 16000.0 / config.sample_rate});

  audio::OutputCallback data;
  switch (config.format) {
    case audio::SampleFormat::F32:
      data = [cursor](void *p, size_t n) { fill_output_f32(*cursor, static_cast<float *>(p), n); };
      break;
    case audio::SampleFormat::I16:
      data = [cursor](void *p, size_t n) { fill_output_i16(*cursor, static_cast<int16_t *>(p), n); };
      break;
    case audio::SampleFormat::U16:
      data = [cursor](void *p, size_t n) {
        fill_output_u16(*cursor, static_cast<uint16_t *>(p), n);
      };
      break;
    default:
      return fail(std::string("Unsupported output format: ") +
                  audio::sample_format_name(config.format));
  }
  audio::ErrorCallback on_error = [shared, done](const audio::StreamError &e) {
    store_error(*shared, audio::stream_error_text(e));
    done->store(true);
  };
  Result<std::unique_ptr<audio::Stream>> stream =
      (*host)->build_output_stream(**device, config, data, on_error);
  if (!stream) return fail(stream.error().message());
  if (Status started = (*stream)->play(); !started) return fail(started.error().message());

  // Bounds the wait in case the device never calls back and done is therefore never set.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(65);
  while (!shared->stop.load() && !done->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // done is set while a buffer is being filled, before that buffer has been heard; the pause lets
  // the tail play out. A requested stop skips it.
  if (!shared->stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stream->reset();
  shared->active.store(false);
}

}  // namespace

void fill_output_f32(PlaybackCursor &c, float *out, size_t count) {
  fill(c, out, count, [](float v) { return v; });
}

void fill_output_i16(PlaybackCursor &c, int16_t *out, size_t count) {
  fill(c, out, count, [](float v) {
    return static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
  });
}

void fill_output_u16(PlaybackCursor &c, uint16_t *out, size_t count) {
  // Maps -1 to 0 and 1 to 65535. Silence is the midpoint, 32767 after truncation, which is why
  // fill converts its 0.0f instead of writing zeros.
  fill(c, out, count, [](float v) {
    return static_cast<uint16_t>((std::clamp(v, -1.0f, 1.0f) + 1.0f) * 32767.5f);
  });
}

std::optional<std::string> Playback::take_error() {
  if (!shared_) return std::nullopt;
  std::lock_guard<std::mutex> lock(shared_->error_mutex);
  std::optional<std::string> e = std::move(shared_->error);
  // Moving from an optional leaves it engaged, so without the reset a second call would return a
  // moved-from string.
  shared_->error.reset();
  return e;
}

// Does nothing on a moved-from object, whose pointer is null and whose thread is not joinable. The
// stop flag must be set before the join, or the join could last until the recording ends.
void Playback::finish() {
  if (shared_) shared_->stop.store(true);
  if (thread_.joinable()) thread_.join();
}

Playback start_playback(std::shared_ptr<const std::vector<float>> samples) {
  auto shared = std::make_shared<PlaybackShared>();
  std::thread thread(playback_thread, std::move(samples), shared);
  return Playback(shared, std::move(thread));
}

}  // namespace parlivo
