/*
 * Converts the settings to and from JSON and keeps them in the data folder. One member table
 * drives both reading and writing, so the two directions share their names and order. Loading
 * tells a missing file, which gives the defaults, from an unreadable or invalid one, which gives
 * an error; saving goes through a temporary file.
 */
#include "settings.h"

#include <array>
#include <system_error>

#include "platform/files.h"

namespace parlivo {

namespace {

using json::Absent;
using json::Reader;
using json::Writer;

// The order of the entries is the file order, and also the order in which the array form of the
// record is read, so moving an entry changes what such an array means. A new setting needs an
// entry here and a larger array size: too many entries do not compile, while too few leave an
// empty one at the end.
const std::array<json::Member<Settings>, 10> kSettingsMembers{{
    {"shortcut", Absent::Default, [](Reader &r, Settings &s) { return r.string(s.shortcut); },
     [](Writer &w, const Settings &s) { w.string(s.shortcut); }},
    {"vocabulary", Absent::Default, [](Reader &r, Settings &s) { return r.string(s.vocabulary); },
     [](Writer &w, const Settings &s) { w.string(s.vocabulary); }},
    {"microphone", Absent::Default, [](Reader &r, Settings &s) { return r.nullable_string(s.microphone); },
     [](Writer &w, const Settings &s) { w.nullable_string(s.microphone); }},
    {"input_channel", Absent::Default,
     [](Reader &r, Settings &s) {
       // The inner function handles only a number; null leaves the optional empty, which selects
       // the mean of all channels.
       return r.nullable(s.input_channel, [&](uint16_t &c) { return r.unsigned_as(c, "u16"); });
     },
     [](Writer &w, const Settings &s) {
       w.nullable(s.input_channel, [&](uint16_t c) { w.unsigned_int(c); });
     }},
    {"release_tail_seconds", Absent::Default,
     [](Reader &r, Settings &s) { return r.unsigned_as(s.release_tail_seconds, "u8"); },
     [](Writer &w, const Settings &s) { w.unsigned_int(s.release_tail_seconds); }},
    {"filter_speech", Absent::Default, [](Reader &r, Settings &s) { return r.boolean(s.filter_speech); },
     [](Writer &w, const Settings &s) { w.boolean(s.filter_speech); }},
    {"noise_suppression", Absent::Default,
     [](Reader &r, Settings &s) { return r.boolean(s.noise_suppression); },
     [](Writer &w, const Settings &s) { w.boolean(s.noise_suppression); }},
    {"start_at_login", Absent::Default, [](Reader &r, Settings &s) { return r.boolean(s.start_at_login); },
     [](Writer &w, const Settings &s) { w.boolean(s.start_at_login); }},
    {"press_enter", Absent::Default, [](Reader &r, Settings &s) { return r.boolean(s.press_enter); },
     [](Writer &w, const Settings &s) { w.boolean(s.press_enter); }},
    {"show_tray", Absent::Default, [](Reader &r, Settings &s) { return r.boolean(s.show_tray); },
     [](Writer &w, const Settings &s) { w.boolean(s.show_tray); }},
}};

}  // namespace

// Written in the notation that shortcut_from_key_press builds for the hotkey parser: modifier
// words first, then the key name, joined by "+".
std::string default_shortcut() { return "Control+Shift+Space"; }

Settings default_settings() { return Settings{}; }

bool read_settings(Reader &reader, Settings &out) {
  return json::read_record(reader, "struct Settings", kSettingsMembers, out);
}

Result<Settings> parse_settings(std::string_view bytes) {
  return json::parse<Settings>(bytes, read_settings);
}

std::string settings_to_json(const Settings &settings) {
  Writer w(/*pretty=*/true);
  json::write_record(w, kSettingsMembers, settings);
  return *w.take();
}

Result<Settings> load_settings(const std::filesystem::path &data_dir) {
  const std::filesystem::path file = data_dir / "settings.json";
  auto bytes = platform::read_file_if_exists(file, kSettingsMaxBytes);
  if (!bytes) return bytes.error();
  // The result has two layers: the outer one holds a read error, the inner one is empty when there
  // is no file. Only the latter yields defaults.
  if (!*bytes) return default_settings();
  // The limit is inclusive: 1,048,576 bytes pass this test, one more byte is an error.
  if ((*bytes)->size() > kSettingsMaxBytes)
    return platform::cannot("Cannot read", file, Error("Settings file is too large"));
  auto settings = parse_settings(**bytes);
  if (!settings) return platform::cannot("Invalid settings file", file, std::move(settings).error());
  return settings;
}

Status save_settings(const std::filesystem::path &data_dir, const Settings &settings) {
  std::error_code ec;
  // With an error code passed in, a folder that already exists is no error and a failure is
  // returned instead of thrown.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return platform::cannot("Cannot create folder", data_dir, os_error(ec.value()));
  // The temporary file sits in the same folder as its target, so the rename does not have to cross
  // file systems.
  return platform::replace_file(data_dir / "settings.json", data_dir / "settings.tmp",
                                settings_to_json(settings));
}

}  // namespace parlivo
