#pragma once

// Read before every test source of the Windows build (cmake/windows.cmake): the few
// POSIX calls the engine's tests use to set switches and make temporary folders,
// over the C runtime's own.

#if defined(_WIN32)

#include <direct.h>
#include <errno.h>
#include <process.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef __cplusplus
extern "C++" {
#endif

// The C runtime's putenv sets the process environment too, where the engine reads it.
inline int setenv(const char *name, const char *value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char *name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// Replaces the trailing "XXXXXX" of the template by letters and digits and creates that
// folder, trying other names while one exists.
inline char *mkdtemp(char *path) {
  const size_t n = strlen(path);
  if (n < 6 || strcmp(path + n - 6, "XXXXXX") != 0) return nullptr;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned long long counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned long long v = (static_cast<unsigned long long>(_getpid()) << 32) ^ static_cast<unsigned long long>(clock()) ^
                           (++counter * 0x9E3779B97F4A7C15ull);
    for (size_t i = n - 6; i < n; ++i, v /= 36) path[i] = kChars[v % 36];
    if (_mkdir(path) == 0) return path;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

#ifdef __cplusplus
}
#endif

#endif  // _WIN32
