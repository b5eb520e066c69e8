#include "gui/icons.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "base/text.h"

namespace lc::gui {
namespace {

std::string windowsFile(const wchar_t* rel) {
  wchar_t dir[MAX_PATH];
  UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
  std::u16string path(dir, dir + n);
  for (const wchar_t* p = rel; *p; ++p) path += char16_t(*p);
  return FromUtf16(path);
}

TEST(LoadProgramIconWindows, ExtractsAnExecutablesIcon) {
  Result<IconPixels> icon = LoadProgramIcon(windowsFile(L"\\system32\\notepad.exe"), 32);
  ASSERT_TRUE(icon) << icon.error().message;
  EXPECT_EQ(icon->width, 32);
  EXPECT_EQ(icon->height, 32);
  ASSERT_EQ(icon->rgba.size(), 32u * 32 * 4);
  int opaque = 0;
  for (size_t i = 3; i < icon->rgba.size(); i += 4) opaque += icon->rgba[i] == 255;
  EXPECT_GT(opaque, 0);
}

TEST(LoadProgramIconWindows, NoIconIsAnError) {
  // The test program has no icon resource; a missing file has none either.
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path = FromUtf16(std::u16string(self, self + n));
  Result<IconPixels> none = LoadProgramIcon(path, 32);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no icon in " + path);
  EXPECT_FALSE(LoadProgramIcon(windowsFile(L"\\no-such-program.exe"), 32));
}

}  // namespace
}  // namespace lc::gui
