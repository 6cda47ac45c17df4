/*
 * Reads environment switches, treating an empty variable as unset.
 */
#include "blocks/support.h"

#include <cstdlib>

namespace sonaro::blocks {

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

bool env_flag(const char* name) {
  const char* v = env_value(name);
  // Only the first character decides, so "01" is off.
  return v && v[0] != '0';
}

}  // namespace sonaro::blocks
