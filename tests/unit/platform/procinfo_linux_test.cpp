#include "platform/procinfo.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace lc::platform {
namespace {

// A thread whose name holds spaces and parentheses is listed under that whole name.
TEST(ProcInfoLinux, ThreadNameWithParentheses) {
  std::mutex mu;
  std::condition_variable cv;
  bool named = false, done = false;
  uint64_t tid = 0;
  std::thread worker([&] {
    ::pthread_setname_np(::pthread_self(), "w (x) y)");
    std::unique_lock lock(mu);
    tid = static_cast<uint64_t>(::syscall(SYS_gettid));
    named = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return named; });
  }
  auto threads = Threads();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  worker.join();

  ASSERT_TRUE(threads.has_value()) << threads.error().message;
  auto it = std::find_if(threads->begin(), threads->end(), [&](const ThreadInfo& t) { return t.id == tid; });
  ASSERT_NE(it, threads->end());
  EXPECT_EQ(it->name, "w (x) y)");
  EXPECT_EQ(it->state.size(), 1u);
  EXPECT_GE(it->cpuSeconds, 0.0);
}

TEST(ProcInfoLinux, Memory) {
  auto m = Memory();
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_GT(m->resident, 0u);
  EXPECT_GE(m->peakResident, m->resident);
  EXPECT_GE(m->committed, m->resident);
}

}  // namespace
}  // namespace lc::platform
