#pragma once
// The window shell's system calls: remembering and restoring the window's place, bringing it to
// the front, the title bar's colours, the system's animation setting, and giving memory back once
// the window is gone. Windows: user32 and dwmapi on the HWND. Linux: the X11 window, through a
// display connection of its own, so that any thread may call these.

#include <cstdint>
#include <optional>
#include <vector>

#include "uikit/canvas.h"

namespace lc::gui {

// A window's rectangle in screen pixels.
struct WindowPlace {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const WindowPlace&) const = default;
};

// The window's rectangle when it is worth remembering: the handle is not 0, the window is neither
// minimised nor maximised, and the rectangle has a positive width and height.
[[nodiscard]] std::optional<WindowPlace> WindowRect(uintptr_t handle);

// Moves and sizes the window to r, keeping its z-order and without activating it; nothing when no
// monitor shows any of r (a monitor unplugged since).
void PlaceWindow(uintptr_t handle, const WindowPlace& r);

// Restores the window when it is minimised, else shows it, and brings it to the front; nothing
// for 0.
void ShowNativeWindow(uintptr_t handle);

// The title bar in the palette's colours: dark mode on or off, the caption's colour and its text's.
// Windows 10 1809 and later take the dark mode, Windows 11 the colours; older systems keep their
// own title bar. Linux: the window asks the desktop for its dark or light title bar.
void StyleTitleBar(uintptr_t handle, bool dark, uikit::Color caption, uikit::Color text);

// Whether the user asked the system for fewer animations: Windows' client-area animation setting,
// the desktop's "enable-animations" setting on Linux (through the desktop portal).
[[nodiscard]] bool ReduceMotion();

// After a second, in the background, gives the memory the closed window used back to the system.
void ReleaseMemory();

// Whether any monitor shows part of r; in pixels of the screen, the rectangles of the monitors.
[[nodiscard]] bool OnSomeMonitor(const WindowPlace& r, const std::vector<WindowPlace>& monitors);

}  // namespace lc::gui
