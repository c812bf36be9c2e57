#include "checks/checks.h"
#include "checks/internal/https_rules.h"
#include "checks/test_support.h"
#include "platform/socket.h"
#include "testing/dns_responder.h"
#include "testing/error_matchers.h"
#include "testing/host_quirks.h"
#include "testing/http_test_server.h"
#include "testing/loopback_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace corvane::checks {
namespace {

using corvane::testing::DnsResponder;
using corvane::testing::Succeeds;
using corvane::testing::TestCertificates;
using corvane::testing::TestHttpServer;
using corvane::testing::TestRequest;
using corvane::testing::TestResponse;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::IsEmpty;

TestResponse reply(int status, std::string body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The checks against a loopback HTTPS server whose certificate comes from a CA made for the
// test; the runner trusts that CA through its transport factory.
class HttpsOnLoopback : public ::testing::Test {
 protected:
  // Loopback only, whatever the environment says about proxies.
  static void SetUpTestSuite() {
    auto env = corvane::testing::LoopbackEnv::Create();
    ASSERT_THAT(env, Succeeds());
    env_ = env->release();
    certs_ = env_->Certs();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
    certs_ = nullptr;
  }

  void SetUp() override {
    auto server = TestHttpServer::Start([this](const TestRequest&) { return respond(); }, certs_);
    ASSERT_THAT(server, Succeeds());
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  void answer(TestResponse r) {
    std::lock_guard<std::mutex> lock(mu_);
    response_ = std::move(r);
  }
  TestResponse respond() {
    std::lock_guard<std::mutex> lock(mu_);
    return response_;
  }

  // Real facilities whose HTTPS clients trust the test CA.
  static Facilities trustingFacilities() {
    Facilities f = DefaultFacilities();
    auto roots = platform::TrustStore::FromPem(certs_->ca_pem, false);
    EXPECT_THAT(roots, Succeeds());
    f.new_transport = [roots = *roots](platform::HttpClientOptions options) {
      options.trust_roots = roots;
      return std::make_unique<platform::HttpClient>(std::move(options));
    };
    return f;
  }

  Config config(int expect, Duration timeout) const {
    Config cfg = OfflineConfig();
    cfg.timeout = timeout;
    cfg.https_target = server_->HostUrl("/generate_204");
    cfg.https_expect_status = expect;
    return cfg;
  }

  // A runner for the server's URL that trusts the test CA, or only the system's roots.
  std::shared_ptr<const Runner> runner(int expect = 204, bool trust_test_ca = true,
                                       Duration timeout = seconds(5)) {
    return NewRunner(config(expect, timeout), std::make_shared<FakeInspector>(),
                     trust_test_ca ? trustingFacilities() : DefaultFacilities());
  }

  static inline corvane::testing::LoopbackEnv* env_ = nullptr;
  static inline const TestCertificates* certs_ = nullptr;
  std::unique_ptr<TestHttpServer> server_;
  std::mutex mu_;
  TestResponse response_;
};

TEST_F(HttpsOnLoopback, EmptyNoContentPasses) {
  answer(reply(204));
  auto r = runner();
  Result quick = r->httpsQuick(Token::Background());
  EXPECT_EQ(quick.status, Status::kOK);
  EXPECT_EQ(quick.detail, (std::map<std::string, std::string>{{"http_status", "204"}}));
  EXPECT_GT(quick.latency, Duration(0));

  Result detailed = r->HTTPSDetailed(Token::Background());
  EXPECT_EQ(detailed.type, Type::kHTTPS);
  EXPECT_EQ(detailed.target, server_->HostUrl("/generate_204"));
  EXPECT_EQ(detailed.status, Status::kOK);
  EXPECT_EQ(detailed.error_category, "");
  EXPECT_EQ(detailed.error, "");
  EXPECT_GT(detailed.latency, Duration(0));
  std::vector<std::string> keys;
  for (const auto& [k, v] : detailed.detail) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("http_status", "dns_ms", "connect_ms", "tls_ms",
                                                    "ttfb_ms", "total_ms", "captive_portal"));
  EXPECT_EQ(detailed.detail["http_status"], "204");
  EXPECT_EQ(detailed.detail["captive_portal"], "false");
  // Milliseconds with one decimal, like the other phases.
  const std::string& dns = detailed.detail["dns_ms"];
  EXPECT_EQ(dns.find('.'), dns.size() - 2) << dns;
  EXPECT_EQ(detailed.detail["total_ms"], formatMillis(detailed.latency));
  // Every check opened a connection of its own, with a full handshake.
  EXPECT_EQ(server_->Connections(), 2);
}

// A 204 with a body does not appear here: HTTP clients read no body on a 204, so only the
// rule's own table can show that case.
TEST_F(HttpsOnLoopback, CaptivePortalAnswers) {
  struct Case {
    std::string_view name;
    TestResponse response;
    int expect;
    Status status;
    std::string_view category, error, http_status;
  };
  const Case kCases[] = {
      {"login page", reply(200, "<html>please log in</html>"), 204, Status::kFailed,
       kCategoryCaptivePortal, "expected status 204, got 200", "200"},
      {"redirect to a login page", reply(302, "", {{"Location", "/login"}}), 204, Status::kFailed,
       kCategoryCaptivePortal, "expected status 204, got 302", "302"},
      {"expected page", reply(200, std::string(10000, 'x')), 200, Status::kOK, "", "", "200"},
      {"expected redirect", reply(301, "", {{"Location", "/x"}}), 301, Status::kFailed,
       kCategoryCaptivePortal, "expected status 301, got 301", "301"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    answer(c.response);
    auto r = runner(c.expect);
    int requests_before = int(server_->Requests().size());
    Result detailed = r->HTTPSDetailed(Token::Background());
    EXPECT_EQ(detailed.status, c.status);
    EXPECT_EQ(detailed.error_category, c.category);
    EXPECT_EQ(detailed.error, c.error);
    EXPECT_EQ(detailed.detail["http_status"], c.http_status);
    EXPECT_EQ(detailed.detail["captive_portal"], c.status == Status::kOK ? "false" : "true");
    // The portal's latency and timings are kept: they describe what answered.
    EXPECT_GT(detailed.latency, Duration(0));
    // A redirect is judged, never followed.
    EXPECT_EQ(int(server_->Requests().size()), requests_before + 1);

    // Any answer at all is a working HTTPS exchange for the quick check.
    Result quick = r->httpsQuick(Token::Background());
    EXPECT_EQ(quick.status, Status::kOK);
    EXPECT_EQ(quick.detail["http_status"], c.http_status);
  }
}

TEST_F(HttpsOnLoopback, BodyCutShortIsJudgedOnWhatArrived) {
  TestResponse r = reply(200, "", {{"Content-Length", "100000"}});
  r.hang_after_head = true;
  answer(r);
  // The limit must leave room for the handshake and the head on a loaded machine (under
  // Wine with another test program beside it, 300 ms was not always enough).
  Result detailed = runner(200, true, seconds(2))->HTTPSDetailed(Token::Background());
  EXPECT_EQ(detailed.status, Status::kOK);
  EXPECT_EQ(detailed.detail["captive_portal"], "false");
  // The latency ends with the head, long before the body's read ran into the limit.
  EXPECT_LT(detailed.latency, seconds(2));
  Result quick = runner(200, true, seconds(2))->httpsQuick(Token::Background());
  EXPECT_EQ(quick.status, Status::kOK);
  EXPECT_LT(quick.latency, seconds(2));
}

// Targets that never finish their answer: a check ends within its time limit, and of a body
// without end it reads no more than its bound.
TEST_F(HttpsOnLoopback, AnswersWithoutEndAreCutOff) {
  TestResponse slow_head;
  slow_head.raw = "HTTP/1.1 200 OK\r\n";
  slow_head.trickle = "X-Slow: y\r\n";
  answer(slow_head);
  auto r = runner(200, true, seconds(1));
  for (const Result& res :
       {r->httpsQuick(Token::Background()), r->HTTPSDetailed(Token::Background())}) {
    EXPECT_EQ(res.status, Status::kFailed);
    EXPECT_EQ(res.error_category, kCategoryTimeout);
    EXPECT_THAT(res.detail, IsEmpty());
  }

  // A body trickled byte by byte: judged, once the limit passes, on what arrived.
  TestResponse slow_body = reply(200, "", {{"Content-Length", "1000000000"}});
  slow_body.trickle = "x";
  answer(slow_body);
  for (const Result& res :
       {r->httpsQuick(Token::Background()), r->HTTPSDetailed(Token::Background())}) {
    EXPECT_EQ(res.status, Status::kOK);
    EXPECT_EQ(res.detail.at("http_status"), "200");
  }

  // A body sent without end as fast as it is read: the detailed check judges it by its
  // first bytes, and the server could hand over little more than the sockets hold. (Read
  // until the guard's time ran out, it would be gigabytes.)
  TestResponse flood = reply(200, "", {{"Content-Length", "1000000000000"}});
  flood.trickle = std::string(16384, 'x');
  flood.trickle_every = milliseconds(0);
  answer(flood);
  const size_t sent_before = server_->BytesSent();
  CancelSource guard(Token::Background(), seconds(20));
  Result detailed = runner(204, true, seconds(60))->HTTPSDetailed(guard.token());
  EXPECT_EQ(detailed.status, Status::kFailed);
  EXPECT_EQ(detailed.error_category, kCategoryCaptivePortal);
  server_->Stop();
  EXPECT_LT(server_->BytesSent() - sent_before, size_t{64} << 20);
}

TEST_F(HttpsOnLoopback, UntrustedCertificateFailsWithoutLatency) {
  if (corvane::testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine's TLS accepts unknown CAs when verifying against the system store";
  }
  answer(reply(204));
  // Only the system's roots: the test CA is unknown to them.
  auto r = runner(204, false);
  for (const Result& res :
       {r->httpsQuick(Token::Background()), r->HTTPSDetailed(Token::Background())}) {
    EXPECT_EQ(res.status, Status::kFailed);
    EXPECT_EQ(res.error_category, kCategoryError);
    EXPECT_NE(res.error, "");
    EXPECT_EQ(res.latency, Duration(0));
    // The one detail of a failed fetch: what tells an interception from other failures.
    EXPECT_EQ(res.detail, (std::map<std::string, std::string>{{"certificate", "untrusted"}}));
  }
}

TEST_F(HttpsOnLoopback, NoAnswerInTimeOrCancelled) {
  TestResponse hang;
  hang.hang = true;
  answer(hang);
  Result r = runner(204, true, milliseconds(300))->HTTPSDetailed(Token::Background());
  EXPECT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.error_category, kCategoryTimeout);
  EXPECT_EQ(r.latency, Duration(0));
  EXPECT_THAT(r.detail, IsEmpty());

  CancelSource source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    source.Cancel();
  });
  r = runner(204, true, seconds(60))->httpsQuick(source.token());
  EXPECT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.error_category, kCategoryError);
}

// The HTTPS checks resolve the target through the host's resolution, here pointed at a
// scripted server: whatever the lookup's outcome, the HTTPS lines read as the DNS line.
// The target is plain http under a name of the test's own (the stub resolver would not
// send "localhost", the only name the test certificate holds, to a server).
TEST_F(HttpsOnLoopback, LookupOutcomesReadAsOnTheDnsLine) {
  auto plain = TestHttpServer::Start([](const TestRequest&) { return reply(204); });
  ASSERT_THAT(plain, Succeeds());
  auto dns = DnsResponder::Start();
  ASSERT_THAT(dns, Succeeds());
  using Mode = DnsResponder::Mode;
  struct Case {
    std::string_view name;
    DnsResponder::Script script;
    std::string_view category;
  };
  const Case kCases[] = {
      {"answer", {Mode::kAnswer, {IpAddr::V4(127, 0, 0, 1)}}, ""},
      {"no such name", {Mode::kNxDomain, {}}, kCategoryNXDomain},
      {"server failure", {Mode::kServFail, {}}, kCategoryDNSError},
      {"refused", {Mode::kRefused, {}}, kCategoryDNSError},
      {"no address records", {Mode::kAnswer, {}}, kCategoryDNSError},
      {"no answer", {Mode::kSilent, {}}, kCategoryTimeout},
  };
  const Duration timeout = milliseconds(600);
  Facilities f = DefaultFacilities();
  f.system_resolver = [endpoint = (*dns)->Endpoint(), timeout] {
    return NewStubResolver(endpoint, timeout);
  };
  Config cfg = config(204, timeout);
  cfg.https_target = "http://probe.test:" + std::to_string((*plain)->Port()) + "/generate_204";
  auto r = NewRunner(cfg, std::make_shared<FakeInspector>(), f);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    (*dns)->SetScript(c.script);
    Result line = r->dnsQuery(Token::Background(), "system", *f.system_resolver());
    ASSERT_EQ(line.error_category, c.category) << line.error;
    for (const Result& https :
         {r->httpsQuick(Token::Background()), r->HTTPSDetailed(Token::Background())}) {
      EXPECT_EQ(https.error_category, c.category) << https.error;
      EXPECT_EQ(https.status, c.category.empty() ? Status::kOK : Status::kFailed) << https.error;
    }
  }
  // The checks asked the scripted server, not the host's resolver.
  bool asked = false;
  for (const auto& q : (*dns)->Questions()) asked = asked || q.name == "probe.test";
  EXPECT_TRUE(asked);
}

TEST(HttpsRefusedTest, ClosedPortIsConnectionRefused) {
  uint16_t port = 0;
  {
    auto s = platform::Socket::Open(platform::AddressFamily::kIPv4, platform::SocketType::kStream,
                                    platform::Protocol::kTCP);
    ASSERT_THAT(s, Succeeds());
    ASSERT_THAT(s->Bind({IpAddr::V4(127, 0, 0, 1), 0}), Succeeds());
    port = s->LocalAddr()->port;
  }
  Config cfg = OfflineConfig();
  cfg.https_target = "https://127.0.0.1:" + std::to_string(port) + "/generate_204";
  Result r = NewRunner(cfg, std::make_shared<FakeInspector>())->HTTPSDetailed(Token::Background());
  EXPECT_EQ(r.status, Status::kFailed);
  EXPECT_EQ(r.error_category, kCategoryConnectionRefused);
}

}  // namespace
}  // namespace corvane::checks
