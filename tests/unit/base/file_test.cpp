#include "base/file.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "support/temp_dir.h"

namespace lc {
namespace {

TEST(File, WritesThroughTmpAndRename) {
  test::TempDir dir;
  auto path = dir.path() / "usage.json";
  ASSERT_FALSE(WriteFileAtomic(path, "first"));
  ASSERT_FALSE(WriteFileAtomic(path, "second"));
  auto got = ReadFile(path);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "second");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "usage.json.tmp"));
}

TEST(File, ErrorsNameThePathAndKeepTheCode) {
  test::TempDir dir;
  auto missing = ReadFile(dir.path() / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_NE(missing.error().message.find("nope.json"), std::string::npos);

  // Writing into a folder that does not exist fails and leaves nothing behind.
  Error e = WriteFileAtomic(dir.path() / "no" / "such" / "f.json", "x");
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsNotExist(e));
}

TEST(File, ReadFileLimitedRefusesLargerFiles) {
  test::TempDir dir;
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "fits", std::string(1024, 'x')));
  auto fits = ReadFileLimited(dir.path() / "fits", 1024);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->size(), 1024u);

  ASSERT_FALSE(WriteFileAtomic(dir.path() / "big", std::string(1025, 'x')));
  auto big = ReadFileLimited(dir.path() / "big", 1024);
  ASSERT_FALSE(big);
  EXPECT_TRUE(IsTooLarge(big.error()));
  EXPECT_EQ(big.error().message, PathToUtf8(dir.path() / "big") + ": the file is larger than 1 KiB");

  auto missing = ReadFileLimited(dir.path() / "nope", 1024);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(IsTooLarge(missing.error()));
}

TEST(File, MakeDirsCreatesParents) {
  test::TempDir dir;
  auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_FALSE(MakeDirs(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  ASSERT_FALSE(MakeDirs(deep));  // existing is fine
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "f", "x"));
  EXPECT_TRUE(MakeDirs(dir.path() / "f" / "g"));
}

TEST(File, RenameNoReplaceKeepsAnExistingTarget) {
  test::TempDir dir;
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "a", "a"));
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "b", "b"));
  Error e = RenameNoReplace(dir.path() / "a", dir.path() / "b");
  EXPECT_TRUE(IsExist(e)) << e.message;
  EXPECT_EQ(ReadFile(dir.path() / "a").value_or(""), "a");
  EXPECT_EQ(ReadFile(dir.path() / "b").value_or(""), "b");

  ASSERT_FALSE(RenameNoReplace(dir.path() / "a", dir.path() / "c"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
  EXPECT_EQ(ReadFile(dir.path() / "c").value_or(""), "a");
  EXPECT_TRUE(IsNotExist(RenameNoReplace(dir.path() / "a", dir.path() / "d")));
}

TEST(Error, WrapComposesAndKeepsTheCause) {
  Error root = MakeError("adapter \"x\" is listed twice", 17);
  Error e = Wrap("per-app rules", root);
  EXPECT_EQ(e.message, "per-app rules: adapter \"x\" is listed twice");
  EXPECT_EQ(e.code, 17);
  EXPECT_EQ(e.Root().message, root.message);
  EXPECT_FALSE(Error{});
  EXPECT_TRUE(e);
}

}  // namespace
}  // namespace lc
