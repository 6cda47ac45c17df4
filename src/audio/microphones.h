// The system's microphones for the settings window, and the probe that checks
// that the default microphone really delivers audio.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "platform/audio.h"

namespace parlivo {

struct MicrophoneInfo {
  std::string id;  // "pulse:<device name>": what the microphone setting stores
  std::string name;
  uint16_t channels = 0;
  bool is_default = false;

  bool operator==(const MicrophoneInfo &) const = default;
};

Result<std::vector<MicrophoneInfo>> list_microphones();
Result<std::vector<MicrophoneInfo>> list_microphones(platform::audio::Host &host);

// Opens the default microphone (all channels) and waits up to 2 seconds for audio.
Status probe_microphone();

// Thread body: one probe; its result (nothing on success, else the error's top
// message) goes to `send`.
void microphone_probe_thread(std::function<void(std::optional<std::string>)> send);

}  // namespace parlivo
