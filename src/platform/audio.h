// The audio library: input and output devices, their default configurations, and
// streams whose callbacks run on the library's own stream thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace parlivo::platform::audio {

// The host part of device identifiers: "pulse:<device name>" on Linux,
// "wasapi:<endpoint identifier>" on Windows.
#if defined(_WIN32)
inline constexpr const char *kHostName = "wasapi";
#else
inline constexpr const char *kHostName = "pulse";
#endif

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };
const char *sample_format_name(SampleFormat f);

struct StreamConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

enum class Direction { Capture, Render };

struct Device {
  std::string id;           // the system's device identifier (without the host part)
  std::string description;  // display name
  Direction direction = Direction::Capture;
  StreamConfig config;      // the device's default configuration
};

enum class StreamErrorKind {
  DeviceBusy,
  RouteChanged,
  DeviceNotAvailable,
  HostNotAvailable,
  InvalidArgument,
  PermissionDenied,
  RealtimeRefused,
  ResourceLimit,
  ConfigurationInvalidated,
  ConfigurationNotSupported,
  OperationNotSupported,
  BufferUnderrunOrOverrun,
  Unclassified,
  Other,
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Other;
  std::optional<std::string> message;
};

// The description of an error kind.
const char *stream_error_description(StreamErrorKind kind);
// The error's own message, else its kind's description.
std::string stream_error_text(const StreamError &e);

// Interleaved samples in the stream's format: `data` holds `count` samples.
using InputCallback = std::function<void(const void *data, size_t count)>;
using OutputCallback = std::function<void(void *data, size_t count)>;
using ErrorCallback = std::function<void(const StreamError &)>;

// A stream built by a host. Destroying it stops it; no callback runs afterwards.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status play() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // The system's default capture device, if any.
  virtual Result<std::optional<Device>> default_input_device() = 0;
  // The system's default output device, if any.
  virtual Result<std::optional<Device>> default_output_device() = 0;
  // Every active device, capture and render, in the system's order.
  virtual Result<std::vector<Device>> devices() = 0;
  // The devices that support input.
  virtual Result<std::vector<Device>> input_devices() = 0;
  virtual Result<std::unique_ptr<Stream>> build_input_stream(const Device &device,
                                                             const StreamConfig &config,
                                                             InputCallback data,
                                                             ErrorCallback error) = 0;
  virtual Result<std::unique_ptr<Stream>> build_output_stream(const Device &device,
                                                              const StreamConfig &config,
                                                              OutputCallback data,
                                                              ErrorCallback error) = 0;
};

// The platform's audio host, connected to the system's sound server.
Result<std::unique_ptr<Host>> default_host();

}  // namespace parlivo::platform::audio
