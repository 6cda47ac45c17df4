// Loading gigaam model files: what the load fills (hyperparameters, host copies of the
// head, the front-end's tables) and every file it refuses with status 4 and a message.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "gigaam_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;
using tools::GigaamDesc;
using Model = sonaro::gigaam::GigaamModel;

// The same small description is built once per head, so the sizes checked below can be worked out
// by hand: 16 model dimensions, 8 mel bands, 2 encoder layers and 13 classes. Weights go in
// quantised or as half floats and must come out of the load as plain float vectors of full element
// count.
TEST(GigaamLoad, FillsTheModelForBothHeads) {
  for (const char *head : {"ctc", "rnnt"}) {
    SCOPED_TRACE(head);
    GigaamDesc d;
    d.head = head;
    d.matrix_type = GGML_TYPE_Q8_0;  // widened to floats in the host copies
    d.conv_type = GGML_TYPE_F16;
    d.joint_hidden = 32;  // whole Q8_0 blocks
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(load_gigaam(dir, tools::build_gigaam(d), m), SONARO_OK);
    // The variant name comes from the description and not from the head, so the CTC file reports
    // the rnnt name too.
    EXPECT_STREQ(sonaro_model_variant(m.get()), "gigaam-v3-e2e-rnnt");
    sonaro_capabilities caps;
    sonaro_capabilities_default(&caps);
    ASSERT_EQ(sonaro_model_get_capabilities(m.get(), &caps), SONARO_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(caps.timestamps, SONARO_TIMESTAMPS_TOKEN);
    EXPECT_TRUE(sonaro_model_supports(m.get(), 2));
    EXPECT_TRUE(sonaro_model_supports(m.get(), 3));
    const Model &gm = gigaam_model(m);
    const auto &hp = gm.hparams;
    const auto &h = gm.host;
    EXPECT_FALSE(hp.center);
    // A real transform of 400 points has 400 / 2 + 1 = 201 bins, and the filterbank holds one
    // weight per bin for each of the 8 mel bands, 1608 in all.
    EXPECT_EQ(gm.frontend.n_bins, 201);
    EXPECT_EQ(gm.frontend.window.size(), 400u);
    EXPECT_EQ(gm.frontend.filterbank.size(), 201u * 8);
    EXPECT_EQ(gm.tensors.layers.size(), 2u);
    // The host copies of the other head must stay empty, and its tensor pointers null, so code
    // that picks the wrong branch cannot find plausible data. The CTC weight is d_model by
    // classes, 16 x 13 = 208 floats.
    if (hp.head_kind == sonaro::gigaam::kHeadCtc) {
      EXPECT_EQ(hp.head_n_classes, 13);
      EXPECT_EQ(h.ctc_w.size(), 16u * 13);
      EXPECT_EQ(h.ctc_b.size(), 13u);
      EXPECT_TRUE(h.embed.empty());
      EXPECT_EQ(gm.tensors.embed, nullptr);
    } else {
      EXPECT_EQ(hp.joint_n_classes, 13);
      EXPECT_EQ(h.embed.size(), 8u * 13);
      ASSERT_EQ(h.lstm.size(), 1u);
      // An LSTM keeps the weights of its four gates together: 4 x 8 hidden units give 32 rows,
      // each over the 8 embedding inputs.
      EXPECT_EQ(h.lstm[0].wx.size(), 32u * 8);
      EXPECT_EQ(h.joint_out_w.size(), 13u * 32);
      EXPECT_EQ(gm.tensors.joint_out_w->type, GGML_TYPE_Q8_0);
      // The widened copy holds the quantised values, not zeros.
      float sum = 0;
      // Absolute values are summed so that weights of opposite sign cannot cancel out and make a
      // filled copy look empty.
      for (float v : h.joint_out_w) sum += std::fabs(v);
      EXPECT_GT(sum, 0.1f);
      EXPECT_TRUE(h.ctc_w.empty());
    }
  }
}

TEST(GigaamLoad, VariantAndOptionalCentre) {
  GigaamDesc d;
  d.variant = "gigaam-v3-ctc";
  FileDesc f = tools::build_gigaam(d);
  // The key is set on the built file, after the description has been turned into keys and tensors.
  // Together with the test above this covers both values of the flag.
  f.set("stt.frontend.center", true);
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_gigaam(dir, f, m), SONARO_OK);
  EXPECT_STREQ(sonaro_model_variant(m.get()), "gigaam-v3-ctc");
  EXPECT_TRUE(gigaam_model(m).hparams.center);
}

// One broken file. desc changes the description before the file is built, so keys and tensor
// shapes stay consistent with each other; file edits the finished keys and tensors, so one of them
// can contradict the rest. Either may be null. A null message means that just the status and the
// empty model pointer are checked.
struct Refused {
  const char *name;
  std::function<void(GigaamDesc &)> desc;
  std::function<void(FileDesc &)> file;
  const char *message;
};

TEST(GigaamLoad, RefusesBadFilesWithStatus4AndAMessage) {
  const std::string e = "stt.gigaam.encoder.";
  // The C++ type of the value becomes the stored type of the key, which is why the table writes 0u
  // and std::string(...) in full. The signed d_ff case rests on this: 32 would be a fine width,
  // but as an int32_t it does not count as the required key.
  auto key = [](const std::string &k, tools::KeyValue v) { return [k, v](FileDesc &f) { f.set(k, v); }; };
  auto rnnt = [](GigaamDesc &d) { d.head = "rnnt"; };
  // Each entry breaks one rule and expects the message of that rule. The frame time cases, for
  // example, start from a hop of 160 samples at 16000 Hz, 10 ms, times a subsampling of 4, which
  // is 40 ms. A hop of 80 gives 20 ms, and a rate of 8000 gives 80 ms, so both are refused.
  const Refused cases[] = {
      {"head kind in capitals", nullptr, key("stt.gigaam.head_kind", std::string("RNNT")),
       "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
      {"no heads", nullptr, key(e + "n_heads", 0u), "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
      {"heads not dividing", nullptr, key(e + "n_heads", 3u), "gigaam: invariant d_model % n_heads != 0"},
      {"attention", nullptr, key(e + "self_attention_model", std::string("rel_pos")),
       "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
      {"convolution norm", nullptr, key(e + "conv_norm_type", std::string("batch_norm")),
       "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
      {"head width", nullptr, key("stt.gigaam.head.feat_in", 8u), "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"},
      {"predictor vocabulary", rnnt, key("stt.gigaam.predictor.vocab", 12u),
       "gigaam: pred_vocab (12) != joint_n_classes (13)"},
      {"centre of the wrong type", nullptr, key("stt.frontend.center", std::string("no")),
       "gigaam: optional KV \"stt.frontend.center\" has wrong type"},
      {"required key", nullptr, [](FileDesc &f) { f.erase_key("stt.frontend.mel_norm"); },
       "gigaam: required KV \"stt.frontend.mel_norm\" missing or wrong type"},
      {"signed integer key", nullptr, key(e + "d_ff", int32_t{32}), "gigaam: required KV \"stt.gigaam.encoder.d_ff\""},
      {"even convolution kernel", [](GigaamDesc &d) { d.conv_kernel = 4; }, nullptr,
       "gigaam: conv_kernel (4) and subs_kernel_size (3) must be odd"},
      {"even subsampling kernel", [](GigaamDesc &d) { d.subs_kernel = 2; }, nullptr,
       "gigaam: conv_kernel (3) and subs_kernel_size (2) must be odd"},
      {"no feed-forward width", nullptr, key(e + "d_ff", 0u), "gigaam: encoder sizes must be positive"},
      {"one class", nullptr, key("stt.gigaam.head.num_classes", 1u), "gigaam: ctc head.num_classes (1) must be at least 2"},
      {"one joint class", rnnt,
       [](FileDesc &f) {
         // Both keys drop to 1 together. With the class count alone changed, the vocabulary of 13
         // would no longer match it, and the file could be refused for that mismatch instead of
         // for having too few classes.
         f.set("stt.gigaam.joint.num_classes", 1u);
         f.set("stt.gigaam.predictor.vocab", 1u);
       },
       "gigaam: joint.num_classes (1) must be at least 2"},
      {"deep predictor", [](GigaamDesc &d) { d.head = "rnnt", d.pred_layers = 2; }, nullptr,
       "gigaam: predictor.n_layers=2 is not supported (only 1)"},
      {"no predictor width", rnnt, key("stt.gigaam.predictor.hidden", 0u),
       "gigaam: predictor.hidden (0) and joint.hidden (8) must be positive"},
      {"window past the transform", nullptr, key("stt.frontend.win_length", 401u), "1 <= win_length <= n_fft"},
      {"no hop", nullptr, key("stt.frontend.hop_length", 0u), "hop_length >= 1"},
      {"no transform", nullptr, key("stt.frontend.n_fft", 0u), "1 <= win_length <= n_fft"},
      {"no mels", nullptr, key("stt.frontend.num_mels", 0u), "num_mels >= 1"},
      {"mels unlike the first convolution", nullptr, key("stt.frontend.num_mels", 4u),
       "gigaam: stt.frontend.num_mels (4) != encoder.feat_in (8)"},
      {"frame time", nullptr, key("stt.frontend.hop_length", 80u), "gigaam: encoder frame time is not 40 ms"},
      {"sample rate", nullptr, key("stt.frontend.sample_rate", 8000u), "gigaam: encoder frame time is not 40 ms"},
      {"tokenizer short of the classes", nullptr, key("stt.gigaam.head.num_classes", 14u), nullptr},
      {"missing block tensor", nullptr, [](FileDesc &f) { f.erase_tensor("enc.blocks.1.attn.linear_k.bias"); },
       "enc.blocks.1.attn.linear_k.bias"},
      {"bf16 depthwise kernel", nullptr,
       [](FileDesc &f) { f.tensor("enc.blocks.0.conv.depthwise.weight")->type = GGML_TYPE_BF16; },
       "enc.blocks.0.conv.depthwise.weight"},
      {"RNN-T file without a joint", rnnt, [](FileDesc &f) { f.erase_tensor("joint.out.bias"); }, "joint.out.bias"},
      {"filterbank of the wrong shape", nullptr,
       [](FileDesc &f) { f.tensor("frontend.mel_filterbank")->shape = {200, 8}; }, "frontend.mel_filterbank"},
  };
  // The order matters: description edits, build, file edits, load. A fresh description, directory
  // and log capture for each case keep one case's edits and messages out of the next.
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.name);
    GigaamDesc d;
    if (c.desc) c.desc(d);
    FileDesc f = tools::build_gigaam(d);
    if (c.file) c.file(f);
    TempDir dir;
    ModelPtr m;
    LogCapture log;
    EXPECT_EQ(load_gigaam(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    // The search is for a substring, so table entries may hold just the telling part of a message,
    // such as a tensor name.
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
  }
}

// The first checks prove that the files really lack the other head's parts; without them a builder
// that wrote everything would let the loads pass and show nothing.
TEST(GigaamLoad, HeadsNeedOnlyTheirOwnKeysAndTensors) {
  GigaamDesc d;
  FileDesc ctc = tools::build_gigaam(d);
  EXPECT_EQ(ctc.key("stt.gigaam.predictor.hidden"), nullptr);
  EXPECT_EQ(ctc.tensor("joint.out.weight"), nullptr);
  // The description is reused with just the head changed, so the two files differ in nothing but
  // what the head brings with it.
  d.head = "rnnt";
  FileDesc rnnt = tools::build_gigaam(d);
  EXPECT_EQ(rnnt.tensor("head.ctc.weight"), nullptr);
  for (const FileDesc *f : {&ctc, &rnnt}) {
    TempDir dir;
    ModelPtr m;
    EXPECT_EQ(load_gigaam(dir, *f, m), SONARO_OK);
  }
}

TEST(GigaamSession, ReleaseScratchFreesOnlyVectorsOverFourMiB) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_gigaam(dir, tools::build_gigaam(GigaamDesc{}), m), SONARO_OK);
  SessionPtr s = open_session(m.get());
  ASSERT_NE(s, nullptr);
  auto &gs = gigaam_session(s);
  // 4 MiB of 4-byte floats is 1,048,576 elements. The three vectors sit one element above the
  // limit, exactly on it, and far below it, which pins the comparison as strictly greater.
  const size_t limit = (4u << 20) / sizeof(float);
  gs.mel.resize(limit + 1);
  gs.window_mel.resize(limit);
  gs.enc_out.resize(16);
  gs.release_scratch();
  // Capacity is checked and not size, because clear() would set the size to 0 and still hold the
  // memory.
  EXPECT_EQ(gs.mel.capacity(), 0u);
  EXPECT_GE(gs.window_mel.capacity(), limit);
  EXPECT_GE(gs.enc_out.capacity(), 16u);
  EXPECT_EQ(gs.last_graph, nullptr);
  // A session of another architecture's model is refused.
  EXPECT_EQ(sonaro::gigaam::init_context(nullptr, nullptr, nullptr), SONARO_ERR_INVALID_ARGUMENT);
}

// The seed is read from the source tree, so this test needs that tree at run time. Mutated inputs
// get deep into the loader when they start from a file that loads; a seed left behind by a change
// of the format would fail here first.
TEST(GigaamLoad, TheFuzzCorpusSeedLoads) {
  ModelPtr m;
  EXPECT_EQ(load_model_file(std::filesystem::path(PARLIVO_SOURCE_DIR) / "tests/fuzz/corpus/model_load/gigaam.gguf", m),
            SONARO_OK);
}

}  // namespace
}  // namespace parlivo::test
