// Model loading from arbitrary bytes: every input either loads (a test_arch model,
// whose weights then read back) or fails with a status; nothing crashes, aborts or
// leaks. The bytes are served from an in-memory file, so the real path is exercised:
// sniffing, ggml's GGUF reader, the registry, the load hook, mapping and copying.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sonaro.h"
#include "support/test_arch.h"

namespace {

struct Setup {
  parlivo::test::TestArchRegistration arch;
  Setup() { sonaro_log_set(nullptr, nullptr); }
};

// A test_arch model's weights read back; other architectures' models (from their
// seeds) are only freed.
void check_model(sonaro_model *model) {
  if (model->arch != &parlivo::test::test_arch_ops()) return;
  auto *m = static_cast<parlivo::test::TestArchModel *>(model);
  if (m->a == nullptr || m->b == nullptr || m->a->buffer == nullptr || m->b->buffer == nullptr) std::abort();
  std::vector<uint8_t> bytes(ggml_nbytes(m->b));
  ggml_backend_tensor_get(m->b, bytes.data(), 0, bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup setup;
  const int fd = memfd_create("model", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (uint8_t no_mmap : {0, 1}) {
    sonaro_model_load_params params;
    sonaro_model_load_params_default(&params);
    params.no_mmap = no_mmap;
    sonaro_model *model = nullptr;
    const sonaro_status status = sonaro_model_load_file(path.c_str(), &params, &model);
    if ((status == SONARO_OK) != (model != nullptr)) std::abort();
    if (status < 0 || status > 21) std::abort();
    if (model != nullptr && std::strcmp(sonaro_model_arch(model), "test_arch") == 0) check_model(model);
    sonaro_model_free(model);
    if (status != SONARO_OK) break;  // the copy path fails the same way
  }
  close(fd);
  return 0;
}
