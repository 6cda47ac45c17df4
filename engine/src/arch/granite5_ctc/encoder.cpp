// The encoder graph: input projection, the conformer blocks at their lengths (each
// distinct length with its own masks), the self-conditioning read-out and the CTC
// projection; and the run of that graph on the session's scheduler.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "arch/granite5_ctc/model.h"
#include "blocks/graph_ops.h"
#include "config/switches.h"
#include "core/log.h"
#include "dump/dump.h"
#include "run/enc_dec_run.h"

namespace sonaro::granite5_ctc {

namespace {

// Builds the conformer encoder as a ggml graph and runs it on the session's scheduler.
// build_encoder_graph first works out the length at which each block runs, then creates the inputs
// for each distinct length, chains the blocks and ends in CTC logits. encode() drives it in a
// fixed order: context, graph, scheduler, allocation, uploads, compute. The mask helpers fill the
// inputs the builder only declares, so their sizes and layouts must match its tensor shapes.
// Lengths are halved with the same rounding in both places.
constexpr const char *kOwner = "granite5_ctc";
constexpr int kGraphNodes = 16384;
constexpr size_t kContextBytes = 16u * 1024u * 1024u;
// Class scores held at once by the self-conditioning read-out.
constexpr int64_t kSliceBytes = 8ll << 20;
// ggml places a write into part of a tensor at most this far into it.
constexpr size_t kMaxSetOffset = size_t(1) << 30;

// The utterance lengths at a group of `length` frames: the given ones halved once per
// halving that leads from T there (every one `length` without given lengths).
std::vector<int32_t> lengths_at(int32_t T, int32_t length, const std::vector<int32_t> &lengths) {
  if (lengths.empty()) return {length};
  // With T = 100, length = 25 and lengths {100, 61}, two halvings give {25, 15}. Rounding down at
  // every step matches the builder's schedule, so masks and graph agree on where an utterance
  // ends.
  std::vector<int32_t> out = lengths;
  for (int32_t at = T; at > length; at /= 2)
    for (int32_t &v : out) v /= 2;
  return out;
}

// Inputs the graph does not read (the position rows of a model without blocks) have
// no memory and take no upload.
void upload(ggml_tensor *t, const void *data, size_t bytes) {
  if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, data, 0, bytes);
}

// An empty list counts as even: it stands for one utterance filling all T frames.
bool ragged(int32_t T, const std::vector<int32_t> &lengths) {
  return std::any_of(lengths.begin(), lengths.end(), [&](int32_t v) { return v != T; });
}

ggml_tensor *input_tensor(ggml_context *ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, const char *name) {
  ggml_tensor *t = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
  ggml_set_name(t, name);
  // Marked as an input so that the allocator provides memory that encode() can fill before the
  // compute.
  ggml_set_input(t);
  return t;
}

}  // namespace

// Lists embedding rows from the largest positive offset down to the largest negative one, with
// offset zero at row max_pos_emb. For c = 3 and max_pos_emb = 10 the rows are 12, 11, 10, 9, 8: 2c
// - 1 entries, the size of the enc.pos_rows input.
std::vector<int32_t> relative_position_rows(int32_t c, int32_t max_pos_emb) {
  std::vector<int32_t> rows;
  for (int32_t k = 0; k <= 2 * c - 2; ++k) rows.push_back(max_pos_emb + std::clamp(c - 1 - k, -c, c));
  return rows;
}

std::vector<float> block_pad_mask(int32_t c, int32_t L, const std::vector<int32_t> &lengths) {
  const int64_t n = (static_cast<int64_t>(L) + c - 1) / c;
  const size_t B = lengths.empty() ? 1 : lengths.size();
  // Everything starts closed and the loops open the real frames. The value is large but finite, so
  // a softmax over a fully closed row stays finite, where minus infinity would give NaN.
  std::vector<float> mask(static_cast<size_t>(c) * c * n * B, -1e30f);
  for (size_t u = 0; u < B; ++u) {
    const int64_t v = lengths.empty() ? L : std::min(lengths[u], L);
    for (int64_t j = 0; j < n; ++j) {
      // Number of real frames in block j. With c = 4 and L = 10 there are 3 blocks: an utterance
      // of 10 frames opens 4, 4 and 2 columns, one of 5 frames opens 4, 1 and 0.
      const int64_t open = std::min<int64_t>(std::max<int64_t>(v - j * c, 0), c);
      // Blocks of one utterance lie together, followed by those of the next, as in the c by c by
      // n_blocks * B tensor. Every row of a block opens the same columns.
      float *block = mask.data() + (j + n * static_cast<int64_t>(u)) * c * c;
      for (int64_t q = 0; q < c; ++q) std::fill(block + q * c, block + q * c + open, 0.0f);
    }
  }
  return mask;
}

std::vector<float> frame_mask(int32_t L, const std::vector<int32_t> &lengths) {
  const size_t B = lengths.empty() ? 1 : lengths.size();
  // One row of L values per utterance: L = 4 with lengths {4, 2} gives 1 1 1 1 and 1 1 0 0.
  std::vector<float> mask(static_cast<size_t>(L) * B, 0.0f);
  for (size_t u = 0; u < B; ++u) {
    const int32_t v = lengths.empty() ? L : std::min(lengths[u], L);
    std::fill(mask.begin() + static_cast<int64_t>(u) * L, mask.begin() + static_cast<int64_t>(u) * L + v, 1.0f);
  }
  return mask;
}

// On failure the returned value has no graph, which the caller must test; `collapsed` tells audio
// that is too short from the other causes. Empty `lengths` means one utterance of T frames.
EncoderGraph build_encoder_graph(ggml_context *ctx, const Granite5CtcWeights &w, const Granite5CtcHParams &hp,
                                 int32_t T, const std::vector<int32_t> &lengths, bool *collapsed,
                                 int64_t self_cond_slice) {
  EncoderGraph eg;
  if (collapsed) *collapsed = false;
  eg.T = T;
  eg.lengths = lengths;
  eg.batch = lengths.empty() ? 1 : static_cast<int32_t>(lengths.size());
  const int32_t B = eg.batch, c = hp.context_size;
  if (ctx == nullptr || T < 1 || c < 1 || static_cast<int32_t>(w.blocks.size()) != hp.n_layers) return eg;
  const bool is_ragged = ragged(T, lengths);

  // Length schedule.
  int32_t L = T;
  // A subsampling block runs at the length it receives and halves it for the blocks after it. With
  // T = 100, four blocks and subsampling at block 1, block_group is {0, 0, 1, 1} for lengths 100
  // and 50, and T_out is 50.
  std::vector<int32_t> current = lengths;
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    auto it = std::find_if(eg.groups.begin(), eg.groups.end(), [&](const LengthGroup &g) { return g.length == L; });
    if (it == eg.groups.end()) {
      LengthGroup g;
      g.length = L;
      g.n_blocks = (L + c - 1) / c;
      eg.groups.push_back(g);
      // push_back may move the groups and invalidate iterators, so the position is taken again.
      it = eg.groups.end() - 1;
    }
    eg.block_group.push_back(static_cast<int32_t>(it - eg.groups.begin()));
    if (hp.subsamples_at(i)) {
      for (int32_t &v : current) v /= 2;
      // Only the padded length is tested: halving 1 would give 0 and leave the next blocks without
      // frames. The groups are cleared so that the caller gets no partial schedule.
      if (L < 2) {
        engine_log(3,
                   "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling block "
                   "%d (T_enc=%d)",
                   i, T);
        if (collapsed) *collapsed = true;
        eg.groups.clear();
        eg.block_group.clear();
        return eg;
      }
      L /= 2;
    }
  }
  eg.T_out = L;
  eg.out_lengths = lengths.empty() ? std::vector<int32_t>{L} : current;

  // Passes null through and returns its tensor, so it can wrap an expression. The recorded pairs
  // are what encode() dumps after the run.
  auto name = [&](ggml_tensor *t, const std::string &n) {
    if (t == nullptr) return t;
    ggml_set_name(t, n.c_str());
    dump_mark_output(t);
    eg.named.push_back({n, t});
    return t;
  };
  eg.input = name(input_tensor(ctx, GGML_TYPE_F32, hp.input_dim, T, B, "mel.in"), "mel.in");
  // One input serves all blocks, because the context size c stays the same while the length
  // shrinks.
  eg.pos_rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * static_cast<int64_t>(c) - 1);
  ggml_set_name(eg.pos_rows, "enc.pos_rows");
  ggml_set_input(eg.pos_rows);
  char label[64];
  for (size_t j = 0; j < eg.groups.size(); ++j) {
    LengthGroup &g = eg.groups[j];
    std::snprintf(label, sizeof label, "enc.pad_mask.%zu", j);
    g.pad_mask = input_tensor(ctx, GGML_TYPE_F32, c, c, static_cast<int64_t>(g.n_blocks) * B, label);
    // Frames missing from the last block: length 10 with c = 4 needs 3 blocks, hence 2 zero
    // frames. A multiple of c gets no such input.
    const int64_t extra = static_cast<int64_t>(g.n_blocks) * c - g.length;
    if (extra > 0) {
      std::snprintf(label, sizeof label, "enc.zero_pad.%zu", j);
      g.zero_pad = input_tensor(ctx, GGML_TYPE_F32, hp.hidden, extra, B, label);
    }
    if (is_ragged) {
      std::snprintf(label, sizeof label, "enc.frame_mask.%zu", j);
      g.frame_mask = input_tensor(ctx, GGML_TYPE_F32, 1, g.length, B, label);
    }
  }

  using graph_detail::linear;
  ggml_tensor *x = linear(ctx, eg.input, w.input_linear_w, w.input_linear_b);
  // A model without blocks has no length group and needs no mask: every frame is
  // projected on its own, and an utterance reads only its own frames.
  if (!eg.groups.empty() && eg.groups[0].frame_mask) x = ggml_mul(ctx, x, eg.groups[0].frame_mask);
  name(x, "enc.input_linear.out");
  const int32_t last_sub = hp.subsample_layers.empty() ? -1 : hp.subsample_layers.back();
  // Stage names go up to the block after the last subsampling one: subsample_layers {2, 5} covers
  // blocks 0 to 6, and an empty list only block 0. back() is the highest index only if the list is
  // ascending.
  const int32_t staged_until = last_sub < 0 ? 0 : last_sub + 1;
  for (int32_t i = 0; i < hp.n_layers && x; ++i) {
    const LengthGroup &g = eg.groups[static_cast<size_t>(eg.block_group[static_cast<size_t>(i)])];
    granite_conformer::BlockPlan plan;
    plan.n_heads = hp.n_heads;
    plan.head_dim = hp.head_dim;
    plan.context = c;
    plan.n_blocks = g.n_blocks;
    plan.length = g.length;
    plan.subsample = hp.subsamples_at(i);
    plan.zero_pad = g.zero_pad;
    plan.pad_mask = g.pad_mask;
    plan.pos_rows = eg.pos_rows;
    plan.frame_mask = g.frame_mask;
    granite_conformer::BlockStages st;
    x = granite_conformer::build_block(ctx, x, w.blocks[static_cast<size_t>(i)], plan, &st);
    // A null block ends the loop, and the check after it returns without a graph.
    if (!x) break;
    const std::string p = "enc.block." + std::to_string(i) + ".";
    if (i <= staged_until) {
      name(st.post_ff1, p + "post_ff1");
      name(st.post_attn, p + "post_attn");
      name(st.post_conv, p + "post_conv");
      name(st.post_ff2, p + "post_ff2");
    }
    name(x, p + "out");
    // The setting counts blocks from 1, so 8 means after block index 7, and 0 matches no block.
    if (hp.self_cond_layer == i + 1) {
      const int64_t frames = x->ne[1] * x->ne[2];
      // Frames whose float scores fit in 8 MiB: an output_dim of 1024 takes 4096 bytes a frame,
      // hence 2048 frames. At least one frame is taken however wide the output is, and a positive
      // self_cond_slice overrides the sum.
      const int64_t per = self_cond_slice > 0 ? self_cond_slice
                                              : std::max<int64_t>(1, kSliceBytes / (int64_t(hp.output_dim) * 4));
      // The whole tensor is handled at once if it fits in one slice or dumps need it, and also
      // where slicing cannot work: the reshape needs contiguous memory, and the write offsets must
      // stay below kMaxSetOffset.
      if (dump_enabled() || frames <= per || !ggml_is_contiguous(x) || ggml_nbytes(x) >= kMaxSetOffset) {
        ggml_tensor *mid = name(linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b), "enc.ctc.mid_logits");
        ggml_tensor *inj = name(linear(ctx, ggml_soft_max(ctx, mid), w.ctc_bypass_w, w.ctc_bypass_b),
                                "enc.ctc.mid_injection");
        x = ggml_add(ctx, x, inj);
      } else {
        // A slice of frames at a time, so that only one slice's class scores are held at
        // once. Each slice's result overwrites the frames it was computed from, which no
        // other slice reads. (Dumps keep the whole tensors under their names.)
        ggml_tensor *flat = ggml_reshape_2d(ctx, x, x->ne[0], frames), *joined = flat;
        for (int64_t f0 = 0; f0 < frames; f0 += per) {
          // The last slice may be shorter: 5000 frames at 2048 a slice run as 2048, 2048 and 904.
          const int64_t n = std::min(per, frames - f0);
          ggml_tensor *xs = ggml_view_2d(ctx, flat, flat->ne[0], n, flat->nb[1], size_t(f0) * flat->nb[1]);
          ggml_tensor *mid = linear(ctx, xs, w.ctc_proj_w, w.ctc_proj_b);
          ggml_tensor *inj = linear(ctx, ggml_soft_max(ctx, mid), w.ctc_bypass_w, w.ctc_bypass_b);
          // Each write takes the previous one as its source. That chain keeps all slices in the
          // graph; without it only the last write would be reachable from the output.
          joined = ggml_set_inplace(ctx, joined, ggml_add(ctx, xs, inj), flat->nb[1], flat->nb[2], flat->nb[3],
                                    size_t(f0) * flat->nb[1]);
        }
        x = ggml_reshape_3d(ctx, joined, x->ne[0], x->ne[1], x->ne[2]);
      }
    }
  }
  if (!x) return eg;
  eg.out = x;
  // If x is still the last block's output, this renames that tensor; eg.named holds its own
  // strings and keeps both labels.
  ggml_set_name(eg.out, "enc.out");
  // An output's memory is not reused by later nodes, so it can still be read after the compute.
  ggml_set_output(eg.out);
  eg.named.push_back({"enc.out", eg.out});
  // The same projection weights serve the self-conditioning scores and the final logits.
  eg.logits = linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b);
  ggml_set_name(eg.logits, "enc.ctc_logits");
  ggml_set_output(eg.logits);
  eg.named.push_back({"enc.ctc_logits", eg.logits});
  eg.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (eg.graph == nullptr) {
    engine_log(3, "granite5_ctc encoder: ggml_new_graph_custom failed");
    return eg;
  }
  ggml_build_forward_expand(eg.graph, eg.logits);
  ggml_build_forward_expand(eg.graph, eg.out);
  return eg;
}

sonaro_status encode(Granite5CtcSession &s, const Granite5CtcModel &m, int32_t T, const std::vector<int32_t> &lengths,
                     EncoderGraph &eg) {
  const Granite5CtcHParams &hp = m.hparams;
  if (!enc_dec::ensure_compute_ctx(s, kContextBytes)) {
    engine_log(3, "granite5_ctc: compute context allocation failed — out of memory. Split long audio into shorter "
                  "segments, or use a smaller batch.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  bool collapsed = false;
  // The graph's tensors live in s.graph_ctx, so eg is usable only as long as that context is.
  eg = build_encoder_graph(s.graph_ctx, m.weights, hp, T, lengths, &collapsed, s.self_cond_slice);
  // Audio too short for the subsampling blocks is the caller's input, not a bad file.
  if (collapsed) return SONARO_ERR_INVALID_ARGUMENT;
  if (eg.graph == nullptr || eg.out == nullptr || eg.logits == nullptr) return SONARO_ERR_GGUF_LOAD;
  const size_t in_count = static_cast<size_t>(eg.batch) * T * hp.input_dim;
  // The upload reads in_count floats from s.features, so a shorter vector is refused before any
  // allocation.
  if (s.features.size() < in_count) return SONARO_ERR_INVALID_ARGUMENT;
  if (!enc_dec::ensure_sched(s, m.plan.backends, nullptr)) {
    engine_log(3, "granite5_ctc: ggml_backend_sched_new failed");
    return SONARO_ERR_BACKEND;
  }
  if (!enc_dec::sched_alloc(s, eg.graph, kOwner, __LINE__)) {
    engine_log(3, "granite5_ctc: encoder graph allocation failed — out of memory. Split long audio into shorter "
                  "segments, or use a smaller batch.");
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Uploads must follow allocation: upload() silently skips a tensor without memory, so an earlier
  // call would leave the input unset.
  upload(eg.input, s.features.data(), in_count * sizeof(float));
  const std::vector<int32_t> rows = relative_position_rows(hp.context_size, hp.max_pos_emb);
  upload(eg.pos_rows, rows.data(), rows.size() * sizeof(int32_t));
  for (const LengthGroup &g : eg.groups) {
    const std::vector<int32_t> at = lengths_at(T, g.length, lengths);
    // Without lengths the mask helpers get an empty list and assume one full utterance. The
    // conditional yields a temporary, which the const reference keeps alive for this iteration.
    const std::vector<int32_t> &given = lengths.empty() ? std::vector<int32_t>{} : at;
    const std::vector<float> pad = block_pad_mask(hp.context_size, g.length, given);
    upload(g.pad_mask, pad.data(), pad.size() * sizeof(float));
    if (g.zero_pad) {
      // Allocated graph memory is not cleared, so even the zeros have to be written on each run.
      const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
      upload(g.zero_pad, zeros.data(), zeros.size() * sizeof(float));
    }
    if (g.frame_mask) {
      const std::vector<float> fm = frame_mask(g.length, given);
      upload(g.frame_mask, fm.data(), fm.size() * sizeof(float));
    }
  }
  set_backend_threads(s.sched, s.n_threads);
  // encode_us covers the compute alone, without graph building, allocation or uploads.
  const int64_t t0 = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, eg.graph) != GGML_STATUS_SUCCESS) {
    engine_log(3, "granite5_ctc: graph_compute failed");
    return SONARO_ERR_BACKEND;
  }
  s.encode_us = ggml_time_us() - t0;
  if (dump_enabled())
    for (const NamedTensor &t : eg.named) dump_tensor(t.name.c_str(), t.tensor, "encoder");
  return SONARO_OK;
}

}  // namespace sonaro::granite5_ctc
