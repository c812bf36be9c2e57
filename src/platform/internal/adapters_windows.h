// What the Windows inspector reads from the adapter listing and the route table, as pure
// functions over the system's own structures, so that tests can feed them made-up rows.
#pragma once

#include "base/ip.h"
#include "platform/internal/interface_list.h"

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::platform::internal {

// The adapter's name as Windows shows it to people ("Ethernet", "Wi-Fi"), in UTF-8.
std::string AdapterName(const IP_ADAPTER_ADDRESSES& adapter);

// One HostInterface per adapter of the linked list, in its order; unicast addresses carry
// their on-link prefix length as a mask.
std::vector<HostInterface> HostInterfacesFromAdapters(const IP_ADAPTER_ADDRESSES* first);

// The DNS servers of the adapters that are up, in adapter order, each once. Windows puts
// the deprecated site-local fec0::/10 servers on adapters that have no IPv6 server; those
// are left out. A link-local server gets its adapter's name as zone.
std::vector<IpAddr> ResolversFromAdapters(const IP_ADAPTER_ADDRESSES* first);

// An address from a socket address of either family; nothing for any other family.
std::optional<IpAddr> AddrFromSockaddr(const SOCKADDR_INET& addr);

// True for the on-link (no gateway) default routes that ChooseDefaultRoute passes over.
bool IsDefaultWithoutGateway(const MIB_IPFORWARD_ROW2& row);

// The default route to use among `rows`: a /0 route with a next hop, IPv4 before IPv6,
// then the lowest cost. `cost` gives a row's metric as Windows weighs it (the route's plus
// its interface's), or nothing when the row's interface does not count (down, loopback).
template <typename Cost>
std::optional<MIB_IPFORWARD_ROW2> ChooseDefaultRoute(std::span<const MIB_IPFORWARD_ROW2> rows,
                                                     Cost cost) {
  std::optional<MIB_IPFORWARD_ROW2> best;
  uint64_t best_cost = 0;
  for (const MIB_IPFORWARD_ROW2& r : rows) {
    if (r.DestinationPrefix.PrefixLength != 0 || IsDefaultWithoutGateway(r)) continue;
    std::optional<uint64_t> c = cost(r);
    if (!c) continue;
    if (best) {
      bool best_v4 = best->DestinationPrefix.Prefix.si_family == AF_INET;
      bool this_v4 = r.DestinationPrefix.Prefix.si_family == AF_INET;
      if (best_v4 != this_v4 ? best_v4 : best_cost <= *c) continue;
    }
    best = r;
    best_cost = *c;
  }
  return best;
}

}  // namespace corvane::platform::internal
