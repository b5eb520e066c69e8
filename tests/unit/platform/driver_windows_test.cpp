#include "platform/driver.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/executable.h"

namespace lc::platform {
namespace {

TEST(CheckDriver, LooksForWintunBesideTheExecutable) {
  Result<std::string> exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message;
  std::filesystem::path dll = PathFromUtf8(*exe).parent_path() / "wintun.dll";
  ASSERT_FALSE(std::filesystem::exists(dll)) << "a wintun.dll beside the test executable";
  EXPECT_EQ(CheckDriver().message, "wintun.dll not found next to " + *exe);
  std::ofstream(dll) << "";
  EXPECT_FALSE(CheckDriver());
  std::filesystem::remove(dll);
}

}  // namespace
}  // namespace lc::platform
