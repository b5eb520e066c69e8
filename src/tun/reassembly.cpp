#include "tun/reassembly.h"

#include <cstring>
#include <string_view>

namespace lc::tun {

namespace {

// The largest payload a reassembled datagram may carry: what fits in one IP packet.
constexpr size_t maxPacket = 65535;

void put16(std::byte* b, uint16_t v) {
  b[0] = std::byte(v >> 8);
  b[1] = std::byte(v & 0xff);
}

}  // namespace

size_t Reassembler::KeyHash::operator()(const Key& k) const noexcept {
  const size_t n = k.family == net::IPv4 ? 4 : 16;
  std::string_view a(reinterpret_cast<const char*>(k.src.bytes.data()), n);
  std::string_view b(reinterpret_cast<const char*>(k.dst.bytes.data()), n);
  return std::hash<std::string_view>{}(a)*31 ^ std::hash<std::string_view>{}(b) ^ (size_t(k.id) << 8) ^ k.proto;
}

void Reassembler::drop(Order::iterator it) {
  bytes_ -= it->have;
  byKey_.erase(it->key);
  order_.erase(it);
}

bool Reassembler::Add(const Packet& p, Clock::time_point now, std::vector<std::byte>& out) {
  const Key key{p.family, p.proto, p.fragID, p.src, p.dst};
  // Where this fragment's payload starts: after the IPv4 header, or after the IPv6 fragment header.
  const size_t at = p.family == net::IPv4 ? p.l4 : p.fragHeader + 8;
  if (at > p.data.size()) return false;
  const std::span<const std::byte> piece = p.data.subspan(at);
  const size_t end = p.fragOffset + piece.size();

  auto found = byKey_.find(key);
  Order::iterator it;
  if (found == byKey_.end()) {
    // Room first: the oldest datagrams in progress give way.
    while (!order_.empty() && (order_.size() >= limits_.maxDatagrams || bytes_ + piece.size() > limits_.maxBytes)) {
      drop(order_.begin());
      failed_++;
    }
    if (piece.size() > limits_.maxBytes) {
      failed_++;
      return false;
    }
    order_.push_back(Datagram{key, now, {}, {}, 0, 0, false});
    it = std::prev(order_.end());
    byKey_.emplace(key, it);
  } else {
    it = found->second;
  }
  Datagram& d = *it;

  // Every piece but the last carries a multiple of 8 bytes; nothing may reach past an IP packet's
  // size or overlap a piece already held; the last piece fixes the length once.
  // The headers that stay: IPv4's own, or IPv6's extension headers before the fragment header.
  const size_t kept = p.family == net::IPv4 ? p.l4 : p.fragHeader - 40;
  bool bad = kept + end > maxPacket || (p.moreFragments && piece.size() % 8 != 0) || piece.empty() ||
             (d.lastSeen && end > d.total) || (!p.moreFragments && d.lastSeen);
  if (!bad) {
    auto next = d.pieces.lower_bound(p.fragOffset);
    if (next != d.pieces.end() && next->first < end) bad = true;
    if (next != d.pieces.begin() && std::prev(next)->first + std::prev(next)->second.size() > p.fragOffset) bad = true;
    if (!p.moreFragments && !d.pieces.empty() && d.pieces.rbegin()->first + d.pieces.rbegin()->second.size() > end) {
      bad = true;
    }
  }
  if (bad) {
    drop(it);
    failed_++;
    return false;
  }
  if (bytes_ + piece.size() > limits_.maxBytes) {
    // The budget is spent by others: the oldest give way, this one included when it is the oldest.
    while (!order_.empty() && bytes_ + piece.size() > limits_.maxBytes && order_.begin() != it) {
      drop(order_.begin());
      failed_++;
    }
    if (bytes_ + piece.size() > limits_.maxBytes) {
      drop(it);
      failed_++;
      return false;
    }
  }
  if (p.fragOffset == 0) {
    // The headers before the fragment's payload, without the IPv6 fragment header.
    d.header.assign(p.data.begin(), p.data.begin() + std::ptrdiff_t(p.family == net::IPv4 ? p.l4 : p.fragHeader));
  }
  d.pieces.emplace(p.fragOffset, std::vector<std::byte>(piece.begin(), piece.end()));
  d.have += piece.size();
  bytes_ += piece.size();
  if (!p.moreFragments) {
    d.lastSeen = true;
    d.total = end;
  }
  if (!d.lastSeen || d.have != d.total || d.header.empty()) return false;

  // Complete (the pieces do not overlap, so a full count means no gap).
  const size_t hdr = d.header.size();
  out.resize(hdr + d.total);
  std::memcpy(out.data(), d.header.data(), hdr);
  for (const auto& [off, bytes] : d.pieces) std::memcpy(out.data() + hdr + off, bytes.data(), bytes.size());
  if (p.family == net::IPv4) {
    put16(out.data() + 2, uint16_t(hdr + d.total));
    put16(out.data() + 6, 0);  // no more fragments, offset 0 (and "don't fragment" clear)
    put16(out.data() + 10, 0);
    put16(out.data() + 10, uint16_t(~Fold(Sum16({out.data(), hdr}))));
  } else {
    put16(out.data() + 4, uint16_t(hdr - 40 + d.total));
    // The header that pointed at the fragment header now points at what it carried: the fixed
    // header's next-header field, or the last extension header's.
    size_t field = 6;
    uint8_t next = uint8_t(out[6]);
    size_t walk = 40;
    while (walk < hdr) {
      field = walk;
      const size_t len =
          next == ExtAuth ? (size_t(uint8_t(out[walk + 1])) + 2) * 4 : (size_t(uint8_t(out[walk + 1])) + 1) * 8;
      next = uint8_t(out[walk]);
      walk += len;
    }
    out[field] = std::byte{key.proto};
  }
  drop(it);
  return true;
}

void Reassembler::Sweep(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().started > limits_.timeout) {
    drop(order_.begin());
    failed_++;
  }
}

}  // namespace lc::tun
