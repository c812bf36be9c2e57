/*
 * Tests the stub resolver against a scripted DNS responder on loopback, then the system resolver,
 * then the runner's DNS check on top of the stub. A test sets the responder's script, performs a
 * lookup and compares the addresses or the flags and category of the error; several also read the
 * questions the responder recorded, to see what was really sent. The script must be set before the
 * lookup it is meant for.
 */
#include "checks/resolver.h"

#include "base/errors.h"
#include "checks/checks.h"
#include "checks/test_support.h"
#include "platform/dns_error.h"
#include "testing/dns_responder.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace corvane::checks {
namespace {

using corvane::testing::DnsResponder;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// For literals only: a text that does not parse would be dereferenced without a check.
IpAddr ip(std::string_view text) { return *IpAddr::Parse(text); }

class StubResolverTest : public ::testing::Test {
 protected:
  // Each test starts a responder of its own, so its list of questions begins empty. A failed start
  // is fatal and keeps the test body from running without a server.
  void SetUp() override {
    auto server = DnsResponder::Start();
    ASSERT_THAT(server, Succeeds());
    server_ = std::move(*server);
  }

  // Gives null both for a lookup that succeeded and for an error without a DnsError, so one null
  // check in the caller covers both. Keep `got` alive while the pointer is in use.
  const platform::DnsError* lookupFailure(const Expected<std::vector<IpAddr>>& got) {
    if (got.has_value()) return nullptr;
    return As<platform::DnsError>(got.error());
  }

  std::unique_ptr<DnsResponder> server_;
};

TEST_F(StubResolverTest, CountsIPv4AndIPv6AnswersFromTheOneServer) {
  server_->SetScript({DnsResponder::Mode::kAnswer,
                      {ip("192.0.2.1"), ip("192.0.2.2"), ip("2001:db8::1"), ip("2001:db8::2")}});
  auto resolver = NewStubResolver(server_->Endpoint(), seconds(5));
  auto got = resolver->LookupHost(Token::Background(), "www.example.com");
  ASSERT_THAT(got, Succeeds());
  // The order is left open, because the addresses come from two separate questions, one for each
  // family.
  EXPECT_THAT(*got, UnorderedElementsAre(ip("192.0.2.1"), ip("192.0.2.2"), ip("2001:db8::1"),
                                         ip("2001:db8::2")));
  // Exactly the name asked, for both families: no search domain, no other server.
  std::vector<std::string> asked;
  for (const auto& q : server_->Questions()) asked.push_back(q.name + "/" + std::to_string(q.type));
  // Type 1 is A and type 28 is AAAA.
  EXPECT_THAT(asked, UnorderedElementsAre("www.example.com/1", "www.example.com/28"));
}

TEST_F(StubResolverTest, HostConfigurationDoesNotCreepIn) {
  // Were the host's resolver options honoured, these would send "missing.example" through
  // a search domain first, and a name that is not found would be tried there as well.
  corvane::testing::ScopedEnv domain("LOCALDOMAIN", "search.test");
  // "missing.example" has one dot, fewer than the five asked for here, which is what would put the
  // search domain first. The attempts setting would show up as repeated questions.
  corvane::testing::ScopedEnv options("RES_OPTIONS", "ndots:5 attempts:5");
  server_->SetScript({DnsResponder::Mode::kNxDomain, {}});
  auto got = NewStubResolver(server_->Endpoint(), seconds(5))
                 ->LookupHost(Token::Background(), "missing.example");
  ASSERT_FALSE(got.has_value());
  for (const auto& q : server_->Questions()) EXPECT_EQ(q.name, "missing.example");
  EXPECT_EQ(server_->Questions().size(), 2u);  // one A and one AAAA question, no retries
}

TEST_F(StubResolverTest, TruncatedAnswerIsFetchedOverTcpFromTheSameEndpoint) {
  // The UDP answer arrives marked as truncated, so the address can only be had by asking again
  // over TCP.
  server_->SetScript({DnsResponder::Mode::kTruncateUdp, {ip("192.0.2.7")}});
  auto resolver = NewStubResolver(server_->Endpoint(), seconds(5));
  auto got = resolver->LookupHost(Token::Background(), "big.example");
  ASSERT_THAT(got, Succeeds());
  EXPECT_THAT(*got, ElementsAre(ip("192.0.2.7")));
  bool tcp = false;
  // The list holds the UDP questions as well; a single one over TCP is enough to show the change
  // of transport.
  for (const auto& q : server_->Questions()) tcp = tcp || q.tcp;
  EXPECT_TRUE(tcp);
}

TEST_F(StubResolverTest, FailuresCarryTheirFlags) {
  struct Case {
    std::string_view name;
    DnsResponder::Mode mode;
    bool not_found, timeout;
    std::string_view category;
    std::string_view reason;
  };
  // Only a name that does not exist sets the not-found flag, and only silence sets the timeout
  // flag. A server's refusal or failure, or a name that exists without addresses, sets neither and
  // falls into the general DNS category.
  const Case kCases[] = {
      {"nxdomain", DnsResponder::Mode::kNxDomain, true, false, kCategoryNXDomain, "no such host"},
      {"servfail", DnsResponder::Mode::kServFail, false, false, kCategoryDNSError,
       "server failure"},
      {"refused", DnsResponder::Mode::kRefused, false, false, kCategoryDNSError, "query refused"},
      {"no answer at all", DnsResponder::Mode::kSilent, false, true, kCategoryTimeout, ""},
      {"name without addresses", DnsResponder::Mode::kAnswer, false, false, kCategoryDNSError,
       "no address records"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One responder serves all the cases, so its script is replaced before each lookup.
    server_->SetScript({c.mode, {}});
    // A short limit only where nothing answers: on a loaded machine an answer may take
    // longer than that, and would then be reported as a timeout.
    const Duration limit = c.mode == DnsResponder::Mode::kSilent ? milliseconds(300) : seconds(10);
    auto resolver = NewStubResolver(server_->Endpoint(), limit);
    auto got = resolver->LookupHost(Token::Background(), "missing.example");
    const platform::DnsError* dns = lookupFailure(got);
    // Fatal, since the lines below read through the pointer.
    ASSERT_NE(dns, nullptr);
    EXPECT_EQ(dns->name, "missing.example");
    EXPECT_EQ(dns->is_not_found, c.not_found);
    EXPECT_EQ(dns->is_timeout, c.timeout);
    EXPECT_EQ(categorize(got.error()), c.category);
    // The message names both the host looked up and the server asked, so a failure can be traced
    // to one of several resolvers.
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith("lookup missing.example on " +
                                                          server_->Endpoint().ToString()));
    EXPECT_THAT(got.error().Text(), ::testing::EndsWith(c.reason));
  }
}

TEST_F(StubResolverTest, EndsWhenTheTokenEnds) {
  server_->SetScript({DnsResponder::Mode::kSilent, {}});
  auto resolver = NewStubResolver(server_->Endpoint(), seconds(60));
  CancelSource source;
  // The lookup blocks this thread, so the cancel comes from another one, 50 ms in, long before the
  // resolver's 60 seconds are over.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    source.Cancel();
  });
  auto got = resolver->LookupHost(source.token(), "slow.example");
  EXPECT_THAT(got, FailsWith(ErrCancelled));
  // A cancel says nothing about the server's speed, so it stays a DNS error; the deadline below
  // counts as a timeout.
  EXPECT_EQ(categorize(got.error()), kCategoryDNSError);

  CancelSource expiring(Token::Background(), milliseconds(50));
  got = resolver->LookupHost(expiring.token(), "slow.example");
  EXPECT_THAT(got, FailsWith(ErrDeadlineExceeded));
  EXPECT_EQ(categorize(got.error()), kCategoryTimeout);
}

// A server whose answer over TCP never finishes holds a lookup no longer than its limit,
// whether the caller's deadline or the resolver's own comes first.
TEST_F(StubResolverTest, AnAnswerTrickledWithoutEndEndsAtTheLimit) {
  // Data keeps coming over TCP, so a limit that started afresh with every read would never run
  // out; the limit has to cover the lookup as a whole.
  server_->SetScript({DnsResponder::Mode::kTrickleTcp, {ip("192.0.2.1")}});
  struct Case {
    std::string_view name;
    Duration caller, resolver;
  };
  // The two limits swap places: 300 ms against 60 seconds, then the reverse. The shorter must end
  // the lookup in both cases.
  for (const Case& c : {Case{"caller's deadline", milliseconds(300), seconds(60)},
                        Case{"resolver's limit", seconds(60), milliseconds(300)}}) {
    SCOPED_TRACE(c.name);
    // Questions from the earlier case are still in the list. Remembering its length lets the loop
    // below look only at those this case added, so the first case's TCP question cannot pass for
    // the second's.
    const size_t asked_before = server_->Questions().size();
    CancelSource caller(Token::Background(), c.caller);
    auto got = NewStubResolver(server_->Endpoint(), c.resolver)
                   ->LookupHost(caller.token(), "trickle.example");
    // The resolver's own limit may end it as its last try running out instead.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(categorize(got.error()), kCategoryTimeout) << got.error().Text();
    // It did go over to TCP, where the trickle is.
    bool over_tcp = false;
    auto asked = server_->Questions();
    for (size_t i = asked_before; i < asked.size(); ++i) over_tcp = over_tcp || asked[i].tcp;
    EXPECT_TRUE(over_tcp);
  }
}

TEST(StubResolverIPv6Test, ReachesAnIPv6ServerWithItsZone) {
  auto server = DnsResponder::Start(ip("::1"));
  ASSERT_THAT(server, Succeeds());
  (*server)->SetScript({DnsResponder::Mode::kAnswer, {ip("2001:db8::9")}});
  // The zone by number: the loopback interface is the first on Linux and Windows alike.
  AddrPort zoned{ip("::1%1"), (*server)->Endpoint().port};
  auto got = NewStubResolver(zoned, seconds(5))->LookupHost(Token::Background(), "v6.example");
  ASSERT_THAT(got, Succeeds());
  EXPECT_THAT(*got, ElementsAre(ip("2001:db8::9")));

  // The address parses although no interface has that name, so the mistake only surfaces in the
  // lookup. It must come back as a DNS error and not as a timeout.
  AddrPort unknown{ip("fe80::1%no-such-if"), 53};
  got = NewStubResolver(unknown, seconds(5))->LookupHost(Token::Background(), "v6.example");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(categorize(got.error()), kCategoryDNSError);
}

TEST(SystemResolverTest, AnswersFromTheHostsResolutionAndHonoursTheToken) {
  auto resolver = NewSystemResolver();
  // "localhost" is answered by the host itself; nothing leaves the machine.
  auto got = resolver->LookupHost(Token::Background(), "localhost");
  ASSERT_THAT(got, Succeeds());
  // Other addresses are allowed too, since many hosts also map the name to ::1.
  EXPECT_THAT(*got, ::testing::Contains(ip("127.0.0.1")));

  CancelSource cancelled;
  cancelled.Cancel();
  got = resolver->LookupHost(cancelled.token(), "localhost");
  EXPECT_THAT(got, FailsWith(ErrCancelled));
  // The error answers to both identities at once: it matches the cancel and still carries a
  // DnsError, which the DNS category depends on.
  ASSERT_NE(As<platform::DnsError>(got.error()), nullptr);
  EXPECT_FALSE(As<platform::DnsError>(got.error())->is_timeout);
}

TEST(DnsCheckTest, QueryResults) {
  auto server = DnsResponder::Start();
  ASSERT_THAT(server, Succeeds());
  // A short limit only where nothing answers (see FailuresCarryTheirFlags).
  auto runner_within = [&](Duration limit) {
    // The runner and the resolver get the same limit, so neither cuts the other short with a
    // smaller one.
    Config cfg = OfflineConfig();
    cfg.timeout = limit;
    return std::make_pair(NewRunner(cfg, std::make_shared<FakeInspector>()),
                          NewStubResolver((*server)->Endpoint(), limit));
  };

  (*server)->SetScript({DnsResponder::Mode::kAnswer,
                        {ip("192.0.2.1"), ip("192.0.2.2"), ip("2001:db8::1"), ip("2001:db8::2")}});
  auto [runner, resolver] = runner_within(seconds(10));
  Result r = runner->dnsQuery(Token::Background(), "test", *resolver);
  // The name comes from the offline configuration, and the part after "via" is the label passed to
  // dnsQuery.
  EXPECT_EQ(r.target, "check.example via test");
  EXPECT_EQ(r.status, Status::kOK);
  EXPECT_GT(r.latency, Duration(0));
  // Two IPv4 and two IPv6 addresses are counted together, and the number is stored as text.
  EXPECT_EQ(r.detail, (std::map<std::string, std::string>{{"answers", "4"}}));

  struct Case {
    DnsResponder::Mode mode;
    std::string_view category;
    Duration limit;
  };
  for (const Case& c : {Case{DnsResponder::Mode::kNxDomain, kCategoryNXDomain, seconds(10)},
                        Case{DnsResponder::Mode::kSilent, kCategoryTimeout, milliseconds(300)}}) {
    SCOPED_TRACE(c.category);
    (*server)->SetScript({c.mode, {}});
    // A fresh pair for each case, as the limit is fixed when the runner and the resolver are made.
    auto [limited, limited_resolver] = runner_within(c.limit);
    r = limited->dnsQuery(Token::Background(), "test", *limited_resolver);
    EXPECT_EQ(r.status, Status::kFailed);
    EXPECT_EQ(r.error_category, c.category);
    EXPECT_NE(r.error, "");
    // A failed query leaves latency and detail empty, so a reader cannot mistake them for a
    // measurement or an answer count.
    EXPECT_EQ(r.latency, Duration(0));
    EXPECT_THAT(r.detail, IsEmpty());
  }
}

}  // namespace
}  // namespace corvane::checks
