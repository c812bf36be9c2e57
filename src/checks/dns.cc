/*
 * Looks up one configured host name twice, first through the host's resolver and then through the
 * public one. DNS picks and labels each resolver; dnsQuery runs the lookup under a time limit and
 * turns the answer or error into a Result. The returned list has two entries in that order,
 * whether or not the lookups succeed.
 */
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
    // An error and an empty list both lead to the fallback; the error itself is not reported.
    if (auto servers = net_->DNSResolvers(token); servers && !servers->empty()) {
      label = servers->front().ToString();
      local = facilities_.resolver_for(servers->front(), cfg_.timeout);
    } else {
      label = "system";
      local = facilities_.system_resolver();
    }
    results.push_back(dnsQuery(token, label, *local));
  }
  auto pub = facilities_.resolver_for(cfg_.public_resolver, cfg_.timeout);
  results.push_back(dnsQuery(token, cfg_.public_resolver.ToString(), *pub));
  return results;
}

Result Runner::dnsQuery(const Token& token, std::string_view resolver_label,
                        const Resolver& resolver) const {
  Result r;
  r.type = Type::kDNS;
  r.target = fmt::format("{} via {}", cfg_.dns_hostname, resolver_label);
  r.occurred_at = token.clock().WallNow();
  CancelSource limit(token, cfg_.timeout);
  // Latency comes from the monotonic clock, so a step of the wall clock cannot distort it. It is
  // stored only on success.
  MonoTime start = MonoNow();
  auto addrs = resolver.LookupHost(limit.token(), cfg_.dns_hostname);
  Duration elapsed = MonoNow() - start;
  if (!addrs) {
    r.status = Status::kFailed;
    r.error_category = categorize(addrs.error());
    r.error = addrs.error().Text();
    return r;
  }
  r.status = Status::kOK;
  r.latency = elapsed;
  r.detail["answers"] = std::to_string(addrs->size());
  return r;
}

}  // namespace corvane::checks
