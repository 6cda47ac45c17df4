// The program under the end-to-end tests: the real entry with the model server, the
// pinned model files and the trust store taken from the file named by
// PARLIVO_E2E_CONFIG (lines "key=value"), since the tests make their own models and
// run their own server.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "app/app.h"

namespace {

std::map<std::string, std::string> read_config(const char *path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  const char *path = std::getenv("PARLIVO_E2E_CONFIG");
  if (path == nullptr) {
    std::fputs("PARLIVO_E2E_CONFIG is not set\n", stderr);
    return 3;
  }
  auto config = read_config(path);
  parlivo::RuntimeOptions options;
  options.vocabulary.url.clear();
  for (auto [file, prefix] : {std::pair{&options.models.speech, std::string("speech")},
                              std::pair{&options.models.langid, std::string("langid")}}) {
    file->sha256 = config[prefix + "_sha256"];
    file->size = std::stoull(config[prefix + "_size"]);
    file->url = config["server"].empty() ? "" : config["server"] + "desktop/parlivo/models/" + file->file_name;
  }
  options.models.client.trust_file = config["trust"];
  return parlivo::app_main(argc, argv, options);
}
