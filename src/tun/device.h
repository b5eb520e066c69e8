#pragma once
// The virtual adapter as a packet device: whole IP packets (IPv4 or IPv6, no link header) in and
// out, in batches. The packet path above it never knows which system's adapter it has: Linux opens
// /dev/net/tun, Windows a Wintun session.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lc::tun {

// The adapter's name, hence the system's interface name.
inline constexpr std::string_view AdapterName = "Lanecaster";
// The kind string Wintun records for the adapter.
inline constexpr std::string_view TunnelType = "Lanecaster";
// Requested for the adapter on every creation, so that it is the same adapter identity every time.
inline constexpr std::string_view AdapterGUID = "{3f0d5a7e-9b1c-4e52-8a47-1c6b2d9e5f30}";
// Wintun's ring capacity for the session.
inline constexpr size_t RingCapacity = 8u << 20;

// What the system says about a packet it hands over, or must be told about a packet it is given,
// when segmentation offload is on (Linux). All zero: one packet with complete checksums, which is
// all a device without offload ever reads or needs.
struct Offload {
  uint8_t flags = 0;    // NeedsChecksum
  uint8_t gsoType = 0;  // 0: one packet; else TCP segments of gsoSize bytes sent as one (IPv4 1, IPv6 4)
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static constexpr uint8_t NeedsChecksum = 1;
  // The transport checksum holds only the pseudo-header's sum; the system completes it.
  [[nodiscard]] bool partialChecksum() const { return (flags & NeedsChecksum) != 0; }
};

// One packet buffer of a batch: the reader fills data[0, len) and off; cap is its size.
struct PacketBuf {
  std::byte* data = nullptr;
  size_t cap = 0;
  size_t len = 0;
  Offload off{};
};

// One packet to send, with what the system must know about it.
struct Outgoing {
  std::span<const std::byte> data;
  Offload off{};
};

// The largest packet a device hands over (a TCP packet of many segments under offload).
inline constexpr size_t MaxPacket = 65535;

class Device {
 public:
  virtual ~Device() = default;

  // Waits until at least one packet has arrived, then fills as many buffers of batch as there are
  // packets ready (a packet longer than its buffer is dropped). Returns the number filled; 0 once
  // the device is closed; an error when the device failed under the reader (the adapter was removed,
  // its ring was damaged), after which no packet will come. One reader at a time.
  virtual Result<size_t> Read(std::span<PacketBuf> batch) = 0;
  // Sends each packet into the system, as if it had arrived on the adapter, with as few system
  // calls as the OS allows. Safe from any thread. A packet the system refuses is dropped; an error
  // means the device itself failed. A device without offload ignores off.
  virtual Error Write(std::span<const Outgoing> packets) = 0;

  [[nodiscard]] virtual std::string Name() const = 0;
  [[nodiscard]] virtual int MTU() const = 0;

  // Ends the session: a pending Read returns 0, later writes fail, and the adapter goes away
  // (Windows removes it; on Linux the interface vanishes with its addresses and routes). Safe to
  // call more than once and from any thread.
  virtual void Close() = 0;
};

// Creates the adapter named AdapterName with this MTU and opens it. Needs administrator rights
// (root on Linux); Windows also needs wintun.dll beside the executable.
[[nodiscard]] Result<std::unique_ptr<Device>> OpenDevice(int mtu);

}  // namespace lc::tun
