#include "nics/adapters_windows.h"

#include <cstring>

#include "base/os_error.h"
#include "base/text.h"

namespace lc::nics {

namespace {

std::string fromWide(const wchar_t* s) {
  if (s == nullptr) return "";
  return FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(s)));
}

std::optional<asio::ip::address> toAddress(const SOCKET_ADDRESS& sa) {
  if (sa.lpSockaddr == nullptr) return std::nullopt;
  if (sa.lpSockaddr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, b.size());
    return asio::ip::address_v4(b);
  }
  if (sa.lpSockaddr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, b.size());
    return asio::ip::address_v6(b, in6->sin6_scope_id);
  }
  return std::nullopt;
}

// Skip anycast, multicast and DNS-server addresses; the details also need the gateways, which
// change nothing else in the records.
constexpr ULONG kListFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
constexpr ULONG kInfoFlags = kListFlags | GAA_FLAG_INCLUDE_GATEWAYS;  // 0x8E

Result<AdapterBuffer> systemAdapters(ULONG flags) {
  return fetchAdapters([flags](IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
    return GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, buffer, size);
  });
}

}  // namespace

Result<AdapterBuffer> fetchAdapters(const AdaptersCall& call) {
  ULONG size = 32768;
  for (int attempt = 1;; attempt++) {
    AdapterBuffer buf;
    buf.words.resize((size + 7) / 8);
    ULONG r = call(reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.words.data()), &size);
    if (r == ERROR_SUCCESS) return buf;
    // A system without a single adapter is an empty answer, not a failure.
    if (r == ERROR_NO_DATA) return AdapterBuffer{};
    bool grown = size > buf.words.size() * 8;
    if (r != ERROR_BUFFER_OVERFLOW || attempt == 4 || !grown) {
      return Fail(OsError("getadaptersaddresses", static_cast<int>(r)));
    }
  }
}

AdapterInfos adapterInfosFrom(const IP_ADAPTER_ADDRESSES* first) {
  AdapterInfos table;
  for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    adapterInfo info;
    info.desc = fromWide(a->Description);
    info.ifType = a->IfType;
    info.virtualText = VirtualText(info.ifType, info.desc);
    for (const IP_ADAPTER_GATEWAY_ADDRESS* g = a->FirstGatewayAddress; g != nullptr; g = g->Next) {
      if (g->Address.lpSockaddr == nullptr) continue;
      if (g->Address.lpSockaddr->sa_family == AF_INET) info.v4 = true;
      if (g->Address.lpSockaddr->sa_family == AF_INET6) info.v6 = true;
    }
    for (IF_INDEX index : {a->IfIndex, a->Ipv6IfIndex}) {
      if (index == 0) continue;
      auto [it, fresh] = table.try_emplace(static_cast<int>(index), info);
      if (!fresh) {
        bool v4 = it->second.v4 || info.v4;
        bool v6 = it->second.v6 || info.v6;
        it->second = info;
        it->second.v4 = v4;
        it->second.v6 = v6;
      }
    }
  }
  return table;
}

std::vector<OsInterface> interfacesFrom(const IP_ADAPTER_ADDRESSES* first) {
  std::vector<OsInterface> out;
  for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
    OsInterface ifc;
    ifc.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    ifc.name = fromWide(a->FriendlyName);
    ifc.up = a->OperStatus == IfOperStatusUp;
    ifc.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    ifc.addrs.emplace();
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (auto addr = toAddress(u->Address)) ifc.addrs->push_back(*addr);
    }
    out.push_back(std::move(ifc));
  }
  return out;
}

// The interface list and the details table both come from the records of one call.
Result<OsSnapshot> ReadOsSnapshot(bool withDetails) {
  auto buf = systemAdapters(withDetails ? kInfoFlags : kListFlags);
  if (!buf) return Fail(buf.error());
  OsSnapshot snap;
  snap.interfaces = interfacesFrom(buf->First());
  if (withDetails) snap.infos = adapterInfosFrom(buf->First());
  return snap;
}

}  // namespace lc::nics
