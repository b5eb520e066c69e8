#include "gui/widgets.h"

#include <cmath>

namespace lc::gui {

namespace {
const uikit::VectorIcon* iconOf(std::optional<Glyph> g) { return g ? &GlyphIcon(*g) : nullptr; }
}  // namespace

float BtnWidth(uikit::Ui& ui, std::string_view text, std::optional<Glyph> icon, bool busy) {
  return uikit::ButtonWidth(ui, text, busy, iconOf(icon));
}

bool Btn(uikit::Ui& ui, std::string_view key, uikit::Point at, std::string_view text, std::optional<Glyph> icon,
         BtnKind kind, bool busy) {
  return uikit::Button(ui, uikit::MakeId(key), at, text, kind, busy, iconOf(icon));
}

void Dot(uikit::Ui& ui, uikit::Point c, float diameter, uikit::Color color) {
  ui.Draw().FillCircle(c, diameter / 2, color);
}

void Tooltip(uikit::Ui& ui, std::string_view key, bool hovered, std::string_view text, uikit::Point anchor) {
  ui.Tooltip(uikit::MakeId(key), hovered, text, anchor);
}

int AvatarPixels(uikit::Ui& ui, float s) {
  int px = int(std::ceil(s * ui.Draw().Scale() - 1e-3f));
  return (px + 7) / 8 * 8;
}

void Avatar(uikit::Ui& ui, IconCache& icons, uikit::Point at, float s, std::string_view name, const std::string& path) {
  int px = AvatarPixels(ui, s);
  const uikit::Image* icon = px > 0 ? icons.Get(path, px) : nullptr;
  uikit::Avatar(ui, at, s, name, icon);
}

}  // namespace lc::gui
