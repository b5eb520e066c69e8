#include "uikit/png.h"

#include "base/file.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_MAX_DIMENSIONS 16384
#include <stb/stb_image.h>

namespace lc::uikit {

std::string EncodePng(const Image& img) {
  std::vector<uint8_t> rgba = img.ToRgba();
  std::string out;
  auto append = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
  };
  stbi_write_png_to_func(append, &out, img.width, img.height, 4, rgba.data(), img.width * 4);
  return out;
}

Error WritePng(const Image& img, const std::filesystem::path& path) {
  if (Error e = WriteFileAtomic(path, EncodePng(img))) return Wrap("write " + PathToUtf8(path), e);
  return {};
}

Result<Image> DecodePng(std::string_view bytes, int maxSide) {
  if (bytes.size() > size_t(INT32_MAX)) return Fail(MakeError("not a PNG image (too large)"));
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(data, int(bytes.size()), &w, &h, &n)) {
    return Fail(MakeError(std::string("not a PNG image (") + stbi_failure_reason() + ")"));
  }
  if (w <= 0 || h <= 0 || w > maxSide || h > maxSide) {
    return Fail(MakeError("the image is " + std::to_string(w) + " x " + std::to_string(h) + " pixels, more than " +
                          std::to_string(maxSide) + " a side"));
  }
  stbi_uc* px = stbi_load_from_memory(data, int(bytes.size()), &w, &h, &n, 4);
  if (!px) return Fail(MakeError(std::string("not a PNG image (") + stbi_failure_reason() + ")"));
  Image img = Image::FromRgba(w, h, {px, size_t(w) * size_t(h) * 4});
  stbi_image_free(px);
  return img;
}

Result<Image> ReadPng(const std::filesystem::path& path) {
  Result<std::string> data = ReadFileLimited(path, 64u << 20);
  if (!data) return Fail(Wrap("read " + PathToUtf8(path), data.error()));
  Result<Image> img = DecodePng(*data, 16384);
  if (!img) return Fail(Wrap("read " + PathToUtf8(path), img.error()));
  return img;
}

}  // namespace lc::uikit
