// winsock2.h first: the others build on it.
#include <winsock2.h>
// clang-format off
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "base/os_error.h"
#include "nics/nics.h"

// MinGW-w64's netioapi.h (12.x) does not declare GetIfEntry2Ex, though its import library has it.
extern "C" DWORD WINAPI GetIfEntry2Ex(int level, MIB_IF_ROW2* row);

namespace lc::nics {

namespace {
constexpr int kMibIfEntryNormal = 0;  // MIB_IF_ENTRY_LEVEL: read the entry with its statistics
}  // namespace

std::optional<OctetCounts> Octets(int index) {
  if (index <= 0) return std::nullopt;
  MIB_IF_ROW2 row{};
  row.InterfaceIndex = static_cast<NET_IFINDEX>(index);
  if (GetIfEntry2Ex(kMibIfEntryNormal, &row) != NO_ERROR) return std::nullopt;
  return OctetCounts{row.InOctets, row.OutOctets};
}

Error ForceEgress(SocketHandle s, int index, bool ipv6) {
  if (index <= 0) return Error{};
  // IP_UNICAST_IF takes the index in network byte order; IPV6_UNICAST_IF takes it as is.
  constexpr int kUnicastIf = 31;  // IP_UNICAST_IF and IPV6_UNICAST_IF share the number
  DWORD value = ipv6 ? static_cast<DWORD>(index) : htonl(static_cast<DWORD>(index));
  int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
  if (setsockopt(static_cast<SOCKET>(s), level, kUnicastIf, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return OsError(ipv6 ? "setsockopt IPV6_UNICAST_IF" : "setsockopt IP_UNICAST_IF", WSAGetLastError());
  }
  return Error{};
}

}  // namespace lc::nics
