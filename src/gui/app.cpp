#include "gui/app.h"

#include <thread>

#include "base/folders.h"
#include "base/log.h"
#include "policy/rules.h"
#include "state/status.h"

namespace lc::gui {

using namespace std::chrono_literals;

std::unique_ptr<App> App::New(Options o) {
  if (o.RulesPath.empty()) o.RulesPath = policy::DefaultPath();
  if (o.StateDir.empty()) o.StateDir = DefaultDir();
  if (!o.Ctl) o.Ctl = std::make_shared<MemCtl>(!o.DemoOff);
  std::unique_ptr<App> a(new App(std::move(o)));
  const Options& opts = a->opts_;
  // The demo has settings of its own, never saved over the user's.
  a->set_ = opts.Demo ? Settings{} : LoadSettings(SettingsPath());
  if (!opts.Theme.empty()) a->set_.Theme = opts.Theme;

  UiState& u = a->u_;
  u.pal = PaletteNamed(a->set_.Theme);
  u.set = &a->set_;
  u.ctl = opts.Ctl.get();
  u.demo = opts.Demo;
  u.select = opts.Select;
  u.scroll = opts.Scroll;
  u.telemetry = opts.Telemetry;
  u.update = opts.Update;
  u.version = opts.Version;
  u.speeds = [app = a.get()] { return app->Speeds(); };
  return a;
}

std::pair<double, double> App::Speeds() const {
  // The routing side's status file, written every 500 ms while routing is on.
  std::optional<state::Status> st = state::Read(opts_.StateDir);
  if (!st) return {0, 0};
  double down = 0, up = 0;
  for (const auto& n : st->NICs) {
    down += n.LinkIn;
    up += n.LinkOut;
  }
  return {down, up};
}

bool App::Hidden() const {
  std::lock_guard lock(mu_);
  return w_ == nullptr || !visible_;
}

void App::Run() {
  if (!opts_.StartHidden) Show();
  for (;;) runWindow();
}

void App::Show() {
  std::unique_lock lock(mu_);
  visible_ = true;
  if (w_ == nullptr) {
    want_ = true;
    wanted_.notify_one();
    return;
  }
  w_->RequestRedraw();
  const uintptr_t h = hwnd_.load();
  lock.unlock();
  // Not under mu_: the window's thread takes it while closing.
  ShowNativeWindow(h);
}

void App::Refresh() {
  std::lock_guard lock(mu_);
  if (w_ != nullptr) w_->RequestRedraw();
}

void App::RestorePlace(uintptr_t handle) {
  std::optional<WindowPlace> r;
  {
    std::lock_guard lock(mu_);
    r = rect_;
  }
  if (!r) return;
  // The system places a new window itself after it is shown; this comes after that.
  std::thread([handle, r] {
    std::this_thread::sleep_for(60ms);
    PlaceWindow(handle, *r);
  }).detach();
}

// Waits for Show, then runs one window until it is destroyed.
void App::runWindow() {
  {
    std::unique_lock lock(mu_);
    wanted_.wait(lock, [this] { return want_; });
  }
  uikit::WindowOptions wo;
  wo.title = "Lanecaster";
  wo.width = WindowWidth;
  wo.height = WindowHeight;
  wo.minWidth = MinWindowWidth;
  wo.minHeight = MinWindowHeight;
  uikit::WindowEvents ev;
  ev.handleKnown = [this](uintptr_t h) {
    hwnd_.store(h);
    u_.hwnd = h;
    if (h == 0) return;
    RestorePlace(h);
    StyleTitleBar(h, !u_.pal.light, u_.pal.bg, u_.pal.text);
  };
  ev.closing = [this] {
    std::optional<WindowPlace> r = WindowRect(hwnd_.load());
    if (!r) return;  // minimised or maximised: the last normal place stays
    std::lock_guard lock(mu_);
    rect_ = r;
  };
  // The system's animation setting, read when the window opens.
  const bool reduced = ReduceMotion();
  ev.frame = [this, reduced](uikit::Ui& ui) {
    ui.SetReducedMotion(reduced);
    Layout(ui, u_);
  };
  Result<std::unique_ptr<uikit::Window>> w = uikit::OpenWindow(wo, std::move(ev));
  if (!w) {
    log::Printf("error: could not open the window: {}\n", w.error().message);
    std::lock_guard lock(mu_);
    want_ = false;
    visible_ = false;
    return;
  }
  {
    std::lock_guard lock(mu_);
    want_ = false;
    visible_ = true;
    w_ = w->get();
  }
  if (Error e = (*w)->Run()) log::Printf("error: the window: {}\n", e.message);
  {
    std::lock_guard lock(mu_);
    w_ = nullptr;
    visible_ = false;
  }
  hwnd_.store(0);
  u_.hwnd = 0;
  w->reset();
  ReleaseMemory();
}

uikit::Image App::Render(float w, float h, float scale, double now) {
  return uikit::RenderFrame(w, h, scale, now, [this](uikit::Ui& ui) { Layout(ui, u_); });
}

}  // namespace lc::gui
