#include "gui_harness.h"

#include <GLFW/glfw3.h>

#include "support/desktop.h"
#include "ui/fonts.h"
#include "ui/settings/widgets.h"

namespace parlivo::test {

GuiHarness::GuiHarness(int width, int height) {
  if (!ui::init_gui()) return;
  ui::WindowOptions options;
  options.title = "Parlivo";
  options.width = width;
  options.height = height;
  Result<std::unique_ptr<ui::Window>> w = ui::Window::create(options);
  if (!w) return;
  window_ = std::move(*w);
}

GuiHarness::~GuiHarness() {
  widgets::set_text_fonts({});
  window_.reset();
}

void GuiHarness::frame(const std::function<void()> &draw, const std::filesystem::path &png) {
  glfwPollEvents();
  window_->begin_frame();
  const ui::Fonts &f = ui::fonts();
  widgets::set_text_fonts({f.small, f.semibold, f.heading});
  draw();
  window_->end_frame();
  if (png.empty()) return;
  // The frames before this one drew the same picture, so the screen shows it even
  // when the last one is still on its way to the server.
  glFinish();
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetWindowPos(window_->native(), &x, &y);
  glfwGetWindowSize(window_->native(), &w, &h);
  if (std::optional<Image> shot = capture_screen(x, y, w, h)) write_png(png, *shot);
}

ImVec2 GuiHarness::to_screen(ImVec2 point) const {
  int x = 0, y = 0;
  glfwGetWindowPos(window_->native(), &x, &y);
  return ImVec2(point.x + static_cast<float>(x), point.y + static_cast<float>(y));
}

}  // namespace parlivo::test
