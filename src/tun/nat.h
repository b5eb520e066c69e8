#pragma once
// The translation table of captured TCP connections. A program's connection app:port -> dest:port
// is rewritten to come from a spare address of the adapter's subnet and a mapped port, and to go to
// our listener on the adapter's own address; the operating system's TCP stack then terminates it,
// and the accepted socket's peer address finds the original connection here.
//
// Mappings are handed out in turn over every spare address and port, so that a mapping comes back
// only after millions of others: a socket of ours still in TIME_WAIT for an old mapping never meets
// a new connection. A program reuses its source ports quickly, so a new SYN on a four-tuple that
// already has an entry (and is not a retransmission of the same SYN) replaces the entry.
//
// Thread-safe: the packet reader translates, the acceptor claims, flows release.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "net/ip.h"

namespace lc::tun {

// One end of a connection.
struct Endpoint {
  net::IP ip{};
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct EndpointHash {
  size_t operator()(const Endpoint& e) const noexcept;
};

// A connection as the program made it.
struct FourTuple {
  Endpoint app;   // the program's end
  Endpoint dest;  // what it dialled
  friend bool operator==(const FourTuple&, const FourTuple&) = default;
};

struct FourTupleHash {
  size_t operator()(const FourTuple& t) const noexcept;
};

class NatTable {
 public:
  using Clock = std::chrono::steady_clock;

  // listener: our listener's address and port for this family; spares: the addresses mappings
  // come from (none equal to the listener's); maxPending: connections not yet accepted at once.
  NatTable(Endpoint listener, std::vector<net::IP> spares, size_t maxPending);

  [[nodiscard]] const Endpoint& Listener() const { return listener_; }

  // The mapped end (spare address and port) for a packet of the program's connection t. A SYN
  // without ACK (syn set, with its sequence number) makes a new entry, or replaces the entry of an
  // earlier connection on the same four-tuple; a retransmitted SYN keeps its entry. Other packets
  // use the entry there is. None: no entry (not a SYN), or too many connections being set up.
  [[nodiscard]] std::optional<Endpoint> Outbound(const FourTuple& t, bool syn, uint32_t seq, Clock::time_point now);
  // The program's connection for a packet from our listener to the mapped end m. None: unknown.
  [[nodiscard]] std::optional<FourTuple> Inbound(const Endpoint& m, Clock::time_point now);

  // The accept of mapped end m: the program's connection, now counted as set up. None: unknown.
  [[nodiscard]] std::optional<FourTuple> Accepted(const Endpoint& m);
  // The flow of mapped end m has ended: its entry goes after a while (late segments still pass).
  void Released(const Endpoint& m, Clock::time_point now);

  // Ends entries never accepted within linger, and drops entries that ended (released, replaced)
  // longer than linger ago.
  void Sweep(Clock::time_point now, Clock::duration linger);

  [[nodiscard]] size_t Size() const;
  [[nodiscard]] size_t Pending() const;

 private:
  struct Entry {
    FourTuple orig;
    Endpoint mapped;
    uint32_t synSeq = 0;
    Clock::time_point last{};
    bool accepted = false;
    bool ended = false;  // released or replaced
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // The next free mapped end, or none when every one is taken.
  std::optional<Endpoint> allocate();
  void end(Entry& e, Clock::time_point now);

  const Endpoint listener_;
  const std::vector<net::IP> spares_;
  const size_t maxPending_;

  mutable std::mutex mu_;
  std::unordered_map<FourTuple, EntryPtr, FourTupleHash> byTuple_;  // the latest entry of each four-tuple
  std::unordered_map<Endpoint, EntryPtr, EndpointHash> byMapped_;   // every entry, ended ones too
  size_t pending_ = 0;  // live entries not yet accepted
  size_t cursor_ = 0;   // the next mapped end to try, over spares x ports
};

// The lowest mapped port; ports below are left to the system's services.
inline constexpr uint16_t FirstMappedPort = 1024;

}  // namespace lc::tun
