// lanecaster run: routes all of the machine's traffic by the per-app rules from a console, until
// Ctrl+C, a termination request, the "off" or "quit" marker of another invocation, or the -for time.

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "app/attach.h"
#include "app/boot.h"
#include "app/commands.h"
#include "app/common.h"
#include "base/folders.h"
#include "base/log.h"
#include "net/coro.h"
#include "platform/console.h"
#include "platform/driver.h"
#include "platform/elevation.h"
#include "platform/instance.h"
#include "policy/rules.h"
#include "state/status.h"
#include "telemetry/telemetry.h"
#include "tun/tun.h"
#include "update/update.h"

namespace lc::app {

namespace {

// How the control loop ended.
enum class Stop { Requested, Crash };

// Waits for the first of: a tick that finds the "off" or "quit" marker, the -for time, an interrupt
// or termination request, or the -crash-after time.
asio::awaitable<Stop> control(const std::string& stateDir, Duration forTime, Duration crashAfter) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
#ifdef SIGHUP
  signals.add(SIGHUP);
#endif
#ifdef SIGBREAK
  signals.add(SIGBREAK);
#endif
  asio::steady_timer tick(ex);
  bool signalled = false;
  signals.async_wait([&signalled, &tick](std::error_code ec, int) {
    if (ec) return;
    signalled = true;
    tick.cancel();
  });
  // Windows: the console closed, sign-out, shutdown arrive as a termination request, which the
  // system gives a few seconds.
  platform::OnConsoleEnd([] { std::raise(SIGTERM); }, std::chrono::seconds(10));
  const auto start = std::chrono::steady_clock::now();
  Stop why = Stop::Requested;
  for (;;) {
    tick.expires_after(std::chrono::milliseconds(300));
    // A request or a timer due before the next tick ends the wait early.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (crashAfter > Duration::zero() && elapsed >= crashAfter) {
      why = Stop::Crash;
      break;
    }
    if (forTime > Duration::zero() && elapsed >= forTime) break;
    if (crashAfter > Duration::zero() && start + crashAfter < tick.expiry()) tick.expires_at(start + crashAfter);
    if (forTime > Duration::zero() && start + forTime < tick.expiry()) tick.expires_at(start + forTime);
    (void)co_await tick.async_wait(net::kNoThrow);
    if (signalled) break;
    if (state::TakeMarker(stateDir, "off") || state::TakeMarker(stateDir, "quit")) break;
  }
  std::error_code ignored;
  signals.cancel(ignored);
  co_return why;
}

}  // namespace

int cmdRun(std::string_view, std::span<const std::string> args, const Io& io) {
  FlagSet fs("run");
  common c;
  registerCommon(fs, c);
  bool hidden = false;
  Duration crashAfter{}, forTime{};
  fs.Bool(&hidden, "hidden", false, "when elevating, hide the new console window");
  fs.Duration(&crashAfter, "crash-after", Duration::zero(), "test only: exit abruptly (no cleanup) after this long");
  fs.Duration(&forTime, "for", Duration::zero(), "turn off automatically after this long (0 = until stopped)");
  if (auto exit = fs.Parse(args)) {
    io.err(exit->message);
    return exit->status;
  }

  if (!platform::IsElevated()) {
    std::vector<std::string> again{"run"};
    again.insert(again.end(), args.begin(), args.end());
    again.push_back("-state-dir");
    again.push_back(c.stateDir);
    (void)Prepare(c.stateDir);
    if (Error e = platform::RelaunchElevated(again, hidden)) return die(io, Wrap("could not start elevated", e));
    io.out("Approve the UAC prompt. System-wide mode runs in the new window; `lanecaster off` turns it off.\n");
    return 0;
  }
  if (!platform::SingleInstance()) {
    io.out("Lanecaster is already running (check the system tray, or run `lanecaster off`).\n");
    // Which process that is, so that a guard held by something unexpected can be found.
    if (std::string who = platform::GuardHolder(platform::InstanceGuard); !who.empty()) {
      who[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(who[0])));
      io.out(who + ".\n");
    }
    return 0;
  }
  state::ClearMarkers(c.stateDir);
  if (Error e = setup(c)) return die(io, e);
  if (Error e = platform::CheckDriver()) return die(io, e);

  Runtime rt;
  shaping::RegistryOptions mo;
  mo.executor = rt.net().get_executor();
  auto meters = std::make_shared<shaping::AppRegistry>(std::move(mo));
  BootDeps deps;
  deps.meters = meters;
  Result<Engine> eng = boot(c, rt, [] { return std::string("system-wide"); }, std::move(deps));
  if (!eng) return die(io, eng.error());

  tun::Tun t;
  t.MTU = c.mtu;
  t.B = eng->B.get();
  t.Place = [&rt] { return asio::any_io_executor(rt.NextNet()); };
  t.Blocking = rt.blocking().get_executor();
  Result<Attached> attached = attachRoutes(c, t, *eng, rt, meters);
  if (!attached) return die(io, attached.error());

  // The update notice only prints; the statistics task sends nothing unless the user said yes.
  auto printer = [](std::string_view line) { log::Write(line); };
  std::jthread notice = update::StartNotice(std::string(kVersion), printer);
  const std::string rulesPath = c.rules.empty() ? policy::DefaultPath() : c.rules;
  std::shared_ptr<links::Scheduler> sched = eng->S;
  auto facts = [rulesPath, sched] {
    telemetry::Facts f;
    f.App = std::string(kVersion);
    f.Adapters = int64_t(sched->Slots().size());
    f.Routing = true;
    if (Result<std::vector<policy::Rule>> rules = policy::LoadRules(rulesPath)) f.Rules = int64_t(rules->size());
    return f;
  };
  std::jthread stats = telemetry::Start(telemetry::State::Open(telemetry::DefaultPath()), facts, printer);

  if (Error e = t.On()) return die(io, e);
  log::Write(
      "Lanecaster is ON: all IPv4 traffic is balanced across the adapters above. Ctrl+C or `lanecaster off` to "
      "stop.\n");

  std::optional<Stop> how;
  asio::co_spawn(rt.net(), control(c.stateDir, forTime, crashAfter), [&](std::exception_ptr ex, Stop s) {
    how = ex ? Stop::Requested : s;
    if (how == Stop::Crash) std::_Exit(3);  // no clean-up at all: routes and settings stay behind
    rt.Stop();
  });
  rt.Run();

  t.Close();
  (void)meters->Flush();
  state::Clear(c.stateDir);
  log::Write("Lanecaster is OFF.\n");
  return 0;
}

}  // namespace lc::app
