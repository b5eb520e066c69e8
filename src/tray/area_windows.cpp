// The Windows notification-area facility: Shell_NotifyIconW on a hidden top-level window of our
// own class, whose callback message (1025) brings the icon's clicks; a left click opens the window,
// a right click the pop-up menu. When Explorer restarts it broadcasts "TaskbarCreated", and the
// icon is added again.
//
// The tray's calls are queued and applied on the facility's thread (the window's), woken by a
// posted message: the menu and the icon belong to that thread.

#include "tray/area.h"

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "base/text.h"
#include "brand/ico.h"

namespace lc::tray {

namespace {

constexpr UINT CallbackMessage = 1025;  // WM_USER + 1
constexpr UINT ApplyMessage = WM_APP + 2;
constexpr wchar_t ClassName[] = L"LanecasterTray";
constexpr UINT IconId = 1;

// The menu's command ids, by Item.
constexpr UINT commandOf(Item item) { return UINT(item) + 1; }

std::wstring wide(std::string_view utf8) {
  std::u16string s = ToUtf16(utf8);
  return {s.begin(), s.end()};
}

// The image of an ICO file closest to size pixels (the first at least that large), as an icon.
HICON iconFromIco(const std::string& ico, int size) {
  auto u16 = [&ico](size_t at) { return unsigned(uint8_t(ico[at])) | unsigned(uint8_t(ico[at + 1])) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (ico.size() < 6) return nullptr;
  const unsigned count = u16(4);
  size_t best = 0;
  int bestSize = 0;
  for (unsigned i = 0; i < count; i++) {
    size_t e = 6 + 16 * size_t(i);
    if (e + 16 > ico.size()) return nullptr;
    int s = ico[e] == 0 ? 256 : int(uint8_t(ico[e]));
    bool better = bestSize == 0 || (bestSize < size ? s > bestSize : (s >= size && s < bestSize));
    if (better) best = e, bestSize = s;
  }
  if (bestSize == 0) return nullptr;
  const size_t bytes = u32(best + 8), offset = u32(best + 12);
  if (offset > ico.size() || bytes > ico.size() - offset) return nullptr;
  // The entries hold PNG files, which CreateIconFromResourceEx takes as they are.
  auto* data = reinterpret_cast<PBYTE>(const_cast<char*>(ico.data() + offset));
  return CreateIconFromResourceEx(data, DWORD(bytes), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
}

// Admits the shell's messages (the icon's callback message and "TaskbarCreated") to our hidden
// window: a window of an elevated process does not receive them from the unelevated shell otherwise.
void allowShellMessages() {
  const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        wchar_t cls[64] = {};
        if (pid != GetCurrentProcessId() || GetClassNameW(h, cls, 64) == 0 || std::wcscmp(cls, ClassName) != 0) {
          return TRUE;
        }
        ChangeWindowMessageFilterEx(h, CallbackMessage, MSGFLT_ALLOW, nullptr);
        ChangeWindowMessageFilterEx(h, UINT(lp), MSGFLT_ALLOW, nullptr);
        return FALSE;
      },
      LPARAM(taskbarCreated));
}

class Win32Area final : public Area {
 public:
  Win32Area(std::function<void(Click)> clicked, std::function<void(std::string_view)> unavailable)
      : clicked_(std::move(clicked)), unavailable_(std::move(unavailable)) {}

  // Makes the window, its menu and the icons, and adds the icon.
  Error Open();
  // Serves the window's messages for the rest of the process.
  void Loop();

  void Remove() override {
    // Shell_NotifyIconW may be called from any thread; the window is there from Open on.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = IconId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }
  void SetIcon(bool on) override {
    post([this, on] {
      on_ = on;
      notify(NIM_MODIFY, NIF_ICON);
    });
  }
  void SetTooltip(std::string_view text) override {
    post([this, t = wide(text)] {
      tip_ = t;
      notify(NIM_MODIFY, NIF_TIP);
    });
  }
  void SetTitle(Item item, std::string_view title) override {
    post([this, item, t = wide(title)] {
      MENUITEMINFOW mi{};
      mi.cbSize = sizeof mi;
      mi.fMask = MIIM_STRING;
      mi.dwTypeData = const_cast<wchar_t*>(t.c_str());
      SetMenuItemInfoW(menu_, commandOf(item), FALSE, &mi);
    });
  }
  void SetEnabled(Item item, bool enabled) override {
    post([this, item, enabled] {
      EnableMenuItem(menu_, commandOf(item), MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
    });
  }

 private:
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(f));
    }
    PostMessageW(hwnd_, ApplyMessage, 0, 0);
  }
  // Shell_NotifyIconW with what is current.
  bool notify(DWORD what, UINT flags) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = IconId;
    nid.uFlags = flags;
    nid.uCallbackMessage = CallbackMessage;
    nid.hIcon = on_ ? onIcon_ : offIcon_;
    // The tooltip holds 127 characters.
    wcsncpy(nid.szTip, tip_.c_str(), sizeof nid.szTip / sizeof nid.szTip[0] - 1);
    return Shell_NotifyIconW(what, &nid) != FALSE;
  }
  void add() {
    if (!notify(NIM_ADD, NIF_MESSAGE | NIF_ICON | NIF_TIP) && !told_) {
      told_ = true;
      if (unavailable_) unavailable_("the taskbar did not take the tray icon");
    }
  }
  void popup();

  std::function<void(Click)> clicked_;
  std::function<void(std::string_view)> unavailable_;
  // The facility's thread's.
  HWND hwnd_ = nullptr;
  HMENU menu_ = nullptr;
  HICON onIcon_ = nullptr, offIcon_ = nullptr;
  bool on_ = false;
  std::wstring tip_ = L"Lanecaster";
  UINT taskbarCreated_ = 0;
  bool told_ = false;

  std::mutex mu_;                            // guards queue_
  std::deque<std::function<void()>> queue_;  // the tray's calls
};

LRESULT CALLBACK Win32Area::proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<Win32Area*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->hwnd_ = h;
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Win32Area*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(h, msg, wp, lp);
  return self->handle(msg, wp, lp);
}

LRESULT Win32Area::handle(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
    // Explorer restarted: the icon is gone with the old taskbar.
    add();
    return 0;
  }
  switch (msg) {
    case ApplyMessage: {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mu_);
        work.swap(queue_);
      }
      for (auto& f : work) f();
      return 0;
    }
    case CallbackMessage:
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
          clicked_(Click::Icon);
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          popup();
          break;
        default:
          break;
      }
      return 0;
    default:
      return DefWindowProcW(hwnd_, msg, wp, lp);
  }
}

void Win32Area::popup() {
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(hwnd_);
  UINT cmd = UINT(TrackPopupMenuEx(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, hwnd_, nullptr));
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  if (cmd == commandOf(Item::Open)) clicked_(Click::Open);
  if (cmd == commandOf(Item::Toggle)) clicked_(Click::Toggle);
  if (cmd == commandOf(Item::Quit)) clicked_(Click::Quit);
}

Error Win32Area::Open() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Win32Area::proc;
  wc.hInstance = inst;
  wc.lpszClassName = ClassName;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return LastOsError("tray: register the window class");
  }
  // A top-level window (never shown), so that the shell's broadcasts reach it.
  if (!CreateWindowExW(0, ClassName, L"Lanecaster", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, this)) {
    return LastOsError("tray: create the window");
  }
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  menu_ = CreatePopupMenu();
  for (const MenuEntry& m : Menu) {
    std::wstring title = wide(m.title);
    AppendMenuW(menu_, MF_STRING | (m.enabled ? MF_ENABLED : MF_GRAYED), commandOf(m.item), title.c_str());
    if (m.item == Item::Status || m.item == Item::Toggle) AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
  }
  allowShellMessages();
  const int size = GetSystemMetrics(SM_CXSMICON);
  if (Result<std::string> on = brand::TrayICO(true)) onIcon_ = iconFromIco(*on, size);
  if (Result<std::string> off = brand::TrayICO(false)) offIcon_ = iconFromIco(*off, size);
  add();
  return {};
}

void Win32Area::Loop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

Error RunArea(std::function<void(Area&)> ready, std::function<void(Click)> clicked,
              std::function<void(std::string_view)> unavailable) {
  auto area = std::make_shared<Win32Area>(std::move(clicked), std::move(unavailable));
  if (Error e = area->Open()) return e;
  // The tray's thread keeps the facility for as long as it uses it.
  std::thread([area, ready = std::move(ready)] { ready(*area); }).detach();
  area->Loop();
  return MakeError("tray: the message loop ended");
}

}  // namespace lc::tray
