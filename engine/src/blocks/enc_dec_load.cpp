/*
 * Takes a recogniser's encoder tensors from an opened model file to the point where graphs can use
 * them. The bind functions look tensors up by name, type and shape through a shared TensorBinder,
 * whose ok flag carries the first failure to the end of the sequence. The folding and widening
 * steps read or replace weight data, so they must run after the bound tensors have been loaded.
 * They write new tensors into slots of the same block records and hand back the context and buffer
 * that hold them. Functions that return int give 0 for success and a status otherwise.
 */
#include "blocks/enc_dec_load.h"


#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "blocks/graph_ops.h"
#include "core/log.h"
#include "frontend/load.h"

namespace sonaro::enc_dec {

// Vectors such as biases and norms must be F32: fold_batch_norms, for one, copies their bytes
// straight into float arrays.
const std::vector<ggml_type> kF32Types = {GGML_TYPE_F32};
// For convolution kernels, which are accepted unquantised only; the F16 ones may be widened later
// by promote_pointwise or prepare_conv_weights.
const std::vector<ggml_type> kF32F16Types = {GGML_TYPE_F32, GGML_TYPE_F16};
// For weights of linear layers, where block-quantised formats are accepted as well.
const std::vector<ggml_type> kMatrixTypes = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// A cheap plausibility test, not an exact one: it asks for at least one tensor per layer. With 300
// tensors in the context, a count of 24 passes and a count of 1000000 fails. A count of zero or
// less passes, so its sign has to be checked elsewhere.
bool layers_backed(const ggml_context *ctx, int64_t count, const char *owner) {
  int64_t tensors = 0;
  // Counting stops once `count` is reached, so the walk is no longer than the answer needs. On
  // failure the loop has run through the whole context, which makes the number in the message the
  // true total.
  for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr && tensors < count;
       t = ggml_get_next_tensor(ctx, t))
    ++tensors;
  if (count <= tensors) return true;
  load_fail("%s: the file gives %lld layers but holds only %lld tensors", owner, static_cast<long long>(count),
            static_cast<long long>(tensors));
  return false;
}

// Returns the load status so that a caller can log and leave in one statement, as fold_batch_norms
// does.
int load_fail(const char *format, ...) {
  char line[kLogLineBytes];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts a message that does not fit and still ends it with a zero byte.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The finished text goes through "%s", so a percent sign that came in with a tensor name is not
  // read as a format again.
  engine_log(3, "%s", line);
  return SONARO_ERR_GGUF_LOAD;
}

// v & (v - 1) clears the lowest set bit, which leaves zero when there was just one: 8 & 7 is 0,
// but 12 & 11 is 8. Testing v > 0 first rejects zero and keeps v - 1 from overflowing at the
// smallest int32_t.
bool is_pow2(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Lets callers write long runs of binds without a test after each. The slot that fails becomes
// null and later slots keep their old values, so a record may be used only if ok is still true at
// the end.
void TensorBinder::operator()(ggml_tensor *&slot, const std::string &name, const std::vector<ggml_type> &types,
                              const std::vector<int64_t> &ne) {
  if (!ok) return;
  slot = check_weight_tensor(ctx, name.c_str(), types, ne, owner);
  ok = slot != nullptr;
}

// `p` must end in a dot, because names are appended to it directly. Extents are in ggml order,
// input width first: {E, F} maps E values to F.
void bind_granite_block(TensorBinder &bind, const std::string &p, char sep, const GraniteBlockShape &s,
                        granite_conformer::BlockWeights &b) {
  const std::vector<ggml_type> &V = kF32Types, &M = kMatrixTypes, &K = kF32F16Types;
  const int64_t E = s.hidden, A = s.attention, F = s.ff, G = s.conv;
  // With p "enc.blocks.3." and sep '_', group "ff1" and name "up.weight" give
  // "enc.blocks.3.ff1_up.weight". The norms bypass this helper and keep their dot whatever sep is.
  auto in = [&](const char *group, const char *name) { return p + group + sep + name; };
  auto norm = [&](const char *n, ggml_tensor *&nw, ggml_tensor *&nb) {
    bind(nw, p + n + ".weight", V, {E});
    bind(nb, p + n + ".bias", V, {E});
  };
  auto feed_forward = [&](const char *n, ggml_tensor *&w1, ggml_tensor *&b1, ggml_tensor *&w2, ggml_tensor *&b2) {
    bind(w1, in(n, "up.weight"), M, {E, F});
    bind(b1, in(n, "up.bias"), V, {F});
    bind(w2, in(n, "down.weight"), M, {F, E});
    bind(b2, in(n, "down.bias"), V, {E});
  };
  norm("norm_ff1", b.norm_ff1_w, b.norm_ff1_b);
  feed_forward("ff1", b.ff1_linear1_w, b.ff1_linear1_b, b.ff1_linear2_w, b.ff1_linear2_b);
  norm("norm_attn", b.norm_attn_w, b.norm_attn_b);
  bind(b.attn_q_w, in("attn", "q.weight"), M, {E, A});
  // Keys and values share one matrix, hence twice the attention width on the output side.
  bind(b.attn_kv_w, in("attn", "kv.weight"), M, {E, 2 * A});
  bind(b.attn_out_w, in("attn", "out.weight"), M, {A, E});
  bind(b.attn_out_b, in("attn", "out.bias"), V, {E});
  bind(b.attn_rel_pos_w, in("attn", "rel_pos_emb.weight"), M, {s.head_dim, s.pos_rows});
  norm("norm_conv", b.norm_conv_w, b.norm_conv_b);
  // Yields 2 * G channels while the depthwise kernel below has G: the gated linear unit of a
  // conformer convolution halves them in between.
  bind(b.pointwise1_w, in("conv", "pointwise1.weight"), K, {1, E, 2 * G});
  bind(b.pointwise1_b, in("conv", "pointwise1.bias"), V, {2 * G});
  bind(b.depthwise_w, in("conv", "depthwise.weight"), K, {s.kernel, 1, G});
  bind(b.bn_w, in("conv", "bn.weight"), V, {G});
  bind(b.bn_b, in("conv", "bn.bias"), V, {G});
  bind(b.bn_running_mean, in("conv", "bn.running_mean"), V, {G});
  bind(b.bn_running_var, in("conv", "bn.running_var"), V, {G});
  bind(b.pointwise2_w, in("conv", "pointwise2.weight"), K, {1, G, E});
  bind(b.pointwise2_b, in("conv", "pointwise2.bias"), V, {E});
  norm("norm_ff2", b.norm_ff2_w, b.norm_ff2_b);
  feed_forward("ff2", b.ff2_linear1_w, b.ff2_linear1_b, b.ff2_linear2_w, b.ff2_linear2_b);
  // The file calls this norm "norm_post", while the record's slots are norm_out_w and norm_out_b.
  norm("norm_post", b.norm_out_w, b.norm_out_b);
}

// Here `prefix` comes without a trailing dot, unlike in bind_granite_block; the helper adds it.
// The attention projections are square, so the heads together span the full width E.
void bind_prenorm_block(TensorBinder &bind, const std::string &prefix, int64_t E, int64_t F,
                        PreNormBlockWeights &b) {
  auto n = [&](const char *suffix) { return prefix + "." + suffix; };
  bind(b.norm_attn_w, n("norm_attn.weight"), kF32Types, {E});
  bind(b.norm_attn_b, n("norm_attn.bias"), kF32Types, {E});
  bind(b.q_w, n("attn.q.weight"), kMatrixTypes, {E, E});
  bind(b.q_b, n("attn.q.bias"), kF32Types, {E});
  bind(b.k_w, n("attn.k.weight"), kMatrixTypes, {E, E});
  bind(b.k_b, n("attn.k.bias"), kF32Types, {E});
  bind(b.v_w, n("attn.v.weight"), kMatrixTypes, {E, E});
  bind(b.v_b, n("attn.v.bias"), kF32Types, {E});
  bind(b.out_w, n("attn.out.weight"), kMatrixTypes, {E, E});
  bind(b.out_b, n("attn.out.bias"), kF32Types, {E});
  bind(b.norm_ffn_w, n("norm_ffn.weight"), kF32Types, {E});
  bind(b.norm_ffn_b, n("norm_ffn.bias"), kF32Types, {E});
  bind(b.fc1_w, n("ffn.fc1.weight"), kMatrixTypes, {E, F});
  bind(b.fc1_b, n("ffn.fc1.bias"), kF32Types, {F});
  bind(b.fc2_w, n("ffn.fc2.weight"), kMatrixTypes, {F, E});
  bind(b.fc2_b, n("ffn.fc2.bias"), kF32Types, {E});
}

void bind_encoder(TensorBinder &bind, const EncoderHParams &hp, int32_t num_mels, EncoderWeights &w) {
  // The values are matched to EncoderDims by position and are all integers, so a swapped pair
  // would still compile. Members left out keep their defaults: derived frequency bins, biases and
  // batch norms on, no name prefix.
  bind_encoder_blocks(bind,
                      {hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.conv_kernel, hp.subsampling_channels, num_mels,
                       hp.subsampling_factor, hp.enc_n_layers},
                      w.pre, w.blocks);
}

// n_heads must be non-zero, and subsampling_factor too when freq_bins is not given, since both are
// used as divisors. After a failure the last block may be partly bound, so callers must check
// bind.ok before using the result.
void bind_encoder_blocks(TensorBinder &bind, const EncoderDims &dims, conformer::PreEncodeWeights &pre,
                         std::vector<EncoderBlockWeights> &blocks) {
  const int64_t D = dims.d_model, H = dims.n_heads, F = dims.d_ff, K = dims.conv_kernel, Ch = dims.channels,
                M = dims.num_mels, S = dims.subsampling_factor;
  // Integer division: 80 mel bins with a factor of 8 leave 10. With 256 channels the output
  // projection below then expects 256 * 10 = 2560 inputs.
  const int64_t Fq = dims.freq_bins > 0 ? dims.freq_bins : M / S;
  const std::string pe = dims.prefix + "enc.pre_encode.";
  bind(pre.conv0_w, pe + "conv.0.weight", kF32F16Types, {3, 3, 1, Ch});
  bind(pre.conv0_b, pe + "conv.0.bias", kF32Types, {Ch});
  // One input channel per filter makes conv.2 and conv.5 depthwise; the 1x1 kernels of conv.3 and
  // conv.6 then mix the channels.
  bind(pre.conv2_w, pe + "conv.2.weight", kF32F16Types, {3, 3, 1, Ch});
  bind(pre.conv2_b, pe + "conv.2.bias", kF32Types, {Ch});
  bind(pre.conv3_w, pe + "conv.3.weight", kF32F16Types, {1, 1, Ch, Ch});
  bind(pre.conv3_b, pe + "conv.3.bias", kF32Types, {Ch});
  bind(pre.conv5_w, pe + "conv.5.weight", kF32F16Types, {3, 3, 1, Ch});
  bind(pre.conv5_b, pe + "conv.5.bias", kF32Types, {Ch});
  bind(pre.conv6_w, pe + "conv.6.weight", kF32F16Types, {1, 1, Ch, Ch});
  bind(pre.conv6_b, pe + "conv.6.bias", kF32Types, {Ch});
  bind(pre.out_w, pe + "out.weight", kMatrixTypes, {Ch * Fq, D});
  bind(pre.out_b, pe + "out.bias", kF32Types, {D});
  // Grown block by block, so that a layer count the file's tensors do not back fails
  // at its first missing tensor instead of allocating for it.
  blocks.clear();
  for (int64_t i = 0; i < dims.n_layers && bind.ok; ++i) {
    EncoderBlockWeights &b = blocks.emplace_back();
    const std::string p = dims.prefix + "enc.blocks." + std::to_string(i) + ".";
    bind(b.norm_ff1_w, p + "norm_ff1.weight", kF32Types, {D});
    bind(b.norm_ff1_b, p + "norm_ff1.bias", kF32Types, {D});
    bind(b.ff1_linear1_w, p + "ff1.linear1.weight", kMatrixTypes, {D, F});
    // Without biases the lookup is skipped altogether, because a name missing from the file would
    // count as a failure and stop the binding.
    if (dims.biases) bind(b.ff1_linear1_b, p + "ff1.linear1.bias", kF32Types, {F});
    bind(b.ff1_linear2_w, p + "ff1.linear2.weight", kMatrixTypes, {F, D});
    if (dims.biases) bind(b.ff1_linear2_b, p + "ff1.linear2.bias", kF32Types, {D});
    bind(b.norm_attn_w, p + "norm_attn.weight", kF32Types, {D});
    bind(b.norm_attn_b, p + "norm_attn.bias", kF32Types, {D});
    bind(b.linear_q_w, p + "attn.linear_q.weight", kMatrixTypes, {D, D});
    if (dims.biases) bind(b.linear_q_b, p + "attn.linear_q.bias", kF32Types, {D});
    bind(b.linear_k_w, p + "attn.linear_k.weight", kMatrixTypes, {D, D});
    if (dims.biases) bind(b.linear_k_b, p + "attn.linear_k.bias", kF32Types, {D});
    bind(b.linear_v_w, p + "attn.linear_v.weight", kMatrixTypes, {D, D});
    if (dims.biases) bind(b.linear_v_b, p + "attn.linear_v.bias", kF32Types, {D});
    bind(b.linear_out_w, p + "attn.linear_out.weight", kMatrixTypes, {D, D});
    if (dims.biases) bind(b.linear_out_b, p + "attn.linear_out.bias", kF32Types, {D});
    bind(b.linear_pos_w, p + "attn.linear_pos.weight", kMatrixTypes, {D, D});
    // One bias vector per head: a width of 512 with 8 heads gives {64, 8}.
    bind(b.pos_bias_u, p + "attn.pos_bias_u", kF32Types, {D / H, H});
    bind(b.pos_bias_v, p + "attn.pos_bias_v", kF32Types, {D / H, H});
    bind(b.norm_conv_w, p + "norm_conv.weight", kF32Types, {D});
    bind(b.norm_conv_b, p + "norm_conv.bias", kF32Types, {D});
    bind(b.pointwise1_w, p + "conv.pointwise1.weight", kF32F16Types, {1, D, 2 * D});
    if (dims.biases) bind(b.pointwise1_b, p + "conv.pointwise1.bias", kF32Types, {2 * D});
    bind(b.depthwise_w, p + "conv.depthwise.weight", kF32F16Types, {K, 1, D});
    if (dims.biases) bind(b.depthwise_b, p + "conv.depthwise.bias", kF32Types, {D});
    bind(b.pointwise2_w, p + "conv.pointwise2.weight", kF32F16Types, {1, D, D});
    if (dims.biases) bind(b.pointwise2_b, p + "conv.pointwise2.bias", kF32Types, {D});
    bind(b.bn_w, p + "conv.bn.weight", kF32Types, {D});
    bind(b.bn_b, p + "conv.bn.bias", kF32Types, {D});
    // fuse_batch_norm later tells the two kinds of norm apart by whether the running variance slot
    // is null.
    if (dims.batch_norm) bind(b.bn_running_mean, p + "conv.bn.running_mean", kF32Types, {D});
    if (dims.batch_norm) bind(b.bn_running_var, p + "conv.bn.running_var", kF32Types, {D});
    bind(b.norm_ff2_w, p + "norm_ff2.weight", kF32Types, {D});
    bind(b.norm_ff2_b, p + "norm_ff2.bias", kF32Types, {D});
    bind(b.ff2_linear1_w, p + "ff2.linear1.weight", kMatrixTypes, {D, F});
    if (dims.biases) bind(b.ff2_linear1_b, p + "ff2.linear1.bias", kF32Types, {F});
    bind(b.ff2_linear2_w, p + "ff2.linear2.weight", kMatrixTypes, {F, D});
    if (dims.biases) bind(b.ff2_linear2_b, p + "ff2.linear2.bias", kF32Types, {D});
    bind(b.norm_out_w, p + "norm_out.weight", kF32Types, {D});
    bind(b.norm_out_b, p + "norm_out.bias", kF32Types, {D});
  }
}

// `fc` is a copy, so the settings forced here do not reach the caller. The tables must be read
// before the build, which takes them from fc.
int make_mel_frontend(gguf_context *g, const ModelFile &file, const char *owner, MelFrontendConfig fc,
                      std::optional<MelFrontend> &out) {
  fc.window = "hann_symmetric";  // the files' "hann"
  fc.normalize = "per_feature";
  if (int st = read_frontend_tables(g, file, owner, fc)) return st;
  return build_mel_frontend(fc, owner, out);
}

int read_frontend_tables(gguf_context *g, const ModelFile &file, const char *owner, MelFrontendConfig &fc) {
  // A filter has one weight per non-negative frequency: 80 mels and an n_fft of 512 need 80 * 257
  // = 20560 values. The casts come before the product so that it is not computed in 32 bits.
  const size_t n_bank = static_cast<size_t>(fc.n_mels) * static_cast<size_t>(fc.n_fft / 2 + 1);
  int rd = load_common::read_f32_tensor(g, file, "frontend.mel_filterbank", n_bank, owner, fc.mel_filterbank);
  // An absent table is acceptable, since both are optional; any other outcome than a good read
  // ends the load.
  if (rd != load_common::kReadF32Ok && rd != load_common::kReadF32Absent) return SONARO_ERR_GGUF_LOAD;
  rd = load_common::read_f32_tensor(g, file, "frontend.window", static_cast<size_t>(fc.win_length), owner,
                                    fc.window_samples);
  if (rd != load_common::kReadF32Ok && rd != load_common::kReadF32Absent) return SONARO_ERR_GGUF_LOAD;
  return 0;
}

// Works in three passes: compute on the host, create and allocate the tensors, then upload. The
// norm (x - mean) / sqrt(var + 1e-5) * weight + bias becomes x * scale + shift. With weight 2,
// bias 1, mean 3 and variance 4, scale is about 1 and shift about -2, so x = 5 gives 3 either way.
int fold_batch_norms(const std::vector<BatchNormFold> &norms, int64_t channels, ggml_backend_t backend,
                     const char *owner, ggml_context *&ctx, ggml_backend_buffer_t &buffer) {
  const size_t n = norms.size();
  // ctx and buffer are left as they were when there is nothing to fold.
  if (n == 0) return 0;
  const int64_t D = channels;
  std::vector<std::vector<float>> scales(n, std::vector<float>(D)), shifts(n, std::vector<float>(D));
  std::vector<float> g(D), bb(D), mean(D), var(D);
  // Every variance is checked before anything is allocated: the square root of a
  // negative one would give NaN scales without a word.
  for (size_t i = 0; i < n; ++i) {
    const BatchNormFold &f = norms[i];
    ggml_backend_tensor_get(f.weight, g.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(f.bias, bb.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(f.mean, mean.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(f.var, var.data(), 0, D * sizeof(float));
    for (int64_t j = 0; j < D; ++j) {
      // The negated comparison also catches NaN, for which var >= 0 is false; isfinite adds
      // positive infinity, which would turn the scale into zero.
      if (!(var[j] >= 0.0f) || !std::isfinite(var[j]))
        return load_fail("%s: %s holds the running variance %g at channel %lld, which is not a variance",
                         owner, ggml_get_name(f.var), static_cast<double>(var[j]), static_cast<long long>(j));
      // The small constant keeps the divisor above zero for a channel whose variance is 0.
      scales[i][j] = g[j] / std::sqrt(var[j] + 1e-5f);
      shifts[i][j] = bb[j] - mean[j] * scales[i][j];
    }
  }
  // Room for the headers of two tensors per norm and a little spare. The last field, no_alloc,
  // keeps data out of this context; the backend buffer supplies it below.
  ggml_init_params ip{2 * n * ggml_tensor_overhead() + 256, nullptr, true};
  ctx = ggml_init(ip);
  if (ctx == nullptr) {
    engine_log(3, "%s: BatchNorm-fusion context allocation failed — out of memory.", owner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  for (size_t i = 0; i < n; ++i) {
    *norms[i].scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
    *norms[i].shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
    // The number is the position in `norms`, which equals the block number when fuse_batch_norm
    // built the list.
    ggml_format_name(*norms[i].scale, "enc.blocks.%zu.conv.bn_scale", i);
    ggml_format_name(*norms[i].shift, "enc.blocks.%zu.conv.bn_shift", i);
  }
  buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  // ctx has already been handed out by now and is not freed here, so it stays with the caller on
  // this path too.
  if (buffer == nullptr) {
    engine_log(3, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", owner);
    return SONARO_ERR_OUT_OF_MEMORY;
  }
  // Uploading has to wait until here, as the tensors have no storage before the buffer exists.
  for (size_t i = 0; i < n; ++i) {
    ggml_backend_tensor_set(*norms[i].scale, scales[i].data(), 0, D * sizeof(float));
    ggml_backend_tensor_set(*norms[i].shift, shifts[i].data(), 0, D * sizeof(float));
  }
  return 0;
}

// The first block stands for all, since bind_encoder_blocks applies one batch_norm setting to the
// whole encoder. The list holds addresses of slots inside `blocks`, so the vector must not grow
// before the fold has filled them. ctx and buffer must outlive the use of those slots.
int fuse_batch_norm(std::vector<EncoderBlockWeights> &blocks, int64_t D, ggml_backend_t backend, const char *owner,
                    ggml_context *&ctx, ggml_backend_buffer_t &buffer) {
  // A convolution module with a layer norm has no batch norm to fold.
  if (blocks.empty() || blocks[0].bn_running_var == nullptr) return 0;
  std::vector<BatchNormFold> norms;
  for (EncoderBlockWeights &b : blocks)
    norms.push_back({b.bn_w, b.bn_b, b.bn_running_mean, b.bn_running_var, &b.bn_scale, &b.bn_shift});
  return fold_batch_norms(norms, D, backend, owner, ctx, buffer);
}

int promote_pointwise(const DevicePlan &plan, std::vector<EncoderBlockWeights> &blocks,
                      const load_common::WeightStorage &storage, const char *owner, ggml_context *&ctx,
                      ggml_backend_buffer_t &buffer) {
  // Pairs the slot to redirect with the tensor it holds now, so the original stays known once the
  // slot points at its copy.
  std::vector<std::pair<ggml_tensor **, ggml_tensor *>> promote;
  for (EncoderBlockWeights &b : blocks) {
    if (b.pointwise1_w->type == GGML_TYPE_F16) promote.emplace_back(&b.pointwise1_w, b.pointwise1_w);
    if (b.pointwise2_w->type == GGML_TYPE_F16) promote.emplace_back(&b.pointwise2_w, b.pointwise2_w);
  }
  // The F16 originals of promoted weights are never read again: their pages of the
  // mapped file need not stay resident.
  return load_common::promote_conv_pw_f32(plan, promote, owner, &ctx, &buffer, &storage);
}

// Needs bound and loaded blocks. If a block's three kernels are F16 and both direct forms are in
// use, one is widened and two are marked; with the direct depthwise form but no matrix products,
// three are widened.
int prepare_conv_weights(const DevicePlan &plan, const char *backend_name, std::vector<EncoderBlockWeights> &blocks,
                         const load_common::WeightStorage &storage, const char *owner, ggml_context *&ctx,
                         ggml_backend_buffer_t &buffer) {
  if (plan.primary_kind != kDeviceCpu || plan.primary == nullptr) return 0;
  const bool products = use_direct_pointwise(backend_name);
  // The direct depthwise kernel reads its taps in F32 (the other form keeps F16 ones).
  const bool direct_depthwise = env_switch("SONARO_CONV_DIRECT_DW", "SONARO_CONV_NO_DIRECT_DW", true);
  std::vector<std::pair<ggml_tensor **, ggml_tensor *>> widen;
  for (EncoderBlockWeights &b : blocks) {
    if (direct_depthwise && b.depthwise_w->type == GGML_TYPE_F16) widen.emplace_back(&b.depthwise_w, b.depthwise_w);
    // Iterates over slot addresses rather than tensors, because widening has to change the pointer
    // kept in the block.
    for (ggml_tensor **t : {&b.pointwise1_w, &b.pointwise2_w}) {
      if ((*t)->type != GGML_TYPE_F16) continue;
      // Marking leaves the slot and its F16 data in place, so such a weight must stay off the
      // widening list.
      if (products)
        ggml_cpu_mark_f32_rows(*t);
      else
        widen.emplace_back(t, *t);
    }
  }
  return load_common::promote_conv_pw_f32(plan, widen, owner, &ctx, &buffer, &storage, "conv");
}

}  // namespace sonaro::enc_dec
