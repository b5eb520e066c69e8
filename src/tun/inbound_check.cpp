#include "tun/inbound_check.h"

#include <cstring>

namespace lc::tun {

namespace {

void put16(std::byte* at, uint16_t v) {
  at[0] = std::byte(v >> 8);
  at[1] = std::byte(v & 0xff);
}

void put32(std::byte* at, uint32_t v) {
  put16(at, uint16_t(v >> 16));
  put16(at + 2, uint16_t(v & 0xffff));
}

}  // namespace

net::IP ProbeAddress(const net::IP& listener) {
  net::IP ip = listener;
  ip.bytes[3] = 254;
  return ip;
}

std::vector<std::byte> BuildProbeSyn(const Endpoint& from, const Endpoint& listener, uint32_t seq) {
  std::vector<std::byte> out(40, std::byte{0});
  std::byte* ip = out.data();
  ip[0] = std::byte{0x45};
  put16(ip + 2, 40);
  put16(ip + 6, 0x4000);  // don't fragment
  ip[8] = std::byte{64};
  ip[9] = std::byte{ProtoTCP};
  std::memcpy(ip + 12, from.ip.bytes.data(), 4);
  std::memcpy(ip + 16, listener.ip.bytes.data(), 4);
  put16(ip + 10, uint16_t(~Fold(Sum16(std::span(ip, 20)))));
  std::byte* t = ip + 20;
  put16(t, from.port);
  put16(t + 2, listener.port);
  put32(t + 4, seq);
  t[12] = std::byte{0x50};  // a header of five words, no options
  t[13] = std::byte{TCPSyn};
  put16(t + 14, 65535);
  Packet p;
  if (Parse(out, p)) put16(t + 16, TransportChecksum(p));
  return out;
}

void InboundProbe::Arm(const Endpoint& from, const Endpoint& listener) {
  std::lock_guard lock(mu_);
  from_ = from;
  listener_ = listener;
  answered_ = false;
  armed_.store(true);
}

bool InboundProbe::Take(const Packet& p, std::vector<std::byte>& reset) {
  if (!armed_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mu_);
  if (p.proto != ProtoTCP || p.src != listener_.ip || p.sport != listener_.port || p.dst != from_.ip ||
      p.dport != from_.port) {
    return false;
  }
  // A SYN-ACK is the answer; the reset leaves the listener nothing half-open to wait on. Anything
  // else from the listener (its own reset) is no answer, and is not answered.
  reset.clear();
  if ((p.tcpFlags & (TCPSyn | TCPAck)) == (TCPSyn | TCPAck)) {
    answered_ = true;
    cv_.notify_all();
    BuildReset(reset, p);
  }
  return true;
}

bool InboundProbe::Wait(Duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return answered_; });
}

void InboundProbe::Disarm() {
  std::lock_guard lock(mu_);
  armed_.store(false);
}

}  // namespace lc::tun
