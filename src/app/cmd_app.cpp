// lanecaster app (also tray, and no word at all): the desktop application. One elevated process
// holds the engine, the capture (Tun), the window and the tray icon; routing is switched inside it
// from the window, the tray and the control markers of other invocations.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <asio/signal_set.hpp>

#include "app/attach.h"
#include "app/boot.h"
#include "app/commands.h"
#include "app/common.h"
#include "app/desktop.h"
#include "app/pprof.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/log.h"
#include "gui/app.h"
#include "gui/settings.h"
#include "platform/console.h"
#include "platform/driver.h"
#include "platform/elevation.h"
#include "platform/instance.h"
#include "platform/session_end.h"
#include "platform/taskbar.h"
#include "state/status.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"
#include "tun/tun.h"
#include "update/update.h"

namespace lc::app {

namespace {

using namespace std::chrono_literals;

// What the tray gets of the application.
class TrayHost final : public tray::Host {
 public:
  TrayHost(gui::App& app, std::function<void()> quit) : app_(app), quit_(std::move(quit)) {}
  void Quit() override { quit_(); }
  bool Routing() override { return app_.Routing(); }
  Error SetRouting(bool on) override { return app_.SetRouting(on); }
  void Show() override { app_.Show(); }
  std::pair<double, double> Speeds() override { return app_.Speeds(); }

 private:
  gui::App& app_;
  std::function<void()> quit_;
};

// Ends the process at once with status 0, whatever other threads are doing; what must be saved
// has been by then. The tray's icon goes first.
[[noreturn]] void endProcess() {
  tray::RemoveIcon();
  std::fflush(nullptr);
  std::_Exit(0);
}

// Runs a routing switch on a task of its own, so that the caller never waits for it.
void switchLater(gui::App& app, bool on) {
  std::thread([&app, on] {
    if (Error e = app.SetRouting(on)) log::Printf("error: could not change routing: {}\n", e.message);
  }).detach();
}

}  // namespace

int cmdApp(std::string_view, std::span<const std::string> args, const Io& io) {
  FlagSet fs("app");
  CommonFlags c;
  RegisterCommon(fs, c);
  bool demo = false, minimized = false, start = false, off = false;
  std::string select, theme;
  int scroll = 0;
  fs.Bool(&demo, "demo", false, "show made-up traffic: no routing, no admin rights");
  fs.Bool(&minimized, "minimized", false, "start in the tray without opening the window");
  fs.Bool(&start, "start", false, "start routing as soon as Lanecaster starts (otherwise it waits for Start)");
  fs.Bool(&off, "off", false, "demo mode: start with routing off");
  fs.String(&select, "select", "",
            "open this app's panel on launch (\"+\" for Add app, \"settings\" or \"usage\" for those pages); for "
            "development");
  fs.String(&theme, "theme", "", "start in this theme (Dark or Light) without saving it; for development");
  fs.Int(&scroll, "scroll", 0, "scroll the routing panel this many items down on launch; for development");
  if (auto exit = fs.Parse(args)) {
    io.err(exit->message);
    return exit->status;
  }

  // One desktop application per machine, and never beside a console's routing.
  if (!demo) {
    if (platform::AppRunning()) {
      // The running one shows its window.
      (void)state::SendMarker(c.stateDir, state::MarkerOpen);
      return 0;
    }
    if (platform::InstanceRunning()) {
      platform::ShowError(
          "Lanecaster is already running in a console window.\n\nStop it there (Ctrl+C), then start Lanecaster "
          "again.");
      return 0;
    }
    if (!platform::IsElevated()) {
      std::vector<std::string> again{"app"};
      again.insert(again.end(), args.begin(), args.end());
      if (Error e = platform::RelaunchTray(again, false)) return die(io, e);
      return 0;
    }
    if (!platform::SingleInstance()) {
      // Another elevated copy won the race.
      (void)state::SendMarker(c.stateDir, state::MarkerOpen);
      return 0;
    }
    platform::MarkAppRunning();
    state::ClearMarkers(c.stateDir);
  }

  // The application has no console: its output goes to a log file, without the periodic table.
  if (c.logFile.empty()) {
    c.logFile = PathToUtf8(PathFromUtf8(c.stateDir) / "lanecaster.log");
    c.stats = Duration::zero();
  }
  if (Error e = PrepareStateAndLog(c)) return die(io, e);

  // The demo's diagnostic pages run on a network thread of their own.
  std::unique_ptr<Runtime> demoRt;
  std::shared_ptr<DiagServer> demoPprof;
  if (demo && !c.pprof.empty()) {
    demoRt = std::make_unique<Runtime>(1);
    Result<std::shared_ptr<DiagServer>> server = startPprof(c.pprof, demoRt->net());
    if (!server) return die(io, server.error());
    demoPprof = *server;
    std::thread([rt = demoRt.get()] { rt->Run(); }).detach();
  }

  gui::Options opts;
  opts.Demo = demo;
  opts.RulesPath = c.rules;
  opts.StateDir = c.stateDir;
  opts.StartHidden = minimized;
  opts.Select = select;
  opts.Theme = theme;
  opts.Scroll = scroll;
  opts.DemoOff = off;
  opts.Version = std::string(kVersion);

  // The engine and the capture; the desktop application routes only when switched on. They live
  // as long as the process: Run below never returns.
  std::unique_ptr<Runtime> engineRt;
  std::shared_ptr<shaping::AppRegistry> meters;
  std::optional<tun::Tun> t;  // made once the engine is up
  std::shared_ptr<RoutingCtl> ctl;
  std::optional<Engine> eng;
  std::optional<Attached> attached;
  std::function<void()> quit = endProcess;
  std::unique_ptr<asio::signal_set> signals;
  std::unique_ptr<platform::SessionEndWatch> sessionEnd;
  if (!demo) {
    if (Error e = platform::CheckDriver()) return die(io, e);
    engineRt = std::make_unique<Runtime>();
    Runtime& rt = *engineRt;
    shaping::RegistryOptions mo;
    mo.executor = rt.net().get_executor();
    meters = std::make_shared<shaping::AppRegistry>(std::move(mo));
    // Routing is switched only once the Tun below is made: by the markers, the window and the
    // start-routing task, all started after it.
    ctl = std::make_shared<RoutingCtl>([&t] { return t->On(); }, [&t] { t->Off(); });
    BootDeps deps;
    deps.meters = meters;
    // The status file is written only while routing is on.
    Result<Engine> booted = boot(
        c, rt, [ctl] { return ctl->Routing() ? std::string("system-wide") : std::string(); }, std::move(deps));
    if (!booted) return die(io, booted.error());
    eng = std::move(*booted);
    t.emplace(tun::TunOptions{
        .balancer = eng->balancer.get(),
        .mtu = c.mtu,
        .lanes = rt.NetExecutors(),
        // Routing that stops on its own (the adapter went away) is switched off here too, so that
        // the window, the tray and the status file stop saying ON.
        .failed = [ctl](const Error&) { (void)ctl->SetRouting(false); },
    });
    Result<Attached> a = attachRoutes(c, *t, *eng, rt, meters);
    if (!a) return die(io, a.error());
    attached = std::move(*a);
    opts.Ctl = ctl;

    // A quit never leaves routing, routes or the adapter behind.
    auto q = std::make_shared<QuitFunc>(QuitSteps{
        [ctl] { (void)ctl->SetRouting(false); },
        [&t] { t->Close(); },
        [meters] { meters->SaveAtExit(); },
        [dir = c.stateDir] { state::Clear(dir); },
        [] {
          log::Write("Lanecaster has quit.\n");
          endProcess();
        },
    });
    quit = [q] { (*q)(); };
    // Interrupt and termination requests quit, on a thread of their own: the clean-up waits for the
    // network threads that the signal's handler runs on.
    signals = std::make_unique<asio::signal_set>(rt.net(), SIGINT, SIGTERM);
#ifdef SIGHUP
    signals->add(SIGHUP);
#endif
    signals->async_wait([quit](std::error_code ec, int) {
      if (!ec) std::thread(quit).detach();
    });
    // Sign-out and shutdown: on Linux they arrive as SIGTERM and SIGHUP (above). On Windows the
    // session-end watch (a hidden window answering WM_QUERYENDSESSION and WM_ENDSESSION) ends
    // routing as the quit function does before the system gets its answer; the system then ends
    // the process.
    sessionEnd = platform::SessionEndWatch::Start([q] { q->EndRouting(); }, "Lanecaster is turning routing off.");
    std::thread([&rt] { rt.Run(); }).detach();
  }

  // Updates and usage statistics belong to the installed program, not to the demo.
  std::unique_ptr<update::Updater> updater;
  std::shared_ptr<telemetry::State> statistics;
  if (!demo) {
    statistics = telemetry::State::Open(telemetry::DefaultPath());
    opts.Telemetry = statistics;
    if (update::parseVersion(kVersion)) {
      updater = std::make_unique<update::Updater>();
      updater->Current = std::string(kVersion);
      updater->URL = update::ManifestURL();
      updater->Dir = PathToUtf8(PathFromUtf8(TempDir()) / "lanecaster-update");
      updater->Auto = [] { return gui::AutoUpdateSetting(gui::SettingsPath()); };
      updater->Idle = [ctl] { return !ctl->Routing(); };
      updater->Quit = quit;
      opts.Update = updater.get();
    }
  }

  Result<std::unique_ptr<gui::App>> app = gui::App::New(std::move(opts));
  if (!app) return die(io, app.error());
  gui::App& a = **app;

  std::jthread updates;
  if (updater) {
    updater->Changed = [&a] { a.Refresh(); };
    updates = std::jthread([u = updater.get()](std::stop_token stop) { u->Run(stop); });
  }
  std::jthread stats;
  if (!demo) {
    auto printer = [](std::string_view line) { log::Write(line); };
    // What the window shows now: the rules in force, the adapters, the routing state.
    auto facts = [&a] {
      std::shared_ptr<const gui::View> v = a.Latest();
      telemetry::Facts f;
      f.App = std::string(kVersion);
      f.Rules = int64_t(v->Rules->size());
      f.Adapters = int64_t(v->Adapters.size());
      f.Routing = v->Routing();
      return f;
    };
    stats = telemetry::Start(statistics, facts, printer);
  }

  MarkerActions markers{quit, [&a] { a.Show(); }, [&a] { switchLater(a, true); }, [&a] { switchLater(a, false); }};
  std::jthread markerTask(
      [&markers, dir = c.stateDir](std::stop_token stop) { RunMarkers(stop, dir, markers, 500ms); });

  if (!demo && (start || gui::StartRoutingSetting(gui::SettingsPath()))) {
    std::thread([&a] {
      if (Error e = a.SetRouting(true)) {
        log::Printf("error: could not start routing: {}\n", e.message);
        if (platform::NeedsErrorBox()) platform::ShowError("Could not start routing: " + e.message);
      }
    }).detach();
  }

  TrayHost host(a, quit);
  std::thread([&host, &a] {
    if (!platform::WaitForTray(3min)) log::Write("warning: taskbar not found after 3 minutes, trying anyway\n");
    auto noTray = [&a](std::string_view reason) {
      log::Printf("note: no tray icon ({}); the window stays the way to Lanecaster\n", reason);
      a.Show();
    };
    if (Error e = tray::Run(host, noTray)) noTray(e.message);
  }).detach();

  a.Run();
}

}  // namespace lc::app
