#include "gui/form.h"

#include <algorithm>

#include "base/text.h"
#include "gui/format.h"
#include "gui/motion.h"
#include "gui/palette.h"

namespace lc::gui {

namespace {

using uikit::Weight;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

std::string bytes(int64_t n) { return FmtBytes(uint64_t(std::max<int64_t>(0, n))); }

}  // namespace

void Form::Heading(std::string_view text) {
  y_ += 20;
  const float h = ui_.Fonts().LineHeight(Weight::Medium, 11.5f);
  ui_.Fonts().DrawLabel(ui_.Draw(), {x_, y_, w_, h}, upper(text), {11.5f, Weight::Medium, Pal().muted});
  y_ += h + 8;
}

void Form::Note(std::string_view text) { Text(text, 12, Pal().muted); }

void Form::Text(std::string_view text, float size, uikit::Color color, bool medium) {
  y_ += 3;
  y_ += ui_.Fonts().DrawParagraph(ui_.Draw(), {x_, y_, w_, 1000}, text,
                                  {size, medium ? Weight::Medium : Weight::Regular, color});
  y_ += 3;
}

bool Form::Tick(std::string_view k, std::string_view label, bool& value) {
  y_ += 6;
  bool changed = ui_.TickBox(uikit::MakeId(key(k)), {x_, y_, w_, 22}, label, value);
  y_ += 22 + 6;
  return changed;
}

bool Form::Radio(std::string_view k, std::string_view title, std::string_view desc, bool on) {
  const Palette& p = Pal();
  y_ += 3;
  const uikit::Id id = uikit::MakeId(key(k));
  const float titleH = 22;
  const float descH = desc.empty() ? 0
                                   : float(ui_.Fonts().Wrap(desc, Weight::Regular, 12, w_ - 28).size()) *
                                         ui_.Fonts().LineHeight(Weight::Regular, 12);
  const uikit::Rect row{x_, y_, w_, titleH + descH};
  uikit::Interaction in = ui_.ClickArea(id, row);
  const float hover = Motion(ui_, key(k) + ":h", 0.14f, in.hovered ? 1 : 0);
  const uikit::Point c{x_ + 9, y_ + titleH / 2};
  const uikit::Color ring = on ? p.accent : uikit::Mix(p.text2, p.text, hover);
  ui_.Draw().FillCircle(c, 9, ring);
  ui_.Draw().FillCircle(c, 7.5f, p.card);
  if (on) ui_.Draw().FillCircle(c, 4.5f, p.accent);
  ui_.FocusRing(id, {x_, c.y - 9, 18, 18}, 9);
  ui_.Fonts().DrawLabel(ui_.Draw(), {x_ + 28, y_, w_ - 28, titleH}, title, {14, Weight::Regular, p.text});
  if (descH > 0)
    ui_.Fonts().DrawParagraph(ui_.Draw(), {x_ + 28, y_ + titleH, w_ - 28, descH}, desc, {12, Weight::Regular, p.muted});
  y_ += titleH + descH + 8;
  return in.clicked && !on;
}

void Form::Number(std::string_view k, uikit::TextFieldState& st, std::string_view hint, std::string_view unit) {
  y_ += 3;
  ui_.TextField(uikit::MakeId(key(k)), {x_, y_, 110, 34}, st, NumberChars, hint);
  ui_.Fonts().DrawLabel(ui_.Draw(), {x_ + 118, y_, w_ - 118, 34}, unit, {13, Weight::Regular, Pal().text2});
  y_ += 34 + 3;
}

void Form::SpeedPair(std::string_view k, CapFields& f) {
  const Palette& p = Pal();
  y_ += 3;
  float x = x_;
  const float arrow = ui_.Fonts().Measure("\u2193", Weight::Medium, 14) + 1;
  ui_.Fonts().DrawLabel(ui_.Draw(), {x, y_, arrow, 34}, "\u2193", {14, Weight::Medium, p.down});
  x += arrow + 6;
  ui_.TextField(uikit::MakeId(key(k) + ":d"), {x, y_, 92, 34}, f.down, NumberChars, "no limit");
  x += 92 + 14;
  ui_.Fonts().DrawLabel(ui_.Draw(), {x, y_, arrow, 34}, "\u2191", {14, Weight::Medium, p.up});
  x += arrow + 6;
  ui_.TextField(uikit::MakeId(key(k) + ":u"), {x, y_, 92, 34}, f.up, NumberChars, "no limit");
  x += 92 + 8;
  ui_.Fonts().DrawLabel(ui_.Draw(), {x, y_, std::max(0.0f, x_ + w_ - x), 34}, "Mbit/s", {13, Weight::Regular, p.text2});
  y_ += 34 + 3;
}

void Form::AdapterPairs(const std::vector<std::string>& names, std::map<std::string, CapFields>& pairs) {
  for (const std::string& name : names) {
    Text(name, 13, Pal().text2, true);
    Space(4);
    SpeedPair("ad:" + name, pairs[name]);
    Space(8);
  }
}

void Form::DataLine(std::string_view label, const usage::Bytes& b) {
  const Palette& p = Pal();
  y_ += 3;
  ui_.Fonts().DrawLabel(ui_.Draw(), {x_, y_, 104, 18}, label, {13, Weight::Regular, p.text2});
  ui_.Fonts().DrawLabel(ui_.Draw(), {x_ + 104, y_, w_ - 104, 18},
                        "\u2193 " + bytes(b.Down) + "    \u2191 " + bytes(b.Up), {13, Weight::Medium, p.text});
  y_ += 18 + 3;
}

bool Form::Field(std::string_view k, uikit::TextFieldState& st, std::string_view hint, std::string_view allowed,
                 float right) {
  y_ += 3;
  uikit::TextFieldResult r = ui_.TextField(uikit::MakeId(key(k)), {x_, y_, w_ - right, 36}, st, allowed, hint);
  y_ += 36 + 3;
  return r.entered;
}

}  // namespace lc::gui
