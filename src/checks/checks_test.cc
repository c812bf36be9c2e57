#include "checks/checks.h"

#include "base/errors.h"
#include "checks/test_support.h"
#include "platform/dns_error.h"
#include "testing/dns_responder.h"
#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace corvane::checks {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

IpAddr ip(std::string_view text) { return *IpAddr::Parse(text); }

TEST(ConfigTest, Defaults) {
  Config cfg = DefaultConfig();
  EXPECT_EQ(cfg.Timeout, seconds(5));
  EXPECT_THAT(cfg.PingTargets, ElementsAre(ip("1.1.1.1"), ip("8.8.8.8")));
  EXPECT_THAT(cfg.TCPTargets, ElementsAre("1.1.1.1:443", "8.8.8.8:443"));
  EXPECT_EQ(cfg.PublicResolver, ip("1.1.1.1"));
  EXPECT_EQ(cfg.HTTPSExpectStatus, 204);
  EXPECT_EQ(cfg.DNSHostname, "www.google.com");
  EXPECT_EQ(cfg.HTTPSTarget, "https://connectivitycheck.gstatic.com/generate_204");
  // Fresh lists every time: a caller's change does not leak into the next call.
  cfg.PingTargets.clear();
  EXPECT_EQ(DefaultConfig().PingTargets.size(), 2u);
}

TEST(ConfigTest, ApplyPublicTargets) {
  const std::vector<IpAddr> kDefaultPing = DefaultConfig().PingTargets;
  const std::vector<std::string> kDefaultTCP = DefaultConfig().TCPTargets;
  struct Case {
    std::string_view name;
    std::vector<std::string> targets;
    std::vector<IpAddr> ping;
    std::vector<std::string> tcp;
  };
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
    cfg.Timeout = seconds(7);
    cfg.HTTPSExpectStatus = 200;
    Config got = ApplyPublicTargets(cfg, c.targets);
    EXPECT_EQ(got.PingTargets, c.ping);
    EXPECT_EQ(got.TCPTargets, c.tcp);
    // Everything else is left alone.
    got.PingTargets = cfg.PingTargets;
    got.TCPTargets = cfg.TCPTargets;
    EXPECT_EQ(got, cfg);
  }
}

TEST(RunnerTest, NewRunnerRepairsOnlyAMissingTimeout) {
  struct Case {
    Duration given;
    Duration want;
  };
  for (const Case& c : {Case{Duration(0), seconds(5)}, Case{-seconds(1), seconds(5)},
                        Case{seconds(2), seconds(2)}}) {
    SCOPED_TRACE(c.given.count());
    Config cfg;
    cfg.Timeout = c.given;
    auto runner = NewRunner(cfg, std::make_shared<FakeInspector>());
    EXPECT_EQ(runner->cfg().Timeout, c.want);
    EXPECT_THAT(runner->cfg().PingTargets, IsEmpty());
    EXPECT_THAT(runner->cfg().TCPTargets, IsEmpty());
  }
}

Error dnsErr(bool not_found, bool timeout, std::optional<Error> cause = {}) {
  return Error::WithDetail("lookup x: failed", platform::DnsError{"x", not_found, timeout}, cause);
}

TEST(CategorizeTest, ReadsTheChain) {
  struct Case {
    std::string_view name;
    Error err;
    std::string_view want;
  };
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

Result withStatus(std::string_view status) {
  Result r;
  r.Status = status;
  return r;
}

TEST(ReachableTest, StrictMajorityOfSupported) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> statuses;
    Verdict want;
  };
  const std::string_view ok = kStatusOK, failed = kStatusFailed, unsup = kStatusUnsupported;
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
      {"unknown statuses count for nothing", {"", "weird", ok}, {true, 1, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Result> results;
    for (std::string_view s : c.statuses) results.push_back(withStatus(s));
    EXPECT_EQ(Reachable(results), c.want);
  }
}

// A runner whose every probe stays off the network: no targets, a URL that cannot be read,
// and resolvers that answer from a script.
Config offlineConfig() {
  Config cfg;
  cfg.Timeout = seconds(5);
  cfg.DNSHostname = "check.example";
  cfg.PublicResolver = ip("192.0.2.53");
  cfg.HTTPSTarget = "not a url";
  cfg.HTTPSExpectStatus = 204;
  return cfg;
}

TEST(GatewayTest, RouteFailures) {
  struct Case {
    std::string_view name;
    Expected<platform::RouteInfo> route;
    std::string_view status, category, target, error;
  };
  const Case kCases[] = {
      {"unsupported platform", Unexpected(Wrap(Error(ErrUnsupported), "default route")),
       kStatusUnsupported, kCategoryUnsupported, "", "default route: unsupported on this platform"},
      {"no default route", Unexpected(Error("no default route")), kStatusFailed, kCategoryNoRoute,
       "", "no default route"},
      {"IPv6 gateway", platform::RouteInfo{"eth0", ip("fe80::1%eth0")}, kStatusUnsupported,
       kCategoryUnsupported, "fe80::1%eth0",
       "unsupported on this platform: IPv6 ping not implemented"},
      {"unset gateway", platform::RouteInfo{"eth0", IpAddr()}, kStatusUnsupported,
       kCategoryUnsupported, "invalid IP",
       "unsupported on this platform: IPv6 ping not implemented"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto inspector = std::make_shared<FakeInspector>();
    inspector->route = c.route;
    auto runner = NewRunner(offlineConfig(), inspector);
    Timestamp before = Timestamp::Now();
    Result r = runner->Gateway(Token::Background());
    EXPECT_EQ(r.Type, kTypeGateway);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.ErrorCategory, c.category);
    EXPECT_EQ(r.Target, c.target);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Latency, Duration(0));
    EXPECT_THAT(r.Detail, IsEmpty());
    EXPECT_GE(r.OccurredAt, before);
  }
}

TEST(CycleTest, GathersEveryCheckInOrder) {
  auto inspector = std::make_shared<FakeInspector>();
  inspector->route = Unexpected(Error(ErrUnsupported));
  inspector->resolvers = std::vector<IpAddr>{ip("192.0.2.1"), ip("192.0.2.2")};
  ScriptedResolvers dns;
  dns.answers = {ip("192.0.2.10")};
  auto runner = NewRunner(offlineConfig(), inspector, dns.Facilities());

  CycleResult c = runner->Cycle(Token::Background());
  EXPECT_FALSE(c.Route.has_value());
  EXPECT_THAT(c.Resolvers, ElementsAre(ip("192.0.2.1"), ip("192.0.2.2")));
  EXPECT_EQ(c.Gateway.Status, kStatusUnsupported);
  // No ping or TCP targets: the internet check is the quick fetch alone.
  ASSERT_EQ(c.Internet.size(), 1u);
  EXPECT_EQ(c.Internet[0].Type, kTypeHTTPS);
  ASSERT_EQ(c.DNS.size(), 2u);
  EXPECT_EQ(c.DNS[0].Target, "check.example via 192.0.2.1");
  EXPECT_EQ(c.DNS[1].Target, "check.example via 192.0.2.53");
  EXPECT_EQ(c.HTTPS.Type, kTypeHTTPS);
  EXPECT_EQ(c.HTTPS.ErrorCategory, kCategoryError);

  inspector->route = platform::RouteInfo{"eth0", ip("2001:db8::1")};
  inspector->resolvers = Unexpected(Error("resolv.conf: permission denied"));
  c = runner->Cycle(Token::Background());
  ASSERT_TRUE(c.Route.has_value());
  EXPECT_EQ(c.Route->InterfaceName, "eth0");
  EXPECT_THAT(c.Resolvers, IsEmpty());
  EXPECT_EQ(c.DNS[0].Target, "check.example via system");
}

// A loopback port that nobody listens on.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);
  return ntohs(sin.sin_port);
}

// A loopback listener. With `fill` its accept queue is full, so the kernel drops further
// connection requests and a connect waits until its limit.
class Listener {
 public:
  explicit Listener(bool fill) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    if (fill) {
      filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(filler_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }
  }
  ~Listener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

TEST(TcpCheckTest, Outcomes) {
  Config cfg = offlineConfig();
  cfg.Timeout = milliseconds(300);
  auto runner = NewRunner(cfg, std::make_shared<FakeInspector>());
  Listener open(false), full(true);
  const std::string refused = "127.0.0.1:" + std::to_string(closedPort());

  Result r = runner->tcpCheck(Token::Background(), open.Target());
  EXPECT_EQ(r.Type, kTypeTCP);
  EXPECT_EQ(r.Target, open.Target());
  EXPECT_EQ(r.Status, kStatusOK);
  EXPECT_GT(r.Latency, Duration(0));
  EXPECT_EQ(r.Error, "");

  r = runner->tcpCheck(Token::Background(), refused);
  EXPECT_EQ(r.Status, kStatusFailed);
  EXPECT_EQ(r.ErrorCategory, kCategoryConnectionRefused);
  EXPECT_EQ(r.Latency, Duration(0));
  EXPECT_THAT(r.Error, ::testing::HasSubstr(refused));

  r = runner->tcpCheck(Token::Background(), full.Target());
  EXPECT_EQ(r.Status, kStatusFailed);
  EXPECT_EQ(r.ErrorCategory, kCategoryTimeout);
  EXPECT_EQ(r.Latency, Duration(0));

  r = runner->tcpCheck(Token::Background(), "localhost:80");
  EXPECT_EQ(r.Status, kStatusFailed);
  EXPECT_EQ(r.ErrorCategory, kCategoryError);
  EXPECT_EQ(r.Target, "localhost:80");
}

TEST(TcpCheckTest, EndsWhenTheTokenEnds) {
  Config cfg = offlineConfig();
  cfg.Timeout = seconds(60);
  auto runner = NewRunner(cfg, std::make_shared<FakeInspector>());
  Listener full(true);
  CancelSource source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    source.Cancel();
  });
  Result r = runner->tcpCheck(source.token(), full.Target());
  EXPECT_EQ(r.Status, kStatusFailed);
  EXPECT_EQ(r.ErrorCategory, kCategoryError);  // cancelled, not timed out

  CancelSource expiring(Token::Background(), milliseconds(50));
  r = runner->tcpCheck(expiring.token(), full.Target());
  EXPECT_EQ(r.ErrorCategory, kCategoryTimeout);
}

TEST(InternetTest, OneResultPerTargetThenTheQuickFetch) {
  Config cfg = offlineConfig();
  cfg.PingTargets = {ip("::1"), ip("2001:db8::2")};
  Listener open(false);
  const std::string refused = "127.0.0.1:" + std::to_string(closedPort());
  cfg.TCPTargets = {open.Target(), refused};
  auto runner = NewRunner(cfg, std::make_shared<FakeInspector>());

  std::vector<Result> results = runner->Internet(Token::Background());
  ASSERT_EQ(results.size(), 5u);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Result& r : results) seen.emplace_back(r.Type + " " + r.Target, r.Status);
  EXPECT_THAT(seen,
              ElementsAre(std::pair<std::string, std::string>{"icmp ::1", "unsupported"},
                          std::pair<std::string, std::string>{"icmp 2001:db8::2", "unsupported"},
                          std::pair<std::string, std::string>{"tcp " + open.Target(), "ok"},
                          std::pair<std::string, std::string>{"tcp " + refused, "failed"},
                          std::pair<std::string, std::string>{"https not a url", "failed"}));
  EXPECT_EQ(Reachable(results), (Verdict{false, 1, 3}));
}

TEST(CycleTest, AnEndedTokenMakesEveryProbeFailQuickly) {
  auto dns = corvane::testing::DnsResponder::Start();
  ASSERT_TRUE(dns.has_value());
  (*dns)->SetScript({corvane::testing::DnsResponder::Mode::kSilent, {}});
  Listener full(true);
  Config cfg = offlineConfig();
  cfg.Timeout = seconds(60);
  cfg.PingTargets = {ip("127.0.0.1")};
  cfg.TCPTargets = {full.Target()};
  cfg.PublicResolver = ip("127.0.0.1");
  cfg.HTTPSTarget = "https://127.0.0.1:" + std::to_string(closedPort()) + "/generate_204";
  auto inspector = std::make_shared<FakeInspector>();
  inspector->route = platform::RouteInfo{"lo", ip("127.0.0.1")};
  inspector->resolvers = std::vector<IpAddr>{ip("127.0.0.1")};
  // Every resolver goes to the silent responder, whatever server it is made for.
  Facilities f = DefaultFacilities();
  f.resolverFor = [endpoint = (*dns)->Endpoint()](const IpAddr&, Duration timeout) {
    return NewStubResolver(endpoint, timeout);
  };
  auto runner = NewRunner(cfg, inspector, f);

  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline passed" : "cancelled");
    CancelSource source(Token::Background(), deadline ? milliseconds(1) : seconds(600));
    if (deadline) {
      while (!source.token().Done()) std::this_thread::sleep_for(milliseconds(1));
    } else {
      source.Cancel();
    }
    MonoTime start = MonoNow();
    CycleResult c = runner->Cycle(source.token());
    // Each probe may wait a minute; ended tokens must not let any of them start waiting.
    EXPECT_LT(MonoNow() - start, seconds(30));
    std::vector<Result> all = {c.Gateway};
    all.insert(all.end(), c.Internet.begin(), c.Internet.end());
    all.insert(all.end(), c.DNS.begin(), c.DNS.end());
    all.push_back(c.HTTPS);
    ASSERT_EQ(all.size(), 7u);
    for (const Result& r : all) {
      SCOPED_TRACE(r.Type + " " + r.Target);
      // The echoes may find no unprivileged ICMP on this host: "unsupported" is fine.
      EXPECT_NE(r.Status, kStatusOK);
      if (r.Status == kStatusFailed) {
        // A deadline is a timeout everywhere; a cancelled lookup stays a DNS error.
        std::string_view cancelled = r.Type == kTypeDNS ? kCategoryDNSError : kCategoryError;
        EXPECT_EQ(r.ErrorCategory, deadline ? kCategoryTimeout : cancelled) << r.Error;
      }
      EXPECT_EQ(r.Latency, Duration(0));
    }
  }
  EXPECT_THAT((*dns)->Questions(), IsEmpty());
}

}  // namespace
}  // namespace corvane::checks
