#include "tray/tray.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "base/rate.h"

namespace lc::tray {

Tray::Tray(Host& host, Area& area, Spawn spawn, std::function<void(Error)> done, SteadyFunc now)
    : host_(host), area_(area), spawn_(std::move(spawn)), done_(std::move(done)), now_(std::move(now)) {}

void Tray::Start() {
  shownOn_ = !host_.Routing();
  Refresh();
}

void Tray::Refresh() {
  const bool on = host_.Routing();
  std::string status = "Lanecaster \u00b7 ";
  status += !err_.empty() ? err_ : on ? "running" : "stopped";
  if (on != shownOn_) {
    area_.SetIcon(on);
    shownOn_ = on;
  }
  const bool changed = status != status_;
  if (changed) area_.SetTitle(Item::Status, status);
  const SteadyTime now = now_();
  const bool live = on && err_.empty();
  if (changed || (live && now - tipAt_ > TooltipEvery)) {
    std::string tip = status;
    if (live) {
      auto [down, up] = host_.Speeds();
      tip += "  \u2193 " + FormatBitRate(down) + "  \u2191 " + FormatBitRate(up);
    }
    area_.SetTooltip(tip);
    status_ = status;
    tipAt_ = now;
  }
  if (busy_) return;
  std::string_view title = on ? "Stop routing" : "Start routing";
  if (title != toggleTitle_) {
    area_.SetTitle(Item::Toggle, title);
    toggleTitle_ = title;
  }
}

void Tray::Clicked(Click c) {
  switch (c) {
    case Click::Icon:
    case Click::Open:
      spawn_([&h = host_] { h.Show(); });
      return;
    case Click::Quit:
      return;
    case Click::Toggle:
      break;
  }
  if (busy_) return;
  busy_ = true;
  err_.clear();
  const bool on = host_.Routing();
  area_.SetEnabled(Item::Toggle, false);
  area_.SetTitle(Item::Toggle, on ? "Stopping\u2026" : "Starting\u2026");
  toggleTitle_.clear();
  spawn_([&h = host_, done = done_, want = !on] { done(h.SetRouting(want)); });
}

void Tray::SwitchDone(const Error& e) {
  busy_ = false;
  area_.SetEnabled(Item::Toggle, true);
  if (e) err_ = "could not change routing: " + e.message;
  Refresh();
}

namespace {

// What reaches the tray's thread: a click, or a switch's result.
using Event = std::variant<Click, Error>;

class Events {
 public:
  void Post(Event e) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(e));
    }
    cv_.notify_one();
  }
  // The next event, or nothing when until comes first.
  std::optional<Event> WaitUntil(SteadyTime until) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [this] { return !queue_.empty(); })) return std::nullopt;
    Event e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;  // guarded by mu_
};

// The process's one tray, once it runs; it lives as long as the process.
std::mutex runningMu;
Area* running = nullptr;  // guarded by runningMu

// The tray's thread: a refresh every second, clicks and switch results as they come; until Quit.
void loop(Host& host, Area& area, Events& events) {
  Tray t(
      host, area, [](std::function<void()> work) { std::thread(std::move(work)).detach(); },
      [&events](Error e) { events.Post(std::move(e)); });
  {
    std::lock_guard lock(runningMu);
    running = &area;
  }
  t.Start();
  SteadyTime next = SteadyNow() + RefreshEvery;
  for (;;) {
    std::optional<Event> e = events.WaitUntil(next);
    if (!e) {
      t.Refresh();
      // After a stall (a suspended machine) the ticks do not catch up.
      next = std::max(next + RefreshEvery, SteadyNow());
      continue;
    }
    if (const Click* c = std::get_if<Click>(&*e)) {
      if (*c == Click::Quit) break;
      t.Clicked(*c);
    } else {
      t.SwitchDone(std::get<Error>(*e));
    }
  }
  host.Quit();
}

}  // namespace

void RemoveIcon() {
  std::lock_guard lock(runningMu);
  if (running != nullptr) running->Remove();
}

Error Run(Host& host, std::function<void(std::string_view)> unavailable) {
  auto events = std::make_shared<Events>();
  return RunArea([&host, events](Area& area) { loop(host, area, *events); }, [events](Click c) { events->Post(c); },
                 std::move(unavailable));
}

}  // namespace lc::tray
