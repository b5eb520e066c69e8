#include "platform/session_end.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"

namespace lc::platform {
namespace {

using namespace std::chrono_literals;

// The watch's hidden window, found as the system finds it: a top-level window of its class.
HWND findWindow() {
  static const std::u16string cls = ToUtf16(SessionEndWindowClass);
  for (int i = 0; i < 100; i++) {
    HWND w = FindWindowW(reinterpret_cast<const wchar_t*>(cls.c_str()), nullptr);
    if (w != nullptr) return w;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

TEST(SessionEndWindows, TheEndOfTheSessionWaitsForRoutingToEnd) {
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  auto watch = SessionEndWatch::Start(
      [&] {
        calls++;
        // Ending routing takes a while; the answer to the system waits for it.
        std::this_thread::sleep_for(300ms);
        finished = true;
      },
      "Lanecaster is turning routing off.");
  ASSERT_TRUE(watch->Active());
  HWND w = findWindow();
  // Wine makes no window without a display; tests/wine/test_session_end.sh runs this test on a
  // virtual one.
  if (w == nullptr) GTEST_SKIP() << "no window can be made here (Wine without a display)";

  // The query is agreed to at once; a session end that was cancelled ends nothing.
  EXPECT_EQ(SendMessageW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  SendMessageW(w, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(watch->Ended());

  // The real end: the answer comes only once routing has ended.
  EXPECT_EQ(SendMessageW(w, WM_QUERYENDSESSION, 0, 0), TRUE);
  SendMessageW(w, WM_ENDSESSION, TRUE, 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(watch->Ended());

  // Once is enough: a second end-session message finds routing ended.
  SendMessageW(w, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(calls, 1);

  // Stopping the watch takes its window away.
  watch.reset();
  EXPECT_FALSE(IsWindow(w));
}

}  // namespace
}  // namespace lc::platform
