#include "core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "ggml.h"
#include "sonaro.h"

namespace sonaro {
namespace {

// One installed sink: the callback (null = silenced) and its user data. A sink is
// never changed or freed once published, so a logging thread always sees a callback
// together with its own user data while another thread installs a new one. Each
// keeps the previous one reachable; a process installs only a handful.
struct Sink {
  sonaro_log_callback callback;
  void *user_data;
  const Sink *previous;
};

// Null: no callback installed yet (lines go to standard error).
std::atomic<const Sink *> g_sink{nullptr};
std::mutex g_install_mutex;

void ggml_log_hook(enum ggml_log_level level, const char *text, void *user_data) {
  route_ggml_log(static_cast<int>(level), text, user_data);
}

void call_callback(const Sink *sink, int level, const char *text) noexcept {
  try {
    sink->callback(level, text, sink->user_data);
  } catch (...) {
    std::fprintf(stderr, "sonaro: log callback threw; message dropped: %s\n", text);
  }
}

void deliver(int level, const char *text) noexcept {
  const Sink *sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (sink->callback == nullptr) return;
  call_callback(sink, level, text);
}

}  // namespace

void engine_log(int level, const char *format, ...) noexcept {
  char line[kLogLineBytes];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) line[0] = '\0';
  deliver(level, line);
}

void engine_log_callback_only(int level, const char *text) noexcept {
  if (text == nullptr) return;
  const Sink *sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || sink->callback == nullptr) return;
  call_callback(sink, level, text);
}

int map_ggml_log_level(int ggml_level) noexcept {
  switch (ggml_level) {
    case GGML_LOG_LEVEL_NONE: return SONARO_LOG_NONE;
    case GGML_LOG_LEVEL_DEBUG: return SONARO_LOG_DEBUG;
    case GGML_LOG_LEVEL_INFO: return SONARO_LOG_INFO;
    case GGML_LOG_LEVEL_WARN: return SONARO_LOG_WARN;
    case GGML_LOG_LEVEL_ERROR: return SONARO_LOG_ERROR;
    case GGML_LOG_LEVEL_CONT: return SONARO_LOG_CONT;
    default: return SONARO_LOG_INFO;
  }
}

void route_ggml_log(int level, const char *text, void *) noexcept {
  if (text == nullptr) return;
  char line[kLogLineBytes];
  std::snprintf(line, sizeof line, "%s", text);
  std::size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
  deliver(map_ggml_log_level(level), line);
}

}  // namespace sonaro

extern "C" SONARO_API void sonaro_log_set(sonaro_log_callback callback, void *user_data) {
  using namespace sonaro;
  std::lock_guard<std::mutex> lock(g_install_mutex);
  const Sink *previous = g_sink.load(std::memory_order_relaxed);
  const Sink *sink = new (std::nothrow) Sink{callback, user_data, previous};
  if (sink != nullptr) g_sink.store(sink, std::memory_order_release);
  ggml_log_set(ggml_log_hook, nullptr);
}
