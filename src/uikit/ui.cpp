#include "uikit/ui.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/text.h"

namespace lc::uikit {

namespace {

constexpr double TooltipRest = 0.45;  // s the pointer rests before a tooltip shows
constexpr double TooltipFade = 0.14;  // s it takes to fade in
constexpr float WheelStep = 48;       // dp per wheel notch

size_t prevChar(std::string_view s, size_t i) {
  if (i == 0) return 0;
  --i;
  while (i > 0 && (uint8_t(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

size_t nextChar(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  auto [cp, n] = DecodeUtf8(s.substr(i));
  return i + std::max<size_t>(n, 1);
}

// The characters of in that the filter lets through (all when allowed is empty), without control
// characters: a field holds one line.
std::string filtered(std::string_view in, std::string_view allowed) {
  std::string out;
  while (!in.empty()) {
    auto [cp, n] = DecodeUtf8(in);
    std::string_view ch = in.substr(0, n);
    in.remove_prefix(n);
    if (cp == kInvalidRune || cp < 0x20 || cp == 0x7F) continue;
    if (!allowed.empty() && allowed.find(ch) == std::string_view::npos) continue;
    out += ch;
  }
  return out;
}

}  // namespace

Id MakeId(std::string_view key) {
  uint64_t h = 1469598103934665603ull;
  for (char c : key) h = (h ^ uint8_t(c)) * 1099511628211ull;
  return h ? h : 1;
}

Id ChildId(Id parent, uint64_t index) {
  uint64_t h = parent ^ (index + 0x9E3779B97F4A7C15ull + (parent << 6) + (parent >> 2));
  h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull;
  return h ? h : 1;
}

Ui::Ui(Text& text, Clipboard& clipboard) : text_(text), clipboard_(clipboard) {}

void Ui::BeginFrame(Canvas& canvas, std::span<const InputEvent> events, double now) {
  canvas_ = &canvas;
  now_ = now;
  dt_ = last_ < 0 ? 0.0f : float(std::clamp(now - last_, 0.0, 0.1));
  last_ = now;
  moving_ = false;
  wake_.reset();
  wentDown_ = wentUp_ = false;
  wheel_ = 0;
  keys_.clear();
  order_.clear();
  tips_.clear();
  claimed_ = false;
  tabMove_ = 0;
  for (const InputEvent& e : events) {
    switch (e.kind) {
      case InputEvent::Kind::PointerMove:
        pointer_ = e.pos;
        break;
      case InputEvent::Kind::PointerLeave:
        if (!pointerDown_) pointer_ = {-1e6f, -1e6f};
        break;
      case InputEvent::Kind::PointerDown:
        pointer_ = downAt_ = e.pos;
        // A second press in one frame keeps the first: one frame reports one click per area.
        if (!wentDown_) wentDown_ = true;
        pointerDown_ = true;
        break;
      case InputEvent::Kind::PointerUp:
        pointer_ = upAt_ = e.pos;
        if (pointerDown_) wentUp_ = true;
        pointerDown_ = false;
        break;
      case InputEvent::Kind::Wheel:
        wheel_ += e.wheel;
        break;
      case InputEvent::Kind::Key:
        if (e.key == Key::Tab) {
          tabMove_ += e.shift ? -1 : 1;  // every press counts, even several in one frame
          break;
        }
        keys_.push_back(e);
        break;
      case InputEvent::Kind::Text:
        keys_.push_back(e);
        break;
    }
  }
}

void Ui::EndFrame() {
  // Tooltips go over everything else, in window coordinates.
  for (const PendingTip& tip : tips_) {
    const TextStyle style{12, Weight::Medium, palette_.bg};
    float w = std::min(240.0f, text_.Measure(tip.text, style.weight, style.size) + 16);
    float h = std::min(60.0f, text_.LineHeight(style.weight, style.size) + 8);
    Rect box{tip.anchor.x - w, tip.anchor.y + 6, w, h};
    canvas_->PushGroup(tip.fade, {0, 4 * (1 - tip.fade)});
    canvas_->FillRect(box, palette_.text, Radii::All(6));
    text_.DrawLabel(*canvas_, box.Inset(8, 4, 8, 4), tip.text, style);
    canvas_->PopGroup();
  }
  if (wentDown_ && !claimed_) {
    focus_ = 0;
    focusVisible_ = false;
  }
  if (tabMove_ != 0 && !order_.empty()) {
    auto it = std::find(order_.begin(), order_.end(), focus_);
    long n = long(order_.size());
    // From no focus, the first step lands on the first (or, backwards, the last) area.
    long from = it == order_.end() ? (tabMove_ > 0 ? -1 : n) : long(it - order_.begin());
    long i = ((from + tabMove_) % n + n) % n;
    focus_ = order_[size_t(i)];
    focusVisible_ = true;
    revealFocus_ = true;
  } else if (revealFocus_ && std::find(order_.begin(), order_.end(), focus_) != order_.end()) {
    revealFocus_ = false;  // shown, or not inside a list
  }
  if (!pointerDown_) active_ = 0;
  lastOrder_ = order_;
  canvas_ = nullptr;
}

Point Ui::Pointer() const {
  Point off = canvas_ ? canvas_->Offset() : Point{};
  return {pointer_.x - off.x, pointer_.y - off.y};
}

bool Ui::KeyPressed(Key k) const {
  return std::any_of(keys_.begin(), keys_.end(),
                     [k](const InputEvent& e) { return e.kind == InputEvent::Kind::Key && e.key == k; });
}

void Ui::WakeAt(double t) {
  if (!wake_ || t < *wake_) wake_ = t;
}

float Ui::Tween(Id id, float duration, float target) {
  auto [it, fresh] = tweens_.try_emplace(id, TweenState{target, target, now_, duration});
  TweenState& tw = it->second;
  if (reduced_) {
    tw = {target, target, now_, duration};
    return target;
  }
  auto value = [&] {
    float p = tw.duration > 0 ? float((now_ - tw.start) / tw.duration) : 1.0f;
    if (p >= 1) return tw.to;
    p = std::max(p, 0.0f);
    float q = 1 - p;
    return tw.from + (tw.to - tw.from) * (1 - q * q * q);
  };
  if (tw.to != target) tw = {value(), target, now_, duration};
  float v = value();
  if (v != tw.to) SetMoving();
  return v;
}

float Ui::Appear(Id id, float duration) {
  tweens_.try_emplace(id, TweenState{0, 0, now_, duration});
  return Tween(id, duration, 1);
}

std::array<float, 2> Ui::Follow(Id id, std::array<float, 2> target, float rate, float snap) {
  std::array<float, 2>& v = follows_[id];
  float k = 1 - std::exp(-rate * dt_);
  bool near = true;
  for (size_t i = 0; i < 2; ++i) {
    v[i] += (target[i] - v[i]) * k;
    near = near && std::fabs(target[i] - v[i]) < snap;
  }
  if (near) {
    v = target;
  } else {
    SetMoving();
  }
  return v;
}

float Ui::Pulse(float period) {
  if (reduced_) return 1;
  SetMoving();
  return 0.5f + 0.5f * float(std::sin(2 * 3.14159265358979323846 * now_ / period));
}

bool Ui::pointerIn(const Rect& r) const {
  Point p = Pointer();
  return r.Contains(p) && canvas_->ClipBounds().Contains(p);
}

Interaction Ui::ClickArea(Id id, const Rect& r, bool focusable) {
  Interaction in;
  if (focusable) order_.push_back(id);
  Point off = canvas_->Offset();
  Rect clip = canvas_->ClipBounds();
  auto inside = [&](Point window) {
    Point p{window.x - off.x, window.y - off.y};
    return r.Contains(p) && clip.Contains(p);
  };
  if (wentDown_ && inside(downAt_)) {
    active_ = id;
    if (focusable) {
      focus_ = id;
      focusVisible_ = false;
      claimed_ = true;
    }
  }
  if (active_ == id && wentUp_) {
    in.clicked = inside(upAt_);
    if (!pointerDown_) active_ = 0;
  }
  in.pressed = active_ == id && pointerDown_;
  in.hovered = (active_ == 0 || active_ == id) && pointerIn(r);
  in.focused = focus_ == id;
  if (in.focused && revealFocus_ && focusable && !scrolls_.empty()) {
    // The keyboard brought the focus here: scroll the innermost list so that the area shows.
    ScrollFrame& f = scrolls_.back();
    float top = r.y - f.r.y, bottom = r.Bottom() - f.r.y;
    float before = f.st->offset;
    if (top < f.st->offset) f.st->offset = top;
    if (bottom > f.st->offset + f.r.h) f.st->offset = std::min(top, bottom - f.r.h);
    f.st->offset = std::clamp(f.st->offset, 0.0f, std::max(0.0f, f.content - f.r.h));
    if (f.st->offset != before) SetMoving();
    revealFocus_ = false;
  }
  if (in.focused) {
    for (const InputEvent& e : keys_) {
      if (e.kind == InputEvent::Kind::Key && (e.key == Key::Enter || e.key == Key::Space)) in.clicked = true;
    }
  }
  return in;
}

void Ui::FocusRing(Id id, const Rect& r, float radius) {
  if (focus_ != id || !focusVisible_) return;
  canvas_->StrokeRect({r.x - 4, r.y - 4, r.w + 8, r.h + 8}, WithAlpha(palette_.accent, 208), 2, Radii::All(radius + 4));
}

float Ui::xToIndex(const TextFieldState& st, float x, const TextStyle& style, size_t& out) {
  // The character boundary nearest to x (dp from the text's start).
  float pos = 0;
  out = 0;
  for (size_t i = 0; i < st.text.size();) {
    size_t j = nextChar(st.text, i);
    float w = text_.Measure(std::string_view(st.text).substr(i, j - i), style.weight, style.size);
    if (x < pos + w / 2) break;
    pos += w;
    i = out = j;
  }
  return pos;
}

TextFieldResult Ui::TextField(Id id, const Rect& r, TextFieldState& st, std::string_view allowed,
                              std::string_view placeholder) {
  TextFieldResult res;
  const TextStyle style{13, Weight::Regular, palette_.text};
  Rect inner = r.Inset(10, 0, 10, 0);
  st.caret = std::min(st.caret, st.text.size());
  st.anchor = std::min(st.anchor, st.text.size());
  bool wasActive = active_ == id;
  Interaction in = ClickArea(id, r);
  Point off = canvas_->Offset();
  bool pressedNow = wentDown_ && r.Contains({downAt_.x - off.x, downAt_.y - off.y});
  if (in.pressed || pressedNow) {
    // A new press places the caret where it went down; moving while held selects up to the pointer.
    size_t at = 0;
    if (!wasActive) {
      xToIndex(st, downAt_.x - off.x - inner.x + st.scroll, style, at);
      st.anchor = at;
    }
    xToIndex(st, Pointer().x - inner.x + st.scroll, style, at);
    st.caret = at;
  }
  if (in.focused) {
    auto eraseSelection = [&] {
      size_t a = std::min(st.caret, st.anchor), b = std::max(st.caret, st.anchor);
      if (a == b) return false;
      st.text.erase(a, b - a);
      st.caret = st.anchor = a;
      return true;
    };
    auto insert = [&](std::string_view s) {
      std::string ok = filtered(s, allowed);
      bool erased = eraseSelection();
      if (ok.empty()) {
        res.changed |= erased;
        return;
      }
      st.text.insert(st.caret, ok);
      st.caret += ok.size();
      st.anchor = st.caret;
      res.changed = true;
    };
    for (const InputEvent& e : keys_) {
      if (e.kind == InputEvent::Kind::Text) {
        insert(e.text);
        continue;
      }
      size_t lo = std::min(st.caret, st.anchor), hi = std::max(st.caret, st.anchor);
      auto move = [&](size_t to, size_t collapseTo) {
        if (e.shift) {
          st.caret = to;
        } else {
          st.caret = st.anchor = (lo != hi ? collapseTo : to);
        }
      };
      switch (e.key) {
        case Key::Enter:
          res.entered = true;
          break;
        case Key::Left:
          move(prevChar(st.text, st.caret), lo);
          break;
        case Key::Right:
          move(nextChar(st.text, st.caret), hi);
          break;
        case Key::Home:
          move(0, 0);
          break;
        case Key::End:
          move(st.text.size(), st.text.size());
          break;
        case Key::Backspace:
          if (!eraseSelection() && st.caret > 0) {
            size_t p = prevChar(st.text, st.caret);
            st.text.erase(p, st.caret - p);
            st.caret = st.anchor = p;
          }
          res.changed = true;
          break;
        case Key::Delete:
          if (!eraseSelection() && st.caret < st.text.size())
            st.text.erase(st.caret, nextChar(st.text, st.caret) - st.caret);
          res.changed = true;
          break;
        case Key::A:
          if (e.ctrl) st.anchor = 0, st.caret = st.text.size();
          break;
        case Key::C:
        case Key::X:
          if (e.ctrl && lo != hi) {
            clipboard_.Set(std::string_view(st.text).substr(lo, hi - lo));
            if (e.key == Key::X) res.changed |= eraseSelection();
          }
          break;
        case Key::V:
          if (e.ctrl) insert(clipboard_.Get());
          break;
        default:
          break;
      }
    }
  }
  // Drawing: a box, the selection, the text and the caret, scrolled to keep the caret in view.
  Canvas& c = *canvas_;
  c.FillRect(r, in.focused ? palette_.accent : palette_.line, Radii::All(8));
  c.FillRect(r.Inset(1), palette_.raised, Radii::All(7));
  float caretX = text_.Measure(std::string_view(st.text).substr(0, st.caret), style.weight, style.size);
  if (caretX - st.scroll > inner.w) st.scroll = caretX - inner.w;
  if (caretX - st.scroll < 0) st.scroll = caretX;
  c.PushClip(inner);
  if (st.text.empty() && !placeholder.empty()) {
    text_.DrawLabel(c, inner, placeholder, {style.size, style.weight, palette_.muted});
  }
  if (st.caret != st.anchor && in.focused) {
    size_t lo = std::min(st.caret, st.anchor), hi = std::max(st.caret, st.anchor);
    float x0 = text_.Measure(std::string_view(st.text).substr(0, lo), style.weight, style.size);
    float x1 = text_.Measure(std::string_view(st.text).substr(0, hi), style.weight, style.size);
    c.FillRect({inner.x + x0 - st.scroll, r.y + 7, x1 - x0, r.h - 14}, WithAlpha(palette_.accent, 90), Radii::All(2));
  }
  float width = text_.Measure(st.text, style.weight, style.size);
  text_.DrawLabel(c, {inner.x - st.scroll, inner.y, width + 1, inner.h}, st.text, style);
  if (in.focused) c.FillRect({inner.x + caretX - st.scroll, r.y + 8, 1.5f, r.h - 16}, palette_.text);
  c.PopClip();
  FocusRing(id, r, 8);
  return res;
}

bool Ui::TickBox(Id id, const Rect& r, std::string_view label, bool& value) {
  Interaction in = ClickArea(id, r);
  if (in.clicked) value = !value;
  Canvas& c = *canvas_;
  Rect box{r.x, r.y + (r.h - 18) / 2, 18, 18};
  if (value) {
    c.FillRect(box, palette_.accent, Radii::All(4));
    Path check;
    check.MoveTo({box.x + 4.5f, box.y + 9.5f})
        .LineTo({box.x + 7.5f, box.y + 12.5f})
        .LineTo({box.x + 13.5f, box.y + 5.5f});
    c.StrokePath(check, palette_.onAccent, 2, Cap::Round);
  } else {
    c.StrokeRect(box, in.hovered ? palette_.text2 : palette_.muted, 1.5f, Radii::All(4));
  }
  text_.DrawLabel(c, {box.Right() + 8, r.y, r.w - 26, r.h}, label, {13, Weight::Regular, palette_.text});
  FocusRing(id, box, 4);
  return in.clicked;
}

bool Ui::RadioGroup(Id id, const Rect& r, std::span<const std::string_view> options, int& selected, float rowHeight) {
  bool changed = false;
  Canvas& c = *canvas_;
  for (size_t i = 0; i < options.size(); ++i) {
    Rect row{r.x, r.y + rowHeight * float(i), r.w, rowHeight};
    Id oid = ChildId(id, i);
    Interaction in = ClickArea(oid, row);
    if (in.clicked && selected != int(i)) {
      selected = int(i);
      changed = true;
    }
    Point centre{row.x + 9, row.y + row.h / 2};
    bool on = selected == int(i);
    c.FillCircle(centre, 9, on ? palette_.accent : (in.hovered ? palette_.text2 : palette_.muted));
    c.FillCircle(centre, 7.5f, palette_.card);
    if (on) c.FillCircle(centre, 4.5f, palette_.accent);
    text_.DrawLabel(c, {row.x + 26, row.y, row.w - 26, row.h}, options[i], {13, Weight::Regular, palette_.text});
    FocusRing(oid, {row.x, centre.y - 9, 18, 18}, 9);
  }
  return changed;
}

void Ui::BeginScroll(Id id, const Rect& r, ScrollState& st, float contentHeight) {
  float room = std::max(0.0f, contentHeight - r.h);
  if (wheel_ != 0 && pointerIn(r)) st.offset -= wheel_ * WheelStep;
  // The bar's thumb, dragged: the thumb follows the pointer where it was taken.
  if (room > 0) {
    float thumbH = std::max(24.0f, r.h * r.h / contentHeight);
    Rect track{r.Right() - 8, r.y, 8, r.h};
    float thumbY = r.y + (r.h - thumbH) * (st.offset / room);
    Interaction bar = ClickArea(ChildId(id, ~0ull), track, false);
    if (bar.pressed) {
      if (st.grab < 0) {
        float py = Pointer().y;
        // A press on the track outside the thumb takes the thumb by its middle.
        st.grab = (py >= thumbY && py < thumbY + thumbH) ? py - thumbY : thumbH / 2;
      }
      st.offset = (Pointer().y - st.grab - r.y) / (r.h - thumbH) * room;
    } else {
      st.grab = -1;
    }
  }
  st.offset = std::clamp(st.offset, 0.0f, room);
  canvas_->PushClip(r);
  canvas_->PushGroup(1, {0, -st.offset});
  scrolls_.push_back({id, r, &st, contentHeight});
}

void Ui::EndScroll() {
  LC_ASSERT(!scrolls_.empty());
  ScrollFrame f = scrolls_.back();
  scrolls_.pop_back();
  canvas_->PopGroup();
  canvas_->PopClip();
  float room = f.content - f.r.h;
  if (room <= 0) return;
  float thumbH = std::max(24.0f, f.r.h * f.r.h / f.content);
  float thumbY = f.r.y + (f.r.h - thumbH) * (f.st->offset / room);
  bool hot = f.st->grab >= 0 || pointerIn({f.r.Right() - 8, f.r.y, 8, f.r.h});
  canvas_->FillRect({f.r.Right() - (hot ? 7.0f : 5.0f), thumbY + 2, hot ? 6.0f : 4.0f, thumbH - 4},
                    WithAlpha(palette_.text2, hot ? 160 : 96), Radii::All(3));
}

void Ui::Tooltip(Id owner, bool hovered, std::string_view text, Point anchor) {
  if (!hovered) {
    restSince_.erase(owner);
    return;
  }
  auto [it, fresh] = restSince_.try_emplace(owner, now_);
  double shown = now_ - it->second - TooltipRest;
  if (shown < 0) {
    WakeAt(it->second + TooltipRest);
    return;
  }
  float fade = reduced_ ? 1.0f : float(std::min(1.0, shown / TooltipFade));
  if (fade < 1) SetMoving();
  Point off = canvas_->Offset();
  tips_.push_back({std::string(text), {anchor.x + off.x, anchor.y + off.y}, fade});
}

}  // namespace lc::uikit
