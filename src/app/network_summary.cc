// What the host's network looks like, for the heartbeat and the start-up log, and who
// made the gateway. Every host fact comes from the inspector; whatever it cannot supply is
// left out.
#include "app/internal/agent.h"

#include "base/errors.h"
#include "gatewayinfo/oui.h"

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
  if (!resolvers) return;
  log.Info().Strs("resolvers", texts(*resolvers)).Msg("dns resolvers");
}

protocol::NetworkSummary agentState::networkSummary(const Token& token) {
  protocol::NetworkSummary n;
  if (auto route = inspector->DefaultRoute(token)) {
    n.interface_name = route->interface_name;
    n.gateway = route->gateway.ToString();
    maybeProbeGateway(route->gateway);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    n.gateway_mac = gw_mac;
    n.gateway_vendor = gw_vendor;
    n.gateway_model = gw_model;
  }
  if (auto resolvers = inspector->DNSResolvers(token)) n.dns_resolvers = texts(*resolvers);
  if (n.interface_name.empty()) return n;
  if (auto interfaces = inspector->Interfaces(token)) {
    for (const platform::InterfaceInfo& i : *interfaces) {
      if (i.name != n.interface_name) continue;
      n.hardware_addr = i.hardware_addr;
      for (const IpPrefix& p : i.addrs) {
        if (!n.addresses) n.addresses.emplace();
        n.addresses->push_back(p.ToString());
      }
    }
  }
  return n;
}

void agentState::maybeProbeGateway(const IpAddr& gateway) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (gw_probing || gw_probed == gateway) return;
    gw_probing = true;
  }
  // Its limit derives from the agent's token, not the heartbeat's, which ends long before a
  // UPnP search does.
  probes.Spawn(*run_token, [self = this, gateway](const Token& run) {
    std::string mac, vendor, model;
    bool finished = false;
    {
      CancelSource limit(run, kGatewayProbeLimit);
      const Token& t = limit.token();
      if (auto found = self->inspector->GatewayMAC(t, gateway); !found) {
        if (!Is(found.error(), ErrUnsupported)) {
          self->log.Debug().Err(found.error()).Msg("gateway mac lookup");
        }
      } else if (!found->empty()) {
        mac = *found;
        vendor = std::string(gatewayinfo::VendorFromMAC(mac));
      }
      const auto& identify = self->opts.seams.identify_gateway;
      auto device = identify ? identify(t, gateway) : gatewayinfo::Identify(t, gateway);
      if (!device) {
        self->log.Debug().Err(device.error()).Msg("gateway upnp identify");
      } else {
        model = device->Model();
        if (vendor.empty()) vendor = device->manufacturer;
      }
      // An identification cut short (the agent stopping, the limit) is not taken as the
      // gateway's answer: a later heartbeat tries again.
      finished = !t.Done();
    }
    {
      std::lock_guard<std::mutex> lock(self->mu);
      self->gw_probing = false;
      if (!finished) return;
      self->gw_probed = gateway;
      self->gw_mac = mac;
      self->gw_vendor = vendor;
      self->gw_model = model;
    }
    if (!mac.empty() || !model.empty()) {
      self->log.Info().Str("vendor", vendor).Str("model", model).Msg("gateway identified");
    }
  });
}

}  // namespace corvane::app
