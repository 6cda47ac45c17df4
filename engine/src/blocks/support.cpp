#include "blocks/support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sonaro::blocks {

void log(int level, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  (void)level;
  std::fprintf(stderr, "%s\n", line);
}

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

bool env_flag(const char* name) {
  const char* v = env_value(name);
  return v && v[0] != '0';
}

}  // namespace sonaro::blocks
