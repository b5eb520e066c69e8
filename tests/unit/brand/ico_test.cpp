#include "brand/ico.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace lc::brand {
namespace {

using ::testing::HasSubstr;

uint32_t le(const std::string& data, size_t at, int bytes) {
  uint32_t v = 0;
  for (int k = bytes - 1; k >= 0; k--) v = v << 8 | static_cast<uint8_t>(data.at(at + static_cast<size_t>(k)));
  return v;
}

// One directory entry of an ICO file as read back.
struct Entry {
  uint32_t width, height, colours, reserved, planes, bits, size, offset;
};

// Reads an ICO file back, checking its header and that the images follow the directory without
// gaps or overlap up to the end of the file.
std::vector<Entry> parseICO(const std::string& data) {
  std::vector<Entry> entries;
  EXPECT_GE(data.size(), 6u);
  if (data.size() < 6) return entries;
  EXPECT_EQ(le(data, 0, 2), 0u) << "reserved";
  EXPECT_EQ(le(data, 2, 2), 1u) << "type";
  size_t n = le(data, 4, 2);
  EXPECT_GE(data.size(), 6 + 16 * n);
  if (data.size() < 6 + 16 * n) return entries;
  size_t next = 6 + 16 * n;
  for (size_t k = 0; k < n; k++) {
    size_t at = 6 + 16 * k;
    Entry e{le(data, at, 1),     le(data, at + 1, 1), le(data, at + 2, 1), le(data, at + 3, 1),
            le(data, at + 4, 2), le(data, at + 6, 2), le(data, at + 8, 4), le(data, at + 12, 4)};
    EXPECT_EQ(e.offset, next) << "image " << k;
    next = e.offset + e.size;
    entries.push_back(e);
  }
  EXPECT_EQ(next, data.size()) << "the last image ends the file";
  return entries;
}

// Decodes one PNG payload, checking that it carries 8-bit channels with alpha.
Image decodePNG(const std::string& png) {
  int w = 0, h = 0, channels = 0;
  const auto* bytes = reinterpret_cast<const stbi_uc*>(png.data());
  EXPECT_FALSE(stbi_is_16_bit_from_memory(bytes, static_cast<int>(png.size())));
  stbi_uc* pixels = stbi_load_from_memory(bytes, static_cast<int>(png.size()), &w, &h, &channels, 4);
  EXPECT_NE(pixels, nullptr) << stbi_failure_reason();
  EXPECT_EQ(channels, 4) << "red, green, blue and alpha";
  Image img;
  if (pixels == nullptr || w != h) return img;
  img.size = w;
  img.rgba.assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(pixels);
  return img;
}

TEST(ICO, TrayIconsHoldTheLogoAtEachTraySize) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    Result<std::string> ico = TrayICO(on);
    ASSERT_TRUE(ico) << ico.error().message;
    std::vector<Entry> entries = parseICO(*ico);
    ASSERT_EQ(entries.size(), 6u);
    for (size_t k = 0; k < entries.size(); k++) {
      const Entry& e = entries[k];
      int size = TraySizes[k];
      SCOPED_TRACE(size);
      EXPECT_EQ(e.width, static_cast<uint32_t>(size));
      EXPECT_EQ(e.height, static_cast<uint32_t>(size));
      EXPECT_EQ(e.colours, 0u);
      EXPECT_EQ(e.reserved, 0u);
      EXPECT_EQ(e.planes, 1u);
      EXPECT_EQ(e.bits, 32u);
      // The PNG keeps every pixel of the drawing exactly.
      Image got = decodePNG(ico->substr(e.offset, e.size));
      Image want = on ? Render(size) : RenderOff(size);
      EXPECT_EQ(got.size, size);
      EXPECT_TRUE(got.rgba == want.rgba);
    }
  }
  EXPECT_EQ(TraySizes, (std::array<int, 6>{16, 20, 24, 32, 40, 48}));
}

TEST(ICO, SidesOf256AndMoreAreWrittenAsZero) {
  struct Case {
    int size;
    uint32_t entryWidth;
  };
  const Case cases[] = {{1, 1}, {255, 255}, {256, 0}, {300, 0}};
  std::vector<Image> images;
  for (const Case& c : cases) {
    // A blank image with one marked pixel in its last row, which must survive the round trip.
    Image img{c.size, std::vector<uint8_t>(static_cast<size_t>(c.size) * static_cast<size_t>(c.size) * 4, 0)};
    img.rgba[img.rgba.size() - 4] = 200;
    img.rgba[img.rgba.size() - 1] = 100;
    images.push_back(std::move(img));
  }
  Result<std::string> ico = ICO(images);
  ASSERT_TRUE(ico) << ico.error().message;
  std::vector<Entry> entries = parseICO(*ico);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t k = 0; k < entries.size(); k++) {
    SCOPED_TRACE(cases[k].size);
    EXPECT_EQ(entries[k].width, cases[k].entryWidth);
    EXPECT_EQ(entries[k].height, cases[k].entryWidth);
    Image got = decodePNG(ico->substr(entries[k].offset, entries[k].size));
    EXPECT_EQ(got.size, cases[k].size);
    EXPECT_TRUE(got.rgba == images[k].rgba);
  }

  // No images: a header that says so.
  Result<std::string> none = ICO({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::string("\0\0\1\0\0\0", 6));
}

TEST(ICO, RefusesImagesItCannotStore) {
  struct Case {
    const char* name;
    Image bad;
    const char* err;
  };
  const Case cases[] = {
      {"empty", Render(0), "ico: image 2: no pixels"},
      {"pixels short of the size", Image{4, std::vector<uint8_t>(60)},
       "ico: image 2: 60 bytes of pixels for 4 by 4 pixels, want 64"},
      {"beyond the encoder", Image{20000, {}}, "ico: image 2: 20000 by 20000 pixels is too large to encode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Image> images = {Render(16), c.bad};
    Result<std::string> ico = ICO(images);
    ASSERT_FALSE(ico);
    EXPECT_EQ(ico.error().message, c.err);
  }
  std::vector<Image> tooMany(65536, Render(1));
  Result<std::string> ico = ICO(tooMany);
  ASSERT_FALSE(ico);
  EXPECT_THAT(ico.error().message, HasSubstr("65536 images, at most 65535"));
}

}  // namespace
}  // namespace lc::brand
