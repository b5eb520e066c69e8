#include "base/shared_file.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace lc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Adds one to the number in the file (none: 0).
Error increment(const std::filesystem::path& path) {
  return UpdateFile(path, 64, [](const std::optional<std::string>& current) -> Result<std::string> {
    int n = current ? std::stoi(*current) : 0;
    return std::to_string(n + 1);
  });
}

// Writers at the same moment (threads here, processes in use) each see the others' changes: none
// is lost, and every one reports success.
TEST(SharedFile, ConcurrentUpdatesAllLand) {
  test::TempDir dir;
  const std::filesystem::path path = dir.path() / "conf" / "count.json";
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        if (increment(path)) failed++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(*ReadFile(path), std::to_string(kThreads * kEach));
}

TEST(SharedFile, AFailedChangeLeavesTheFile) {
  test::TempDir dir;
  const std::filesystem::path path = dir.path() / "settings.json";
  ASSERT_FALSE(increment(path));
  Error e = UpdateFile(
      path, 64, [](const std::optional<std::string>&) -> Result<std::string> { return Fail(MakeError("refused")); });
  EXPECT_EQ(e.message, "refused");
  EXPECT_EQ(*ReadFile(path), "1");
  // A file too large to be ours is not taken for a missing one.
  ASSERT_FALSE(WriteFileAtomic(path, std::string(100, '7')));
  EXPECT_THAT(increment(path).message, HasSubstr("larger than"));
}

// A writer waits while another holds the lock, and gives up after its time with a message that
// names the file and the lock.
TEST(SharedFile, AHeldLockMakesOthersWait) {
  test::TempDir dir;
  const std::filesystem::path path = dir.path() / "rules.json";
  Result<FileLock> held = FileLock::Acquire(path);
  ASSERT_TRUE(held) << held.error().message;
  Result<FileLock> second = FileLock::Acquire(path, 50ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, PathToUtf8(path) + " is being changed by another program (it holds " +
                                        PathToUtf8(path) + ".lock); try again");

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_FALSE(increment(path));
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done) << "wrote while the lock was held";
  *held = FileLock::Acquire(dir.path() / "other.json").value();  // gives up the first lock
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(*ReadFile(path), "1");
}

}  // namespace
}  // namespace lc
