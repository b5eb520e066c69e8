#pragma once
// Flow-to-process lookup: which process owns the application's end of a captured flow, and the
// full path of its executable.
//
// The OS's socket owner tables (TCP and UDP, both families) are read into two hash tables, key
// (address, port) to owner. Lookups share them: a table younger than TrustFor is searched
// directly, the tables are read again at most once per RefreshEvery however many lookups wait,
// and a lookup that misses keeps looking until LookupDeadline, so a socket the OS lists a little
// late is still found while a burst of new flows costs one table read per 20 ms. UDP lookups fall
// back to the socket bound to the any-address on the same port; TCP never does.
//
// The blocking Lookup sleeps between tries. AsyncLookup, the one the capture path uses, holds no
// thread while it waits and queues behind no other lookup: on the calling thread it searches the
// tables when they are fresh and nobody is reading them, and asks the OS for the one socket where it
// can (a quick query of the kernel's socket table on Linux); an owner already known settles it
// there. An owner still to be found is looked for on the blocking pool. A socket not listed yet
// waits on a timer while one refresh loop on the pool reads the tables every RefreshEvery for all
// waiting lookups at once and settles those it finds: a socket that is never listed costs a share
// of the table reads, not a thread for 100 ms. At most MaxWaiting lookups wait; beyond that the
// oldest is given up (shed) first.
// Executable paths are cached per PID together with the process's creation time, so a PID reused
// by another program is resolved again.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "procmap/owners.h"

namespace lc::procmap {

// The process that owns a flow. Exe is empty when the process cannot be opened or queried.
struct Proc {
  uint32_t PID = 0;
  std::string Exe;
};

using SteadyTime = std::chrono::steady_clock::time_point;
// The far end of a flow, when the caller knows it.
struct Peer {
  asio::ip::address addr;
  uint16_t port = 0;
};
using SteadyNow = std::function<SteadyTime()>;
using SleepFunc = std::function<void(std::chrono::nanoseconds)>;

inline constexpr std::chrono::milliseconds RefreshEvery{20};
inline constexpr std::chrono::milliseconds TrustFor{250};
inline constexpr std::chrono::milliseconds LookupDeadline{100};
inline constexpr std::chrono::milliseconds RetryEvery{3};
inline constexpr size_t MaxWaiting = 4096;

// One opened process: its identity stays fixed while the object lives (a Windows process handle,
// a /proc/<pid> folder handle), so the creation time and the path belong to the same process.
class Process {
 public:
  virtual ~Process() = default;
  // The creation time exactly as the OS reports it; none on failure.
  [[nodiscard]] virtual std::optional<uint64_t> CreationTime() = 0;
  // The executable's full path; none on failure.
  [[nodiscard]] virtual std::optional<std::string> ImagePath() = 0;
};

// The OS's side of the lookup. All calls may block and may come from several threads at once.
class Source {
 public:
  virtual ~Source() = default;
  // Reads the socket owner tables of the protocols asked for (the others come back empty). Never
  // fails: a table that cannot be read is empty.
  [[nodiscard]] virtual OwnerTables Fetch(bool tcp = true, bool udp = true) = 0;
  // The owner token of the one socket bound to key (and, when remote is given, connected to it),
  // asked of the OS directly without reading the whole tables; none when it is not listed, or when
  // this OS has no such query (the default).
  [[nodiscard]] virtual std::optional<uint64_t> Find(bool /*tcp*/, const Key& /*key*/,
                                                     const std::optional<Peer>& /*remote*/) {
    return std::nullopt;
  }
  // The PID behind an owner token of the tables (on Windows the token is the PID itself); none
  // when no process holds it now.
  [[nodiscard]] virtual std::optional<uint32_t> Owner(uint64_t token) = 0;
  // The same when it is known without waiting (on Windows always; on Linux when the owner was seen
  // already and no scan holds the cache); none otherwise. Never blocks.
  [[nodiscard]] virtual std::optional<uint32_t> KnownOwner(uint64_t /*token*/) { return std::nullopt; }
  // Opens a process for reading; null when it cannot be opened (gone, protected).
  [[nodiscard]] virtual std::unique_ptr<Process> Open(uint32_t pid) = 0;
  // The PIDs of the running processes, as the OS lists them.
  [[nodiscard]] virtual std::vector<uint32_t> Pids() = 0;
};

// The OS's owner tables and processes.
[[nodiscard]] std::unique_ptr<Source> NewSystemSource();

// The image-name cache: PID to (creation time, path). Entries are replaced when a PID comes back
// with another creation time and are never removed. Thread-safe; two threads resolving the same
// PID at once may both ask the OS, and the last store wins.
class ImageCache {
 public:
  [[nodiscard]] std::optional<std::string> Find(uint32_t pid, uint64_t created) const;
  void Store(uint32_t pid, uint64_t created, std::string exe);

 private:
  struct Cached {
    uint64_t created = 0;
    std::string exe;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, Cached> byPid_;  // guarded by mu_
};

// What an asynchronous lookup found: the owner (none when its socket was not listed in time), or
// that the lookup was given up because too many were waiting.
struct Found {
  std::optional<Proc> proc;
  bool shed = false;
};

// Looks up flows' owners against one Source. Thread-safe. The blocking pool given to AsyncLookup
// must be joined (or stopped) before the mapper goes.
class Mapper {
 public:
  // now and sleep are the clock and the pause of the lookup loop; tests pass fakes. maxWaiting
  // bounds the asynchronous lookups that wait for a table read.
  explicit Mapper(std::unique_ptr<Source> source, SteadyNow now = std::chrono::steady_clock::now,
                  SleepFunc sleep = nullptr, size_t maxWaiting = MaxWaiting);
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

  // The process that owns the local end (addr, port) of a TCP or UDP flow; none when the socket
  // is not listed within LookupDeadline. Blocks the calling thread for up to about 100 ms: not for
  // network threads.
  // With remote, the OS may be asked for the connected socket directly, which finds a socket newer
  // than the tables at once.
  [[nodiscard]] std::optional<Proc> Lookup(bool tcp, const asio::ip::address& addr, uint16_t port,
                                           const std::optional<Peer>& remote = std::nullopt);

  // The same as a coroutine that holds no thread while it waits: the quick steps run on the calling
  // executor (a strand, or an io_context run by one thread), process scans and table reads on
  // `blocking` (the blocking pool's executor), and the wait is a timer. Shed when MaxWaiting newer
  // lookups have started waiting since it did.
  [[nodiscard]] asio::awaitable<Found> AsyncLookup(asio::any_io_executor blocking, bool tcp, asio::ip::address addr,
                                                   uint16_t port, std::optional<Peer> remote = std::nullopt);

  // Lookups waiting for a table read now.
  [[nodiscard]] size_t Waiting() const;

  // The executable of a PID through the cache; empty when the process cannot be opened or queried.
  [[nodiscard]] std::string Exe(uint32_t pid);

  // The executable paths of the running processes, each once (compared ignoring case), in the
  // order the OS lists them; PID 0 and processes without a readable path are left out.
  [[nodiscard]] std::vector<std::string> Running();

 private:
  struct Peek {
    std::optional<uint64_t> token;
    bool refreshDue = false;
  };
  std::optional<uint64_t> attempt(
      bool tcp, const Key& key, const std::optional<Peer>& remote = std::nullopt);  // one pass of the loop; may refresh
  Peek peek(bool tcp, const Key& key);  // the same without blocking or refreshing
  // The owner token without blocking: the tables when fresh and free, then the direct query.
  std::optional<uint64_t> quickToken(bool tcp, const Key& key, const std::optional<Peer>& remote);
  Peek peekLocked(bool tcp, const Key& key) const;                 // peek's check; mu_ held
  std::optional<uint64_t> search(bool tcp, const Key& key) const;  // mu_ held
  // Reads the tables of the protocols asked for (mu_ held).
  void refresh(bool tcp, bool udp);
  std::optional<Proc> resolve(uint64_t token);
  // attempt, then resolve what it finds: none while the socket is not listed; a listed socket
  // whose owner is gone gives an inner none.
  std::optional<std::optional<Proc>> find(bool tcp, const Key& key, const std::optional<Peer>& remote = std::nullopt);

  struct waiter;
  using WaiterPtr = std::shared_ptr<waiter>;
  // Adds a waiting lookup (shedding the oldest beyond maxWaiting_) and starts the refresh loop on
  // blocking when none runs.
  void wait(const WaiterPtr& w, const asio::any_io_executor& blocking);
  // Settles a waiting lookup (mu of the waiters held): its result, and a wake-up on its executor.
  static void settle(const WaiterPtr& w, std::optional<Proc> proc, bool shed);
  // Reads the tables every RefreshEvery while lookups wait, and settles those it finds.
  asio::awaitable<void> refreshLoop();

  const std::unique_ptr<Source> source_;
  const SteadyNow now_;
  const SleepFunc sleep_;
  // Held during a refresh, so concurrent lookups queue behind one table read.
  mutable std::mutex mu_;
  OwnerTables tables_;  // guarded by mu_
  std::array<std::optional<SteadyTime>, 2>
      refreshed_;  // the last read of the UDP [0] and TCP [1] tables; guarded by mu_
  ImageCache images_;

  // The asynchronous lookups that wait for a table read. Never held together with mu_.
  const size_t maxWaiting_;
  mutable std::mutex waitMu_;
  std::list<WaiterPtr> waiting_;  // guarded by waitMu_; oldest first
  bool refreshing_ = false;       // guarded by waitMu_: the refresh loop runs
};

// The process-wide mapper over the OS's tables, created on first use.
[[nodiscard]] Mapper& SystemMapper();

// SystemMapper().Lookup.
[[nodiscard]] std::optional<Proc> Lookup(bool tcp, const asio::ip::address& addr, uint16_t port,
                                         const std::optional<Peer>& remote = std::nullopt);
// SystemMapper().Running.
[[nodiscard]] std::vector<std::string> Running();

}  // namespace lc::procmap
