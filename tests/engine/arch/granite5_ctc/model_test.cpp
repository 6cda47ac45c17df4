// Loading granite_speech5_ctc model files: what the load fills, the shapes it accepts,
// and every file it refuses with status 4 and a message.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/granite5_ctc/model.h"
#include "ggml-backend.h"
#include "granite5_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;
using tools::Granite5Desc;
using Model = sonaro::granite5_ctc::Granite5CtcModel;

// Downcasts the opaque handle without a check, so it only fits models that came from a successful
// granite5 load; a null or foreign handle would be undefined behaviour. The reference borrows from
// the ModelPtr and must not outlive it.
const Model &model_of(const ModelPtr &m) { return *static_cast<const Model *>(m.get()); }

// Loads the default description and checks three layers of the result in turn: the public C API,
// the parsed hyperparameters, and the batch norm tensors, whose folded values are recomputed here
// from the raw ones.
TEST(Granite5Load, FillsTheModelAndFoldsEveryBatchNorm) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_granite5(dir, tools::build_granite5(Granite5Desc{}), m), SONARO_OK);
  EXPECT_STREQ(sonaro_model_variant(m.get()), "granite-speech-5.0-470m-turboctc");
  sonaro_capabilities caps;
  sonaro_capabilities_default(&caps);
  ASSERT_EQ(sonaro_model_get_capabilities(m.get(), &caps), SONARO_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_FALSE(caps.translate);
  EXPECT_EQ(caps.max_audio_ms, 0);
  EXPECT_TRUE(sonaro_model_supports(m.get(), 3));
  const Model &gm = model_of(m);
  // The default file names no variant, so the hyperparameter stays empty while the public call
  // above still reports a name. The "named variant" case below covers the other branch.
  EXPECT_TRUE(gm.hparams.variant.empty());
  // 32 is 8 mel bands x 2 for the deltas x 2 stacked frames; without deltas the same product gives
  // 16.
  EXPECT_EQ(gm.hparams.input_dim, 32);
  EXPECT_TRUE(gm.hparams.deltas);
  // Fatal on purpose: with an empty block list the loop below would check nothing and still pass.
  ASSERT_EQ(gm.weights.blocks.size(), 2u);
  ASSERT_TRUE(gm.frontend.has_value());
  // scale = weight / sqrt(var + 1e-5), shift = bias - mean * scale.
  for (const auto &b : gm.weights.blocks) {
    const int64_t n = ggml_nelements(b.bn_scale);
    // This length sizes the host buffers and the byte count of each of the six reads, so a wrong
    // value has to stop the test before any copy.
    ASSERT_EQ(n, 32);
    std::vector<float> g(n), beta(n), mean(n), var(n), scale(n), shift(n);
    // The tensors live in a backend buffer, so they are copied to host memory rather than read
    // through their data pointer. The count is in bytes, n * 4, which holds for F32 tensors.
    ggml_backend_tensor_get(b.bn_w, g.data(), 0, n * 4);
    ggml_backend_tensor_get(b.bn_b, beta.data(), 0, n * 4);
    ggml_backend_tensor_get(b.bn_running_mean, mean.data(), 0, n * 4);
    ggml_backend_tensor_get(b.bn_running_var, var.data(), 0, n * 4);
    ggml_backend_tensor_get(b.bn_scale, scale.data(), 0, n * 4);
    ggml_backend_tensor_get(b.bn_shift, shift.data(), 0, n * 4);
    for (int64_t j = 0; j < n; ++j) {
      EXPECT_NEAR(scale[j], g[j] / std::sqrt(var[j] + 1e-5f), 1e-6);
      // Uses the loaded scale, so the pair is tested as it will be applied: x * scale + shift
      // equals (x - mean) / sqrt(var + 1e-5) * weight + bias. With weight 2, var 4, mean 3 and
      // bias 1, scale is about 1 and shift about -2.
      EXPECT_NEAR(shift[j], beta[j] - mean[j] * scale[j], 1e-6);
    }
  }
}

// One row of the accepting table. The description is edited before the file is built, so keys and
// tensors change together; the file hook edits the finished result. Either hook may be null, but
// check is called unconditionally and must be set.
struct Accepted {
  const char *name;
  std::function<void(Granite5Desc &)> desc;
  std::function<void(FileDesc &)> file;
  std::function<void(const Model &)> check;
};

TEST(Granite5Load, AcceptsTheShapesTheGraphHandles) {
  // Several rows sit on a limit. With two blocks, self-conditioning layer 2 is still valid, and 0
  // turns it off. A context of 7 needs relative positions up to 6, just what max_pos_emb 6 offers.
  // The subsampling row writes {2, 0} and expects {0, 2}, so the loader orders the list.
  const Accepted cases[] = {
      {"no subsampling key", [](Granite5Desc &d) { d.subsample_layers = {}; }, nullptr,
       [](const Model &m) { EXPECT_TRUE(m.hparams.subsample_layers.empty()); }},
      {"subsampling list sorted", [](Granite5Desc &d) { d.layers = 3, d.subsample_layers = {2, 0}; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.hparams.subsample_layers, (std::vector<int32_t>{0, 2})); }},
      {"self-conditioning off", [](Granite5Desc &d) { d.self_cond_layer = 0; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.hparams.self_cond_layer, 0); }},
      {"self-conditioning after the last block", [](Granite5Desc &d) { d.self_cond_layer = 2; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.hparams.self_cond_layer, 2); }},
      {"no blocks", [](Granite5Desc &d) { d.layers = 0, d.subsample_layers = {}, d.self_cond_layer = 0; }, nullptr,
       [](const Model &m) {
         EXPECT_TRUE(m.weights.blocks.empty());
         // With no blocks there is no batch norm to fold, so the context for the folded tensors is
         // never created.
         EXPECT_EQ(m.bn_ctx, nullptr);
       }},
      {"no deltas", [](Granite5Desc &d) { d.deltas = false; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.hparams.input_dim, 16); }},
      {"deltas by default", nullptr, [](FileDesc &f) { f.erase_key("stt.frontend.deltas"); },
       [](const Model &m) { EXPECT_TRUE(m.hparams.deltas); }},
      {"the widest context the position table serves", [](Granite5Desc &d) { d.context = 7, d.max_pos_emb = 6; },
       nullptr, [](const Model &m) { EXPECT_EQ(m.hparams.context_size, 7); }},
      {"named variant", [](Granite5Desc &d) { d.variant = "granite-small"; }, nullptr,
       [](const Model &m) {
         EXPECT_EQ(m.variant, "granite-small");
         EXPECT_EQ(m.hparams.variant, "granite-small");
       }},
      {"F16 weights and depthwise kernel", [](Granite5Desc &d) { d.matrix_type = d.conv_type = GGML_TYPE_F16; }, nullptr,
       [](const Model &m) { EXPECT_EQ(m.weights.blocks[0].depthwise_w->type, GGML_TYPE_F16); }},
  };
  for (const Accepted &c : cases) {
    SCOPED_TRACE(c.name);
    Granite5Desc d;
    // A null entry becomes an empty std::function, and calling one throws, hence the test before
    // each hook.
    if (c.desc) c.desc(d);
    FileDesc f = tools::build_granite5(d);
    if (c.file) c.file(f);
    TempDir dir;
    ModelPtr m;
    // Fatal because check dereferences the model; the first refused row therefore ends the test
    // and later rows do not run.
    ASSERT_EQ(load_granite5(dir, f, m), SONARO_OK);
    c.check(model_of(m));
  }
}

// One row of the refusing table, with the same two hooks as Accepted. The message is matched as a
// substring of the captured log, so a row may give a full sentence, a tensor name or just the
// prefix.
struct Refused {
  const char *name;
  std::function<void(Granite5Desc &)> desc;
  std::function<void(FileDesc &)> file;
  const char *message;  // null: no particular message
};

TEST(Granite5Load, RefusesBadFilesWithStatus4AndAMessage) {
  const std::string e = "stt.granite5_ctc.encoder.";
  // Builds a hook that overwrites one key after the file is built, leaving the other keys and the
  // tensors as they were. That creates the contradictions: deltas set to false gives 8 x 1 x 2 =
  // 16 features while input_dim still says 32. Both values are captured by copy because the hook
  // outlives this call.
  auto key = [](const std::string &k, tools::KeyValue v) { return [k, v](FileDesc &f) { f.set(k, v); }; };
  // Limits are probed from just outside: with two blocks, self-conditioning 3 exceeds the
  // inclusive range [0, 2], while subsampling entry 2 already falls outside the half-open [0, 2).
  // Context 8 needs position 7 where the table ends at 6, and blank 12 is one past the last of 12
  // classes.
  const Refused cases[] = {
      {"normalize", nullptr, key("stt.frontend.normalize", std::string("per_feature")),
       "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {"window", nullptr, key("stt.frontend.window", std::string("hann")),
       "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")"},
      {"mel norm", nullptr, key("stt.frontend.mel_norm", std::string("slaney")),
       "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"stack factor", nullptr, key("stt.frontend.stack_factor", 3u),
       "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
      {"delta window", nullptr, key("stt.frontend.delta_win_length", 5u),
       "granite5_ctc: unsupported frontend delta_win_length 5"},
      {"input width", nullptr, key("stt.frontend.deltas", false),
       "granite5_ctc: frontend produces 16 features (8 mel x 1 delta x 2 stack) but encoder.input_dim is 32"},
      {"even kernel", nullptr, key(e + "conv_kernel_size", 4u),
       "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
      {"no context", nullptr, key(e + "context_size", 0u), "granite5_ctc: context_size must be positive, got 0"},
      {"self-conditioning past the blocks", nullptr, key(e + "self_cond_layer", 3u),
       "granite5_ctc: self_cond_layer 3 out of range [0, 2]"},
      {"subsampling entry", nullptr, key(e + "subsample_layers", std::vector<int32_t>{0, 2}),
       "granite5_ctc: subsample_layers entry 2 out of range [0, 2)"},
      {"subsampling list type", nullptr, key(e + "subsample_layers", std::vector<std::string>{"0"}),
       "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
      {"hidden width", nullptr, key(e + "hidden", 0u), "granite5_ctc: encoder.hidden must be at least 1, got 0"},
      {"heads", nullptr, key(e + "n_heads", 0u), "granite5_ctc: encoder.n_heads must be at least 1, got 0"},
      {"head width", nullptr, key(e + "head_dim", 0u), "granite5_ctc: encoder.head_dim must be at least 1, got 0"},
      {"intermediate width", nullptr, key(e + "intermediate", 0u),
       "granite5_ctc: encoder.intermediate must be at least 1, got 0"},
      {"expansion", nullptr, key(e + "conv_expansion", 0u),
       "granite5_ctc: encoder.conv_expansion must be at least 1, got 0"},
      {"classes", nullptr, key(e + "output_dim", 0u), "granite5_ctc: encoder.output_dim must be at least 1, got 0"},
      {"context beyond the position table", [](Granite5Desc &d) { d.context = 8, d.max_pos_emb = 6; }, nullptr,
       "granite5_ctc: context_size 8 needs relative positions beyond max_pos_emb 6 (at most 7)"},
      {"blank outside the classes", nullptr, key("stt.granite5_ctc.blank_id", 12u),
       "granite5_ctc: blank_id 12 is outside the 12 output classes"},
      {"sample rate", nullptr, key("stt.frontend.sample_rate", 8000u),
       "granite5_ctc: frontend sample_rate 8000 is not supported (only 16000)"},
      {"no hop", nullptr, key("stt.frontend.hop_length", 0u), "granite5_ctc: "},
      {"window longer than the frame", nullptr, key("stt.frontend.win_length", 600u), "granite5_ctc: "},
      {"no FFT", nullptr, key("stt.frontend.n_fft", 0u), "granite5_ctc: "},
      {"dither is required", nullptr, [](FileDesc &f) { f.erase_key("stt.frontend.dither"); },
       "granite5_ctc: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"floor is required", nullptr, [](FileDesc &f) { f.erase_key("stt.frontend.logmel_floor_db"); },
       "granite5_ctc: required KV \"stt.frontend.logmel_floor_db\" missing or wrong type"},
      {"window table absent", nullptr, [](FileDesc &f) { f.erase_tensor("frontend.window"); }, nullptr},
      {"block tensor absent", nullptr, [](FileDesc &f) { f.erase_tensor("enc.blocks.1.attn.kv.weight"); },
       "enc.blocks.1.attn.kv.weight"},
      {"depthwise kernel neither F32 nor F16", nullptr,
       [](FileDesc &f) { f.tensor("enc.blocks.0.conv.depthwise.weight")->type = GGML_TYPE_BF16; },
       "enc.blocks.0.conv.depthwise.weight"},
      {"negative running variance", nullptr,
       [](FileDesc &f) {
         // The bad value is in the second block, so the check must reach beyond the first. The
         // other channels hold a valid 1.0, which ties the refusal to channel 3; folding -0.25
         // would take the square root of a negative number.
         f.tensor("enc.blocks.1.conv.bn.running_var")->fill = [](std::vector<float> &v) {
           std::fill(v.begin(), v.end(), 1.0f);
           v[3] = -0.25f;
         };
       },
       "granite5_ctc: enc.blocks.1.conv.bn.running_var holds the running variance -0.25 at channel 3"},
  };
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.name);
    Granite5Desc d;
    if (c.desc) c.desc(d);
    FileDesc f = tools::build_granite5(d);
    if (c.file) c.file(f);
    TempDir dir;
    ModelPtr m;
    // Must exist before the load, since the refusal is logged during that call.
    LogCapture log;
    // Not fatal, unlike the accepting loop: nothing below needs a model, so one wrong row does not
    // hide the rest.
    EXPECT_EQ(load_granite5(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
  }
}

// Checks both directions: a granite5 model yields a session of the granite5 class, and the
// granite5 session constructor turns away a model of another type. The session is declared after
// the model, so it is destroyed first.
TEST(Granite5Load, SessionsBelongToTheirOwnArchitecture) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_granite5(dir, tools::build_granite5(Granite5Desc{}), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  ASSERT_NE(s, nullptr);
  EXPECT_NE(dynamic_cast<sonaro::granite5_ctc::Granite5CtcSession *>(s.get()), nullptr);
  // A plain base object, not a Granite5CtcModel, passed straight to init_context to reach its own
  // type check without going through a loaded model.
  sonaro_model other;
  sonaro_session *out = nullptr;
  sonaro_session_params p;
  sonaro_session_params_default(&p);
  EXPECT_EQ(sonaro::granite5_ctc::init_context(&other, &p, &out), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace parlivo::test
