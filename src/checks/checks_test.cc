/*
 * Covers the decisions the checks make and one full cycle: default and overridden targets, error
 * categories, the reachability vote, gateway results without a ping, and the make-up of a cycle.
 * Most tests walk a table of cases under SCOPED_TRACE, so a failing row names itself. The runner
 * tests hand NewRunner a FakeInspector whose route and resolvers the test sets beforehand. Where
 * time matters, a FakeClock reaches the runner through the token.
 */
#include "checks/checks.h"

#include "base/errors.h"
#include "checks/test_support.h"
#include "platform/dns_error.h"
#include "testing/error_matchers.h"
#include "testing/fake_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace corvane::checks {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Dereferences the parse result unchecked, so it takes only literals that are known to parse.
IpAddr ip(std::string_view text) { return *IpAddr::Parse(text); }

TEST(ConfigTest, Defaults) {
  Config cfg = DefaultConfig();
  EXPECT_EQ(cfg.timeout, seconds(5));
  EXPECT_THAT(cfg.ping_targets, ElementsAre(ip("1.1.1.1"), ip("8.8.8.8")));
  EXPECT_THAT(cfg.tcp_targets, ElementsAre("1.1.1.1:443", "8.8.8.8:443"));
  EXPECT_EQ(cfg.public_resolver, ip("1.1.1.1"));
  EXPECT_EQ(cfg.https_expect_status, 204);
  EXPECT_EQ(cfg.dns_hostname, "www.google.com");
  EXPECT_EQ(cfg.https_target, "https://connectivitycheck.gstatic.com/generate_204");
}

TEST(ConfigTest, ApplyPublicTargets) {
  // Read from DefaultConfig rather than spelled out, so rows that expect a fallback follow a
  // change of the defaults; the Defaults test alone pins the values.
  const std::vector<IpAddr> kDefaultPing = DefaultConfig().ping_targets;
  const std::vector<std::string> kDefaultTCP = DefaultConfig().tcp_targets;
  struct Case {
    std::string_view name;
    std::vector<std::string> targets;
    std::vector<IpAddr> ping;
    std::vector<std::string> tcp;
  };
  // Bare addresses become ping targets and entries with a port become TCP targets; a kind with no
  // readable entry keeps what the config had. The unreadable row holds host names, stray spaces, a
  // port one above 65535, a leading zero and an empty string. Without brackets, 2001:db8::1:443 is
  // a single address whose last group is 443.
  const Case kCases[] = {
      {"both kinds", {"9.9.9.9", "9.9.9.9:53"}, {ip("9.9.9.9")}, {"9.9.9.9:53"}},
      {"addresses only keep the TCP targets", {"9.9.9.9"}, {ip("9.9.9.9")}, kDefaultTCP},
      {"ports only keep the ping targets", {"9.9.9.9:53"}, kDefaultPing, {"9.9.9.9:53"}},
      {"nothing readable",
       {"dns.google", "dns.google:53", " 9.9.9.9", "9.9.9.9 ", "9.9.9.9:65536", "09.9.9.9", ""},
       kDefaultPing,
       kDefaultTCP},
      {"empty list", {}, kDefaultPing, kDefaultTCP},
      {"IPv6 forms",
       {"[2001:db8::1]:443", "2001:db8::1"},
       {ip("2001:db8::1")},
       {"[2001:db8::1]:443"}},
      {"unbracketed IPv6 with a port-like group is an address",
       {"2001:db8::1:443"},
       {ip("2001:db8::1:443")},
       kDefaultTCP},
      {"zone kept", {"fe80::1%eth0"}, {ip("fe80::1%eth0")}, kDefaultTCP},
      {"port 0", {"1.2.3.4:0"}, kDefaultPing, {"1.2.3.4:0"}},
      {"order and duplicates kept",
       {"9.9.9.9", "1.2.3.4:1", "8.8.4.4", "9.9.9.9", "1.2.3.4:1"},
       {ip("9.9.9.9"), ip("8.8.4.4"), ip("9.9.9.9")},
       {"1.2.3.4:1", "1.2.3.4:1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    // Values that differ from the defaults, 7 s against 5 s and 200 against 204, so a result
    // rebuilt from DefaultConfig instead of from cfg fails the comparison at the end of the loop.
    cfg.timeout = seconds(7);
    cfg.https_expect_status = 200;
    Config got = ApplyPublicTargets(cfg, c.targets);
    EXPECT_EQ(got.ping_targets, c.ping);
    EXPECT_EQ(got.tcp_targets, c.tcp);
    // Everything else is left alone.
    got.ping_targets = cfg.ping_targets;
    got.tcp_targets = cfg.tcp_targets;
    EXPECT_EQ(got, cfg);
  }
}

// Zero and negative timeouts both count as missing and become 5 s, while 2 s passes through. Empty
// target lists are a valid choice and must not be filled in; the cycle test relies on running
// without ping and TCP targets.
TEST(RunnerTest, NewRunnerRepairsOnlyAMissingTimeout) {
  struct Case {
    Duration given;
    Duration want;
  };
  for (const Case& c : {Case{Duration(0), seconds(5)}, Case{-seconds(1), seconds(5)},
                        Case{seconds(2), seconds(2)}}) {
    SCOPED_TRACE(c.given.count());
    // A plain Config instead of DefaultConfig(), so the target lists start empty and a default
    // slipped in by NewRunner would show.
    Config cfg;
    cfg.timeout = c.given;
    auto runner = NewRunner(cfg, std::make_shared<FakeInspector>());
    EXPECT_EQ(runner->cfg().timeout, c.want);
    EXPECT_THAT(runner->cfg().ping_targets, IsEmpty());
    EXPECT_THAT(runner->cfg().tcp_targets, IsEmpty());
  }
}

// The DnsError is the detail of the returned error and the optional cause sits below it in the
// chain, so a row can test whether categorize looks past the DNS error.
Error dnsErr(bool not_found, bool timeout, std::optional<Error> cause = {}) {
  return Error::WithDetail("lookup x: failed", platform::DnsError{"x", not_found, timeout}, cause);
}

TEST(CategorizeTest, ReadsTheChain) {
  struct Case {
    std::string_view name;
    Error err;
    std::string_view want;
  };
  // The rows fix the precedence. A DnsError at any depth decides first, not found before timed
  // out, and one with neither flag stays dns_error whether a deadline lies below it or a timeout
  // mark above it. Without a DnsError, timeouts and known errno values decide. A mark of false
  // wrapped around a mark of true yields the plain error category, because the outermost answer
  // wins.
  const Case kCases[] = {
      {"dns not found wins over timed out", dnsErr(true, true), kCategoryNXDomain},
      {"dns timed out", dnsErr(false, true), kCategoryTimeout},
      {"dns without flags ignores a deadline below it",
       dnsErr(false, false, Error(ErrDeadlineExceeded)), kCategoryDNSError},
      {"dns error deep in the chain", Wrap(Wrap(dnsErr(true, false), "fetch"), "check"),
       kCategoryNXDomain},
      {"dns error outranks a timeout mark above it",
       Error::WithCause("x", dnsErr(false, false)).MarkTimeout(true), kCategoryDNSError},
      {"deadline", Wrap(Error(ErrDeadlineExceeded), "connect 1.2.3.4:443"), kCategoryTimeout},
      {"reports itself as a timeout", Error("i/o timeout").MarkTimeout(true), kCategoryTimeout},
      {"system ETIMEDOUT", Error::FromErrno(ETIMEDOUT, "connect"), kCategoryTimeout},
      {"outermost timeout answer counts",
       Wrap(Error("i/o timeout").MarkTimeout(true), "x").MarkTimeout(false), kCategoryError},
      {"refused", Wrap(Error::FromErrno(ECONNREFUSED, "connect 127.0.0.1:1"), "tcp"),
       kCategoryConnectionRefused},
      {"network unreachable", Error::FromErrno(ENETUNREACH, "connect"), kCategoryUnreachable},
      {"no route to host", Error::FromErrno(EHOSTUNREACH, "connect"), kCategoryUnreachable},
      {"cancelled", Wrap(Error(ErrCancelled), "connect"), kCategoryError},
      {"nothing known", Error("x509: certificate signed by unknown authority"), kCategoryError},
      {"text is never read", Error("connection refused: timeout: no such host"), kCategoryError},
  };
  // Collects what categorize really returned, so dropping the only row that reaches some category
  // fails the final comparison. That comparison spells the texts out, so it also catches a changed
  // constant, which the rows alone would not.
  std::set<std::string> seen;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(categorize(c.err), c.want);
    seen.insert(categorize(c.err));
  }
  // The table reaches every category that categorize can give, and nothing else.
  EXPECT_EQ(seen, (std::set<std::string>{"nxdomain", "dns_error", "timeout", "connection_refused",
                                         "unreachable", "error"}));
}

// The vote is tested on status alone; the other fields keep their defaults.
Result withStatus(Status status) {
  Result r;
  r.status = status;
  return r;
}

// Records and logs carry these texts; the service reads them.
TEST(VocabularyTest, TextsOfTypesAndStatuses) {
  EXPECT_EQ(ToText(Type::kGateway), "gateway");
  EXPECT_EQ(ToText(Type::kICMP), "icmp");
  EXPECT_EQ(ToText(Type::kTCP), "tcp");
  EXPECT_EQ(ToText(Type::kDNS), "dns");
  EXPECT_EQ(ToText(Type::kHTTPS), "https");
  EXPECT_EQ(ToText(Status::kOK), "ok");
  EXPECT_EQ(ToText(Status::kFailed), "failed");
  EXPECT_EQ(ToText(Status::kUnsupported), "unsupported");
  // A Result whose status was not set reads as failed, so a forgotten assignment cannot pass for
  // success.
  EXPECT_EQ(Result{}.status, Status::kFailed);
}

// Unsupported results drop out of both counts, and more than half of the rest must be OK. Three of
// five passes and two of four does not. One OK beside three unsupported results is 1 of 1 and
// passes, while nothing supported gives 0 of 0 and a negative verdict.
TEST(ReachableTest, StrictMajorityOfSupported) {
  struct Case {
    std::string_view name;
    std::vector<Status> statuses;
    // In the rows: the verdict, the number of OK results, then the number of supported ones.
    Verdict want;
  };
  const Status ok = Status::kOK, failed = Status::kFailed, unsup = Status::kUnsupported;
  const Case kCases[] = {
      {"no echo, connects ok, fetch ok", {unsup, unsup, ok, ok, ok}, {true, 3, 3}},
      {"no echo, one connect, fetch failed", {unsup, unsup, ok, failed, failed}, {false, 1, 3}},
      {"echoes ok, connects failed, fetch ok", {ok, ok, failed, failed, ok}, {true, 3, 5}},
      {"half of each", {ok, failed, ok, failed, failed}, {false, 2, 5}},
      {"no echo, connects failed, fetch ok", {unsup, unsup, failed, failed, ok}, {false, 1, 3}},
      {"empty", {}, {false, 0, 0}},
      {"only unsupported", {unsup, unsup}, {false, 0, 0}},
      {"tie", {ok, ok, failed, failed}, {false, 2, 4}},
      {"one ok among unsupported", {unsup, ok, unsup, unsup}, {true, 1, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Result> results;
    for (Status s : c.statuses) results.push_back(withStatus(s));
    EXPECT_EQ(Reachable(results), c.want);
  }
}

TEST(GatewayTest, RouteFailures) {
  struct Case {
    std::string_view name;
    Expected<platform::RouteInfo> route;
    Status status;
    std::string_view category, target, error;
  };
  // ErrUnsupported in the chain makes the result unsupported, while another route error makes it
  // failed with the no-route category. The target stays empty until a gateway is known. An unset
  // address is not IPv4 either, so it ends like the IPv6 row, with its own text as the target.
  const Case kCases[] = {
      {"unsupported platform", Unexpected(Wrap(Error(ErrUnsupported), "default route")),
       Status::kUnsupported, kCategoryUnsupported, "",
       "default route: unsupported on this platform"},
      {"no default route", Unexpected(Error("no default route")), Status::kFailed, kCategoryNoRoute,
       "", "no default route"},
      {"IPv6 gateway", platform::RouteInfo{"eth0", ip("fe80::1%eth0")}, Status::kUnsupported,
       kCategoryUnsupported, "fe80::1%eth0",
       "unsupported on this platform: IPv6 ping not implemented"},
      {"unset gateway", platform::RouteInfo{"eth0", IpAddr()}, Status::kUnsupported,
       kCategoryUnsupported, "invalid IP",
       "unsupported on this platform: IPv6 ping not implemented"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto inspector = std::make_shared<FakeInspector>();
    inspector->SetDefaultRoute(c.route);
    auto runner = NewRunner(OfflineConfig(), inspector);
    testing::FakeClock clock;
    // The runner stamps results from the token's clock, so a fake one lets occurred_at be compared
    // exactly.
    CancelSource root(clock);
    Result r = runner->Gateway(root.token());
    EXPECT_EQ(r.type, Type::kGateway);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error_category, c.category);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.error, c.error);
    // Nothing was measured in these rows, so latency and detail must keep their initial values.
    EXPECT_EQ(r.latency, Duration(0));
    EXPECT_THAT(r.detail, IsEmpty());
    EXPECT_EQ(r.occurred_at, clock.WallNow());
  }
}

TEST(CycleTest, GathersEveryCheckInOrder) {
  auto inspector = std::make_shared<FakeInspector>();
  // A failed route lookup must not end the cycle: c.route stays unset, and the DNS and HTTPS
  // results are still expected below.
  inspector->SetDefaultRoute(Unexpected(Error(ErrUnsupported)));
  // Two host resolvers, of which the cycle lists both but queries only the first; the second DNS
  // result belongs to the public resolver, 192.0.2.53.
  inspector->SetDNSResolvers(std::vector<IpAddr>{ip("192.0.2.1"), ip("192.0.2.2")});
  ScriptedResolvers dns;
  dns.answers = {ip("192.0.2.10")};
  auto runner = NewRunner(OfflineConfig(), inspector, dns.Facilities());

  // Every result is stamped with the wall time of the token's clock.
  testing::FakeClock clock;
  CancelSource root(clock);
  CycleResult c = runner->Cycle(root.token());
  // Pointers, because an initializer list of vectors would copy both.
  for (const std::vector<Result>* results : {&c.internet, &c.dns}) {
    for (const Result& r : *results) EXPECT_EQ(r.occurred_at, clock.WallNow()) << r.target;
  }
  EXPECT_EQ(c.gateway.occurred_at, clock.WallNow());
  EXPECT_EQ(c.https.occurred_at, clock.WallNow());
  EXPECT_FALSE(c.route.has_value());
  EXPECT_THAT(c.resolvers, ElementsAre(ip("192.0.2.1"), ip("192.0.2.2")));
  EXPECT_EQ(c.gateway.status, Status::kUnsupported);
  // No ping or TCP targets: the internet check is the quick fetch alone.
  ASSERT_EQ(c.internet.size(), 1u);
  EXPECT_EQ(c.internet[0].type, Type::kHTTPS);
  // ASSERT rather than EXPECT, since the lines below index into the vector.
  ASSERT_EQ(c.dns.size(), 2u);
  EXPECT_EQ(c.dns[0].target, "check.example via 192.0.2.1");
  EXPECT_EQ(c.dns[1].target, "check.example via 192.0.2.53");
  EXPECT_EQ(c.https.type, Type::kHTTPS);
  EXPECT_EQ(c.https.error_category, kCategoryError);

  // The second cycle turns both answers round: the route is now known and the resolver list fails.
  // The same runner must notice, so neither answer may be cached between cycles. With no resolver
  // list, the first DNS query falls back to the system's own resolution.
  inspector->SetDefaultRoute(platform::RouteInfo{"eth0", ip("2001:db8::1")});
  inspector->SetDNSResolvers(Unexpected(Error("resolv.conf: permission denied")));
  c = runner->Cycle(Token::Background());
  ASSERT_TRUE(c.route.has_value());
  EXPECT_EQ(c.route->interface_name, "eth0");
  EXPECT_THAT(c.resolvers, IsEmpty());
  EXPECT_EQ(c.dns[0].target, "check.example via system");
}

}  // namespace
}  // namespace corvane::checks
