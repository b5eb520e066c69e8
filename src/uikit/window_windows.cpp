// The Win32 back end: a window whose frames are copied into a DIB section and blitted, aware of
// each monitor's DPI, with input from its messages. The window's thread sleeps in
// MsgWaitForMultipleObjectsEx; other threads wake it by posting a message.

#include "uikit/window.h"

#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "base/os_error.h"
#include "base/text.h"

namespace lc::uikit {

namespace {

constexpr UINT WakeMessage = WM_APP + 1;
constexpr wchar_t ClassName[] = L"LanecasterUikitWindow";

std::wstring wide(std::string_view utf8) {
  std::u16string s = ToUtf16(utf8);
  return {s.begin(), s.end()};
}

class Win32Clipboard final : public Clipboard {
 public:
  explicit Win32Clipboard(HWND& hwnd) : hwnd_(hwnd) {}

  std::string Get() override {
    if (!OpenClipboard(hwnd_)) return "";
    std::string out;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
      if (auto* p = static_cast<const char16_t*>(GlobalLock(h))) {
        out = FromUtf16(p);
        GlobalUnlock(h);
      }
    }
    CloseClipboard();
    return out;
  }

  void Set(std::string_view text) override {
    std::u16string s = ToUtf16(text);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (s.size() + 1) * sizeof(char16_t));
    if (!h) return;
    auto* p = static_cast<char16_t*>(GlobalLock(h));
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    GlobalUnlock(h);
    if (!OpenClipboard(hwnd_)) {
      GlobalFree(h);
      return;
    }
    EmptyClipboard();
    // On success the clipboard owns the memory.
    if (!SetClipboardData(CF_UNICODETEXT, h)) GlobalFree(h);
    CloseClipboard();
  }

 private:
  HWND& hwnd_;
};

class Win32Window final : public uikit::Window {
 public:
  Win32Window(const WindowOptions& options, WindowEvents events)
      : options_(options), events_(std::move(events)), clipboard_(hwnd_), driver_(events_, schedule_, clipboard_) {}

  ~Win32Window() override {
    if (hwnd_) DestroyWindow(hwnd_);
    freeDib();
  }

  Error init() {
    // Per-monitor DPI (v2): the window is told when it moves to a monitor of another scale.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &Win32Window::proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = ClassName;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return LastOsError("window: register the window class");
    }
    UINT dpi = GetDpiForSystem();
    scale_ = float(dpi) / 96.0f;
    RECT r{0, 0, LONG(std::lround(options_.width * scale_)), LONG(std::lround(options_.height * scale_))};
    AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    std::wstring title = wide(options_.title);
    HWND h = CreateWindowExW(0, ClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             r.right - r.left, r.bottom - r.top, nullptr, nullptr, inst, this);
    if (!h) return LastOsError("window: create the window");
    // The monitor the window landed on may have its own scale: keep the size asked for in dp.
    if (UINT landed = GetDpiForWindow(h); landed != 0 && landed != dpi) {
      scale_ = float(landed) / 96.0f;
      RECT lr{0, 0, LONG(std::lround(options_.width * scale_)), LONG(std::lround(options_.height * scale_))};
      AdjustWindowRectExForDpi(&lr, WS_OVERLAPPEDWINDOW, FALSE, 0, landed);
      SetWindowPos(h, nullptr, 0, 0, lr.right - lr.left, lr.bottom - lr.top,
                   SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
    }
    HWND target = h;
    schedule_.SetWake([target] { PostMessageW(target, WakeMessage, 0, 0); });
    return {};
  }

  Error Run() override {
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    if (events_.handleKnown) events_.handleKnown(uintptr_t(hwnd_));
    while (!destroyed_) {
      MSG msg;
      while (!destroyed_ && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (destroyed_) break;
      if (closeAsked_.load() || (options_.maxFrames > 0 && driver_.Frames() >= uint64_t(options_.maxFrames))) {
        SendMessageW(hwnd_, WM_CLOSE, 0, 0);
        continue;
      }
      if (frame(paint_)) continue;
      DWORD timeout = INFINITE;
      if (std::optional<SteadyTime> next = driver_.Next()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - SteadyNow()).count();
        timeout = DWORD(std::clamp<long long>(ms + 1, 0, 60000));
      }
      MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    return {};
  }

  void Close() override {
    closeAsked_.store(true);
    PostMessageW(hwnd_, WakeMessage, 0, 0);
  }

 private:
  // Draws and shows a frame when one is due (or when force); true when it did.
  bool frame(bool force) {
    if (!hwnd_ || width_ <= 0 || height_ <= 0) return false;
    if (!driver_.Step(SteadyNow(), width_, height_, scale_, image_, force)) return false;
    paint_ = false;
    if (!ensureDib()) return true;
    std::memcpy(bits_, image_.pixels.data(), image_.pixels.size() * sizeof(uint32_t));
    HDC dc = GetDC(hwnd_);
    BitBlt(dc, 0, 0, width_, height_, memDc_, 0, 0, SRCCOPY);
    ReleaseDC(hwnd_, dc);
    return true;
  }

  bool ensureDib() {
    if (dib_ && dibW_ == image_.width && dibH_ == image_.height) return true;
    freeDib();
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = image_.width;
    bi.bmiHeader.biHeight = -image_.height;  // top-down rows, like the frame
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    dib_ = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (!dib_) return false;
    memDc_ = CreateCompatibleDC(nullptr);
    old_ = SelectObject(memDc_, dib_);
    dibW_ = image_.width, dibH_ = image_.height;
    return true;
  }

  void freeDib() {
    if (memDc_) {
      SelectObject(memDc_, old_);
      DeleteDC(memDc_);
      memDc_ = nullptr;
    }
    if (dib_) {
      DeleteObject(dib_);
      dib_ = nullptr;
    }
  }

  Point dp(LPARAM lp) const { return {float(short(LOWORD(lp))) / scale_, float(short(HIWORD(lp))) / scale_}; }

  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      self->hwnd_ = h;
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (!self) return DefWindowProcW(h, msg, wp, lp);
    return self->handle(msg, wp, lp);
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WakeMessage:
        return 0;
      case WM_CLOSE:
        if (events_.closing) events_.closing();
        DestroyWindow(hwnd_);
        return 0;
      case WM_DESTROY:
        if (events_.destroyed) events_.destroyed();
        destroyed_ = true;
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        hwnd_ = nullptr;
        return 0;
      case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hwnd_, &ps);
        EndPaint(hwnd_, &ps);
        // Drawn here too, so the window keeps painting inside the system's move and size loops.
        if (!frame(true)) paint_ = true;
        return 0;
      }
      case WM_ERASEBKGND:
        return 1;
      case WM_SIZE:
        width_ = LOWORD(lp), height_ = HIWORD(lp);
        paint_ = true;
        return 0;
      case WM_DPICHANGED: {
        scale_ = float(HIWORD(wp)) / 96.0f;
        const RECT* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        paint_ = true;
        return 0;
      }
      case WM_GETMINMAXINFO: {
        RECT r{0, 0, LONG(std::lround(options_.minWidth * scale_)), LONG(std::lround(options_.minHeight * scale_))};
        AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, UINT(std::lround(scale_ * 96)));
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        if (options_.minWidth > 0) mm->ptMinTrackSize.x = r.right - r.left;
        if (options_.minHeight > 0) mm->ptMinTrackSize.y = r.bottom - r.top;
        return 0;
      }
      case WM_MOUSEMOVE:
        if (!tracking_) {
          TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, hwnd_, 0};
          tracking_ = TrackMouseEvent(&tme) != 0;
        }
        driver_.Input({InputEvent::Kind::PointerMove, dp(lp)});
        return 0;
      case WM_MOUSELEAVE:
        tracking_ = false;
        driver_.Input({InputEvent::Kind::PointerLeave, {}});
        return 0;
      case WM_LBUTTONDOWN:
        SetCapture(hwnd_);
        driver_.Input({InputEvent::Kind::PointerDown, dp(lp)});
        return 0;
      case WM_LBUTTONUP:
        ReleaseCapture();
        driver_.Input({InputEvent::Kind::PointerUp, dp(lp)});
        return 0;
      case WM_MOUSEWHEEL: {
        POINT pt{short(LOWORD(lp)), short(HIWORD(lp))};
        ScreenToClient(hwnd_, &pt);
        InputEvent e{InputEvent::Kind::Wheel, {float(pt.x) / scale_, float(pt.y) / scale_}};
        e.wheel = float(GET_WHEEL_DELTA_WPARAM(wp)) / WHEEL_DELTA;
        driver_.Input(e);
        return 0;
      }
      case WM_KEYDOWN:
        key(wp);
        return 0;
      case WM_CHAR:
        typed(char16_t(wp));
        return 0;
      default:
        return DefWindowProcW(hwnd_, msg, wp, lp);
    }
  }

  void key(WPARAM vk) {
    InputEvent e{InputEvent::Kind::Key};
    e.shift = GetKeyState(VK_SHIFT) < 0;
    e.ctrl = GetKeyState(VK_CONTROL) < 0;
    switch (vk) {
      case VK_TAB:
        e.key = Key::Tab;
        break;
      case VK_RETURN:
        e.key = Key::Enter;
        break;
      case VK_ESCAPE:
        e.key = Key::Escape;
        break;
      case VK_BACK:
        e.key = Key::Backspace;
        break;
      case VK_DELETE:
        e.key = Key::Delete;
        break;
      case VK_LEFT:
        e.key = Key::Left;
        break;
      case VK_RIGHT:
        e.key = Key::Right;
        break;
      case VK_UP:
        e.key = Key::Up;
        break;
      case VK_DOWN:
        e.key = Key::Down;
        break;
      case VK_HOME:
        e.key = Key::Home;
        break;
      case VK_END:
        e.key = Key::End;
        break;
      case VK_SPACE:
        e.key = Key::Space;
        break;
      case 'A':
        e.key = e.ctrl ? Key::A : Key::Unknown;
        break;
      case 'C':
        e.key = e.ctrl ? Key::C : Key::Unknown;
        break;
      case 'V':
        e.key = e.ctrl ? Key::V : Key::Unknown;
        break;
      case 'X':
        e.key = e.ctrl ? Key::X : Key::Unknown;
        break;
      default:
        break;
    }
    if (e.key != Key::Unknown) driver_.Input(e);
  }

  // WM_CHAR brings UTF-16 code units; a surrogate pair comes as two messages.
  void typed(char16_t u) {
    if (u >= 0xD800 && u < 0xDC00) {
      highSurrogate_ = u;
      return;
    }
    std::u16string s;
    if (u >= 0xDC00 && u < 0xE000) {
      if (!highSurrogate_) return;
      s = {highSurrogate_, u};
    } else {
      s = {u};
    }
    highSurrogate_ = 0;
    if (u < 0x20 || u == 0x7F) return;  // control characters (Enter, Backspace, Ctrl+letters) come as keys
    InputEvent e{InputEvent::Kind::Text};
    e.text = FromUtf16(s);
    driver_.Input(e);
  }

  WindowOptions options_;
  WindowEvents events_;
  HWND hwnd_ = nullptr;
  Win32Clipboard clipboard_;
  FrameDriver driver_;
  Image image_;
  float scale_ = 1;
  int width_ = 0, height_ = 0;
  bool paint_ = true, destroyed_ = false, tracking_ = false;
  char16_t highSurrogate_ = 0;
  std::atomic<bool> closeAsked_{false};
  HBITMAP dib_ = nullptr;
  HDC memDc_ = nullptr;
  HGDIOBJ old_ = nullptr;
  void* bits_ = nullptr;
  int dibW_ = 0, dibH_ = 0;
};

}  // namespace

Result<std::unique_ptr<Window>> OpenWindow(const WindowOptions& options, WindowEvents events) {
  auto w = std::make_unique<Win32Window>(options, std::move(events));
  if (Error e = w->init()) return Fail(e);
  return std::unique_ptr<Window>(std::move(w));
}

}  // namespace lc::uikit
