// The host's network as the agent sees it: DNS resolvers, the default route, neighbour
// (MAC) lookup and the interface list. Every other module asks these questions only
// through NetworkInspector; an inspector that cannot answer one on its host returns
// ErrUnsupported (or an error wrapping it), which callers treat as a normal outcome.
#pragma once

#include "base/error.h"
#include "base/errors.h"
#include "base/ip.h"
#include "base/token.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::platform {

struct RouteInfo {
  // Equal, byte for byte, to the name of that interface in Interfaces().
  std::string interface_name{};
  IpAddr gateway{};

  bool operator==(const RouteInfo&) const = default;
};

struct InterfaceInfo {
  std::string name{};
  // Lower-case hex pairs joined by ":" (3c:7c:3f:1a:0b:9e); empty when the link has none.
  std::string hardware_addr{};
  int64_t mtu = 0;
  // In the host's order; IPv4-mapped addresses are reported as IPv4, and a mask that is
  // not a contiguous run of ones gives length 0.
  std::vector<IpPrefix> addrs{};
  bool up = false;
  bool loopback = false;
  // Free text on the link type; nothing reads it.
  std::string transport_hint{};

  bool operator==(const InterfaceInfo&) const = default;
};

// What the neighbour table says of one address on the local link.
enum class NeighbourState {
  kUnknown,      // no entry
  kReachable,    // confirmed recently by the neighbour itself, or a static entry
  kUnconfirmed,  // known, but not confirmed lately (stale, or being checked again)
  kFailed,       // the host asked and nothing answered
};

// Stateless and safe to call from several tasks at once; every call asks the host afresh.
class NetworkInspector {
 public:
  virtual ~NetworkInspector() = default;

  // The host's DNS servers in its order of preference; an empty list means none is known.
  [[nodiscard]] virtual Expected<std::vector<IpAddr>> DNSResolvers(const Token& token) const = 0;
  // The interface and next hop of the default route.
  [[nodiscard]] virtual Expected<RouteInfo> DefaultRoute(const Token& token) const = 0;
  // The link-layer address of a neighbour; empty text with no error when none is known.
  [[nodiscard]] virtual Expected<std::string> GatewayMAC(const Token& token,
                                                         const IpAddr& gateway) const = 0;
  // The neighbour table's state of `addr`. An inspector that cannot read it says
  // ErrUnsupported, as this default does.
  [[nodiscard]] virtual Expected<NeighbourState> Neighbour(const Token& /*token*/,
                                                           const IpAddr& /*addr*/) const {
    return Unexpected(Error(ErrUnsupported));
  }
  // Every interface, loopback and down ones included.
  [[nodiscard]] virtual Expected<std::vector<InterfaceInfo>> Interfaces(
      const Token& token) const = 0;
};

// The inspector of the host the agent runs on.
std::shared_ptr<const NetworkInspector> NewInspector();

}  // namespace corvane::platform
