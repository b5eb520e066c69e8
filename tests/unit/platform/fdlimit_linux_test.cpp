#include "platform/fdlimit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace lc::platform {
namespace {

// A soft limit below the hard one (a login session's 1024 under a hard limit of a million) is
// raised to the hard one.
TEST(FileLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "a hard limit too low to lower the soft one under it";
  rlimit lowered = before;
  lowered.rlim_cur = before.rlim_max == RLIM_INFINITY ? 1024 : before.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::optional<uint64_t> now = RaiseFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, uint64_t(after.rlim_cur));
  EXPECT_EQ(FileLimit(), now);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  (void)::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace lc::platform
