#include "platform/taskbar.h"

#include <windows.h>

#include <thread>

namespace lc::platform {

bool WaitForTray(Duration limit) {
  using namespace std::chrono_literals;
  SteadyTime deadline = SteadyNow() + limit;
  for (;;) {
    HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
    if (taskbar != nullptr && FindWindowExW(taskbar, nullptr, L"TrayNotifyWnd", nullptr) != nullptr) {
      // The area exists before Explorer is ready to take icons.
      std::this_thread::sleep_for(1s);
      return true;
    }
    if (SteadyNow() >= deadline) return false;
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace lc::platform
