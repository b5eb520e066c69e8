#include "procmap/source_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace lc::procmap {

namespace {

constexpr uint8_t kTcpTimeWait = 6;  // TCP_TIME_WAIT in the kernel's numbering

using Fd = UniqueFd;

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  ~Dir() {
    if (d_ != nullptr) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

template <class T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "0100007F:0035": the address as 32-bit words printed in hex in host order, then the port.
std::optional<Key> parseLocal(std::string_view text, bool ipv6) {
  size_t colon = text.find(':');
  const size_t words = ipv6 ? 4 : 1;
  if (colon != words * 8) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  for (size_t w = 0; w < words; w++) {
    uint32_t v = 0;
    if (!parseNumber(text.substr(w * 8, 8), v, 16)) return std::nullopt;
    std::memcpy(bytes.data() + w * 4, &v, 4);
  }
  uint16_t port = 0;
  if (!parseNumber(text.substr(colon + 1), port, 16)) return std::nullopt;
  return MakeKey(std::span<const uint8_t>(bytes.data(), words * 4), port);
}

}  // namespace

std::vector<SocketEntry> ParseProcNet(std::string_view text, bool ipv6) {
  std::vector<SocketEntry> out;
  bool header = true;
  for (std::string_view line : Split(text, '\n')) {
    if (header) {  // "  sl  local_address rem_address   st ..."
      header = false;
      continue;
    }
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 10) continue;
    std::optional<Key> key = parseLocal(f[1], ipv6);
    unsigned state = 0;
    uint64_t inode = 0;
    if (!key || !parseNumber(f[3], state, 16) || !parseNumber(f[9], inode)) continue;
    out.push_back(SocketEntry{*key, static_cast<uint8_t>(state), inode});
  }
  return out;
}

namespace {

// Dumps one kernel socket table over sock_diag; none when the kernel refuses (no netlink, or the
// protocol's diag module missing).
// With a port, the kernel sends only the sockets bound to that local port (a filter program it
// runs over its own table), which is cheap however many sockets the system has.
std::optional<std::vector<SocketEntry>> dumpDiag(uint8_t family, uint8_t protocol, bool tcp,
                                                 std::optional<uint16_t> port = std::nullopt) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  // "Local port equals": accept when it holds (jump to the end), reject otherwise (past the end).
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
    nlattr attr;
    inet_diag_bc_op cond;
    inet_diag_bc_op value;
  } msg{};
  msg.nlh.nlmsg_len = port ? sizeof msg : NLMSG_LENGTH(sizeof(inet_diag_req_v2));
  if (port) {
    msg.attr.nla_len = sizeof(nlattr) + 2 * sizeof(inet_diag_bc_op);
    msg.attr.nla_type = INET_DIAG_REQ_BYTECODE;
    msg.cond = inet_diag_bc_op{INET_DIAG_BC_S_EQ, 2 * sizeof(inet_diag_bc_op), 2 * sizeof(inet_diag_bc_op) + 4};
    msg.value = inet_diag_bc_op{0, 0, *port};
  }
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = protocol;
  // TIME_WAIT sockets belong to no process; the kernel need not send them.
  msg.req.idiag_states = tcp ? ~(1u << kTcpTimeWait) : ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, msg.nlh.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  std::vector<SocketEntry> out;
  // 64 KiB, aligned for the message headers; one per thread, as the capture path asks often.
  thread_local std::vector<uint64_t> buf(8192);
  const size_t addrLen = family == AF_INET ? 4 : 16;
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size() * sizeof(uint64_t), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    const auto* data = reinterpret_cast<const uint8_t*>(buf.data());
    size_t at = 0;
    while (at + sizeof(nlmsghdr) <= static_cast<size_t>(n)) {
      nlmsghdr h;
      std::memcpy(&h, data + at, sizeof h);
      if (h.nlmsg_len < sizeof(nlmsghdr) || at + h.nlmsg_len > static_cast<size_t>(n)) break;
      if (h.nlmsg_type == NLMSG_DONE) return out;
      if (h.nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && h.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        inet_diag_msg m;
        std::memcpy(&m, data + at + NLMSG_HDRLEN, sizeof m);
        auto src = reinterpret_cast<const uint8_t*>(m.id.idiag_src);
        out.push_back(SocketEntry{MakeKey(std::span<const uint8_t>(src, addrLen), ntohs(m.id.idiag_sport)),
                                  m.idiag_state, m.idiag_inode});
      }
      at += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
}

// Asks the kernel for the one TCP socket with this local end connected to remote (an IPv4 socket,
// then an IPv6 one holding the IPv4 addresses in mapped form); its inode, or none.
std::optional<uint64_t> findConnected(const Key& local, const Peer& remote) {
  const asio::ip::address far =
      remote.addr.is_v6() && remote.addr.to_v6().is_v4_mapped()
          ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, remote.addr.to_v6()))
          : remote.addr;
  const bool mapped = std::equal(local.addr.begin(), local.addr.begin() + 10, std::array<uint8_t, 10>{}.begin()) &&
                      local.addr[10] == 0xff && local.addr[11] == 0xff;
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    if (family == AF_INET && (!mapped || !far.is_v4())) continue;
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::nullopt;
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = family;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(local.port);
    msg.req.id.idiag_dport = htons(remote.port);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (family == AF_INET) {
      std::memcpy(msg.req.id.idiag_src, local.addr.data() + 12, 4);
      const auto b = far.to_v4().to_bytes();
      std::memcpy(msg.req.id.idiag_dst, b.data(), 4);
    } else {
      std::memcpy(msg.req.id.idiag_src, local.addr.data(), 16);
      const auto b =
          far.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, far.to_v4()).to_bytes() : far.to_v6().to_bytes();
      std::memcpy(msg.req.id.idiag_dst, b.data(), 16);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
      return std::nullopt;
    }
    std::array<uint64_t, 512> buf;  // one answer: the socket, or an error
    ssize_t n;
    do {
      n = ::recv(fd.get(), buf.data(), sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) continue;
    nlmsghdr h;
    std::memcpy(&h, buf.data(), sizeof h);
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
        h.nlmsg_len > static_cast<size_t>(n)) {
      continue;
    }
    inet_diag_msg m;
    std::memcpy(&m, reinterpret_cast<const uint8_t*>(buf.data()) + NLMSG_HDRLEN, sizeof m);
    if (m.idiag_inode != 0 && m.idiag_state != kTcpTimeWait) return m.idiag_inode;
  }
  return std::nullopt;
}

std::optional<std::vector<SocketEntry>> readProcNet(const char* path, bool ipv6) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;  // no IPv6 in this kernel, or no /proc
  return ParseProcNet(*text, ipv6);
}

std::optional<uint64_t> socketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with("]")) return std::nullopt;
  uint64_t inode = 0;
  if (!parseNumber(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1), inode)) return std::nullopt;
  return inode;
}

std::optional<uint32_t> pidOf(const char* name) {
  uint32_t pid = 0;
  if (!parseNumber(std::string_view(name), pid)) return std::nullopt;
  return pid;
}

// A process held through its /proc folder: once the process is gone the folder's handle reads
// nothing, even if the PID is reused, so the two readings below cannot mix two processes.
class LinuxProcess : public Process {
 public:
  explicit LinuxProcess(int dirfd) : dir_(dirfd) {}

  std::optional<uint64_t> CreationTime() override {
    Fd f(::openat(dir_.get(), "stat", O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) return std::nullopt;
    char buf[1024];
    ssize_t n = ::read(f.get(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::string_view text(buf, static_cast<size_t>(n));
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so fields are counted from
    // the last ')'; the start time (clock ticks after boot) is the 22nd field, the 20th after it.
    size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> f2 = fields(text.substr(close + 1));
    uint64_t start = 0;
    if (f2.size() < 20 || !parseNumber(f2[19], start)) return std::nullopt;
    return start;
  }

  std::optional<std::string> ImagePath() override {
    std::string buf(4096, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dir_.get(), "exe", buf.data(), buf.size());
      if (n < 0) return std::nullopt;  // a kernel thread, or another user's process
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        break;
      }
      buf.resize(buf.size() * 2);
    }
    // A program whose file was replaced (an update while it runs) still is that program.
    constexpr std::string_view kDeleted = " (deleted)";
    if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
    return buf;
  }

 private:
  Fd dir_;
};

}  // namespace

OwnerTables LinuxSource::Fetch(bool wantTcp, bool wantUdp) {
  struct Table {
    uint8_t family;
    uint8_t protocol;
    const char* path;
  };
  // IPv6 after IPv4, so their rows win a tie.
  static constexpr Table kTables[] = {{AF_INET, IPPROTO_TCP, "/proc/net/tcp"},
                                      {AF_INET6, IPPROTO_TCP, "/proc/net/tcp6"},
                                      {AF_INET, IPPROTO_UDP, "/proc/net/udp"},
                                      {AF_INET6, IPPROTO_UDP, "/proc/net/udp6"}};
  OwnerTables t;
  std::unordered_set<uint64_t> liveTcp, liveUdp;
  for (const Table& table : kTables) {
    const bool tcp = table.protocol == IPPROTO_TCP;
    if (!(tcp ? wantTcp : wantUdp)) continue;
    std::optional<std::vector<SocketEntry>> entries;
    if (sockDiag_) entries = dumpDiag(table.family, table.protocol, tcp);
    if (!entries) entries = readProcNet(table.path, table.family == AF_INET6);
    if (!entries) continue;
    OwnerTable& into = tcp ? t.tcp : t.udp;
    for (const SocketEntry& e : *entries) {
      if (e.inode == 0 || (tcp && e.state == kTcpTimeWait)) continue;
      into[e.key] = e.inode;
      (tcp ? liveTcp : liveUdp).insert(e.inode);
    }
  }
  // Cached owners of sockets that are gone are dropped, which also bounds the cache.
  std::lock_guard lock(mu_);
  if (wantTcp) liveTcp_ = std::move(liveTcp);
  if (wantUdp) liveUdp_ = std::move(liveUdp);
  auto live = [this](uint64_t inode) { return liveTcp_.contains(inode) || liveUdp_.contains(inode); };
  std::erase_if(owners_, [&](const auto& entry) { return !live(entry.first); });
  std::erase_if(unowned_, [&](uint64_t inode) { return !live(inode); });
  return t;
}

std::optional<uint64_t> LinuxSource::Find(bool tcp, const Key& key, const std::optional<Peer>& remote) {
  if (!sockDiag_) return std::nullopt;
  if (tcp) {
    // A connected TCP socket is found by its four addresses in one step. (Without the far end,
    // a filtered dump would walk the kernel's whole table, as costly as a read of the tables.)
    if (!remote) return std::nullopt;
    return findConnected(key, *remote);
  }
  std::optional<uint64_t> any;  // a UDP socket bound to the any-address on the port
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    std::optional<std::vector<SocketEntry>> entries = dumpDiag(family, IPPROTO_UDP, false, key.port);
    if (!entries) return std::nullopt;
    for (const SocketEntry& e : *entries) {
      if (e.inode == 0) continue;
      if (e.key == key) return e.inode;
      if (e.key == AnyKey(key.port)) any = e.inode;
    }
  }
  return any;
}

std::optional<uint32_t> LinuxSource::Owner(uint64_t inode) {
  std::lock_guard lock(mu_);
  if (auto it = owners_.find(inode); it != owners_.end()) return it->second;
  // Held by a process whose descriptors we may not read (another user's, when not elevated):
  // one full scan said so, and another would say the same.
  if (unowned_.contains(inode)) return std::nullopt;
  // A busy program opens many sockets in a row: look at the processes that owned the last ones
  // before scanning every process.
  for (uint32_t pid : recent_) {
    if (scanPid(pid, inode)) return remember(pid);
  }
  // The full scan records the owners of every socket in the current tables, not only this one,
  // so the other new flows of a burst find theirs in the cache.
  fullScans_++;
  // This process is always listed: none at all means /proc could not be read.
  std::vector<uint32_t> pids = Pids();
  if (pids.empty()) return std::nullopt;
  std::optional<uint32_t> found;
  for (uint32_t pid : pids) {
    if (scanPid(pid, inode) && !found) found = pid;
  }
  if (found) return remember(*found);
  unowned_.insert(inode);
  return std::nullopt;
}

std::optional<uint32_t> LinuxSource::KnownOwner(uint64_t inode) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;  // a scan is under way
  if (auto it = owners_.find(inode); it != owners_.end()) return it->second;
  return std::nullopt;
}

std::unique_ptr<Process> LinuxSource::Open(uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<LinuxProcess>(fd);
}

std::vector<uint32_t> LinuxSource::Pids() {
  std::vector<uint32_t> pids;
  Dir proc(::opendir("/proc"));
  if (proc.get() == nullptr) return pids;
  while (dirent* e = ::readdir(proc.get())) {
    if (std::optional<uint32_t> pid = pidOf(e->d_name)) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

size_t LinuxSource::FullScans() const {
  std::lock_guard lock(mu_);
  return fullScans_;
}

// Records which of pid's sockets are in the current tables; true when `want` is one of its
// sockets, and then every socket of pid is recorded: a program that opens many connections at once
// (newer than the tables) costs one scan, not one per connection. mu_ held.
bool LinuxSource::scanPid(uint32_t pid, uint64_t want) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  Dir fds(::opendir(path.c_str()));
  if (fds.get() == nullptr) return false;
  bool found = false;
  std::vector<uint64_t> others;  // its sockets not in the tables
  char link[64];
  while (dirent* e = ::readdir(fds.get())) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(fds.get()), e->d_name, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
    std::optional<uint64_t> inode = socketInode(std::string_view(link, static_cast<size_t>(n)));
    if (!inode) continue;
    if (*inode == want) found = true;
    if (*inode == want || liveTcp_.contains(*inode) || liveUdp_.contains(*inode)) {
      owners_[*inode] = pid;
    } else {
      others.push_back(*inode);
    }
  }
  // The next table read drops those that are gone again.
  if (found) {
    for (uint64_t inode : others) owners_[inode] = pid;
  }
  return found;
}

// Moves pid to the front of the recent owners. mu_ held.
uint32_t LinuxSource::remember(uint32_t pid) {
  std::erase(recent_, pid);
  recent_.push_front(pid);
  if (recent_.size() > kRecent) recent_.pop_back();
  return pid;
}

std::unique_ptr<Source> NewLinuxSource(bool sockDiag) { return std::make_unique<LinuxSource>(sockDiag); }

std::unique_ptr<Source> NewSystemSource() { return NewLinuxSource(true); }

}  // namespace lc::procmap
