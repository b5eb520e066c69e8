#include "uikit/layout.h"

#include <algorithm>

namespace lc::uikit {

namespace {

// Offsets and sizes along one axis of the given length.
std::vector<std::pair<float, float>> distribute(float start, float length, std::span<const Item> items, float gap) {
  float fixed = 0, weights = 0;
  for (const Item& it : items) {
    if (it.weight > 0) {
      weights += it.weight;
    } else {
      fixed += it.size;
    }
  }
  if (!items.empty()) fixed += gap * float(items.size() - 1);
  float spare = std::max(0.0f, length - fixed);
  std::vector<std::pair<float, float>> out;
  out.reserve(items.size());
  float pos = start, end = start + length;
  for (const Item& it : items) {
    float size = it.weight > 0 ? spare * it.weight / weights : it.size;
    size = std::clamp(size, 0.0f, std::max(0.0f, end - pos));
    out.emplace_back(pos, size);
    pos = std::min(end, pos + size + gap);
  }
  return out;
}

}  // namespace

std::vector<Rect> Row(const Rect& r, std::span<const Item> items, float gap) {
  std::vector<Rect> out;
  for (auto [x, w] : distribute(r.x, r.w, items, gap)) out.push_back({x, r.y, w, r.h});
  return out;
}

std::vector<Rect> Column(const Rect& r, std::span<const Item> items, float gap) {
  std::vector<Rect> out;
  for (auto [y, h] : distribute(r.y, r.h, items, gap)) out.push_back({r.x, y, r.w, h});
  return out;
}

Rect Place(const Rect& outer, float w, float h, HAlign ha, VAlign va) {
  w = std::min(w, outer.w);
  h = std::min(h, outer.h);
  float x = ha == HAlign::Left ? outer.x : ha == HAlign::Right ? outer.Right() - w : outer.x + (outer.w - w) / 2;
  float y = va == VAlign::Top ? outer.y : va == VAlign::Bottom ? outer.Bottom() - h : outer.y + (outer.h - h) / 2;
  return {x, y, w, h};
}

}  // namespace lc::uikit
