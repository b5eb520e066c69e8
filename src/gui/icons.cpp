#include "gui/icons.h"

#include <algorithm>

#include "base/text.h"

namespace lc::gui {

namespace {
constexpr int LoadThreads = 2;  // extraction can be slow (a file on a network share); two at a time
constexpr int MaxIconSize = 256;
}  // namespace

IconPixels IconFromDib(int width, int height, std::span<const uint8_t> bgra,
                       std::optional<std::span<const uint8_t>> mask) {
  const size_t n = size_t(width) * size_t(height);
  IconPixels out{width, height, std::vector<uint8_t>(bgra.begin(), bgra.begin() + std::min(bgra.size(), n * 4))};
  out.rgba.resize(n * 4);
  std::vector<uint8_t>& px = out.rgba;
  bool anyAlpha = false;
  for (size_t i = 0; i < n; ++i) anyAlpha = anyAlpha || px[i * 4 + 3] != 0;
  if (!anyAlpha) {
    // An icon without alpha: its mask says which pixels are transparent (mask byte not 0).
    bool useMask = mask && mask->size() >= n * 4;
    for (size_t i = 0; i < n; ++i) px[i * 4 + 3] = !useMask || (*mask)[i * 4] == 0 ? 255 : 0;
  }
  // Colours never above their alpha mean premultiplied data: divide it back.
  bool premultiplied = true;
  for (size_t i = 0; i < n && premultiplied; ++i) {
    uint8_t a = px[i * 4 + 3];
    premultiplied = px[i * 4] <= a && px[i * 4 + 1] <= a && px[i * 4 + 2] <= a;
  }
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = &px[i * 4];
    uint32_t a = p[3];
    if (premultiplied && a != 0 && a != 255) {
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::min<uint32_t>(255, uint32_t(p[c]) * 255 / a));
    }
    std::swap(p[0], p[2]);  // blue, green, red -> red, green, blue
  }
  return out;
}

IconPixels ShrinkIcon(IconPixels img, int size) {
  if (size <= 0 || (img.width <= size && img.height <= size)) return img;
  float k = float(size) / float(std::max(img.width, img.height));
  int w = std::max(1, int(float(img.width) * k + 0.5f)), h = std::max(1, int(float(img.height) * k + 0.5f));
  IconPixels out{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  // Each output pixel averages the source pixels whose centres fall inside it, weighted by alpha
  // so that transparent pixels lend it no colour.
  for (int y = 0; y < h; ++y) {
    int y0 = y * img.height / h, y1 = std::max(y0 + 1, (y + 1) * img.height / h);
    for (int x = 0; x < w; ++x) {
      int x0 = x * img.width / w, x1 = std::max(x0 + 1, (x + 1) * img.width / w);
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const uint8_t* p = &img.rgba[(size_t(sy) * size_t(img.width) + size_t(sx)) * 4];
          for (int c = 0; c < 3; ++c) sum[c] += uint64_t(p[c]) * p[3];
          sum[3] += p[3];
        }
      }
      uint8_t* o = &out.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
      uint64_t count = uint64_t(x1 - x0) * uint64_t(y1 - y0);
      for (int c = 0; c < 3; ++c) o[c] = sum[3] ? uint8_t((sum[c] + sum[3] / 2) / sum[3]) : 0;
      o[3] = uint8_t((sum[3] + count / 2) / count);
    }
  }
  return out;
}

IconCache::IconCache(std::function<void()> wake, Loader loader) : wake_(std::move(wake)), loader_(std::move(loader)) {}

IconCache::~IconCache() {
  for (std::jthread& t : workers_) t.request_stop();
  cv_.notify_all();
  workers_.clear();  // joins; a load under way finishes first
}

const uikit::Image* IconCache::Get(const std::string& path, int size) {
  if (path.empty()) return nullptr;
  Entry* e = nullptr;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = by_.try_emplace(path);
    if (fresh) {
      it->second = std::make_unique<Entry>();
      int px = std::clamp((size + 7) / 8 * 8, 8, MaxIconSize);
      jobs_.push_back({path, px, it->second.get()});
      if (workers_.size() < size_t(LoadThreads)) {
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
      }
      cv_.notify_one();
    }
    e = it->second.get();
    if (!e->loaded || !e->img) return nullptr;
    if (!e->opSet) {
      e->op = uikit::Image::FromRgba(e->img->width, e->img->height, e->img->rgba);
      e->opSet = true;
      e->img->rgba = {};  // the toolkit's copy is all that is drawn from now on
    }
  }
  return &e->op;
}

void IconCache::work(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Result<IconPixels> img = loader_(job.path, job.size);
    bool ok = img.has_value() && img->width > 0 && img->height > 0 &&
              img->rgba.size() == size_t(img->width) * size_t(img->height) * 4;
    {
      std::lock_guard lock(mu_);
      job.entry->loaded = true;
      if (ok) job.entry->img = std::move(*img);
    }
    if (ok && wake_) wake_();
  }
}

bool NoteSeen(SeenTable& seen, std::string_view key, std::string_view path) {
  if (path.empty()) return false;
  std::string k = ToLower(key);
  auto it = seen.find(k);
  if (it != seen.end() && it->second == path) return false;
  seen.insert_or_assign(std::move(k), std::string(path));
  return true;
}

void RememberIcons(std::span<const SeenProgram> running,
                   const std::function<bool(std::string_view key, std::string_view path)>& note,
                   const std::function<void()>& save) {
  bool changed = false;
  for (const SeenProgram& p : running) changed = note(p.key, p.exe) || changed;
  if (changed && save) save();
}

}  // namespace lc::gui
