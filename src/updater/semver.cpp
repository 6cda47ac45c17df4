/*
 * Parses version text strictly into three numbers and two identifier lists, and orders two
 * versions. Parsing moves one position through the text and returns an error at the first offence.
 * Comparison goes from the major number to the build identifiers, and the first difference
 * decides.
 */
#include "updater/semver.h"

namespace parlivo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Error invalid(std::string_view text, const std::string &why) {
  return Error("Invalid version \"" + std::string(text) + "\": " + why);
}

// Numbers of any length compared by value; the texts hold no leading zeros.
int compare_digits(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, so "10" beats "9"; at equal length text
  // order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Keeps the last digit, so "000" becomes "0", not an empty text.
std::string_view strip_zeros(std::string_view s) {
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  return s;
}

int compare_identifiers(const std::vector<std::string> &a, const std::vector<std::string> &b,
                        bool leading_zeros_count) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = is_numeric(a[i]), nb = is_numeric(b[i]);
    int c;
    if (na && nb) {
      c = compare_digits(strip_zeros(a[i]), strip_zeros(b[i]));
      // Equal in value but written differently: the one with more zeros ranks higher, "007" above
      // "7".
      if (c == 0 && leading_zeros_count && a[i].size() != b[i].size()) {
        c = a[i].size() > b[i].size() ? 1 : -1;
      }
    } else if (na != nb) {
      // A numeric identifier ranks below one with letters: "1" before "alpha".
      c = na ? -1 : 1;
    } else {
      int k = a[i].compare(b[i]);
      c = k < 0 ? -1 : k > 0 ? 1 : 0;
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list wins: "alpha" before "alpha.1".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  size_t pos = 0;
  const char *names[] = {"major", "minor", "patch"};
  uint64_t *parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size()) {
        return invalid(text, std::string("expected \".\" and the ") + names[i] + " version");
      }
      if (text[pos] != '.') {
        return invalid(text, "unexpected character at position " + std::to_string(pos));
      }
      ++pos;
    }
    const size_t start = pos;
    uint64_t value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      const uint64_t d = static_cast<uint64_t>(text[pos] - '0');
      // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a 5 still
      // fits, a 6 is refused.
      if (value > (UINT64_MAX - d) / 10) {
        return invalid(text, std::string("the ") + names[i] + " version is too large");
      }
      value = value * 10 + d;
      ++pos;
    }
    if (pos == start) {
      return pos >= text.size()
                 ? invalid(text, std::string("expected the ") + names[i] + " version")
                 : invalid(text, "unexpected character at position " + std::to_string(pos));
    }
    // A lone "0" passes, "01" does not.
    if (pos - start > 1 && text[start] == '0') {
      return invalid(text, std::string("leading zero in the ") + names[i] + " version");
    }
    *parts[i] = value;
  }
  // Pre-release and build identifiers.
  for (char mark : {'-', '+'}) {
    // Once "+" is reached, "-" is an ordinary identifier character: "1.0.0+a-b" has the build
    // "a-b" and no pre-release.
    if (pos >= text.size() || text[pos] != mark) continue;
    std::vector<std::string> &list = mark == '-' ? v.pre_release : v.build;
    const char *what = mark == '-' ? "pre-release" : "build";
    do {
      ++pos;  // the mark or "."
      const size_t start = pos;
      while (pos < text.size() && is_identifier_char(text[pos])) ++pos;
      std::string_view id = text.substr(start, pos - start);
      if (id.empty()) return invalid(text, std::string("empty ") + what + " identifier");
      // Refuses "01" but accepts "0" and "0a"; build identifiers may keep their zeros.
      if (mark == '-' && id.size() > 1 && id[0] == '0' && is_numeric(id)) {
        return invalid(text, "leading zero in a numeric pre-release identifier");
      }
      list.emplace_back(id);
    } while (pos < text.size() && text[pos] == '.');
  }
  if (pos != text.size()) {
    return invalid(text, "unexpected character at position " + std::to_string(pos));
  }
  return v;
}

int compare_semver(const SemVer &a, const SemVer &b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above its pre-releases: 1.0.0-rc before 1.0.0.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre_release, b.pre_release, false); c != 0) return c;
  // The reverse of the pre-release rule: 1.0.0 before 1.0.0+5.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  // Counting zeros here means parsed versions compare as 0 only when all their fields are
  // identical.
  return compare_identifiers(a.build, b.build, true);
}

}  // namespace parlivo
