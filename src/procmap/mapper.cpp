#include "procmap/procmap.h"

#include <thread>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/text.h"

namespace lc::procmap {

std::optional<std::string> ImageCache::Find(uint32_t pid, uint64_t created) const {
  std::shared_lock lock(mu_);
  auto it = byPid_.find(pid);
  if (it == byPid_.end() || it->second.created != created) return std::nullopt;
  return it->second.exe;
}

void ImageCache::Store(uint32_t pid, uint64_t created, std::string exe) {
  std::unique_lock lock(mu_);
  byPid_[pid] = Cached{created, std::move(exe)};
}

Mapper::Mapper(std::unique_ptr<Source> source, SteadyNow now, SleepFunc sleep, size_t maxWaiting)
    : source_(std::move(source)), now_(std::move(now)), sleep_(std::move(sleep)), maxWaiting_(maxWaiting) {}

std::optional<uint64_t> Mapper::search(bool tcp, const Key& key) const {
  const OwnerTable& table = tcp ? tables_.tcp : tables_.udp;
  if (auto it = table.find(key); it != table.end()) return it->second;
  if (!tcp) {
    // A UDP socket that was never connected is listed under the address it was bound to,
    // typically the any-address.
    if (auto it = table.find(AnyKey(key.port)); it != table.end()) return it->second;
  }
  return std::nullopt;
}

void Mapper::refresh(bool tcp, bool udp) {
  OwnerTables fresh = source_->Fetch(tcp, udp);
  const SteadyTime now = now_();
  if (tcp) {
    tables_.tcp = std::move(fresh.tcp);
    refreshed_[1] = now;
  }
  if (udp) {
    tables_.udp = std::move(fresh.udp);
    refreshed_[0] = now;
  }
}

Mapper::Peek Mapper::peekLocked(bool tcp, const Key& key) const {
  std::optional<SteadyTime::duration> age;  // none before the first table read
  if (const std::optional<SteadyTime>& at = refreshed_[tcp ? 1 : 0]) age = now_() - *at;
  if (age && *age < TrustFor) {
    if (auto token = search(tcp, key)) return Peek{token, false};
  }
  return Peek{std::nullopt, !age || *age >= RefreshEvery};
}

std::optional<uint64_t> Mapper::attempt(bool tcp, const Key& key, const std::optional<Peer>& remote) {
  std::lock_guard lock(mu_);
  Peek p = peekLocked(tcp, key);
  if (p.token) return p.token;
  // A socket newer than the tables: ask for it alone where the OS can, before (or instead of
  // waiting for) a read of the whole tables.
  if (std::optional<uint64_t> one = source_->Find(tcp, key, remote)) return one;
  if (!p.refreshDue) return std::nullopt;
  refresh(true, true);
  return search(tcp, key);
}

std::optional<uint64_t> Mapper::quickToken(bool tcp, const Key& key, const std::optional<Peer>& remote) {
  if (Peek p = peek(tcp, key); p.token) return p.token;
  return source_->Find(tcp, key, remote);
}

Mapper::Peek Mapper::peek(bool tcp, const Key& key) {
  std::unique_lock lock(mu_, std::try_to_lock);
  // Busy: a refresh is under way; the blocking pool queues behind it.
  if (!lock.owns_lock()) return Peek{std::nullopt, true};
  return peekLocked(tcp, key);
}

std::string Mapper::Exe(uint32_t pid) {
  std::unique_ptr<Process> p = source_->Open(pid);
  if (!p) return {};
  std::optional<uint64_t> created = p->CreationTime();
  if (!created) return {};
  if (std::optional<std::string> cached = images_.Find(pid, *created)) return *cached;
  std::optional<std::string> path = p->ImagePath();
  if (!path) return {};
  images_.Store(pid, *created, *path);
  return *path;
}

std::optional<Proc> Mapper::resolve(uint64_t token) {
  std::optional<uint32_t> pid = source_->Owner(token);
  if (!pid) return std::nullopt;
  return Proc{*pid, Exe(*pid)};
}

std::optional<std::optional<Proc>> Mapper::find(bool tcp, const Key& key, const std::optional<Peer>& remote) {
  std::optional<uint64_t> token = attempt(tcp, key, remote);
  if (!token) return std::nullopt;
  return resolve(*token);
}

std::optional<Proc> Mapper::Lookup(bool tcp, const asio::ip::address& addr, uint16_t port,
                                   const std::optional<Peer>& remote) {
  const Key key = MakeKey(addr, port);
  const SteadyTime deadline = now_() + LookupDeadline;
  for (;;) {
    if (std::optional<std::optional<Proc>> found = find(tcp, key, remote)) return *found;
    if (now_() > deadline) return std::nullopt;
    if (sleep_) {
      sleep_(RetryEvery);
    } else {
      std::this_thread::sleep_for(RetryEvery);
    }
  }
}

namespace {

// Runs f on ex and resumes the caller with its result.
template <class F>
auto onExecutor(asio::any_io_executor ex, F f) -> asio::awaitable<decltype(f())> {
  co_return co_await asio::co_spawn(
      ex, [f = std::move(f)]() mutable -> asio::awaitable<decltype(f())> { co_return f(); }, asio::use_awaitable);
}

}  // namespace

// One asynchronous lookup waiting for a table read.
struct Mapper::waiter {
  waiter(asio::any_io_executor ex, bool tcp, Key key) : wake(std::move(ex)), tcp(tcp), key(key) {}
  asio::steady_timer wake;  // expires at the lookup's deadline; cancelled when it is settled
  const bool tcp;
  const Key key;
  // Guarded by Mapper::waitMu_.
  bool settled = false;
  bool shed = false;
  std::optional<Proc> proc;
  std::list<WaiterPtr>::iterator pos;  // in Mapper::waiting_ while not settled
};

void Mapper::settle(const WaiterPtr& w, std::optional<Proc> proc, bool shed) {
  w->settled = true;
  w->shed = shed;
  w->proc = std::move(proc);
  // The timer is the waiter's executor's own: cancelled there.
  asio::post(w->wake.get_executor(), [w] { w->wake.cancel(); });
}

void Mapper::wait(const WaiterPtr& w, const asio::any_io_executor& blocking) {
  bool start = false;
  {
    std::lock_guard lock(waitMu_);
    // The oldest undecided lookups give way first: they have waited longest for a socket that may
    // never be listed.
    while (waiting_.size() >= maxWaiting_ && !waiting_.empty()) {
      settle(waiting_.front(), std::nullopt, true);
      waiting_.pop_front();
    }
    w->pos = waiting_.insert(waiting_.end(), w);
    start = !refreshing_;
    refreshing_ = true;
  }
  if (start) asio::co_spawn(blocking, refreshLoop(), asio::detached);
}

size_t Mapper::Waiting() const {
  std::lock_guard lock(waitMu_);
  return waiting_.size();
}

asio::awaitable<void> Mapper::refreshLoop() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // Only the tables that waiting lookups need are read: a flood of datagrams costs no reads of
    // the TCP tables.
    std::vector<WaiterPtr> waiting;
    bool tcp = false, udp = false;
    {
      std::lock_guard lock(waitMu_);
      if (waiting_.empty()) {
        refreshing_ = false;
        co_return;
      }
      waiting.assign(waiting_.begin(), waiting_.end());
    }
    for (const WaiterPtr& w : waiting) (w->tcp ? tcp : udp) = true;
    // The next read is due RefreshEvery after the last one, whoever made it.
    SteadyTime::duration left{};
    {
      std::lock_guard lock(mu_);
      for (bool t : {false, true}) {
        if ((t ? tcp : udp) && refreshed_[t ? 1 : 0]) {
          left = std::max(left, *refreshed_[t ? 1 : 0] + RefreshEvery - now_());
        }
      }
    }
    if (left > SteadyTime::duration::zero()) {
      pause.expires_after(left);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;  // the waiting lookups may have changed meanwhile
    }
    std::vector<std::pair<WaiterPtr, uint64_t>> found;
    {
      std::lock_guard lock(mu_);
      refresh(tcp, udp);
      for (const WaiterPtr& w : waiting) {
        if (std::optional<uint64_t> token = search(w->tcp, w->key)) found.emplace_back(w, *token);
      }
    }
    // Owners are resolved without the tables' lock (a process scan may take a while).
    for (auto& [w, token] : found) {
      std::optional<Proc> proc = resolve(token);
      std::lock_guard lock(waitMu_);
      if (w->settled) continue;  // given up meanwhile
      settle(w, std::move(proc), false);
      waiting_.erase(w->pos);
    }
    // At most one read per RefreshEvery.
    pause.expires_after(RefreshEvery);
    co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Found> Mapper::AsyncLookup(asio::any_io_executor blocking, bool tcp, asio::ip::address addr,
                                           uint16_t port, std::optional<Peer> remote) {
  const Key key = MakeKey(addr, port);
  const auto deadline = std::chrono::steady_clock::now() + LookupDeadline;
  // Here, without waiting: the socket in the fresh tables or by the direct query, and an owner
  // already known. Only a scan for an owner not seen yet goes to the pool.
  if (std::optional<uint64_t> token = quickToken(tcp, key, remote)) {
    if (std::optional<uint32_t> pid = source_->KnownOwner(*token)) co_return Found{Proc{*pid, Exe(*pid)}, false};
    std::optional<Proc> proc = co_await onExecutor(blocking, [this, t = *token] { return resolve(t); });
    co_return Found{std::move(proc), false};
  }
  // Not listed yet: wait for the refresh loop's reads until the deadline.
  auto w = std::make_shared<waiter>(co_await asio::this_coro::executor, tcp, key);
  w->wake.expires_at(deadline);
  wait(w, blocking);
  co_await w->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(waitMu_);
  if (!w->settled) {
    // The deadline: no longer waiting.
    w->settled = true;
    waiting_.erase(w->pos);
    co_return Found{};
  }
  co_return Found{std::move(w->proc), w->shed};
}

std::vector<std::string> Mapper::Running() {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (uint32_t pid : source_->Pids()) {
    if (pid == 0) continue;
    std::string exe = Exe(pid);
    if (exe.empty()) continue;
    if (seen.insert(ToLower(exe)).second) out.push_back(std::move(exe));
  }
  return out;
}

Mapper& SystemMapper() {
  static Mapper mapper(NewSystemSource());
  return mapper;
}

std::optional<Proc> Lookup(bool tcp, const asio::ip::address& addr, uint16_t port, const std::optional<Peer>& remote) {
  return SystemMapper().Lookup(tcp, addr, port, remote);
}

std::vector<std::string> Running() { return SystemMapper().Running(); }

}  // namespace lc::procmap
