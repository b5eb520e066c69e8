#pragma once
// ICO files of drawn images, each image stored as a PNG file (8-bit channels with alpha).
//
// Layout, little-endian: a 6-byte header (reserved 0, type 1, the number of images n), then one
// 16-byte entry per image (width and height, 0 for 256 or more; colour count 0; reserved 0; planes
// 1; 32 bits per pixel; the PNG's size and its offset from the start of the file), then the PNG
// files one after the other in the entries' order, the first at 6 + 16 n.

#include <array>
#include <span>
#include <string>

#include "base/error.h"
#include "brand/logo.h"

namespace lc::brand {

// The sizes of the tray icon, in the order of its file.
inline constexpr std::array<int, 6> TraySizes = {16, 20, 24, 32, 40, 48};

// The bytes of an ICO file holding the images in the given order. Fails for an empty image, one
// whose pixel bytes do not match its size, one too large to encode, or more than 65535 images.
[[nodiscard]] Result<std::string> ICO(std::span<const Image> images);

// The tray icon for routing on (Render) or off (RenderOff) at each of TraySizes.
[[nodiscard]] Result<std::string> TrayICO(bool on);

}  // namespace lc::brand
