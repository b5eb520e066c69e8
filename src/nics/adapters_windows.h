#pragma once
// The Windows adapter records (GetAdaptersAddresses) and the walks over them, apart from the call
// itself so that tests can feed records they built.

// Windows' network headers need winsock2.h first.
#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "nics/discover.h"

namespace lc::nics {

// The buffer GetAdaptersAddresses filled; its records start at First(). Kept as 64-bit words
// because the records need 8-byte alignment.
struct AdapterBuffer {
  std::vector<uint64_t> words;  // empty when the system has no adapters
  [[nodiscard]] const IP_ADAPTER_ADDRESSES* First() const {
    return words.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(words.data());
  }
};

// One call of GetAdaptersAddresses into a buffer of *size bytes; returns its result code.
using AdaptersCall = std::function<ULONG(IP_ADAPTER_ADDRESSES* buffer, ULONG* size)>;

// Calls with a 32768-byte buffer and, while the call answers ERROR_BUFFER_OVERFLOW with the size
// it needs, again with a buffer of that size: at most 4 calls, so a fourth overflow fails.
[[nodiscard]] Result<AdapterBuffer> fetchAdapters(const AdaptersCall& call);

// The details table of the records whose operational status is up, entered under IfIndex and
// Ipv6IfIndex (the gateway flags of records sharing an index are or-ed).
[[nodiscard]] AdapterInfos adapterInfosFrom(const IP_ADAPTER_ADDRESSES* first);

// The interface list: index (IfIndex, or Ipv6IfIndex when that is 0), friendly name, up when the
// operational status is up, loopback for the software-loopback type, unicast addresses.
[[nodiscard]] std::vector<OsInterface> interfacesFrom(const IP_ADAPTER_ADDRESSES* first);

}  // namespace lc::nics
