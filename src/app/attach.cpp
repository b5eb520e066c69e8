#include "app/attach.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "dial/notes.h"
#include "net/coro.h"
#include "net/endpoint.h"
#include "policy/rules.h"
#include "procmap/procmap.h"

namespace lc::app {

namespace {

// Feeds the adapters' octet counters into the ledger once a second, for as long as the runtime
// runs. Holds the scheduler and the ledger.
asio::awaitable<void> feedLinks(std::shared_ptr<links::Scheduler> s, std::shared_ptr<usage::Ledger> ledger) {
  usage::LinkFeeder feeder;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await t.async_wait(net::kNoThrow);
    if (ec) co_return;
    std::vector<usage::LinkTotal> totals;
    for (const auto& [name, o] : s->LinkTotals()) totals.push_back({name, o.in, o.out});
    feeder.Feed(totals, *ledger);
  }
}

// The routing decision for a captured flow, on the flow's own executor: the owner lookup waits on
// timers (its blocking work runs on the pool), then the router decides without blocking. The lookup
// also names the flow's far end, so that the system can be asked for the program's connected
// socket directly rather than waiting for its next read of the whole socket tables. None when the
// lookup was given up (too many flows waiting).
asio::awaitable<std::optional<dial::Route>> decideRoute(std::weak_ptr<policy::Router> weak,
                                                        asio::any_io_executor blocking, dial::Flow f) {
  const bool tcp = f.Network == dial::Network::TCP;
  std::optional<procmap::Peer> remote;
  if (tcp) remote = procmap::Peer{net::ToAddress(net::Unmap(f.DstIP)), f.DstPort};
  procmap::Found found = co_await procmap::SystemMapper().AsyncLookup(
      std::move(blocking), tcp, net::ToAddress(net::Unmap(f.SrcIP)), f.SrcPort, std::move(remote));
  if (found.shed) co_return std::nullopt;
  std::shared_ptr<policy::Router> r = weak.lock();
  if (!r) co_return dial::Route{};
  co_return r->RouteFor(f, found.proc);
}

}  // namespace

std::string UsagePath() {
  const std::filesystem::path rules = PathFromUtf8(policy::DefaultPath());
  return PathToUtf8(rules.parent_path() / "usage.json");
}

void watchAdapterLimits(links::Scheduler& s, const links::SpeedTable& caps) {
  s.SetLimits(caps);
  log::Printf("adapter speed limits: {}\n", policy::describeLimits(caps));
}

Result<Attached> attachRoutes(const CommonFlags& c, tun::Tun& t, Engine& eng, Runtime& rt,
                              std::shared_ptr<shaping::AppRegistry> meters) {
  std::string path = c.rules;
  if (!path.empty()) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(PathFromUtf8(path), ec);
    if (ec || !std::filesystem::exists(st)) {
      return Fail(Wrap("per-app rules", OsError(fmt::format("stat {}", path), ec ? ec.value() : ENOENT)));
    }
  } else {
    path = policy::DefaultPath();
  }
  // Route notes go to the log printer.
  dial::SetLogf([](std::string_view line) { log::Write(line); });

  policy::RouterOptions ro;
  ro.path = path;
  ro.meters = meters;
  ro.lookup = [](bool tcp, const net::IP& addr, uint16_t port) {
    return procmap::Lookup(tcp, net::ToAddress(addr), port);
  };
  ro.executor = rt.blocking().get_executor();
  Result<std::shared_ptr<policy::Router>> router = policy::Router::Open(std::move(ro));
  if (!router) return Fail(Wrap("per-app rules", router.error()));
  std::shared_ptr<links::Scheduler> s = eng.scheduler;
  (*router)->SetAuto([s] { return s->AutoDefault(); });
  (*router)->OnAdapterLimits([s](const links::SpeedTable& caps) { watchAdapterLimits(*s, caps); });
  std::weak_ptr<policy::Router> weak = *router;
  asio::any_io_executor blocking = rt.blocking().get_executor();
  t.SetRoute([weak, blocking](dial::Flow f) { return decideRoute(weak, blocking, std::move(f)); });

  usage::Opened opened = usage::Open(PathFromUtf8(UsagePath()));
  if (opened.error) log::Printf("warning: {}\n", opened.error.message);
  meters->SetLedger(opened.ledger);
  opened.ledger->FlushEvery(rt.blocking().get_executor(), std::chrono::seconds(10));
  asio::co_spawn(rt.net(), feedLinks(s, opened.ledger), asio::detached);
  return Attached{*router, opened.ledger};
}

}  // namespace lc::app
