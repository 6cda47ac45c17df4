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

// Whether only this process's user may use the file: mode 0600 on Linux; on Windows
// an access list that lets in the user and no one else (but the system itself).
bool private_to_user(const std::filesystem::path &file);

// Makes `link` a symbolic link to the file `target`; false when the system made none
// (Windows makes them only with a privilege or in developer mode, and wine's call to
// make one does nothing).
bool make_file_symlink(const std::filesystem::path &target, const std::filesystem::path &link);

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
