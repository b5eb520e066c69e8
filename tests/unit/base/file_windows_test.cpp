#include "base/file.h"

#include <windows.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "support/temp_dir.h"

namespace lc {
namespace {

// A failing file operation reports the Windows code it met with the system's text for that code.
TEST(FileWindows, ErrorsCarryTheWindowsCodeAndItsText) {
  struct Case {
    const char* name;
    std::function<Error(const std::filesystem::path& dir)> run;
    int want;
  };
  const Case cases[] = {
      {"folder under a file",
       [](const std::filesystem::path& dir) {
         EXPECT_FALSE(WriteFileAtomic(dir / "f", "x"));
         return MakeDirs(dir / "f" / "g");
       },
       ERROR_PATH_NOT_FOUND},
      {"rename over a non-empty folder",
       [](const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir / "usage.json" / "inside");
         return WriteFileAtomic(dir / "usage.json", "x");
       },
       ERROR_ACCESS_DENIED},
      {"rename onto an existing file",
       [](const std::filesystem::path& dir) {
         EXPECT_FALSE(WriteFileAtomic(dir / "a", "a"));
         EXPECT_FALSE(WriteFileAtomic(dir / "b", "b"));
         return RenameNoReplace(dir / "a", dir / "b");
       },
       ERROR_ALREADY_EXISTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Error e = c.run(dir.path());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Root().code, c.want);
    EXPECT_EQ(e.Root().message, OsErrorText(c.want));
  }
}

}  // namespace
}  // namespace lc
