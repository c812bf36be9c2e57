/*
 * Adapts the platform's host lookup to the Resolver interface: token and host go straight through,
 * and its answer or error comes back unchanged.
 */
#include "checks/resolver.h"
#include "platform/host_lookup.h"

namespace corvane::checks {
namespace {

class SystemResolver final : public Resolver {
 public:
  Expected<std::vector<IpAddr>> LookupHost(const Token& token,
                                           std::string_view host) const override {
    return platform::LookupHost(token, host);
  }
};

}  // namespace

std::unique_ptr<Resolver> NewSystemResolver() { return std::make_unique<SystemResolver>(); }

}  // namespace corvane::checks
