#include "brand/ico.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// The PNG writer's functions stay private to this file, so another user of the same header cannot
// clash with them at link time.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace lc::brand {

namespace {

constexpr size_t HeaderBytes = 6;
constexpr size_t EntryBytes = 16;
// The PNG writer sizes its buffers with int arithmetic on the pixel count; far below its limit,
// far above any icon.
constexpr int MaxPNGSize = 16384;

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}

void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

Result<std::string> encodePNG(const Image& img) {
  if (img.size <= 0) return Fail(MakeError("no pixels"));
  if (img.size > MaxPNGSize) return Fail(Errorf("{} by {} pixels is too large to encode", img.size, img.size));
  size_t want = static_cast<size_t>(img.size) * static_cast<size_t>(img.size) * 4;
  if (img.rgba.size() != want) {
    return Fail(Errorf("{} bytes of pixels for {} by {} pixels, want {}", img.rgba.size(), img.size, img.size, want));
  }
  std::string png;
  if (stbi_write_png_to_func(appendBytes, &png, img.size, img.size, 4, img.rgba.data(), img.size * 4) == 0) {
    return Fail(MakeError("the PNG encoder failed"));
  }
  return png;
}

}  // namespace

Result<std::string> ICO(std::span<const Image> images) {
  if (images.size() > std::numeric_limits<uint16_t>::max()) {
    return Fail(Errorf("ico: {} images, at most 65535 fit in one file", images.size()));
  }
  std::vector<std::string> pngs;
  pngs.reserve(images.size());
  for (size_t k = 0; k < images.size(); k++) {
    Result<std::string> png = encodePNG(images[k]);
    if (!png) return Fail(Wrap(fmt::format("ico: image {}", k + 1), png.error()));
    pngs.push_back(std::move(*png));
  }

  std::string out;
  put16(out, 0);  // reserved
  put16(out, 1);  // an icon, not a cursor
  put16(out, static_cast<uint16_t>(images.size()));
  uint64_t offset = HeaderBytes + EntryBytes * images.size();
  for (size_t k = 0; k < images.size(); k++) {
    if (offset + pngs[k].size() > std::numeric_limits<uint32_t>::max()) {
      return Fail(MakeError("ico: the images come to more than 4 GiB"));
    }
    // One byte per side: 0 stands for 256, and for anything larger.
    uint8_t side = images[k].size >= 256 ? 0 : static_cast<uint8_t>(images[k].size);
    out += static_cast<char>(side);
    out += static_cast<char>(side);
    out += '\0';    // colour count: not a palette image
    out += '\0';    // reserved
    put16(out, 1);  // colour planes
    put16(out, 32);
    put32(out, static_cast<uint32_t>(pngs[k].size()));
    put32(out, static_cast<uint32_t>(offset));
    offset += pngs[k].size();
  }
  for (const std::string& png : pngs) out += png;
  return out;
}

Result<std::string> TrayICO(bool on) {
  std::vector<Image> images;
  for (int size : TraySizes) images.push_back(on ? Render(size) : RenderOff(size));
  return ICO(images);
}

}  // namespace lc::brand
