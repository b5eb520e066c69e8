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

// One packet buffer of a batch: the reader fills data[0, len); cap is its size.
struct PacketBuf {
  std::byte* data = nullptr;
  size_t cap = 0;
  size_t len = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  // Waits until at least one packet has arrived, then fills as many buffers of batch as there are
  // packets ready (a packet longer than its buffer is dropped). Returns the number filled; 0 once
  // the device is closed. One reader at a time.
  virtual Result<size_t> Read(std::span<PacketBuf> batch) = 0;
  // Sends each packet into the system, as if it had arrived on the adapter, with as few system
  // calls as the OS allows. Safe from any thread. A packet the system refuses is dropped; an error
  // means the device itself failed.
  virtual Error Write(std::span<const std::span<const std::byte>> packets) = 0;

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
