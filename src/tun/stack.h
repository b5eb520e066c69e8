#pragma once
// The packet path behind the virtual adapter. One reader thread takes packets from the device in
// batches and:
// - TCP: translates each captured connection (nat.h) to our listener on the adapter's own address,
//   so that the operating system's TCP stack terminates it; packets from the listener are
//   translated back, so the program sees its destination answering. The accepted socket finds its
//   original connection in the table and becomes a flow: the current dialer opens the outbound side
//   (within the dial deadline) and the relay joins the two.
// - UDP: a session per four-tuple, made on its first datagram: the dialer's datagram socket, the
//   answers from the flow's destination built back into IP packets, ended after the idle time.
// - ICMP: IPv4 echo requests are answered at once.
// IPv6 flows are refused while the IPv6 gate says no (TCP with a reset, UDP with a port-unreachable
// message), so programs fall back to IPv4 at once. Anything else is dropped.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include <asio/any_io_executor.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "net/ip.h"
#include "tun/device.h"
#include "tun/dialer.h"

namespace lc::tun {

struct StackOptions {
  // Where listeners run, and where each new flow goes (in turn over the network threads).
  std::function<asio::any_io_executor()> place{};
  // Whether IPv6 flows may be captured; none: always.
  std::function<bool()> v6Allowed{};
  Duration dialTimeout = std::chrono::seconds(5);
  Duration halfCloseLinger = std::chrono::seconds(60);
  Duration udpIdle = std::chrono::seconds(30);
  size_t maxPending = 2048;    // TCP connections being set up at once (also the listen backlog)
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

  // Opens the listeners on the adapter's addresses and starts the packet reader. A listener that
  // cannot be had is an error, IPv6's too: the adapter would swallow what nothing answers.
  [[nodiscard]] Error Start(const StackAddrs& a);

  // Proves that a connection entering through the adapter reaches the IPv4 listener (inbound_check.h):
  // one test connection from a spare address, sent up to three times within the time; an error
  // when none was answered. After Start.
  [[nodiscard]] Error CheckInbound(Duration within);

  // Ends every flow and session and waits for the reader, which ends once the device is closed.
  // Safe to call more than once.
  void Close();

  struct Counters {
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> tcpFlows{0};
    std::atomic<uint64_t> udpSessions{0};
  };
  [[nodiscard]] const Counters& Stats() const;

  struct core;  // what the reader, the listeners and the flows share

 private:
  std::shared_ptr<core> c;
  std::thread reader;
};

}  // namespace lc::tun
