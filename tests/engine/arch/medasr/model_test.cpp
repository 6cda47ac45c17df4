// Loading medasr model files: what the load fills (the folded batch norms, the
// front-end, the longest audio), every file it refuses with status 4 and a message,
// and loads on two threads at once.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "ggml-backend.h"
#include "medasr_helper.h"
#include "support/log_capture.h"

namespace parlivo::test {
namespace {

using tools::FileDesc;
using tools::MedAsrDesc;
using Model = sonaro::medasr::MedAsrModel;

std::vector<float> values_of(const ggml_tensor *t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

TEST(MedAsrLoad, FillsTheModelAndFoldsEveryBatchNorm) {
  TempDir dir;
  ModelPtr m;
  ASSERT_EQ(load_medasr(dir, tools::build_medasr(MedAsrDesc{}), m), SONARO_OK);
  EXPECT_STREQ(sonaro_model_variant(m.get()), "medasr");
  sonaro_capabilities caps;
  sonaro_capabilities_default(&caps);
  ASSERT_EQ(sonaro_model_get_capabilities(m.get(), &caps), SONARO_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.max_audio_ms, 200000);  // 40 ms x 5000 positions
  EXPECT_EQ(caps.timestamps, SONARO_TIMESTAMPS_TOKEN);
  EXPECT_TRUE(sonaro_model_supports(m.get(), 3));
  const Model &mm = medasr_model(m);
  ASSERT_TRUE(mm.frontend.has_value());
  ASSERT_EQ(mm.tensors.layers.size(), 2u);
  for (const auto &l : mm.tensors.layers) {
    const std::vector<float> g = values_of(l.bn_weight), b = values_of(l.bn_bias), mu = values_of(l.bn_mean),
                             var = values_of(l.bn_var), scale = values_of(l.bn_scale), shift = values_of(l.bn_shift);
    ASSERT_EQ(scale.size(), 16u);
    for (size_t j = 0; j < scale.size(); ++j) {
      EXPECT_NEAR(scale[j], g[j] / std::sqrt(var[j] + 1e-5f), 1e-6);
      EXPECT_NEAR(shift[j], b[j] - scale[j] * mu[j], 1e-6);
    }
  }
  // The file's filterbank holds each bin's mel weights; the front-end a row per mel.
  const auto &fb = mm.frontend->filterbank();
  const int bins = 257;
  ASSERT_EQ(fb.size(), 8u * bins);
  EXPECT_EQ(fb[0 * bins + 1], 1.0f);
  EXPECT_EQ(fb[1 * bins + 1], 0.0f);
  EXPECT_EQ(fb[7 * bins + 256], 1.0f);
}

TEST(MedAsrLoad, FramesAndTheLongestAudio) {
  sonaro::medasr::MedAsrHParams hp;
  hp.sub_kernel = 3;
  hp.sub_stride = 2;
  hp.sub_n_layers = 2;
  hp.hop_length = 160;
  hp.sample_rate = 16000;
  hp.max_pos_emb = 5000;
  EXPECT_EQ(sonaro::medasr::encoder_frames(hp, 7), 1);
  EXPECT_EQ(sonaro::medasr::encoder_frames(hp, 6), 0);
  EXPECT_EQ(sonaro::medasr::encoder_frames(hp, 2), 0);
  EXPECT_EQ(sonaro::medasr::frame_ms(hp), 40);
  EXPECT_EQ(sonaro::medasr::max_audio_ms(hp), 200000);
  hp.max_pos_emb = 0;
  EXPECT_EQ(sonaro::medasr::max_audio_ms(hp), 0);
}

struct Refused {
  const char *name;
  std::function<void(FileDesc &)> file;
  const char *message;
};

TEST(MedAsrLoad, RefusesBadFilesWithStatus4AndAMessage) {
  const std::string e = "stt.medasr.encoder.";
  auto key = [](const std::string &k, tools::KeyValue v) { return [k, v](FileDesc &f) { f.set(k, v); }; };
  const Refused cases[] = {
      {"no heads", key(e + "n_heads", 0u), "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
      {"three subsampling layers", key(e + "sub_n_layers", 3u),
       "medasr: unsupported subsampling shape (n_layers=3, stride=2) — only 2 stride-2 convs implemented"},
      {"stride 4", key(e + "sub_stride", 4u), "medasr: unsupported subsampling shape (n_layers=2, stride=4)"},
      {"rope type with a space", key(e + "rope_type", std::string("default ")),
       "medasr: unsupported rope_type=default  (expected default)"},
      {"rope type", key(e + "rope_type", std::string("yarn")), "medasr: unsupported rope_type=yarn (expected default)"},
      {"required key", [](FileDesc &f) { f.erase_key("stt.frontend.mel_norm"); },
       "medasr: required KV \"stt.frontend.mel_norm\" missing or wrong type"},
      {"float key as an integer", key(e + "rope_theta", 10000u), "medasr: required KV \"stt.medasr.encoder.rope_theta\""},
      {"blank outside the vocabulary", key("stt.medasr.ctc.blank_id", 12u),
       "medasr: ctc.blank_id 12 outside the vocabulary of 12"},
      {"one class", key("stt.medasr.ctc.vocab_size", 1u), "medasr: ctc.vocab_size (1) must be at least 2"},
      {"no width", key(e + "intermediate", 0u), "medasr: encoder sizes must be positive"},
      {"mels unlike the first dense layer", key(e + "num_mel_bins", 4u),
       "medasr: encoder.num_mel_bins (4) != stt.frontend.num_mels (8)"},
      {"window past the transform", key("stt.frontend.win_length", 513u), "1 <= win_length <= n_fft"},
      {"no hop", key("stt.frontend.hop_length", 0u), "hop_length >= 1"},
      {"no transform", key("stt.frontend.n_fft", 0u), "1 <= win_length <= n_fft"},
      {"no mels", key("stt.frontend.num_mels", 0u), "num_mels >= 1"},
      {"frame time", key("stt.frontend.hop_length", 320u), "medasr: encoder frame time is 80 ms, not 40 ms"},
      {"classes beyond the tokenizer", key("stt.medasr.ctc.vocab_size", 13u),
       "medasr: tokenizer has 12 pieces but the CTC head has 13 classes"},
      {"missing running variance", [](FileDesc &f) { f.erase_tensor("enc.blocks.1.conv_bn.running_var"); },
       "enc.blocks.1.conv_bn.running_var"},
      {"negative running variance",
       [](FileDesc &f) { f.tensor("enc.blocks.0.conv_bn.running_var")->fill = tools::constant(-1.0f); },
       "running variance"},
      {"window absent", [](FileDesc &f) { f.erase_tensor("frontend.window"); }, "frontend.window"},
      {"bf16 depthwise kernel",
       [](FileDesc &f) { f.tensor("enc.blocks.0.conv_depthwise.weight")->type = GGML_TYPE_BF16; },
       "enc.blocks.0.conv_depthwise.weight"},
  };
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.name);
    FileDesc f = tools::build_medasr(MedAsrDesc{});
    c.file(f);
    TempDir dir;
    ModelPtr m;
    LogCapture log;
    EXPECT_EQ(load_medasr(dir, f, m), SONARO_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(MedAsrLoad, TwoLoadsAtOnceEachFoldTheirOwnNorms) {
  TempDir dir;
  MedAsrDesc a, b;
  b.seed = 9;
  b.layers = 3;
  tools::build_medasr(a).write(dir / "a.gguf");
  tools::build_medasr(b).write(dir / "b.gguf");
  for (int round = 0; round < 3; ++round) {
    ModelPtr ma, mb;
    sonaro_status sa = SONARO_ERR_BACKEND, sb = SONARO_ERR_BACKEND;
    std::thread ta([&] { sa = load_model_file(dir / "a.gguf", ma); });
    std::thread tb([&] { sb = load_model_file(dir / "b.gguf", mb); });
    ta.join();
    tb.join();
    ASSERT_EQ(sa, SONARO_OK);
    ASSERT_EQ(sb, SONARO_OK);
    EXPECT_EQ(medasr_model(ma).tensors.layers.size(), 2u);
    EXPECT_EQ(medasr_model(mb).tensors.layers.size(), 3u);
    for (const ModelPtr *m : {&ma, &mb})
      for (const auto &l : medasr_model(*m).tensors.layers) {
        const std::vector<float> g = values_of(l.bn_weight), var = values_of(l.bn_var), scale = values_of(l.bn_scale);
        for (size_t j = 0; j < scale.size(); ++j) EXPECT_NEAR(scale[j], g[j] / std::sqrt(var[j] + 1e-5f), 1e-6);
      }
  }
}

TEST(MedAsrLoad, TheFuzzCorpusSeedLoads) {
  ModelPtr m;
  EXPECT_EQ(load_model_file(std::filesystem::path(PARLIVO_SOURCE_DIR) / "tests/fuzz/corpus/model_load/medasr.gguf", m),
            SONARO_OK);
}

}  // namespace
}  // namespace parlivo::test
