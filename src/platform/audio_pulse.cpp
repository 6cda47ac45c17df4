// The audio library over PulseAudio (which PipeWire desktops serve as well).
// Each host has its own connection and threaded main loop; the loop's thread runs
// every stream callback. Monitor sources (the echo of an output) are not
// microphones and are never offered as capture devices. Streams are pinned to
// their device: when the device goes away the stream fails instead of moving.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <mutex>

#include "platform/audio.h"

namespace parlivo::platform::audio {

namespace {

// A device's default configuration: its own rate and channel count, and the
// sample kind the server delivers without loss: 16-bit integers for 16-bit (and
// 8-bit) devices, 32-bit floats for every wider or float format. The server
// converts between a stream's format and the device's, so a 24- or 32-bit
// microphone is recorded in floats rather than refused.
StreamConfig config_of(const pa_sample_spec &ss) {
  StreamConfig c;
  c.sample_rate = ss.rate;
  c.channels = ss.channels;
  switch (ss.format) {
    case PA_SAMPLE_S16LE: case PA_SAMPLE_S16BE: case PA_SAMPLE_U8:
    // A-law and mu-law are 8-bit codes that expand to at most 16 bits, so they belong with the
    // 16-bit group.
    case PA_SAMPLE_ALAW: case PA_SAMPLE_ULAW:
      c.format = SampleFormat::I16;
      break;
    default:
      c.format = SampleFormat::F32;
      break;
  }
  return c;
}

// Accepts just the two formats that config_of() hands out; for others the empty result makes
// build() refuse the stream. The NE variants use the machine's own byte order, so callbacks can
// read the samples as plain int16_t or float.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: case SampleFormat::U8: return 1;
    case SampleFormat::I16: case SampleFormat::U16: return 2;
    case SampleFormat::I24: case SampleFormat::U24: return 3;
    case SampleFormat::I32: case SampleFormat::U32: case SampleFormat::F32: return 4;
    // I64, U64 and F64.
    default: return 8;
  }
}

// Sorts the server's error codes into the library's kinds; a code without a case of its own
// becomes Unclassified.
StreamErrorKind kind_of(int pa_error) {
  switch (pa_error) {
    case PA_ERR_NOENTITY: case PA_ERR_KILLED: case PA_ERR_NODATA: return StreamErrorKind::DeviceNotAvailable;
    case PA_ERR_CONNECTIONREFUSED: case PA_ERR_CONNECTIONTERMINATED:
      return StreamErrorKind::HostNotAvailable;
    case PA_ERR_ACCESS: case PA_ERR_AUTHKEY: return StreamErrorKind::PermissionDenied;
    case PA_ERR_INVALID: return StreamErrorKind::InvalidArgument;
    case PA_ERR_BUSY: return StreamErrorKind::DeviceBusy;
    case PA_ERR_NOTSUPPORTED: return StreamErrorKind::OperationNotSupported;
    case PA_ERR_TOOLARGE: return StreamErrorKind::ResourceLimit;
    default: return StreamErrorKind::Unclassified;
  }
}

// One connection to the sound server with its threaded main loop.
class Connection {
 public:
  // The order matters: stopping the loop first ends its thread, so the context can be taken down
  // without the lock and no callback runs meanwhile. The context goes before the loop, whose API
  // it uses. The null checks serve an open() that failed half-way. The loop must not be locked by
  // this thread when it is stopped.
  ~Connection() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  static Result<std::shared_ptr<Connection>> open() {
    // The constructor is private, which rules out std::make_shared. From here on each early return
    // cleans up through the destructor.
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return Error("Cannot start the audio main loop");
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Parlivo");
    if (!c->context_) return Error("Cannot create the audio context");
    pa_context_set_state_callback(c->context_, &Connection::on_state, c->loop_);
    // The loop's thread does not run yet, so connecting needs no lock. NOAUTOSPAWN keeps the
    // client library from starting a sound server of its own when none is running.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(c->loop_) < 0) {
      return c->host_error();
    }
    // Declared after c, so on an error return the lock is released before the last reference to
    // the connection goes and its destructor stops the loop.
    Lock lock(*c);
    for (;;) {
      // The state is read before each wait, as it may already have changed between starting the
      // loop and taking the lock. Waiting releases the lock while it sleeps, and on_state() wakes
      // it.
      pa_context_state_t s = pa_context_get_state(c->context_);
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s)) return c->host_error();
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  // Holds the main loop's lock: no callback runs while it is held.
  class Lock {
   public:
    // Must not be taken on the loop's own thread. Code that runs inside a stream callback
    // therefore cannot call play(), destroy the stream or use the host, since all of these lock.
    explicit Lock(Connection &c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

   private:
    pa_threaded_mainloop *loop_;
  };

  pa_context *context() { return context_; }
  pa_threaded_mainloop *loop() { return loop_; }

  // Waits (with the lock held) for an operation to finish; its callback must
  // signal the loop.
  bool wait(pa_operation *op) {
    // A null operation means that the request could not even be started; callers turn the false
    // into an error.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    // The call that started the operation gave the caller a reference, which is dropped here.
    pa_operation_unref(op);
    return true;
  }

  Error host_error() const {
    int e = context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONREFUSED;
    return Error(std::string(stream_error_description(StreamErrorKind::HostNotAvailable)) + " (" +
                 pa_strerror(e) + ")");
  }

 private:
  Connection() = default;
  static void on_state(pa_context *, void *loop) {
    // Runs on the loop's thread and only wakes the waiter, which then reads the state itself. The
    // 0 means that the signal does not wait for the waiter to take note.
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
  }

  pa_threaded_mainloop *loop_ = nullptr;
  pa_context *context_ = nullptr;
};

// What the device list callbacks fill in. It can live on the stack of list(), because that call
// waits for the operation to finish.
struct ListState {
  pa_threaded_mainloop *loop;
  std::vector<Device> devices;
};

// One recording or playback stream. It takes over the caller's reference to the pa_stream and
// shares the connection, which so outlives it. The order of use is construct, connect(), then
// play(). The C callbacks hold a plain pointer to this object, so it must not move in memory once
// connect() has run.
class PulseStream final : public Stream {
 public:
  PulseStream(std::shared_ptr<Connection> c, pa_stream *s, StreamConfig config, bool input,
              InputCallback in, OutputCallback out, ErrorCallback err)
      : c_(std::move(c)), s_(s), config_(config), input_(input), in_(std::move(in)),
        out_(std::move(out)), err_(std::move(err)) {}

  ~PulseStream() override {
    Connection::Lock lock(*c_);
    // The callbacks are removed before disconnecting; otherwise the state change that follows
    // would reach on_state() and be reported as a lost device. With the lock held none is running
    // now, and none can start later.
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    pa_stream_set_read_callback(s_, nullptr, nullptr);
    pa_stream_set_write_callback(s_, nullptr, nullptr);
    pa_stream_set_overflow_callback(s_, nullptr, nullptr);
    pa_stream_set_underflow_callback(s_, nullptr, nullptr);
    pa_stream_disconnect(s_);
    pa_stream_unref(s_);
  }

  // Sets the callbacks and connects; the stream starts corked until play().
  Status connect(const std::string &device) {
    Connection::Lock lock(*c_);
    pa_stream_set_state_callback(s_, &PulseStream::on_state, this);
    // ADJUST_LATENCY asks the server to fit the device's own latency to the buffer sizes requested
    // below.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_ADJUST_LATENCY);
    pa_sample_spec ss = *pa_stream_get_sample_spec(s_);
    pa_buffer_attr attr;
    // All bits set makes each 32-bit field the value -1, which PulseAudio reads as "choose for
    // me"; only the one field that matters for the direction is set after this.
    std::memset(&attr, 0xff, sizeof attr);  // the server's defaults ...
    int rc;
    if (input_) {
      // For 48000 Hz mono floats, 20 ms are 960 samples of 4 bytes, so 3840 bytes.
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20000, &ss));  // ... 20 ms pieces
      pa_stream_set_read_callback(s_, &PulseStream::on_read, this);
      pa_stream_set_overflow_callback(s_, &PulseStream::on_overflow, this);
      rc = pa_stream_connect_record(s_, device.c_str(), &attr, flags);
    } else {
      // The playback buffer aims at 50 ms: for 48000 Hz stereo floats, 2400 frames of 8 bytes, so
      // 19200 bytes.
      attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(50000, &ss));
      pa_stream_set_write_callback(s_, &PulseStream::on_write, this);
      pa_stream_set_underflow_callback(s_, &PulseStream::on_overflow, this);
      rc = pa_stream_connect_playback(s_, device.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return stream_failure();
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(s_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return stream_failure();
      pa_threaded_mainloop_wait(c_->loop());
    }
    // Set only once the stream is ready, so a failure while connecting is returned from here and
    // does not go to the error callback as well.
    connected_ = true;
    return {};
  }

  Status play() override {
    Connection::Lock lock(*c_);
    // A cork value of 0 lets the stream run. The callback has to signal the loop, or wait() below
    // would go on sleeping.
    pa_operation *op = pa_stream_cork(
        s_, 0,
        [](pa_stream *, int, void *loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
        },
        c_->loop());
    if (!c_->wait(op)) return stream_failure();
    return {};
  }

 private:
  // Reads the context's latest error, so it must be called with the lock held and directly after
  // the step that failed.
  Error stream_failure() {
    return Error(stream_error_text(
        {kind_of(pa_context_errno(c_->context())), std::string(pa_strerror(pa_context_errno(c_->context())))}));
  }

  static void on_state(pa_stream *s, void *self) {
    auto *p = static_cast<PulseStream *>(self);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (p->connected_ && !PA_STREAM_IS_GOOD(st)) {
      // Killed with its device, or the server went away.
      int e = pa_context_errno(p->c_->context());
      StreamErrorKind kind = e == PA_ERR_CONNECTIONTERMINATED ? StreamErrorKind::HostNotAvailable
                                                              : StreamErrorKind::DeviceNotAvailable;
      // Runs on the loop's thread with its lock held. Without a message, stream_error_text() falls
      // back to the description of the kind.
      p->err_(StreamError{kind, std::nullopt});
    }
    pa_threaded_mainloop_signal(p->c_->loop(), 0);
  }

  static void on_read(pa_stream *s, size_t, void *self) {
    auto *p = static_cast<PulseStream *>(self);
    size_t unit = sample_bytes(p->config_.format);
    // One call may find several pieces waiting, so it goes on until the buffer is empty.
    while (pa_stream_readable_size(s) > 0) {
      const void *data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      // Zero bytes mean an empty buffer; there is no piece to drop then.
      if (bytes == 0) return;
      // Null data with a size is a hole in the recording: it is dropped without a callback, so the
      // samples on both sides of it follow each other directly. The count is in samples, not
      // frames: 3840 bytes of floats are 960.
      if (data != nullptr) p->in_(data, bytes / unit);
      // Without the drop the next peek would return the same piece again.
      pa_stream_drop(s);
    }
  }

  static void on_write(pa_stream *s, size_t want, void *self) {
    auto *p = static_cast<PulseStream *>(self);
    size_t unit = sample_bytes(p->config_.format);
    void *data = nullptr;
    // Goes in as the wanted size and comes back as the size of the buffer the server lends.
    size_t bytes = want;
    if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr) return;
    // Cuts down to whole frames, as PulseAudio refuses a partial one. For stereo floats a frame
    // has 8 bytes: 1030 becomes 1024, and the callback is asked for 256 samples.
    bytes -= bytes % (unit * p->config_.channels);
    // The callback must fill all the samples, because the whole buffer is sent whatever it wrote.
    p->out_(data, bytes / unit);
    pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
  }

  // Serves as the overflow callback of recordings and the underflow callback of playback.
  static void on_overflow(pa_stream *, void *self) {
    auto *p = static_cast<PulseStream *>(self);
    // A playback stream that has been given all its data runs dry by design.
    if (p->input_) p->err_(StreamError{StreamErrorKind::BufferUnderrunOrOverrun, std::nullopt});
  }

  std::shared_ptr<Connection> c_;
  pa_stream *s_;
  StreamConfig config_;
  bool input_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback err_;
  // Written and read under the loop's lock.
  bool connected_ = false;
};

// Each query or stream built here blocks the calling thread until the server has answered.
class PulseHost final : public Host {
 public:
  explicit PulseHost(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  Result<std::optional<Device>> default_input_device() override {
    return find_default(true);
  }
  Result<std::optional<Device>> default_output_device() override {
    return find_default(false);
  }

  Result<std::vector<Device>> devices() override {
    Result<std::vector<Device>> sources = list(true);
    if (!sources) return sources;
    Result<std::vector<Device>> sinks = list(false);
    if (!sinks) return sinks;
    // Capture devices come first, then the outputs; a failure of either list fails the whole call.
    sources->insert(sources->end(), sinks->begin(), sinks->end());
    return sources;
  }

  Result<std::vector<Device>> input_devices() override { return list(true); }

  Result<std::unique_ptr<Stream>> build_input_stream(const Device &device,
                                                     const StreamConfig &config,
                                                     InputCallback data,
                                                     ErrorCallback error) override {
    return build(device, config, true, std::move(data), nullptr, std::move(error));
  }

  Result<std::unique_ptr<Stream>> build_output_stream(const Device &device,
                                                      const StreamConfig &config,
                                                      OutputCallback data,
                                                      ErrorCallback error) override {
    return build(device, config, false, nullptr, std::move(data), std::move(error));
  }

 private:
  Result<std::unique_ptr<Stream>> build(const Device &device, const StreamConfig &config,
                                        bool input, InputCallback in, OutputCallback out,
                                        ErrorCallback err) {
    std::optional<pa_sample_format_t> fmt = pulse_format(config.format);
    // The limits are checked before the cast below: PA_CHANNELS_MAX fits in 8 bits, so the channel
    // count cannot be cut off.
    if (!fmt || config.channels == 0 || config.channels > PA_CHANNELS_MAX ||
        config.sample_rate == 0 || config.sample_rate > PA_RATE_MAX) {
      return Error(stream_error_description(StreamErrorKind::ConfigurationNotSupported));
    }
    pa_sample_spec ss{*fmt, config.sample_rate, static_cast<uint8_t>(config.channels)};
    pa_stream *s;
    {
      Connection::Lock lock(*c_);
      s = pa_stream_new(c_->context(), input ? "Parlivo recording" : "Parlivo playback", &ss,
                        nullptr);
      if (!s) return c_->host_error();
    }
    // From here the object owns s, so a failed connect() releases it through the destructor.
    auto stream = std::make_unique<PulseStream>(c_, s, config, input, std::move(in),
                                                std::move(out), std::move(err));
    if (Status st = stream->connect(device.id); !st) return std::move(st).error();
    return std::unique_ptr<Stream>(std::move(stream));
  }

  Result<std::vector<Device>> list(bool sources) {
    ListState state{c_->loop(), {}};
    Connection::Lock lock(*c_);
    pa_operation *op =
        sources ? pa_context_get_source_info_list(c_->context(), &PulseHost::on_source, &state)
                : pa_context_get_sink_info_list(c_->context(), &PulseHost::on_sink, &state);
    if (!c_->wait(op)) return c_->host_error();
    return state.devices;
  }

  // Asks for the default's name first and then looks it up in the device list. A default that
  // list() leaves out, such as a monitor source, gives an empty result, as does a device that
  // vanished between the two requests; neither is an error.
  Result<std::optional<Device>> find_default(bool source) {
    struct Names {
      pa_threaded_mainloop *loop;
      std::string source, sink;
    } names{c_->loop(), {}, {}};
    {
      Connection::Lock lock(*c_);
      pa_operation *op = pa_context_get_server_info(
          c_->context(),
          [](pa_context *, const pa_server_info *i, void *u) {
            auto *n = static_cast<Names *>(u);
            if (i && i->default_source_name) n->source = i->default_source_name;
            if (i && i->default_sink_name) n->sink = i->default_sink_name;
            pa_threaded_mainloop_signal(n->loop, 0);
          },
          &names);
      if (!c_->wait(op)) return c_->host_error();
    }
    Result<std::vector<Device>> all = list(source);
    if (!all) return std::move(all).error();
    const std::string &want = source ? names.source : names.sink;
    for (Device &d : *all) {
      if (d.id == want) return std::optional<Device>(std::move(d));
    }
    return std::optional<Device>();
  }

  static void on_source(pa_context *, const pa_source_info *i, int eol, void *u) {
    auto *state = static_cast<ListState *>(u);
    // The server calls once per source and a last time with eol set, which wakes list().
    if (eol || !i) {
      pa_threaded_mainloop_signal(state->loop, 0);
      return;
    }
    if (i->monitor_of_sink != PA_INVALID_INDEX) return;
    // The server's record is valid only during this call, so its strings are copied. A device
    // without a description is shown under its name.
    state->devices.push_back(Device{i->name, i->description ? i->description : i->name,
                                    Direction::Capture, config_of(i->sample_spec)});
  }

  static void on_sink(pa_context *, const pa_sink_info *i, int eol, void *u) {
    auto *state = static_cast<ListState *>(u);
    if (eol || !i) {
      pa_threaded_mainloop_signal(state->loop, 0);
      return;
    }
    state->devices.push_back(Device{i->name, i->description ? i->description : i->name,
                                    Direction::Render, config_of(i->sample_spec)});
  }

  // Shared with the streams, so they keep working when the host is destroyed before them.
  std::shared_ptr<Connection> c_;
};

}  // namespace

// Blocks until the server accepts or refuses; each call opens a connection of its own.
Result<std::unique_ptr<Host>> default_host() {
  Result<std::shared_ptr<Connection>> c = Connection::open();
  if (!c) return std::move(c).error();
  return std::unique_ptr<Host>(new PulseHost(std::move(c).value()));
}

}  // namespace parlivo::platform::audio
