/*
 * Runs the gateway, ICMP and TCP checks, strings all checks together into a cycle, and judges the
 * results. Runner::Cycle calls the checks one after another, and each writes its outcome into a
 * Result instead of returning an error. Gateway and icmpCheck share pingInto, which sends one echo
 * and, once that is answered, lets qualityInto add a train of further echoes. Probe errors get
 * their text category from categorize, and Reachable turns a list of results into the quorum
 * verdict. NewRunner is where a missing timeout gets its default, before the configuration becomes
 * const.
 */
#include "checks/checks.h"

#include "base/errors.h"
#include "checks/internal/ping.h"
#include "platform/dns_error.h"
#include "platform/host_lookup.h"
#include "platform/socket.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <utility>

namespace corvane::checks {
namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(5);

}  // namespace

// With no default label, a compiler can warn about an enumerator that lacks a case; a value
// outside the enum ends at "unknown".
std::string_view ToText(Type type) {
  switch (type) {
    case Type::kGateway:
      return "gateway";
    case Type::kICMP:
      return "icmp";
    case Type::kTCP:
      return "tcp";
    case Type::kDNS:
      return "dns";
    case Type::kHTTPS:
      return "https";
  }
  return "unknown";
}

std::string_view ToText(Status status) {
  switch (status) {
    case Status::kFailed:
      return "failed";
    case Status::kOK:
      return "ok";
    case Status::kUnsupported:
      return "unsupported";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, Type type) { return out << ToText(type); }
std::ostream& operator<<(std::ostream& out, Status status) { return out << ToText(status); }

// Leaves quality_train at its zero value, so the built-in configuration sends no echo train.
Config DefaultConfig() {
  Config cfg;
  cfg.timeout = kDefaultTimeout;
  cfg.ping_targets = {IpAddr::V4(1, 1, 1, 1), IpAddr::V4(8, 8, 8, 8)};
  cfg.tcp_targets = {"1.1.1.1:443", "8.8.8.8:443"};
  cfg.dns_hostname = "www.google.com";
  cfg.public_resolver = IpAddr::V4(1, 1, 1, 1);
  cfg.https_target = "https://connectivitycheck.gstatic.com/generate_204";
  cfg.https_expect_status = 204;
  return cfg;
}

Config ApplyPublicTargets(Config cfg, std::span<const std::string> targets) {
  std::vector<IpAddr> ping;
  std::vector<std::string> tcp;
  for (const std::string& t : targets) {
    // The address test comes first, so "2001:db8::1:443" is an IPv6 address, not a port.
    if (auto addr = IpAddr::Parse(t)) {
      ping.push_back(*addr);
    } else if (AddrPort::Parse(t)) {
      // Keeps the entry's own text rather than the parsed form, because results report TCP targets
      // exactly as configured.
      tcp.push_back(t);
    }
  }
  if (!tcp.empty()) cfg.tcp_targets = std::move(tcp);
  if (!ping.empty()) cfg.ping_targets = std::move(ping);
  return cfg;
}

Verdict Reachable(std::span<const Result> results) {
  Verdict v;
  for (const Result& r : results) {
    if (r.status == Status::kOK) {
      ++v.ok;
      ++v.supported;
    } else if (r.status == Status::kFailed) {
      ++v.supported;
    }
  }
  // Doubling avoids the rounding of a division: 3 of 5 passes (6 > 5), 2 of 5 does not (4 > 5),
  // and a tie of 2 of 4 does not (4 > 4).
  v.reachable = v.supported > 0 && 2 * v.ok > v.supported;
  return v;
}

// The order of the tests decides when several match. A DNS error is settled inside its own block,
// where not-found wins over timeout, and never reaches the general tests.
std::string categorize(const Error& err) {
  if (const auto* dns = As<platform::DnsError>(err)) {
    if (dns->is_not_found) return std::string(kCategoryNXDomain);
    if (dns->is_timeout) return std::string(kCategoryTimeout);
    return std::string(kCategoryDNSError);
  }
  if (Is(err, ErrDeadlineExceeded) || IsTimeout(err)) return std::string(kCategoryTimeout);
  if (Is(err, std::errc::connection_refused)) return std::string(kCategoryConnectionRefused);
  if (Is(err, std::errc::network_unreachable) || Is(err, std::errc::host_unreachable)) {
    return std::string(kCategoryUnreachable);
  }
  return std::string(kCategoryError);
}

Facilities DefaultFacilities() {
  Facilities f;
  f.resolver_for = resolverFor;
  f.system_resolver = NewSystemResolver;
  f.new_transport = platform::DefaultHttpClientFactory();
  return f;
}

// Takes `cfg` as given: a zero or negative timeout is replaced only by NewRunner. `inspector` must
// not be null, since the checks dereference it without a test.
Runner::Runner(Config cfg, std::shared_ptr<const platform::NetworkInspector> inspector,
               Facilities facilities)
    : cfg_(std::move(cfg)), net_(std::move(inspector)), facilities_(std::move(facilities)) {
  // Once here rather than inside the first check's measure, so that the first HTTPS line
  // and the detailed one that follows it measure the same work.
  newHTTPSClient()->Prepare();
  platform::PrepareHostLookup(std::chrono::seconds(1));
}

std::shared_ptr<const Runner> NewRunner(
    Config cfg, std::shared_ptr<const platform::NetworkInspector> inspector) {
  return NewRunner(std::move(cfg), std::move(inspector), DefaultFacilities());
}

std::shared_ptr<const Runner> NewRunner(Config cfg,
                                        std::shared_ptr<const platform::NetworkInspector> inspector,
                                        Facilities facilities) {
  // Has to happen here, because the Runner holds its configuration as const.
  if (cfg.timeout <= Duration(0)) cfg.timeout = kDefaultTimeout;
  return std::make_shared<const Runner>(std::move(cfg), std::move(inspector),
                                        std::move(facilities));
}

CycleResult Runner::Cycle(const Token& token) const {
  CycleResult c;
  // A failed read leaves the field empty and the cycle goes on. Gateway reads the route again for
  // itself, so c.route and c.gateway come from two separate reads.
  if (auto route = net_->DefaultRoute(token)) c.route = std::move(*route);
  if (auto resolvers = net_->DNSResolvers(token)) c.resolvers = std::move(*resolvers);
  c.gateway = Gateway(token);
  c.internet = Internet(token);
  c.dns = DNS(token);
  c.https = HTTPSDetailed(token);
  return c;
}

// Fills in the status, latency, error and quality fields; the caller has already set type, target
// and occurred_at.
void Runner::pingInto(const Token& token, const IpAddr& target, Result& r) const {
  auto rtt = ping(token, target, cfg_.timeout);
  if (!rtt) {
    // Kept apart from failure so that Reachable leaves the result out of the quorum instead of
    // counting it against the network.
    if (Is(rtt.error(), ErrUnsupported)) {
      r.status = Status::kUnsupported;
      r.error_category = kCategoryUnsupported;
    } else {
      r.status = Status::kFailed;
      r.error_category = categorize(rtt.error());
    }
    r.error = rtt.error().Text();
    return;
  }
  r.status = Status::kOK;
  // The latency is that of this first echo alone; the train that follows changes neither it nor
  // the status.
  r.latency = *rtt;
  qualityInto(token, target, r);
}

void Runner::qualityInto(const Token& token, const IpAddr& target, Result& r) const {
  if (cfg_.quality_train.count <= 0) return;
  EchoTrainOptions options = cfg_.quality_train;
  // No echo of the train is given longer than a single probe: with a timeout of 5 s, a limit of 8
  // s becomes 5 s, while one of 1 s stays.
  options.answer_limit = std::min(options.answer_limit, cfg_.timeout);
  auto train = RunEchoTrain(token, target, options);
  // The first echo was answered, so the result remains "ok" without quality figures.
  if (!train) return;
  // The echoes go in first, because the figures for the detail are computed from them.
  r.echoes.Add(*train);
  AddQualityDetail(r.echoes.Figures(), r.detail);
}

Result Runner::Gateway(const Token& token) const {
  Result r;
  r.type = Type::kGateway;
  r.occurred_at = token.clock().WallNow();
  auto route = net_->DefaultRoute(token);
  if (!route) {
    if (Is(route.error(), ErrUnsupported)) {
      r.status = Status::kUnsupported;
      r.error_category = kCategoryUnsupported;
    } else {
      // Any other route error becomes "no_route" without passing through categorize, and the
      // target stays empty because no gateway address is known.
      r.status = Status::kFailed;
      r.error_category = kCategoryNoRoute;
    }
    r.error = route.error().Text();
    return r;
  }
  r.target = route->gateway.ToString();
  pingInto(token, route->gateway, r);
  return r;
}

Result Runner::icmpCheck(const Token& token, const IpAddr& target) const {
  Result r;
  r.type = Type::kICMP;
  r.target = target.ToString();
  r.occurred_at = token.clock().WallNow();
  pingInto(token, target, r);
  return r;
}

Result Runner::tcpCheck(const Token& token, const std::string& target) const {
  Result r;
  r.type = Type::kTCP;
  r.target = target;
  r.occurred_at = token.clock().WallNow();
  auto endpoint = AddrPort::Parse(target);
  // Text that does not parse gives a failed result without any connection attempt.
  if (!endpoint) {
    r.status = Status::kFailed;
    r.error_category = kCategoryError;
    r.error = fmt::format("connect {}: not an address with a port", target);
    return r;
  }
  MonoTime start = MonoNow();
  auto conn = platform::ConnectTCP(token, *endpoint, cfg_.timeout);
  // Read straight after the connect, so neither parsing before it nor closing after it counts. A
  // failed connect discards the value and its latency stays 0.
  Duration elapsed = MonoNow() - start;
  if (!conn) {
    r.status = Status::kFailed;
    r.error_category = categorize(conn.error());
    r.error = conn.error().Text();
    return r;
  }
  // Setting up the connection is the whole test; this check sends no data over it.
  conn->Close();
  r.status = Status::kOK;
  r.latency = elapsed;
  return r;
}

// The checks run in turn, so slow ones add up. The default targets give 2 + 2 + 1 = 5 results, of
// which Reachable needs 3 to be "ok"; if both pings are unsupported, it needs 2 of the remaining
// 3.
std::vector<Result> Runner::Internet(const Token& token) const {
  std::vector<Result> results;
  results.reserve(cfg_.ping_targets.size() + cfg_.tcp_targets.size() + 1);
  for (const IpAddr& target : cfg_.ping_targets) results.push_back(icmpCheck(token, target));
  for (const std::string& target : cfg_.tcp_targets) results.push_back(tcpCheck(token, target));
  results.push_back(httpsQuick(token));
  return results;
}

}  // namespace corvane::checks
