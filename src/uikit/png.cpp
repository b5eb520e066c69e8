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

Result<Image> ReadPng(const std::filesystem::path& path) {
  Result<std::string> data = ReadFileLimited(path, 64u << 20);
  if (!data) return Fail(Wrap("read " + PathToUtf8(path), data.error()));
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data->data()), int(data->size()), &w, &h, &n, 4);
  if (!px) return Fail(MakeError("read " + PathToUtf8(path) + ": not a PNG image (" + stbi_failure_reason() + ")"));
  Image img = Image::FromRgba(w, h, {px, size_t(w) * size_t(h) * 4});
  stbi_image_free(px);
  return img;
}

}  // namespace lc::uikit
