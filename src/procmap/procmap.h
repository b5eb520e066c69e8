#pragma once
// Flow-to-process lookup: which process owns the application's end of a captured flow, and the
// full path of its executable.
//
// The OS's socket owner tables (TCP and UDP, both families) are read into two hash tables, key
// (address, port) to owner. Lookups share them: a table younger than TrustFor is searched
// directly, the tables are read again at most once per RefreshEvery however many lookups wait,
// and a lookup that misses retries every RetryEvery until LookupDeadline, so a socket the OS lists
// a little late is still found while a burst of new flows costs one table read per 20 ms. UDP
// lookups fall back to the socket bound to the any-address on the same port; TCP never does.
// Executable paths are cached per PID together with the process's creation time, so a PID reused
// by another program is resolved again.

#include <chrono>
#include <cstdint>
#include <functional>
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
  // Reads the socket owner tables. Never fails: a table that cannot be read is empty.
  [[nodiscard]] virtual OwnerTables Fetch() = 0;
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

// Looks up flows' owners against one Source. Thread-safe.
class Mapper {
 public:
  // now and sleep are the clock and the pause of the lookup loop; tests pass fakes.
  explicit Mapper(std::unique_ptr<Source> source, SteadyNow now = std::chrono::steady_clock::now,
                  SleepFunc sleep = nullptr);
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

  // The process that owns the local end (addr, port) of a TCP or UDP flow; none when the socket
  // is not listed within LookupDeadline. Blocks the calling thread for up to about 100 ms: not for
  // network threads.
  // With remote, the OS may be asked for the connected socket directly, which finds a socket newer
  // than the tables at once.
  [[nodiscard]] std::optional<Proc> Lookup(bool tcp, const asio::ip::address& addr, uint16_t port,
                                           const std::optional<Peer>& remote = std::nullopt);

  // The same as a coroutine: the retries wait on a timer of the calling executor, and table reads
  // and process queries run on `blocking` (the blocking pool's executor), so a network thread is
  // never held.
  [[nodiscard]] asio::awaitable<std::optional<Proc>> AsyncLookup(asio::any_io_executor blocking, bool tcp,
                                                                 asio::ip::address addr, uint16_t port);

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
  std::optional<uint64_t> attempt(bool tcp, const Key& key, const std::optional<Peer>& remote = std::nullopt);       // one pass of the loop; may refresh
  Peek peek(bool tcp, const Key& key);                             // the same without blocking or refreshing
  Peek peekLocked(bool tcp, const Key& key) const;                 // peek's check; mu_ held
  std::optional<uint64_t> search(bool tcp, const Key& key) const;  // mu_ held
  std::optional<Proc> resolve(uint64_t token);
  // attempt, then resolve what it finds: none while the socket is not listed; a listed socket
  // whose owner is gone gives an inner none.
  std::optional<std::optional<Proc>> find(bool tcp, const Key& key, const std::optional<Peer>& remote = std::nullopt);

  const std::unique_ptr<Source> source_;
  const SteadyNow now_;
  const SleepFunc sleep_;
  // Held during a refresh, so concurrent lookups queue behind one table read.
  mutable std::mutex mu_;
  OwnerTables tables_;                   // guarded by mu_
  std::optional<SteadyTime> refreshed_;  // the last table read; guarded by mu_
  ImageCache images_;
};

// The process-wide mapper over the OS's tables, created on first use.
[[nodiscard]] Mapper& SystemMapper();

// SystemMapper().Lookup.
[[nodiscard]] std::optional<Proc> Lookup(bool tcp, const asio::ip::address& addr, uint16_t port,
                                         const std::optional<Peer>& remote = std::nullopt);
// SystemMapper().Running.
[[nodiscard]] std::vector<std::string> Running();

}  // namespace lc::procmap
