/*
 * Writes the keys and tensors of a tiny one-layer diarizer into a model file that the caller has
 * already begun. The keys come first and fix the sizes (width 8, 2 heads, feed-forward 16, 4
 * speakers), and the tensor shapes below have to agree with them. Tensors go through one helper
 * that prefers a replacement from `over` to a constant fill. The logits reach the file as the bias
 * of the last speaker layer.
 */
#include "indep_diarizer_helper.h"

#include "support/indep_model.h"

namespace parakeet_indep {

using parlivo::test::FixtureArray;
using parlivo::test::GgufWriter;

void add_diarizer(GgufWriter &w, const std::vector<float> &logits, const std::map<std::string, FixtureArray> &over) {
  const std::string s = "stt.sortformer.";
  w.set_i32(s + "max_speakers", 4);
  w.set_i32(s + "frame_hop", 1280);
  w.set_i32(s + "encoder.n_layers", 1);
  w.set_i32(s + "encoder.d_model", 8);
  w.set_i32(s + "encoder.n_heads", 2);
  w.set_i32(s + "encoder.d_ff", 16);
  w.set_i32(s + "encoder.conv_kernel", 3);
  w.set_i32(s + "encoder.subsampling_factor", 8);
  w.set_i32(s + "encoder.subsampling_channels", 4);
  w.set_i32(s + "encoder.feat_in", 16);
  w.set_i32(s + "encoder.pos_emb_max_len", 5000);
  w.set_str(s + "encoder.conv_norm_type", "batch_norm");
  w.set_i32(s + "transformer.n_layers", 1);
  w.set_i32(s + "transformer.d_model", 8);
  w.set_i32(s + "transformer.n_heads", 2);
  w.set_i32(s + "transformer.d_ff", 16);
  w.set_str(s + "transformer.activation", "relu");
  w.set_i32(s + "stream.chunk_len", 188);
  w.set_i32(s + "stream.spkcache_len", 188);
  w.set_i32(s + "stream.fifo_len", 188);
  w.set_i32(s + "stream.spkcache_update_period", 188);
  w.set_bool("stt.parakeet.diarizer.embedded", true);

  const std::string p = "sortformer.";
  // A replacement brings its own shape as well as its values, so a case can also write a tensor of
  // the wrong size. Names in `over` that are not requested below have no effect.
  auto put = [&](const std::string &name, std::vector<int64_t> ne, float v) {
    auto it = over.find(name);
    if (it != over.end()) {
      w.add_f32(p + name, it->second.ne, it->second.v);
    } else {
      w.add_f32(p + name, ne, parlivo::test::shaped(ne, v).v);
    }
  };
  auto zero = [&](const std::string &name, std::vector<int64_t> ne) { put(name, ne, 0.0f); };
  auto one = [&](const std::string &name, std::vector<int64_t> ne) { put(name, ne, 1.0f); };
  for (const char *c : {"0", "2", "5"}) {
    zero(std::string("enc.pre_encode.conv.") + c + ".weight", {3, 3, 1, 4});
    zero(std::string("enc.pre_encode.conv.") + c + ".bias", {4});
  }
  for (const char *c : {"3", "6"}) {
    zero(std::string("enc.pre_encode.conv.") + c + ".weight", {1, 1, 4, 4});
    zero(std::string("enc.pre_encode.conv.") + c + ".bias", {4});
  }
  // The input width is what subsampling leaves: 16 features / 8 = 2, times 4 channels = 8.
  zero("enc.pre_encode.out.weight", {8, 8});
  zero("enc.pre_encode.out.bias", {8});
  const std::string b = "enc.blocks.0.";
  auto norm = [&](const std::string &name) {
    one(name + ".weight", {8});
    zero(name + ".bias", {8});
  };
  auto dense = [&](const std::string &name, int64_t in, int64_t out) {
    zero(name + ".weight", {in, out});
    zero(name + ".bias", {out});
  };
  norm(b + "norm_ff1");
  dense(b + "ff1.linear1", 8, 16);
  dense(b + "ff1.linear2", 16, 8);
  norm(b + "norm_attn");
  for (const char *q : {"q", "k", "v", "out"}) dense(b + "attn.linear_" + q, 8, 8);
  zero(b + "attn.linear_pos.weight", {8, 8});
  // Width 8 split over 2 heads gives 4 values per head, hence {4, 2}.
  zero(b + "attn.pos_bias_u", {4, 2});
  zero(b + "attn.pos_bias_v", {4, 2});
  norm(b + "norm_conv");
  // The first pointwise layer gives 16 channels and the depthwise one takes 8, because the gate
  // between them halves the count.
  zero(b + "conv.pointwise1.weight", {1, 8, 16});
  zero(b + "conv.pointwise1.bias", {16});
  zero(b + "conv.depthwise.weight", {3, 1, 8});
  zero(b + "conv.depthwise.bias", {8});
  zero(b + "conv.pointwise2.weight", {1, 8, 8});
  zero(b + "conv.pointwise2.bias", {8});
  norm(b + "conv.bn");
  zero(b + "conv.bn.running_mean", {8});
  // Batch norm divides by the root of this variance, so it is one where the running mean is zero.
  one(b + "conv.bn.running_var", {8});
  norm(b + "norm_ff2");
  dense(b + "ff2.linear1", 8, 16);
  dense(b + "ff2.linear2", 16, 8);
  norm(b + "norm_out");
  dense("diar.encoder_proj", 8, 8);
  const std::string t = "tf.blocks.0.";
  norm(t + "norm_1");
  for (const char *q : {"q", "k", "v", "out"}) dense(t + "attn." + q, 8, 8);
  norm(t + "norm_2");
  dense(t + "ff.in", 8, 16);
  dense(t + "ff.out", 16, 8);
  dense("diar.fc1", 8, 8);
  zero("diar.single_spk_head.weight", {8, 4});
  // `put` fills a tensor with a single value and cannot write four different logits, so the
  // replacement has to be looked up here first. Without one, `logits` must hold exactly four
  // values to fit the shape {4}.
  if (over.count("diar.single_spk_head.bias")) {
    zero("diar.single_spk_head.bias", {4});
  } else {
    w.add_f32(p + "diar.single_spk_head.bias", {4}, logits);
  }
  dense("diar.spk_head", 16, 4);
}

}  // namespace parakeet_indep
