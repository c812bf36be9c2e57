// The connectivity checks: their vocabulary (Type, Status, Result, Config), the Runner that
// probes the network and turns every outcome into a Result, and the internet quorum. A
// check never fails as a function: failures are Results with a status, a category and the
// error's text. The package logs nothing and keeps no state between calls.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/time.h"
#include "base/token.h"
#include "checks/echo_train.h"
#include "checks/echo_window.h"
#include "checks/resolver.h"
#include "platform/http_client.h"
#include "platform/network_inspector.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::checks {

// What a result is about. Records and logs carry it as text (ToText): "gateway", "icmp",
// "tcp", "dns", "https".
enum class Type : uint8_t { kGateway, kICMP, kTCP, kDNS, kHTTPS };

// How a check ended; as text "failed", "ok", "unsupported". A Result that nobody filled in
// reads as failed, never as ok.
enum class Status : uint8_t { kFailed, kOK, kUnsupported };

std::string_view ToText(Type type);
std::string_view ToText(Status status);
// The text, for test messages and streams.
std::ostream& operator<<(std::ostream& out, Type type);
std::ostream& operator<<(std::ostream& out, Status status);

// Error categories travel as text too, and are held as text: the values the checks produce.
inline constexpr std::string_view kCategoryNXDomain = "nxdomain";
inline constexpr std::string_view kCategoryDNSError = "dns_error";
inline constexpr std::string_view kCategoryTimeout = "timeout";
inline constexpr std::string_view kCategoryConnectionRefused = "connection_refused";
inline constexpr std::string_view kCategoryUnreachable = "unreachable";
inline constexpr std::string_view kCategoryError = "error";
inline constexpr std::string_view kCategoryNoRoute = "no_route";
inline constexpr std::string_view kCategoryUnsupported = "unsupported";
inline constexpr std::string_view kCategoryCaptivePortal = "captive_portal_suspected";

// The detail entry of a failed HTTPS check whose server's certificate could not be
// verified: "certificate": "untrusted".
inline constexpr std::string_view kDetailCertificate = "certificate";

// One check outcome. Invariants: "ok" has no category and no error; "failed" has both;
// "unsupported" has the category "unsupported" and the message in `error`. Latency is 0
// except for "ok" results and the captive-portal failure of the detailed HTTPS check.
// Every member has an initializer, so designated initializers may leave any out.
struct Result {
  checks::Type type{};
  // An address, an address with a port, "name via resolver" or a URL; empty when no
  // gateway address is known.
  std::string target{};
  checks::Status status{};
  Duration latency{0};
  std::string error_category{};
  std::string error{};
  // Wall clock (UTC) when the check began, taken before the probe starts.
  Timestamp occurred_at{};
  // "answers" (DNS), "http_status" (HTTPS), the detailed HTTPS check's timings, and
  // "certificate" for an HTTPS check that failed on the server's certificate. A gateway or
  // ICMP check that answered and sent a train of echoes adds the train's figures
  // (AddQualityDetail, echo_window.h).
  std::map<std::string, std::string> detail{};
  // That train's echoes; empty for every other result. Not stored or sent as such: only
  // its figures in `detail` are.
  EchoWindow echoes{};

  bool operator==(const Result&) const = default;
};

struct Config {
  // Limit of each single probe: one echo, one connect, one lookup, one HTTPS fetch.
  Duration timeout{0};
  std::vector<IpAddr> ping_targets;
  // "a.b.c.d:port" or "[v6]:port", held as text and reported exactly as configured.
  std::vector<std::string> tcp_targets;
  std::string dns_hostname;
  IpAddr public_resolver;
  // An absolute https URL.
  std::string https_target;
  int https_expect_status = 0;
  // The train of echoes a gateway or ICMP check sends after its echo was answered, for the
  // line-quality figures; none when its count is zero (the zero value).
  EchoTrainOptions quality_train{};

  bool operator==(const Config&) const = default;
};

// The built-in configuration. Its names are chosen to resolve and answer from anywhere:
// dns_hostname is a widely reachable public name, and https_target a public endpoint that
// answers every request with 204 and an empty body, so anything else there means that
// something (a captive portal) stands in between.
Config DefaultConfig();

// `cfg` with its ping and TCP targets replaced from `targets`: bare IP addresses become
// ping targets, "address:port" entries TCP targets, anything else is dropped silently. Each
// list is replaced only when the entries yield at least one of its kind.
Config ApplyPublicTargets(Config cfg, std::span<const std::string> targets);

// Everything one cycle found.
struct CycleResult {
  // The default route as read at the start of the cycle; absent when it could not be read.
  std::optional<platform::RouteInfo> route;
  // Empty when the resolvers could not be read.
  std::vector<IpAddr> resolvers;
  Result gateway;
  std::vector<Result> internet;
  std::vector<Result> dns;
  Result https;
};

// The internet quorum over a list of results.
struct Verdict {
  bool reachable = false;
  int ok = 0;
  // Results with status "ok" or "failed"; "unsupported" ones count for nothing.
  int supported = 0;

  bool operator==(const Verdict&) const = default;
};

// Reachable when strictly more than half of the supported results are "ok"; a tie and an
// empty list are not reachable.
Verdict Reachable(std::span<const Result> results);

// How a Runner reaches the network beyond plain sockets. NewRunner uses the real ones;
// tests put loopback peers in their place (a resolver on another port, a test CA).
struct Facilities {
  // The stub resolver that sends every query to `server` port 53.
  std::function<std::unique_ptr<Resolver>(const IpAddr& server, Duration timeout)> resolver_for;
  // The operating system's own name resolution.
  std::function<std::unique_ptr<Resolver>()> system_resolver;
  // Each HTTPS check's client comes from here, with the check's own settings.
  platform::HttpClientFactory new_transport;
};

Facilities DefaultFacilities();

// Runs the checks of one configuration. Immutable after construction, so any number of
// tasks may run its checks at once; a new configuration means a new Runner, swapped in
// whole by its holders.
class Runner {
 public:
  Runner(Config cfg, std::shared_ptr<const platform::NetworkInspector> inspector,
         Facilities facilities);

  const Config& cfg() const { return cfg_; }

  // Every check once, one after another: route and resolvers, gateway, internet, DNS,
  // detailed HTTPS.
  CycleResult Cycle(const Token& token) const;
  // An ICMP echo to the default gateway.
  Result Gateway(const Token& token) const;
  // One echo per ping target, one connect per TCP target, then the quick HTTPS fetch.
  std::vector<Result> Internet(const Token& token) const;
  // The host name through the host's resolver, then through the public resolver.
  std::vector<Result> DNS(const Token& token) const;
  // The HTTPS fetch with phase timings and the captive-portal rule.
  Result HTTPSDetailed(const Token& token) const;

  // The single probes that the checks above are made of; module-internal.
  Result icmpCheck(const Token& token, const IpAddr& target) const;
  Result tcpCheck(const Token& token, const std::string& target) const;
  Result dnsQuery(const Token& token, std::string_view resolver_label,
                  const Resolver& resolver) const;
  Result httpsQuick(const Token& token) const;

 private:
  // An echo with the runner's timeout, mapped to "unsupported", "failed" or "ok"; then, for
  // an answered echo, the quality train.
  void pingInto(const Token& token, const IpAddr& target, Result& r) const;
  // The quality train to `target`, its figures into `r`'s detail. A train that cannot run
  // (the host refuses, the token ends) leaves `r` as it was.
  void qualityInto(const Token& token, const IpAddr& target, Result& r) const;
  // A client that opens a new connection for each request and follows no redirect.
  std::unique_ptr<platform::HttpClient> newHTTPSClient() const;
  // One GET of the HTTPS target under `timeout`; on failure fills `r` as failed and returns
  // nothing.
  std::optional<platform::HttpResponse> fetchHTTPSTarget(const Token& token, Result& r) const;

  const Config cfg_;
  const std::shared_ptr<const platform::NetworkInspector> net_;
  const Facilities facilities_;
};

// A runner with the real network facilities. A timeout of zero or less is replaced by the
// default; every other field is used as given, empty lists included.
std::shared_ptr<const Runner> NewRunner(
    Config cfg, std::shared_ptr<const platform::NetworkInspector> inspector);
// The same with other facilities; for tests.
std::shared_ptr<const Runner> NewRunner(Config cfg,
                                        std::shared_ptr<const platform::NetworkInspector> inspector,
                                        Facilities facilities);

// The error category of a failed probe, read from the error chain: the first DNS error's
// flags, then deadline and timeout (IsTimeout, base/error.h), then refused, then
// unreachable, else "error".
std::string categorize(const Error& err);

}  // namespace corvane::checks
