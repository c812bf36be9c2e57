/*
 * Turns the adapter lists and route rows of the Windows IP Helper API into the program's own
 * interface, address and resolver values. Both list walkers follow the Next links from the first
 * adapter, so a null head gives an empty result. Socket addresses pass through one helper that
 * reduces them to raw bytes, and an empty byte vector marks an unsupported family.
 */
#include "platform/internal/adapters_windows.h"

#include <algorithm>
#include <array>

namespace corvane::platform::internal {

std::string AdapterName(const IP_ADAPTER_ADDRESSES& adapter) {
  const wchar_t* name = adapter.FriendlyName;
  if (name == nullptr || name[0] == L'\0') return adapter.AdapterName ? adapter.AdapterName : "";
  // Passing -1 makes the count include the terminating NUL, so "Wi-Fi" gives 6; 0 means the
  // conversion failed and 1 means there was no text.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, name, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

namespace {

// The raw address bytes: 4 for IPv4, 16 for IPv6; empty for other families.
std::vector<uint8_t> sockaddrBytes(const SOCKADDR* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace

std::optional<IpAddr> AddrFromSockaddr(const SOCKADDR_INET& addr) {
  // The cast works because SOCKADDR_INET is a union whose members all start with the address
  // family.
  return AddrFromBytes(sockaddrBytes(reinterpret_cast<const SOCKADDR*>(&addr)));
}

std::vector<HostInterface> HostInterfacesFromAdapters(const IP_ADAPTER_ADDRESSES* first) {
  std::vector<HostInterface> out;
  for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
    HostInterface h;
    h.name = AdapterName(*a);
    // Clamped so the copy cannot run past the fixed-size array.
    size_t hw_len = std::min<size_t>(a->PhysicalAddressLength, sizeof a->PhysicalAddress);
    h.hardware_addr.assign(a->PhysicalAddress, a->PhysicalAddress + hw_len);
    h.mtu = static_cast<int64_t>(a->Mtu);
    h.up = a->OperStatus == IfOperStatusUp;
    h.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      std::vector<uint8_t> bytes = sockaddrBytes(u->Address.lpSockaddr);
      if (bytes.empty()) continue;
      // Must run before the move below, which empties bytes.
      std::vector<uint8_t> mask = MaskFromPrefixLength(u->OnLinkPrefixLength, bytes.size());
      h.addrs.push_back({std::move(bytes), std::move(mask)});
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<IpAddr> ResolversFromAdapters(const IP_ADAPTER_ADDRESSES* first) {
  std::vector<IpAddr> out;
  for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
    // Unlike the interface list, which keeps down adapters with up set to false, this one drops
    // them.
    if (a->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_DNS_SERVER_ADDRESS* d = a->FirstDnsServerAddress; d != nullptr;
         d = d->Next) {
      std::vector<uint8_t> bytes = sockaddrBytes(d->Address.lpSockaddr);
      // Skips fec0::/10, the deprecated site-local range: 0xfe 0xc0 matches, 0xfe 0x80 does not.
      if (bytes.size() == 16 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0xc0) continue;
      std::optional<IpAddr> addr = AddrFromBytes(bytes);
      if (!addr) continue;
      // Link-local addresses (fe80::/10) are ambiguous without their link, so the address is
      // rebuilt with the adapter's name.
      if (addr->Is6() && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) {
        std::array<uint8_t, 16> b;
        std::copy(bytes.begin(), bytes.end(), b.begin());
        addr = IpAddr::V6(b, AdapterName(*a));
      }
      // A server listed on several adapters is kept once, at its first position.
      if (std::find(out.begin(), out.end(), *addr) == out.end()) out.push_back(std::move(*addr));
    }
  }
  return out;
}

// Prefix length 0 marks a default route; an unconvertible or all-zero next hop counts as no
// gateway.
bool IsDefaultWithoutGateway(const MIB_IPFORWARD_ROW2& row) {
  if (row.DestinationPrefix.PrefixLength != 0) return false;
  std::optional<IpAddr> next_hop = AddrFromSockaddr(row.NextHop);
  return !next_hop || *next_hop == IpAddr::V4(0, 0, 0, 0) || *next_hop == IpAddr::V6({});
}

}  // namespace corvane::platform::internal
