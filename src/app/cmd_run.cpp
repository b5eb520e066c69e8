// lanecaster run: routes all of the machine's traffic by the per-app rules from a console, until
// Ctrl+C, a termination request, the "off" or "quit" marker of another invocation, or the -for time.

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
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
#include "app/relaunch.h"
#include "base/folders.h"
#include "base/log.h"
#include "net/coro.h"
#include "platform/console.h"
#include "platform/driver.h"
#include "platform/elevation.h"
#include "platform/instance.h"
#include "platform/session_end.h"
#include "policy/rules.h"
#include "state/status.h"
#include "telemetry/telemetry.h"
#include "tun/tun.h"
#include "update/update.h"

namespace lc::app {

namespace {

// How the control loop ended.
enum class Stop { Requested, Crash };

// How long the end of the session waits for the clean-up; the system ends the process when it
// has waited long enough itself (about 5 seconds after the console is closed).
constexpr auto sessionEndWait = std::chrono::seconds(20);

// A stop asked for from another thread (the end of the session, routing that failed), and the
// clean-up that the session's end waits for.
struct StopRequest {
  std::atomic<bool> requested{false};  // read by the control loop at every tick
  std::mutex mu;                       // guards done and failure
  std::condition_variable cv;
  bool done = false;  // the clean-up has run (or the command ended before routing)
  std::optional<Error> failure;

  void Finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  // Asks for the stop and waits, up to limit, until the clean-up has run.
  void StopAndWait(Duration limit) {
    requested = true;
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return done; });
  }
};

// Waits for the first of: a tick that finds the "off" or "quit" marker or a stop request, the -for
// time, an interrupt or termination request, or the -crash-after time.
asio::awaitable<Stop> control(const std::string& stateDir, Duration forTime, Duration crashAfter,
                              const std::atomic<bool>& requested) {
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
    if (signalled || requested) break;
    if (state::TakeMarker(stateDir, "off") || state::TakeMarker(stateDir, "quit")) break;
  }
  std::error_code ignored;
  signals.cancel(ignored);
  co_return why;
}

}  // namespace

int cmdRun(std::string_view, std::span<const std::string> args, const Io& io) {
  FlagSet fs("run");
  CommonFlags c;
  RegisterCommon(fs, c);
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
    // The copy keeps this process's folders and reads the same files, wherever it starts.
    const std::vector<std::string> again = ElevatedArgs("run", args, fs, c.stateDir, Dir());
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
  // Sign-out, shutdown and closing the console end routing as a stop request does; the system's
  // answer waits until the clean-up has run, which every way out of this function marks (first,
  // since what is declared later goes first).
  StopRequest stop;
  std::unique_ptr<platform::SessionEndWatch> sessionEnd = platform::SessionEndWatch::Start(
      [&stop] { stop.StopAndWait(sessionEndWait); }, "Lanecaster is turning routing off.");
  struct FinishOnReturn {
    StopRequest& s;
    ~FinishOnReturn() { s.Finish(); }
  } finishOnReturn{stop};
  state::ClearMarkers(c.stateDir);
  if (Error e = PrepareStateAndLog(c)) return die(io, e);
  if (Error e = platform::CheckDriver()) return die(io, e);

  Runtime rt;
  shaping::RegistryOptions mo;
  mo.executor = rt.net().get_executor();
  auto meters = std::make_shared<shaping::AppRegistry>(std::move(mo));
  BootDeps deps;
  deps.meters = meters;
  Result<Engine> eng = boot(
      c, rt, [] { return std::string("system-wide"); }, std::move(deps));
  if (!eng) return die(io, eng.error());

  tun::Tun t({
      .balancer = eng->balancer.get(),
      .mtu = c.mtu,
      .lanes = rt.NetExecutors(),
      // Routing that stops on its own (the adapter went away) ends the run as a failure.
      .failed =
          [&stop](const Error& cause) {
            {
              std::lock_guard lock(stop.mu);
              stop.failure = cause;
            }
            stop.requested = true;
          },
  });
  Result<Attached> attached = attachRoutes(c, t, *eng, rt, meters);
  if (!attached) return die(io, attached.error());

  // The update notice only prints; the statistics task sends nothing unless the user said yes.
  auto printer = [](std::string_view line) { log::Write(line); };
  std::jthread notice = update::StartNotice(std::string(kVersion), printer);
  const std::string rulesPath = c.rules.empty() ? policy::DefaultPath() : c.rules;
  std::shared_ptr<links::Scheduler> sched = eng->scheduler;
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
  // Routing goes off while the network threads still run: the connections it cuts are reset through
  // them, so a thread of its own waits for that and then stops the runtime.
  std::jthread closer;
  asio::co_spawn(rt.net(), control(c.stateDir, forTime, crashAfter, stop.requested),
                 [&](std::exception_ptr ex, Stop s) {
                   how = ex ? Stop::Requested : s;
                   if (how == Stop::Crash) std::_Exit(3);  // no clean-up at all: routes and settings stay behind
                   closer = std::jthread([&] {
                     t.Close();
                     rt.Stop();
                   });
                 });
  rt.Run();
  if (closer.joinable()) closer.join();

  // Routes, firewall and adapter first: once the session's end is answered the system may end the
  // process at any moment.
  t.Close();
  meters->SaveAtExit();
  state::Clear(c.stateDir);
  log::Write("Lanecaster is OFF.\n");
  std::optional<Error> failure;
  {
    std::lock_guard lock(stop.mu);
    failure = stop.failure;
  }
  if (failure) return die(io, Wrap("routing stopped", *failure));
  return 0;
}

}  // namespace lc::app
