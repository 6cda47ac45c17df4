// The interface's faces on Windows: Segoe UI from the system's fonts folder where it
// is, the DejaVu files shipped beside the program otherwise; either way the
// Romanian letters have glyphs of their own.
#include <gtest/gtest.h>

#include "platform/fonts.h"
#include "platform/system.h"
#include "platform/windows_text.h"

#include <fstream>
#include <optional>

#include "support/temp_dir.h"
#include "ui/fonts.h"

using namespace parlivo;

namespace {

// WINDIR for the life of the object (unset for nullopt), as it was afterwards.
class WindowsFolder {
 public:
  explicit WindowsFolder(const std::optional<std::filesystem::path> &folder) {
    wchar_t old[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"WINDIR", old, MAX_PATH);
    if (n > 0 && n < MAX_PATH) old_ = std::wstring(old, n);
    SetEnvironmentVariableW(L"WINDIR", folder ? folder->wstring().c_str() : nullptr);
  }
  ~WindowsFolder() { SetEnvironmentVariableW(L"WINDIR", old_ ? old_->c_str() : nullptr); }

 private:
  std::optional<std::wstring> old_;
};

std::filesystem::path shipped() { return platform::executable_path()->parent_path() / "fonts"; }

// Whether every face of a freshly built atlas has its own glyph for each letter.
void expect_romanian_glyphs(const ui::Fonts &f) {
  ImGui::GetIO().Fonts->Build();
  for (ImFont *face : {f.body, f.small, f.status, f.symbol, f.semibold, f.heading}) {
    ASSERT_NE(face, f.mono);
    for (ImWchar c : {0x103, 0x102, 0xE2, 0xC2, 0xEE, 0xCE, 0x219, 0x218, 0x21B, 0x21A, 0x2026}) {
      const ImFontGlyph *g = face->FindGlyphNoFallback(c);
      ASSERT_NE(g, nullptr) << std::hex << c;
      EXPECT_TRUE(g->Visible) << std::hex << c;
    }
  }
}

TEST(WindowsFonts, TheSystemsFaceThenTheShippedOneThenTheToolkits) {
  ASSERT_TRUE(std::filesystem::is_regular_file(shipped() / "DejaVuSans.ttf")) << "the build copies DejaVu beside the program";
  ASSERT_TRUE(std::filesystem::is_regular_file(shipped() / "DejaVuSans-Bold.ttf"));
  test::TempDir dir;
  std::filesystem::path with_segoe = dir / "with", without = dir / "without";
  std::filesystem::create_directories(with_segoe / "Fonts");
  std::filesystem::create_directories(without / "Fonts");
  // A stand-in for Segoe UI: any TrueType face under its file name.
  std::filesystem::copy_file(shipped() / "DejaVuSans-Bold.ttf", with_segoe / "Fonts" / "segoeui.ttf");

  struct Case {
    const char *name;
    std::optional<std::filesystem::path> windir;
    std::filesystem::path regular, bold;
  } cases[] = {
      {"Segoe UI there", with_segoe, with_segoe / "Fonts" / "segoeui.ttf", with_segoe / "Fonts" / "segoeuib.ttf"},
      {"no Segoe UI", without, shipped() / "DejaVuSans.ttf", shipped() / "DejaVuSans-Bold.ttf"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WindowsFolder windir(c.windir);
    ui::FontFiles files = ui::default_font_files();
    EXPECT_EQ(files.regular, c.regular);
    EXPECT_EQ(files.bold, c.bold);
    ImGuiContext *context = ImGui::CreateContext();
    ui::Fonts f = ui::load_fonts(files);
    expect_romanian_glyphs(f);
    ui::forget_fonts(context);
    ImGui::DestroyContext(context);
  }

  // Without WINDIR the system's folder is C:\Windows; the first candidate is there.
  {
    WindowsFolder windir(std::nullopt);
    auto candidates = platform::interface_font_candidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].regular, std::filesystem::path(L"C:\\Windows\\Fonts\\segoeui.ttf"));
    EXPECT_EQ(candidates[1].regular, shipped() / "DejaVuSans.ttf");
  }

  // Neither file: the toolkit's own font in every face, none missing.
  ImGuiContext *context = ImGui::CreateContext();
  ui::Fonts f = ui::load_fonts({without / "Fonts" / "segoeui.ttf", without / "Fonts" / "segoeuib.ttf"});
  for (ImFont *face : {f.body, f.small, f.status, f.symbol, f.semibold, f.heading}) EXPECT_EQ(face, f.mono);
  ui::forget_fonts(context);
  ImGui::DestroyContext(context);
}

}  // namespace
