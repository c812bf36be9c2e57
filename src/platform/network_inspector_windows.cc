// The Windows inspector reads the adapter listing (interfaces, their addresses and DNS
// servers), the IP route table and the neighbour table of the IP helper. Every call asks
// afresh; nothing is kept between calls. It reads tables only: it never sends a packet.
#include "base/errors.h"
#include "platform/internal/adapters_windows.h"
#include "platform/internal/interface_list.h"
#include "platform/network_inspector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvane::platform {
namespace {

using internal::AdapterName;

// The adapter listing, in a buffer that keeps the system's linked list alive.
class AdapterList {
 public:
  // An overflow makes the call write the size it needs into `size`, so the next pass allocates
  // that much. After four overflows in a row the overflow itself is returned as the error.
  [[nodiscard]] static Expected<AdapterList> Read() {
    constexpr ULONG kFlags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_INCLUDE_PREFIX;
    AdapterList list;
    ULONG size = 16 * 1024;
    // The listing may grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 4; ++attempt) {
      // The division drops a remainder and the extra element makes up for it: 16384 bytes give
      // 2049 elements, or 16392 bytes.
      list.buffer_.resize(size / sizeof(uint64_t) + 1);
      ULONG code = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, list.First(), &size);
      if (code == ERROR_SUCCESS) return list;
      if (code == ERROR_NO_DATA) {  // no adapters at all
        // An empty buffer is what makes First() answer nullptr, so loops over the list end at once
        // instead of reading a blank structure.
        list.buffer_.clear();
        return list;
      }
      if (code != ERROR_BUFFER_OVERFLOW) {
        return Unexpected(Error::FromWin32(code, "list interfaces"));
      }
    }
    return Unexpected(Error::FromWin32(ERROR_BUFFER_OVERFLOW, "list interfaces"));
  }

  // The first adapter; nullptr when there is none.
  IP_ADAPTER_ADDRESSES* First() {
    return buffer_.empty() ? nullptr : reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer_.data());
  }

  // The result points into buffer_, so it must not outlive this AdapterList.
  const IP_ADAPTER_ADDRESSES* ByLuid(const NET_LUID& luid) {
    for (const IP_ADAPTER_ADDRESSES* a = First(); a != nullptr; a = a->Next) {
      if (a->Luid.Value == luid.Value) return a;
    }
    return nullptr;
  }

  // Compares the text AdapterName gives, the same text DefaultRoute uses as a gateway's zone, so a
  // zone made there is found again here.
  const IP_ADAPTER_ADDRESSES* ByName(const std::string& name) {
    for (const IP_ADAPTER_ADDRESSES* a = First(); a != nullptr; a = a->Next) {
      if (AdapterName(*a) == name) return a;
    }
    return nullptr;
  }

 private:
  // The adapters' links point into this block. Moving the vector hands over the same block and
  // keeps them valid; the links of a copy would still lead into the original's buffer.
  std::vector<uint64_t> buffer_;  // 8-byte aligned, as the structures need
};

template <typename Table>
struct MibTableDeleter {
  // The system allocates these tables itself, so they must go back through FreeMibTable and not
  // through delete.
  void operator()(Table* t) const { ::FreeMibTable(t); }
};
template <typename Table>
using MibTable = std::unique_ptr<Table, MibTableDeleter<Table>>;

// Tests for fe80::/10, whose last two fixed bits sit at the top of the second byte: febf:: passes
// (0xbf & 0xc0 is 0x80), fec0:: does not (0xc0).
bool isLinkLocal6(const IpAddr& addr) {
  auto b = addr.As16();
  return addr.Is6() && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// The neighbour table's rows for `address`, on the interface its zone names if it has one
// (none for a zone that names no interface).
Expected<std::vector<MIB_IPNET_ROW2>> neighbourRows(const IpAddr& address, std::string_view what) {
  IpAddr addr = address.Unmap();
  // Stays unset for an address without a zone; rows of every interface can then match.
  std::optional<NET_LUID> zone;
  if (!addr.Zone().empty()) {
    Expected<AdapterList> adapters = AdapterList::Read();
    if (!adapters) return Unexpected(Wrap(adapters.error(), what));
    const IP_ADAPTER_ADDRESSES* a = adapters->ByName(addr.Zone());
    if (a == nullptr) return std::vector<MIB_IPNET_ROW2>();
    zone = a->Luid;
  }
  MIB_IPNET_TABLE2* raw = nullptr;
  if (DWORD code = ::GetIpNetTable2(addr.Is4() ? AF_INET : AF_INET6, &raw); code != NO_ERROR) {
    // ERROR_NOT_FOUND: the table is empty.
    if (code == ERROR_NOT_FOUND) return std::vector<MIB_IPNET_ROW2>();
    return Unexpected(Error::FromWin32(code, "read neighbours"));
  }
  // Owns the table from here on, so it is freed on return. Matching rows are therefore copied out,
  // not pointed to.
  MibTable<MIB_IPNET_TABLE2> table(raw);
  std::vector<MIB_IPNET_ROW2> rows;
  for (const MIB_IPNET_ROW2& row : std::span(table->Table, table->NumEntries)) {
    std::optional<IpAddr> entry = internal::AddrFromSockaddr(row.Address);
    // Compares the bare address bytes, which leaves the zone out; the interface is checked
    // separately by LUID on the next step.
    if (!entry || entry->As16() != addr.As16()) continue;
    if (zone && row.InterfaceLuid.Value != zone->Value) continue;
    rows.push_back(row);
  }
  return rows;
}

// Adds no fields: each call works on its own listing or table. The tokens are not consulted, so a
// cancelled one does not cut a call short.
class WindowsInspector final : public NetworkInspector {
 public:
  Expected<std::vector<IpAddr>> DNSResolvers(const Token&) const override {
    Expected<AdapterList> adapters = AdapterList::Read();
    if (!adapters) return Unexpected(Wrap(adapters.error(), "dns resolvers"));
    return internal::ResolversFromAdapters(adapters->First());
  }

  Expected<RouteInfo> DefaultRoute(const Token&) const override {
    Expected<AdapterList> adapters = AdapterList::Read();
    if (!adapters) return Unexpected(Wrap(adapters.error(), "default route"));
    MIB_IPFORWARD_TABLE2* raw = nullptr;
    if (DWORD code = ::GetIpForwardTable2(AF_UNSPEC, &raw); code != NO_ERROR) {
      return Unexpected(Error::FromWin32(code, "read routes"));
    }
    MibTable<MIB_IPFORWARD_TABLE2> table(raw);
    std::span<const MIB_IPFORWARD_ROW2> rows(table->Table, table->NumEntries);

    // The adapters were listed before the routes were read, so a route may name an interface the
    // listing lacks. Such a route counts as unusable, like one whose adapter is down or a
    // loopback.
    auto usable = [&](const MIB_IPFORWARD_ROW2& r) -> const IP_ADAPTER_ADDRESSES* {
      const IP_ADAPTER_ADDRESSES* a = adapters->ByLuid(r.InterfaceLuid);
      if (a == nullptr || a->OperStatus != IfOperStatusUp ||
          a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
        return nullptr;
      }
      return a;
    };
    // Windows weighs a route by its own metric plus its interface's.
    auto cost = [&](const MIB_IPFORWARD_ROW2& r) -> std::optional<uint64_t> {
      const IP_ADAPTER_ADDRESSES* a = usable(r);
      // No cost takes the route out of the choice altogether, rather than ranking it last.
      if (a == nullptr) return std::nullopt;
      bool v4 = r.DestinationPrefix.Prefix.si_family == AF_INET;
      // Widened before adding, so that two large 32-bit metrics cannot wrap round to a small cost:
      // 4294967295 + 25 stays 4294967320.
      return uint64_t{r.Metric} + (v4 ? a->Ipv4Metric : a->Ipv6Metric);
    };
    std::optional<MIB_IPFORWARD_ROW2> chosen = internal::ChooseDefaultRoute(rows, cost);
    if (!chosen) {
      // The choice has already failed here; this second pass just finds the more telling error,
      // naming the first usable adapter whose default route lacks a gateway.
      for (const MIB_IPFORWARD_ROW2& r : rows) {
        if (!internal::IsDefaultWithoutGateway(r)) continue;
        if (const IP_ADAPTER_ADDRESSES* a = usable(r)) {
          return Unexpected(
              Error(fmt::format("default route on {} has no gateway", AdapterName(*a))));
        }
      }
      return Unexpected(Error("no default route"));
    }
    // The dereference relies on the chosen row having had a cost: a cost exists only where
    // usable() found an adapter, and the listing has not changed since.
    std::string name = AdapterName(*usable(*chosen));
    IpAddr gateway = *internal::AddrFromSockaddr(chosen->NextHop);
    // A link-local address is ambiguous without its interface, so fe80::1 on Ethernet becomes
    // fe80::1%Ethernet. GatewayMAC can then search that adapter's rows alone. This must come
    // before `name` is moved from.
    if (isLinkLocal6(gateway)) gateway = IpAddr::V6(gateway.As16(), name);
    return RouteInfo{.interface_name = std::move(name), .gateway = std::move(gateway)};
  }

  // Takes the first row, in table order, that holds a usable address. An empty string means that
  // none is known and is not an error.
  Expected<std::string> GatewayMAC(const Token&, const IpAddr& gateway) const override {
    if (!gateway.IsValid()) return Unexpected(Error("gateway mac: no gateway address"));
    auto rows = neighbourRows(gateway, "gateway mac");
    if (!rows) return Unexpected(rows.error());
    for (const MIB_IPNET_ROW2& row : *rows) {
      // Unreachable and incomplete entries name no address, or one that no longer holds.
      if (row.State == NlnsUnreachable || row.State == NlnsIncomplete) continue;
      // Keeps the span inside the fixed array even if the row reports a greater length.
      size_t len = std::min<size_t>(row.PhysicalAddressLength, sizeof row.PhysicalAddress);
      std::span<const uint8_t> mac(row.PhysicalAddress, len);
      // all_of is true for an empty range, so this skips rows of length zero as well as all-zero
      // addresses.
      if (std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; })) continue;
      return internal::FormatHardwareAddr(mac);
    }
    return std::string();
  }

  // Reports the best state among the matching rows, whatever their order: reachable ends the
  // search, unconfirmed beats failed, and no rows at all give kUnknown.
  Expected<NeighbourState> Neighbour(const Token&, const IpAddr& addr) const override {
    if (!addr.IsValid()) return Unexpected(Error("neighbour: no address"));
    auto rows = neighbourRows(addr, "neighbour");
    if (!rows) return Unexpected(rows.error());
    NeighbourState best = NeighbourState::kUnknown;
    for (const MIB_IPNET_ROW2& row : *rows) {
      switch (row.State) {
        case NlnsReachable:
        case NlnsPermanent:
          return NeighbourState::kReachable;
        case NlnsStale:
        case NlnsDelay:
        case NlnsProbe:
          best = NeighbourState::kUnconfirmed;
          break;
        case NlnsUnreachable:
        case NlnsIncomplete:
          // Replaces kUnknown alone, so a failed row on one interface cannot hide a stale one on
          // another: stale then unreachable still gives kUnconfirmed.
          if (best == NeighbourState::kUnknown) best = NeighbourState::kFailed;
          break;
        default:
          break;
      }
    }
    return best;
  }

  Expected<std::vector<InterfaceInfo>> Interfaces(const Token&) const override {
    Expected<AdapterList> adapters = AdapterList::Read();
    // Passed on unwrapped, since the listing's own error already says "list interfaces".
    if (!adapters) return Unexpected(adapters.error());
    return internal::ConvertInterfaces(internal::HostInterfacesFromAdapters(adapters->First()));
  }
};

}  // namespace

std::shared_ptr<const NetworkInspector> NewInspector() {
  return std::make_shared<WindowsInspector>();
}

}  // namespace corvane::platform
