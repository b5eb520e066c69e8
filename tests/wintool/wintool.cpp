// lc_wintool: the Windows desktop as the Wine tests of the desktop application need it.
//   lc_wintool            prints one line per top-level window ("window <pid> <visible 0|1>
//                         <width>x<height> <class> <title>") and one per window inside the taskbar
//                         ("taskbar <class> <title>"), titles in UTF-8
//   lc_wintool notify-area  gives Wine's taskbar the notification area window that Windows' has
//                         (TrayNotifyWnd inside Shell_TrayWnd), which the program waits for before it
//                         adds its icon; runs until it is ended

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? size_t(n) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

void names(HWND h, std::string& cls, std::string& title) {
  wchar_t c[256] = {}, t[512] = {};
  GetClassNameW(h, c, 256);
  GetWindowTextW(h, t, 512);
  cls = utf8(c);
  title = utf8(t);
}

BOOL CALLBACK topLevel(HWND h, LPARAM) {
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  RECT r{};
  GetWindowRect(h, &r);
  std::string cls, title;
  names(h, cls, title);
  std::printf("window %lu %d %ldx%ld %s %s\n", pid, IsWindowVisible(h) ? 1 : 0, r.right - r.left, r.bottom - r.top,
              cls.c_str(), title.c_str());
  return TRUE;
}

BOOL CALLBACK inTaskbar(HWND h, LPARAM) {
  std::string cls, title;
  names(h, cls, title);
  std::printf("taskbar %s %s\n", cls.c_str(), title.c_str());
  return TRUE;
}

}  // namespace

// Wine's taskbar (Shell_TrayWnd) takes notification icons but has no TrayNotifyWnd window.
int notifyArea() {
  HWND bar = nullptr;
  for (int i = 0; i < 200 && bar == nullptr; i++) {
    bar = FindWindowW(L"Shell_TrayWnd", nullptr);
    if (bar == nullptr) Sleep(50);
  }
  if (bar == nullptr) {
    std::fprintf(stderr, "lc_wintool: no taskbar\n");
    return 1;
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TrayNotifyWnd";
  RegisterClassW(&wc);
  if (!CreateWindowExW(0, L"TrayNotifyWnd", L"", WS_CHILD, 0, 0, 1, 1, bar, nullptr, wc.hInstance, nullptr)) {
    std::fprintf(stderr, "lc_wintool: could not add the notification area (%lu)\n", GetLastError());
    return 1;
  }
  std::printf("notify-area ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "notify-area") return notifyArea();
  EnumWindows(topLevel, 0);
  if (HWND bar = FindWindowW(L"Shell_TrayWnd", nullptr)) EnumChildWindows(bar, inTaskbar, 0);
  std::fflush(stdout);
  return 0;
}
