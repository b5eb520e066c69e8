#include "gui/app.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/folders.h"
#include "base/log.h"
#include "gui/demo.h"
#include "gui/palette.h"
#include "policy/rules.h"
#include "telemetry/telemetry.h"

namespace lc::gui {

using namespace std::chrono_literals;

Result<std::unique_ptr<App>> App::New(Options o) {
  if (o.RulesPath.empty()) o.RulesPath = policy::DefaultPath();
  if (o.StateDir.empty()) o.StateDir = DefaultDir();
  std::string settingsPath = SettingsPath();
  std::string demoDir;
  if (o.Demo) {
    // The demo's own rules, settings and statistics state, in a folder of its own: nothing of the
    // user's is read for them or written.
    Result<DemoFolder> demo = MakeDemoFolder(o.DemoOff);
    if (!demo) return Fail(demo.error());
    demoDir = demo->dir;
    o.RulesPath = demo->rulesPath;
    settingsPath = demo->settingsPath;
    if (!o.Telemetry) o.Telemetry = telemetry::State::Open(demo->telemetryPath);
    if (!o.Ctl) o.Ctl = demo->ctl;
  }
  if (!o.Ctl) o.Ctl = std::make_shared<MemCtl>(!o.DemoOff);
  std::unique_ptr<App> a(new App(std::move(o)));
  Options& opts = a->opts_;
  a->demoDir_ = std::move(demoDir);
  a->set_ = LoadSettings(settingsPath);
  if (!opts.Theme.empty()) a->set_.Theme = opts.Theme;
  SetTheme(StartTheme(a->set_.Theme), nullptr, {});

  a->m_ =
      std::make_unique<gui::Model>(opts.StateDir, opts.RulesPath, opts.Ctl, opts.Demo, std::move(opts.ModelSources));
  a->m_->SetInvalidate([app = a.get()] { app->Refresh(); });
  a->m_->SetHidden([app = a.get()] { return app->Hidden(); });

  UiState& u = a->u_;
  u.m = a->m_.get();
  u.set = &a->set_;
  u.demo = opts.Demo;
  u.select = opts.Select;
  u.scroll = opts.Scroll;
  u.telemetry = opts.Telemetry;
  u.update = opts.Update;
  u.version = opts.Version;
  u.invalidate = [app = a.get()] { app->Refresh(); };
  return a;
}

App::~App() {
  u_.switcher = {};  // a routing switch in flight ends before what it reports to goes
  refresher_ = {};   // stops and joins the loop before its folder goes
  if (!demoDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(PathFromUtf8(demoDir_), ec);
  }
}

std::pair<double, double> App::Speeds() const {
  std::shared_ptr<const View> v = m_->Latest();
  return {v->TotalDown, v->TotalUp};
}

bool App::Hidden() const {
  std::lock_guard lock(mu_);
  return w_ == nullptr || !visible_;
}

void App::StartModel() {
  if (refresher_.joinable()) return;
  refresher_ = std::jthread([m = m_.get()](std::stop_token stop) { m->Run(stop); });
}

void App::Run() {
  StartModel();
  if (!opts_.StartHidden) Show();
  for (;;) runWindow();
}

void App::Show() {
  // The model refreshes at once, and at the shown window's pace from now on.
  m_->Wake();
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
    const Palette& p = Pal();
    StyleTitleBar(h, !p.light, p.bg, p.text);
  };
  ev.closing = [this] {
    std::optional<WindowPlace> r = WindowRect(hwnd_.load());
    if (!r) return;  // minimised or maximised: the last normal place stays
    std::lock_guard lock(mu_);
    rect_ = r;
  };
  // The system's animation setting, read again every few seconds while the window draws.
  u_.reduceMotion = ReduceMotion;
  u_.reducedAt.reset();
  ev.frame = [this](uikit::Ui& ui) { Layout(ui, u_); };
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

uikit::Image App::Render(float w, float h, float scale, std::span<const double> times) {
  return uikit::RenderFrames(w, h, scale, times, [this](uikit::Ui& ui) { Layout(ui, u_); });
}

}  // namespace lc::gui
