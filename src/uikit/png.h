#pragma once
// PNG files of images: what the headless back end writes and the tests compare.

#include <filesystem>
#include <string>

#include "base/error.h"
#include "uikit/canvas.h"

namespace lc::uikit {

// The image as PNG bytes (RGBA, straight alpha).
[[nodiscard]] std::string EncodePng(const Image& img);
// Writes the image as a PNG file, replacing it whole (temporary file and rename).
[[nodiscard]] Error WritePng(const Image& img, const std::filesystem::path& path);
// An image from PNG bytes no wider or taller than maxSide; the size is checked before anything is
// decoded, so a hostile file cannot make it allocate much. The error says what is wrong.
[[nodiscard]] Result<Image> DecodePng(std::string_view bytes, int maxSide);
// Reads a PNG file; the error names the file and says what is wrong with it.
[[nodiscard]] Result<Image> ReadPng(const std::filesystem::path& path);

}  // namespace lc::uikit
