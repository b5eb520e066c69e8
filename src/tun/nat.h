#pragma once
// The translation table of captured TCP connections.
//
// A program's SYN (app:port -> dest:port) makes an entry that holds the SYN while the outbound
// connection is dialled, so that the program sees what it would see directly: nothing until the far
// end has answered. Once the dial has connected, the entry gets a mapped end (a spare address of
// the adapter's subnet and a port) and the held SYN goes on, rewritten to come from the mapped end
// and to go to our listener; the operating system's TCP stack completes the handshake, and the
// accepted socket's peer address finds the entry, with its outbound connection, here. A dial that
// fails takes its entry away (the caller answers the program as the failure calls for).
//
// Mappings are handed out in turn over every spare address and port, so that a mapping comes back
// only after millions of others: a socket of ours still in TIME_WAIT for an old mapping never meets
// a new connection. A program reuses its source ports quickly, so a new SYN on a four-tuple that
// already has an entry (and is not a retransmission of the same SYN) replaces the entry.
//
// Connections not yet accepted are limited per source address; at the limit a new SYN evicts the
// source's oldest one, so a burst of SYNs that are never answered (a port scan) cannot lock out the
// connections that follow. A program that resets a connection before it was accepted ends its entry
// at once.
//
// Thread-safe: the packet reader translates, dials report their outcome, the acceptors claim, flows
// release.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "dial/conn.h"
#include "net/ip.h"
#include "tun/device.h"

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

// Where a translated connection is.
enum class NatState : uint8_t {
  Dialing,    // the program's SYN is held while the outbound connection is dialled
  Forwarded,  // connected: the SYN went on to our listener, which has not accepted it yet
  Accepted,   // a flow carries it
  Ended,      // released, replaced or given up: late segments still pass for a while
};

// One translated connection. Its fields are the table's to change (under its lock); a dial holds a
// reference and reads only orig and cancel.
struct NatEntry {
  FourTuple orig;
  std::stop_source cancel;  // stops the entry's dial when the entry ends first
  // Guarded by the table's lock.
  NatState state = NatState::Dialing;
  Endpoint mapped{};          // once forwarded
  uint16_t listenerPort = 0;  // the listener the SYN went to, once forwarded
  uint32_t synSeq = 0;
  std::vector<std::byte> syn;  // the program's SYN as it came, until the dial's outcome
  Offload synOff{};
  dial::SlotConnPtr out;  // the outbound connection, from the dial until the accept
  std::chrono::steady_clock::time_point last{};
};
using NatEntryPtr = std::shared_ptr<NatEntry>;

// An entry that ended while it was not yet accepted: its dial is to be stopped, and its outbound
// connection (if it had one) reset by the caller, on that connection's own executor.
struct NatEnded {
  NatEntryPtr entry;
  dial::SlotConnPtr out;
};

class NatTable {
 public:
  using Clock = std::chrono::steady_clock;

  // spares: the addresses mappings come from (none of them the listener's); maxPending:
  // connections not yet accepted at once, per source address.
  NatTable(std::vector<net::IP> spares, size_t maxPending);

  // What the reader does with a segment of the program's.
  struct Outbound {
    enum Action {
      Forward,  // rewrite it to come from mapped and go to listenerPort
      Dial,     // a new connection: the caller dials entry's destination
      Absorb,   // drop it: a retransmitted SYN while the dial runs
      Refuse,   // answer it with a reset: no connection knows it
      Drop,     // drop it
    } action = Drop;
    Endpoint mapped{};
    uint16_t listenerPort = 0;
    NatEntryPtr entry;            // Dial
    std::vector<NatEnded> ended;  // entries this segment ended (replaced, evicted, reset)
  };
  // A segment of the program's connection t with these flags and sequence number; pkt and off
  // are the whole packet as it came, kept when it is a SYN that starts a dial.
  [[nodiscard]] Outbound FromProgram(const FourTuple& t, uint8_t flags, uint32_t seq, std::span<const std::byte> pkt,
                                     const Offload& off, Clock::time_point now);

  // The dial of e has connected: the entry takes out and gets a mapped end, and its held SYN is
  // handed back (with its offload) for the caller to forward to listenerPort. None when the entry
  // ended meanwhile; out is then left with the caller, to reset.
  struct Forward {
    Endpoint mapped;
    std::vector<std::byte> syn;
    Offload off;
  };
  [[nodiscard]] std::optional<Forward> Connected(const NatEntryPtr& e, dial::SlotConnPtr& out, uint16_t listenerPort,
                                                 Clock::time_point now);
  // The dial of e failed: the entry goes, and its held SYN comes back for the caller to answer.
  // None when the entry ended meanwhile (nothing to answer).
  [[nodiscard]] std::optional<std::vector<std::byte>> Failed(const NatEntryPtr& e);

  // The program's connection for a packet from our listener to the mapped end m. None: unknown.
  [[nodiscard]] std::optional<FourTuple> Inbound(const Endpoint& m, Clock::time_point now);

  // The accept of mapped end m: the program's connection and its outbound connection, now a flow.
  struct Accept {
    FourTuple orig;
    dial::SlotConnPtr out;
  };
  [[nodiscard]] std::optional<Accept> Accepted(const Endpoint& m);
  // The flow of mapped end m has ended: its entry goes after a while (late segments still pass).
  void Released(const Endpoint& m, Clock::time_point now);

  // Drops entries that ended longer than linger ago, and ends entries forwarded but never accepted
  // within acceptWait (the program never finished its handshake); those are returned.
  [[nodiscard]] std::vector<NatEnded> Sweep(Clock::time_point now, Clock::duration linger, Clock::duration acceptWait);
  // Ends every entry not yet accepted (the packet path stops); returned as Sweep's are.
  [[nodiscard]] std::vector<NatEnded> EndPending();
  // Ends the forwarded entry that has waited longest for its accept, for its descriptors: when the
  // process has run out, the accepts that would let the others go on need one. None when there is
  // none.
  [[nodiscard]] std::optional<NatEnded> EndOldestForwarded();

  [[nodiscard]] size_t Size() const;
  // Connections not yet accepted, from all sources.
  [[nodiscard]] size_t Pending() const;

 private:
  // The connections of one source address that are not yet accepted, oldest first. Entries that
  // stopped pending are dropped from the front lazily.
  struct sourceQueue {
    size_t pending = 0;
    std::deque<NatEntryPtr> order;
  };

  // The next free mapped end, or none when every one is taken.
  std::optional<Endpoint> allocate();
  // Ends e (mu_ held): no longer pending, no longer in byTuple_ when it is the latest there; its
  // outbound connection, if any, goes into ended.
  void end(const NatEntryPtr& e, Clock::time_point now, std::vector<NatEnded>* ended);
  [[nodiscard]] static bool pending(const NatEntry& e) {
    return e.state == NatState::Dialing || e.state == NatState::Forwarded;
  }

  const std::vector<net::IP> spares_;
  const size_t maxPending_;

  mutable std::mutex mu_;
  std::unordered_map<FourTuple, NatEntryPtr, FourTupleHash> byTuple_;  // the latest entry of each four-tuple
  std::unordered_map<Endpoint, NatEntryPtr, EndpointHash> byMapped_;   // every forwarded entry, ended ones too
  std::unordered_map<Endpoint, sourceQueue, EndpointHash> bySource_;   // keyed by the source address, port 0
  size_t pending_ = 0;                                                 // entries dialing or forwarded
  size_t cursor_ = 0;  // the next mapped end to try, over spares x ports
};

// The lowest mapped port; ports below are left to the system's services.
inline constexpr uint16_t FirstMappedPort = 1024;

}  // namespace lc::tun
