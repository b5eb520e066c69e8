#include "uikit/gallery/scene.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/golden.h"
#include "uikit/window.h"

namespace lc::uikit {
namespace {

// The reference frame beside this file (see ExpectMatchesReference).
std::filesystem::path referencePath() {
  return std::filesystem::path(LC_TEST_DATA).parent_path() / "unit" / "uikit" / "gallery_dark.png";
}

TEST(Gallery, MatchesTheReferenceFrame) {
  GalleryState st;
  // Full size at a small scale keeps the reference file small and every widget in it.
  Image got = RenderFrame(1120, 690, 0.375f, 0.8, [&](Ui& ui) { DrawGallery(ui, st); });
  test::ExpectMatchesReference(got, referencePath());
}

TEST(Gallery, BothPalettesDrawTheirBackground) {
  for (Palette p : {DarkPalette(), LightPalette()}) {
    SCOPED_TRACE(p.name);
    GalleryState st;
    st.palette = p;
    Image img = RenderFrame(1120, 690, 0.25f, 0.8, [&](Ui& ui) { DrawGallery(ui, st); });
    EXPECT_EQ(img.ColorAt(1, 1), p.bg);
  }
}

}  // namespace
}  // namespace lc::uikit
