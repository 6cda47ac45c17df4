// The application's main window (ui::Window) with a frame loop of the test's own
// for driving the settings pages under Xvfb, and screenshots of it as PNG files.
#pragma once

#include <imgui.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "ui/window.h"

namespace parlivo::test {

class GuiHarness {
 public:
  GuiHarness(int width = 600, int height = 520);
  ~GuiHarness();
  GuiHarness(const GuiHarness &) = delete;
  GuiHarness &operator=(const GuiHarness &) = delete;

  bool ok() const { return window_ != nullptr; }

  // Handles the pending window events, then draws one frame with `draw`; with a
  // path, what the screen then shows of the window is written there as a PNG.
  void frame(const std::function<void()> &draw, const std::filesystem::path &png = {});

  // A point of the window's contents on the screen.
  ImVec2 to_screen(ImVec2 point) const;

 private:
  std::unique_ptr<ui::Window> window_;
};

}  // namespace parlivo::test
