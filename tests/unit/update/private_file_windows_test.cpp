#include "update/private_file.h"

#include <windows.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace lc::update {
namespace {

using ::testing::HasSubstr;

// While an installer is held for its start, nobody can change, rename or delete it.
TEST(HeldFileWindows, NobodyChangesItWhileHeld) {
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "Lanecaster-setup-1.3.0.exe";
  std::ofstream(file, std::ios::binary) << "installer";
  {
    Result<HeldFile> held = HeldFile::Open(PathToUtf8(file));
    ASSERT_TRUE(held) << held.error().message;
    HANDLE w = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(MoveFileExW(file.c_str(), (dir.path() / "moved.exe").c_str(), 0));
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    // Reading (the system starting it) is still allowed.
    HANDLE r = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    EXPECT_NE(r, INVALID_HANDLE_VALUE);
    if (r != INVALID_HANDLE_VALUE) CloseHandle(r);
  }
  EXPECT_TRUE(DeleteFileW(file.c_str()));
}

// Installers are kept only in a folder of the administrators: one that an ordinary program made
// first (every folder is its user's under Wine) is refused, and nothing is written into it.
TEST(InstallerDirWindows, AFolderSomeoneElseMadeIsRefused) {
  test::TempDir dir;
  std::filesystem::path planted = dir.path() / "updates";
  std::filesystem::create_directory(planted);
  Error e = PrepareInstallerDir(PathToUtf8(planted));
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message, HasSubstr("it must be a folder only administrators can change"));
}

}  // namespace
}  // namespace lc::update
