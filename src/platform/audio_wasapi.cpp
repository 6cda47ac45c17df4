// The audio library over WASAPI, in shared mode. Devices are the active endpoints of
// the multimedia device enumerator; a device's identifier is its endpoint identifier
// and its default configuration is the mix format of the shared-mode engine. Each
// stream has a thread of its own that opens the endpoint, waits on the client's
// buffer event (event-driven mode) and runs the stream's callbacks. A stream asked
// for another format than the mix format has it converted by the engine (PCM
// conversion and rate conversion at the default quality). Streams are pinned to their
// endpoint: when it goes away the stream reports the device as not available instead
// of moving to another one.
#include "platform/windows_text.h"

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <objbase.h>
#include <propidl.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"

namespace parlivo::platform::audio {

namespace {

// {BCDE0395-E52F-467C-8E3D-C4579291692E}
const CLSID kMMDeviceEnumerator = {0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
// The device's friendly name ("Speakers (High Definition Audio)").
const PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
// The wave format subtypes {0000000N-0000-0010-8000-00AA00389B71}: 1 integer PCM, 3 float.
constexpr DWORD kSubtypePcm = 1;
// Buffer durations in 100-ns units: 50 ms for playback, as the other systems' layers
// ask for; 200 ms for capture, where the size adds no delay (packets come every
// engine period) and only lets this thread be late without audio being lost.
constexpr REFERENCE_TIME kRenderBuffer = 500000;
constexpr REFERENCE_TIME kCaptureBuffer = 2000000;
constexpr DWORD kSubtypeFloat = 3;
const GUID kSubtypeBase = {0x00000000, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// A COM interface pointer that releases what it holds.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(const Com &) = delete;
  Com &operator=(const Com &) = delete;
  Com(Com &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Com &operator=(Com &&o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T *get() const { return p_; }
  T *operator->() const { return p_; }
  T **put() {
    reset();
    return &p_;
  }
  void **put_void() { return reinterpret_cast<void **>(put()); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T *p_ = nullptr;
};

// COM for the calling thread while the object lives. A thread already in a
// single-threaded apartment stays in it (the calls below work in either).
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope &) = delete;
  ComScope &operator=(const ComScope &) = delete;
  HRESULT status() const { return hr_ == RPC_E_CHANGED_MODE ? S_OK : hr_; }

 private:
  HRESULT hr_;
};

StreamErrorKind kind_of(HRESULT hr) {
  switch (hr) {
    case AUDCLNT_E_DEVICE_INVALIDATED: case E_NOTFOUND:
    case HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND):
      return StreamErrorKind::DeviceNotAvailable;
    case AUDCLNT_E_SERVICE_NOT_RUNNING: case AUDCLNT_E_ENDPOINT_CREATE_FAILED:
    case REGDB_E_CLASSNOTREG: case CO_E_NOTINITIALIZED:
      return StreamErrorKind::HostNotAvailable;
    case AUDCLNT_E_DEVICE_IN_USE: case AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED:
      return StreamErrorKind::DeviceBusy;
    case E_ACCESSDENIED: return StreamErrorKind::PermissionDenied;
    case E_INVALIDARG: case E_POINTER: case AUDCLNT_E_INVALID_SIZE:
      return StreamErrorKind::InvalidArgument;
    case E_OUTOFMEMORY: return StreamErrorKind::ResourceLimit;
    case AUDCLNT_E_UNSUPPORTED_FORMAT: case AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED:
    case AUDCLNT_E_BUFFER_SIZE_ERROR:
      return StreamErrorKind::ConfigurationNotSupported;
    case AUDCLNT_E_RESOURCES_INVALIDATED: return StreamErrorKind::ConfigurationInvalidated;
    case E_NOTIMPL: return StreamErrorKind::OperationNotSupported;
    case AUDCLNT_E_BUFFER_ERROR: case AUDCLNT_E_OUT_OF_ORDER:
      return StreamErrorKind::BufferUnderrunOrOverrun;
    default: return StreamErrorKind::Unclassified;
  }
}

// An operation's failure: the description of its kind and the code.
Error failure(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return Error(std::string(stream_error_description(kind_of(hr))) + " (" + code + ")");
}

bool subtype_is(const GUID &g, DWORD which) {
  GUID want = kSubtypeBase;
  want.Data1 = which;
  return IsEqualGUID(g, want);
}

// The sample format of a wave format; none for one that is neither integer PCM nor
// float.
std::optional<SampleFormat> format_of(const WAVEFORMATEX &wf) {
  bool is_float = wf.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  bool is_pcm = wf.wFormatTag == WAVE_FORMAT_PCM;
  if (wf.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wf.cbSize >= 22) {
    const auto &ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE &>(wf);
    is_float = subtype_is(ext.SubFormat, kSubtypeFloat);
    is_pcm = subtype_is(ext.SubFormat, kSubtypePcm);
  }
  if (is_float) {
    if (wf.wBitsPerSample == 32) return SampleFormat::F32;
    if (wf.wBitsPerSample == 64) return SampleFormat::F64;
  } else if (is_pcm) {
    // The container size decides the layout (24 valid bits in 32 are 32-bit samples).
    switch (wf.wBitsPerSample) {
      case 8: return SampleFormat::U8;
      case 16: return SampleFormat::I16;
      case 24: return SampleFormat::I24;
      case 32: return SampleFormat::I32;
      default: break;
    }
  }
  return std::nullopt;
}

size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: case SampleFormat::U8: return 1;
    case SampleFormat::I16: case SampleFormat::U16: return 2;
    case SampleFormat::I24: case SampleFormat::U24: return 3;
    case SampleFormat::I32: case SampleFormat::U32: case SampleFormat::F32: return 4;
    default: return 8;
  }
}

// A wave format for a stream configuration; none for the formats WASAPI has no
// wave format for (signed 8-bit, unsigned wider than 8 bits, 64-bit integers).
std::optional<WAVEFORMATEXTENSIBLE> wave_format(const StreamConfig &c) {
  bool is_float = false;
  switch (c.format) {
    case SampleFormat::U8: case SampleFormat::I16: case SampleFormat::I24: case SampleFormat::I32: break;
    case SampleFormat::F32: case SampleFormat::F64: is_float = true; break;
    default: return std::nullopt;
  }
  WAVEFORMATEXTENSIBLE f{};
  const auto bits = static_cast<WORD>(sample_bytes(c.format) * 8);
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = c.channels;
  f.Format.nSamplesPerSec = c.sample_rate;
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = static_cast<WORD>(c.channels * bits / 8);
  f.Format.nAvgBytesPerSec = c.sample_rate * f.Format.nBlockAlign;
  f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f.Samples.wValidBitsPerSample = bits;
  f.dwChannelMask = c.channels == 1 ? SPEAKER_FRONT_CENTER
                    : c.channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
                                      : 0;
  f.SubFormat = kSubtypeBase;
  f.SubFormat.Data1 = is_float ? kSubtypeFloat : kSubtypePcm;
  return f;
}

// The mix format of a device's shared-mode engine (owned by COM's allocator).
struct MixFormat {
  WAVEFORMATEX *p = nullptr;
  MixFormat() = default;
  ~MixFormat() { CoTaskMemFree(p); }
  MixFormat(const MixFormat &) = delete;
  MixFormat &operator=(const MixFormat &) = delete;
};

Result<Com<IMMDeviceEnumerator>> enumerator() {
  Com<IMMDeviceEnumerator> e;
  HRESULT hr = CoCreateInstance(kMMDeviceEnumerator, nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                e.put_void());
  if (FAILED(hr)) return failure(hr);
  return e;
}

Result<std::string> endpoint_id(IMMDevice *d) {
  LPWSTR id = nullptr;
  HRESULT hr = d->GetId(&id);
  if (FAILED(hr)) return failure(hr);
  std::string text = from_wide(id);
  CoTaskMemFree(id);
  return text;
}

Result<std::string> friendly_name(IMMDevice *d) {
  Com<IPropertyStore> props;
  HRESULT hr = d->OpenPropertyStore(STGM_READ, props.put());
  if (FAILED(hr)) return failure(hr);
  PROPVARIANT v;
  PropVariantInit(&v);
  hr = props->GetValue(kFriendlyName, &v);
  if (FAILED(hr)) return failure(hr);
  std::string name = v.vt == VT_LPWSTR && v.pwszVal ? from_wide(v.pwszVal) : std::string();
  PropVariantClear(&v);
  return name;
}

Result<Direction> direction_of(IMMDevice *d) {
  Com<IMMEndpoint> ep;
  HRESULT hr = d->QueryInterface(__uuidof(IMMEndpoint), ep.put_void());
  if (FAILED(hr)) return failure(hr);
  EDataFlow flow = eRender;
  hr = ep->GetDataFlow(&flow);
  if (FAILED(hr)) return failure(hr);
  return flow == eCapture ? Direction::Capture : Direction::Render;
}

// The default configuration: the mix format's rate, channels and sample format. A
// device whose engine cannot be reached, or whose mix format is neither integer PCM
// nor float, has a configuration of zeros (callers leave such a device out).
StreamConfig default_config(IMMDevice *d) {
  StreamConfig c{0, 0, SampleFormat::F32};
  Com<IAudioClient> client;
  if (FAILED(d->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void()))) return c;
  MixFormat mix;
  if (FAILED(client->GetMixFormat(&mix.p)) || !mix.p) return c;
  std::optional<SampleFormat> f = format_of(*mix.p);
  if (!f) return c;
  c.sample_rate = mix.p->nSamplesPerSec;
  c.channels = mix.p->nChannels;
  c.format = *f;
  return c;
}

Result<Device> describe(IMMDevice *d) {
  Result<std::string> id = endpoint_id(d);
  if (!id) return std::move(id).error();
  Result<std::string> name = friendly_name(d);
  if (!name) return std::move(name).error();
  Result<Direction> dir = direction_of(d);
  if (!dir) return std::move(dir).error();
  return Device{std::move(*id), name->empty() ? *id : std::move(*name), *dir, default_config(d)};
}

// One stream: its thread opens the endpoint and runs the callbacks.
class WasapiStream final : public Stream {
 public:
  WasapiStream(std::string device, StreamConfig config, bool input, InputCallback in,
               OutputCallback out, ErrorCallback err)
      : device_(std::move(device)), config_(config), input_(input), in_(std::move(in)),
        out_(std::move(out)), err_(std::move(err)) {}

  ~WasapiStream() override {
    if (stop_) SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    for (HANDLE h : {stop_, start_, buffer_}) {
      if (h) CloseHandle(h);
    }
  }

  // Starts the thread and waits until it has opened the endpoint (or failed to).
  Status open() {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    start_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    buffer_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!stop_ || !start_ || !buffer_) return last_windows_error();
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return phase_ != Phase::Opening; });
    if (phase_ == Phase::Failed) return *failure_;
    return {};
  }

  Status play() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (phase_ == Phase::Running) return {};
    if (phase_ != Phase::Opened) return Error(stream_error_description(StreamErrorKind::OperationNotSupported));
    phase_ = Phase::Starting;
    SetEvent(start_);
    changed_.wait(lock, [this] { return phase_ != Phase::Starting; });
    if (phase_ != Phase::Running) return *failure_;
    return {};
  }

 private:
  enum class Phase { Opening, Opened, Starting, Running, Failed };

  void settle(Phase p, std::optional<Error> e = std::nullopt) {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = p;
    if (e) failure_ = std::move(e);
    changed_.notify_all();
  }

  // Opens the endpoint in this thread's apartment.
  HRESULT open_client(ComScope &com) {
    HRESULT hr = com.status();
    if (FAILED(hr)) return hr;
    Result<Com<IMMDeviceEnumerator>> e = enumerator();
    if (!e) return REGDB_E_CLASSNOTREG;
    Com<IMMDevice> device;
    const std::wstring id = to_wide(device_);
    hr = (*e)->GetDevice(id.c_str(), device.put());
    // An identifier the enumerator does not know is a device that went away (wine
    // says so with E_INVALIDARG, Windows with E_NOTFOUND).
    if (hr == E_INVALIDARG) return E_NOTFOUND;
    if (FAILED(hr)) return hr;
    DWORD state = 0;
    if (SUCCEEDED(device->GetState(&state)) && state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.put_void());
    if (FAILED(hr)) return hr;
    MixFormat mix;
    hr = client_->GetMixFormat(&mix.p);
    if (FAILED(hr)) return hr;
    DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST;
    const WAVEFORMATEX *format = mix.p;
    std::optional<WAVEFORMATEXTENSIBLE> own;
    const std::optional<SampleFormat> mix_format = format_of(*mix.p);
    if (!mix_format || *mix_format != config_.format || mix.p->nSamplesPerSec != config_.sample_rate ||
        mix.p->nChannels != config_.channels) {
      own = wave_format(config_);
      if (!own) return AUDCLNT_E_UNSUPPORTED_FORMAT;
      format = &own->Format;
      flags |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    }
    // Not the engine's minimum (which it would give for 0): with it a render stream
    // runs dry and a capture stream overflows whenever this thread is late, and the
    // audio is lost.
    hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, input_ ? kCaptureBuffer : kRenderBuffer, 0,
                             format, nullptr);
    if (FAILED(hr)) return hr;
    hr = client_->SetEventHandle(buffer_);
    if (FAILED(hr)) return hr;
    hr = client_->GetBufferSize(&buffer_frames_);
    if (FAILED(hr)) return hr;
    frame_bytes_ = sample_bytes(config_.format) * config_.channels;
    if (input_) {
      hr = client_->GetService(__uuidof(IAudioCaptureClient), capture_.put_void());
      // Silent packets are handed on as zeros from here (no allocation while running).
      silence_.assign(static_cast<size_t>(buffer_frames_) * frame_bytes_, 0);
    } else {
      hr = client_->GetService(__uuidof(IAudioRenderClient), render_.put_void());
    }
    return hr;
  }

  void run() {
    ComScope com;
    HRESULT hr = open_client(com);
    if (FAILED(hr)) {
      release();
      settle(Phase::Failed, stream_failure(hr));
      return;
    }
    settle(Phase::Opened);
    HANDLE waits[2] = {stop_, start_};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
      release();
      settle(Phase::Failed, Error(stream_error_description(StreamErrorKind::Other)));
      return;
    }
    // A render buffer is filled once before the start, so the first period plays data.
    hr = input_ ? S_OK : fill();
    if (SUCCEEDED(hr)) hr = client_->Start();
    if (FAILED(hr)) {
      release();
      settle(Phase::Failed, stream_failure(hr));
      return;
    }
    settle(Phase::Running);
    bool first = true;
    HANDLE running[2] = {stop_, buffer_};
    for (;;) {
      // The timeout lets a device that went away be noticed when no event comes.
      DWORD w = WaitForMultipleObjects(2, running, FALSE, 200);
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_OBJECT_0 + 1) {
        hr = input_ ? drain(first) : fill();
      } else {
        UINT32 padding = 0;
        hr = client_->GetCurrentPadding(&padding);
      }
      if (FAILED(hr) && kind_of(hr) == StreamErrorKind::BufferUnderrunOrOverrun) {
        // A glitch: reported, and the stream goes on.
        err_(StreamError{StreamErrorKind::BufferUnderrunOrOverrun, std::nullopt});
      } else if (FAILED(hr)) {
        // Reported once; the stream then waits to be dropped.
        err_(StreamError{kind_of(hr), std::nullopt});
        WaitForSingleObject(stop_, INFINITE);
        break;
      }
    }
    client_->Stop();
    release();
  }

  // Hands every captured packet to the data callback.
  HRESULT drain(bool &first) {
    for (;;) {
      UINT32 next = 0;
      HRESULT hr = capture_->GetNextPacketSize(&next);
      if (FAILED(hr)) return hr;
      if (next == 0) return S_OK;
      BYTE *data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (FAILED(hr)) return hr;
      if (hr == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
      // The first packet after the start is marked as a discontinuity by many
      // engines; later marks are lost audio.
      if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) && !first) {
        err_(StreamError{StreamErrorKind::BufferUnderrunOrOverrun, std::nullopt});
      }
      first = false;
      if (frames > 0) {
        const void *samples = data;
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) || !data) {
          if (static_cast<size_t>(frames) * frame_bytes_ > silence_.size()) {
            silence_.assign(static_cast<size_t>(frames) * frame_bytes_, 0);
          }
          samples = silence_.data();
        }
        in_(samples, static_cast<size_t>(frames) * config_.channels);
      }
      hr = capture_->ReleaseBuffer(frames);
      if (FAILED(hr)) return hr;
    }
  }

  // Fills the free part of the render buffer through the data callback.
  HRESULT fill() {
    UINT32 padding = 0;
    HRESULT hr = client_->GetCurrentPadding(&padding);
    if (FAILED(hr)) return hr;
    const UINT32 frames = buffer_frames_ - padding;
    if (frames == 0) return S_OK;
    BYTE *data = nullptr;
    hr = render_->GetBuffer(frames, &data);
    if (FAILED(hr)) return hr;
    out_(data, static_cast<size_t>(frames) * config_.channels);
    return render_->ReleaseBuffer(frames, 0);
  }

  void release() {
    capture_.reset();
    render_.reset();
    client_.reset();
  }

  static Error stream_failure(HRESULT hr) { return failure(hr); }

  std::string device_;
  StreamConfig config_;
  bool input_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback err_;

  HANDLE stop_ = nullptr;
  HANDLE start_ = nullptr;
  HANDLE buffer_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Phase::Opening;
  std::optional<Error> failure_;

  // Used by the stream's thread alone.
  Com<IAudioClient> client_;
  Com<IAudioCaptureClient> capture_;
  Com<IAudioRenderClient> render_;
  UINT32 buffer_frames_ = 0;
  size_t frame_bytes_ = 0;
  std::vector<BYTE> silence_;
};

class WasapiHost final : public Host {
 public:
  Result<std::optional<Device>> default_input_device() override { return find_default(eCapture); }
  Result<std::optional<Device>> default_output_device() override { return find_default(eRender); }

  Result<std::vector<Device>> devices() override { return list(eAll); }
  Result<std::vector<Device>> input_devices() override { return list(eCapture); }

  Result<std::unique_ptr<Stream>> build_input_stream(const Device &device, const StreamConfig &config,
                                                     InputCallback data, ErrorCallback error) override {
    return build(device, config, true, std::move(data), nullptr, std::move(error));
  }

  Result<std::unique_ptr<Stream>> build_output_stream(const Device &device, const StreamConfig &config,
                                                      OutputCallback data, ErrorCallback error) override {
    return build(device, config, false, nullptr, std::move(data), std::move(error));
  }

 private:
  Result<std::unique_ptr<Stream>> build(const Device &device, const StreamConfig &config, bool input,
                                        InputCallback in, OutputCallback out, ErrorCallback err) {
    if (config.channels == 0 || config.sample_rate == 0 || !wave_format(config)) {
      return Error(stream_error_description(StreamErrorKind::ConfigurationNotSupported));
    }
    if ((device.direction == Direction::Capture) != input) {
      return Error(stream_error_description(StreamErrorKind::InvalidArgument));
    }
    auto stream = std::make_unique<WasapiStream>(device.id, config, input, std::move(in), std::move(out),
                                                 std::move(err));
    if (Status st = stream->open(); !st) return std::move(st).error();
    return std::unique_ptr<Stream>(std::move(stream));
  }

  Result<std::vector<Device>> list(EDataFlow flow) {
    ComScope com;
    if (FAILED(com.status())) return failure(com.status());
    Result<Com<IMMDeviceEnumerator>> e = enumerator();
    if (!e) return std::move(e).error();
    Com<IMMDeviceCollection> all;
    HRESULT hr = (*e)->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, all.put());
    if (FAILED(hr)) return failure(hr);
    UINT count = 0;
    hr = all->GetCount(&count);
    if (FAILED(hr)) return failure(hr);
    std::vector<Device> devices;
    for (UINT i = 0; i < count; ++i) {
      Com<IMMDevice> d;
      hr = all->Item(i, d.put());
      if (FAILED(hr)) return failure(hr);
      Result<Device> described = describe(d.get());
      if (!described) return std::move(described).error();
      devices.push_back(std::move(*described));
    }
    return devices;
  }

  Result<std::optional<Device>> find_default(EDataFlow flow) {
    ComScope com;
    if (FAILED(com.status())) return failure(com.status());
    Result<Com<IMMDeviceEnumerator>> e = enumerator();
    if (!e) return std::move(e).error();
    Com<IMMDevice> d;
    HRESULT hr = (*e)->GetDefaultAudioEndpoint(flow, eConsole, d.put());
    if (hr == E_NOTFOUND) return std::optional<Device>();
    if (FAILED(hr)) return failure(hr);
    Result<Device> described = describe(d.get());
    if (!described) return std::move(described).error();
    return std::optional<Device>(std::move(*described));
  }
};

}  // namespace

Result<std::unique_ptr<Host>> default_host() {
  // The enumerator is made once here so that a system without the audio service is
  // refused at once, as a missing sound server is on other systems.
  ComScope com;
  if (FAILED(com.status())) return failure(com.status());
  Result<Com<IMMDeviceEnumerator>> e = enumerator();
  if (!e) return std::move(e).error();
  return std::unique_ptr<Host>(new WasapiHost());
}

}  // namespace parlivo::platform::audio
