// Reachability probes: a TCP handshake through one adapter to well-known addresses, per family.
//
// Each probe binds its socket to the slot's source address and pins it to the slot's interface, so
// it tests that adapter's own path to the internet, then connects to the family's targets in order
// with a 2-second timeout each. The first handshake that completes makes the family "up" and gives a
// latency sample; nothing is sent. When no target answers the family is "no internet". Every probe
// runs on a strand of its own, which its socket's deadline needs.

#include <chrono>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "links/scheduler.h"
#include "net/coro.h"
#include "net/deadline.h"
#include "net/sockopt.h"

namespace lc::links {

namespace {

using asio::ip::tcp;

using net::kNoThrow;

// One connection attempt with the probe timeout; the handshake time on success.
asio::awaitable<std::optional<std::chrono::nanoseconds>> attempt(const Slot& sl, const asio::ip::address& local,
                                                                 const tcp::endpoint& target) {
  tcp::socket sock(co_await asio::this_coro::executor);
  std::string_view step;
  if (net::OpenThrough(sock, sl.Index.load(std::memory_order_relaxed), local, step)) co_return std::nullopt;

  auto start = std::chrono::steady_clock::now();
  {
    net::Deadline deadline(sock, ProbeTimeout);
    auto [ec] = co_await sock.async_connect(target, kNoThrow);
    if (ec) co_return std::nullopt;
  }
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  asio::error_code ignored;
  sock.close(ignored);
  // A measured zero would read as "never measured".
  co_return std::max(took, std::chrono::nanoseconds(1));
}

}  // namespace

asio::awaitable<bool> Scheduler::probe(SlotPtr sl, Family f) {
  LC_ASSERT(f == IPv4 || f == IPv6);
  std::optional<asio::ip::address> local = sl->ip(f);
  if (!local) co_return false;
  for (const tcp::endpoint& target : f == IPv4 ? targets_.v4 : targets_.v6) {
    std::optional<std::chrono::nanoseconds> took = co_await attempt(*sl, *local, target);
    if (!took) continue;
    sl->noteRTT(f, took->count());
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> Scheduler::runProbe(ProbeJob job) {
  // Clears the flag however the task ends (also when its frame is destroyed unfinished), so the
  // family is probed again.
  struct ClearProbing {
    Slot& sl;
    Family f;
    ~ClearProbing() { sl.probing[f].store(false, std::memory_order_release); }
  } clear{*job.slot, job.fam};
  bool reachable = co_await probe(job.slot, job.fam);
  SetState(*job.slot, job.fam, reachable);
  // A cool-down owed to a failure that only hinted at the adapter (already counted): due now that
  // the probe failed too, forgotten when it succeeded.
  Duration owed{};
  {
    std::lock_guard lock(mu);
    owed = std::exchange(job.slot->g.suspect[job.fam], Duration{});
  }
  if (!reachable && owed > Duration{}) coolDown(*job.slot, job.fam, owed);
}

asio::awaitable<void> Scheduler::RunProbes(std::stop_token stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (!stop.stop_requested()) {
    for (ProbeJob& job : probeDue()) asio::co_spawn(asio::make_strand(ex), runProbe(std::move(job)), asio::detached);
    timer.expires_after(ProbePeriod);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
  }
}

}  // namespace lc::links
