#include "uikit/window.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace lc::uikit {

namespace {
constexpr auto AnimationFrame = std::chrono::microseconds(16667);  // 60 frames a second while moving
}

FrameDriver::FrameDriver(WindowEvents& events, FrameSchedule& schedule, Clipboard& clipboard)
    : events_(events), schedule_(schedule), ui_(text_, clipboard) {}

bool FrameDriver::Step(SteadyTime now, int w, int h, float scale, Image& image, bool force) {
  bool due = schedule_.TakeDue(now) || force || !input_.empty();
  if (moving_ && now >= last_ + AnimationFrame) due = true;
  if (wake_ && now >= *wake_) due = true;
  if (!due || w <= 0 || h <= 0) return false;
  if (image.width != w || image.height != h) image = Image(w, h);
  Canvas canvas(image, scale);
  double seconds = std::chrono::duration<double>(now - start_).count();
  ui_.BeginFrame(canvas, input_, seconds);
  input_.clear();
  canvas.Clear(ui_.Pal().bg);
  if (events_.frame) events_.frame(ui_);
  ui_.EndFrame();
  last_ = now;
  moving_ = ui_.Moving();
  wake_.reset();
  if (std::optional<double> t = ui_.WakeTime()) {
    wake_ = start_ + std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(*t));
  }
  ++frames_;
  return true;
}

std::optional<SteadyTime> FrameDriver::Next() const {
  std::optional<SteadyTime> next = schedule_.Next();
  auto consider = [&next](SteadyTime t) {
    if (!next || t < *next) next = t;
  };
  if (!input_.empty()) consider(SteadyTime::min());
  if (moving_) consider(last_ + AnimationFrame);
  if (wake_) consider(*wake_);
  return next;
}

namespace {

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(const WindowOptions& options, float scale, WindowEvents events)
      : options_(options), scale_(scale), events_(std::move(events)), driver_(events_, schedule_, clipboard_) {
    schedule_.SetWake([this] {
      std::lock_guard lock(mu_);
      woken_ = true;
      cv_.notify_one();
    });
  }

  Error Run() override {
    if (events_.handleKnown) events_.handleKnown(0);
    int w = int(std::lround(options_.width * scale_)), h = int(std::lround(options_.height * scale_));
    bool first = true;
    for (;;) {
      if (closeAsked_.load() || (options_.maxFrames > 0 && driver_.Frames() >= uint64_t(options_.maxFrames))) break;
      if (driver_.Step(SteadyNow(), w, h, scale_, image_, first)) {
        first = false;
        continue;
      }
      std::unique_lock lock(mu_);
      std::optional<SteadyTime> next = driver_.Next();
      auto ready = [this] { return woken_ || closeAsked_.load(); };
      if (next) {
        cv_.wait_until(lock, *next, ready);
      } else {
        cv_.wait(lock, ready);
      }
      woken_ = false;
    }
    if (events_.closing) events_.closing();
    if (events_.destroyed) events_.destroyed();
    return {};
  }

  void Close() override {
    closeAsked_.store(true);
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }

 private:
  WindowOptions options_;
  float scale_;
  WindowEvents events_;
  MemoryClipboard clipboard_;
  FrameDriver driver_;
  Image image_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;  // guarded by mu_
  std::atomic<bool> closeAsked_{false};
};

}  // namespace

std::unique_ptr<Window> OpenHeadlessWindow(const WindowOptions& options, float scale, WindowEvents events) {
  return std::make_unique<HeadlessWindow>(options, scale, std::move(events));
}

Image RenderFrame(float w, float h, float scale, double now, const std::function<void(Ui&)>& frame) {
  const double times[] = {now};
  return RenderFrames(w, h, scale, times, frame);
}

Image RenderFrames(float w, float h, float scale, std::span<const double> times,
                   const std::function<void(Ui&)>& frame) {
  Image image(int(std::lround(w * scale)), int(std::lround(h * scale)));
  Text text;
  MemoryClipboard clipboard;
  Ui ui(text, clipboard);
  for (double now : times) {
    Canvas canvas(image, scale);
    ui.BeginFrame(canvas, {}, now);
    canvas.Clear(ui.Pal().bg);
    frame(ui);
    ui.EndFrame();
  }
  return image;
}

}  // namespace lc::uikit
