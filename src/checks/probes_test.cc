/*
 * Runs the runner's checks against loopback peers that accept, refuse or never answer, and reads
 * the status, category, latency and error text of the results. The helpers build those peers: a
 * port with no listener, and a listener whose queue can be filled beforehand; DNS and HTTPS use
 * test servers. The tests go from single TCP checks to the internet group and a full cycle under
 * an ended token. The last group ends tokens during the wait, over many rounds, and counts the
 * probes that return too late.
 */
#include "base/errors.h"
#include "checks/checks.h"
#include "checks/test_support.h"
#include "platform/socket.h"
#include "testing/dns_responder.h"
#include "testing/error_matchers.h"
#include "testing/http_test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace corvane::checks {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
IpAddr ip(std::string_view text) { return *IpAddr::Parse(text); }

const IpAddr kLoopback = IpAddr::V4(127, 0, 0, 1);

// A failed open is recorded as a test failure and yields an empty socket, so the calling helper
// still runs to its end.
platform::Socket tcpSocket() {
  auto s = platform::Socket::Open(platform::AddressFamily::kIPv4, platform::SocketType::kStream,
                                  platform::Protocol::kTCP);
  EXPECT_TRUE(s.has_value());
  return s ? std::move(*s) : platform::Socket();
}

// A loopback port that nobody listens on.
uint16_t closedPort() {
  // Binding to port 0 lets the kernel pick a free port. The socket never listens and closes on
  // return, so a later connect to that port is refused.
  platform::Socket s = tcpSocket();
  EXPECT_TRUE(s.Bind({kLoopback, 0}).has_value());
  auto local = s.LocalAddr();
  return local ? local->port : 0;
}

// A loopback listener. With `fill` its accept queue is full, so the kernel drops further
// connection requests and a connect waits until its limit.
class Listener {
 public:
  explicit Listener(bool fill) : listener_(tcpSocket()) {
    EXPECT_TRUE(listener_.Bind({kLoopback, 0}).has_value());
    // With a backlog of 0 Linux still queues one completed connection, which is why a single
    // filler is enough to make the queue full.
    EXPECT_TRUE(listener_.Listen(0).has_value());
    port_ = listener_.LocalAddr().value_or(AddrPort{}).port;
    if (fill) {
      // Nothing ever accepts this connection, so it keeps its place in the queue for as long as
      // the listener lives.
      auto filler = platform::ConnectTCP(Token::Background(), {kLoopback, port_}, seconds(5));
      EXPECT_TRUE(filler.has_value());
      if (filler) filler_ = std::move(*filler);
    }
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  platform::Socket listener_;
  // The client end of the connection that takes up the queue; stays empty when `fill` is false.
  platform::Socket filler_;
  uint16_t port_ = 0;
};

TEST(TcpCheckTest, Outcomes) {
  Config cfg = OfflineConfig();
  // Only the full listener uses up this limit; the open and refused connects on loopback finish
  // well before it.
  cfg.timeout = milliseconds(300);
  auto runner = NewRunner(cfg, std::make_shared<FakeInspector>());
  Listener open(false), full(true);
  const std::string refused = "127.0.0.1:" + std::to_string(closedPort());

  Result r = runner->tcpCheck(Token::Background(), open.Target());
  EXPECT_EQ(r.type, Type::kTCP);
  EXPECT_EQ(r.target, open.Target());
  EXPECT_EQ(r.status, Status::kOK);
  EXPECT_GT(r.latency, Duration(0));
  EXPECT_EQ(r.error, "");

  r = runner->tcpCheck(Token::Background(), refused);
  EXPECT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.error_category, kCategoryConnectionRefused);
  // A failed check reports no latency, even though the refusal itself took some time.
  EXPECT_EQ(r.latency, Duration(0));
  EXPECT_THAT(r.error, ::testing::HasSubstr(refused));

  r = runner->tcpCheck(Token::Background(), full.Target());
  EXPECT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.error_category, kCategoryTimeout);
  EXPECT_EQ(r.latency, Duration(0));

  // A host name in place of an address fails as a plain error, neither refused nor timed out, and
  // the result still carries the target as it was given.
  r = runner->tcpCheck(Token::Background(), "localhost:80");
  EXPECT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.error_category, kCategoryError);
  EXPECT_EQ(r.target, "localhost:80");
}

TEST(TcpCheckTest, EndsWhenTheTokenEnds) {
  Config cfg = OfflineConfig();
  cfg.timeout = seconds(60);
  auto runner = NewRunner(cfg, std::make_shared<FakeInspector>());
  Listener full(true);
  CancelSource source;
  // Cancels from a second thread, because the check blocks this one. After 50 ms the connect is
  // normally already waiting on the full queue.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    source.Cancel();
  });
  Result r = runner->tcpCheck(source.token(), full.Target());
  EXPECT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.error_category, kCategoryError);  // cancelled, not timed out

  // The same wait ended by a deadline instead of a cancel: the category must tell the two apart,
  // though the token stops the connect both times.
  CancelSource expiring(Token::Background(), milliseconds(50));
  r = runner->tcpCheck(expiring.token(), full.Target());
  EXPECT_EQ(r.error_category, kCategoryTimeout);
}

TEST(InternetTest, OneResultPerTargetThenTheQuickFetch) {
  Config cfg = OfflineConfig();
  // The probe turns IPv6 down before it opens a socket, so both echoes give "unsupported" on every
  // host, with or without ICMP rights.
  cfg.ping_targets = {ip("::1"), ip("2001:db8::2")};
  Listener open(false);
  const std::string refused = "127.0.0.1:" + std::to_string(closedPort());
  cfg.tcp_targets = {open.Target(), refused};
  auto runner = NewRunner(cfg, std::make_shared<FakeInspector>());

  std::vector<Result> results = runner->Internet(Token::Background());
  // Two echoes, two connects and one quick fetch make five.
  ASSERT_EQ(results.size(), 5u);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Result& r : results) {
    // Type and target are joined into one string and paired with the status, so that one ordered
    // match covers both the content and the sequence of the results.
    seen.emplace_back(std::string(ToText(r.type)) + " " + r.target, ToText(r.status));
  }
  EXPECT_THAT(seen,
              ElementsAre(std::pair<std::string, std::string>{"icmp ::1", "unsupported"},
                          std::pair<std::string, std::string>{"icmp 2001:db8::2", "unsupported"},
                          std::pair<std::string, std::string>{"tcp " + open.Target(), "ok"},
                          std::pair<std::string, std::string>{"tcp " + refused, "failed"},
                          std::pair<std::string, std::string>{"https not a url", "failed"}));
  // The unsupported echoes do not count against the host: of five results three remain, one ok and
  // two failed, and one in three is not enough for a positive verdict.
  EXPECT_EQ(Reachable(results), (Verdict{false, 1, 3}));
}

TEST(CycleTest, AnEndedTokenStopsEveryProbeBeforeItWaits) {
  auto dns = corvane::testing::DnsResponder::Start();
  ASSERT_TRUE(dns.has_value());
  (*dns)->SetScript({corvane::testing::DnsResponder::Mode::kSilent, {}});
  Listener full(true);
  Config cfg = OfflineConfig();
  // Far longer than the test should take, so a probe that ignored the ended token would show up as
  // a long stall.
  cfg.timeout = seconds(60);
  cfg.ping_targets = {ip("127.0.0.1")};
  cfg.tcp_targets = {full.Target()};
  cfg.public_resolver = ip("127.0.0.1");
  // Nobody listens on this port. A fetch that went ahead would report a refused connection, which
  // the check for the token's own error text below would catch.
  cfg.https_target = "https://127.0.0.1:" + std::to_string(closedPort()) + "/generate_204";
  auto inspector = std::make_shared<FakeInspector>();
  inspector->SetDefaultRoute(platform::RouteInfo{"lo", ip("127.0.0.1")});
  inspector->SetDNSResolvers(std::vector<IpAddr>{ip("127.0.0.1")});
  // Every resolver goes to the silent responder, whatever server it is made for.
  Facilities f = DefaultFacilities();
  // The endpoint is copied into the function, which ignores the server it is asked for and passes
  // on only the time limit.
  f.resolver_for = [endpoint = (*dns)->Endpoint()](const IpAddr&, Duration timeout) {
    return NewStubResolver(endpoint, timeout);
  };
  auto runner = NewRunner(cfg, inspector, f);

  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline passed" : "cancelled");
    // In the cancel round the deadline of 600 seconds lies beyond the probes' 60, so it cannot be
    // what ended the token. In the deadline round the loop below waits for the single millisecond
    // to pass.
    CancelSource source(Token::Background(), deadline ? milliseconds(1) : seconds(600));
    if (deadline) {
      while (!source.token().Done()) std::this_thread::sleep_for(milliseconds(1));
    } else {
      source.Cancel();
    }
    // Each probe may wait a minute; an ended token must not let any of them start
    // waiting, so every failure is the token's own error and not a probe's time limit.
    CycleResult c = runner->Cycle(source.token());
    std::vector<Result> all = {c.gateway};
    all.insert(all.end(), c.internet.begin(), c.internet.end());
    all.insert(all.end(), c.dns.begin(), c.dns.end());
    all.push_back(c.https);
    // One gateway result, three internet results (echo, connect and quick fetch), two DNS results
    // and one HTTPS result. The exact count keeps a missing probe from passing unnoticed.
    ASSERT_EQ(all.size(), 7u);
    for (const Result& r : all) {
      SCOPED_TRACE(std::string(ToText(r.type)) + " " + r.target);
      // The echoes may find no unprivileged ICMP on this host: "unsupported" is fine.
      EXPECT_NE(r.status, Status::kOK);
      // Only failed results carry the token's error; one reported as unsupported never got far
      // enough to meet the token.
      if (r.status == Status::kFailed) {
        // A deadline is a timeout everywhere; a cancelled lookup stays a DNS error.
        std::string_view cancelled = r.type == Type::kDNS ? kCategoryDNSError : kCategoryError;
        EXPECT_EQ(r.error_category, deadline ? kCategoryTimeout : cancelled) << r.error;
        EXPECT_THAT(r.error, HasSubstr(std::string(deadline ? ErrDeadlineExceeded.text
                                                            : ErrCancelled.text)));
      }
      EXPECT_EQ(r.latency, Duration(0));
    }
  }
  // Checked after both rounds: no query reached the responder, so the lookups ended before sending
  // and not while waiting for an answer.
  EXPECT_THAT((*dns)->Questions(), IsEmpty());
}

// Every probe against peers that never answer, ended by a short deadline or by a cancel at
// a random moment (before the connection, during the handshake, while waiting for the
// answer), many times: a probe that outlives its token stalls the whole cycle.
constexpr int kRounds = 40;
// Handed to CountLateReturns together with the rounds. It is tiny beside the 60-second limit of
// patientConfig, so a probe that waits for its own limit stands out clearly.
constexpr Duration kSpread = milliseconds(200);

// The probe's own limit is far away: only the token may end it.
Config patientConfig() {
  Config cfg = OfflineConfig();
  cfg.timeout = seconds(60);
  return cfg;
}

TEST(ProbesNeverReturnLate, TcpConnectWithoutAnswer) {
  auto runner = NewRunner(patientConfig(), std::make_shared<FakeInspector>());
  Listener full(true);
  // The two categories are what a round must report when a deadline ends it and when a cancel
  // does, in that order.
  LateReturns n =
      CountLateReturns("tcp", kRounds, kSpread, kCategoryTimeout, kCategoryError,
                       [&](const Token& t) { return runner->tcpCheck(t, full.Target()); });
  EXPECT_EQ(n.late, 0);
}

TEST(ProbesNeverReturnLate, DnsQueryWithoutAnswer) {
  auto dns = corvane::testing::DnsResponder::Start();
  ASSERT_THAT(dns, corvane::testing::Succeeds());
  (*dns)->SetScript({corvane::testing::DnsResponder::Mode::kSilent, {}});
  auto runner = NewRunner(patientConfig(), std::make_shared<FakeInspector>());
  // The resolver has a limit of its own besides the runner's, and it must be just as far away, or
  // it could end the lookup before the token does.
  auto resolver = NewStubResolver((*dns)->Endpoint(), seconds(60));
  LateReturns n =
      CountLateReturns("dns", kRounds, kSpread, kCategoryTimeout, kCategoryDNSError,
                       [&](const Token& t) { return runner->dnsQuery(t, "silent", *resolver); });
  EXPECT_EQ(n.late, 0);
}

TEST(ProbesNeverReturnLate, HttpsWithoutAnswer) {
  auto certs = corvane::testing::TestCertificates::Create();
  ASSERT_THAT(certs, corvane::testing::Succeeds());
  corvane::testing::TestResponse hang;
  hang.hang = true;
  // The handler refers to `hang` and the server gets a pointer to the certificates. Both are
  // declared before the server and so outlive it.
  auto server = corvane::testing::TestHttpServer::Start(
      [&](const corvane::testing::TestRequest&) { return hang; }, &*certs);
  ASSERT_THAT(server, corvane::testing::Succeeds());
  // The client has to trust the test authority. Otherwise the handshake would fail on the
  // certificate, and the case without an answer to the request would never reach the request.
  auto roots = platform::TrustStore::FromPem(certs->ca_pem, false);
  ASSERT_THAT(roots, corvane::testing::Succeeds());
  Facilities f = DefaultFacilities();
  f.new_transport = [roots = *roots](platform::HttpClientOptions options) {
    options.trust_roots = roots;
    return std::make_unique<platform::HttpClient>(std::move(options));
  };
  // A listener that never accepts: the kernel completes the connections (room for every
  // round), and the client's handshake goes unanswered.
  platform::Socket mute = tcpSocket();
  ASSERT_THAT(mute.Bind({kLoopback, 0}), corvane::testing::Succeeds());
  // A backlog of 80 for 40 rounds. Nothing is accepted, so connections can pile up; once the queue
  // was full, later rounds would stall at the connect and no longer test the handshake.
  ASSERT_THAT(mute.Listen(2 * kRounds), corvane::testing::Succeeds());
  auto mute_addr = mute.LocalAddr();
  ASSERT_THAT(mute_addr, corvane::testing::Succeeds());
  Listener full(true);
  struct Case {
    std::string_view name;
    std::string url;
  };
  // Each peer stops the fetch at a different stage, since the connect, the handshake and the wait
  // for the response each have to notice the end of the token.
  const Case kCases[] = {
      {"no answer to the request", (*server)->HostUrl("/generate_204")},
      {"no answer to the handshake", "https://" + mute_addr->ToString() + "/generate_204"},
      {"no answer to the connect", "https://" + full.Target() + "/generate_204"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = patientConfig();
    cfg.https_target = c.url;
    // The target is part of the configuration, so each case gets its own runner; the transport
    // that trusts the test authority is shared through `f`.
    auto runner = NewRunner(cfg, std::make_shared<FakeInspector>(), f);
    LateReturns n =
        CountLateReturns("https, " + std::string(c.name), kRounds, kSpread, kCategoryTimeout,
                         kCategoryError, [&](const Token& t) { return runner->httpsQuick(t); });
    EXPECT_EQ(n.late, 0);
  }
  (*server)->Stop();
}

}  // namespace
}  // namespace corvane::checks
