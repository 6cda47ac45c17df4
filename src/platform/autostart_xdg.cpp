/*
 * Starts the program at login through a desktop-entry file in the user's autostart folder.
 * create() checks the path and arguments and settles the target file; enable() then writes the
 * text from entry_text() there, and disable() deletes it. The file name comes from the application
 * name alone, so another object made with the same name and environment reaches the same file.
 */
#include "ui/settings/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/files.h"

namespace parlivo {
namespace {

// UTF-8 text without control characters: what an Exec line can carry.
bool is_plain_text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // The lead byte gives the sequence length, with 0 for a stray continuation byte. A sequence
    // cut off by the end of the text is refused before its bytes are read.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the lead byte's payload: for C3 A9, 0xc3 & 0x1f is 3, and the loop makes it
    // 0xe9.
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point for each length, which refuses overlong forms: C0 AF decodes to 0x2f,
    // below 0x80.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    // Control characters U+0080 to U+009F take two bytes, so the byte test above lets them
    // through.
    if (cp >= 0x80 && cp < 0xa0) return false;
    i += len;
  }
  return true;
}

// One word of an Exec line: always in double quotes, with the characters that are
// special inside them escaped, then escaped again as a desktop-entry string value
// (where a backslash is written twice) and with "%" doubled (no field codes).
std::string exec_word(std::string_view word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // This pass must come second, as it also doubles the backslashes just added: a$b becomes
  // "a\\$b", and a single backslash ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> autostart_folder() {
  const char *config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value falls through to HOME.
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "autostart";
  }
  return std::nullopt;
}

Result<StartAtLogin> StartAtLogin::create(std::string app_name,
                                          const std::filesystem::path &executable,
                                          std::vector<std::string> arguments) {
  std::string path = executable.native();
  if (path.empty() || !is_plain_text(path)) return Error("Invalid application path");
  for (const std::string &a : arguments) {
    if (!is_plain_text(a)) return Error("Invalid application path");
  }
  std::optional<std::filesystem::path> folder = autostart_folder();
  if (!folder) return Error("Cannot find the autostart folder");
  StartAtLogin entry;
  entry.name_ = std::move(app_name);
  entry.command_.push_back(std::move(path));
  for (std::string &a : arguments) entry.command_.push_back(std::move(a));
  std::string file_name;
  for (char c : entry.name_) {
    // Only ASCII letters are lowered, whatever the locale; bytes of multi-byte characters stay as
    // they are.
    file_name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  entry.file_ = *folder / (file_name + ".desktop");
  return entry;
}

std::string StartAtLogin::entry_text() const {
  std::string exec;
  for (size_t i = 0; i < command_.size(); ++i) exec += (i ? " " : "") + exec_word(command_[i]);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name_ + "\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status StartAtLogin::enable() const {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec)
    return platform::cannot("Cannot create folder", file_.parent_path(), os_error(ec.value()))
        .context("Cannot write the start-at-login entry");
  std::filesystem::path temp = file_;
  // A leftover temporary file lacks the .desktop ending, so it is not taken for an entry.
  temp += ".tmp";
  return platform::replace_file(file_, temp, entry_text())
      .context("Cannot write the start-at-login entry");
}

Status StartAtLogin::disable() const {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  // An entry that is already gone counts as removed, so repeated calls succeed.
  if (ec && ec.value() != ENOENT) {
    return os_error(ec.value()).context("Cannot remove the start-at-login entry");
  }
  return {};
}

}  // namespace parlivo
