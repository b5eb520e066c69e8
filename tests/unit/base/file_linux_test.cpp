#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace lc {
namespace {

using ::testing::HasSubstr;

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST(FileLinux, AFailedWriteClosesItsFileAndRemovesTheTemporary) {
  struct Case {
    const char* name;
    // Prepares the failure at target; what it returns stays open for the write.
    std::function<UniqueFd(const std::filesystem::path& target)> prepare;
    const char* err;
  };
  const Case cases[] = {
      // A pipe in the temporary file's place takes the data but cannot be synced.
      {"sync fails",
       [](const std::filesystem::path& target) {
         std::string tmp = target.string() + ".tmp";
         EXPECT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
         return UniqueFd(::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       },
       "write "},
      // A non-empty folder at the target cannot be renamed over.
      {"rename fails",
       [](const std::filesystem::path& target) {
         std::filesystem::create_directories(target / "inside");
         return UniqueFd();
       },
       "rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::filesystem::path target = dir.path() / "usage.json";
    UniqueFd keep = c.prepare(target);
    size_t before = openDescriptors();
    Error e = WriteFileAtomic(target, "data");
    EXPECT_THAT(e.message, HasSubstr(c.err));
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "usage.json.tmp"));
  }
}

}  // namespace
}  // namespace lc
