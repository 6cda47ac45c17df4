#pragma once

#include <atomic>

#include "runtime/state.h"

namespace parlivo::test {

// A window toolkit stand-in that counts what the runtime asks of it.
class CountingGui : public GuiContext {
 public:
  void request_repaint() override { repaints.fetch_add(1); }
  void request_show() override { shows.fetch_add(1); }
  std::atomic<int> repaints{0};
  std::atomic<int> shows{0};
};

}  // namespace parlivo::test
