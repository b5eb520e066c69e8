// Program icons on Windows: the first icon resource of the executable, extracted at the size asked
// for and read back through GDI as 32-bit pixels; IconFromDib settles alpha and premultiplication.

#include "gui/icons.h"

#include <windows.h>

#include <fmt/format.h>

#include "base/text.h"

namespace lc::gui {

namespace {

// Closes what the extraction opened on every way out.
struct IconHandle {
  HICON h = nullptr;
  ~IconHandle() {
    if (h) DestroyIcon(h);
  }
};
struct BitmapHandle {
  HBITMAP h = nullptr;
  ~BitmapHandle() {
    if (h) DeleteObject(h);
  }
};
struct ScreenDc {
  HDC h = GetDC(nullptr);
  ~ScreenDc() {
    if (h) ReleaseDC(nullptr, h);
  }
};

// The bitmap's pixels as 32-bit blue, green, red, alpha, rows top to bottom.
bool readBits(HDC dc, HBITMAP bmp, int w, int h, std::vector<uint8_t>& out) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  out.assign(size_t(w) * size_t(h) * 4, 0);
  return GetDIBits(dc, bmp, 0, UINT(h), out.data(), &bi, DIB_RGB_COLORS) != 0;
}

}  // namespace

Result<IconPixels> LoadProgramIcon(const std::string& path, int size) {
  std::u16string wpath = ToUtf16(path);
  std::wstring file(wpath.begin(), wpath.end());
  IconHandle icon;
  UINT id = 0;
  UINT got = PrivateExtractIconsW(file.c_str(), 0, size, size, &icon.h, &id, 1, 0);
  if (got == 0 || got == 0xFFFFFFFFu || !icon.h) return Fail(Errorf("no icon in {}", path));
  ICONINFO info{};
  if (!GetIconInfo(icon.h, &info)) return Fail(MakeError("GetIconInfo failed"));
  BitmapHandle color{info.hbmColor}, mask{info.hbmMask};
  if (!color.h) return Fail(MakeError("monochrome icon"));
  BITMAP bm{};
  if (GetObjectW(color.h, sizeof bm, &bm) == 0) return Fail(MakeError("GetObject failed"));
  int w = bm.bmWidth, h = bm.bmHeight;
  if (w <= 0 || h <= 0 || w > 1024 || h > 1024) return Fail(Errorf("odd icon size {}x{}", w, h));
  ScreenDc dc;
  std::vector<uint8_t> bits, maskBits;
  if (!dc.h || !readBits(dc.h, color.h, w, h, bits)) return Fail(MakeError("GetDIBits failed"));
  // The mask is only needed when the colour bitmap has no alpha at all.
  bool anyAlpha = false;
  for (size_t i = 3; i < bits.size() && !anyAlpha; i += 4) anyAlpha = bits[i] != 0;
  std::optional<std::span<const uint8_t>> maskView;
  if (!anyAlpha && mask.h && readBits(dc.h, mask.h, w, h, maskBits)) maskView = maskBits;
  return IconFromDib(w, h, bits, maskView);
}

}  // namespace lc::gui
