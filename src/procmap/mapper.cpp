#include "procmap/procmap.h"

#include <thread>
#include <unordered_set>

#include <asio/co_spawn.hpp>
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

Mapper::Mapper(std::unique_ptr<Source> source, SteadyNow now, SleepFunc sleep)
    : source_(std::move(source)), now_(std::move(now)), sleep_(std::move(sleep)) {}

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

Mapper::Peek Mapper::peekLocked(bool tcp, const Key& key) const {
  std::optional<SteadyTime::duration> age;  // none before the first table read
  if (refreshed_) age = now_() - *refreshed_;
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
  tables_ = source_->Fetch();
  refreshed_ = now_();
  return search(tcp, key);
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

asio::awaitable<std::optional<Proc>> Mapper::AsyncLookup(asio::any_io_executor blocking, bool tcp,
                                                         asio::ip::address addr, uint16_t port) {
  const Key key = MakeKey(addr, port);
  const SteadyTime deadline = now_() + LookupDeadline;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Peek p = peek(tcp, key);
    if (p.token) co_return co_await onExecutor(blocking, [this, t = *p.token] { return resolve(t); });
    // The direct query or the refresh and, when it finds the socket, the owner's query: one trip
    // to the pool.
    {
      if (auto found = co_await onExecutor(blocking, [this, tcp, key] { return find(tcp, key); })) co_return *found;
    }
    if (now_() > deadline) co_return std::nullopt;
    timer.expires_after(RetryEvery);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;  // cancelled
  }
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
