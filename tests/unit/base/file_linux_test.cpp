#include "base/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace lc {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// The temporary files a write leaves in folder (there should be none).
std::vector<std::string> leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") out.push_back(entry.path().filename().string());
  }
  return out;
}

TEST(FileLinux, AFailedWriteClosesItsFileAndRemovesTheTemporary) {
  struct Case {
    const char* name;
    // Prepares the failure at target; undoes what it changed in the process when destroyed.
    std::function<std::shared_ptr<void>(const std::filesystem::path& target)> prepare;
    const char* err;
  };
  const Case cases[] = {
      // A file size limit below the data: the write itself fails.
      {"write fails",
       [](const std::filesystem::path&) {
         struct rlimit before {};
         ::getrlimit(RLIMIT_FSIZE, &before);
         struct rlimit small = before;
         small.rlim_cur = 2;
         ::setrlimit(RLIMIT_FSIZE, &small);
         auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
         return std::shared_ptr<void>(nullptr, [before, oldHandler](void*) {
           ::setrlimit(RLIMIT_FSIZE, &before);
           ::signal(SIGXFSZ, oldHandler);
         });
       },
       "write "},
      // A non-empty folder at the target cannot be renamed over.
      {"rename fails",
       [](const std::filesystem::path& target) {
         std::filesystem::create_directories(target / "inside");
         return std::shared_ptr<void>();
       },
       "rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::filesystem::path target = dir.path() / "usage.json";
    size_t before = openDescriptors();
    Error e;
    {
      std::shared_ptr<void> undo = c.prepare(target);
      e = WriteFileAtomic(target, "data");
    }
    EXPECT_THAT(e.message, HasSubstr(c.err));
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_THAT(leftovers(dir.path()), IsEmpty());
  }
}

// A file kept elsewhere and linked into place stays where it is: a save replaces the file the link
// names, keeps its permissions and owner, and the link stays a link. A new file gets the
// permissions asked for, whatever the umask.
TEST(FileLinux, WritesThroughALinkKeepingModeAndOwner) {
  test::TempDir dir;
  const std::filesystem::path real = dir.path() / "kept" / "rules.json";
  const std::filesystem::path link = dir.path() / "rules.json";
  std::filesystem::create_directories(real.parent_path());
  ASSERT_FALSE(WriteFileAtomic(real, "old", 0600));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  }
  std::filesystem::create_symlink("kept/rules.json", link);

  ASSERT_FALSE(WriteFileAtomic(link, "new", 0644));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  Result<std::string> got = ReadFile(real);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "new");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
  EXPECT_THAT(leftovers(real.parent_path()), IsEmpty());

  const mode_t mask = ::umask(077);
  Error fresh = WriteFileAtomic(dir.path() / "fresh.json", "x", 0644);
  ::umask(mask);
  ASSERT_FALSE(fresh);
  ASSERT_EQ(::stat((dir.path() / "fresh.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// In a folder that an elevated process writes but another user can change, a link that user
// planted must not aim the write at a file the user could not change.
TEST(FileLinux, ALinkAnotherUserPlantedIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link owned by another user";
  test::TempDir dir;
  const std::filesystem::path victim = dir.path() / "victim";
  ASSERT_FALSE(WriteFileAtomic(victim, "secret", 0600));
  const std::filesystem::path planted = dir.path() / "status.json";
  std::filesystem::create_symlink(victim, planted);
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  Error e = WriteFileAtomic(planted, "status");
  EXPECT_THAT(e.message, HasSubstr("that another user made; it is not written through"));
  EXPECT_EQ(*ReadFile(victim), "secret");
}

// A pipe in a file's place would hold a reader until a writer comes; a folder is no file either.
// Both are refused at once.
TEST(FileLinux, ReadingRefusesWhatIsNotAFile) {
  test::TempDir dir;
  const std::filesystem::path pipe = dir.path() / "rules.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::future<Result<std::string>> read = std::async(std::launch::async, [&] { return ReadFile(pipe); });
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the stuck reader go before failing.
    UniqueFd unblock(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    FAIL() << "reading a pipe waited for a writer";
  }
  Result<std::string> got = read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, pipe.string() + " is a pipe, not a file; it is not read");

  Result<std::string> folder = ReadFileLimited(dir.path(), 1024);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, dir.path().string() + " is a folder, not a file; it is not read");
}

}  // namespace
}  // namespace lc
