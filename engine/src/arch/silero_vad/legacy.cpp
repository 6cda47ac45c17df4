// The older "silero-16k" binary format: a fixed header and layout, then tensor records.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "arch/silero_vad/model.h"
#include "core/log.h"
#include "loader/bounded_reader.h"

namespace sonaro::silero_vad {

namespace {

// Pairs a tensor's name in the file with its engine name. Dimensions beyond n_dims are 1, so the
// three can be passed straight to ggml_new_tensor_3d.
struct Record {
  const char *stored;
  const char *engine;
  int32_t n_dims;
  int64_t dims[3];
};

// The index in this table is shared with found[] and tensors[] in read_silero_legacy, which treats
// entry 14, the basis, specially. Keep the basis last when editing.
constexpr Record kRecords[15] = {
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128, 1, 1}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64, 1, 1}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64, 1, 1}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128, 1, 1}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", 2, {128, 512, 1}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", 2, {128, 512, 1}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", 1, {512, 1, 1}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", 1, {512, 1, 1}},
    {"_model.decoder.decoder.2.weight", "head.weight", 1, {128, 1, 1}},
    {"_model.decoder.decoder.2.bias", "head.bias", 0, {1, 1, 1}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", 3, {256, 1, 258}},
};

// read_header demands exactly these values in this order. No hyperparameters are taken from the
// file, so the model keeps the defaults of Hparams.
constexpr uint32_t kLayout[19] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};

using Reader = BoundedReader;

// Where a record's payload starts and how it is coded: type 0 takes 4 bytes per value, type 1
// takes 2 as half floats.
struct Found {
  bool seen = false;
  uint64_t pos = 0;
  uint32_t type = 0;
};

bool read_header(Reader &r, uint32_t version[3]) {
  uint32_t magic = 0, len = 0;
  // Holds the ten characters with no terminator, hence memcmp rather than a string compare.
  char tag[10];
  if (!r.u32(magic) || magic != 0x67676D6Cu || !r.u32(len) || len != 10 || !r.bytes(tag, 10) ||
      std::memcmp(tag, "silero-16k", 10) != 0)
    return false;
  for (int i = 0; i < 3; ++i)
    if (!r.u32(version[i])) return false;
  const bool v5 = version[0] == 5 && version[1] == 1 && version[2] == 2;
  const bool v6 = version[0] == 6 && version[1] == 2 && version[2] == 0;
  if (!v5 && !v6) return false;
  for (uint32_t expected : kLayout) {
    uint32_t v = 0;
    if (!r.u32(v) || v != expected) return false;
  }
  return true;
}

bool read_records(Reader &r, Found found[15]) {
  // Runs to the end of the file, so stray bytes after the last record are parsed as another record
  // and fail the load.
  while (r.remaining() > 0) {
    uint32_t n_dims = 0, name_len = 0, type = 0;
    // name_len is bounded here because the name is read into a 128-byte buffer below.
    if (!r.u32(n_dims) || n_dims > 3 || !r.u32(name_len) || name_len < 1 || name_len > 128 || !r.u32(type) ||
        type > 1)
      return false;
    uint32_t dims[3] = {1, 1, 1};
    for (uint32_t d = 0; d < n_dims; ++d)
      if (!r.u32(dims[d])) return false;
    char name[128];
    if (!r.bytes(name, name_len)) return false;
    int index = -1;
    for (int i = 0; i < 15; ++i)
      if (std::strlen(kRecords[i].stored) == name_len && std::memcmp(kRecords[i].stored, name, name_len) == 0)
        index = i;
    // Refuses unknown names, repeats and a wrong rank. Records may come in any order.
    if (index < 0 || found[index].seen || static_cast<int32_t>(n_dims) != kRecords[index].n_dims) return false;
    uint64_t count = 1;
    for (uint32_t d = 0; d < n_dims; ++d) {
      if (dims[d] != kRecords[index].dims[d]) return false;
      // Each factor has already matched the table, so the product cannot overflow.
      // enc.0.conv.weight gives 3 * 129 * 128 = 49536 values, or 198144 bytes as type 0. The
      // rank-0 head.bias keeps a count of 1.
      count *= dims[d];
    }
    const uint64_t size = count * (type == 0 ? 4 : 2);
    if (size > r.remaining()) return false;
    // Only the position is noted; the payload is skipped now and read once the tensors have
    // memory.
    found[index] = {true, r.position(), type};
    if (!r.skip(size)) return false;
  }
  for (int i = 0; i < 15; ++i)
    if (!found[i].seen) return false;
  return true;
}

int refuse() {
  engine_log(SONARO_LOG_ERROR, "%s: invalid or unsupported Silero .bin", kOwner);
  return 4;
}

}  // namespace

// Loads the older format in two passes: read_records validates and locates the payloads, then they
// are converted to float32 and uploaded. *out stays null unless the whole load succeeds.
sonaro_status read_silero_legacy(const char *path, const sonaro_model_load_params &params, sonaro_model **out) {
  const int64_t start = ggml_time_us();
  if (out == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (path == nullptr) return SONARO_ERR_INVALID_ARGUMENT;
  Reader r(path);
  uint32_t version[3] = {0, 0, 0};
  Found found[15];
  if (!r.ok() || !read_header(r, version) || !read_records(r, found)) return refuse();

  // Owned here until release() at the end, so the early returns below free the model and whatever
  // it has allocated.
  auto model = std::make_unique<Model>();
  const std::string ver = version[0] == 5 ? "5.1.2" : "6.2.0";
  model->variant = "silero-vad-v" + ver;
  model->metadata["general.architecture"] = kOwner;
  model->metadata["general.version"] = ver;
  model->metadata["stt.variant"] = model->variant;

  // Room for 15 tensor headers without data; place_weights allocates the memory later.
  ggml_init_params ip{ggml_tensor_overhead() * 15, nullptr, true};
  model->weights = ggml_init(ip);
  if (model->weights == nullptr) return 7;
  ggml_tensor *tensors[15];
  for (int i = 0; i < 15; ++i) {
    const int64_t *d = kRecords[i].dims;
    // The file stores the basis as 256 x 1 x 258, while load_tensors expects 256 x 258, so the
    // unit dimension moves last. The data order is unaffected.
    tensors[i] = i == 14 ? ggml_new_tensor_3d(model->weights, GGML_TYPE_F32, 256, 258, 1)
                         : ggml_new_tensor_3d(model->weights, GGML_TYPE_F32, d[0], d[1], d[2]);
    ggml_set_name(tensors[i], kRecords[i].engine);
  }
  if (load_tensors(model->weights, model->hp, model->t) != 0) return refuse();
  // Null file and gguf select plain allocation; the loop below fills the tensors.
  if (int st = place_weights(*model, &params, nullptr, nullptr); st != 0) return static_cast<sonaro_status>(st);

  std::vector<float> values;
  std::vector<ggml_fp16_t> halves;
  for (int i = 0; i < 15; ++i) {
    const size_t n = static_cast<size_t>(ggml_nelements(tensors[i]));
    values.resize(n);
    if (found[i].type == 0) {
      if (!r.read_at(found[i].pos, values.data(), n * sizeof(float))) return refuse();
    } else {
      halves.resize(n);
      if (!r.read_at(found[i].pos, halves.data(), n * sizeof(ggml_fp16_t))) return refuse();
      for (size_t k = 0; k < n; ++k) values[k] = ggml_fp16_to_fp32(halves[k]);
    }
    // One NaN or infinity refuses the file, before that tensor is uploaded.
    for (float v : values)
      if (!std::isfinite(v)) return refuse();
    ggml_backend_tensor_set(tensors[i], values.data(), 0, n * sizeof(float));
  }
  // Reads the weights back from the backend, so it must follow the uploads.
  if (int st = build_derived_weights(*model); st != 0) return static_cast<sonaro_status>(st);
  model->features |= 8;
  model->roles = 8;
  model->load_us = ggml_time_us() - start;
  *out = model.release();
  return SONARO_OK;
}

}  // namespace sonaro::silero_vad
