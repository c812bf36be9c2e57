#include "checks/checks.h"
#include "checks/resolver.h"

#include <fmt/format.h>

namespace corvane::checks {
namespace {

constexpr uint16_t kDnsPort = 53;

}  // namespace

std::string serverEndpoint(const IpAddr& server) { return AddrPort{server, kDnsPort}.ToString(); }

std::unique_ptr<Resolver> resolverFor(const IpAddr& server, Duration timeout) {
  return NewStubResolver(AddrPort{server, kDnsPort}, timeout);
}

std::vector<Result> Runner::DNS(const Token& token) const {
  std::vector<Result> results;
  results.reserve(2);
  {
    // The host's first resolver, asked directly; without one, the host's own resolution.
    std::unique_ptr<Resolver> local;
    std::string label;
    if (auto servers = net_->DNSResolvers(token); servers && !servers->empty()) {
      label = servers->front().ToString();
      local = facilities_.resolverFor(servers->front(), cfg_.Timeout);
    } else {
      label = "system";
      local = facilities_.systemResolver();
    }
    results.push_back(dnsQuery(token, label, *local));
  }
  auto pub = facilities_.resolverFor(cfg_.PublicResolver, cfg_.Timeout);
  results.push_back(dnsQuery(token, cfg_.PublicResolver.ToString(), *pub));
  return results;
}

Result Runner::dnsQuery(const Token& token, std::string_view resolver_label,
                        const Resolver& resolver) const {
  Result r;
  r.Type = kTypeDNS;
  r.Target = fmt::format("{} via {}", cfg_.DNSHostname, resolver_label);
  r.OccurredAt = Timestamp::Now();
  CancelSource limit(token, cfg_.Timeout);
  MonoTime start = MonoNow();
  auto addrs = resolver.LookupHost(limit.token(), cfg_.DNSHostname);
  Duration elapsed = MonoNow() - start;
  if (!addrs) {
    r.Status = kStatusFailed;
    r.ErrorCategory = categorize(addrs.error());
    r.Error = addrs.error().Text();
    return r;
  }
  r.Status = kStatusOK;
  r.Latency = elapsed;
  r.Detail["answers"] = std::to_string(addrs->size());
  return r;
}

}  // namespace corvane::checks
