// run_program (support/xvfb.h) for the Windows build, where the rest of xvfb.cpp has
// no counterpart: the program is looked up on PATH and waited for.
#if defined(_WIN32)

#include <process.h>

#include <string>
#include <vector>

#include "support/xvfb.h"

namespace parlivo::test {

int run_program(const std::vector<std::string> &argv) {
  if (argv.empty()) return -1;
  std::vector<const char *> args;
  for (const std::string &a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  const intptr_t status = _spawnvp(_P_WAIT, args[0], args.data());
  return status < 0 ? -1 : static_cast<int>(status);
}

}  // namespace parlivo::test

#endif  // _WIN32
