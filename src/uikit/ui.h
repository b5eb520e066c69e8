#pragma once
// The immediate-mode context of one window. Every frame the caller describes the whole window
// again: widgets draw into the canvas and report what the input of this frame did to them. Widgets
// are told apart by an Id that stays the same from frame to frame; the few things that must last
// between frames (which widget is pressed, has the focus, where the pointer rested) are kept here,
// and a widget's own data (the text of a field, a list's position) stays with the caller.
// All positions are in dp, in the canvas's current coordinates.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "uikit/canvas.h"
#include "uikit/text.h"
#include "uikit/theme.h"

namespace lc::uikit {

using Id = uint64_t;
// An Id from a text key (FNV-1a); Child mixes a parent Id with an index, for rows of a list.
[[nodiscard]] Id MakeId(std::string_view key);
[[nodiscard]] Id ChildId(Id parent, uint64_t index);

enum class Key { Unknown, Tab, Enter, Escape, Backspace, Delete, Left, Right, Home, End, Up, Down, Space, A, C, V, X };

// One piece of input, in window dp.
struct InputEvent {
  enum class Kind { PointerMove, PointerDown, PointerUp, PointerLeave, Wheel, Key, Text };
  Kind kind = Kind::PointerMove;
  Point pos{};      // pointer events
  float wheel = 0;  // Wheel: notches, positive away from the user (scrolls up)
  Key key = Key::Unknown;
  bool shift = false, ctrl = false;
  std::string text{};  // Text: UTF-8 typed by the user
};

// The system clipboard as the back end provides it.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  [[nodiscard]] virtual std::string Get() = 0;
  virtual void Set(std::string_view text) = 0;
};

// A clipboard within the process (headless windows, tests).
class MemoryClipboard final : public Clipboard {
 public:
  std::string Get() override { return text_; }
  void Set(std::string_view text) override { text_ = text; }

 private:
  std::string text_;
};

struct Interaction {
  bool hovered = false;  // the pointer is over it (and nothing holds the pointer)
  bool pressed = false;  // the pointer went down on it and is still down
  bool clicked = false;  // press and release both on it, or Enter/Space while it has the focus
  bool focused = false;  // it has the keyboard focus
};

// A single-line field's text and selection; the caller keeps it between frames.
struct TextFieldState {
  std::string text;
  size_t caret = 0;   // byte offset, on a character boundary
  size_t anchor = 0;  // the other end of the selection (== caret when nothing is selected)
  float scroll = 0;   // dp the text is shifted left to keep the caret in view
};

struct TextFieldResult {
  bool changed = false;  // the text changed this frame
  bool entered = false;  // Enter was pressed in it
};

// A vertically scrolling list's position; the caller keeps it and may set it.
struct ScrollState {
  float offset = 0;  // dp scrolled from the top
  float grab = -1;   // while the bar is dragged, where on the thumb it was taken (dp); else -1
};

class Ui {
 public:
  Ui(Text& text, Clipboard& clipboard);

  // Starts a frame at time now (seconds, any fixed origin) with the input since the last frame.
  void BeginFrame(Canvas& canvas, std::span<const InputEvent> events, double now);
  // Ends the frame: draws the tooltip layer and settles keyboard focus moves.
  void EndFrame();

  [[nodiscard]] Canvas& Draw() { return *canvas_; }
  [[nodiscard]] Text& Fonts() { return text_; }
  [[nodiscard]] const Palette& Pal() const { return palette_; }
  void SetPalette(const Palette& p) { palette_ = p; }
  [[nodiscard]] double Now() const { return now_; }
  // Seconds since the previous frame, at most 0.1.
  [[nodiscard]] float Dt() const { return dt_; }
  [[nodiscard]] bool ReducedMotion() const { return reduced_; }
  void SetReducedMotion(bool on) { reduced_ = on; }
  [[nodiscard]] Point Pointer() const;
  // Whether the key was pressed during this frame.
  [[nodiscard]] bool KeyPressed(Key k) const;

  // Something is still moving: draw the next frame straight away.
  void SetMoving() { moving_ = true; }
  [[nodiscard]] bool Moving() const { return moving_; }
  // Draw a frame again at time t (same origin as now), or earlier.
  void WakeAt(double t);
  [[nodiscard]] std::optional<double> WakeTime() const { return wake_; }

  // --- motion ---
  // Every value below is kept per Id from frame to frame, set moving while it changes, and takes
  // its target at once while motion is reduced.
  // A timed transition: on first use it stands at the target; when the target changes it goes
  // from where it is to the new target over duration seconds, easing out (cubic).
  float Tween(Id id, float duration, float target);
  // A transition towards 1 that starts from 0 the first time the Id is used.
  float Appear(Id id, float duration);
  // Forgets the Id's transition: it starts afresh next time (an Appear appears again).
  void ForgetTween(Id id) { tweens_.erase(id); }
  // A pair of values that follow their targets, starting from 0: each frame they move
  // (target - value) * (1 - e^(-rate * dt)), and take the targets once both are within snap.
  // Reduced motion does not change them: they carry figures, not decoration.
  std::array<float, 2> Follow(Id id, std::array<float, 2> target, float rate, float snap);
  // 0.5 + 0.5 sin(2 pi t / period), or 1 while motion is reduced; keeps frames coming.
  float Pulse(float period);

  // --- input ---
  // A click area: reports hover, press, click and focus. Focusable areas take part in Tab order,
  // which is the order they are made in: draw a page in reading order.
  Interaction ClickArea(Id id, const Rect& r, bool focusable = true);
  // The focus ring around an element with the given radius, when it has the keyboard focus.
  void FocusRing(Id id, const Rect& r, float radius);
  [[nodiscard]] Id Focused() const { return focus_; }
  void SetFocus(Id id) { focus_ = id; }
  // A single-line text field. allowed lists the characters that may be typed or pasted ("" = all).
  TextFieldResult TextField(Id id, const Rect& r, TextFieldState& st, std::string_view allowed = "",
                            std::string_view placeholder = "");
  // A tick box with its label; returns true when it was toggled this frame.
  bool TickBox(Id id, const Rect& r, std::string_view label, bool& value);
  // A radio group laid out one option per row of the given height; returns true when the choice
  // changed this frame.
  bool RadioGroup(Id id, const Rect& r, std::span<const std::string_view> options, int& selected, float rowHeight);
  // A vertically scrolling region: what is drawn between the two calls is clipped to r and shifted
  // up by the offset; contentHeight is the full height of the content. Wheel and the bar's thumb
  // move it, and so does Tab: the focus moving onto an area inside scrolls it into view. So that
  // Tab reaches every row, take the click areas of rows outside the view too (drawing them can be
  // skipped).
  void BeginScroll(Id id, const Rect& r, ScrollState& st, float contentHeight);
  void EndScroll();
  // A tooltip for an owner: shown after the pointer has rested 450 ms on it, its right edge at the
  // anchor and its top 6 dp below it.
  void Tooltip(Id owner, bool hovered, std::string_view text, Point anchor);

 private:
  struct ScrollFrame {
    Id id;
    Rect r;
    ScrollState* st;
    float content;
  };
  struct TweenState {
    float from = 0, to = 0;
    double start = 0;
    float duration = 0;
  };
  struct PendingTip {
    std::string text;
    Point anchor;  // window coordinates
    float fade;
  };

  [[nodiscard]] bool pointerIn(const Rect& r) const;
  float xToIndex(const TextFieldState& st, float x, const TextStyle& style, size_t& out);

  Text& text_;
  Clipboard& clipboard_;
  Canvas* canvas_ = nullptr;
  Palette palette_ = DarkPalette();
  double now_ = 0, last_ = -1;
  float dt_ = 0;
  bool reduced_ = false;
  bool moving_ = false;
  std::optional<double> wake_;

  // This frame's input.
  Point pointer_{-1e6f, -1e6f};
  bool pointerDown_ = false;  // the button is held at the end of the frame
  bool wentDown_ = false, wentUp_ = false;
  Point downAt_{}, upAt_{};
  float wheel_ = 0;
  std::vector<InputEvent> keys_;  // Key and Text events, in order
  bool claimed_ = false;          // a focusable area took this frame's press

  Id active_ = 0;                      // the area the pointer went down on, while it is held
  Id focus_ = 0;                       // keyboard focus
  bool focusVisible_ = false;          // the focus came from the keyboard: show the ring
  int tabMove_ = 0;                    // Tab presses (Shift+Tab -1): move the focus at the end of the frame
  std::vector<Id> order_, lastOrder_;  // focusable ids in drawing order, this and the last frame
  bool revealFocus_ = false;           // the keyboard moved the focus: scroll it into view
  std::vector<ScrollFrame> scrolls_;
  std::unordered_map<Id, TweenState> tweens_;
  std::unordered_map<Id, std::array<float, 2>> follows_;
  std::unordered_map<Id, double> restSince_;  // tooltip owners under the pointer, since when
  std::vector<PendingTip> tips_;
};

}  // namespace lc::uikit
