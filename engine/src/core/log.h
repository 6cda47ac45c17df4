#pragma once

// The engine's one log sink. Every diagnostic of the engine, and every line ggml
// prints about itself, goes through here to the callback installed with
// sonaro_log_set: standard error before any callback is installed, nothing once a
// null callback was installed.

#include <cstddef>

// printf-style checking of format strings. mingw-w64 builds use its C99 printf
// (__USE_MINGW_ANSI_STDIO, which knows %zu and %lld), checked as GNU formats.
#if defined(__MINGW_PRINTF_FORMAT)
#define SONARO_PRINTF_FORMAT(format_arg, first_arg) __attribute__((format(__MINGW_PRINTF_FORMAT, format_arg, first_arg)))
#else
#define SONARO_PRINTF_FORMAT(format_arg, first_arg) __attribute__((format(printf, format_arg, first_arg)))
#endif

namespace sonaro {

// Size of the message buffer; longer messages are cut to its size minus one.
inline constexpr std::size_t kLogLineBytes = 1024;

// Formats printf-style into a stack buffer and delivers the line at `level`
// (1 info, 2 warning, 3 error, 4 debug). Never throws.
void engine_log(int level, const char *format, ...) noexcept SONARO_PRINTF_FORMAT(2, 3);

// Hands an already formatted line to an installed callback only: dropped when no
// callback is installed or the sink is silenced, never written to standard error.
void engine_log_callback_only(int level, const char *text) noexcept;

// ggml's log callback: maps ggml's levels, drops one trailing newline and delivers
// the line like engine_log. `level` is ggml's enum ggml_log_level.
void route_ggml_log(int level, const char *text, void *user_data) noexcept;

// Maps a ggml log level to the engine's level.
int map_ggml_log_level(int ggml_level) noexcept;

}  // namespace sonaro
