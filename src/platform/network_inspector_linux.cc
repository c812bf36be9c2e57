#include "platform/network_inspector.h"

namespace corvane::platform {
namespace {

// Placeholder until the netlink-based inspector lands: answers nothing.
class LinuxInspector final : public NetworkInspector {
 public:
  Expected<std::vector<IpAddr>> DNSResolvers(const Token&) const override {
    return Unexpected(ErrUnsupported);
  }
  Expected<RouteInfo> DefaultRoute(const Token&) const override {
    return Unexpected(ErrUnsupported);
  }
  Expected<std::string> GatewayMAC(const Token&, const IpAddr&) const override {
    return Unexpected(ErrUnsupported);
  }
  Expected<std::vector<InterfaceInfo>> Interfaces(const Token&) const override {
    return Unexpected(ErrUnsupported);
  }
};

}  // namespace

std::shared_ptr<const NetworkInspector> NewInspector() {
  return std::make_shared<LinuxInspector>();
}

}  // namespace corvane::platform
