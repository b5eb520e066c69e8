#pragma once
// The packet path behind the virtual adapter. One reader thread takes packets from the device in
// batches and:
// - TCP: holds each program's SYN while the current dialer opens the outbound side (the routing
//   decision included, within the dial deadline), so that the program sees what it would see
//   directly: once the far end has answered, the SYN goes on, translated (nat.h) to our listener on
//   the adapter's own address, and the operating system's TCP stack completes the handshake; the
//   accepted socket finds its outbound connection in the table and the relay joins the two. A
//   refusal is answered with a reset, an unreachable network or host with the matching ICMP
//   message, a far end that never answers with nothing. Packets from the listener are translated
//   back, so the program sees its destination answering.
// - UDP: a session per four-tuple, made on its first datagram: the dialer's datagram socket,
//   connected to the destination, whose answers are built back into IP packets and whose "port
//   unreachable" reaches the program as such; ended after the idle time.
// - ICMP: echo requests are answered at once (IPv4, and ICMPv6 while IPv6 may be captured).
// - Fragments are put back together (tun/reassembly.h) before the datagram is handled; packets made
//   here that are larger than the MTU go out in fragments.
// IPv6 flows are refused while the IPv6 gate says no (TCP with a reset, UDP with a port-unreachable
// message), so programs fall back to IPv4 at once. Anything else is dropped.
//
// Flows are spread over lanes, one per network thread, each with its own listeners, so that a
// connection is dialled, accepted and relayed on one thread. No flow waits behind another: dials and
// routing decisions run on the lanes without blocking them, and every table (connections not yet
// accepted, UDP sessions, fragments) is bounded with the oldest given up first.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "net/ip.h"
#include "tun/device.h"
#include "tun/dialer.h"

namespace lc::tun {

struct StackOptions {
  // The lanes: one executor per network thread (each a strand or an io_context run by one thread).
  // New flows go to them in turn; each gets its own listeners. At least one.
  std::vector<asio::any_io_executor> lanes{};
  // Whether IPv6 flows may be captured; none: always.
  std::function<bool()> v6Allowed{};
  // A TCP flow's routing decision and dial, all of it. The program's SYN is held meanwhile, so its
  // own connect timer decides how long it waits; this bounds what a silent far end costs.
  Duration dialTimeout = std::chrono::seconds(20);
  Duration halfCloseLinger = std::chrono::seconds(60);
  Duration udpIdle = std::chrono::seconds(30);
  size_t maxPending = 2048;    // TCP connections not yet accepted, per source address (also the listen backlog)
  size_t maxSessions = 16384;  // UDP sessions at once
  // Called once, on the reader's thread, when the device failed under the reader (not when it was
  // closed): the packet path has stopped, and routing must go off.
  std::function<void(const Error&)> readerFailed{};
};

// The addresses the packet path works with: the adapter's IPv4 address (its /24 holds the spare
// addresses of the translation) and, when the adapter has one, its IPv6 address.
struct StackAddrs {
  net::IP v4{};
  std::optional<net::IP> v6{};
};

class Stack {
 public:
  Stack(std::shared_ptr<Device> dev, StackOptions opts);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The dialer new flows use from now on; flows in progress keep theirs.
  void SetDialer(DialerPtr d);

  // Opens each lane's listeners on the adapter's addresses and starts the packet reader. A listener
  // that cannot be had is an error, IPv6's too: the adapter would swallow what nothing answers.
  [[nodiscard]] Error Start(const StackAddrs& a);

  // Proves that a connection entering through the adapter reaches the IPv4 listener (inbound_check.h):
  // one test connection from a spare address, sent up to three times within the time; an error
  // when none was answered. After Start.
  [[nodiscard]] Error CheckInbound(Duration within);

  // Cuts every relayed connection (both sides reset, the program's through the adapter, which must
  // still be open), ends every session and new flow, and waits a little for the resets to reach the
  // programs. Blocks up to about 2.5 s. Safe to call more than once.
  void Stop();
  // Stop, then closes the device and waits for the reader. Safe to call more than once.
  void Close();

  struct Counters {
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> tcpFlows{0};
    std::atomic<uint64_t> udpSessions{0};
    std::atomic<uint64_t> udpEvicted{0};  // sessions ended early to make room in a full table
    std::atomic<uint64_t> udpDropped{0};  // datagrams dropped (the table full of busy sessions, a session's queue full)
    std::atomic<uint64_t> reassembled{0};       // datagrams put back together from fragments
    std::atomic<uint64_t> fragmentsDropped{0};  // datagrams whose fragments could not be
  };
  [[nodiscard]] const Counters& Stats() const;

  struct core;  // what the reader, the listeners and the flows share

 private:
  std::shared_ptr<core> c;
  std::thread reader;
};

}  // namespace lc::tun
