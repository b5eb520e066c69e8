#include "gui/native.h"

#include <windows.h>

#include <charconv>
#include <string>
#include <thread>

#include "platform/sysinfo.h"

namespace lc::gui {

namespace {

// DwmSetWindowAttribute's attributes: immersive dark mode (19 before Windows 10 2004, 20 since),
// the caption's colour and its text's colour (Windows 11).
constexpr DWORD DarkModeAttribute = 20, DarkModeAttributeBefore2004 = 19;
constexpr DWORD CaptionColorAttribute = 35, TextColorAttribute = 36;
// The first builds of Windows 10 1809 and 2004.
constexpr int Build1809 = 17763, Build2004 = 19041;

using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);

// dwmapi.dll's DwmSetWindowAttribute, looked up once; null where the system lacks it.
SetAttribute setAttribute() {
  static const SetAttribute fn = [] {
    HMODULE dwm = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return dwm ? reinterpret_cast<SetAttribute>(reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")))
               : nullptr;
  }();
  return fn;
}

// The system's build number ("10.0.22631" gives 22631), 0 when unknown.
int windowsBuild() {
  std::string v = platform::OsBuild();
  size_t dot = v.rfind('.');
  int build = 0;
  if (dot != std::string::npos) std::from_chars(v.data() + dot + 1, v.data() + v.size(), build);
  return build;
}

// 0x00BBGGRR, as the attributes take colours.
DWORD colorRef(uikit::Color c) { return DWORD(c.r) | DWORD(c.g) << 8 | DWORD(c.b) << 16; }

}  // namespace

std::optional<WindowPlace> WindowRect(uintptr_t handle) {
  auto h = reinterpret_cast<HWND>(handle);
  if (h == nullptr || IsIconic(h) || IsZoomed(h)) return std::nullopt;
  RECT r{};
  if (!GetWindowRect(h, &r) || r.right <= r.left || r.bottom <= r.top) return std::nullopt;
  return WindowPlace{int32_t(r.left), int32_t(r.top), int32_t(r.right), int32_t(r.bottom)};
}

void PlaceWindow(uintptr_t handle, const WindowPlace& p) {
  auto h = reinterpret_cast<HWND>(handle);
  if (h == nullptr) return;
  RECT r{p.left, p.top, p.right, p.bottom};
  if (MonitorFromRect(&r, MONITOR_DEFAULTTONULL) == nullptr) return;
  SetWindowPos(h, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void ShowNativeWindow(uintptr_t handle) {
  auto h = reinterpret_cast<HWND>(handle);
  if (h == nullptr) return;
  // Posted, not sent: the window's thread may be waiting for the caller's lock.
  ShowWindowAsync(h, IsIconic(h) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(h);
}

void StyleTitleBar(uintptr_t handle, bool dark, uikit::Color caption, uikit::Color text) {
  auto h = reinterpret_cast<HWND>(handle);
  SetAttribute set = setAttribute();
  if (h == nullptr || set == nullptr) return;
  const int build = windowsBuild();
  if (build < Build1809) return;
  BOOL on = dark ? TRUE : FALSE;
  if (FAILED(set(h, DarkModeAttribute, &on, sizeof on)) && build < Build2004) {
    (void)set(h, DarkModeAttributeBefore2004, &on, sizeof on);
  }
  // Windows 10 refuses these; the title bar keeps the dark or light mode's own colours there.
  DWORD cap = colorRef(caption), fg = colorRef(text);
  (void)set(h, CaptionColorAttribute, &cap, sizeof cap);
  (void)set(h, TextColorAttribute, &fg, sizeof fg);
}

bool ReduceMotion() {
  BOOL animate = TRUE;
  return SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animate, 0) && !animate;
}

void ReleaseMemory() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    HeapCompact(GetProcessHeap(), 0);
    // Pages the window touched leave the working set; they come back from the page file if used.
    SetProcessWorkingSetSize(GetCurrentProcess(), SIZE_T(-1), SIZE_T(-1));
  }).detach();
}

}  // namespace lc::gui
