// Fusion of each layer's gate and up projections into one [hidden, 2 x intermediate]
// weight: a view in place where the two already lie back to back, a copy otherwise.
#include <string>

#include "blocks/causal_lm.h"
#include "blocks/support.h"
#include "weights/weights.h"

namespace sonaro::causal_lm {

using blocks::engine_log;

namespace {

// Indexed by the number alias_refusal returns. Entry 0 stands for "no refusal" and is never
// printed, so a new reason needs a text at its own index and a matching kReasons, which also sizes
// the counters.
const char* const kReasonText[] = {
    "",
    "disabled by SONARO_NO_GATE_UP_ALIAS",
    "gate/up in different buffers",
    "gate/up is a view",
    "gate/up not contiguous",
    "up does not follow gate",
    "mapping split into several views",
    "padded tensor storage",
};
constexpr int kReasons = 8;

// Returns 0 when the fused tensor may sit on the gate's memory, else the index of the first
// failing test. The order matters: buffers and data pointers are proven present before addresses
// are compared, and a pair failing several tests is counted under the first only.
int alias_refusal(const GateUpEntry& e, ggml_tensor* fused, bool disabled) {
  if (disabled) return 1;
  if (!e.gate->buffer || e.gate->buffer != e.up->buffer || !e.gate->data || !e.up->data) return 2;
  if (e.gate->view_src || e.up->view_src) return 3;
  if (!ggml_is_contiguous(e.gate) || !ggml_is_contiguous(e.up)) return 4;
  // With F32, hidden 4 and intermediate 3 the gate takes 48 bytes, so up must start exactly 48
  // bytes after it. A gap or the reverse order ends in a copy.
  if (static_cast<char*>(e.gate->data) + ggml_nbytes(e.gate) != static_cast<char*>(e.up->data)) return 5;
  // Reason 6 needs a buffer-type query for split mappings that this ggml does not offer.
  if (ggml_backend_buffer_get_alloc_size(e.gate->buffer, fused) != ggml_nbytes(fused)) return 7;
  return 0;
}

}  // namespace

// Works in passes: validate every entry and create its fused tensor without data, bind the
// aliasable ones to the gate's memory, then allocate and fill the rest. Slots are written during
// the first pass, before the tensors have data, so they are usable only after SONARO_OK. A failure
// frees nothing here; whatever was created stays in storage.
int pack_gate_up(ggml_backend_t backend, int hidden, int intermediate, const std::vector<GateUpEntry>& entries,
                 GateUpStorage& storage, const char* owner) {
  const char* who = owner ? owner : "causal_lm";
  if (hidden < 1 || intermediate < 1 || !backend || entries.empty()) {
    engine_log(3, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", who, hidden, intermediate,
               entries.size());
    return SONARO_ERR_GGUF_LOAD;
  }
  // Room for one tensor header per entry plus slack. The final true is no_alloc: the context holds
  // metadata only, which leaves each tensor free to be bound or allocated later.
  ggml_init_params params = {ggml_tensor_overhead() * entries.size() + 1024, nullptr, true};
  storage.ctx = ggml_init(params);
  if (!storage.ctx) {
    engine_log(3, "%s: pack_gate_up ggml_init failed", who);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  std::vector<ggml_tensor*> fused(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    if (!e.gate || !e.up || !e.slot) {
      engine_log(3, "%s: pack_gate_up entry %zu has null member", who, i);
      return SONARO_ERR_GGUF_LOAD;
    }
    if (e.gate->type != e.up->type) {
      engine_log(3, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", who, i, int(e.gate->type),
                 int(e.up->type));
      return SONARO_ERR_GGUF_LOAD;
    }
    // A quantised row must hold whole blocks: with 32-element blocks, hidden 96 passes and 100
    // does not. Tested before the tensor is created, since ggml asserts on this, hence the 0
    // logged as the fused size.
    if (hidden % ggml_blck_size(e.gate->type) != 0) {
      engine_log(3, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", who, i, size_t(0),
                 ggml_nbytes(e.gate), ggml_nbytes(e.up));
      return SONARO_ERR_GGUF_LOAD;
    }
    fused[i] = ggml_new_tensor_2d(storage.ctx, e.gate->type, hidden, 2 * int64_t(intermediate));
    if (!fused[i]) {
      engine_log(3, "%s: pack_gate_up new_tensor_2d failed at %zu", who, i);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    // The copy writes up right behind the gate's bytes, so the two sources together must fill the
    // fused tensor exactly.
    if (ggml_nbytes(fused[i]) != ggml_nbytes(e.gate) + ggml_nbytes(e.up)) {
      engine_log(3, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", who, i, ggml_nbytes(fused[i]),
                 ggml_nbytes(e.gate), ggml_nbytes(e.up));
      return SONARO_ERR_GGUF_LOAD;
    }
    *e.slot = fused[i];
  }
  const bool disabled = sonaro::env_flag("SONARO_NO_GATE_UP_ALIAS");
  size_t reason_count[kReasons] = {};
  std::vector<int> reason(entries.size());
  size_t aliased = 0, saved = 0;
  ggml_backend_buffer_type_t repack = load_common::cpu_repack_buffer_type();
  auto repacked = [repack](const ggml_tensor* t) {
    return repack != nullptr && t->buffer != nullptr && ggml_backend_buffer_get_type(t->buffer) == repack;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    // Repacked weights cannot be read back for a copy: they are fused in place, which
    // the loader's back-to-back layout allows.
    const bool in_place_only = repacked(e.gate) || repacked(e.up);
    // The environment switch is ignored for repacked weights, because the copy it asks for is
    // impossible for them.
    reason[i] = alias_refusal(e, fused[i], disabled && !in_place_only);
    if (reason[i] != 0 && in_place_only) {
      engine_log(3, "%s: pack_gate_up cannot fuse the repacked gate/up of block %zu (%s)", who, i,
                 kReasonText[reason[i]]);
      return SONARO_ERR_BACKEND;
    }
    // The tensor is left without data, which is how the allocation below recognises it as one it
    // must place.
    if (reason[i] != 0) {
      ++reason_count[reason[i]];
      continue;
    }
    char* base = static_cast<char*>(ggml_backend_buffer_get_base(e.gate->buffer));
    char* at = static_cast<char*>(e.gate->data);
    // The range test comes first because ggml_backend_tensor_alloc asserts on an address outside
    // the buffer. Once bound, the fused tensor borrows the gate's buffer, so that buffer has to
    // outlive every use of the slot.
    if (at + ggml_nbytes(fused[i]) > base + ggml_backend_buffer_get_size(e.gate->buffer) ||
        ggml_backend_tensor_alloc(e.gate->buffer, fused[i], at) != GGML_STATUS_SUCCESS) {
      engine_log(3, "%s: pack_gate_up could not alias gate/up at block %zu", who, i);
      return SONARO_ERR_BACKEND;
    }
    ++aliased;
    saved += ggml_nbytes(fused[i]);
  }
  // ggml_backend_alloc_ctx_tensors skips tensors that already have data, so aliased ones cost
  // nothing here. It returns null when none are left to place, which would look like a failed
  // allocation, hence the guard.
  if (aliased < entries.size()) {
    storage.buffer = ggml_backend_alloc_ctx_tensors(storage.ctx, backend);
    if (!storage.buffer) {
      engine_log(3, "%s: pack_gate_up backend buffer alloc failed", who);
      return SONARO_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(storage.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> staging;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (reason[i] == 0) continue;
      const GateUpEntry& e = entries[i];
      const size_t gate_bytes = ggml_nbytes(e.gate), up_bytes = ggml_nbytes(e.up);
      // One staging buffer serves both halves in turn, so it needs the larger size, not the sum.
      if (staging.size() < std::max(gate_bytes, up_bytes)) staging.resize(std::max(gate_bytes, up_bytes));
      ggml_backend_tensor_get(e.gate, staging.data(), 0, gate_bytes);
      ggml_backend_tensor_set(fused[i], staging.data(), 0, gate_bytes);
      ggml_backend_tensor_get(e.up, staging.data(), 0, up_bytes);
      // The second dimension is the outermost, so appending bytes appends rows: rows 0 to
      // intermediate - 1 come from the gate, the rest from up.
      ggml_backend_tensor_set(fused[i], staging.data(), gate_bytes, up_bytes);
    }
  }
  std::string reasons;
  for (int r = 1; r < kReasons; ++r) {
    if (!reason_count[r]) continue;
    if (!reasons.empty()) reasons += ", ";
    reasons += std::string(kReasonText[r]) + " x" + std::to_string(reason_count[r]);
  }
  const double mib = double(saved) / double(1 << 20);
  if (aliased == entries.size()) {
    engine_log(1, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated)", who, aliased, entries.size(),
               mib);
  } else if (aliased > 0) {
    engine_log(1, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated); copied %s", who, aliased,
               entries.size(), mib, reasons.c_str());
  } else {
    engine_log(1, "%s: gate+up packed by copying (%zu blocks; %s)", who, entries.size(), reasons.c_str());
  }
  return SONARO_OK;
}

}  // namespace sonaro::causal_lm
