// The vocabulary database record: the shared spellings and corrections that arrive
// inside a signed envelope and are also built into the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace parlivo {

struct Database {
  std::string kind;
  uint64_t revision = 0;
  std::vector<std::string> languages;
  std::vector<std::string> entries;  // one vocabulary line each
  bool operator==(const Database &) const = default;
};

// Reads the record from JSON bytes (an object, or the array of its four values). What
// the values may hold is the vocabulary loader's check, not this reader's.
Result<Database> read_database(std::string_view bytes);

}  // namespace parlivo
