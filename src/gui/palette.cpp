#include "gui/palette.h"

#include <atomic>

namespace lc::gui {

namespace {

const Palette themes[] = {uikit::DarkPalette(), uikit::LightPalette()};

// One of the entries of themes; a pointer to constant data, so a plain atomic load gives a whole
// palette.
std::atomic<const Palette*> current{&themes[0]};

uint32_t colorRef(Color c) { return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16; }

}  // namespace

std::span<const Palette> Themes() { return themes; }

const Palette* FindTheme(std::string_view name) {
  for (const Palette& p : themes) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const Palette& NextTheme(std::string_view current) {
  for (size_t i = 0; i < std::size(themes); ++i) {
    if (themes[i].name == current) return themes[(i + 1) % std::size(themes)];
  }
  return themes[0];
}

const Palette& StartTheme(std::string_view name) {
  const Palette* p = FindTheme(name);
  return p ? *p : themes[0];
}

const Palette& Pal() { return *current.load(std::memory_order_acquire); }

TitleBarStyle TitleBarOf(const Palette& p) { return {!p.light, colorRef(p.bg), colorRef(p.text)}; }

void SetTheme(const Palette& theme, uikit::Ui* ui, const ThemeHooks& hooks) {
  // The themes are the table's: a record from elsewhere is taken by its name.
  current.store(&StartTheme(theme.name), std::memory_order_release);
  if (ui) ui->SetPalette(Pal());
  if (hooks.styleTitleBar) hooks.styleTitleBar(TitleBarOf(Pal()));
  if (hooks.storedTheme && hooks.storeTheme && hooks.storedTheme() != Pal().name) hooks.storeTheme(Pal().name);
}

Color CapColor(const Palette& p, double fraction) {
  if (fraction >= 1) return p.bad;
  if (fraction >= 0.8) return p.warn;
  return p.text2;
}

}  // namespace lc::gui
