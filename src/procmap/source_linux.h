#pragma once
// The Linux side of the lookup, exposed for its tests. The owner tables come from the kernel's
// socket tables (sock_diag over netlink, or the /proc/net files when that is unavailable) and map
// a socket to its inode; the inode leads to the process that holds the socket through
// /proc/<pid>/fd, scanned lazily and cached.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "procmap/procmap.h"

namespace lc::procmap {

// One socket of a kernel table.
struct SocketEntry {
  Key key;             // the local address and port
  uint8_t state = 0;   // the kernel's TCP state (TCP_ESTABLISHED = 1 ... TCP_TIME_WAIT = 6 ...)
  uint64_t inode = 0;  // 0 for sockets no process holds (TIME_WAIT, pending connections)
};

// Reads /proc/net/{tcp,udp} (ipv6 false) or /proc/net/{tcp6,udp6} (ipv6 true). Lines that do not
// parse are skipped.
[[nodiscard]] std::vector<SocketEntry> ParseProcNet(std::string_view text, bool ipv6);

// The Linux source. Thread-safe.
class LinuxSource : public Source {
 public:
  // With sockDiag false it reads only the /proc/net files.
  explicit LinuxSource(bool sockDiag) : sockDiag_(sockDiag) {}

  OwnerTables Fetch(bool tcp, bool udp) override;  // tokens are socket inodes
  std::optional<uint64_t> Find(bool tcp, const Key& key, const std::optional<Peer>& remote) override;
  std::optional<uint32_t> Owner(uint64_t inode) override;
  std::optional<uint32_t> KnownOwner(uint64_t inode) override;
  std::unique_ptr<Process> Open(uint32_t pid) override;
  std::vector<uint32_t> Pids() override;

  // How often Owner had to look through every process.
  [[nodiscard]] size_t FullScans() const;

 private:
  bool scanPid(uint32_t pid, uint64_t want);
  uint32_t remember(uint32_t pid);

  static constexpr size_t kRecent = 8;
  const bool sockDiag_;
  // Held across scans, so a burst of lookups waits for one scan and then finds its sockets in the
  // cache instead of scanning again. Lock order: Mapper::mu_ (Fetch runs under it), then mu_.
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, uint32_t> owners_;   // guarded by mu_; socket inode to PID
  std::unordered_set<uint64_t> liveTcp_, liveUdp_;  // guarded by mu_; the inodes of the last tables
  std::unordered_set<uint64_t> unowned_;            // guarded by mu_; live inodes a full scan did not find
  std::deque<uint32_t> recent_;                     // guarded by mu_; PIDs of the last owners, newest first
  size_t fullScans_ = 0;                            // guarded by mu_
};

[[nodiscard]] std::unique_ptr<Source> NewLinuxSource(bool sockDiag);

}  // namespace lc::procmap
