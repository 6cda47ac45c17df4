// The records of the local command protocol and of "ipc.json": the request Message
// with its Action, the answer Response with Permissions, MicrophoneMode and Output,
// and the Endpoint. Each reads and writes as compact JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "json/json.h"

namespace parlivo {

// A command for the dictation runtime. Every kind but Transcribe carries nothing.
struct Action {
  // In wire order; the position is the variant's index.
  enum class Kind {
    Boot, RefreshVocabulary, Shutdown, PlayLast, PlayLastFiltered, StopPlayback,
    ListMicrophones, CompareLast, Release, Start, StartTest, Stop, Toggle, Cancel,
    Transcribe, Show, Status,
  };
  Kind kind = Kind::Boot;
  // Transcribe only: the WAV file, and whether the transcript is also typed.
  std::filesystem::path path;
  bool type_output = false;

  static Action of(Kind k) { return Action{k, {}, false}; }
  static Action transcribe(std::filesystem::path file, bool type) {
    return Action{Kind::Transcribe, std::move(file), type};
  }
  bool operator==(const Action &) const = default;
};

// The variant's name ("Start").
std::string_view action_name(Action::Kind kind);

struct Message {
  std::string token;
  Action action;
  bool operator==(const Message &) const = default;
};

struct MicrophoneMode {
  int64_t preferred = 0;
  int64_t active = 0;
  bool operator==(const MicrophoneMode &) const = default;
};

struct Permissions {
  bool microphone = false;
  std::optional<MicrophoneMode> microphone_mode;
  bool accessibility = false;
  bool accessibility_client = false;
  bool event_posting = false;
  bool operator==(const Permissions &) const = default;
};

// The result of one transcription.
struct Output {
  std::string text;
  std::string language;  // "en", "ro", or "und" without speech
  bool experimental = false;
  bool uncertain = false;
  bool operator==(const Output &) const = default;
};

struct Response {
  std::optional<Output> output;
  std::optional<std::string> error;
  std::string phase;
  std::string detail;
  Permissions permissions;
  std::filesystem::path application;
  bool operator==(const Response &) const = default;
};

// The content of "ipc.json".
struct Endpoint {
  uint16_t port = 0;
  std::string token;
  bool operator==(const Endpoint &) const = default;
};

Result<Message> parse_message(std::string_view text);
Result<Response> parse_response(std::string_view text);
Result<Endpoint> parse_endpoint(std::string_view bytes);

// Compact JSON; a path that is not valid UTF-8 cannot be written.
Result<std::string> message_to_json(const Message &message);
Result<std::string> response_to_json(const Response &response);
Result<std::string> output_to_json(const Output &output);
std::string endpoint_to_json(const Endpoint &endpoint);

// The Output record on its own, for records that nest it.
bool read_output(json::Reader &r, Output &out);
void write_output(json::Writer &w, const Output &out);

}  // namespace parlivo
