#include "gui/native.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/session_bus_linux.h"

namespace lc::gui {

namespace {

// A display connection of these helpers' own, opened on first use; its calls are serialised by the
// mutex. A window that went away meanwhile makes a request fail with BadWindow, which must not end
// the process as Xlib's default handler would.
std::mutex displayMu;
Display* display = nullptr;  // guarded by displayMu

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

Display* open() {
  if (display == nullptr) {
    XSetErrorHandler(ignoreErrors);
    display = XOpenDisplay(nullptr);
  }
  return display;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The window's 32-bit property as a list, empty when it has none.
std::vector<long> property32(Display* d, ::Window w, const char* name, Atom type) {
  Atom got = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, w, atom(d, name), 0, 64, False, type, &got, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    XFree(data);
  }
  return out;
}

bool iconic(Display* d, ::Window w) {
  std::vector<long> state = property32(d, w, "WM_STATE", atom(d, "WM_STATE"));
  return !state.empty() && state[0] == IconicState;
}

bool maximized(Display* d, ::Window w) {
  std::vector<long> states = property32(d, w, "_NET_WM_STATE", XA_ATOM);
  bool vert = false, horz = false;
  for (long s : states) {
    vert |= Atom(s) == atom(d, "_NET_WM_STATE_MAXIMIZED_VERT");
    horz |= Atom(s) == atom(d, "_NET_WM_STATE_MAXIMIZED_HORZ");
  }
  return vert && horz;
}

// The decorations a window manager put around the window: left, right, top, bottom.
std::array<long, 4> frameExtents(Display* d, ::Window w) {
  std::vector<long> e = property32(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (e.size() != 4) return {0, 0, 0, 0};
  return {e[0], e[1], e[2], e[3]};
}

}  // namespace

// The remembered rectangle is the frame's, as on Windows: the window's own area and the window
// manager's decorations around it.
std::optional<WindowPlace> WindowRect(uintptr_t handle) {
  if (handle == 0) return std::nullopt;
  std::lock_guard lock(displayMu);
  Display* d = open();
  if (d == nullptr) return std::nullopt;
  auto w = ::Window(handle);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || iconic(d, w) || maximized(d, w)) {
    return std::nullopt;
  }
  int x = 0, y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
  auto [l, r, t, b] = frameExtents(d, w);
  WindowPlace p{int32_t(x - l), int32_t(y - t), int32_t(x + a.width + r), int32_t(y + a.height + b)};
  if (p.right <= p.left || p.bottom <= p.top) return std::nullopt;
  return p;
}

void PlaceWindow(uintptr_t handle, const WindowPlace& r) {
  if (handle == 0) return;
  std::lock_guard lock(displayMu);
  Display* d = open();
  if (d == nullptr) return;
  // The screen is every monitor's area together.
  Screen* s = DefaultScreenOfDisplay(d);
  if (!OnSomeMonitor(r, {WindowPlace{0, 0, WidthOfScreen(s), HeightOfScreen(s)}})) return;
  auto w = ::Window(handle);
  auto [l, rt, t, b] = frameExtents(d, w);
  int width = r.right - r.left - int(l + rt), height = r.bottom - r.top - int(t + b);
  if (width <= 0 || height <= 0) return;
  // The window's gravity is north-west: the window manager puts its frame's corner at (x, y).
  XMoveResizeWindow(d, w, r.left, r.top, unsigned(width), unsigned(height));
  XFlush(d);
}

void ShowNativeWindow(uintptr_t handle) {
  if (handle == 0) return;
  std::lock_guard lock(displayMu);
  Display* d = open();
  if (d == nullptr) return;
  auto w = ::Window(handle);
  XMapRaised(d, w);
  // The window manager's way to activate a window (from a de-iconified one to the focus); source 1:
  // an application's request.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

void StyleTitleBar(uintptr_t handle, bool dark, uikit::Color, uikit::Color) {
  if (handle == 0) return;
  std::lock_guard lock(displayMu);
  Display* d = open();
  if (d == nullptr) return;
  // The variant that GNOME's and other window managers draw the title bar in; they have no way to
  // take its colours.
  const char* variant = dark ? "dark" : "light";
  XChangeProperty(d, ::Window(handle), atom(d, "_GTK_THEME_VARIANT"), atom(d, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(variant), int(std::strlen(variant)));
  XFlush(d);
}

namespace {

// The desktop's reduce-animations switch, asked of the session bus; may wait up to half a second.
bool askPortal() {
  Result<platform::BusPtr> bus = platform::OpenSessionBus();
  if (!bus) return false;
  // The desktop portal's settings: GNOME's switch, which other desktops' portals answer too.
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus->get(), &raw, "org.freedesktop.portal.Desktop",
                                     "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                     "Read") < 0) {
    return false;
  }
  platform::MessagePtr call(raw);
  (void)sd_bus_message_set_auto_start(call.get(), 0);
  if (sd_bus_message_append(call.get(), "ss", "org.gnome.desktop.interface", "enable-animations") < 0) return false;
  platform::BusError err;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call(bus->get(), call.get(), 500'000, &err.e, &reply) < 0) return false;
  platform::MessagePtr answer(reply);
  // Read wraps the value in a second variant.
  int enabled = 1;
  if (sd_bus_message_enter_container(answer.get(), 'v', "v") < 0 ||
      sd_bus_message_read(answer.get(), "v", "b", &enabled) < 0) {
    return false;
  }
  return enabled == 0;
}

}  // namespace

bool ReduceMotion() {
  // The window's thread must not wait for the bus: the question goes to a thread of its own and
  // each call answers with the last reply (animations on until the first one arrives).
  static std::atomic<bool> reduced{false};
  static std::atomic<bool> asking{false};
  if (!asking.exchange(true, std::memory_order_acq_rel)) {
    std::thread([] {
      reduced.store(askPortal(), std::memory_order_relaxed);
      asking.store(false, std::memory_order_release);
    }).detach();
  }
  return reduced.load(std::memory_order_relaxed);
}

void ReleaseMemory() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The frame buffers and glyph caches were freed with the window; give their pages back.
    malloc_trim(0);
  }).detach();
}

}  // namespace lc::gui
