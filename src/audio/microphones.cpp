/*
 * Lists the capture devices and tests the default one by recording from it. list_microphones turns
 * the host's devices into ids that open_microphone accepts. The probe opens a real recording and
 * polls it until samples, an error or the deadline ends the wait.
 */
#include "audio/microphones.h"

#include <chrono>
#include <thread>

#include "audio/capture.h"

namespace parlivo {

namespace audio = platform::audio;

Result<std::vector<MicrophoneInfo>> list_microphones() {
  Result<std::unique_ptr<audio::Host>> host = audio::default_host();
  if (!host) return std::move(host).error();
  return list_microphones(**host);
}

Result<std::vector<MicrophoneInfo>> list_microphones(audio::Host &host) {
  std::optional<std::string> default_id;
  // A failed lookup of the default is not an error here; the list then marks no entry as default.
  if (Result<std::optional<audio::Device>> def = host.default_input_device(); def && *def) {
    default_id = (*def)->id;
  }
  Result<std::vector<audio::Device>> devices = host.input_devices();
  if (!devices) return std::move(devices).error();
  std::vector<MicrophoneInfo> list;
  for (const audio::Device &d : *devices) {
    // open_microphone would refuse such devices, so they are not offered.
    if (d.direction != audio::Direction::Capture || d.config.channels == 0) continue;
    list.push_back(MicrophoneInfo{std::string(audio::kHostName) + ":" + d.id, d.description,
                                  d.config.channels, default_id && *default_id == d.id});
  }
  return list;
}

Status probe_microphone() {
  Result<AudioRecorder> recorder = open_microphone(std::nullopt, std::nullopt);
  if (!recorder) return std::move(recorder).error();
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    bool has_audio = recorder->has_audio();
    std::optional<std::string> error = recorder->stream_error();
    // The error is tested before the audio flag, so a stream that delivered samples and then
    // failed counts as a failure.
    if (error) return Error(*error);
    if (has_audio) return {};
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(2)) {
      return Error("Microphone opened but did not provide audio. Check the selected input device.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void microphone_probe_thread(std::function<void(std::optional<std::string>)> send) {
  Status probe = probe_microphone();
  send(probe.ok() ? std::nullopt : std::optional<std::string>(probe.error().message()));
}

}  // namespace parlivo
