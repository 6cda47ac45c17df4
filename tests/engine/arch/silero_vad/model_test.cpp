// silero_vad files: GGUF and the older binary format, their checks and refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/silero_vad/model.h"
#include "loader/registry.h"
#include "silero_vad/silero_vad_file.h"
#include "sonaro.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace sv = parlivo::tools::silero_vad;
using parlivo::test::ByteBuilder;
using parlivo::test::GgufWriter;
using parlivo::test::LogCapture;
using parlivo::test::TempDir;

sonaro_status load(const fs::path &path, sonaro_model **out) {
  return sonaro_model_load_file(path.string().c_str(), nullptr, out);
}

// Built once and shared by the tests, so a test that edits tensors works on its own copy. The
// order is relied on: edits address tensors by index, with the basis at 0, the head weights at 13
// and the single value without dims at 14.
const std::vector<sv::Tensor> &weights() {
  static const std::vector<sv::Tensor> w = sv::make_weights(sv::Layout{});
  return w;
}

TEST(SileroVadFile, GgufLoadsAsAVoiceActivityModel) {
  TempDir dir;
  sv::write_gguf(dir / "plain.gguf", sv::Layout{}, weights());
  sv::write_gguf(dir / "named.gguf", sv::Layout{}, weights(), {"silero-vad-test"});
  struct Case {
    const char *file;
    // A file that carries no name of its own reports the default variant.
    const char *variant;
  } cases[] = {{"plain.gguf", "silero-vad-v6.2"}, {"named.gguf", "silero-vad-test"}};
  for (const Case &c : cases) {
    sonaro_model *model = nullptr;
    ASSERT_EQ(load(dir / c.file, &model), SONARO_OK) << c.file;
    EXPECT_STREQ(sonaro_model_arch(model), "silero_vad");
    EXPECT_STREQ(sonaro_model_variant(model), c.variant);
    EXPECT_EQ(sonaro_model_roles(model), uint32_t{SONARO_ROLE_VAD});
    EXPECT_TRUE(sonaro_model_supports(model, 3));
    EXPECT_STREQ(sonaro_model_backend_name(model), "CPU");
    const auto *m = static_cast<const sonaro::silero_vad::Model *>(model);
    // The padded 640 samples give (640 - 256) / 128 + 1 = 4 analysis steps. The strides 1, 2, 2, 1
    // then take them through 4, 2 and 1 to 1, the single step the encoder must end on.
    EXPECT_EQ(m->hp.steps, (std::array<int32_t, 5>{4, 4, 2, 1, 1}));
    // 256 / 2 + 1 = 129 frequency bins, rounded up to a multiple of 8.
    EXPECT_EQ(m->hp.n_freq_pad, 136);
    // 64 context samples, 512 frame samples and 64 reflected samples.
    EXPECT_EQ(m->hp.padded_samples, 640);
    sonaro_model_free(model);
  }
}

TEST(SileroVadFile, LegacyFilesLoadInEveryVersionOrderAndType) {
  TempDir dir;
  struct Case {
    const char *what;
    // The options are the version triple, whether weights are stored in half precision, and the
    // order of the records. An empty order keeps the default one. The reversed case shows that
    // records are found by name and not by position.
    sv::LegacyOptions options;
    const char *version;
  } cases[] = {
      {"5.1.2", {{5, 1, 2}, false, {}}, "5.1.2"},
      {"6.2.0", {{6, 2, 0}, false, {}}, "6.2.0"},
      {"records reversed", {{5, 1, 2}, false, {14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}}, "5.1.2"},
      {"half precision", {{6, 2, 0}, true, {}}, "6.2.0"},
  };
  for (const Case &c : cases) {
    // Each case overwrites the same path, so the model of the case before is freed at the end of
    // the loop body.
    sv::write_legacy(dir / "m.bin", weights(), c.options);
    sonaro_model *model = nullptr;
    LogCapture log;
    ASSERT_EQ(load(dir / "m.bin", &model), SONARO_OK) << c.what << "\n" << log.dump();
    EXPECT_STREQ(sonaro_model_arch(model), "silero_vad");
    EXPECT_EQ(std::string(sonaro_model_variant(model)), std::string("silero-vad-v") + c.version);
    EXPECT_STREQ(sonaro_model_meta_get(model, "general.version"), c.version);
    EXPECT_STREQ(sonaro_model_meta_get(model, "general.architecture"), "silero_vad");
    EXPECT_EQ(sonaro_model_roles(model), uint32_t{SONARO_ROLE_VAD});
    // The one value of the record without dims.
    const auto *m = static_cast<const sonaro::silero_vad::Model *>(model);
    // Half precision loses bits, so the expected value makes the same round trip through 16 bits.
    // That allows an exact comparison for both storage types.
    const float expected = c.options.f16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(weights()[14].values[0]))
                                         : weights()[14].values[0];
    EXPECT_EQ(m->head_b, expected) << c.what;
    sonaro_model_free(model);
  }
}

// Offsets into the bytes of a default legacy file.
constexpr size_t kVersionAt = 18;
// The 18 bytes before the version are a 4-byte magic, a 4-byte length and the 10 characters of
// "silero-16k". Three version numbers and 19 layout values of 4 bytes each follow, so the first
// record starts at byte 106.
constexpr size_t kRecordsAt = 18 + 12 + 19 * 4;

std::vector<uint8_t> legacy(const sv::LegacyOptions &options = {}) { return sv::legacy_bytes(weights(), options); }

TEST(SileroVadFile, FaultyLegacyFilesAreRefused) {
  const std::vector<uint8_t> good = legacy();
  // A record opens with three 32-bit fields: the number of dims at + 0, the name length at + 4 and
  // the element type at + 8. The patches below rely on these offsets.
  const size_t first_record = kRecordsAt;  // "enc.0.conv.weight": 3 dims
  using Edit = std::function<std::vector<uint8_t>()>;
  auto patched = [&](size_t at, uint32_t v) {
    // The inner function runs only in the loop, after patched has returned, so it copies the
    // offset and value. good is taken by reference, which holds because it outlives the cases.
    return [=, &good] {
      auto b = good;
      parlivo::test::patch_u32(b, at, v);
      return b;
    };
  };
  // Keeps the first n bytes, which imitates a file whose end was lost at that point.
  auto cut = [&](size_t n) { return [=, &good] { return std::vector<uint8_t>(good.begin(), good.begin() + n); }; };
  // Writes the records in the given order; an index given twice repeats a record, and one left out
  // drops it.
  auto ordered = [](std::vector<int> order) { return [=] { return legacy({{5, 1, 2}, false, order}); }; };
  std::vector<float> nan_values = weights()[10].values;
  struct Case {
    const char *what;
    Edit bytes;
  } cases[] = {
      {"version 6.1.0", [] { return legacy({{6, 1, 0}, false, {}}); }},
      {"version 5.1.3", patched(kVersionAt + 8, 3)},
      {"a layout value off", patched(kVersionAt + 12 + 4 * 7, 65)},
      {"header only", cut(kRecordsAt)},
      {"cut inside the layout", cut(kVersionAt + 20)},
      {"cut inside a record header", cut(kRecordsAt + 10)},
      {"data running past the end", cut(good.size() - 1)},
      {"a record repeated", ordered({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 0})},
      {"a record missing", ordered({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})},
      {"a dim of 65 instead of 64", [&] {
         // Shape and values grow together, so the record is consistent in itself and only its
         // disagreement with the layout can get it refused.
         auto w = weights();
         w[3].shape = {3, 128, 65};
         w[3].values.resize(3 * 128 * 65);
         return sv::legacy_bytes(w);
       }},
      {"an unknown name", [&] {
         auto b = good;
         // The + 1 skips the leading underscore. Turning "m" into "M" keeps the name length, so
         // the record still parses and only the lookup of the name fails.
         b[parlivo::test::find(b, "_model.encoder.0.reparam_conv.weight") + 1] = 'M';
         return b;
       }},
      {"n_dims 4", patched(first_record, 4)},
      {"a name length of 0", patched(first_record + 4, 0)},
      {"a name length of 129", patched(first_record + 4, 129)},
      {"element type 2", patched(first_record + 8, 2)},
      {"n_dims 2 for a 3-D record", patched(first_record, 2)},
      {"a NaN in a weight", [&] {
         auto w = weights();
         // A single bad value deep inside a tensor must be enough, so the check has to look at the
         // values and not just at the shapes.
         w[10].values[17] = std::numeric_limits<float>::quiet_NaN();
         return sv::legacy_bytes(w);
       }},
      {"an infinity in a half weight", [&] {
         auto w = weights();
         w[0].values[3] = 1e6f;  // beyond the range of half precision
         return sv::legacy_bytes(w, {{5, 1, 2}, true, {}});
       }},
  };
  TempDir dir;
  for (const Case &c : cases) {
    parlivo::test::write_bytes(dir / "m.bin", c.bytes());
    LogCapture log;
    // Starts from a non-null address that is never dereferenced, so the null check below proves
    // that the loader resets the output on failure.
    sonaro_model *model = reinterpret_cast<sonaro_model *>(&log);
    EXPECT_EQ(load(dir / "m.bin", &model), SONARO_ERR_GGUF_LOAD) << c.what << "\n" << log.dump();
    EXPECT_EQ(model, nullptr) << c.what;
    // All the faults end in the same message, whatever stage of the reader found them.
    EXPECT_TRUE(log.contains("silero_vad: invalid or unsupported Silero .bin")) << c.what;
  }
}

TEST(SileroVadFile, OnlyTheExactHeaderReachesTheLegacyReader) {
  // Near-misses go to the whisper reader through the loader, which refuses them as
  // whisper files (5: no whisper geometry, 4: too short); the silero reader refuses them too.
  struct Case {
    const char *what;
    // "lmgg" is how the ggml magic number reads in a little-endian file. The 200 zero bytes in the
    // first two cases leave enough data for the whisper reader to get past its length checks and
    // refuse the geometry instead.
    std::vector<uint8_t> bytes;
    sonaro_status via_loader;
  } cases[] = {
      {"length 10, another text", ByteBuilder().text("lmgg").u32(10).text("silero-8kk").zeros(200).data(),
       SONARO_ERR_UNSUPPORTED_ARCH},
      {"length 11", ByteBuilder().text("lmgg").u32(11).text("silero-16k_").zeros(200).data(), SONARO_ERR_UNSUPPORTED_ARCH},
      {"tag cut short", ByteBuilder().text("lmgg").u32(10).text("silero-16").data(), SONARO_ERR_GGUF_LOAD},
      {"length cut short", ByteBuilder().text("lmgg").u8(10).data(), SONARO_ERR_GGUF_LOAD},
      {"magic only", ByteBuilder().text("lmgg").data(), SONARO_ERR_GGUF_LOAD},
      {"three bytes", ByteBuilder().text("lmg").data(), SONARO_ERR_GGUF_LOAD},
      {"empty", {}, SONARO_ERR_GGUF_LOAD},
      {"the right header alone", ByteBuilder().text("lmgg").u32(10).text("silero-16k").data(), SONARO_ERR_GGUF_LOAD},
  };
  TempDir dir;
  sonaro_model_load_params params;
  sonaro_model_load_params_default(&params);
  for (const Case &c : cases) {
    parlivo::test::write_bytes(dir / "m.bin", c.bytes);
    LogCapture log;
    sonaro_model *model = nullptr;
    EXPECT_EQ(load(dir / "m.bin", &model), c.via_loader) << c.what << "\n" << log.dump();
    EXPECT_EQ(model, nullptr);
    // A non-null start value again, this time for the reader called directly, which must reset the
    // output too.
    model = reinterpret_cast<sonaro_model *>(&log);
    // Bypasses the loader's choice of format, so the reader's own header check is what refuses the
    // file here.
    EXPECT_EQ(sonaro::silero_vad::read_silero_legacy((dir / "m.bin").string().c_str(), params, &model),
              SONARO_ERR_GGUF_LOAD)
        << c.what;
    EXPECT_EQ(model, nullptr);
  }
}

// A key-only GGUF file with the default layout, for the hyperparameter checks.
GgufWriter keys(const std::function<void(GgufWriter &)> &edit = {}) {
  // The edit runs after the defaults are set, so a key it sets again has to replace the earlier
  // value. The file holds no tensors; a layout that passes the checks therefore still cannot load.
  GgufWriter w;
  w.set_str("general.architecture", "silero_vad");
  w.set_u32("stt.frontend.sample_rate", 16000).set_u32("stt.frontend.n_fft", 256).set_u32("stt.frontend.hop_length", 128);
  w.set_u32("stt.vad.frame_samples", 512).set_u32("stt.silero_vad.context_samples", 64);
  w.set_u32("stt.silero_vad.reflect_pad", 64).set_u32("stt.silero_vad.lstm_hidden", 128);
  w.set_i32_array("stt.silero_vad.encoder_channels", {129, 128, 64, 64, 128});
  w.set_i32_array("stt.silero_vad.encoder_strides", {1, 2, 2, 1});
  if (edit) edit(w);
  return w;
}

TEST(SileroVadFile, HyperparameterRulesAndSizeLimits) {
  struct Case {
    const char *what;
    std::function<void(GgufWriter &)> edit;
    const char *message;  // null: the hyperparameters pass
  } cases[] = {
      {"the default layout", {}, nullptr},
      {"strides that leave more than one step",
       [](GgufWriter &w) { w.set_i32_array("stt.silero_vad.encoder_strides", {1, 1, 1, 1}); },
       "invalid hparams: the encoder must end on a single time step"},
      {"lstm_hidden 100", [](GgufWriter &w) { w.set_u32("stt.silero_vad.lstm_hidden", 100); },
       "lstm_hidden must be a positive multiple of 8"},
      {"8 kHz", [](GgufWriter &w) { w.set_u32("stt.frontend.sample_rate", 8000); }, "must be 16000"},
      {"odd n_fft", [](GgufWriter &w) { w.set_u32("stt.frontend.n_fft", 255); }, "n_fft must be even"},
      {"hop beyond n_fft", [](GgufWriter &w) { w.set_u32("stt.frontend.hop_length", 257); }, "n_fft must be even"},
      {"context beyond the frame", [](GgufWriter &w) { w.set_u32("stt.silero_vad.context_samples", 513); },
       "0 < frame_samples <= 16000"},
      {"reflect_pad as long as the window", [](GgufWriter &w) { w.set_u32("stt.silero_vad.reflect_pad", 576); },
       "reflect_pad must be in"},
      {"padded frame shorter than n_fft",
       [](GgufWriter &w) {
         // 100 + 0 + 0 = 100 samples are fewer than the 256 of one analysis window, so not even
         // one step would fit.
         w.set_u32("stt.vad.frame_samples", 100).set_u32("stt.silero_vad.context_samples", 0);
         w.set_u32("stt.silero_vad.reflect_pad", 0);
       },
       "padded frame shorter than n_fft"},
      {"first channel count not n_fft/2+1",
       [](GgufWriter &w) { w.set_i32_array("stt.silero_vad.encoder_channels", {128, 128, 64, 64, 128}); },
       "encoder_channels[0] must equal"},
      {"a negative stride",
       [](GgufWriter &w) { w.set_i32_array("stt.silero_vad.encoder_strides", {1, -2, 2, 1}); },
       "encoder channels and strides must be positive"},
      {"four channel counts", [](GgufWriter &w) { w.set_i32_array("stt.silero_vad.encoder_channels", {129, 1, 1, 1}); },
       "KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
      {"strides as u32", [](GgufWriter &w) { w.set_u32_array("stt.silero_vad.encoder_strides", {1, 2, 2, 1}); },
       "not an int32 array of 4"},
      {"n_fft beyond 32 bits", [](GgufWriter &w) { w.set_u32("stt.frontend.n_fft", 0x80000000u); }, "n_fft"},
      {"a missing key",
       [](GgufWriter &w) {
         // Replacing the whole writer leaves only the architecture, which still picks the silero
         // reader. The first key it looks for is then the one named in the message.
         GgufWriter fresh;
         fresh.set_str("general.architecture", "silero_vad");
         w = fresh;
       },
       "stt.frontend.sample_rate"},
      {"dense layers beyond 32 bits",
       [](GgufWriter &w) {
         // The other rules all hold here, so only the size check can refuse it: n_fft 2 gives 2
         // bins, 32000 samples at hop 1 give 31999 steps, and the stride of 31999 reduces them to
         // one.
         w.set_u32("stt.frontend.n_fft", 2).set_u32("stt.frontend.hop_length", 1);
         w.set_u32("stt.vad.frame_samples", 16000).set_u32("stt.silero_vad.context_samples", 16000);
         w.set_u32("stt.silero_vad.reflect_pad", 0);
         w.set_i32_array("stt.silero_vad.encoder_channels", {2, 4096, 4096, 4096, 4096});
         w.set_i32_array("stt.silero_vad.encoder_strides", {1, 31999, 1, 1});
       },
       "layer sizes overflow 32 bits"},
      {"analysis windows beyond 32 bits",
       [](GgufWriter &w) {
         // Again valid apart from its size: 4096 / 2 + 1 = 2049 bins, and 32000 - 4096 + 1 = 27905
         // windows, which the stride of 30000 reduces to a single step.
         w.set_u32("stt.frontend.n_fft", 4096).set_u32("stt.frontend.hop_length", 1);
         w.set_u32("stt.vad.frame_samples", 16000).set_u32("stt.silero_vad.context_samples", 16000);
         w.set_u32("stt.silero_vad.reflect_pad", 0);
         w.set_i32_array("stt.silero_vad.encoder_channels", {2049, 8, 8, 8, 8});
         w.set_i32_array("stt.silero_vad.encoder_strides", {30000, 1, 1, 1});
       },
       "layer sizes overflow 32 bits"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    keys(c.edit).write(dir / "k.gguf");
    LogCapture log;
    sonaro_model *model = nullptr;
    const sonaro_status st = load(dir / "k.gguf", &model);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(st, SONARO_ERR_GGUF_LOAD) << c.what;  // passing keys fail later, on the missing tensors
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.dump();
    } else {
      EXPECT_FALSE(log.contains("invalid hparams")) << c.what << "\n" << log.dump();
      // The message names a missing tensor, which shows that the reader got past the
      // hyperparameters.
      EXPECT_TRUE(log.contains("frontend.stft_basis")) << log.dump();
    }
  }
}

TEST(SileroVadFile, TensorsOfTheWrongShapeOrTypeAreRefused) {
  TempDir dir;
  struct Case {
    const char *what;
    // Edits the tensor list before it is written. Shape and values change together, so the file
    // itself is well formed and it is the comparison with the layout that fails.
    std::function<void(std::vector<sv::Tensor> &)> edit;
  } cases[] = {
      {"a short head", [](auto &w) { w[13].shape = {64}; w[13].values.resize(64); }},
      {"a conv with kernel 5", [](auto &w) { w[1].shape = {5, 129, 128}; w[1].values.resize(5 * 129 * 128); }},
      {"a missing basis", [](auto &w) { w.erase(w.begin()); }},
  };
  for (const Case &c : cases) {
    auto w = weights();
    c.edit(w);
    // The keys still describe the default layout, so the hyperparameter checks pass and the
    // refusal has to come from the tensors.
    sv::write_gguf(dir / "m.gguf", sv::Layout{}, w);
    LogCapture log;
    sonaro_model *model = nullptr;
    EXPECT_EQ(load(dir / "m.gguf", &model), SONARO_ERR_GGUF_LOAD) << c.what;
    EXPECT_EQ(model, nullptr);
  }
}

}  // namespace
