#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace parlivo::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "parlivo-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

std::filesystem::path fresh_file(const std::filesystem::path &dir, const std::string &name) {
  std::filesystem::path p = dir / name;
#ifdef _WIN32
  const std::filesystem::path base = p;
  for (int n = 1; std::filesystem::exists(p); ++n)
    p = base.parent_path() / (base.stem().string() + "-" + std::to_string(n) + base.extension().string());
#endif
  return p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace parlivo::test
