#pragma once
// One captured flow as the capture side describes it to the router and the balancer. Plain data.

#include <cstdint>

#include "net/ip.h"

namespace lc::dial {

enum class Network : int { TCP = 0, UDP = 1 };

struct Flow {
  dial::Network Network = dial::Network::TCP;
  net::IP SrcIP{};  // the application's end; may arrive IPv4-mapped, consumers unmap it
  uint16_t SrcPort = 0;
  net::IP DstIP{};  // the destination the application dialled
  uint16_t DstPort = 0;
};

}  // namespace lc::dial
