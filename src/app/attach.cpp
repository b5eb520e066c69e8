#include "app/attach.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "base/file.h"
#include "base/os_error.h"
#include "base/log.h"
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

}  // namespace

std::string UsagePath() {
  const std::filesystem::path rules = PathFromUtf8(policy::DefaultPath());
  return PathToUtf8(rules.parent_path() / "usage.json");
}

void watchAdapterLimits(links::Scheduler& s, const links::SpeedTable& caps) {
  s.SetLimits(caps);
  log::Printf("adapter speed limits: {}\n", policy::describeLimits(caps));
}

Result<Attached> attachRoutes(const common& c, tun::Tun& t, Engine& eng, Runtime& rt,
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
  std::shared_ptr<links::Scheduler> s = eng.S;
  (*router)->SetAuto([s] { return s->AutoDefault(); });
  (*router)->OnAdapterLimits([s](const links::SpeedTable& caps) { watchAdapterLimits(*s, caps); });
  std::weak_ptr<policy::Router> weak = *router;
  // The router's Route, with a lookup that also names the flow's far end: the system can then be
  // asked for the program's connected socket directly, rather than waiting for its next read of
  // the whole socket tables.
  t.Route = [weak](const dial::Flow& f) {
    std::shared_ptr<policy::Router> r = weak.lock();
    if (!r) return dial::Route{};
    const bool tcp = f.Network == dial::Network::TCP;
    const procmap::Peer remote{net::ToAddress(net::Unmap(f.DstIP)), f.DstPort};
    return r->RouteFor(f, procmap::Lookup(tcp, net::ToAddress(net::Unmap(f.SrcIP)), f.SrcPort, remote));
  };

  usage::Opened opened = usage::Open(PathFromUtf8(UsagePath()));
  if (opened.error) log::Printf("warning: {}\n", opened.error.message);
  meters->SetLedger(opened.ledger);
  opened.ledger->FlushEvery(rt.blocking().get_executor(), std::chrono::seconds(10));
  asio::co_spawn(rt.net(), feedLinks(s, opened.ledger), asio::detached);
  return Attached{*router, opened.ledger};
}

}  // namespace lc::app
