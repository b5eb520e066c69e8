#include "platform/session_end.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace lc::platform {

struct SessionEndWatch::Impl {
  std::function<void()> endRouting;
  std::u16string reason;
  std::thread thread;
  HWND window = nullptr;  // set by the thread before it signals ready

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool ready = false;     // the window exists (or could not be made)
  bool started = false;   // endRouting was called
  bool finished = false;  // endRouting returned

  // Calls endRouting the first time; every caller returns once it has returned.
  void end() {
    {
      std::unique_lock lock(mu);
      if (started) {
        cv.wait(lock, [&] { return finished; });
        return;
      }
      started = true;
    }
    endRouting();
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }

  void run();
};

namespace {

std::mutex activeMu;
std::shared_ptr<SessionEndWatch::Impl> active;  // guarded by activeMu: the watch the console handler serves

const wchar_t* className() {
  static const std::u16string name = ToUtf16(SessionEndWindowClass);
  return reinterpret_cast<const wchar_t*>(name.c_str());
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* impl = reinterpret_cast<SessionEndWatch::Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_QUERYENDSESSION:
      // Agree, and say why the end waits: the system shows it while WM_ENDSESSION is handled.
      if (impl != nullptr) ShutdownBlockReasonCreate(hwnd, reinterpret_cast<const wchar_t*>(impl->reason.c_str()));
      return TRUE;
    case WM_ENDSESSION:
      if (impl != nullptr) {
        // The session really ends only with wParam set; otherwise it was cancelled.
        if (wParam != 0) impl->end();
        ShutdownBlockReasonDestroy(hwnd);
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

BOOL WINAPI consoleHandler(DWORD event) {
  // Ctrl+C and Ctrl+Break go on to the program's own stop handling.
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
  std::shared_ptr<SessionEndWatch::Impl> impl;
  {
    std::lock_guard lock(activeMu);
    impl = active;
  }
  if (impl == nullptr) return FALSE;
  impl->end();
  // Handled: the system ends the process now, routing already off.
  return TRUE;
}

}  // namespace

void SessionEndWatch::Impl::run() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.lpszClassName = className();
  // A second watch in one process finds the class registered already.
  RegisterClassExW(&wc);
  // A top-level window, never shown: message-only windows do not get the end-session messages.
  HWND w =
      CreateWindowExW(0, className(), L"Lanecaster", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (w != nullptr) SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  {
    std::lock_guard lock(mu);
    window = w;
    ready = true;
    cv.notify_all();
  }
  if (w == nullptr) return;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

std::unique_ptr<SessionEndWatch> SessionEndWatch::Start(std::function<void()> endRouting, std::string reason) {
  auto impl = std::make_shared<Impl>();
  impl->endRouting = std::move(endRouting);
  impl->reason = ToUtf16(reason);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  {
    std::unique_lock lock(raw->mu);
    raw->cv.wait(lock, [&] { return raw->ready; });
  }
  {
    std::lock_guard lock(activeMu);
    active = impl;
  }
  // Registered after the console was attached or made: attaching resets the handler list.
  SetConsoleCtrlHandler(consoleHandler, TRUE);
  return std::unique_ptr<SessionEndWatch>(new SessionEndWatch(std::move(impl)));
}

SessionEndWatch::SessionEndWatch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SessionEndWatch::~SessionEndWatch() {
  SetConsoleCtrlHandler(consoleHandler, FALSE);
  {
    std::lock_guard lock(activeMu);
    if (active == impl_) active.reset();
  }
  if (impl_->window != nullptr) PostMessageW(impl_->window, WM_CLOSE, 0, 0);
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool SessionEndWatch::Active() const { return true; }

bool SessionEndWatch::Ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started;
}

}  // namespace lc::platform
