#include "run/enc_dec_run.h"

#include <algorithm>
#include <climits>

#include "backend/backends.h"
#include "config/switches.h"
#include "core/log.h"

namespace sonaro::enc_dec {

EncDecSession::~EncDecSession() {
  kv_cache_free(cache);
  std::vector<float>().swap(mel);
  std::vector<float>().swap(pos_table);
  std::vector<float>().swap(inv_freq);
  std::vector<float>().swap(enc_host);
}

void init_session(EncDecSession &s, sonaro_model *model, const sonaro_session_params *params, int32_t primary_kind) {
  s.model = model;
  if (params != nullptr) {
    s.n_threads = params->n_threads;
    s.kv_type = params->kv_type;
    if (params->struct_size >= 20) s.n_ctx = params->n_ctx;
  }
  s.enc_flash = primary_kind != kDeviceMetal;
  s.dec_flash = true;
  apply_flash_overrides(&s.enc_flash, &s.dec_flash);
}

bool ensure_compute_ctx(EncDecSession &s, size_t bytes) {
  s.encoder_out = nullptr;
  return ensure_compute_ctx(static_cast<SessionCore &>(s), bytes);
}

bool ensure_compute_ctx(SessionCore &s, size_t bytes) {
  if (s.graph_ctx != nullptr) ggml_free(s.graph_ctx);
  s.graph_ctx = nullptr;
  ggml_init_params ip{bytes, nullptr, true};
  s.graph_ctx = ggml_init(ip);
  return s.graph_ctx != nullptr;
}

bool ensure_sched(SessionCore &s, const std::vector<ggml_backend_t> &backends, const char *owner) {
  if (s.sched != nullptr) return true;
  std::vector<ggml_backend_t> list = backends;
  s.sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 16384, false, true);
  if (s.sched == nullptr && owner != nullptr) engine_log(3, "%s run: ggml_backend_sched_new failed", owner);
  return s.sched != nullptr;
}

bool sched_alloc(SessionCore &s, ggml_cgraph *graph, const char *owner, int line, int extent) {
  ggml_backend_sched_reset(s.sched);
  return sched_alloc_logged(s.sched, graph, owner, line, extent);
}

bool uses_cpu_decode_path(int32_t kind) { return kind == kDeviceUnknown || kind == kDeviceCpu || kind == kDeviceAccel; }

int32_t token_budget(int32_t T, double frame_ms, int32_t n_ctx, int32_t prompt_len) {
  int64_t B;
  if (frame_ms > 0) {
    const double b = static_cast<double>(T) * frame_ms / 1000.0 * 12.0;
    B = b <= 0 ? 0 : b >= 2147483647.0 ? INT32_MAX : static_cast<int64_t>(b);
  } else {
    B = T;
  }
  int64_t max_new = std::max<int64_t>(B, 512);
  max_new = std::min<int64_t>(max_new, static_cast<int64_t>(n_ctx) - prompt_len);
  return static_cast<int32_t>(std::max<int64_t>(max_new, 0));
}

int32_t step_window(int64_t need, int32_t cap) {
  int64_t w = 1024;
  while (w < need && w < cap) w *= 2;
  return static_cast<int32_t>(std::min<int64_t>(w, cap));
}

std::string final_text(const Tokenizer &tok, const std::vector<int32_t> &tokens, bool keep_special) {
  std::vector<int32_t> kept;
  kept.reserve(tokens.size());
  for (int32_t t : tokens)
    if (keep_special || !tok.is_special(t)) kept.push_back(t);
  std::string text = tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

void set_i32(ggml_tensor *t, int32_t v) { ggml_backend_tensor_set(t, &v, 0, sizeof v); }

int32_t read_i32(const ggml_tensor *t) {
  int32_t v = 0;
  ggml_backend_tensor_get(t, &v, 0, sizeof v);
  return v;
}

int32_t host_argmax(const float *row, int64_t n) {
  int32_t best = 0;
  if (n >= 2)
    for (int64_t i = 1; i < n; ++i)
      if (row[i] > row[best]) best = static_cast<int32_t>(i);
  return best;
}

}  // namespace sonaro::enc_dec
