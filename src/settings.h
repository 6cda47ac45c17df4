// The user's settings and their file "settings.json" in the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "json/json.h"

namespace parlivo {

std::string default_shortcut();

struct Settings {
  std::string shortcut = default_shortcut();
  std::string vocabulary;                 // the user's own vocabulary lines
  std::optional<std::string> microphone;  // none: the system's default input
  std::optional<uint16_t> input_channel;  // none: the mean of all channels
  uint8_t release_tail_seconds = 0;
  bool filter_speech = true;
  bool noise_suppression = true;
  bool start_at_login = false;
  bool press_enter = false;
  bool show_tray = true;
  bool operator==(const Settings &) const = default;
};

Settings default_settings();

// The record from a reader (object, or array of the values in file order).
bool read_settings(json::Reader &reader, Settings &out);
// One whole JSON text; only whitespace may follow the value.
Result<Settings> parse_settings(std::string_view bytes);
// The file's form: two-space indentation, no line feed after the closing brace.
std::string settings_to_json(const Settings &settings);

// What "settings.json" may hold: far more than ten settings with the longest
// vocabulary the editor accepts, written with every character escaped.
inline constexpr size_t kSettingsMaxBytes = 1 << 20;

// The settings in the folder: the defaults when there is no file yet; an error when
// the file cannot be read (a pipe or a device in its place included), is larger than
// kSettingsMaxBytes or is not valid settings JSON.
Result<Settings> load_settings(const std::filesystem::path &data_dir);
// Writes "settings.tmp", flushes it to disk and renames it over "settings.json", so
// the file is always either the previous or the new settings.
Status save_settings(const std::filesystem::path &data_dir, const Settings &settings);

}  // namespace parlivo
