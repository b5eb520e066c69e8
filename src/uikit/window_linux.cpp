// The X11 back end: an Xlib window, frames put with XPutImage, input from the X event queue. The
// window's thread sleeps in poll() on the X connection and a self-pipe that other threads write to
// when they ask for a frame or for the window to close.

#include "uikit/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace lc::uikit {

namespace {

// The scale from the Xft.dpi resource (96 dpi is 1), or 1. The resources are read from the root
// window's RESOURCE_MANAGER property each time (XResourceManagerString keeps the text of when the
// display was opened), so that a desktop that changes its scale while we run is followed.
float displayScale(Display* d) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING, &type, &format,
                         &count, &after, &data) != Success ||
      !data) {
    return 1;
  }
  std::string rms(reinterpret_cast<const char*>(data), count);
  XFree(data);
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(rms.c_str());
  if (!db) return 1;
  float scale = 1;
  char* rtype = nullptr;
  XrmValue value{};
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &rtype, &value) && value.addr) {
    float dpi = std::strtof(value.addr, nullptr);
    if (dpi >= 48 && dpi <= 480) scale = dpi / 96;
  }
  XrmDestroyDatabase(db);
  return scale;
}

// The text of a Latin-1 key string as UTF-8 (what XLookupString gives without an input method).
std::string latin1ToUtf8(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    auto c = uint8_t(s[i]);
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Reads the CLIPBOARD selection as UTF-8 text, waiting a short while for its owner to answer.
class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(Display* d, ::Window w) : d_(d), w_(w) {
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    prop_ = XInternAtom(d, "LC_UIKIT_PASTE", False);
    targets_ = XInternAtom(d, "TARGETS", False);
  }

  std::string Get() override {
    ::Window owner = XGetSelectionOwner(d_, clipboard_);
    if (owner == None) return "";
    if (owner == w_) return own_;
    XConvertSelection(d_, clipboard_, utf8_, prop_, w_, CurrentTime);
    XFlush(d_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    XEvent ev;
    while (std::chrono::steady_clock::now() < deadline) {
      if (XCheckTypedWindowEvent(d_, w_, SelectionNotify, &ev)) {
        if (ev.xselection.property == None) return "";
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d_, w_, prop_, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data) {
          if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
          XFree(data);
        }
        return out;
      }
      struct pollfd p {
        ConnectionNumber(d_), POLLIN, 0
      };
      poll(&p, 1, 20);
    }
    return "";
  }

  void Set(std::string_view text) override {
    own_ = text;
    XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
  }

  // Answers another program's request for our selection.
  void Answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    if (req.target == targets_) {
      Atom list[] = {targets_, utf8_, XA_STRING};
      XChangeProperty(d_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 3);
      reply.property = req.property;
    } else if (req.target == utf8_ || req.target == XA_STRING) {
      XChangeProperty(d_, req.requestor, req.property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(own_.data()), int(own_.size()));
      reply.property = req.property;
    }
    XSendEvent(d_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
  }

 private:
  Display* d_;
  ::Window w_;
  Atom clipboard_, utf8_, prop_, targets_;
  std::string own_;
};

class X11Window final : public uikit::Window {
 public:
  X11Window(const WindowOptions& options, WindowEvents events) : options_(options), events_(std::move(events)) {}

  ~X11Window() override {
    if (!display_) return;
    // Closing the display leaves the graphics context's client-side record behind.
    if (gc_) XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }

  Error init() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return LastOsError("window: pipe");
    wakeRead_ = UniqueFd(fds[0]);
    wakeWrite_ = UniqueFd(fds[1]);
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
      const char* name = std::getenv("DISPLAY");
      return MakeError(std::string("window: cannot open the X display \"") + (name ? name : "") + "\"");
    }
    int screen = DefaultScreen(display_);
    Visual* visual = DefaultVisual(display_, screen);
    depth_ = DefaultDepth(display_, screen);
    // Frames are 0xAARRGGBB words, the layout of 24- and 32-bit TrueColor on little-endian X servers.
    if (visual->c_class != TrueColor || (depth_ != 24 && depth_ != 32) || visual->red_mask != 0xFF0000 ||
        visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
      return MakeError("window: the X display has no 24-bit TrueColor visual");
    }
    scale_ = displayScale(display_);
    width_ = int(std::lround(options_.width * scale_));
    height_ = int(std::lround(options_.height * scale_));
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, unsigned(width_), unsigned(height_), 0,
                                  0, BlackPixel(display_, screen));
    XSelectInput(display_, window_,
                 ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     LeaveWindowMask | StructureNotifyMask);
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
    XStoreName(display_, window_, options_.title.c_str());
    XChangeProperty(display_, window_, netName, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(options_.title.data()), int(options_.title.size()));
    deleteAtom_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display_, window_, &deleteAtom_, 1);
    setMinSize();
    // The resources change when the desktop's scale does.
    XSelectInput(display_, RootWindow(display_, screen), PropertyChangeMask);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    clipboard_ = std::make_unique<X11Clipboard>(display_, window_);
    driver_ = std::make_unique<FrameDriver>(events_, schedule_, *clipboard_);
    int writeFd = wakeWrite_.get();
    schedule_.SetWake([writeFd] {
      char b = 1;
      // A full pipe already holds a wake-up, so a failed write loses nothing.
      [[maybe_unused]] ssize_t n = write(writeFd, &b, 1);
    });
    return {};
  }

  Error Run() override {
    XMapWindow(display_, window_);
    XFlush(display_);
    if (events_.handleKnown) events_.handleKnown(uintptr_t(window_));
    bool paint = true;
    bool open = true;
    while (open) {
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (!handle(ev, paint)) {
          open = false;
          break;
        }
      }
      if (!open) break;
      if (closeAsked_.load() || (options_.maxFrames > 0 && driver_->Frames() >= uint64_t(options_.maxFrames))) {
        closeWindow();
        continue;
      }
      if (driver_->Step(SteadyNow(), width_, height_, scale_, image_, paint && mapped_)) {
        paint = false;
        present();
        continue;
      }
      wait();
    }
    return {};
  }

  void Close() override {
    closeAsked_.store(true);
    char b = 1;
    [[maybe_unused]] ssize_t n = write(wakeWrite_.get(), &b, 1);
  }

 private:
  // Sleeps until X events, a wake-up or the next due frame.
  void wait() {
    XFlush(display_);
    if (XPending(display_) > 0) return;
    int timeout = -1;
    if (std::optional<SteadyTime> next = driver_->Next()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - SteadyNow()).count();
      timeout = int(std::clamp<long long>(ms + 1, 0, 60000));
    }
    struct pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    poll(fds, 2, timeout);
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (read(wakeRead_.get(), buf, sizeof buf) > 0) {
      }
    }
  }

  void closeWindow() {
    if (closing_) return;
    closing_ = true;
    if (events_.closing) events_.closing();
    XDestroyWindow(display_, window_);
    XFlush(display_);
  }

  void present() {
    XImage* img = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), unsigned(depth_), ZPixmap, 0,
                               reinterpret_cast<char*>(image_.pixels.data()), unsigned(image_.width),
                               unsigned(image_.height), 32, image_.width * 4);
    if (!img) return;
    XPutImage(display_, window_, gc_, img, 0, 0, 0, 0, unsigned(image_.width), unsigned(image_.height));
    img->data = nullptr;  // the pixels belong to image_
    XDestroyImage(img);
    XFlush(display_);
  }

  Point dp(int x, int y) const { return {float(x) / scale_, float(y) / scale_}; }

  void setMinSize() {
    if (options_.minWidth <= 0 && options_.minHeight <= 0) return;
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = PMinSize;
    hints->min_width = int(std::lround(options_.minWidth * scale_));
    hints->min_height = int(std::lround(options_.minHeight * scale_));
    XSetWMNormalHints(display_, window_, hints);
    XFree(hints);
  }

  // The desktop's scale changed: keep the window's size in dp and draw at the new scale.
  void rescale(bool& paint) {
    float scale = displayScale(display_);
    if (std::fabs(scale - scale_) < 1e-3f) return;
    int w = int(std::lround(float(width_) / scale_ * scale)), h = int(std::lround(float(height_) / scale_ * scale));
    scale_ = scale;
    setMinSize();
    XResizeWindow(display_, window_, unsigned(std::max(1, w)), unsigned(std::max(1, h)));
    paint = true;
  }

  // One X event; false when the window is gone.
  bool handle(XEvent& ev, bool& paint) {
    switch (ev.type) {
      case MapNotify:
        mapped_ = true, paint = true;
        break;
      case Expose:
        paint = true;
        break;
      case ConfigureNotify:
        if (ev.xconfigure.width != width_ || ev.xconfigure.height != height_) {
          width_ = ev.xconfigure.width, height_ = ev.xconfigure.height;
          paint = true;
        }
        break;
      case MotionNotify:
        driver_->Input({InputEvent::Kind::PointerMove, dp(ev.xmotion.x, ev.xmotion.y)});
        break;
      case LeaveNotify:
        driver_->Input({InputEvent::Kind::PointerLeave, dp(ev.xcrossing.x, ev.xcrossing.y)});
        break;
      case ButtonPress:
      case ButtonRelease: {
        Point at = dp(ev.xbutton.x, ev.xbutton.y);
        unsigned b = ev.xbutton.button;
        if (b == Button1) {
          driver_->Input({ev.type == ButtonPress ? InputEvent::Kind::PointerDown : InputEvent::Kind::PointerUp, at});
        } else if ((b == Button4 || b == Button5) && ev.type == ButtonPress) {
          InputEvent e{InputEvent::Kind::Wheel, at};
          e.wheel = b == Button4 ? 1.0f : -1.0f;
          driver_->Input(e);
        }
        break;
      }
      case KeyPress:
        key(ev.xkey);
        break;
      case PropertyNotify:
        if (ev.xproperty.window == DefaultRootWindow(display_) && ev.xproperty.atom == XA_RESOURCE_MANAGER) {
          rescale(paint);
        }
        break;
      case SelectionRequest:
        clipboard_->Answer(ev.xselectionrequest);
        break;
      case ClientMessage:
        if (Atom(ev.xclient.data.l[0]) == deleteAtom_) closeWindow();
        break;
      case DestroyNotify:
        if (ev.xdestroywindow.window == window_) {
          if (events_.destroyed) events_.destroyed();
          return false;
        }
        break;
      default:
        break;
    }
    return true;
  }

  void key(XKeyEvent& xk) {
    char buf[32];
    KeySym sym = NoSymbol;
    int n = XLookupString(&xk, buf, sizeof buf, &sym, nullptr);
    InputEvent e{InputEvent::Kind::Key};
    e.shift = (xk.state & ShiftMask) != 0;
    e.ctrl = (xk.state & ControlMask) != 0;
    switch (sym) {
      case XK_Tab:
      case XK_ISO_Left_Tab:
        e.key = Key::Tab;
        break;
      case XK_Return:
      case XK_KP_Enter:
        e.key = Key::Enter;
        break;
      case XK_Escape:
        e.key = Key::Escape;
        break;
      case XK_BackSpace:
        e.key = Key::Backspace;
        break;
      case XK_Delete:
        e.key = Key::Delete;
        break;
      case XK_Left:
        e.key = Key::Left;
        break;
      case XK_Right:
        e.key = Key::Right;
        break;
      case XK_Up:
        e.key = Key::Up;
        break;
      case XK_Down:
        e.key = Key::Down;
        break;
      case XK_Home:
        e.key = Key::Home;
        break;
      case XK_End:
        e.key = Key::End;
        break;
      case XK_space:
        e.key = Key::Space;
        break;
      case XK_a:
      case XK_A:
        e.key = e.ctrl ? Key::A : Key::Unknown;
        break;
      case XK_c:
      case XK_C:
        e.key = e.ctrl ? Key::C : Key::Unknown;
        break;
      case XK_v:
      case XK_V:
        e.key = e.ctrl ? Key::V : Key::Unknown;
        break;
      case XK_x:
      case XK_X:
        e.key = e.ctrl ? Key::X : Key::Unknown;
        break;
      default:
        break;
    }
    if (sym == XK_ISO_Left_Tab) e.shift = true;
    if (e.key != Key::Unknown) driver_->Input(e);
    if (!e.ctrl && n > 0 && uint8_t(buf[0]) >= 0x20 && buf[0] != 0x7F) {
      InputEvent t{InputEvent::Kind::Text};
      t.text = latin1ToUtf8(buf, n);
      driver_->Input(t);
    }
  }

  WindowOptions options_;
  WindowEvents events_;
  Display* display_ = nullptr;
  ::Window window_ = 0;
  GC gc_ = nullptr;
  Atom deleteAtom_ = None;
  int depth_ = 24;
  float scale_ = 1;
  int width_ = 0, height_ = 0;
  bool mapped_ = false, closing_ = false;
  UniqueFd wakeRead_, wakeWrite_;
  std::atomic<bool> closeAsked_{false};
  std::unique_ptr<X11Clipboard> clipboard_;
  std::unique_ptr<FrameDriver> driver_;
  Image image_;
};

}  // namespace

Result<std::unique_ptr<Window>> OpenWindow(const WindowOptions& options, WindowEvents events) {
  auto w = std::make_unique<X11Window>(options, std::move(events));
  if (Error e = w->init()) return Fail(e);
  return std::unique_ptr<Window>(std::move(w));
}

}  // namespace lc::uikit
