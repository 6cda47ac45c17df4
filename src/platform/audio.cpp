// What every system's audio layer shares: the names of the sample formats and the
// descriptions of the stream error kinds.
#include "platform/audio.h"

namespace parlivo::platform::audio {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// format added without a name.
const char *sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer.
  return "?";
}

// Returns string literals, so the pointer stays valid for the whole run and callers need not copy
// or free it. A new kind needs its own case here, or it gets the general text at the end.
const char *stream_error_description(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be "
             "using it.";
    case StreamErrorKind::RouteChanged:
      return "The audio route changed. The stream was automatically rerouted to a different "
             "device.";
    case StreamErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case StreamErrorKind::HostNotAvailable:
      return "The requested audio host is not available. The subsystem or daemon may not be "
             "installed or running.";
    case StreamErrorKind::InvalidArgument: return "Invalid input or argument.";
    case StreamErrorKind::PermissionDenied:
      return "Permission denied. Grant the required access and retry.";
    case StreamErrorKind::RealtimeRefused:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to "
             "increased latency or glitches under load.";
    case StreamErrorKind::ResourceLimit:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case StreamErrorKind::ConfigurationInvalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case StreamErrorKind::ConfigurationNotSupported:
      return "The requested stream configuration is not supported by the device.";
    case StreamErrorKind::OperationNotSupported: return "The requested operation is not supported.";
    case StreamErrorKind::BufferUnderrunOrOverrun: return "A buffer underrun or overrun occurred.";
    case StreamErrorKind::Unclassified: return "The audio backend returned an unclassified error.";
    case StreamErrorKind::Other: return "An error occurred.";
  }
  // The same text as for Other, so callers get no null pointer even for a value that is no
  // enumerator.
  return "An error occurred.";
}

// A message that is present wins even when it is empty, because only its presence is tested. A
// DeviceBusy error without a message gives the "temporarily busy" text; with the message "x" it
// gives "x".
std::string stream_error_text(const StreamError &e) {
  return e.message ? *e.message : stream_error_description(e.kind);
}

}  // namespace parlivo::platform::audio
