#include "update/private_file.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace lc::update {
namespace {

using ::testing::HasSubstr;

TEST(HeldFile, SumsWhatIsHeldAndTakesNothingElse) {
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "Lanecaster-setup-1.3.0.exe";
  std::ofstream(file, std::ios::binary) << "abc";
  Result<HeldFile> held = HeldFile::Open(PathToUtf8(file));
  ASSERT_TRUE(held) << held.error().message;
  // SHA-256 of "abc"; the same again, read from the start each time.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(held->Sum().value_or(""), abc);
  EXPECT_EQ(held->Sum().value_or(""), abc);

  // A folder in its place is refused (Linux says so; Windows does not open it for reading at all).
  Result<HeldFile> folder = HeldFile::Open(PathToUtf8(dir.path()));
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message, HasSubstr(PathToUtf8(dir.path())));
  EXPECT_FALSE(HeldFile::Open(PathToUtf8(dir.path() / "missing")));
}

}  // namespace
}  // namespace lc::update
