#pragma once

// Turns the engine's tensor dumps on for the lifetime of a test scope: dumps go where
// SONARO_DUMP_DIR points, and the switch is read again on entry and on exit.

#include <cstdlib>
#include <string>

#include "dump/dump.h"

namespace parlivo::test {

class DumpSwitch {
 public:
  explicit DumpSwitch(const std::string &dir) {
    setenv("SONARO_DUMP_DIR", dir.c_str(), 1);
    sonaro::dump_reset_for_testing();
    sonaro::dump_init();
  }
  ~DumpSwitch() {
    unsetenv("SONARO_DUMP_DIR");
    sonaro::dump_reset_for_testing();
  }
  DumpSwitch(const DumpSwitch &) = delete;
  DumpSwitch &operator=(const DumpSwitch &) = delete;
};

}  // namespace parlivo::test
