#include "gui/glyphs.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace lc::gui {

namespace {

constexpr Glyph glyphs[] = {
    Glyph::Add,    Glyph::Close,   Glyph::Settings, Glyph::Usage,       Glyph::Overview,
    Glyph::Dark,   Glyph::Light,   Glyph::Start,    Glyph::Stop,        Glyph::Folder,
    Glyph::Export, Glyph::Delete,  Glyph::Check,    Glyph::ChevronDown, Glyph::ChevronRight,
    Glyph::Info,   Glyph::Warning, Glyph::Refresh,  Glyph::Search,
};

// Drawn on a 24 x 24 grid with 2-unit strokes, like most interface icon sets.
constexpr std::string_view data[] = {
    // Add: a plus.
    "stroke 2: M12 5 V19 M5 12 H19",
    // Close: a cross.
    "stroke 2: M6.5 6.5 L17.5 17.5 M17.5 6.5 L6.5 17.5",
    // Settings: a cog with eight teeth around a hub.
    "stroke 2: M12 6 A6 6 0 1 0 12 18 A6 6 0 1 0 12 6 Z M12 9.5 A2.5 2.5 0 1 0 12 14.5 A2.5 2.5 0 1 0 12 9.5 Z"
    " | stroke 2.8: M12 3 V5 M12 19 V21 M3 12 H5 M19 12 H21 M5.6 5.6 L7 7 M17 17 L18.4 18.4 M5.6 18.4 L7 17"
    " M17 7 L18.4 5.6",
    // Usage: columns over a base line.
    "stroke 2: M4 20 H20 | stroke 2.6: M7.5 16 V11 M12 16 V5.5 M16.5 16 V8.5",
    // Overview: four tiles.
    "stroke 2: M4.5 4.5 H10 V10 H4.5 Z M14 4.5 H19.5 V10 H14 Z M4.5 14 H10 V19.5 H4.5 Z M14 14 H19.5 V19.5 H14 Z",
    // Dark: a crescent moon.
    "stroke 2: M19.5 14.2 A8 8 0 1 1 9.8 4.5 A6.2 6.2 0 0 0 19.5 14.2 Z",
    // Light: a sun.
    "stroke 2: M12 8 A4 4 0 1 0 12 16 A4 4 0 1 0 12 8 Z M12 2.5 V4.5 M12 19.5 V21.5 M2.5 12 H4.5 M19.5 12 H21.5"
    " M5.3 5.3 L6.7 6.7 M17.3 17.3 L18.7 18.7 M5.3 18.7 L6.7 17.3 M17.3 6.7 L18.7 5.3",
    // Start: a play triangle.
    "fill: M8 5.2 Q8 4.2 8.9 4.7 L19 11.1 Q19.8 12 19 12.9 L8.9 19.3 Q8 19.8 8 18.8 Z",
    // Stop: a rounded square.
    "fill: M8 6 H16 Q18 6 18 8 V16 Q18 18 16 18 H8 Q6 18 6 16 V8 Q6 6 8 6 Z",
    // Folder.
    "stroke 2: M3.5 7 Q3.5 5 5.5 5 H9.5 L11.5 7 H18.5 Q20.5 7 20.5 9 V17 Q20.5 19 18.5 19 H5.5 Q3.5 19 3.5 17 Z",
    // Export: an arrow down into a tray.
    "stroke 2: M12 4 V14 M8 10 L12 14 L16 10 M4.5 15 V18 Q4.5 19.5 6 19.5 H18 Q19.5 19.5 19.5 18 V15",
    // Delete: a bin.
    "stroke 2: M4.5 7 H19.5 M9.5 7 V5 H14.5 V7 M6.5 7 L7.5 19.5 H16.5 L17.5 7 M10.5 11 V16 M13.5 11 V16",
    // Check.
    "stroke 2.2: M5 12.5 L10 17 L19 7.5",
    // Chevron down.
    "stroke 2: M6.5 9.5 L12 15 L17.5 9.5",
    // Chevron right.
    "stroke 2: M9.5 6.5 L15 12 L9.5 17.5",
    // Info: an i in a ring.
    "stroke 2: M12 3.5 A8.5 8.5 0 1 0 12 20.5 A8.5 8.5 0 1 0 12 3.5 Z M12 11 V16.5 | stroke 2.6: M12 7.6 V7.8",
    // Warning: an exclamation mark in a triangle.
    "stroke 2: M12 4 L21 19.5 H3 Z M12 10 V14 | stroke 2.6: M12 16.9 V17.1",
    // Refresh: a circular arrow.
    "stroke 2: M19 12 A7 7 0 1 1 16.9 7 M17.5 3.5 V7.5 H13.5",
    // Search: a lens.
    "stroke 2: M10.5 4.5 A6 6 0 1 0 10.5 16.5 A6 6 0 1 0 10.5 4.5 Z M15 15 L20 20",
};
static_assert(std::size(data) == std::size(glyphs));

const std::array<uikit::VectorIcon, std::size(data)>& decoded() {
  static const std::array<uikit::VectorIcon, std::size(data)> icons = [] {
    std::array<uikit::VectorIcon, std::size(data)> out;
    for (size_t i = 0; i < std::size(data); ++i) {
      Result<uikit::VectorIcon> icon = uikit::DecodeIcon(data[i]);
      if (!icon) {
        std::fprintf(stderr, "gui: bad icon data: %s\n", icon.error().message.c_str());
        std::abort();
      }
      out[i] = std::move(*icon);
    }
    return out;
  }();
  return icons;
}

}  // namespace

std::span<const Glyph> AllGlyphs() { return glyphs; }

std::string_view GlyphData(Glyph g) { return data[size_t(g)]; }

const uikit::VectorIcon& GlyphIcon(Glyph g) { return decoded()[size_t(g)]; }

void IconAt(uikit::Canvas& c, Glyph g, uikit::Point at, float size, uikit::Color color) {
  uikit::DrawIcon(c, GlyphIcon(g), at, size, color);
}

}  // namespace lc::gui
