// The kernel's routing netlink, reduced to what the inspector asks: dumps of links,
// addresses, routes and neighbours, parsed into plain entries, and the choices made among
// them. Parsing and choosing are separate from the socket so they can be tested with
// scripted messages.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "platform/network_inspector.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::platform::internal {

struct NetlinkMessage {
  uint16_t type = 0;
  // The message after its header: the family header and the attributes.
  std::vector<uint8_t> payload;
};

// Sends one dump request (`type` with `body` as its family header) to the kernel and
// collects the messages of the reply. Fails wrapping ErrUnsupported when the host does not
// let this process open a routing socket at all.
[[nodiscard]] Expected<std::vector<NetlinkMessage>> NetlinkDump(uint16_t type,
                                                                std::span<const uint8_t> body);

// Reads one datagram of a dump reply into `out`, skipping messages of other sequence
// numbers and acknowledgements; true once the dump's end was read. Sets `interrupted` when
// a message says the kernel's tables changed during the dump.
[[nodiscard]] Expected<bool> ReadDumpDatagram(std::span<const uint8_t> data, uint32_t seq,
                                              std::vector<NetlinkMessage>& out, bool& interrupted);

struct LinkEntry {
  uint32_t index = 0;
  uint16_t type = 0;   // ARPHRD_*
  uint32_t flags = 0;  // IFF_*
  std::string name;
  std::vector<uint8_t> address;
  uint32_t mtu = 0;
};

struct AddrEntry {
  uint32_t index = 0;
  uint8_t prefix_len = 0;
  // The interface's own address (IFA_LOCAL where given, which differs from IFA_ADDRESS on
  // point-to-point links).
  std::vector<uint8_t> addr;
};

struct RouteEntry {
  uint8_t family = 0;
  uint8_t type = 0;  // RTN_*
  uint32_t table = 0;
  uint8_t dst_len = 0;
  uint32_t priority = 0;
  uint32_t oif = 0;
  // Empty when the route has no next-hop address. The family of the gateway may differ
  // from the route's (an IPv4 route via an IPv6 next hop).
  std::vector<uint8_t> gateway;
};

struct NeighEntry {
  uint32_t index = 0;
  uint16_t state = 0;  // NUD_*
  std::vector<uint8_t> dst;
  std::vector<uint8_t> lladdr;
};

std::optional<LinkEntry> ParseLink(std::span<const uint8_t> payload);
std::optional<AddrEntry> ParseAddr(std::span<const uint8_t> payload);
std::optional<RouteEntry> ParseRoute(std::span<const uint8_t> payload);
std::optional<NeighEntry> ParseNeigh(std::span<const uint8_t> payload);

// The link-layer address worth reporting: none for the all-zero address that the kernel
// gives links without one (loopback), nor for tunnels whose "link address" is an IP address.
std::vector<uint8_t> ReportedHardwareAddr(const LinkEntry& link);

// A unicast route to everything in the main table (blackhole and unreachable defaults and
// other tables' routes do not count).
bool IsDefaultRoute(const RouteEntry& route);

// The default route of the main table among `routes` (of one family): a unicast route to
// everything with a next-hop address, the lowest metric winning, the first of equals.
std::optional<RouteEntry> ChooseDefaultRoute(std::span<const RouteEntry> routes);

// The link-layer address of `dst` from the neighbour table, on interface `index` when it is
// not 0; empty when there is no usable entry (unresolved, failed, or without an address).
std::vector<uint8_t> NeighbourAddr(std::span<const NeighEntry> entries,
                                   std::span<const uint8_t> dst, uint32_t index);

// The state of `dst` in the neighbour table, on interface `index` when it is not 0; with
// entries on several links, the most hopeful one.
NeighbourState NeighbourStateOf(std::span<const NeighEntry> entries, std::span<const uint8_t> dst,
                                uint32_t index);

}  // namespace corvane::platform::internal
