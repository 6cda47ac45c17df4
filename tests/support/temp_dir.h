#pragma once

#include <filesystem>
#include <string>

namespace parlivo::test {

// A fresh folder below the system's temporary folder, removed with its contents
// when the object goes.
// Where to write a new file called `name` in `dir` that a model may be loaded from.
// Windows refuses to write again a file that a loaded model still maps, so there a
// name already taken gets a number ("m.gguf", then "m-1.gguf", "m-2.gguf", ...);
// elsewhere it is dir / name.
std::filesystem::path fresh_file(const std::filesystem::path &dir, const std::string &name);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }
  // fresh_file in this folder.
  std::filesystem::path fresh(const std::string &name) const { return fresh_file(path_, name); }

 private:
  std::filesystem::path path_;
};

}  // namespace parlivo::test
