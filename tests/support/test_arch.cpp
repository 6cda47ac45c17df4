/*
 * Registers a small model architecture whose hooks load weights, open a session and mark a run as
 * done. The load hook reads keys, plans devices and checks tensors before it places the weights,
 * and a step that fails ends it with a status. The registration and the loaded models point at one
 * shared hook table, and a process-wide counter rises as models are destroyed. A file builder
 * supplies matching keys and tensors, with values a test can compute again.
 */
#include "support/test_arch.h"

#include <atomic>

#include "core/log.h"
#include "gguf/readers.h"
#include "loader/model_file.h"
#include "loader/registry.h"

namespace parlivo::test {

namespace {

// Atomic, so one thread may destroy models while another reads the count.
std::atomic<int> g_destroyed{0};

constexpr const char *kOwner = "test_arch";

struct TestArchSession : sonaro_session {};

sonaro_status load(sonaro::ModelFile &file, const sonaro_model_load_params &params, sonaro_model **out) {
  auto *model = new TestArchModel;
  *out = model;  // from here on the loader deletes it when this fails
  model->arch = &test_arch_ops();
  model->variant = file.variant;
  gguf_context *g = file.gguf;
  int32_t roles = 0, features = 0, max_ctx = 0;
  if (int st = sonaro::gguf_require_u32(g, "test.dim", kOwner, model->dim); st != 0) return st;
  if (int st = sonaro::gguf_optional_i32(g, "test.roles", kOwner, 0, roles); st != 0) return st;
  // f starts at 0, so features is 0 unless the reader stores a value; only a wrong type is
  // refused.
  uint32_t f = 0;
  if (sonaro::gguf_try_u32(g, "test.features", f) == sonaro::kGgufWrongType) {
    sonaro::engine_log(SONARO_LOG_ERROR, "%s: test.features is not a u32", kOwner);
    return 4;
  }
  features = static_cast<int32_t>(f);
  if (int st = sonaro::gguf_optional_i32(g, "test.max_ctx", kOwner, 0, max_ctx); st != 0) return st;
  model->roles = static_cast<uint32_t>(roles);
  model->features = static_cast<uint32_t>(features);
  // Zero, the default for a missing key, or a negative value leaves the limits untouched.
  if (max_ctx > 0) {
    model->limits.has_decoder_context = true;
    model->limits.max_n_ctx = max_ctx;
    model->limits.prompt_tokens_reserved = 10;
    model->limits.output_tokens_reserved = 6;
    model->limits.frame_ms = 80.0;
    model->limits.kv_elements_per_token = 1000;
  }
  model->caps.sample_rate = 16000;
  // These two readers leave the message to their caller.
  if (sonaro::read_model_languages(g, model) != 0 || sonaro::read_capability_flags(g, &model->caps) != 0) {
    sonaro::engine_log(SONARO_LOG_ERROR, "%s: language or capability keys of the wrong type", kOwner);
    return 4;
  }

  // The plan must come first: the backend fields below and load_model_weights both take their
  // devices from it.
  if (int st = sonaro::plan_model_devices(params.backend, sonaro::to_ggml_device(params.device), kOwner, model->plan);
      st != 0)
    return st;
  model->backend = model->plan.primary;
  model->backend_name = ggml_backend_name(model->plan.primary);

  model->weights = sonaro::open_weight_context(file, kOwner);
  if (model->weights == nullptr) return 4;
  const int64_t dim = model->dim;
  // The shapes follow test.dim: with dim 32, w.a must be 32 x 2 and w.b 32 long. A null result
  // means the check failed.
  model->a = sonaro::check_weight_tensor(model->weights, "w.a", {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0},
                                         {dim, 2}, kOwner);
  model->b = sonaro::check_weight_tensor(model->weights, "w.b", {GGML_TYPE_F32}, {dim}, kOwner);
  if (model->a == nullptr || model->b == nullptr) return 4;
  return sonaro::load_common::load_model_weights(g, model->weights, model->plan, file, &params, kOwner,
                                                 model->storage);
}

sonaro_status init_context(sonaro_model *model, const sonaro_session_params *params, sonaro_session **out) {
  auto *session = new TestArchSession;
  *out = session;
  session->model = model;
  session->n_threads = params->n_threads;
  session->kv_type = params->kv_type;
  // n_ctx is read only when the caller's struct_size reaches 20; a smaller struct leaves the
  // session's own value.
  if (params->struct_size >= 20) session->n_ctx = params->n_ctx;
  return SONARO_OK;
}

sonaro_status run(sonaro_session *session, const float *, int, const sonaro_run_params *) {
  session->text = "ok";
  session->has_result = true;
  return SONARO_OK;
}

sonaro::ArchOps make_ops() {
  sonaro::ArchOps ops{};
  ops.name = "test_arch";
  ops.load = load;
  ops.init_context = init_context;
  ops.run = run;
  return ops;
}

std::vector<float> ramp(int32_t n, float start, float step) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = start + step * static_cast<float>(i);
  return v;
}

}  // namespace

TestArchModel::~TestArchModel() {
  sonaro::load_common::free_weight_storage(storage);
  // weights is still null when load gave up before opening the weight context.
  if (weights != nullptr) ggml_free(weights);
  ++g_destroyed;
}

int test_arch_models_destroyed() { return g_destroyed.load(); }

const sonaro::ArchOps &test_arch_ops() {
  // Built once, on the first call; models keep this address, so it must outlive them.
  static const sonaro::ArchOps ops = make_ops();
  return ops;
}

struct TestArchRegistration::Impl {
  sonaro::ScopedArchRegistration registration{&test_arch_ops()};
};

TestArchRegistration::TestArchRegistration() : impl_(new Impl) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
TestArchRegistration::~TestArchRegistration() = default;

// For dim 32 these are 64 values from -1.0 to 2.9375 in steps of 1/16, which float holds exactly.
std::vector<float> test_arch_values_a(int32_t dim) { return ramp(dim * 2, -1.0f, 0.0625f); }
std::vector<float> test_arch_values_b(int32_t dim) { return ramp(dim, 0.5f, 0.25f); }

GgufWriter test_arch_file(int32_t dim) {
  GgufWriter w;
  w.set_str("general.architecture", "test_arch");
  w.set_u32("test.dim", static_cast<uint32_t>(dim));
  w.add_f32("w.a", {dim, 2}, test_arch_values_a(dim));
  w.add_f32("w.b", {dim}, test_arch_values_b(dim));
  return w;
}

}  // namespace parlivo::test
