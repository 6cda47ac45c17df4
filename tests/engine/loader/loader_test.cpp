// Model-file recognition, the registry and sonaro_model_load_file: every malformed
// file comes back as a status with a message, never as a crash, and no model leaks or
// is freed twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "loader/registry.h"
#include "sonaro.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_arch.h"

namespace {

using namespace parlivo::test;
namespace fs = std::filesystem;

// The temporary string behind c_str() lives until the call returns. Leaving out params passes
// null, which asks for the defaults.
sonaro_status load(const fs::path &path, sonaro_model **out, const sonaro_model_load_params *params = nullptr) {
  return sonaro_model_load_file(path.string().c_str(), params, out);
}

std::vector<uint8_t> valid_bytes() { return test_arch_file().bytes(); }

// One bad input. The path given to make does not exist yet, so a case may create a directory there
// just as well as a file.
struct Malformed {
  const char *what;
  std::function<void(const fs::path &)> make;
  sonaro_status status;
};

void write(const fs::path &p, const std::vector<uint8_t> &b) { write_bytes(p, b); }

// A test_arch file with its keys and no tensors yet.
GgufWriter keys_only() {
  GgufWriter w;
  // The 32 agrees with the first extent of the tensors that the cases below add, which leaves the
  // altered tensor as the mismatch under test.
  w.set_str("general.architecture", "test_arch").set_u32("test.dim", 32);
  return w;
}

// Works on its own copy, so the shared good bytes stay whole. The length must not exceed the
// input's size, because resize would then append zeros instead of cutting.
std::vector<uint8_t> cut(std::vector<uint8_t> b, size_t n) {
  b.resize(n);
  return b;
}

// Lets each case create its input, loads it and checks three things: the expected status, a
// cleared model pointer and at least one log line at error level.
TEST(ModelLoad, EveryMalformedFileGivesAStatusAndAMessage) {
  // Keeps test_arch registered during the loads, so that files with a valid name get past the name
  // lookup.
  TestArchRegistration arch;
  const std::vector<uint8_t> good = valid_bytes();
  // Offset of the key's text. A GGUF string is a 64-bit length followed by its bytes, so the
  // length of this key sits at arch_key - 8, where one case patches it.
  const size_t arch_key = find(good, "general.architecture");

  // The patches rely on the GGUF header layout: magic at 0, version at 4, tensor count at 8, key
  // count at 16. A cut at 12 therefore ends in the middle of the tensor count. Lambdas with [&]
  // borrow good and arch_key, so the table must not outlive this test body.
  const Malformed cases[] = {
      {"an empty file", [](const fs::path &p) { write(p, {}); }, SONARO_ERR_GGUF_LOAD},
      {"three bytes", [](const fs::path &p) { write(p, {'G', 'G', 'U'}); }, SONARO_ERR_GGUF_LOAD},
      {"a directory", [](const fs::path &p) { fs::create_directory(p); }, SONARO_ERR_GGUF_LOAD},
      {"the magic only", [](const fs::path &p) { write(p, {'G', 'G', 'U', 'F'}); }, SONARO_ERR_GGUF_LOAD},
      {"cut in the header", [&](const fs::path &p) { write(p, cut(good, 12)); }, SONARO_ERR_GGUF_LOAD},
      {"cut inside a key", [&](const fs::path &p) { write(p, cut(good, arch_key + 5)); }, SONARO_ERR_GGUF_LOAD},
      {"cut in the tensor infos", [&](const fs::path &p) { write(p, cut(good, find(good, "w.a") + 2)); },
       SONARO_ERR_GGUF_LOAD},
      {"cut in the tensor data", [&](const fs::path &p) { write(p, cut(good, good.size() - 20)); },
       SONARO_ERR_GGUF_LOAD},
      {"version 1", [&](const fs::path &p) { auto b = good; patch_u32(b, 4, 1); write(p, b); }, SONARO_ERR_GGUF_LOAD},
      {"a huge key count", [&](const fs::path &p) { auto b = good; patch_u64(b, 16, 1ull << 60); write(p, b); },
       SONARO_ERR_GGUF_LOAD},
      {"a huge string length",
       [&](const fs::path &p) { auto b = good; patch_u64(b, arch_key - 8, 1ull << 40); write(p, b); },
       SONARO_ERR_GGUF_LOAD},
      {"an unknown value type",
       [&](const fs::path &p) { auto b = good; patch_u32(b, kv_type_offset(b, "test.dim"), 77); write(p, b); },
       SONARO_ERR_GGUF_LOAD},
      {"an unknown tensor type",
       [&](const fs::path &p) {
         // The type lies 3 + 4 + 8 = 15 bytes after the start of the name. This holds only while
         // w.b has one dimension: each further extent would move the type by another 8 bytes.
         auto b = good;
         // name, n_dims (u32), its one extent (i64), then the type
         patch_u32(b, find(b, "w.b") + 3 + 4 + 8, 99);
         write(p, b);
       },
       SONARO_ERR_GGUF_LOAD},
      {"no general.architecture",
       [](const fs::path &p) { GgufWriter w; w.set_u32("test.dim", 4); w.write(p); }, SONARO_ERR_GGUF_LOAD},
      {"general.architecture as u32",
       [](const fs::path &p) { GgufWriter w; w.set_u32("general.architecture", 4); w.write(p); },
       SONARO_ERR_GGUF_LOAD},
      {"stt.variant as an integer",
       [](const fs::path &p) { auto w = test_arch_file(); w.set_i32("stt.variant", 2); w.write(p); },
       SONARO_ERR_GGUF_LOAD},
      {"a required key of the wrong type",
       [](const fs::path &p) { auto w = test_arch_file(); w.set_i32("test.dim", 32); w.write(p); },
       SONARO_ERR_GGUF_LOAD},
      {"a required key missing",
       [](const fs::path &p) {
         // Starts from an empty writer to leave test.dim out, but keeps the valid architecture
         // name so that the lookup still succeeds.
         GgufWriter w;
         w.set_str("general.architecture", "test_arch").add_f32("w.b", {2}, {1, 2});
         w.write(p);
       },
       SONARO_ERR_GGUF_LOAD},
      {"a u32 above the int32 range",
       [](const fs::path &p) { auto w = test_arch_file(); w.set_u32("test.dim", 0x80000000u); w.write(p); },
       SONARO_ERR_GGUF_LOAD},
      {"an optional key of the wrong type",
       [](const fs::path &p) { auto w = test_arch_file(); w.set_f32("test.roles", 1); w.write(p); },
       SONARO_ERR_GGUF_LOAD},
      {"languages as integers",
       [](const fs::path &p) { auto w = test_arch_file(); w.set_i32_array("general.languages", {1}); w.write(p); },
       SONARO_ERR_GGUF_LOAD},
      {"a tensor stored in another type",
       [](const fs::path &p) {
         // Names, shapes and values stay as they should be; only the storage of w.b changes, from
         // f32 to f16.
         GgufWriter w = keys_only();
         w.add_f32("w.a", {32, 2}, test_arch_values_a(32)).add_f16("w.b", {32}, test_arch_values_b(32));
         w.write(p);
       },
       SONARO_ERR_GGUF_LOAD},
      {"a missing tensor",
       [](const fs::path &p) {
         // Adds w.b in its proper form and leaves w.a out.
         GgufWriter w = keys_only();
         w.add_f32("w.b", {32}, test_arch_values_b(32));
         w.write(p);
       },
       SONARO_ERR_GGUF_LOAD},
      {"a tensor of the wrong shape",
       [](const fs::path &p) {
         // The 96 values fill 32 x 3 exactly, so the file is consistent in itself and only
         // disagrees with the 32 x 2 that w.a has in the other cases.
         GgufWriter w = keys_only();
         w.add_f32("w.a", {32, 3}, std::vector<float>(96)).add_f32("w.b", {32}, test_arch_values_b(32));
         w.write(p);
       },
       SONARO_ERR_GGUF_LOAD},
      {"a tensor of too high a rank",
       [](const fs::path &p) {
         // Here too the data fits the declared shape, 32 x 1 x 2 = 64 values. What is wrong is the
         // rank: three dimensions for a tensor that otherwise has one.
         GgufWriter w = keys_only();
         w.add_f32("w.a", {32, 2}, test_arch_values_a(32)).add_f32("w.b", {32, 1, 2}, std::vector<float>(64));
         w.write(p);
       },
       SONARO_ERR_GGUF_LOAD},
      {"a GGUF header that is not quite one", [](const fs::path &p) { write(p, {'G', 'G', 'U', 'G', 3, 0, 0, 0}); },
       SONARO_ERR_GGUF_LOAD},
      {"a near-miss of the older magic", [](const fs::path &p) { write(p, {'l', 'm', 'g', 'h', 10, 0, 0, 0}); },
       SONARO_ERR_GGUF_LOAD},
      {"random bytes", [](const fs::path &p) { write(p, std::vector<uint8_t>(300, 0x5a)); }, SONARO_ERR_GGUF_LOAD},
      // The older whisper format goes to its reader, which refuses this header's geometry.
      {"the older whisper header", [](const fs::path &p) { write(p, ByteBuilder().text("lmgg").u32(11).zeros(40).data()); },
       SONARO_ERR_UNSUPPORTED_ARCH},
      // The silero reader has landed: a header without its records is refused.
      {"the older silero header",
       [](const fs::path &p) { write(p, ByteBuilder().text("lmgg").u32(10).text("silero-16k").data()); },
       SONARO_ERR_GGUF_LOAD},
  };

  TempDir dir;
  int i = 0;
  for (const Malformed &c : cases) {
    // A new name for every case, because one of them leaves a directory behind that a later case
    // could not open as a file.
    const fs::path path = dir / ("case" + std::to_string(i++));
    c.make(path);
    // Starts after the input has been made, so the lines examined below come from the load.
    LogCapture log;
    sonaro_model *model = reinterpret_cast<sonaro_model *>(&log);  // must be cleared
    EXPECT_EQ(load(path, &model), c.status) << c.what << "\n" << log.dump();
    EXPECT_EQ(model, nullptr) << c.what;
    // Only the level is checked and not the text, since the cases fail at different stages and
    // with different messages.
    bool error_line = false;
    for (const LogLine &l : log.lines()) error_line = error_line || l.level == SONARO_LOG_ERROR;
    EXPECT_TRUE(error_line) << c.what << ": no error message\n" << log.dump();
  }
}

// Replaces both older-format readers with stubs that note their name, then checks which one each
// header reaches. No real model is read.
TEST(ModelLoad, OlderHeadersAndTheirNearMissesReachTheRightReader) {
  // Static storage lets the stubs write here although they capture nothing.
  static std::string called;
  auto silero = [](const char *, const sonaro_model_load_params &, sonaro_model **) -> sonaro_status {
    called = "silero";
    // Both stubs return the same status, so the status shows that a reader's answer is passed on,
    // while the recorded name shows which reader it was.
    return SONARO_ERR_UNSUPPORTED_VARIANT;
  };
  auto whisper = [](const char *, const sonaro_model_load_params &, sonaro_model **) -> sonaro_status {
    called = "whisper";
    return SONARO_ERR_UNSUPPORTED_VARIANT;
  };
  // Kept in a named variable so that the stubs stay installed for the whole test; an unnamed
  // temporary would be gone before the first load.
  sonaro::ScopedLegacyReaders readers(silero, whisper);
  struct Case {
    std::vector<uint8_t> bytes;
    const char *reader;
  };
  // The silero reader needs the magic, the number 10 and the full ten-letter text, 4 + 4 + 10 = 18
  // bytes, and bytes after them do not matter. One different letter, the number 11, a text one
  // byte short (17 bytes) or the magic alone all lead to whisper.
  const Case cases[] = {
      {ByteBuilder().text("lmgg").u32(10).text("silero-16k").data(), "silero"},
      {ByteBuilder().text("lmgg").u32(10).text("silero-16k").zeros(100).data(), "silero"},
      {ByteBuilder().text("lmgg").u32(10).text("silero-16x").data(), "whisper"},
      {ByteBuilder().text("lmgg").u32(11).text("silero-16k").data(), "whisper"},
      {ByteBuilder().text("lmgg").u32(10).text("silero-16").data(), "whisper"},  // ten bytes cannot be read
      {ByteBuilder().text("lmgg").data(), "whisper"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    // Without this, the name left by the case before could satisfy the check when no reader is
    // called at all.
    called.clear();
    write_bytes(dir / "m.bin", c.bytes);
    sonaro_model *model = nullptr;
    EXPECT_EQ(load(dir / "m.bin", &model), SONARO_ERR_UNSUPPORTED_VARIANT);
    EXPECT_EQ(called, c.reader) << c.bytes.size();
    EXPECT_EQ(model, nullptr);
  }
}

// Several calls are wrong in two ways at once, a bad parameter and a missing file. The status
// tells which check ran first.
TEST(ModelLoad, ArgumentsAreCheckedInOrder) {
  TempDir dir;
  LogCapture log;
  sonaro_model *model = nullptr;
  EXPECT_EQ(sonaro_model_load_file("x", nullptr, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_model_load_file(nullptr, nullptr, &model), SONARO_ERR_INVALID_ARGUMENT);
  sonaro_model_load_params p;
  // One positive and one negative value that name no backend; the message must quote the number as
  // it was given.
  for (int32_t bad : {7, -1}) {
    sonaro_model_load_params_default(&p);
    p.backend = bad;
    log.clear();
    // The request is refused before the (missing) path is looked at.
    EXPECT_EQ(load(dir / "missing.gguf", &model, &p), SONARO_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("sonaro_model_load_file: invalid backend request " + std::to_string(bad))) << log.dump();
  }
  // Removes the bad backend left by the loop, so that the size is the only faulty parameter in the
  // next call.
  sonaro_model_load_params_default(&p);
  // Smaller than the 24 bytes that the test of a good file uses for the first version of this
  // record.
  p.struct_size = 16;
  EXPECT_EQ(load(dir / "missing.gguf", &model, &p), SONARO_ERR_STRUCT_SIZE);
  // With null parameters nothing is left to refuse earlier, so the missing path is finally
  // reached.
  EXPECT_EQ(load(dir / "missing.gguf", &model), SONARO_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(model, nullptr);
}

// Names are compared with their case. The second half checks the built-in table itself: its size,
// a few fixed positions and the lookup by name.
TEST(ModelLoad, ArchitectureNamesAreExact) {
  TestArchRegistration arch;
  TempDir dir;
  sonaro_model *model = nullptr;
  auto w = test_arch_file();
  // Differs from the registered name only in its capital letter.
  w.set_str("general.architecture", "Test_arch");
  w.write(dir / "m.gguf");
  EXPECT_EQ(load(dir / "m.gguf", &model), SONARO_ERR_UNSUPPORTED_ARCH);
  // The same for a built-in name. The file has no other key, yet the answer is still about the
  // architecture.
  GgufWriter canary;
  canary.set_str("general.architecture", "Canary");
  canary.write(dir / "c.gguf");
  EXPECT_EQ(load(dir / "c.gguf", &model), SONARO_ERR_UNSUPPORTED_ARCH);
  EXPECT_EQ(model, nullptr);

  size_t n = 0;
  const sonaro::ArchOps *const *all = sonaro::arch_registry(&n);
  // Fatal, because the positions 19 and 20 read below would lie outside a shorter table. Adding an
  // architecture means updating this number and perhaps the positions.
  ASSERT_EQ(n, 21u);
  EXPECT_STREQ(all[0]->name, "parakeet");
  EXPECT_STREQ(all[19]->name, "ecapa_tdnn");
  EXPECT_STREQ(all[20]->name, "silero_vad");
  // Compares pointers, not texts. Two different entries with one name would fail here, since the
  // lookup can return only one of them.
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(sonaro::find_arch_ops(all[i]->name), all[i]);
  EXPECT_EQ(sonaro::find_arch_ops(nullptr), nullptr);
}

// Writes a file with the optional keys set, then asks for each value through the public calls, and
// at the end repeats several of the calls with a null model.
TEST(ModelLoad, AGoodFileLoadsWithItsMetadataAndQueries) {
  TestArchRegistration arch;
  TempDir dir;
  auto w = test_arch_file();
  // Features are stored as bits, here 8 + 1024 = 1032, but queried by bit number: the question
  // below is for 3, not for 8.
  w.set_str("stt.variant", "small").set_str("general.name", "tiny").set_u32("test.features", (1u << 3) | (1u << 10));
  w.set_str_array("general.languages", {"en", "ro"});
  w.write(dir / "m.gguf");
  sonaro_model_load_params p;
  sonaro_model_load_params_default(&p);
  p.struct_size = 24;  // the first version: no_mmap is not read
  sonaro_model *model = nullptr;
  ASSERT_EQ(load(dir / "m.gguf", &model, &p), SONARO_OK);
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(sonaro_model_arch(model), "test_arch");
  EXPECT_STREQ(sonaro_model_variant(model), "small");
  EXPECT_STREQ(sonaro_model_meta_get(model, "general.name"), "tiny");
  EXPECT_STREQ(sonaro_model_meta_get(model, "general.architecture"), "test_arch");
  EXPECT_STREQ(sonaro_model_meta_get(model, "test.dim"), "");  // not a text
  EXPECT_STREQ(sonaro_model_meta_get(model, nullptr), "");
  EXPECT_STREQ(sonaro_model_backend_name(model), "CPU");
  EXPECT_EQ(sonaro_model_roles(model), static_cast<uint32_t>(SONARO_ROLE_ASR));
  EXPECT_TRUE(sonaro_model_supports(model, 3));
  EXPECT_TRUE(sonaro_model_supports(model, SONARO_FEATURE_TRANSCRIPT_PREFIX));
  EXPECT_FALSE(sonaro_model_supports(model, SONARO_FEATURE_PNC));
  // In C++, shifting a 32-bit or 64-bit integer by 64 or more is undefined, so numbers like this
  // and the next must be answered with false before any shift.
  EXPECT_FALSE(sonaro_model_supports(model, 64));
  EXPECT_FALSE(sonaro_model_supports(model, static_cast<uint32_t>(-1)));
  EXPECT_EQ(sonaro_model_device(model), sonaro_device_get(0));

  sonaro_capabilities caps;
  // Fills in the struct_size that the call below checks.
  sonaro_capabilities_default(&caps);
  ASSERT_EQ(sonaro_model_get_capabilities(model, &caps), SONARO_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  // Fatal, since languages[0] is read next.
  ASSERT_EQ(caps.n_languages, 2);
  EXPECT_STREQ(caps.languages[0], "en");
  caps.struct_size = 30;
  EXPECT_EQ(sonaro_model_get_capabilities(model, &caps), SONARO_ERR_STRUCT_SIZE);
  EXPECT_EQ(sonaro_model_get_capabilities(nullptr, &caps), SONARO_ERR_INVALID_ARGUMENT);
  sonaro_model_free(model);

  // With a null model the text queries give an empty string and not a null pointer, so the result
  // can go straight to a string function. Freeing null does nothing.
  EXPECT_STREQ(sonaro_model_arch(nullptr), "");
  EXPECT_STREQ(sonaro_model_variant(nullptr), "");
  EXPECT_STREQ(sonaro_model_backend_name(nullptr), "");
  EXPECT_EQ(sonaro_model_roles(nullptr), 0u);
  EXPECT_EQ(sonaro_model_device(nullptr), nullptr);
  sonaro_model_free(nullptr);
}

// The role check comes after the load hook has already built a model. The loader therefore has to
// destroy that model as well as return the error.
TEST(ModelLoad, RolesThatDoNotMatchTheHooksAreRefused) {
  TestArchRegistration arch;
  TempDir dir;
  auto w = test_arch_file();
  // 16 is the 0x10 quoted in the expected message.
  w.set_i32("test.roles", 16);
  w.write(dir / "m.gguf");
  LogCapture log;
  sonaro_model *model = nullptr;
  // The counter runs on across tests, so only its change from here is meaningful.
  const int destroyed = test_arch_models_destroyed();
  EXPECT_EQ(load(dir / "m.gguf", &model), SONARO_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(model, nullptr);
  EXPECT_TRUE(log.contains("sonaro_model_load_file: arch 'test_arch' sets an unknown role bit (roles 0x10)"))
      << log.dump();
  EXPECT_EQ(test_arch_models_destroyed(), destroyed + 1);
}

// A load hook that builds its model and then fails, or throws: the model is freed
// exactly once, by the loader.
struct FailingModel : sonaro_model {
  static inline int destroyed = 0;
  // Compiles with override only because the base destructor is virtual, which is also what lets a
  // delete through a sonaro_model pointer arrive here.
  ~FailingModel() override { ++destroyed; }
};

// Runs one hook in three modes: 0 returns an error, 1 throws a runtime_error and 2 throws
// bad_alloc. In each mode the model is already stored in *out when the hook fails.
TEST(ModelLoad, AModelLeftByAFailingHookIsFreedExactlyOnce) {
  // Static, so that the hook can read it without a capture. The loop below uses this same variable
  // as its counter.
  static int mode = 0;
  // The empty braces set the hooks that are not assigned below to null.
  sonaro::ArchOps ops{};
  ops.name = "failing_arch";
  ops.load = [](sonaro::ModelFile &, const sonaro_model_load_params &, sonaro_model **out) -> sonaro_status {
    *out = new FailingModel;
    if (mode == 1) throw std::runtime_error("hook failed");
    // bad_alloc is also a std::exception, so the loader has to tell it apart from the
    // runtime_error above to report a status of its own.
    if (mode == 2) throw std::bad_alloc();
    return SONARO_ERR_UNSUPPORTED_VARIANT;
  };
  sonaro::ScopedArchRegistration reg(&ops);
  TempDir dir;
  GgufWriter w;
  w.set_str("general.architecture", "failing_arch");
  w.write(dir / "m.gguf");
  // Indexed by mode: a returned status passes through unchanged, while the two exceptions become a
  // backend error and an out-of-memory error.
  const sonaro_status want[] = {SONARO_ERR_UNSUPPORTED_VARIANT, SONARO_ERR_BACKEND, SONARO_ERR_OUT_OF_MEMORY};
  for (mode = 0; mode < 3; ++mode) {
    LogCapture log;
    // Reset for each mode, so that the count must be exactly 1: 0 would be a leak and 2 a double
    // free.
    FailingModel::destroyed = 0;
    sonaro_model *model = nullptr;
    EXPECT_EQ(load(dir / "m.gguf", &model), want[mode]);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(FailingModel::destroyed, 1) << mode;
  }
}

}  // namespace
