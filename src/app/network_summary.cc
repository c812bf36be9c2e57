/*
 * Asks the network inspector for the default route, the resolvers and the interfaces, and turns
 * the answers into start-up log lines or the heartbeat's summary. Each query stands alone: one
 * that fails leaves its own fields unset and the rest go on, except that the interface lookup
 * needs the route's interface name.
 */
#include "app/network_summary.h"

#include <string>
#include <vector>

namespace corvane::app {
namespace {

std::vector<std::string> texts(const std::vector<IpAddr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const IpAddr& a : addrs) out.push_back(a.ToString());
  return out;
}

}  // namespace

void logNetworkSnapshot(const Token& token, const Logger& log,
                        const platform::NetworkInspector& inspector) {
  if (auto route = inspector.DefaultRoute(token); !route) {
    log.Warn().Err(route.error()).Msg("default route unavailable");
  } else {
    log.Info()
        .Str("interface", route->interface_name)
        .Str("gateway", route->gateway.ToString())
        .Msg("default route");
  }
  auto resolvers = inspector.DNSResolvers(token);
  // A list that cannot be read gives no line, while an empty one is logged as empty.
  if (!resolvers) return;
  log.Info().Strs("resolvers", texts(*resolvers)).Msg("dns resolvers");
}

protocol::NetworkSummary networkSummary(const Token& token,
                                        const platform::NetworkInspector& inspector,
                                        GatewayIdentity& gateway) {
  protocol::NetworkSummary n;
  if (auto route = inspector.DefaultRoute(token)) {
    n.interface_name = route->interface_name;
    n.gateway = route->gateway.ToString();
    gateway.maybeIdentify(route->gateway);
  }
  // Asked even without a route, so what was identified earlier is still reported.
  GatewayIdentity::Found found = gateway.found();
  n.gateway_mac = std::move(found.mac);
  n.gateway_vendor = std::move(found.vendor);
  n.gateway_model = std::move(found.model);
  if (auto resolvers = inspector.DNSResolvers(token)) n.dns_resolvers = texts(*resolvers);
  // The name comes only from the default route; without it there is no interface to match.
  if (n.interface_name.empty()) return n;
  if (auto interfaces = inspector.Interfaces(token)) {
    for (const platform::InterfaceInfo& i : *interfaces) {
      if (i.name != n.interface_name) continue;
      n.hardware_addr = i.hardware_addr;
      for (const IpPrefix& p : i.addrs) {
        // The list is created at the first address, so an interface without addresses leaves the
        // field absent rather than empty.
        if (!n.addresses) n.addresses.emplace();
        n.addresses->push_back(p.ToString());
      }
    }
  }
  return n;
}

}  // namespace corvane::app
