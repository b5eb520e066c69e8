#pragma once
// Proving that connections from the adapter's side reach our listener. Every captured connection
// enters the system through the adapter on its way to the listener, and a firewall (Windows: the
// rule that lets them in on the adapter) or a reverse-path filter (Linux) could drop them all; the
// programs' connections would then hang instead of failing. The check sends one SYN into the
// adapter from a spare address of the adapter's network that the translation never hands out; the
// listener's SYN-ACK coming back out proves the way in, and a reset then ends the half-open
// connection.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "tun/nat.h"
#include "tun/packet.h"

namespace lc::tun {

// The spare address the check comes from: .254 of the listener's IPv4 /24, left out of the
// translation's pool.
[[nodiscard]] net::IP ProbeAddress(const net::IP& listener);

// The check's SYN, IPv4: from `from` to the listener, with this sequence number.
[[nodiscard]] std::vector<std::byte> BuildProbeSyn(const Endpoint& from, const Endpoint& listener, uint32_t seq);

// One check at a time. The reader shows it each TCP packet first; the checking thread waits.
class InboundProbe {
 public:
  // Waits for an answer from the listener to `from`.
  void Arm(const Endpoint& from, const Endpoint& listener);
  // From the reader: whether p is the listener's answer to the armed check. It is then taken, the
  // waiting thread is woken, and reset holds the reset that ends the half-open connection.
  [[nodiscard]] bool Take(const Packet& p, std::vector<std::byte>& reset);
  // Waits up to d for the answer; true when it came.
  [[nodiscard]] bool Wait(Duration d);
  void Disarm();

 private:
  std::atomic<bool> armed_{false};  // read by the reader for every packet, without the lock
  std::mutex mu_;                   // guards the fields below
  std::condition_variable cv_;
  bool answered_ = false;
  Endpoint from_{}, listener_{};
};

}  // namespace lc::tun
