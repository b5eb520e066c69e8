#pragma once
// The window: a back end per OS moves pixels and input; the frame driver, the same for all,
// decides when a frame is due and draws it through the caller's frame function. A frame is drawn
// when input arrives, when any thread asks for one (now or at a time), while something animates,
// and when the OS needs the window painted; otherwise the window's thread sleeps.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "uikit/schedule.h"
#include "uikit/ui.h"

namespace lc::uikit {

struct WindowOptions {
  std::string title = "Lanecaster";
  float width = 800, height = 600;    // dp
  float minWidth = 0, minHeight = 0;  // dp
  int maxFrames = 0;                  // close by itself after this many frames (0: never)
};

// What the window reports, all on the window's thread.
struct WindowEvents {
  std::function<void(uintptr_t handle)> handleKnown;  // the native handle (HWND, X11 Window)
  std::function<void()> closing;                      // about to close
  std::function<void()> destroyed;                    // gone; Run returns next
  std::function<void(Ui& ui)> frame;                  // a frame is due: describe the window
};

// Turns input, requests and animation into frames; owned by a back end, on the window's thread.
class FrameDriver {
 public:
  FrameDriver(WindowEvents& events, FrameSchedule& schedule, Clipboard& clipboard);

  void Input(InputEvent e) { input_.push_back(std::move(e)); }
  // Draws a frame of w x h pixels at scale into image when one is due at now, or when force is
  // set (the OS asks for paint); returns true when it drew.
  bool Step(SteadyTime now, int w, int h, float scale, Image& image, bool force = false);
  // The earliest time a frame will be due without new input, nullopt when none.
  [[nodiscard]] std::optional<SteadyTime> Next() const;
  [[nodiscard]] uint64_t Frames() const { return frames_; }
  [[nodiscard]] Ui& UiContext() { return ui_; }

 private:
  WindowEvents& events_;
  FrameSchedule& schedule_;
  Text text_;
  Ui ui_;
  SteadyTime start_ = SteadyNow();
  SteadyTime last_{};
  bool moving_ = false;
  std::optional<SteadyTime> wake_;
  std::vector<InputEvent> input_;
  uint64_t frames_ = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  // Runs the window on the calling thread until it is closed and destroyed.
  [[nodiscard]] virtual Error Run() = 0;
  // Asks, from any thread, for the window to close (as if the user closed it).
  virtual void Close() = 0;
  // A frame now / at time t, from any thread.
  void RequestRedraw() { schedule_.RequestRedraw(); }
  void RequestFrameAt(SteadyTime t) { schedule_.RequestAt(t); }

 protected:
  FrameSchedule schedule_;
};

// A window of this OS (X11 on Linux, Win32 on Windows).
[[nodiscard]] Result<std::unique_ptr<Window>> OpenWindow(const WindowOptions& options, WindowEvents events);
// A window without a screen: frames are drawn at the given scale into an image nobody sees.
[[nodiscard]] std::unique_ptr<Window> OpenHeadlessWindow(const WindowOptions& options, float scale,
                                                         WindowEvents events);

// One frame of w x h dp at scale drawn off-screen at time now (seconds).
[[nodiscard]] Image RenderFrame(float w, float h, float scale, double now, const std::function<void(Ui&)>& frame);
// Frames drawn one after the other at the given times (seconds, rising) on one context, so that
// what eases or moves from frame to frame gets there; the last one is returned.
[[nodiscard]] Image RenderFrames(float w, float h, float scale, std::span<const double> times,
                                 const std::function<void(Ui&)>& frame);

}  // namespace lc::uikit
