#include "base/folders.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

namespace lc {
namespace {

// A temporary folder longer than MAX_PATH is given whole, not cut or left empty.
TEST(FoldersWindows, TempDirTakesLongPaths) {
  wchar_t old[32768];
  DWORD had = GetEnvironmentVariableW(L"TMP", old, 32768);
  std::wstring longDir = L"C:\\" + std::wstring(150, L'a') + L"\\" + std::wstring(150, L'b');
  ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", longDir.c_str()));
  std::string got = TempDir();
  SetEnvironmentVariableW(L"TMP", had > 0 ? old : nullptr);
  EXPECT_EQ(got, "C:\\" + std::string(150, 'a') + "\\" + std::string(150, 'b'));
}

}  // namespace
}  // namespace lc
