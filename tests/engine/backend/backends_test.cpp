// Backend families, device queries and device plans with only the built-in CPU
// backend registered. Tests of SONARO_BACKENDS and of the mask's first fixing run in
// processes of their own (tests.cmake) and skip themselves elsewhere.
#include "backend/backends.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/handles.h"
#include "sonaro.h"
#include "support/guard_bytes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace parlivo::test;

// The whole name is compared without regard to case, so "cpux" is not a CPU name. BLAS and zendnn
// belong to the CPU family. ROCm devices are recognised by the registry name HIP, while "rocm"
// itself falls into the other family, as do an empty and a null name.
TEST(BackendFamilies, RegistryNamesMapToFamilies) {
  struct Case {
    const char *name;
    uint32_t family;
  };
  for (const Case &c : {Case{"CPU", sonaro::kFamilyCpu}, Case{"BLAS", sonaro::kFamilyCpu},
                        Case{"zendnn", sonaro::kFamilyCpu}, Case{"Metal", sonaro::kFamilyMetal},
                        Case{"VULKAN", sonaro::kFamilyVulkan}, Case{"cuda", sonaro::kFamilyCuda},
                        Case{"HIP", sonaro::kFamilyRocm}, Case{"cpux", sonaro::kFamilyOther},
                        Case{"rocm", sonaro::kFamilyOther}, Case{"external", sonaro::kFamilyOther},
                        Case{"", sonaro::kFamilyOther}, Case{nullptr, sonaro::kFamilyOther}})
    EXPECT_EQ(sonaro::backend_family_of(c.name), c.family) << (c.name ? c.name : "(null)");
}

TEST(BackendFamilies, ListsParseCaseInsensitivelyAtCommasSpacesAndTabs) {
  struct Case {
    const char *text;
    uint32_t mask;
    bool unknown;
    const char *allowed;
  };
  // The parsed mask does not contain the CPU bit unless it was asked for: "gpu" gives 0, and it is
  // allowed_family_names that still lists cpu. Null and empty text mean no restriction, unlike
  // text of separators alone, which gives 0. The three names of "metal\trocm other" set three
  // bits: 0x80000000 + 0x10 + 0x2 = 0x80000012.
  const Case cases[] = {
      {"CUDA, Vulkan", 0xC, false, "cpu,vulkan,cuda"},
      {"gpu", 0, true, "cpu"},
      {"all,bogus", 0xFFFFFFFF, true, "all"},
      {" ,\t, ", 0, false, "cpu"},
      {"", 0xFFFFFFFF, false, "all"},
      {nullptr, 0xFFFFFFFF, false, "all"},
      {"metal\trocm other", 0x80000012, false, "cpu,metal,rocm,other"},
      {"cpus", 0, true, "cpu"},
  };
  for (const Case &c : cases) {
    // Starts as the opposite of the expected value, so a parser that left it unwritten would fail
    // the check.
    bool unknown = !c.unknown;
    EXPECT_EQ(sonaro::parse_backend_list(c.text, &unknown), c.mask) << (c.text ? c.text : "(null)");
    EXPECT_EQ(unknown, c.unknown) << (c.text ? c.text : "(null)");
    EXPECT_EQ(sonaro::allowed_family_names(c.mask), c.allowed);
  }
}

// For a GPU the registry name decides the kind, and here case matters: "CUDA" gives 4 but "cuda"
// falls back to the general GPU kind 8, as does a null name. An integrated GPU is treated in the
// same way, so "Metal" gives 2. A device type with no kind of its own, such as META, gives 0.
TEST(DeviceKinds, ByTypeAndRegistryName) {
  struct Case {
    enum ggml_backend_dev_type type;
    const char *reg;
    int32_t kind;
  };
  for (const Case &c : {Case{GGML_BACKEND_DEVICE_TYPE_CPU, "CPU", 1}, Case{GGML_BACKEND_DEVICE_TYPE_ACCEL, "BLAS", 7},
                        Case{GGML_BACKEND_DEVICE_TYPE_GPU, "MTL0", 2}, Case{GGML_BACKEND_DEVICE_TYPE_IGPU, "Metal", 2},
                        Case{GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan0", 3}, Case{GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA", 4},
                        Case{GGML_BACKEND_DEVICE_TYPE_GPU, "ROCm", 5}, Case{GGML_BACKEND_DEVICE_TYPE_GPU, "SYCL", 6},
                        Case{GGML_BACKEND_DEVICE_TYPE_GPU, "cuda", 8}, Case{GGML_BACKEND_DEVICE_TYPE_GPU, nullptr, 8},
                        Case{GGML_BACKEND_DEVICE_TYPE_META, "META", 0}})
    EXPECT_EQ(sonaro::device_kind_from(c.type, c.reg), c.kind) << (c.reg ? c.reg : "(null)");
  EXPECT_STREQ(sonaro::backend_kind_name(8), "gpu");
  EXPECT_STREQ(sonaro::backend_kind_name(42), "unknown");
}

TEST(Devices, OnlyTheCpuIsRegistered) {
  ASSERT_EQ(sonaro_init_backends_default(), SONARO_OK);
  ASSERT_EQ(sonaro_device_count(), 1);
  EXPECT_NE(sonaro_device_get(0), nullptr);
  // Valid indexes run from 0 to the count less one; on either side the answer is null.
  EXPECT_EQ(sonaro_device_get(-1), nullptr);
  EXPECT_EQ(sonaro_device_get(1), nullptr);
  // Requests 0, 1 and 4 can be met by the CPU alone, as the device plans below show. 7 and -1 are
  // no valid requests and simply count as unavailable.
  for (int32_t r : {0, 1, 4}) EXPECT_TRUE(sonaro_backend_available(r)) << r;
  for (int32_t r : {2, 3, 5, 6, 7, -1}) EXPECT_FALSE(sonaro_backend_available(r)) << r;
}

TEST(Devices, InfoIsWrittenUpToTheCallersSize) {
  sonaro_device *dev = sonaro_device_get(0);
  ASSERT_NE(dev, nullptr);
  // The record has room for 64 bytes, with guard bytes that show whether the call wrote past the
  // size it was given.
  GuardedRecord full(64);
  ASSERT_EQ(sonaro_device_get_info(dev, full.as<sonaro_device_info>()), SONARO_OK);
  const sonaro_device_info *info = full.as<sonaro_device_info>();
  EXPECT_STREQ(info->kind_name, "cpu");
  EXPECT_STREQ(info->name, ggml_backend_dev_name(sonaro::to_ggml_device(dev)));
  EXPECT_EQ(info->device_type, 0);
  EXPECT_GT(info->memory_total, 0u);
  EXPECT_TRUE(full.guard_intact());

  GuardedRecord part(40);
  ASSERT_EQ(sonaro_device_get_info(dev, part.as<sonaro_device_info>()), SONARO_OK);
  EXPECT_TRUE(part.struct_size_kept());
  EXPECT_TRUE(part.guard_intact());  // nothing after the device id
  // The short record receives the very same name pointer, not just an equal string, at offset 24.
  EXPECT_EQ(part.read<const char *>(24), info->kind_name);

  // One byte too small: the name pointer at offset 24 takes eight bytes and so ends at 32. The
  // call must refuse the record and leave everything after its first eight bytes as it was.
  GuardedRecord small(31);
  EXPECT_EQ(sonaro_device_get_info(dev, small.as<sonaro_device_info>()), SONARO_ERR_STRUCT_SIZE);
  EXPECT_TRUE(small.untouched(8, 31));
  EXPECT_EQ(sonaro_device_get_info(dev, nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_device_get_info(nullptr, full.as<sonaro_device_info>()), SONARO_ERR_INVALID_ARGUMENT);
  // The address of an ordinary int must be turned down as an unknown handle, with an error.
  int not_a_device = 0;
  EXPECT_EQ(sonaro_device_get_info(reinterpret_cast<sonaro_device *>(&not_a_device), full.as<sonaro_device_info>()),
            SONARO_ERR_INVALID_ARGUMENT);
}

// Successful requests come first on purpose: plan still holds the CPU backend when the failing
// ones start, so the checks for a null primary and an empty list show that a failure clears an
// earlier plan.
TEST(DevicePlans, ByRequestWithOnlyTheCpu) {
  LogCapture log;
  sonaro::DevicePlan plan;
  for (int32_t request : {0, 1, 4}) {
    ASSERT_EQ(sonaro::plan_model_devices(request, nullptr, "m", plan), 0) << request;
    EXPECT_EQ(plan.request, request);
    ASSERT_EQ(plan.backends.size(), 1u);
    EXPECT_EQ(plan.primary, plan.backends[0]);
    EXPECT_EQ(plan.primary_kind, sonaro::kDeviceCpu);
  }
  EXPECT_TRUE(log.contains("m: using cpu backend (strict)"));
  EXPECT_TRUE(log.contains("m: using cpu backend (with accel)"));

  struct Failing {
    int32_t request;
    int status;
    const char *message;
  };
  // The status separates two kinds of failure: 8 for a valid request whose backend is not there, 1
  // for a value that is no request at all.
  for (const Failing &f : {Failing{3, 8, "m: vulkan backend requested but not available"},
                           Failing{2, 8, "m: metal backend requested but not available"},
                           Failing{6, 8, "m: rocm backend requested but not available"},
                           Failing{7, 1, "m: invalid sonaro_backend_request value 7"},
                           Failing{-1, 1, "m: invalid sonaro_backend_request value -1"}}) {
    // Cleared each time so that a message from the previous case cannot satisfy the check.
    log.clear();
    EXPECT_EQ(sonaro::plan_model_devices(f.request, nullptr, "m", plan), f.status) << f.request;
    EXPECT_TRUE(log.contains(f.message)) << log.dump();
    EXPECT_EQ(plan.primary, nullptr);
    EXPECT_TRUE(plan.backends.empty());
  }
}

TEST(DevicePlans, AnExplicitDeviceMustMatchTheRequest) {
  LogCapture log;
  sonaro::DevicePlan plan;
  ggml_backend_dev_t cpu = sonaro::to_ggml_device(sonaro_device_get(0));
  ASSERT_EQ(sonaro::plan_model_devices(1, cpu, "m", plan), 0);
  EXPECT_EQ(plan.backends.size(), 1u);
  EXPECT_TRUE(log.contains("m: using selected cpu device: "));
  // A device that exists but is of the wrong kind gives 1, an invalid argument, where the same
  // request without a device gives 8.
  EXPECT_EQ(sonaro::plan_model_devices(3, cpu, "m", plan), 1);
  EXPECT_TRUE(log.contains("m: selected cpu device does not match requested vulkan backend")) << log.dump();
  int other = 0;
  EXPECT_EQ(sonaro::plan_model_devices(0, reinterpret_cast<ggml_backend_dev_t>(&other), "m", plan), 1);
  EXPECT_TRUE(log.contains("m: device handle is not registered with this runtime"));

  // A device whose initialisation throws is skipped, contained.
  setenv("SONARO_TEST_DEV_INIT_THROW", "*", 1);
  log.clear();
  // The device was chosen explicitly, so skipping it leaves nothing to fall back on and the plan
  // fails with 8.
  EXPECT_EQ(sonaro::plan_model_devices(1, cpu, "m", plan), 8);
  // Removed at once, because the variable would make device initialisation fail in later tests of
  // this process too.
  unsetenv("SONARO_TEST_DEV_INIT_THROW");
  EXPECT_TRUE(log.contains("init threw: SONARO_TEST_DEV_INIT_THROW fault injection - skipping it")) << log.dump();
  EXPECT_TRUE(log.contains("m: failed to initialize selected device")) << log.dump();
}

TEST(BackendDirectories, ArgumentsAndAFilePath) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(sonaro_init_backends(nullptr), SONARO_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(sonaro_init_backends(""), SONARO_ERR_INVALID_ARGUMENT);
  // Opening for writing and closing again leaves an empty file. A path that exists but is no
  // folder must give the same status as a missing one.
  std::fclose(std::fopen((dir / "file").string().c_str(), "w"));
  EXPECT_EQ(sonaro_init_backends((dir / "file").string().c_str()), SONARO_ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(log.contains((dir / "file").string() + " is not an existing directory")) << log.dump();
  EXPECT_EQ(sonaro_init_backends((dir / "missing").string().c_str()), SONARO_ERR_FILE_NOT_FOUND);
  sonaro_backend_init_params p;
  sonaro_backend_init_params_default(&p);
  // The defaults are filled in first, so the size is the only thing wrong with the record.
  p.struct_size = 19;
  EXPECT_EQ(sonaro_init_backends_ex(&p), SONARO_ERR_STRUCT_SIZE);
}

// The first call names the folder by its full path, the other two by relative spellings that
// resolve to it only while the temporary folder is the current one. All three succeed, but the
// summary line may appear just once, which shows that the repeats were recognised as the same
// folder and not scanned again. The one device reported is the built-in CPU, since the folder is
// empty.
TEST(BackendDirectories, ADirectoryIsScannedOnceHoweverItIsWritten) {
  TempDir dir;
  std::filesystem::create_directory(dir / "mods");
  LogCapture log;
  ASSERT_EQ(sonaro_init_backends((dir / "mods").string().c_str()), SONARO_OK);
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(sonaro_init_backends("./mods/"), SONARO_OK);
  EXPECT_EQ(sonaro_init_backends("mods"), SONARO_OK);
  // Restored before dir is destroyed, so that the process does not stay in a folder about to go.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(log.count("compute device(s) registered after scanning"), 1u) << log.dump();
  EXPECT_TRUE(log.contains("sonaro_init_backends: 1 compute device(s) registered after scanning " +
                           (dir / "mods").string() + ": "))
      << log.dump();
}

}  // namespace
